/*
 * Follows a registry from its configuration to running reports. A property tree or the setters
 * fill the builder with options, publishers and monitor names; building the registry then fills
 * gaps with logged defaults and passes the publishers on. A manual timer factory records the
 * requested intervals and fires on demand, and a recording publisher shows when it is called and
 * when it is destroyed. The captured log tells which defaults were used and which entries were
 * rejected.
 */
#include "common/metrics/registry_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/manual_timer.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/metrics/tests/recording_publisher.h"

namespace ozn::metrics {
namespace {

using testing::CountOf;
using testing::LogCapture;
using testing::RecordingPublisher;

boost::property_tree::ptree ParseXml(const std::string& xml) {
  std::istringstream in(xml);
  boost::property_tree::ptree tree;
  // Without this flag the white space around text would end up in the values.
  boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  return tree;
}

// An empty tree still counts as settings, so only the missing publisher is announced. The noop
// publisher comes in during build() and is not yet in publishers() before it.
TEST(RegistryBuilderTest, EmptyConfigUsesDefaultsAndNoopPublisher) {
  testing::ManualTimerFactory timers;
  MetricRegistryBuilder builder(timers);
  builder.from_config(boost::property_tree::ptree());
  const MetricRegistryOptions& o = builder.options();
  EXPECT_EQ(o.root_namespace, "/ozn");
  EXPECT_EQ(o.report_interval_sec, 60);
  EXPECT_TRUE(o.report_at_shutdown);
  EXPECT_TRUE(o.use_aligned_timers);
  EXPECT_TRUE(builder.publishers().empty());
  EXPECT_TRUE(builder.monitors().empty());

  LogCapture capture;
  std::unique_ptr<MetricRegistry> registry = builder.build();
  std::string out = capture.Stop();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(CountOf(out, "Metrics: using default settings for Registry"), 0u);
  EXPECT_EQ(CountOf(out, "Metrics: using default noop publisher for Registry"), 1u);
  EXPECT_EQ(CountOf(out, "Metrics: configured to report to noop"), 1u) << out;
  EXPECT_EQ(timers.intervals.at(0), std::chrono::seconds(60));
}

TEST(RegistryBuilderTest, UnconfiguredConversionLogsBothDefaults) {
  testing::ManualTimerFactory timers;
  MetricRegistryBuilder builder(timers);
  LogCapture capture;
  // The builder converts to a registry without a call to build(). It was given neither settings
  // nor publishers, so both defaults are logged, and the namespace "/ozn" makes ozn the main key's
  // name.
  MetricRegistry registry = builder;
  std::string out = capture.Stop();
  EXPECT_EQ(CountOf(out, "Metrics: using default settings for Registry"), 1u);
  EXPECT_EQ(CountOf(out, "Metrics: using default noop publisher for Registry"), 1u);
  EXPECT_EQ(registry.main_key()->name(), "ozn");
}

TEST(RegistryBuilderTest, MonitorEntriesFromConfig) {
  auto tree = ParseXml(
      "<m><monitors><system-info/>"
      "<file-system><path>/</path><path></path><other>x</other><path>/var</path></file-system>"
      "<file-system/><cpu/></monitors></m>");
  testing::ManualTimerFactory timers;
  MetricRegistryBuilder builder(timers);
  builder.from_config(tree.get_child("m"));
  // The paths of one file-system entry are joined by colons; the empty path and the unknown child
  // are dropped. Names are not checked at this stage: cpu and the entry without paths are kept
  // here and rejected with a message during build().
  MonitorNames want{"system-info", "file-system:/:/var", "file-system", "cpu"};
  EXPECT_EQ(builder.monitors(), want);
  LogCapture capture;
  auto registry = builder.build();
  std::string out = capture.Stop();
  EXPECT_NE(out.find("Metrics: unsupported monitors 'cpu' in configuration"), std::string::npos);
  EXPECT_NE(out.find("Metrics: unsupported monitors 'file-system' in configuration"),
            std::string::npos);
  EXPECT_EQ(out.find("unsupported monitors 'system-info'"), std::string::npos);
}

TEST(RegistryBuilderTest, SettersAndOwnership) {
  testing::ManualTimerFactory timers;
  // The publisher's destructor sets a flag in this log, so the log has to live outside the scope
  // that destroys the registry.
  RecordingPublisher::Log log;
  MetricRegistryOptions options;
  options.root_namespace = "/ozn/svc";
  options.report_at_shutdown = false;
  boost::asio::io_service service;
  {
    MetricRegistryBuilder builder(timers);
    builder.set_io_service(&service).set_options(options).add_publisher(
        make_owner<Publisher>(new testing::RecordingPublisher(&log)));
    EXPECT_THROW(builder.add_publisher(owner<Publisher*>(nullptr)), boost::bad_pointer);
    EXPECT_EQ(builder.io_service(), &service);
    LogCapture capture;
    auto registry = builder.build();
    std::string out = capture.Stop();
    // Options and a publisher were both given, so neither default line may appear.
    EXPECT_EQ(out.find("using default"), std::string::npos) << out;
    EXPECT_EQ(registry->main_key()->name(), "svc");
    EXPECT_TRUE(builder.publishers().empty());  // the registry took them
    registry->Report();
    EXPECT_EQ(log.reports.load(), 1);
    EXPECT_FALSE(log.destroyed);
  }
  EXPECT_TRUE(log.destroyed);
}

// Until build() hands them over, the builder owns its publishers and deletes them when it is
// destroyed.
TEST(RegistryBuilderTest, UnbuiltBuilderDeletesItsPublishers) {
  testing::ManualTimerFactory timers;
  RecordingPublisher::Log log;
  {
    MetricRegistryBuilder builder(timers);
    builder.add_publisher(make_owner<Publisher>(new testing::RecordingPublisher(&log)));
  }
  EXPECT_TRUE(log.destroyed);
}

// The text entry has no store section with a path. The exception of that lookup leaves
// from_config(), whereas an unknown publisher is only logged.
TEST(RegistryBuilderTest, PublisherConfigErrorsPropagate) {
  testing::ManualTimerFactory timers;
  MetricRegistryBuilder builder(timers);
  auto tree = ParseXml(
      "<m><publishers><text><file><filename>m.txt</filename></file></text></publishers></m>");
  EXPECT_THROW(builder.from_config(tree.get_child("m")), boost::property_tree::ptree_bad_path);
}

// A daemon's "metrics" section end to end: log and text publishers, the
// system and file-system monitors, a report, and the final report at shutdown.
TEST(RegistryBuilderTest, DaemonConfigurationEndToEnd) {
  testing::TempDir tmp("ozn-builder");
  const std::filesystem::path& dir = tmp.path();
  auto tree = ParseXml(
      "<config><metrics>"
      "<root_namespace>/ozn/daemon</root_namespace><report_interval_sec>30</report_interval_sec>"
      "<use_aligned_timers>true</use_aligned_timers>"
      "<publishers>"
      "<log><level>4</level></log>"
      "<rpc><endpoint>x</endpoint></rpc>"
      "<carrier-pigeon/>"
      "<text><store><path>" +
      (dir / "metrics").string() +
      "</path><min_free_space>0</min_free_space>"
      "</store><file><filename>daemon.txt</filename></file></text>"
      "<noop/>"
      "</publishers>"
      "<monitors><system-info/><file-system><path>/</path><path>" +
      dir.string() +
      "</path></file-system></monitors>"
      "</metrics></config>");
  testing::ManualTimerFactory timers;
  MetricRegistryBuilder builder(timers);
  LogCapture capture;
  builder.from_config(tree.get_child("config.metrics"));
  // These are log, text and noop; the rpc and carrier-pigeon entries add no publisher, and only
  // the latter is logged as unsupported.
  ASSERT_EQ(builder.publishers().size(), 3u);
  std::unique_ptr<MetricRegistry> registry = builder.build();
  ASSERT_NE(registry, nullptr);
  // A relative path resolves under the configured namespace, giving /ozn/daemon/requests. The
  // gauge carries over between intervals, so 12 shows in the timer's report and again in the final
  // one after a single update.
  Metric<UnitCounter> requests(*registry, "requests");
  requests->update(12);
  timers.FireAll();
  registry->Shutdown();
  std::string out = capture.Stop();

  EXPECT_NE(out.find("Metrics: unsupported publisher 'carrier-pigeon' in configuration"),
            std::string::npos);
  EXPECT_EQ(out.find("unsupported publisher 'rpc'"), std::string::npos);
  EXPECT_NE(out.find("Metrics: configured to report to log, text, noop"), std::string::npos) << out;
  EXPECT_NE(out.find("Metrics: scheduling periodic collection every 30 seconds, aligned=true"),
            std::string::npos);
  EXPECT_EQ(CountOf(out, "METRICS report for '/' {"), 2u);  // the timer's and the final one
  EXPECT_NE(out.find("/ozn/daemon/requests = v~last: 12"), std::string::npos);
  EXPECT_NE(out.find("/ozn/system/info/memory/total = v~last: "), std::string::npos);

  std::string text;
  // Read only after Shutdown(), which has made the final report and released the publishers.
  for (const auto& e : std::filesystem::directory_iterator(dir / "metrics")) text += testing::ReadFile(e.path());
  EXPECT_EQ(CountOf(text, "] METRICS /ozn/daemon/requests = v~last: 12"), 2u) << text;
  EXPECT_EQ(CountOf(text, "] METRICS /ozn/system/fs" + dir.string() + "/available = v~last: "), 2u)
      << text;
  registry.reset();
}

}  // namespace
}  // namespace ozn::metrics
