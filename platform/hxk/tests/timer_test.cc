/*
 * Tests timers and clock reads on a clock that moves when the test advances it, so firing times
 * can be compared exactly. Callbacks append their tag and the time they saw to a shared list,
 * which the tests read straight after advance(), relying on due callbacks having finished by then.
 * The last test leaves the fixture and builds its own hosts to check whose clock a thread reads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

class TimerTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
    for (int i = 0; i < 2; ++i) {
      hxk_TimerQueueCreateProps props{};
      hxk_NameFormat(&props.name, "queue-%d", i);
      ASSERT_EQ(hxk_TimerQueueCreate(&props, &queues_[i]), HXK_OK);
    }
  }
  void TearDown() override {
    // Queues are destroyed while the host scope is still held, and each must still exist, so a
    // test must not destroy one itself.
    for (auto q : queues_) EXPECT_EQ(hxk_TimerQueueDestroy(q), HXK_OK);
    scope_.reset();
    HostFixture::TearDown();
  }

  struct Fired {
    std::mutex mu;
    std::vector<std::pair<int, uint64_t>> order;  // tag, clock at the call
  };
  struct Tag {
    Fired* fired;
    int tag;
  };
  // Runs as the timer callback and notes the clock in microseconds, so an entry shows both the
  // order and the moment of the call. The Tag and its Fired must outlive the timer.
  static void Record(void* data) {
    auto* t = static_cast<Tag*>(data);
    std::lock_guard<std::mutex> lk(t->fired->mu);
    t->fired->order.emplace_back(t->tag, hxk_TimerTCToUS(hxk_GetTimerCycles()));
  }
  hxk_Timer Schedule(int queue, Tag* tag, int64_t us, bool periodic = false) {
    hxk_Timer t = 0;
    EXPECT_EQ(hxk_TimerSchedule(queues_[queue], Record, tag, us, HXK_TIMER_TOLERANCE_DEFAULT,
                                periodic, HXK_INVALID_LOCK_DOMAIN_ID, HXK_LOCK_RANK_NONE, &t),
              HXK_OK);
    return t;
  }

  hxk_TimerQueue queues_[2] = {};
  std::unique_ptr<Host::Scope> scope_;
};

TEST_F(TimerTest, ManualClockFiresAcrossQueuesInDeadlineOrder) {
  Fired fired;
  Tag tags[] = {{&fired, 30}, {&fired, 10}, {&fired, 20}, {&fired, 15}};
  Schedule(0, &tags[0], 30);
  hxk_Timer ten = Schedule(0, &tags[1], 10);
  Schedule(0, &tags[2], 20);
  Schedule(1, &tags[3], 15);
  EXPECT_TRUE(hxk_TimerIsPending(ten));
  // At 25 the timers due at 10, 15 and 20 have fired, the one at 15 from the other queue falling
  // between its neighbours; the one at 30 waits for the next 5.
  host().advance(microseconds(25));
  EXPECT_EQ(fired.order, (std::vector<std::pair<int, uint64_t>>{{10, 10}, {15, 15}, {20, 20}}));
  EXPECT_FALSE(hxk_TimerIsPending(ten));
  // A one-shot timer that has fired is gone, so cancelling it finds nothing.
  EXPECT_EQ(hxk_TimerCancel(ten, HXK_TRUE), HXK_NOT_FOUND);
  host().advance(microseconds(5));
  EXPECT_EQ(fired.order.back(), (std::pair<int, uint64_t>{30, 30}));
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Fired fired;
  Tag tag{&fired, 1};
  hxk_Timer t = Schedule(0, &tag, 1000000, true);
  host().advance(seconds(600));
  ASSERT_EQ(fired.order.size(), 600u);
  // The period is 1,000,000 us, so 600 s give 600 calls. The last, at index 599, falls exactly on
  // 600,000,000 us, which shows that no drift builds up and that a deadline equal to the new time
  // still fires.
  EXPECT_EQ(fired.order[599].second, 600000000u);
  EXPECT_TRUE(hxk_TimerIsPending(t));
  EXPECT_EQ(hxk_TimerCancel(t, HXK_TRUE), HXK_OK);
  EXPECT_FALSE(hxk_TimerIsPending(t));
  host().advance(seconds(10));
  EXPECT_EQ(fired.order.size(), 600u);
}

// Waiting for a running callback from inside that callback would never end, so the cancel has to
// notice this case. The period is 100 us and the clock moves 1000, room for ten calls; a count of
// one shows that the cancel also stopped the repeats.
TEST_F(TimerTest, CancelWithWaitFromItsOwnCallbackReturnsAtOnce) {
  struct Self {
    hxk_Timer timer = 0;
    HXK_ReturnStatus status = HXK_FAILURE;
    int calls = 0;
  } self;
  auto cb = [](void* data) {
    auto* s = static_cast<Self*>(data);
    s->calls++;
    s->status = hxk_TimerCancel(s->timer, HXK_TRUE);
  };
  // The handle is stored in self before the clock moves, so the callback finds it set.
  ASSERT_EQ(hxk_TimerSchedule(queues_[0], cb, &self, 100, -1, HXK_TRUE,
                              HXK_INVALID_LOCK_DOMAIN_ID, HXK_LOCK_RANK_NONE, &self.timer),
            HXK_OK);
  host().advance(microseconds(1000));
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.status, HXK_OK);
}

TEST_F(TimerTest, ScheduleRefusesBadArguments) {
  hxk_Timer t;
  EXPECT_EQ(hxk_TimerSchedule(queues_[0], nullptr, nullptr, 1, -1, HXK_FALSE,
                              HXK_INVALID_LOCK_DOMAIN_ID, 0, &t),
            HXK_BAD_PARAM);
  // A periodic timer with a period of 0 is refused; the case before it lacks a callback.
  EXPECT_EQ(hxk_TimerSchedule(queues_[0], Record, nullptr, 0, -1, HXK_TRUE,
                              HXK_INVALID_LOCK_DOMAIN_ID, 0, &t),
            HXK_BAD_PARAM);
  EXPECT_EQ(hxk_TimerCancel(987654, HXK_FALSE), HXK_NOT_FOUND);
}

TEST_F(TimerTest, ClockConversions) {
  // One cycle is one nanosecond, so 3 ms make 3,000,000 cycles, and 4000 us come back as 4 ms.
  EXPECT_EQ(hxk_TimerCyclesPerSecond(), 1000000000u);
  EXPECT_EQ(hxk_TimerMSToTC(3), 3000000);
  EXPECT_EQ(hxk_TimerTCToMS(hxk_TimerUSToTC(4000)), 4);
  host().advance(seconds(90) + microseconds(7));
  hxk_TimeVal up;
  hxk_GetUptime(&up);
  EXPECT_EQ(up.sec, 90);
  EXPECT_EQ(up.usec, 7);
}

// Clock reads answer for the reader's host: with one host alive any thread
// reads its clock; beside a second one, each thread the clock of its own.
TEST(ClockTest, ReadsFollowTheReadersHost) {
  // Reads the clock in milliseconds on a new thread, which enters a host's scope only if one is
  // given; null tests a thread that belongs to no host.
  auto read_on_thread = [](Host* scope_of) {
    uint64_t v = 0;
    std::thread t([&] {
      std::unique_ptr<Host::Scope> s;
      if (scope_of) s = std::make_unique<Host::Scope>(*scope_of);
      v = uint64_t(hxk_TimerTCToMS(hxk_GetTimerCycles()));
    });
    t.join();
    return v;
  };
  HostConfig manual;
  manual.manualClock = true;
  Host a(manual);
  a.advance(seconds(5));
  EXPECT_EQ(read_on_thread(nullptr), 5000u);
  EXPECT_EQ(read_on_thread(&a), 5000u);
  {
    // While b lives, a thread in either scope sees that host's time alone: 9 s in b, 5 s in a,
    // then 6 s once a advances.
    Host b(manual);
    b.advance(seconds(9));
    EXPECT_EQ(read_on_thread(&b), 9000u);
    EXPECT_EQ(read_on_thread(&a), 5000u);
    a.advance(seconds(1));
    EXPECT_EQ(read_on_thread(&a), 6000u);
  }
  a.advance(seconds(1));
  // With b gone, a thread without a scope reads a again: 5 + 1 + 1 seconds.
  EXPECT_EQ(read_on_thread(nullptr), 7000u);
}

}  // namespace
}  // namespace hxk
