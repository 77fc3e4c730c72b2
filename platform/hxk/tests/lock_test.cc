#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class LockTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
    hxk_Name name;
    hxk_NameInitialize(&name, "test-domain");
    ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &domain_), HXK_OK);
    ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &other_), HXK_OK);
  }
  void TearDown() override {
    for (hxk_Spinlock l : locks_) hxk_SpinlockDestroy(l);
    hxk_LockDomainDestroy(domain_);
    hxk_LockDomainDestroy(other_);
    scope_.reset();
    HostFixture::TearDown();
  }
  hxk_Spinlock Make(const char* name, hxk_LockRank rank, hxk_LockDomainID domain,
                    uint32_t type = HXK_SPINLOCK) {
    hxk_SpinlockCreateProps props{};
    props.moduleID = 1;
    hxk_NameInitialize(&props.name, name);
    props.type = type;
    props.domain = domain;
    props.rank = rank;
    hxk_Spinlock lock = nullptr;
    EXPECT_EQ(hxk_SpinlockCreate(&props, &lock), HXK_OK);
    locks_.push_back(lock);
    return lock;
  }

  hxk_LockDomainID domain_ = HXK_INVALID_LOCK_DOMAIN_ID;
  hxk_LockDomainID other_ = HXK_INVALID_LOCK_DOMAIN_ID;
  std::vector<hxk_Spinlock> locks_;
  std::unique_ptr<Host::Scope> scope_;
};

TEST_F(LockTest, RanksAscendingAreAcceptedAndReleaseInAnyOrder) {
  hxk_Spinlock list = Make("core_mroutingDomainList", 17, domain_, HXK_SPINLOCK_RW);
  hxk_Spinlock dom = Make("core_mroutingDomain", 18, domain_, HXK_SPINLOCK_RW);
  hxk_Spinlock low = Make("other-domain", 2, other_);
  hxk_Spinlock free = Make("no-domain", 0, HXK_INVALID_LOCK_DOMAIN_ID);
  hxk_SpinlockWriteLock(list);
  hxk_SpinlockReadLock(dom);
  hxk_SpinlockLock(low);   // another domain: its rank does not compare
  hxk_SpinlockLock(free);  // no domain: never checked
  EXPECT_TRUE(hxk_SpinlockIsLocked(dom));
  hxk_SpinlockWriteUnlock(list);  // out of order
  // 17 is no longer held, so taking 17 after 18 is still a violation of 18.
  hxk_SpinlockReadUnlock(dom);
  hxk_SpinlockUnlock(free);
  hxk_SpinlockUnlock(low);
  EXPECT_FALSE(hxk_SpinlockIsLocked(dom));
  EXPECT_TRUE(host().panics().empty());
}

TEST_F(LockTest, ViolationPanicsNamingBothLocks) {
  struct Case {
    hxk_LockRank held, taken;
    bool panics;
  } cases[] = {{18, 17, true}, {17, 17, true}, {17, 18, false}, {0xffff, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " then " << c.taken);
    hxk_Spinlock a = Make("first-lock", c.held, domain_);
    hxk_Spinlock b = Make("second-lock", c.taken, domain_);
    hxk_SpinlockLock(a);
    hxk_SpinlockLock(b);  // taken anyway under the trap
    hxk_SpinlockUnlock(b);
    hxk_SpinlockUnlock(a);
    if (c.panics) {
      ExpectPanic("taking \"second-lock\" (rank " + std::to_string(c.taken) +
                  ") while holding \"first-lock\" (rank " + std::to_string(c.held) + ")");
    } else {
      EXPECT_TRUE(host().takePanics().empty());
    }
  }
}

TEST_F(LockTest, EqualRanksMayNestWhenTheHostAllowsIt) {
  HostConfig config;
  config.trapPanics = true;
  config.equalRanksNest = true;
  Host lenient(config);
  Host::Scope scope(lenient);
  hxk_Name name;
  hxk_NameInitialize(&name, "d");
  hxk_LockDomainID d;
  ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &d), HXK_OK);
  hxk_SpinlockCreateProps props{};
  props.type = HXK_SPINLOCK;
  props.domain = d;
  props.rank = 12;
  hxk_Spinlock a, b;
  hxk_NameInitialize(&props.name, "a");
  ASSERT_EQ(hxk_SpinlockCreate(&props, &a), HXK_OK);
  hxk_NameInitialize(&props.name, "b");
  ASSERT_EQ(hxk_SpinlockCreate(&props, &b), HXK_OK);
  hxk_SpinlockLock(a);
  hxk_SpinlockLock(b);
  hxk_SpinlockUnlock(a);
  hxk_SpinlockUnlock(b);
  hxk_SpinlockDestroy(a);
  hxk_SpinlockDestroy(b);
  EXPECT_TRUE(lenient.panics().empty());
  EXPECT_TRUE(host().panics().empty());  // the other host saw nothing
}

TEST_F(LockTest, MisuseIsReported) {
  hxk_Spinlock a = Make("misused", 5, domain_);
  hxk_SpinlockUnlock(a);
  ExpectPanic("released by a thread that does not hold it");
  hxk_SpinlockLock(a);
  hxk_SpinlockLock(a);  // would deadlock; refused
  ExpectPanic("taken again");
  hxk_SpinlockUnlock(a);  // the refused one
  hxk_SpinlockUnlock(a);
  EXPECT_TRUE(host().takePanics().empty());
  hxk_SpinlockLock(a);
  hxk_SpinlockDestroy(a);
  ExpectPanic("destroyed while held");
  hxk_SpinlockUnlock(a);
}

