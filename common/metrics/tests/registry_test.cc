/*
 * Runs whole report cycles against a recording publisher and checks which keys arrive, in which
 * order and at which depth. A manual timer factory lets a test fire the periodic callback itself,
 * and Report() runs a cycle on demand; the last test uses real timers on an io_service thread. A
 * cycle collects the values, walks the key tree for the publishers and sweeps keys that nobody
 * holds any more. Around that, the tests cover path resolution, shutdown, ownership of publishers,
 * monitor entries and option parsing.
 */
#include "common/metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/strings.h"
#include "common/core/timer.h"
#include "common/metrics/library_log_level.h"
#include "common/testing/manual_timer.h"
#include "common/testing/log_capture.h"
#include "common/metrics/tests/recording_publisher.h"
#include "common/testing/wait.h"

namespace ozn::metrics {
namespace {

using testing::LogCapture;
using testing::ManualTimerFactory;
using testing::Record;
using testing::RecordingPublisher;

class RegistryTest : public ::testing::Test {
 protected:
  bool Init(MetricRegistry& r, const MetricRegistryOptions& options = {},
            const MonitorNames& monitors = {}) {
    auto pubs = std::make_unique<Publishers>();
    pubs->push_back(new RecordingPublisher(&log_));
    return r.init(timers_, options, make_owner(pubs.release()), monitors);
  }
  // Returns the first match in report order. A key and its tagged instances share one path, so a
  // bare path yields the plain key. The pointer goes into log_.records and may dangle once another
  // report adds to the vector or a test clears it.
  const Record* Find(const std::string& path, const std::string& name = "") const {
    for (const Record& r : log_.records) {
      if (r.path == path && (name.empty() || r.name == name)) return &r;
    }
    return nullptr;
  }

