// The heartbeat watch on a timer the test fires and a clock it moves.
#include "proxy/mpa/heartbeat_manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/manual_timer.h"

namespace ozn::mpa {
namespace {

using namespace std::chrono_literals;

class MovedClock : public TimerClock {
 public:
  std::chrono::steady_clock::time_point SteadyNow() const override { return now; }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
};

struct CountingEngine : ResetTarget {
  void SendResetSignal() override { ++resets; }
  std::atomic<int> resets{0};
};

class HeartbeatManagerTest : public ::testing::Test {
 protected:
  ::ozn::testing::ManualTimerFactory timers_;
  MovedClock clock_;
  std::shared_ptr<CountingEngine> engine_ = std::make_shared<CountingEngine>();
  ConfigHash hash_;
  std::shared_ptr<HeartbeatManager> manager_ = std::make_shared<HeartbeatManager>(timers_, clock_, engine_, &hash_);
};

TEST_F(HeartbeatManagerTest, StartsOnceWithANonZeroInterval) {
  EXPECT_FALSE(manager_->Start(0));
  EXPECT_FALSE(manager_->monitoring());
  EXPECT_TRUE(manager_->Start(30000));
  EXPECT_TRUE(manager_->Start(10000));
  EXPECT_EQ(manager_->interval_ms(), 30000u);
  ASSERT_EQ(timers_.intervals.size(), 1u);
  EXPECT_EQ(timers_.intervals[0], 30000ms);
  manager_->Stop();
  manager_->Stop();
  EXPECT_FALSE(manager_->monitoring());
  EXPECT_EQ(timers_.FireAll(), 0) << "the timer is gone";
}

TEST_F(HeartbeatManagerTest, ASilenceOfMoreThanTwoIntervalsResets) {
  ASSERT_TRUE(manager_->Start(30000));
  clock_.now += 60s;
  timers_.FireAll();
  EXPECT_EQ(engine_->resets, 0) << "exactly two intervals is not too old";
  manager_->HeartbeatCallback(std::nullopt);
  clock_.now += 61s;
  timers_.FireAll();
  EXPECT_EQ(engine_->resets, 1);
  EXPECT_FALSE(manager_->monitoring());

  // Off, a heartbeat is not recorded: a new start measures from itself.
  manager_->HeartbeatCallback(std::string("other"));
  EXPECT_EQ(hash_.Get(), "");
  ASSERT_TRUE(manager_->Start(30000));
  clock_.now += 50s;
  timers_.FireAll();
  EXPECT_EQ(engine_->resets, 1);
}

TEST_F(HeartbeatManagerTest, AnotherHashResetsAndIsKept) {
  hash_.Set("h1");
  ASSERT_TRUE(manager_->Start(30000));
  manager_->HeartbeatCallback(std::string("h1"));
  manager_->HeartbeatCallback(std::nullopt);
  EXPECT_EQ(engine_->resets, 0);
  manager_->HeartbeatCallback(std::string("h2"));
  EXPECT_EQ(engine_->resets, 1);
  EXPECT_EQ(hash_.Get(), "h2");
  EXPECT_TRUE(manager_->monitoring()) << "the engine's cleanup stops it";

  // Without an engine heartbeats and stale detections are dropped.
  engine_.reset();
  manager_->HeartbeatCallback(std::string("h3"));
  EXPECT_EQ(hash_.Get(), "h2");
  clock_.now += 61s;
  timers_.FireAll();
  EXPECT_FALSE(manager_->monitoring());
}

}  // namespace
}  // namespace ozn::mpa
