// The rotating-file exporters over real files: rotation by size, the bounded
// queue while the dispatcher lags, write errors, and jobs that outlive the
// exporter.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/metrics/library_log_level.h"
#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "report_fixtures.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/file_exporter.h"

namespace {

using namespace export_test;
using ozn::metrics::AsyncFileExporter;

// One value whose text line is "1  /a <text>\n": 7 bytes plus the text.
MetricsReportMsg Line(const std::string& text) {
  return Report({}, export_test::Key("/", {export_test::Key("a", Value(1, text))}));
}

class FileExporterTest : public ::testing::Test {
 protected:
  FileExporterTest() {
    boost::property_tree::ptree config;
    config.put("provider.stop_on_signals", "false");
    // Counts are read from the open interval: no collection may close it mid-test.
    config.put("metrics.report_interval_sec", "86400");
    config.put("metrics.use_aligned_timers", "false");
    provider_ = std::make_unique<ozn::AsioOznProvider>(config);
  }

  // An empty `queue` leaves "max_report_queue_size" out.
  boost::shared_ptr<ozn::metrics::TextExporter> Exporter(const std::string& rotation_size,
                                                         const std::string& queue = "5") {
    boost::property_tree::ptree config;
    config.put("output.store.path", dir_.file("out"));
    config.put("output.file.filename", "m.txt");
    config.put("output.file.rotation_policy.max_size", rotation_size);
    if (!queue.empty()) config.put("max_report_queue_size", queue);
    return boost::make_shared<ozn::metrics::TextExporter>(
        AsyncFileExporter::Options(config), provider_->dispatcher(), provider_->metrics().key("/test/file" + queue),
        ozn::metrics::tags{{"type", "text"}});
  }

  // Reports the exporter on `queue`'s key let go of unwritten.
  uint64_t Dropped(const std::string& queue) {
    ozn::metrics::Metric<ozn::metrics::UnitCounterT<uint64_t>> dropped(
        provider_->metrics().key("/test/file" + queue + "/queue/dropped"), ozn::metrics::tags{{"type", "text"}});
    return dropped->current_data().as<ozn::metrics::aggregation::value_last>().last;
  }

  // Returns once every job posted before it ran (one dispatcher thread).
  void Drain() {
    std::atomic<bool> ran{false};
    provider_->dispatcher().Post([&ran] { ran = true; });
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  }

  ozn::testing::TempDir dir_{"file-exporter"};
  std::unique_ptr<ozn::AsioOznProvider> provider_;
};

TEST_F(FileExporterTest, RotatesBySizeAndNeverSplitsAReport) {
  struct Case {
    const char* rotation_size;
    std::vector<std::string> texts;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"1000", {"abc", "def", "ghi"}, {"1  /a abc\n1  /a def\n1  /a ghi\n"}},
      // The third line would pass the limit: it starts the next file.
      {"25", {"abc", "def", "ghi"}, {"1  /a abc\n1  /a def\n", "1  /a ghi\n"}},
      // Reaching the limit exactly closes the file at once.
      {"10", {"abc", "def"}, {"1  /a abc\n", "1  /a def\n"}},
      {"5", {"a long line", "x"}, {"1  /a a long line\n", "1  /a x\n"}},
  };
  provider_->RunAsync(1);
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.file("out"));
    size_t bytes = 0;
    {
      auto exporter = Exporter(c.rotation_size);
      for (const std::string& text : c.texts) {
        exporter->Process(Line(text));
        bytes += 7 + text.size();
        // One report at a time, so the order in the files is the order here.
        ASSERT_TRUE(WaitFor([&] { return Output(dir_.file("out")).size() == bytes; })) << c.rotation_size;
      }
    }
    EXPECT_EQ(OutputFiles(dir_.file("out")), c.files) << "rotation size " << c.rotation_size;
  }
}

