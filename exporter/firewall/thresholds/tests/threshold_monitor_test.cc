// Threshold monitors and their manager on a manual clock: the raise/clear
// rule with its tolerance, threshold changes, the 5-minute windows and
// their 24-hour history, peaks, and stale monitors leaving.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "fw_thresholds/threshold_manager.h"
#include "fw_thresholds/threshold_monitor.h"

namespace ozn::exporter {
namespace {

using ozn::testing::CountOf;
using ozn::testing::LogCapture;

constexpr const char* kRaised = "cpu threshold event is raised.";
constexpr const char* kCleared = "cpu threshold event is cleared.";

// The callable from clock() captures this, so a ManualClock has to outlive the manager it is given
// to and must stay where it is. A later change to now is seen at the manager's next reading of the
// time.
struct ManualClock {
  std::time_t now = 1700000000;
  WallClock clock() {
    return [this] { return now; };
  }
};

// Runs of (value, count) fed to one monitor.
using Runs = std::vector<std::pair<uint32_t, int>>;

// A failed ASSERT_TRUE returns from Feed alone; the calling test carries on with whatever samples
// went in before it.
void Feed(ThresholdManager& manager, const std::string& name, const Runs& runs) {
  for (auto [value, count] : runs) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(manager.UpdateMonitor(name, value, 0, 0));
  }
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. A wrong count
// therefore doesn't stop the helper, and an empty list has to yield a default snapshot instead of
// a call to front().
MonitorSnapshot Only(ThresholdManager& manager) {
  auto all = manager.Snapshots();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? MonitorSnapshot{} : all.front();
}

TEST(ThresholdMonitor, RaisesAndClearsAfterToleranceConsecutiveSamples) {
  struct Case {
    const char* name;
    uint32_t tolerance;
    Runs runs;
    bool raised;
    size_t raises;
    size_t clears;
  };
  // Each run continues the counts left by the one before. In the fourth case ten samples of 95
  // raise, nine of 50 nearly clear, the single 91 sets the clearing count back to zero, and nine
  // more are again one short: one raise, no clear.
  const Case cases[] = {
      {"nine over stay cleared", 10, {{95, 9}}, false, 0, 0},
      {"the tenth raises, once", 10, {{95, 10}, {96, 5}}, true, 1, 0},
      {"equal is not over", 10, {{95, 9}, {90, 1}, {95, 9}}, false, 0, 0},
      {"one over while raised restarts the clearing", 10, {{95, 10}, {50, 9}, {91, 1}, {50, 9}}, true, 1, 0},
      {"ten at or below clear", 10, {{95, 10}, {50, 9}, {91, 1}, {90, 10}}, false, 1, 1},
      {"raise again after a clear", 10, {{95, 10}, {0, 10}, {99, 10}}, true, 2, 1},
      {"tolerance 0: the first qualifying sample", 0, {{91, 1}, {10, 1}}, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ThresholdManager manager(clock.clock());
    LogCapture log(OZN_INFO);
    ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("cpu", kMonitorCpu, 90, c.tolerance)));
    // Creation and samples get different times, so the eventTime check below proves that the stamp
    // comes from the raising sample and not from the making of the monitor.
    clock.now += 10;
    Feed(manager, "cpu", c.runs);
    const std::string text = log.Stop();
    const MonitorSnapshot s = Only(manager);
    EXPECT_EQ(s.raised, c.raised);
    EXPECT_EQ(CountOf(text, kRaised), c.raises);
    EXPECT_EQ(CountOf(text, kCleared), c.clears);
    // The time belongs to the raised state: a clear sets it back to 0, as the cases ending in a
    // clear show.
    EXPECT_EQ(s.eventTime, c.raised ? clock.now : 0);
    if (c.raises > 0) {
      // The code appears once for each raise and not in the line for a clear: "ten at or below
      // clear" logs one of each and still expects a single match.
      EXPECT_EQ(CountOf(text, "MPA11015"), c.raises);
      EXPECT_NE(text.find("Threshold value is 90; current value is "), std::string::npos);
    }
  }
}

TEST(ThresholdMonitor, ThresholdChanges) {
  ThresholdManager manager;
  ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("cpu", kMonitorCpu, 90, 10)));
  ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("heap", kMonitorHeap, 90, 10)));
  // Both monitors are raised before the capture starts, so the text holds only what the threshold
  // changes log.
  Feed(manager, "cpu", {{99, 10}});
  Feed(manager, "heap", {{99, 10}});
  LogCapture log(OZN_INFO);
  // Raised above its old value: cleared at once, even with 99 now.
  manager.SetThreshold(kMonitorCpu, 95);
  manager.SetThreshold(kMonitorCpu, 95);
  // Lowered: the next samples decide.
  manager.SetThreshold(kMonitorHeap, 80);
  std::string text = log.Stop();
  EXPECT_EQ(CountOf(text, "Threshold for monitor(cpu) changed from 90 to 95."), 1u) << "the same value logs nothing";
  EXPECT_EQ(CountOf(text, kCleared), 1u);
  EXPECT_EQ(CountOf(text, "Threshold for monitor(heap) changed from 90 to 80."), 1u);
  auto all = manager.Snapshots();
  ASSERT_EQ(all.size(), 2u);
  // The indexes rely on Snapshots listing cpu before heap, which here is the order of creation as
  // well as of the names.
  EXPECT_FALSE(all[0].raised);
  EXPECT_EQ(all[0].thresholdVal, 95u);
  EXPECT_TRUE(all[1].raised) << "a lowered threshold changes nothing else";

  // The counters restarted: nine more over 95 do not raise the CPU monitor.
  ThresholdManager fresh;
  ASSERT_TRUE(fresh.CreateMonitor(ThresholdMonitor("cpu", kMonitorCpu, 90, 10)));
  Feed(fresh, "cpu", {{99, 9}});
  fresh.SetThreshold(kMonitorCpu, 95);
  // All 18 samples are over both 90 and 95. Had the first nine survived the change, the next one
  // would have been the tenth and raised the monitor.
  Feed(fresh, "cpu", {{99, 9}});
  EXPECT_FALSE(Only(fresh).raised);
  Feed(fresh, "cpu", {{99, 1}});
  EXPECT_TRUE(Only(fresh).raised);
  // Lowering never raises by itself.
  ThresholdManager lowered;
  ASSERT_TRUE(lowered.CreateMonitor(ThresholdMonitor("cpu", kMonitorCpu, 90, 10)));
  // 85 is under the old threshold and over the new one. No sample follows the change, so a raise
  // here could only come from SetThreshold itself.
  Feed(lowered, "cpu", {{85, 20}});
  lowered.SetThreshold(kMonitorCpu, 80);
  EXPECT_FALSE(Only(lowered).raised);
}

