/*
 * Checks what the log and text publishers write when a registry, or a hand-run walk of a key tree,
 * gives them values. The fixture hands the registry one publisher and normally two known gauges,
 * runs collect and publish by hand, and the tests search the captured log or the rotated files.
 * Tests that need a tree without the registry's own metrics build a RootKey and drive its
 * reporter_proxy directly. Another test covers how log options are read from a property tree, with
 * the fallbacks for bad input.
 */
#include "common/metrics/publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/metrics/library_log_level.h"
#include "common/metrics/registry.h"
#include "common/testing/manual_timer.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/metrics/text_publisher.h"

namespace ozn::metrics {
namespace {

using testing::CountOf;
using testing::LogCapture;

// A registry over one publisher with two values: a plain gauge and an
// instance; collected and published by hand.
class PublisherTest : public ::testing::Test {
 protected:
  // Takes ownership of publisher and passes it on to the registry. The final report is off, so
  // tearing down the registry adds no output beyond the cycles a test runs.
  void Start(Publisher* publisher, bool with_values = true) {
    auto pubs = std::make_unique<Publishers>();
    pubs->push_back(publisher);
    MetricRegistryOptions options;
    options.report_at_shutdown = false;
    ASSERT_TRUE(registry_.init(timers_, options, make_owner(pubs.release()), {}));
    if (with_values) {
      uptime_ = Metric<SimpleUnitCounter>(registry_, "/ozn/system/info/uptime");
      conn_ = Metric<SimpleUnitCounter>(registry_, "/a/b", tags{{"x", "1"}});
      uptime_->update(86400);
      conn_->update(5);
    }
  }
  // One cycle without the registry's self metrics getting in the way.
  void PublishOnly() {
    registry_.Collect();
    registry_.Publish();
  }

