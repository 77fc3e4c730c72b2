/*
 * Feeds the monitors with prepared status files or the live system and reads the gauges they set.
 * One Update() takes one reading and nothing collects, so Last() looks at the running interval.
 * Prepared files allow exact values and broken input, while live readings are checked by relations
 * between them, such as a peak not below the current size. Failures show in two ways: gauges left
 * at their start value and a logged message.
 */
#include "common/metrics/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/metrics/library_log_level.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace ozn::metrics {
namespace {

using testing::LogCapture;

class StatusFile {
 public:
  // dir_ has a default member initialiser and is built before this body runs, so path() can
  // already use it.
  explicit StatusFile(const std::string& content) { testing::WriteFile(path(), content); }
  std::string path() const { return dir_.file("status"); }

 private:
  testing::TempDir dir_{"ozn-status"};
};

uint64_t Last(const Metric<SimpleUnitCounter>& m) { return m->current_data().last; }
uint64_t Last(const Metric<UnitCounter>& m) { return m->current_data().last; }

// The map's keys select what is read: the unrequested Name is not added, and Gone, absent from the
// text, keeps its value. The blank line and the line without a colon are passed over, and spaces
// around names and values are trimmed.
TEST(ReadProcStatusTest, FillsOnlyKnownNamesFromTheFirstBlock) {
  StatusFile f("Name:\tdaemon\n\nno colon here\n  VmRSS :   2048 kB  \nThreads:\t7\n");
  std::unordered_map<std::string, std::string> fields{
      {"VmRSS", ""}, {"Threads", ""}, {"Gone", "x"}};
  ASSERT_TRUE(ReadProcStatus(f.path(), fields));
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields["VmRSS"], "2048 kB");
  EXPECT_EQ(fields["Threads"], "7");
  EXPECT_EQ(fields["Gone"], "x");

  EXPECT_FALSE(ReadProcStatus("/nonexistent/status", fields));
  // An empty file counts as a failure, like a missing one.
  StatusFile empty("");
  EXPECT_FALSE(ReadProcStatus(empty.path(), fields));
}

// The first letter of the unit sets the scale, in powers of 1024 and in lower case only: "5 mB" is
// 5 << 20 = 5242880, while "5 MB" and "9 B" keep their number. Text without a leading number
// throws.
TEST(ProcessMonitorTest, StatusSizeConversion) {
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {{"0 kB", 0},
               {"123456 kB", 123456ull << 10},
               {"5 MB", 5},
               {"5 mB", 5ull << 20},
               {"2 gB", 2ull << 30},
               {"9 B", 9},
               {"77", 77}};
  for (const Case& c : cases) EXPECT_EQ(detail::ParseStatusSize(c.text), c.bytes) << c.text;
  EXPECT_THROW(detail::ParseStatusSize(""), boost::bad_lexical_cast);
  EXPECT_THROW(detail::ParseStatusSize("abc kB"), boost::bad_lexical_cast);
}