TEST(ThresholdMonitor, WindowsHistoryAndPeaks) {
  ManualClock clock;
  ThresholdManager manager(clock.clock());
  ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("heap", kMonitorHeap, 90, 10)));
  ThresholdManager::MonitorMap monitors;
  manager.GetMonitors(monitors);
  // The map shares the monitor with the manager, so this reference shows each later update and
  // stays valid while the map holds its entry.
  const ThresholdMonitor& monitor = *monitors.at("heap");
  // Thirty samples close a window, which at one every ten seconds makes five minutes. The last
  // sample is 0, so a recorded max proves that the window keeps its largest value and not its
  // latest.
  auto window = [&](uint32_t max) {
    Feed(manager, "heap", {{max, 29}});
    Feed(manager, "heap", {{0, 1}});
  };
  window(0);
  EXPECT_TRUE(monitor.history().empty()) << "a leading idle window is not history";
  clock.now += 100;
  window(7);
  window(0);
  EXPECT_EQ(monitor.history(), (std::deque<uint32_t>{7, 0})) << "an idle window counts once there is history";
  // 29 samples leave the window open.
  Feed(manager, "heap", {{50, 29}});
  EXPECT_EQ(monitor.history().size(), 2u);
  // The thirtieth sample closes the window; 50 is recorded although this sample is 1.
  Feed(manager, "heap", {{1, 1}});
  EXPECT_EQ(monitor.history().back(), 50u);

  MonitorSnapshot s = Only(manager);
  EXPECT_EQ(s.peakEverVal, 50u);
  EXPECT_EQ(s.peakEverTime, clock.now);
  EXPECT_EQ(s.peakWindowVal, 50u);
  // The time is worked out from the entry's place in the history, not stored with it: the history
  // is 7, 0, 50, and the last place counts as one window back.
  EXPECT_EQ(s.peakWindowTime, clock.now - 300) << "the newest entry is 300 s old";

  // Equal maxima: the older stands.
  clock.now += 1000;
  window(50);
  window(3);
  s = Only(manager);
  EXPECT_EQ(s.peakWindowVal, 50u);
  // The history is now 7, 0, 50, 50, 3. Counting back from the end, 3 is 300 s old, the newer 50
  // is 600 s and the older 50 is 900 s, and the older one gives the time.
  EXPECT_EQ(s.peakWindowTime, clock.now - 3 * 300);
  EXPECT_EQ(s.peakEverTime, clock.now - 1000) << "an equal sample leaves the peak's time";

  // 289 recorded windows keep the newest 288.
  for (uint32_t i = 0; i < 290; ++i) window(100 + i);
  // The 290 windows follow the five already there. Entries leave at the front, so everything
  // before the loop and its first two values, 100 and 101, are gone. 288 windows of 300 s make 24
  // hours.
  EXPECT_EQ(monitor.history().size(), ThresholdMonitor::kHistoryEntries);
  EXPECT_EQ(monitor.history().front(), 100u + 2);
  EXPECT_EQ(monitor.history().back(), 100u + 289);

  ThresholdManager empty(clock.clock());
  ASSERT_TRUE(empty.CreateMonitor(ThresholdMonitor("idle", kMonitorHeap, 90, 10)));
  // Without a recorded window the peak is 0 and carries the present time, since there is no entry
  // to count back from.
  s = Only(empty);
  EXPECT_EQ(s.peakWindowVal, 0u);
  EXPECT_EQ(s.peakWindowTime, clock.now);
}