TEST_F(FileExporterTest, LaggingDispatcherKeepsTheNewestReportsInOrder) {
  ozn::testing::ScopedLevel level(ozn::metrics::library_log_level, ozn::OZN_TRACE);
  ozn::testing::LogCapture log(ozn::OZN_TRACE);
  auto exporter = Exporter("1000000", "3");
  for (const char* text : {"1", "2", "3", "4", "5"}) exporter->Process(Line(text));
  // Nothing ran yet: one job waits, the queue holds the three newest.
  provider_->RunAsync(1);
  ASSERT_TRUE(WaitFor([&] { return Output(dir_.file("out")).size() == 3 * 8; }));
  EXPECT_EQ(Output(dir_.file("out")), "1  /a 3\n1  /a 4\n1  /a 5\n");
  EXPECT_EQ(Count(exporter->stats().report_processed), 5u);
  EXPECT_TRUE(WaitFor([&] { return Count(exporter->stats().report_submitted) == 3; }));
  const std::string lines = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(lines, "schedule - already scheduled"), 4u) << lines;
  EXPECT_EQ(ozn::testing::CountOf(lines, "discarding report from the queue"), 2u);
  EXPECT_EQ(Dropped("3"), 2u);
  // One WARNING for the burst; the second drop waits for the next one.
  EXPECT_EQ(ozn::testing::CountOf(lines, "level=\"WARNING\""), 1u) << lines;
  EXPECT_EQ(ozn::testing::CountOf(lines, "Metrics: TextExporter queue full (3 reports): 1 dropped unwritten"), 1u)
      << lines;
}

// The reports of a minute from a host's processes, each handing in its
// backlog at once after a collector restart, all reach the file.
TEST_F(FileExporterTest, DefaultQueueHoldsABurstOfReports) {
  constexpr int kReports = 14 * 5;
  auto exporter = Exporter("100000000", "");
  std::string expected;
  for (int i = 0; i < kReports; ++i) {
    const std::string text = std::to_string(100 + i);
    exporter->Process(Line(text));
    expected += "1  /a " + text + "\n";
  }
  provider_->RunAsync(1);
  ASSERT_TRUE(WaitFor([&] { return Count(exporter->stats().report_submitted) == kReports; }));
  EXPECT_EQ(Output(dir_.file("out")), expected);
  EXPECT_EQ(Dropped(""), 0u);
}

TEST_F(FileExporterTest, AFailedWriteLosesOnlyItsOwnReport) {
  // A plain file where the store's directory should be: nothing can be
  // written until it is gone.
  dir_.Write("out", "in the way");
  auto exporter = Exporter("1000000");
  provider_->RunAsync(1);
  exporter->Process(Line("lost"));
  ASSERT_TRUE(WaitFor([&] { return Count(exporter->stats().report_processed) == 1; }));
  ozn::metrics::Metric<ozn::metrics::UnitCounterT<uint64_t>> errors(
      provider_->metrics().key("/test/file5/file/write/errors"), ozn::metrics::tags{{"type", "text"}});
  Drain();
  EXPECT_EQ(errors->current_data().as<ozn::metrics::aggregation::value_last>().last, 1u);
  EXPECT_EQ(Count(exporter->stats().report_submitted), 0u);
  std::filesystem::remove(dir_.file("out"));
  exporter->Process(Line("kept"));
  ASSERT_TRUE(WaitFor([&] { return Count(exporter->stats().report_submitted) == 1; }));
  EXPECT_EQ(Output(dir_.file("out")), "1  /a kept\n");
}

TEST_F(FileExporterTest, JobOfADestroyedExporterOnlyLogs) {
  ozn::testing::ScopedLevel level(ozn::metrics::library_log_level, ozn::OZN_DEBUG);
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  {
    auto exporter = Exporter("1000000");
    exporter->Process(Line("never"));
  }
  provider_->RunAsync(1);
  Drain();
  EXPECT_EQ(ozn::testing::CountOf(log.Stop(), "Metrics: TextExporter ignoring callback - already destroyed"), 1u);
  EXPECT_EQ(Output(dir_.file("out")), "");
}

}  // namespace

// Reports handed in while earlier ones are being written reach the file in
// the order they came, whole, however many threads the dispatcher has.
TEST_F(FileExporterTest, SeveralDispatcherThreadsKeepTheOrder) {
  constexpr int kReports = 400;
  auto exporter = Exporter("100000000", "1000");
  provider_->RunAsync(4);
  std::string expected;
  for (int i = 0; i < kReports; ++i) {
    const std::string text = std::to_string(1000 + i);
    exporter->Process(Line(text));
    expected += "1  /a " + text + "\n";
  }
  ASSERT_TRUE(WaitFor([&] { return Output(dir_.file("out")).size() >= expected.size(); }));
  EXPECT_EQ(Output(dir_.file("out")), expected);
}