TEST_F(LockTest, SleepingWhileHoldingASpinLockPanics) {
  hxk_Spinlock a = Make("sleepy", 5, domain_);
  hxk_SpinlockLock(a);
  EXPECT_EQ(hxk_WorldSleep(0), HXK_OK);
  ExpectPanic("WorldSleep while holding \"sleepy\"");

  // The lock handed to the wait is dropped while asleep: no panic, and
  // another thread can take it meanwhile.
  std::atomic<bool> done{false};
  hxk_WorldEventID event = 0x1234;
  std::thread waker([&] {
    Host::Scope s(host());
    while (!done) {
      hxk_SpinlockLock(a);
      hxk_SpinlockUnlock(a);
      hxk_WorldWakeup(event);
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(hxk_WorldWait(event, a, HXK_TIMEOUT_INFINITE, "test"), HXK_OK);
  EXPECT_TRUE(hxk_SpinlockIsLocked(a));
  hxk_SpinlockUnlock(a);
  done = true;
  waker.join();
  EXPECT_TRUE(host().panics().empty());
}

TEST_F(LockTest, TimerCallbackRunsAtItsRank) {
  hxk_Spinlock below = Make("below-timer", 10, domain_);
  hxk_Spinlock above = Make("above-timer", 30, domain_);
  hxk_TimerQueueCreateProps qp{};
  hxk_NameInitialize(&qp.name, "rank-queue");
  hxk_TimerQueue q;
  ASSERT_EQ(hxk_TimerQueueCreate(&qp, &q), HXK_OK);
  struct Arg {
    hxk_Spinlock lock;
  } args[] = {{above}, {below}};
  auto cb = [](void* data) {
    hxk_Spinlock l = static_cast<Arg*>(data)->lock;
    hxk_SpinlockLock(l);
    hxk_SpinlockUnlock(l);
  };
  ASSERT_EQ(hxk_TimerSchedule(q, cb, &args[0], 10, -1, HXK_FALSE, domain_, 20, nullptr), HXK_OK);
  ASSERT_EQ(hxk_TimerSchedule(q, cb, &args[1], 20, -1, HXK_FALSE, domain_, 20, nullptr), HXK_OK);
  host().advance(std::chrono::microseconds(10));
  EXPECT_TRUE(host().panics().empty());
  host().advance(std::chrono::microseconds(10));
  ExpectPanic("taking \"below-timer\" (rank 10) while holding timer context (rank 20)");
  EXPECT_EQ(hxk_TimerQueueDestroy(q), HXK_OK);
}

}  // namespace
}  // namespace hxk

namespace hxk {
namespace {

class MutexTest : public testing::HostFixture {
 protected:
  void Configure(HostConfig& config) override { config.manualClock = false; }
};

// A mutex may be held across a sleep and ranks like a spin lock; it may not
// be taken under a spin lock.
TEST_F(MutexTest, HeldAcrossSleepsNeverUnderASpinLock) {
  Host::Scope scope(host());
  hxk_Name name;
  hxk_NameInitialize(&name, "mutex-domain");
  hxk_LockDomainID domain = HXK_INVALID_LOCK_DOMAIN_ID;
  ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &domain), HXK_OK);
  auto make = [&](const char* n, hxk_LockRank rank, uint32_t type) {
    hxk_SpinlockCreateProps p{};
    p.moduleID = 1;
    hxk_NameInitialize(&p.name, n);
    p.type = type;
    p.domain = domain;
    p.rank = rank;
    hxk_Spinlock l = nullptr;
    EXPECT_EQ(hxk_SpinlockCreate(&p, &l), HXK_OK);
    return l;
  };
  hxk_Spinlock mutex = make("FC_GlobalMutexLock", 0x8001, HXK_MUTEX);
  hxk_Spinlock spin = make("FC_PortSetLock", 0x7fff, HXK_SPINLOCK);
  EXPECT_GE(hxk_MutexAllocSize(), 1u);
  hxk_MutexLock(mutex);
  EXPECT_EQ(hxk_WorldSleep(1), HXK_OK);
  hxk_SpinlockLock(spin);  // spin locks rank apart from mutexes
  hxk_SpinlockUnlock(spin);
  EXPECT_TRUE(host().takePanics().empty());
  hxk_MutexUnlock(mutex);
  hxk_SpinlockLock(spin);
  hxk_MutexLock(mutex);
  ExpectPanic("mutex \"FC_GlobalMutexLock\" taken while holding \"FC_PortSetLock\"");
  hxk_MutexUnlock(mutex);
  hxk_SpinlockUnlock(spin);
  // A try-lock takes a free lock and gives up on a busy one.
  ASSERT_TRUE(hxk_SpinlockTryLock(spin));
  EXPECT_FALSE(hxk_SpinlockTryLock(spin));
  std::thread other([&] { EXPECT_FALSE(hxk_SpinlockTryLock(spin)); });
  other.join();
  hxk_SpinlockUnlock(spin);
  hxk_SpinlockDestroy(mutex);
  hxk_SpinlockDestroy(spin);
  hxk_LockDomainDestroy(domain);
}

}  // namespace
}  // namespace hxk