  // Members are destroyed in reverse order: the metric handles first, then the registry, and last
  // the timer factory it was initialised with.
  testing::ManualTimerFactory timers_;
  MetricRegistry registry_;
  Metric<SimpleUnitCounter> uptime_;
  Metric<SimpleUnitCounter> conn_;
};

TEST_F(PublisherTest, SingleLineLogRecordPerReport) {
  Start(new LogPublisher(LogPublisherOptions()));
  LogCapture capture;
  PublishOnly();
  std::string out = capture.Stop();
  EXPECT_EQ(CountOf(out, "METRICS report for '/' {"), 1u) << out;
  // The base key holds a value of its own; its instance follows it.
  EXPECT_NE(out.find("METRICS report for '/' {\n/a/b = v~last: 0\n/a/b[x=1] = v~last: 5\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n/ozn/system/info/uptime = v~last: 86400\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/ozn/metrics/collect/keys = v~last: "), std::string::npos);
  EXPECT_NE(out.find("\n}"), std::string::npos);
  EXPECT_NE(out.find("s2comp=\"ozn-metrics\""), std::string::npos);
}

// The report's lines are its own: a tag quoting a peer's bytes stays inside
// its line.
TEST_F(PublisherTest, ALineQuotingAPeerStaysOneLine) {
  Start(new LogPublisher(LogPublisherOptions()), false);
  Metric<SimpleUnitCounter> quoted(registry_, "/a/q", tags{{"peer", "p\n}\nMETRICS forged"}});
  quoted->update(1);
  LogCapture capture;
  PublishOnly();
  std::string out = capture.Stop();
  EXPECT_NE(out.find("\n/a/q[peer=p\\x0a}\\x0aMETRICS forged] = v~last: 1\n"), std::string::npos) << out;
  // The only brace at the start of a line is the report's own closing one; an unescaped tag would
  // have added a second.
  EXPECT_EQ(CountOf(out, "\n}"), 1u) << out;
}

// Each value becomes a record of its own with its own METRICS prefix, so the enclosing header must
// be absent.
TEST_F(PublisherTest, MultiLineLogRecordPerValue) {
  LogPublisherOptions options;
  options.multiline = true;
  Start(new LogPublisher(options));
  LogCapture capture;
  PublishOnly();
  std::string out = capture.Stop();
  EXPECT_EQ(CountOf(out, "METRICS report for"), 0u);
  EXPECT_EQ(CountOf(out, "METRICS /a/b[x=1] = v~last: 5\n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "METRICS /ozn/system/info/uptime = v~last: 86400\n"), 1u) << out;
}

TEST_F(PublisherTest, EmptyReportInBothModes) {
  // Only the root and keys without values.
  MetricKey::Ptr root(new impl::RootKey());
  // Creates a and a/b without values; with the root that makes the three keys counted below. A
  // registry would not do here, since its own metrics would fill the report.
  root->key("a/b");
  for (bool multiline : {false, true}) {
    LogPublisherOptions options;
    options.multiline = multiline;
    LogPublisher publisher(options);
    std::vector<Reporter*> reporters{&publisher.Report()};
    size_t count = 0;
    impl::RootKey::reporter_proxy proxy{&reporters, {}, &count, ""};
    LogCapture capture;
    root->traverse_hierarchical(proxy);
    std::string out = capture.Stop();
    EXPECT_EQ(count, 3u);
    if (multiline) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(CountOf(out, "METRICS report for '/' {\n}"), 1u) << out;
    }
  }
}

TEST_F(PublisherTest, LevelAboveThresholdStillClearsBuffer) {
  LogPublisherOptions options;
  options.level = 5;
  auto* publisher = new LogPublisher(options);
  Start(publisher);
  testing::ScopedLoggerLevel global(OZN_INFO);
  {
    LogCapture capture;
    // At level 5 the report is withheld while the global level is OZN_INFO. Had its text stayed in
    // the publisher's buffer, the next report would show the header and the value lines twice.
    PublishOnly();
    EXPECT_EQ(CountOf(capture.Stop(), "METRICS"), 0u);
  }
  // At a level that is admitted the next report starts from a clean buffer.
  testing::ScopedLoggerLevel debug(OZN_DEBUG);
  testing::ScopedLevel lib(library_log_level, OZN_DEBUG);
  LogCapture capture;
  PublishOnly();
  std::string out = capture.Stop();
  EXPECT_EQ(CountOf(out, "METRICS report for '/' {"), 1u);
  EXPECT_EQ(CountOf(out, "/a/b[x=1] = v~last: 5"), 1u);
}

TEST_F(PublisherTest, LevelNoneWritesNothing) {
  for (bool multiline : {false, true}) {
    LogPublisherOptions options;
    options.level = 0;
    options.multiline = multiline;
    MetricKey::Ptr root(new impl::RootKey());
    Metric<SimpleUnitCounter> v(root->key("v"));
    v->update(1);
    size_t collected = 0;
    // Collects the one key by hand so that there is a value to report; the empty output then comes
    // from the level, not from a lack of values.
    impl::RootKey::collector{&collected}(*v.key());
    LogPublisher publisher(options);
    std::vector<Reporter*> reporters{&publisher.Report()};
    size_t count = 0;
    impl::RootKey::reporter_proxy proxy{&reporters, {}, &count, ""};
    LogCapture capture;
    root->traverse_hierarchical(proxy);
    EXPECT_EQ(capture.Stop(), "");
  }
}

TEST(LogPublisherOptionsTest, ReadFromTree) {
  struct Case {
    const char* level;
    const char* multiline;
    int32_t want_level;
    bool want_multiline;
    const char* warning;
  };
  // Levels 7 and -1 fall back to 4 with a warning, while text that is no number does so silently.
  // Level 0 is accepted but announced. For multiline, "true" and "1" count as true, whereas "yes"
  // is not understood and leaves the default, false. A null pointer leaves the entry out of the
  // tree.
  const Case cases[] = {
      {nullptr, nullptr, 4, false, nullptr},
      {"6", "true", 6, true, nullptr},
      {"7", "1", 4, true, "Metrics: invalid level 7 for log publisher - using default 4"},
      {"-1", "yes", 4, false, "Metrics: invalid level -1 for log publisher - using default 4"},
      {"abc", "0", 4, false, nullptr},
      {"0", "false", 0, false, "Metrics: log publisher level is set to NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(none)");
    boost::property_tree::ptree tree;
    if (c.level) tree.put("level", c.level);
    if (c.multiline) tree.put("multiline", c.multiline);
    LogCapture capture;
    LogPublisherOptions o(tree);
    std::string out = capture.Stop();
    EXPECT_EQ(o.level, c.want_level);
    EXPECT_EQ(o.multiline, c.want_multiline);
    if (c.warning) {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("Metrics:"), std::string::npos) << out;
    }
  }
}

std::string ReadAll(const std::filesystem::path& dir) {
  std::string all;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // directory_iterator gives no fixed order; sorting makes the joined text follow the file names.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += testing::ReadFile(f);
  return all;
}

TEST_F(PublisherTest, TextPublisherWritesTimestampedLinesToRotatingFiles) {
  testing::TempDir dir("ozn-metrics");
  boost::property_tree::ptree tree;
  tree.put("store.path", (dir.path() / "out").string());
  tree.put("store.min_free_space", "0");
  tree.put("file.filename", "metrics.txt");
  filesystem::FileRotation::Options options(tree);
  Start(new TextPublisher(options));
  PublishOnly();
  PublishOnly();
  registry_.Shutdown();
  // Shut down without a final report: the publisher is gone, its file closed.
  registry_ = MetricRegistry();

  ASSERT_TRUE(std::filesystem::is_directory(dir.path() / "out"));
  std::string text = ReadAll(dir.path() / "out");
  // Covers a line from its timestamp to its newline, so a value with anything after it would not
  // match. Two cycles make two matches.
  std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] METRICS /a/b\[x=1\] = v~last: 5\n)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()),
      2)
      << text;
  EXPECT_EQ(CountOf(text, "] METRICS /ozn/system/info/uptime = v~last: 86400\n"), 2u);
  // Keys without value text ("/", "/a", ...) write nothing.
  EXPECT_EQ(CountOf(text, "METRICS /a ="), 0u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "out")) {
    // The configured name metrics.txt is split: the files start with its stem and an underscore
    // and keep its extension.
    EXPECT_EQ(e.path().filename().string().rfind("metrics_", 0), 0u);
    EXPECT_EQ(e.path().extension(), ".txt");
  }
}

}  // namespace
}  // namespace ozn::metrics
