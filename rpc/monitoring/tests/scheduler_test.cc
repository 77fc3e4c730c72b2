// The schedulers on a started source: interrupt types sample on their
// interval, poll types get their poll callback with the ids of their
// period, and an interval of 0 never gets a timer.
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "monitoring_fixture.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/library_log_level.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

bool Raised(EventSource& source, uint16_t type, uint8_t entity) {
  bool raised = false;
  std::string context;
  return source.GetEventType(type)->GetEventInstanceStatus(Entity(entity), raised, context) && raised;
}

int32_t Accept(EventTypeCfgSampleChg*, int32_t) { return 0; }

TEST(Schedulers, InterruptTypesSampleOnTheirIntervalAndZeroIsRefused) {
  MonitoringFiles files({MakeDefinition("every_second", 5, 1, {{"is_poll_based", "false"}}),
                         MakeDefinition("never", 5, 2, {{"is_poll_based", "false"}, {"sampling_interval", "0"}})});
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  EventSource source(5, "src", files.settings);
  ASSERT_EQ(source.SetConfigCallback(Accept), 0);
  ASSERT_EQ(source.Start(), 0);
  EXPECT_EQ(source.SetEventInstanceSample(1, Entity(1), true, ""), 0);
  EXPECT_EQ(source.SetEventInstanceSample(2, Entity(1), true, ""), 0);
  // The application's status enters the window at the next tick only.
  EXPECT_FALSE(Raised(source, 1, 1));
  EXPECT_TRUE(WaitFor([&] { return Raised(source, 1, 1); }, 5s));
  // Not a wait: over a tick, type 2 must stay out of the window.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(Raised(source, 2, 1));
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, "eventTypeId: 2 has sampling interval 0, not added to the intr schedule"), 1u) << lines;
}

TEST(Schedulers, PollTypesOfOneIntervalArriveInOneCall) {
  MonitoringFiles files({MakeDefinition("b", 5, 2), MakeDefinition("a", 5, 1), MakeDefinition("slow", 5, 3,
                                                                                               {{"sampling_interval",
                                                                                                 "3600"}}),
                         MakeDefinition("nulled", 5, 4)});
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  EventSource source(5, "src", files.settings);
  std::mutex mutex;
  std::vector<std::vector<uint16_t>> calls;
  const uint16_t ids[] = {2, 3, 1};
  ASSERT_EQ(source.SetPollCallback(
                [&](uint16_t* polled, int32_t count) {
                  std::lock_guard<std::mutex> lock(mutex);
                  calls.emplace_back(polled, polled + count);
                  // Samples may be given from within the callback.
                  for (int32_t i = 0; i < count; ++i) source.SetEventInstanceSample(polled[i], Entity(1), true, "");
                },
                ids, 3),
            0);
  const uint16_t nulled[] = {4};
  ASSERT_EQ(source.SetPollCallback(PollCallback(), nulled, 1), 0);
  // Not a wait: over a poll period, nothing may be polled yet.
  std::this_thread::sleep_for(1300ms);
  {
    // No poll timer before the source starts.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(calls.empty());
  }
  ASSERT_EQ(source.SetConfigCallback(Accept), 0);
  ASSERT_EQ(source.Start(), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size() >= 2;
  }));
  EXPECT_TRUE(WaitFor([&] { return Raised(source, 1, 1) && Raised(source, 2, 1); }));
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& call : calls) EXPECT_EQ(call, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(Raised(source, 1, 1));
  EXPECT_TRUE(Raised(source, 2, 1));
  const std::string lines = log.Stop();
  EXPECT_GE(CountOf(lines, "contains a null pointer"), 1u) << lines;
}

TEST(Schedulers, CustomisedIntervalsMoveTypesBetweenTimers) {
  MonitoringFiles files({MakeDefinition("intr", 5, 1, {{"is_poll_based", "false"}, {"sampling_interval", "3600"}})});
  ozn::testing::ScopedLevel level(library_log_level, ozn::OZN_DEBUG);
  // Event records reset the process threshold from the environment.
  ::setenv("EVENT_LOG_LEVEL", "VERBOSE", 1);
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  {
    EventSource source(5, "src", files.settings);
    ASSERT_EQ(source.SetConfigCallback(Accept), 0);
    ASSERT_EQ(source.Start(), 0);
    source.SetEventInstanceSample(1, Entity(1), true, "");
    // Not a wait: an hour's interval takes nothing within a second.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(Raised(source, 1, 1));
    // From an hour to a second: the next tick takes the status.
    files.WriteCustomisations("{" + CustomisationJson("intr", false, 1, 100, 0) + "}", 10);
    EXPECT_TRUE(WaitFor([&] { return Raised(source, 1, 1); }, 5s));
    // Down to 0: off every timer, the status no longer enters the window.
    files.WriteCustomisations("{" + CustomisationJson("intr", false, 0, 100, 0) + "}", 20);
    ASSERT_TRUE(log.WaitFor("eventTypeId: 1 has sampling interval 0"));
    source.SetEventInstanceSample(1, Entity(1), false, "");
    // Not a wait: over a tick, the new status must stay out.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(Raised(source, 1, 1));
  }
  const std::string lines = log.Stop();
  ::unsetenv("EVENT_LOG_LEVEL");
  EXPECT_EQ(CountOf(lines, "Removing eventTypeId: 1 from intr event update schedule. Sampling interval: 3600"), 1u)
      << lines;
  EXPECT_EQ(CountOf(lines, "Removing eventTypeId: 1 from intr event update schedule. Sampling interval: 1"), 1u)
      << lines;
  EXPECT_EQ(CountOf(lines, "eventTypeId: 1 has sampling interval 0"), 1u) << lines;
}

TEST(Schedulers, CustomisationTakesPollTypesOffTheScheduleAndBack) {
  MonitoringFiles files({MakeDefinition("polled", 5, 1)});
  EventSource source(5, "src", files.settings);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> calls;
  const uint16_t ids[] = {1};
  ASSERT_EQ(source.SetPollCallback(
                [&](uint16_t*, int32_t) {
                  std::lock_guard<std::mutex> lock(mutex);
                  calls.push_back(std::chrono::steady_clock::now());
                },
                ids, 1),
            0);
  ASSERT_EQ(source.SetConfigCallback(Accept), 0);
  ASSERT_EQ(source.Start(), 0);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() >= 1; }, 5s));
  files.WriteCustomisations("{" + CustomisationJson("polled", true, 1, 100, 0) + "}", 10);
  ASSERT_TRUE(WaitFor([&] { return source.GetEventType(1)->GetCurrentConfig()->is_disabled; }, 5s));
  // Not waits: a poll already under way may still count; then, over two
  // periods, none may.
  std::this_thread::sleep_for(300ms);
  const size_t disabled_at = count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count(), disabled_at);
  // Enabled again with a new interval: polled again.
  files.WriteCustomisations("{" + CustomisationJson("polled", false, 2, 100, 0) + "}", 20);
  EXPECT_TRUE(WaitFor([&] { return count() > disabled_at; }, 5s));
}

}  // namespace
