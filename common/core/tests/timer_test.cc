#include "common/core/timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "common/core/dispatcher.h"
#include "common/core/tests/reactor_test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using impl::AsioTimer;
using ::testing::HasSubstr;

// A clock that moves only when the test moves it.
class ManualClock : public TimerClock {
 public:
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_.load()));
  }
  int64_t WallNowNs() const override { return wall_.load(); }

  void Advance(std::chrono::nanoseconds d) { steady_ += d.count(); }
  void SetWall(int64_t ns) { wall_ = ns; }

 private:
  std::atomic<int64_t> steady_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<int64_t> wall_{0};
};

AsioTimer& asio(const boost::shared_ptr<Timer>& timer) {
  return dynamic_cast<AsioTimer&>(*timer);
}

class AsioTimerTest : public testing::ReactorBackendTest {
 protected:
  void SetUp() override {
    testing::ReactorBackendTest::SetUp();
    ExpectBackend(service_);
  }

  boost::asio::io_service service_;
  AsioTimerFactory factory_{service_};
  // For plans that must not depend on how fast the machine is.
  ManualClock clock_;
  AsioTimerFactory manual_factory_{service_, clock_};
};

TEST_P(AsioTimerTest, ZeroIntervalRunsOnceOnAnIoThread) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  auto timer = factory_.Schedule(0ns, [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(timer);
  EXPECT_EQ(runs.load(), 0);  // never inside Schedule
  std::thread io([&] { service_.run(); });
  const auto io_id = io.get_id();
  io.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on, io_id);
  EXPECT_EQ(asio(timer).state(), AsioTimer::Done);
}

TEST_P(AsioTimerTest, InvalidIntervalsGiveAnEmptyHandle) {
  testing::LogCapture capture(OZN_TRACE);
  EXPECT_FALSE(factory_.Schedule(-1ns, [] {}));
  EXPECT_FALSE(factory_.ScheduleRepeated(-5ms, [] {}, TimerOptions::Default));
  TimerOptions aligned;
  aligned.aligned = true;
  EXPECT_FALSE(factory_.ScheduleRepeated(0ns, [] {}, aligned));
  std::string out = capture.Stop();
  EXPECT_THAT(out, HasSubstr("#Init]: schedule failed - interval -1 < 0"));
  EXPECT_THAT(out, HasSubstr("#Init]: schedule failed - interval -5000000 < 0"));
  EXPECT_THAT(out, HasSubstr("#Init]: schedule failed -interval 0 <= 0"));
  EXPECT_THAT(out, HasSubstr("errorCode=\"CMNLIB700\""));
  service_.run();  // nothing was left armed
}

// "Practically never": the expiry saturates at the end of the clock, for a
// repeated timer after a stall too.
TEST_P(AsioTimerTest, FarOffIntervalsSaturate) {
  std::atomic<int> runs{0};
  auto once = factory_.Schedule(std::chrono::nanoseconds::max(), [&] { ++runs; });
  ASSERT_TRUE(once);
  EXPECT_EQ(asio(once).state(), AsioTimer::Scheduled);
  auto repeated = manual_factory_.ScheduleRepeated(std::chrono::nanoseconds::max() - 1ns, [&] { ++runs; },
                                                   TimerOptions::Default);
  ASSERT_TRUE(repeated);
  clock_.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(asio(repeated).state(), AsioTimer::Scheduled);
  service_.poll();
  EXPECT_EQ(runs.load(), 0);
  once->Cancel();
  repeated->Cancel();
  EXPECT_EQ(asio(once).state(), AsioTimer::Cancelled);
  service_.run();
}