  // Tests declare their registry locally, so it is destroyed before these members. It has to be,
  // because the publisher's destructor writes to log_.
  ManualTimerFactory timers_;
  RecordingPublisher::Log log_;
};

TEST_F(RegistryTest, DefaultRegistryReportsItsNineSelfKeys) {
  MetricRegistry registry;
  ASSERT_TRUE(Init(registry));
  ASSERT_EQ(timers_.intervals.size(), 1u);
  EXPECT_EQ(timers_.intervals[0], std::chrono::seconds(60));
  EXPECT_TRUE(timers_.last()->aligned());

  testing::ScopedLevel lib(library_log_level, OZN_DEBUG);
  testing::ScopedLoggerLevel global(OZN_DEBUG);
  LogCapture capture;
  EXPECT_EQ(timers_.FireAll(), 1);
  std::string out = capture.Stop();

  ASSERT_EQ(log_.records.size(), 9u);
  EXPECT_EQ(log_.records[0].path, "");
  EXPECT_EQ(log_.records[0].name, "/");
  EXPECT_EQ(log_.records[0].depth, 0);
  EXPECT_EQ(log_.done_depths.back(), 0);  // the root's level closes the report
  const Record* keys = Find("/ozn/metrics/collect/keys");
  ASSERT_NE(keys, nullptr);
  // Depth counts from the root: / is 0, ozn 1, metrics 2, collect 3 and keys 4. The value 9 equals
  // the number of records in this same report.
  EXPECT_EQ(keys->depth, 4);
  EXPECT_EQ(keys->str, "v~last: 9, s~num: 1, s~min: 9, s~max: 9");
  ASSERT_NE(Find("/ozn/metrics/collect/time"), nullptr);
  EXPECT_NE(Find("/ozn/metrics/collect/time")->str.find("s~num: 1"), std::string::npos);
  EXPECT_NE(out.find("Metrics: collected 11 values in "), std::string::npos) << out;
  EXPECT_NE(out.find("Metrics: published 9 values in "), std::string::npos) << out;

  // The report keys of the first publication show up in the second.
  log_.records.clear();
  timers_.FireAll();
  EXPECT_EQ(Find("/ozn/metrics/report/keys")->str, "v~last: 9, s~num: 1, s~min: 9, s~max: 9");
}

TEST_F(RegistryTest, PathsResolveFromRootOrNamespace) {
  MetricRegistry registry;
  MetricRegistryOptions options;
  options.root_namespace = "/ozn/agent";
  ASSERT_TRUE(Init(registry, options));
  // A leading slash makes a path absolute; others resolve under root_namespace. The empty path is
  // the namespace key itself, here /ozn/agent.
  EXPECT_EQ(registry.key("client/requests"), registry.key("/ozn/agent/client/requests"));
  EXPECT_EQ(registry.key(""), registry.main_key());
  EXPECT_EQ(registry.key("/"), registry.root_key());
  EXPECT_EQ(registry.main_key()->name(), "agent");
  // Self metrics stay under /ozn/metrics whatever the namespace.
  MetricKey::SubkeyMap kids;
  registry.key("/ozn/metrics")->subkeys(&kids);
  EXPECT_EQ(kids.size(), 2u);
}

TEST_F(RegistryTest, WalkReportsInstancesFirstAndSweepsReleasedKeys) {
  MetricRegistry registry;
  ASSERT_TRUE(Init(registry));
  Metric<SimpleUnitCounter> conn(registry, "net/conn", tags{{"kind", "a"}, {"port", "2"}});
  Metric<SimpleUnitCounter> child(registry, "net/conn/opened");
  conn->update(3);
  child->update(1);
  {
    // This handle is dropped before the report. The walk still delivers the key, which is removed
    // afterwards since nothing holds it.
    Metric<UnitCounter> transient(registry, "net/transient");
    transient->update(1);
  }
  registry.Report();

  std::vector<const Record*> under_conn;
  for (const Record& r : log_.records) {
    if (r.path.rfind("/ozn/net/conn", 0) == 0) under_conn.push_back(&r);
  }
  // The expected order is the plain key, its tagged instance at the same depth, then the subkey
  // opened one level deeper.
  ASSERT_EQ(under_conn.size(), 3u);
  EXPECT_EQ(under_conn[0]->name, "conn");
  EXPECT_EQ(under_conn[1]->path, "/ozn/net/conn");
  EXPECT_EQ(under_conn[1]->tags, "kind=a,port=2");
  EXPECT_EQ(under_conn[1]->str, "v~last: 3");
  EXPECT_EQ(under_conn[1]->depth, under_conn[0]->depth);
  EXPECT_EQ(under_conn[2]->path, "/ozn/net/conn/opened");
  EXPECT_EQ(under_conn[2]->depth, under_conn[0]->depth + 1);

  // The transient key was reported once, then swept.
  ASSERT_NE(Find("/ozn/net/transient"), nullptr);
  MetricKey::SubkeyMap kids;
  registry.key("net")->subkeys(&kids);
  EXPECT_EQ(kids.count("transient"), 0u);
  EXPECT_EQ(kids.count("conn"), 1u);
}

TEST_F(RegistryTest, ShutdownReportsOnceAndReleasesPublishers) {
  MetricRegistry registry;
  ASSERT_TRUE(Init(registry));
  auto timer = timers_.last();
  registry.Shutdown();
  EXPECT_TRUE(timer->cancelled);
  EXPECT_EQ(log_.reports.load(), 1);
  EXPECT_TRUE(log_.destroyed);
  // A second shutdown and a later report do nothing: the count stays at the one final report.
  registry.Shutdown();
  registry.Report();
  EXPECT_EQ(log_.reports.load(), 1);
}

TEST_F(RegistryTest, NoFinalReportWhenDisabled) {
  MetricRegistryOptions options;
  options.report_at_shutdown = false;
  {
    MetricRegistry registry;
    ASSERT_TRUE(Init(registry, options));
  }
  EXPECT_EQ(log_.reports.load(), 0);
  EXPECT_TRUE(log_.destroyed);
}

TEST_F(RegistryTest, UninitialisedRegistryIgnoresCycles) {
  {
    MetricRegistry registry;
    registry.Report();
    registry.Shutdown();
    // Ownership passes even without init(): the publisher is not asked for a report, but it is
    // deleted with the registry at the latest.
    registry.add(make_owner<Publisher>(new RecordingPublisher(&log_)));
  }
  EXPECT_EQ(log_.reports.load(), 0);
  EXPECT_TRUE(log_.destroyed);
}

TEST_F(RegistryTest, AddRefusesNullAndNamesPublisher) {
  // Declared before the registry so that it outlives the publisher writing to it.
  RecordingPublisher::Log second;
  MetricRegistry registry;
  ASSERT_TRUE(Init(registry));
  EXPECT_THROW(registry.add(owner<Publisher*>(nullptr)), boost::bad_pointer);
  LogCapture capture;
  registry.add(make_owner<Publisher>(new RecordingPublisher(&second, "extra")));
  EXPECT_NE(capture.Stop().find("Metrics: configured to report to extra"), std::string::npos);
  registry.Report();
  EXPECT_EQ(second.reports.load(), 1);
  EXPECT_EQ(second.records.size(), log_.records.size());
}

TEST_F(RegistryTest, ZeroIntervalAndRefusedTimer) {
  MetricRegistryOptions options;
  options.report_interval_sec = 0;
  options.use_aligned_timers = false;
  // The factory refuses the timer, yet init() succeeds. The interval of 0 is replaced by the
  // default of 60 before the timer is requested, and options() shows the replaced value.
  timers_.refuse = true;
  MetricRegistry registry;
  LogCapture capture;
  ASSERT_TRUE(Init(registry, options));
  std::string out = capture.Stop();
  EXPECT_NE(out.find("Metrics: setting reporting interval to the default value"),
            std::string::npos);
  EXPECT_NE(out.find("Metrics: scheduling periodic collection every 60 seconds, aligned=false"),
            std::string::npos);
  EXPECT_EQ(timers_.intervals.at(0), std::chrono::seconds(60));
  EXPECT_EQ(registry.options().report_interval_sec, 60);
  // Without a timer the registry still reports on demand.
  registry.Report();
  EXPECT_EQ(log_.reports.load(), 1);
}

TEST_F(RegistryTest, MonitorEntries) {
  MetricRegistry registry;
  LogCapture capture;
  // The empty segment between the two colons is skipped, leaving /var/log and /tmp. cpu and the
  // file-system entry without a path are rejected with a message, but init() still succeeds.
  ASSERT_TRUE(
      Init(registry, {}, {"system-info", "file-system:/var/log::/tmp", "file-system", "cpu"}));
  std::string out = capture.Stop();
  EXPECT_NE(out.find("Metrics: unsupported monitors 'file-system' in configuration"),
            std::string::npos);
  EXPECT_NE(out.find("Metrics: unsupported monitors 'cpu' in configuration"), std::string::npos);
  registry.Report();
  const Record* uptime = Find("/ozn/system/info/uptime");
  ASSERT_NE(uptime, nullptr);
  EXPECT_EQ(uptime->str.rfind("v~last: ", 0), 0u);
  EXPECT_NE(uptime->str, "v~last: 0");
  // For /var/log only the presence of the key is checked; a missing directory would leave its
  // gauges at 0.
  ASSERT_NE(Find("/ozn/system/fs/var/log/capacity"), nullptr);
  ASSERT_NE(Find("/ozn/system/fs/tmp/available"), nullptr);
  EXPECT_NE(Find("/ozn/system/fs/tmp/capacity")->str, "v~last: 0");
}

TEST_F(RegistryTest, CallbackAfterDestructionIsIgnored) {
  auto registry = std::make_unique<MetricRegistry>();
  ASSERT_TRUE(Init(*registry));
  // Keep the timer alive past the registry, as a running callback would.
  boost::shared_ptr<ManualTimerFactory::ManualTimer> keep = timers_.last();
  registry.reset();
  // Taken after the destruction, since the final report made there is already in the count.
  int reports = log_.reports.load();
  testing::ScopedLevel lib(library_log_level, OZN_DEBUG);
  testing::ScopedLoggerLevel global(OZN_DEBUG);
  // Destroying the registry has cancelled the timer; clearing the mark lets Fire() run the
  // callback as if it had already been under way. The callback must then notice that the registry
  // is gone instead of using it.
  keep->cancelled = false;
  LogCapture capture;
  keep->Fire();
  EXPECT_NE(capture.Stop().find("MetricRegistry: ignoring report callback - is already released"),
            std::string::npos);
  EXPECT_EQ(log_.reports.load(), reports);
}

TEST_F(RegistryTest, HandleWithConstructorArgument) {
  MetricRegistry registry;
  ASSERT_TRUE(Init(registry));
  Metric<UnitCounterT<unsigned long>> sent(registry, "net/sent", std::string("bytes"));
  sent->update(7);
  registry.Report();
  EXPECT_EQ(Find("/ozn/net/sent")->str, "units: bytes, v~last: 7, s~num: 1, s~min: 7, s~max: 7");
}

// Components create, update and drop metrics on their own threads while
// report cycles walk and sweep the tree.
TEST_F(RegistryTest, CyclesRunWhileComponentsChurnKeys) {
  MetricRegistry registry;
  ASSERT_TRUE(Init(registry));
  // Held throughout, so this key survives the sweeps while the workers' short-lived ones do not.
  Metric<UnitCounter> total(registry, "churn/total");
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      // Runs at least 500 rounds even if the cycles end first, and the break below ends it after
      // about 100000 should they take long.
      for (int i = 0; !stop.load() || i < 500; ++i) {
        // The handle lives for one round, so keys are released all the time. i % 9 picks one of
        // nine names and i % 3 decides on tags: i = 5 gives k5 with n=1, i = 6 gives k6 without
        // tags.
        Metric<LatencyCounter> m(registry,
                                 "churn/w" + std::to_string(t) + "/k" + std::to_string(i % 9),
                                 i % 3 ? tags{{"n", std::to_string(i % 4)}} : tags());
        m->update(i);
        ++*total;
        if (i > 100000) break;
      }
    });
  }
  for (int cycle = 0; cycle < 30; ++cycle) registry.Report();
  stop = true;
  for (auto& w : workers) w.join();
  // The tree is examined only after two more cycles with no worker left to create keys.
  registry.Report();
  registry.Report();
  MetricKey::SubkeyMap kids;
  registry.key("churn")->subkeys(&kids);
  EXPECT_EQ(kids.size(), 1u);  // only the held "total" survives the sweeps
  // Six workers with at least 500 increments each make 3000 or more; the collections in between
  // must not lose any of the gauge.
  EXPECT_GE(total->current_data().last, 6u * 500);
}

