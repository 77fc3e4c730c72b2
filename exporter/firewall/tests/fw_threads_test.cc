// The poll and threshold loops on a manual clock: every pass runs whatever
// the one before it threw, and the loops end when their wait says so.
#include "exporter/firewall/fw_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter::firewall {
namespace {

// Runs the poll and threshold loops on the test's own thread, with fakes that throw, fail or
// succeed by script and a wait function that decides when the loop ends. The loop calls the
// collector or monitor, then the wait, which advances the fake time and counts the passes down.
// Tests check the counters in the fakes together with the captured log text. The last test instead
// starts the real threads and waits for their exit messages.
enum class Throw { kNothing, kLibrary, kStandard, kOther, kFails };

struct ScriptedCollector : FilterCollector {
  bool ConfigFlow() override { return configures; }
  bool CollectFlows() override {
    // Passes beyond the end of the script succeed, so an empty script means a collector that works
    // each time.
    const Throw next = pass < script.size() ? script[pass] : Throw::kNothing;
    // Advanced before the switch, since a throw leaves the method at once and the next pass would
    // otherwise repeat the same entry.
    ++pass;
    switch (next) {
      case Throw::kLibrary: throw LumoFirewall::CUnsupportedException("flow fetch refused");
      case Throw::kStandard: throw std::runtime_error("buffer gone");
      case Throw::kOther: throw 42;
      case Throw::kFails: return false;
      case Throw::kNothing: break;
    }
    return true;
  }
  bool UpdateKifStats() override {
    ++kifUpdates;
    return true;
  }
  bool GetRuleStats(DFWRuleStatsMap&, bool) override { return false; }
  void GetFilterNames(std::vector<std::string>&) override {}
  void GetVifIds(std::vector<std::string>&) override {}

  bool configures = true;
  std::vector<Throw> script;
  size_t pass = 0;
  int kifUpdates = 0;
};

struct CountingAnalytics : FlowAnalytics {
  // Counts the call and reports success in one expression, as the raised counter is above zero.
  bool BeginPoll() override { return ++begins > 0; }
  bool EndPoll() override { return ++ends > 0; }
  bool Stop() override { return true; }
  std::shared_ptr<FlowAggregatorView> Aggregator() override { return nullptr; }
  std::shared_ptr<KifStatsView> KifStats() override { return nullptr; }
  std::shared_ptr<PaceProfileView> Profile() override { return nullptr; }
  std::shared_ptr<CDFWKafkaClient> Kafka() override { return nullptr; }
  int begins = 0;
  int ends = 0;
};

// A clock that moves only when the loop waits; stops after `passes`.
struct ManualClock {
  explicit ManualClock(int passes) : left(passes) {}
  PassWait Wait() {
    // The lambda captures this, so the clock must stay in place and outlive the loop that uses the
    // wait.
    return [this](std::chrono::seconds interval) {
      now += interval;
      // True ends the loop. With 5 passes, left goes 4, 3, 2, 1, 0 and the fifth wait stops it, so
      // the passes and waits are equal in number.
      return --left <= 0;
    };
  }
  std::chrono::seconds now{0};
  int left;
};

TEST(PollLoop, EveryPassRunsWhateverThePreviousThrew) {
  ScriptedCollector collector;
  // One entry for each way a pass can end, with the good pass last to show that the loop still
  // works after the four bad ones.
  collector.script = {Throw::kLibrary, Throw::kStandard, Throw::kOther, Throw::kFails, Throw::kNothing};
  CountingAnalytics analytics;
  ManualClock clock(5);
  testing::LogCapture capture(OZN_DEBUG);
  RunPollLoop(collector, &analytics, clock.Wait());
  const std::string text = capture.Stop();
  EXPECT_EQ(collector.pass, 5u);
  EXPECT_EQ(clock.now, std::chrono::seconds(50)) << "one pass every 10 s";
  // A pass that threw skips the rest of itself; the others reach the end.
  EXPECT_EQ(collector.kifUpdates, 2);
  // Begin is counted in all 5 passes, as it comes before the collection that throws. End is
  // reached only by the failed and the good pass, which makes 2: returning false does not cut a
  // pass short.
  EXPECT_EQ(analytics.begins, 5);
  EXPECT_EQ(analytics.ends, 2);
  EXPECT_NE(text.find("Exception: flow fetch refused (rc "), std::string::npos) << text;
  EXPECT_NE(text.find("Caught std exception buffer gone"), std::string::npos) << text;
  EXPECT_NE(text.find("Caught unknown exception"), std::string::npos) << text;
  EXPECT_NE(text.find("CollectFlows() failed."), std::string::npos) << text;
  EXPECT_EQ(testing::CountOf(text, "CollectFlow() ok."), 1u) << text;
  // One coded message for each of the three throwing passes; the pass that returned false adds
  // none.
  EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA11006\""), 3u) << text;
  EXPECT_NE(text.find("Exiting dfwStatsPollThread"), std::string::npos) << text;
}

TEST(PollLoop, EndsAtOnceWhenFlowsCannotBeConfigured) {
  ScriptedCollector collector;
  collector.configures = false;
  ManualClock clock(5);
  testing::LogCapture capture(OZN_WARNING);
  RunPollLoop(collector, nullptr, clock.Wait());
  const std::string text = capture.Stop();
  // Neither a pass nor a wait took place, yet the exit message is still logged.
  EXPECT_EQ(collector.pass, 0u);
  EXPECT_EQ(clock.now, std::chrono::seconds(0));
  EXPECT_NE(text.find("ConfigFlow() failed."), std::string::npos) << text;
  EXPECT_NE(text.find("Exiting dfwStatsPollThread"), std::string::npos) << text;
}

struct ThrowingMonitor : ThresholdMonitor {
  void MonitorThresholds() override {
    // The count rises inside this condition, before the throw, so the second call moves on to the
    // next line and the third returns normally.
    if (++calls == 1) throw LumoFirewall::CUnsupportedException("no heap script");
    if (calls == 2) throw std::logic_error("bad line");
  }
  int calls = 0;
};

TEST(ThresholdLoop, GoesOnAfterExceptions) {
  ThrowingMonitor monitor;
  ManualClock clock(3);
  testing::LogCapture capture(OZN_WARNING);
  RunThresholdLoop(monitor, clock.Wait());
  const std::string text = capture.Stop();
  EXPECT_EQ(monitor.calls, 3);
  EXPECT_NE(text.find("no heap script"), std::string::npos) << text;
  EXPECT_NE(text.find("Caught std exception bad line"), std::string::npos) << text;
  EXPECT_NE(text.find("Exiting dfwThMonitorThread"), std::string::npos) << text;
}

TEST(StatsStart, SecondStartIsRefused) {
  // No parts: both threads log and end at once.
  testing::LogCapture capture(OZN_INFO);
  // Expects 0, so nothing earlier in the same process may have started the threads.
  EXPECT_EQ(dfwStatsStart(false), 0);
  EXPECT_EQ(dfwStatsStart(false), -1);
  // The threads log on their own time. Stopping the capture before both exit messages arrive could
  // lose them.
  ASSERT_TRUE(capture.WaitFor("Exiting dfwThMonitorThread"));
  ASSERT_TRUE(capture.WaitFor("Exiting dfwStatsPollThread"));
  const std::string text = capture.Stop();
  EXPECT_EQ(testing::CountOf(text, "Launching polling thread completed."), 1u) << text;
  EXPECT_EQ(testing::CountOf(text, "start failed - already started."), 1u) << text;
}

}  // namespace
}  // namespace ozn::exporter::firewall