TEST(ThresholdManager, CreateUpdateAndStaleMonitors) {
  ThresholdManager manager;
  LogCapture log(OZN_INFO);
  ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorCpu, 90, 10)));
  ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("lumo-state", kMonitorHeap, 80, 10)));
  Feed(manager, "dfw-cpu", {{99, 10}});
  // The refused duplicate leaves the first monitor as it was: the clearing line checked below
  // still names the threshold 90, not 10.
  EXPECT_FALSE(manager.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorCpu, 10, 1)));
  EXPECT_FALSE(manager.UpdateMonitor("nothing", 1, 0, 0));
  ASSERT_TRUE(manager.UpdateMonitor("lumo-state", 40, 3, 4));

  // A cycle sees only the heap; the CPU monitor goes in the second.
  for (int cycle = 0; cycle < 2; ++cycle) {
    manager.MarkAllStale();
    ASSERT_TRUE(manager.UpdateMonitor("lumo-state", 41, 3, 4));
    manager.DeleteStaleMonitors();
    // Missing one cycle is tolerated and missing a second is not. The update between marking and
    // deleting is what keeps lumo-state, so the three calls must stay in this order.
    EXPECT_EQ(manager.MonitorExists("dfw-cpu"), cycle == 0);
  }
  EXPECT_TRUE(manager.MonitorExists("lumo-state"));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("Created monitor: N(dfw-cpu), V(90), T(10)"), std::string::npos);
  EXPECT_NE(text.find("Create monitor: dfw-cpu already existed"), std::string::npos);
  EXPECT_NE(text.find("Update monitor: nothing does not exist"), std::string::npos);
  EXPECT_NE(text.find("Deleting staled monitor: dfw-cpu"), std::string::npos);
  // The raised monitor says it is cleared, with the value 0.
  EXPECT_NE(text.find("dfw-cpu threshold event is cleared. Threshold value is 90; current value is 0."),
            std::string::npos);
  const MonitorSnapshot s = Only(manager);
  EXPECT_EQ(s.thresholdVal, 80u);
  EXPECT_EQ(s.customVal1, 3u);
  EXPECT_EQ(s.customVal2, 4u);
  EXPECT_EQ(s.currentVal, 41u);
}

TEST(ThresholdManager, HeldMonitorsOutliveTheManagerQuietly) {
  ThresholdManager::MonitorMap held;
  LogCapture log(OZN_INFO);
  {
    ThresholdManager manager;
    ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorCpu, 90, 1)));
    Feed(manager, "dfw-cpu", {{99, 1}});
    manager.GetMonitors(held);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held.at("dfw-cpu")->raised());
  // The monitors are released while the capture still runs, so a clearing line logged on their
  // destruction would be counted. Only the removal of a stale monitor reports a clear.
  held.clear();
  EXPECT_EQ(CountOf(log.Stop(), "threshold event is cleared"), 0u);
}

// The command socket's reads meet the monitoring thread's changes: every
// snapshot is of one moment of a monitor.
TEST(ThresholdManager, SnapshotsWhileTheMonitorsChange) {
  ThresholdManager manager;
  ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorCpu, 50, 1)));
  std::atomic<bool> done{false};
  std::thread cycles([&] {
    for (uint32_t i = 0; i < 20000; ++i) {
      // With a tolerance of 1 each sample flips the state, as 99 is over and 1 is under both
      // thresholds used. Passing i twice makes a snapshot mixed from two updates visible as
      // unequal custom values.
      manager.UpdateMonitor("dfw-cpu", i % 2 == 0 ? 99 : 1, i, i);
      // The threshold alternates between 50 and 51. A step up to 51, as at i = 1000, comes just
      // after a 99 and so also exercises the immediate clear.
      if (i % 1000 == 0) manager.SetThreshold(kMonitorCpu, 50 + (i / 1000) % 2);
    }
    done = true;
  });
  size_t reads = 0;
  while (!done) {
    for (const MonitorSnapshot& s : manager.Snapshots()) {
      ASSERT_EQ(s.raised, s.eventTime != 0);
      ASSERT_EQ(s.customVal1, s.customVal2);
      ++reads;
    }
  }
  cycles.join();
  // Without this the test could pass with the writer finished before a single snapshot was
  // compared.
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace ozn::exporter