TEST(RegistryOptionsTest, ReadFromTree) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string ns;
    int64_t interval;
    bool at_shutdown;
    bool aligned;
  };
  const std::string self_ns = "/ozn/" + current_process_name();
  // A value that cannot be read leaves its default, as "15s" and "maybe" do. Surrounding spaces
  // are accepted, and -3 is kept as it stands. An empty root_namespace differs from an absent one:
  // it yields /ozn/ followed by the process name.
  const std::vector<Case> cases = {
      {{}, "/ozn", 60, true, true},
      {{{"report_interval_sec", "15s"}}, "/ozn", 60, true, true},
      {{{"report_interval_sec", " 15 "}}, "/ozn", 15, true, true},
      {{{"report_interval_sec", "-3"}}, "/ozn", -3, true, true},
      {{{"root_namespace", "/x/y"}, {"report_at_shutdown", "0"}, {"use_aligned_timers", "false"}},
       "/x/y",
       60,
       false,
       false},
      {{{"report_at_shutdown", "maybe"}, {"use_aligned_timers", "1"}}, "/ozn", 60, true, true},
      {{{"root_namespace", ""}}, self_ns, 60, true, true},
  };
  for (const Case& c : cases) {
    boost::property_tree::ptree tree;
    for (const auto& [k, v] : c.entries) tree.put(k, v);
    MetricRegistryOptions o(tree);
    SCOPED_TRACE(c.entries.empty() ? "empty" : c.entries[0].first + "=" + c.entries[0].second);
    EXPECT_EQ(o.root_namespace, c.ns);
    EXPECT_EQ(o.report_interval_sec, c.interval);
    EXPECT_EQ(o.report_at_shutdown, c.at_shutdown);
    EXPECT_EQ(o.use_aligned_timers, c.aligned);
  }
}

// The report cycle on a real timer factory and io_service.
TEST(RegistryTimerTest, ReportsOnTheTimerThread) {
  boost::asio::io_service service;
  // Keeps run() from returning while no timer is pending.
  auto work = std::make_unique<boost::asio::io_service::work>(service);
  std::thread runner([&] { service.run(); });
  {
    AsioTimerFactory factory(service);
    RecordingPublisher::Log log;
    auto pubs = std::make_unique<Publishers>();
    pubs->push_back(new RecordingPublisher(&log));
    MetricRegistryOptions options;
    options.report_interval_sec = 1;
    options.use_aligned_timers = true;
    MetricRegistry registry;
    Metric<UnitCounter> hits(registry, "/ozn/test/hits");
    ASSERT_TRUE(registry.init(factory, options, make_owner(pubs.release()), {}));
    ++*hits;
    // Polls the atomic count only, since the records are being written on the runner thread.
    EXPECT_TRUE(ozn::testing::Eventually([&] { return log.reports.load() >= 1; }));
    registry.Shutdown();
  }
  // run() can return only once this is gone, so joining the thread first would block forever. The
  // registry and the timer factory were destroyed above, while the service was still running.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace ozn::metrics