TEST_P(AsioTimerTest, SlowCallbackSkipsTheCyclesItOverran) {
  // The first run, due one interval after the start, takes 2.5 intervals:
  // the next run is the next planned instant after it ends, 2 cycles are
  // skipped, and it comes half an interval later.
  std::atomic<int> runs{0};
  boost::shared_ptr<Timer> timer;
  std::promise<void> second;
  timer = manual_factory_.ScheduleRepeated(
      40ms,
      [&] {
        if (++runs == 1) {
          clock_.Advance(40ms + 100ms);
        } else {
          timer->Cancel();
          second.set_value();
        }
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  EXPECT_EQ(asio(timer).cycles(), 1u);
  std::thread io([&] { service_.run(); });
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  io.join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(asio(timer).cycles(), 4u);
  EXPECT_EQ(asio(timer).state(), AsioTimer::Cancelled);
}

TEST_P(AsioTimerTest, AlignedTimerFirstRunsOnTheNextMultipleOfItsInterval) {
  // 12:00:17 UTC: a 60 s aligned timer is due at 12:01:00, 43 s away.
  const int64_t noon_17 = (1798372800LL + 17) * 1000000000LL;
  clock_.SetWall(noon_17);
  TimerOptions aligned;
  aligned.aligned = true;
  testing::LogCapture capture(OZN_TRACE);
  auto timer = manual_factory_.ScheduleRepeated(60s, [] {}, aligned);
  std::string out = capture.Stop();
  ASSERT_TRUE(timer);
  // W - interval, A - interval, W.
  EXPECT_THAT(out, HasSubstr("#Init]: 1798372757000000000 1798372800000000000 1798372817000000000"));
  EXPECT_THAT(out, HasSubstr(" ms (aligned)"));
  EXPECT_THAT(out, HasSubstr("scheduling timer for 43000 ms"));
  timer->Cancel();

  // Short enough to run: 30 ms before a whole second, a 1 s aligned timer
  // runs in 30 ms, not in a second.
  clock_.SetWall(1000LL * 1000000000LL - 30000000LL);
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto start = std::chrono::steady_clock::now();
  boost::shared_ptr<Timer> fast;
  fast = manual_factory_.ScheduleRepeated(
      1s,
      [&] {
        ran.set_value(std::chrono::steady_clock::now());
        fast->Cancel();
      },
      aligned);
  ASSERT_TRUE(fast);
  std::thread io([&] { service_.run(); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  io.join();
  EXPECT_LT(future.get() - start, 700ms);
}

TEST_P(AsioTimerTest, CancelFromAnotherThreadStopsARepeatedTimer) {
  AsioDispatcher dispatcher(service_);
  std::atomic<int> runs{0};
  auto timer = factory_.ScheduleRepeated(1ms, [&] { ++runs; }, TimerOptions::Default);
  ASSERT_TRUE(timer);
  dispatcher.RunAsync(4);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return runs.load() >= 5; }));
  timer->Cancel();
  // A run that had started when Cancel came still completes, no other (not
  // a wait: time for more runs to come).
  const int at_cancel = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(runs.load(), at_cancel + 1);
  // A wait that had just expired when Cancel came ends the timer in Error
  // instead; either way it is over.
  EXPECT_THAT(asio(timer).state(), ::testing::AnyOf(AsioTimer::Cancelled, AsioTimer::Error));
  dispatcher.StopAndWait(false);
}

TEST_P(AsioTimerTest, ACallbackNeverOverlapsItself) {
  AsioDispatcher dispatcher(service_);
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  // Each run outlasts several intervals while four threads wait for work.
  auto timer = factory_.ScheduleRepeated(
      1ms,
      [&] {
        if (inside.exchange(true)) overlapped = true;
        // Not a wait: a run longer than the period.
        std::this_thread::sleep_for(3ms);
        inside = false;
        ++runs;
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  dispatcher.RunAsync(4);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return runs.load() >= 10; }));
  timer->Cancel();
  dispatcher.StopAndWait(false);
  EXPECT_FALSE(overlapped.load());
  EXPECT_GT(asio(timer).cycles(), static_cast<uint64_t>(runs.load()));
}

TEST_P(AsioTimerTest, DroppingTheHandleEndsTheTimer) {
  testing::LogCapture capture(OZN_TRACE);
  bool ran = false;
  auto timer = factory_.Schedule(20ms, [&] { ran = true; });
  ASSERT_TRUE(timer);
  const uint64_t id = asio(timer).id();
  timer.reset();
  service_.run();
  EXPECT_FALSE(ran);
  EXPECT_THAT(capture.Stop(), HasSubstr("Timer[" + std::to_string(id) +
                                        "#DESTROYED]: timer handler is skipped (status: 125 - "));
}

TEST_P(AsioTimerTest, CancelInEveryState) {
  testing::LogCapture capture(OZN_TRACE);
  bool ran = false;
  auto scheduled = factory_.Schedule(1h, [&] { ran = true; });
  scheduled->Cancel();
  EXPECT_EQ(asio(scheduled).state(), AsioTimer::Cancelled);
  scheduled->Cancel();

  auto done = factory_.Schedule(0ns, [] {});
  service_.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(asio(done).state(), AsioTimer::Done);
  done->Cancel();
  EXPECT_EQ(asio(done).state(), AsioTimer::Done);

  const std::string out = capture.Stop();
  EXPECT_THAT(out, HasSubstr("#Cancelled]: can't cancel - already cancelled"));
  EXPECT_THAT(out, HasSubstr("level=\"WARNING\""));
  EXPECT_THAT(out, HasSubstr("#Done]: cancel is noop in current state"));
}