TEST(ProcessMonitorTest, ReadsTheRealProcSelfStatus) {
  MetricKey::Ptr root(new MetricKey("/"));
  CurrentProcessMonitor monitor(root, tags());
  // Not a wait: a second thread alive while the status is read.
  std::thread extra([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  monitor.Update();
  extra.join();
  const auto& m = monitor.metrics();
  EXPECT_EQ(m.vm_rss.key(), root->key("/ozn/proc/self/status/vm/rss"));
  EXPECT_GT(Last(m.vm_peak), 0u);
  EXPECT_GE(Last(m.vm_peak), Last(m.vm_size));
  EXPECT_GT(Last(m.vm_rss), 0u);
  // The kernel gives this size in kB, so after conversion it is a multiple of 1024.
  EXPECT_EQ(Last(m.vm_rss) % 1024, 0u);
  EXPECT_GE(Last(m.threads), 2u);
  EXPECT_EQ(m.threads->current_data().num, 1u);
}

// The text has no VmSwap line, so that field stays empty and its conversion throws. Gauges are set
// in turn: those up to VmRSS are already stored, while Threads comes after the failure and its 4
// is not taken over.
TEST(ProcessMonitorTest, MissingLineStopsTheConversionsThere) {
  StatusFile f(
      "VmPeak:\t 123456 kB\nVmSize:\t 1000 kB\nVmHWM:\t 10 kB\nVmRSS:\t 9 kB\nThreads:\t4\n");
  MetricKey::Ptr root(new MetricKey("/"));
  CurrentProcessMonitor monitor(root, tags{{"pid", "1"}});
  monitor.set_status_file(f.path());
  testing::ScopedLevel lib(library_log_level, OZN_DEBUG);
  testing::ScopedLoggerLevel global(OZN_DEBUG);
  LogCapture capture;
  monitor.Update();
  std::string out = capture.Stop();
  const auto& m = monitor.metrics();
  EXPECT_EQ(m.vm_peak.key()->name(), "pid=1");
  EXPECT_EQ(Last(m.vm_peak), 123456ull * 1024);
  EXPECT_EQ(Last(m.vm_rss), 9ull * 1024);
  EXPECT_EQ(Last(m.vm_swap), 0u);
  EXPECT_EQ(Last(m.threads), 0u);  // after the failed VmSwap: untouched
  EXPECT_NE(out.find("CurrentProcessMonitor: failed to parse '" + f.path() +
                     "' - bad lexical cast: source type value could not be interpreted as target"),
            std::string::npos)
      << out;

  monitor.set_status_file("/nonexistent/status");
  LogCapture again;
  monitor.Update();
  EXPECT_NE(
      again.Stop().find("CurrentProcessMonitor: failed to get status of '/nonexistent/status': 2-"),
      std::string::npos);
}

TEST(ProcessMonitorTest, LinesBeyondTheFirstBlockAreNotRead) {
  // Pushes the Threads line more than 2100 bytes into the text, while the sizes before it stay
  // readable.
  std::string padding = "Pad:\t" + std::string(2100, 'x') + "\n";
  StatusFile f("VmPeak:\t1 kB\nVmSize:\t1 kB\nVmHWM:\t1 kB\nVmRSS:\t1 kB\nVmSwap:\t0 kB\n" +
               padding + "Threads:\t3\n");
  MetricKey::Ptr root(new MetricKey("/"));
  CurrentProcessMonitor monitor(root, tags());
  monitor.set_status_file(f.path());
  monitor.Update();
  EXPECT_EQ(Last(monitor.metrics().vm_swap), 0u);
  EXPECT_EQ(Last(monitor.metrics().vm_rss), 1024u);
  // The sample count tells an untouched gauge from one updated with 0, which the last value could
  // not.
  EXPECT_EQ(monitor.metrics().threads->current_data().num, 0u);
}

TEST(SystemInfoMonitorTest, ReadsSysinfo) {
  MetricKey::Ptr root(new MetricKey("/"));
  SystemInfoMonitor monitor(root, tags());
  monitor.Update();
  const auto& m = monitor.metrics();
  EXPECT_EQ(m.load_1m.key(), root->key("/ozn/system/info/load/1m-avg"));
  EXPECT_GT(Last(m.uptime), 0u);
  EXPECT_GT(Last(m.memory_total), Last(m.memory_free));
  EXPECT_GT(Last(m.memory_total), 1ull << 20);
  EXPECT_GE(Last(m.swap_total), Last(m.swap_free));
  EXPECT_GT(Last(m.procs), 0u);
  // sysinfo() loads are fixed-point numbers with 65536 for 1.0: 49152 is 0.75 and gives 75, 163840
  // is 2.5 and gives 250.
  EXPECT_EQ(detail::LoadTimes100(65536), 100u);
  EXPECT_EQ(detail::LoadTimes100(49152), 75u);
  EXPECT_EQ(detail::LoadTimes100(163840), 250u);
}

TEST(FileSystemMonitorTest, SpaceOfEachPathAndFailures) {
  MetricKey::Ptr root(new MetricKey("/"));
  // "/" adds nothing to the key path, so its gauges sit directly under /ozn/system/fs. The missing
  // directory still gets its entry, with gauges left at 0 and one message per Update().
  FileSystemMonitor monitor({"/", "/tmp", "/nonexistent/dir"}, root, tags());
  testing::ScopedLevel lib(library_log_level, OZN_DEBUG);
  testing::ScopedLoggerLevel global(OZN_DEBUG);
  LogCapture capture;
  monitor.Update();
  monitor.Update();
  std::string out = capture.Stop();
  const auto& paths = monitor.paths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0]->metrics().capacity.key(), root->key("/ozn/system/fs/capacity"));
  EXPECT_EQ(paths[1]->metrics().free.key(), root->key("/ozn/system/fs/tmp/free"));
  for (int i = 0; i < 2; ++i) {
    const auto& m = paths[i]->metrics();
    EXPECT_GT(Last(m.capacity), 0u);
    EXPECT_GE(Last(m.capacity), Last(m.free));
    // Free space includes blocks reserved for privileged users, available space does not.
    EXPECT_GE(Last(m.free), Last(m.available));
  }
  EXPECT_EQ(Last(paths[2]->metrics().capacity), 0u);
  EXPECT_EQ(testing::CountOf(
                out, "FileSystemMonitor: failed to get space info for '/nonexistent/dir': 2-"),
            2u)
      << out;
}

}  // namespace
}  // namespace ozn::metrics
