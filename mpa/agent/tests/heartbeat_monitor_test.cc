// The heartbeat monitor on real time with a one-second interval: silence
// while touched, repeated callbacks once expired, and stops that return at
// once or on time even when the callback blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/log_capture.h"
#include "mpa/agent/heartbeat_monitor.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HeartBeatMonitor, SilentWhileTouchedThenCallsAtEveryExpiredCheck) {
  std::atomic<int> expired{0};
  ozn::testing::LogCapture capture;
  {
    HeartBeatMonitor monitor(1, [&] { ++expired; }, 5, 0, 2);
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(250ms);
      monitor.Touch();
    }
    EXPECT_EQ(expired, 0);
    // Whole seconds: expired at the second or third check from here.
    std::this_thread::sleep_for(4500ms);
    EXPECT_GE(expired, 2);
    EXPECT_LE(expired, 4);
  }
  EXPECT_NE(capture.Stop().find("No heartbeat detected for"), std::string::npos);
}

TEST(HeartBeatMonitor, ZeroIntervalBecomesTheDefaultAndDestructionIsPrompt) {
  ozn::testing::LogCapture capture;
  const auto start = Clock::now();
  {
    HeartBeatMonitor monitor(0, [] {}, 30, 0, 3);
    EXPECT_EQ(monitor.GetInterval(), 60s);
    EXPECT_EQ(monitor.GetExpiry(), 180s);
  }
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(capture.Stop().find("Invalid monitor interval: 0 sec. Setting interval to default: 60 sec"),
            std::string::npos);
}

TEST(HeartBeatMonitor, DestroyedWhileItsCallbackBlocksGivesUpOnTime) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  ozn::testing::LogCapture capture;
  auto monitor = std::make_unique<HeartBeatMonitor>(
      1,
      [&] {
        entered = true;
        while (!release) std::this_thread::sleep_for(10ms);
      },
      1, 0, 1);
  while (!entered) std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  monitor.reset();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_NE(capture.Text().find("Heartbeat monitor thread does not terminated with 1 seconds"), std::string::npos);
  // The thread outlives its monitor and ends cleanly once released.
  release = true;
  std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace OznMpa