TEST_P(AsioTimerTest, CancelAndDropFromInsideTheCallback) {
  testing::LogCapture capture(OZN_TRACE);
  int runs = 0;
  boost::shared_ptr<Timer> timer;
  timer = factory_.ScheduleRepeated(
      1ms,
      [&] {
        ++runs;
        timer->Cancel();
      },
      TimerOptions::Default);
  service_.run();  // returns once nothing is armed any more
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(asio(timer).state(), AsioTimer::Cancelled);
  EXPECT_THAT(capture.Stop(), HasSubstr("#Cancelled]: cancelled during user callback"));

  // Dropping the last handle from inside the callback is safe too.
  service_.restart();
  int once = 0;
  boost::shared_ptr<Timer> self_dropping;
  self_dropping = factory_.ScheduleRepeated(
      1ms,
      [&] {
        ++once;
        self_dropping.reset();
      },
      TimerOptions::Default);
  service_.run();
  EXPECT_EQ(once, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, AsioTimerTest, ::testing::Bool(), testing::BackendName);

TEST(AsioTimerMathTest, AlignedInstantIsTheFirstMultipleNotBefore) {
  struct Case {
    int64_t wall, interval, expected;
  } cases[] = {
      {17, 60, 60}, {60, 60, 60}, {61, 60, 120}, {1, 60, 60}, {12345, 1, 12345}, {999, 1000, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AsioTimer::AlignedInstant(c.wall, c.interval), c.expected)
        << c.wall << " / " << c.interval;
}

TEST(AsioTimerMathTest, StepsToCatchUpMatchesCountingStepByStep) {
  using std::chrono::nanoseconds;
  const std::chrono::steady_clock::time_point t0{};
  struct Case {
    int64_t behind, step, expected;
  } cases[] = {
      {-5, 10, 0}, {0, 10, 0}, {1, 10, 1}, {10, 10, 1}, {11, 10, 2}, {15, 10, 2}, {20, 10, 2},
      {1, 1, 1},   {7, 1, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AsioTimer::StepsToCatchUp(t0, t0 + nanoseconds(c.behind), nanoseconds(c.step)),
              static_cast<uint64_t>(c.expected))
        << c.behind << " / " << c.step;
  // A long stall with the 1 ns step of interval 0: 10^13 steps, beyond 32 bits,
  // counted at once.
  EXPECT_EQ(AsioTimer::StepsToCatchUp(t0, t0 + 10000s, nanoseconds(1)), 10000000000000ull);
}

// Process-wide, made before the real clock is first used, and with a timer
// thread that ends only in its static destructor: the clock's static
// destruction comes first, while the timer still fires.
class LateTicker {
 public:
  void Start() {
    factory_ = std::make_unique<AsioTimerFactory>(dispatcher_.service());
    timer_ = factory_->ScheduleRepeated(1ms, [this] { ++ticks_; }, TimerOptions::Default);
    dispatcher_.RunAsync(1);
  }
  ~LateTicker() {
    const int seen = ticks_.load();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (ticks_.load() < seen + 20 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    timer_.reset();
    dispatcher_.StopAndWait(true);
  }

 private:
  AsioDispatcher dispatcher_;
  std::unique_ptr<AsioTimerFactory> factory_;
  boost::shared_ptr<Timer> timer_;
  std::atomic<int> ticks_{0};
};

TEST(TimerClockTest, RealClockOutlivesStaticDestruction) {
  // A fresh process, where nothing used the real clock yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LateTicker ticker;
        ticker.Start();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NoopTimerTest, HandsOutTimersThatNeverRun) {
  boost::asio::io_service service;
  NoopTimerFactory factory;
  bool ran = false;
  auto negative = factory.Schedule(-1ns, [&] { ran = true; });
  auto repeated = factory.ScheduleRepeated(1ns, [&] { ran = true; }, TimerOptions::Default);
  ASSERT_TRUE(negative);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(dynamic_cast<impl::NoopTimer&>(*repeated).number(),
            dynamic_cast<impl::NoopTimer&>(*negative).number() + 1);
  negative->Cancel();
  // Not a wait: the cancelled timer must not run.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ozn
