/*
 * Checks the host's locks: rank order within a domain, detection of misuse, exclusion between
 * threads, and what may be held across a sleep or inside a timer callback. Panics are trapped, so
 * a test provokes a violation, lets the call go on, and then matches the recorded text. Because a
 * lock is often taken in spite of its panic, the matching unlocks still have to be made. The
 * fixture makes locks through one factory and destroys them before their domains. A derived
 * fixture repeats part of this on a host without lock checks, where the record of which thread
 * holds what must still be right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "hxk/hxk.h"
#include "hxk/lock_checks.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

// The members are public because ExpectKindsExcludeAcrossThreads, a free function, creates its
// locks through Make.
class LockTest : public testing::HostFixture {
 public:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
    hxk_Name name;
    hxk_NameInitialize(&name, "test-domain");
    ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &domain_), HXK_OK);
    // Both domains carry the same name on purpose: it is the id that tells them apart.
    ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &other_), HXK_OK);
  }
  void TearDown() override {
    // Locks go before the domains they refer to, and the scope goes after both since these calls
    // need the host. A test must have released its locks by now, because destroying a held lock
    // panics.
    for (hxk_Spinlock l : locks_) hxk_SpinlockDestroy(l);
    hxk_LockDomainDestroy(domain_);
    hxk_LockDomainDestroy(other_);
    scope_.reset();
    HostFixture::TearDown();
  }
  // The fixture owns the lock from here on and destroys it in TearDown, so tests do not destroy it
  // themselves except to provoke a panic.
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
  // The second lock must rank strictly above the first, so 17 then 18 passes while 17 then 17
  // panics. 0xffff then 1 guards the width and sign of the comparison: read as a signed 16-bit
  // number, 0xffff would be -1 and the pair would look ascending.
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
  config.lockChecks = true;
  config.equalRanksNest = true;
  Host lenient(config);
  // This inner scope makes the lenient host current, so the domain and locks below belong to it
  // and not to the fixture's host.
  Host::Scope scope(lenient);
  hxk_Name name;
  hxk_NameInitialize(&name, "d");
  hxk_LockDomainID d;
  ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &d), HXK_OK);
  hxk_SpinlockCreateProps props{};
  props.type = HXK_SPINLOCK;
  props.domain = d;
  // Both locks get rank 12. On the fixture's host, taking the second would panic, as the 17 and 17
  // case above does.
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
  // Destroyed by hand: these locks were not made through Make, so TearDown does not know them.
  hxk_SpinlockDestroy(a);
  hxk_SpinlockDestroy(b);
  EXPECT_TRUE(lenient.panics().empty());
  EXPECT_TRUE(host().panics().empty());  // the other host saw nothing
}

// A caller that keeps its own lock word asks the host whether it checks.
TEST_F(LockTest, LockChecksFollowTheHost) {
  EXPECT_TRUE(hxk_LockChecksEnabled());
  HostConfig config;
  config.trapPanics = true;
  config.lockChecks = false;
  Host unchecked(config);
  {
    // Scopes nest: inside this block the unchecked host answers, and when it ends the fixture's
    // host is current again.
    Host::Scope scope(unchecked);
    EXPECT_FALSE(hxk_LockChecksEnabled());
  }
  EXPECT_TRUE(hxk_LockChecksEnabled());
}

TEST_F(LockTest, MisuseIsReported) {
  hxk_Spinlock a = Make("misused", 5, domain_);
  hxk_SpinlockUnlock(a);
  ExpectPanic("released by a thread that does not hold it");
  hxk_SpinlockLock(a);
  // The repeated take is reported but still counted against this thread, which is why two unlocks
  // follow and neither of them panics.
  hxk_SpinlockLock(a);  // would deadlock; refused
  ExpectPanic("taken again");
  hxk_SpinlockUnlock(a);  // the refused one
  hxk_SpinlockUnlock(a);
  EXPECT_TRUE(host().takePanics().empty());
  hxk_SpinlockLock(a);
  // The destroy is refused and the lock lives on, so it can still be unlocked here and destroyed
  // properly in TearDown.
  hxk_SpinlockDestroy(a);
  ExpectPanic("destroyed while held");
  hxk_SpinlockUnlock(a);
}

// Each kind excludes as it promises under contention; readers share.
void ExpectKindsExcludeAcrossThreads(LockTest& test);
TEST_F(LockTest, KindsExcludeAcrossThreads) { ExpectKindsExcludeAcrossThreads(*this); }

// Threads raise two plain counters together under the lock. If two holders overlapped, the
// counters could differ or an increment could be lost, which the torn count or the final total
// would show. For the read-write kind the odd threads only read, so two of the four write and the
// total is 2 * 20000 = 40000; for the other kinds it is 80000.
void ExpectKindsExcludeAcrossThreads(LockTest& test) {
  constexpr int kThreads = 4, kRounds = 20000;
  for (uint32_t type : {uint32_t(HXK_SPINLOCK), uint32_t(HXK_MUTEX), uint32_t(HXK_SPINLOCK_RW)}) {
    SCOPED_TRACE(type);
    hxk_Spinlock lock = test.Make("contended", 1, HXK_INVALID_LOCK_DOMAIN_ID, type);
    uint64_t a = 0, b = 0;  // written together under the lock
    std::atomic<int> torn{0}, readersInside{0}, maxReaders{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (type == HXK_SPINLOCK_RW && t % 2 == 1) {
            hxk_SpinlockReadLock(lock);
            int in = ++readersInside;
            int seen = maxReaders.load();
            while (in > seen && !maxReaders.compare_exchange_weak(seen, in)) {
            }
            if (a != b) torn++;
            // Counted down before the unlock. The other way round, a writer could get in while the
            // count was still above zero and report a reader that had already left.
            --readersInside;
            hxk_SpinlockReadUnlock(lock);
          } else {
            // On a read-write lock this plain call takes it exclusively, so the writers share one
            // path with the other kinds.
            hxk_SpinlockLock(lock);
            if (readersInside.load() != 0 || a != b) torn++;
            a++;
            b++;
            hxk_SpinlockUnlock(lock);
          }
        }
      });
    }
    // The counters are not atomic, so they are read without the lock only after the threads have
    // been joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    int writers = type == HXK_SPINLOCK_RW ? kThreads / 2 : kThreads;
    EXPECT_EQ(a, uint64_t(writers) * kRounds);
    EXPECT_EQ(a, b);
  }
}

TEST_F(LockTest, TryLockFailsWhileAnotherThreadHolds) {
  for (uint32_t type : {uint32_t(HXK_SPINLOCK), uint32_t(HXK_MUTEX)}) {
    SCOPED_TRACE(type);
    hxk_Spinlock lock = Make("tried", 1, HXK_INVALID_LOCK_DOMAIN_ID, type);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      hxk_SpinlockLock(lock);
      held = true;
      while (!release) std::this_thread::yield();
      hxk_SpinlockUnlock(lock);
    });
    while (!held) std::this_thread::yield();
    EXPECT_FALSE(hxk_SpinlockTryLock(lock));
    // Destroying is refused even though another thread is the holder, and the lock stays usable
    // for the rest of the test.
    hxk_SpinlockDestroy(lock);
    ExpectPanic("destroyed while held");
    release = true;
    // Joining first makes sure the holder has let go, so the try-lock below cannot fail by timing.
    holder.join();
    ASSERT_TRUE(hxk_SpinlockTryLock(lock));
    EXPECT_TRUE(hxk_SpinlockIsLocked(lock));
    hxk_SpinlockUnlock(lock);
  }
}

TEST_F(LockTest, SleepingWhileHoldingASpinLockPanics) {
  hxk_Spinlock a = Make("sleepy", 5, domain_);
  hxk_SpinlockLock(a);
  // Even a sleep of zero is reported while a spin lock is held. The trap lets the call carry on,
  // so it still returns HXK_OK.
  EXPECT_EQ(hxk_WorldSleep(0), HXK_OK);
  ExpectPanic("WorldSleep while holding \"sleepy\"");

  // The lock handed to the wait is dropped while asleep: no panic, and
  // another thread can take it meanwhile.
  std::atomic<bool> done{false};
  hxk_WorldEventID event = 0x1234;
  // The main thread holds the lock at this point, so the waker cannot get past its first take
  // until the wait has dropped it. It keeps waking until told to stop, so the test does not hang
  // on one wakeup that came too early.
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
  // The wait takes the lock again before it returns, so the caller must release it. That has to
  // happen before the join below, as the waker may be blocked on this lock.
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
  // The first callback takes rank 30 and the second rank 10, and both run in a timer context of
  // rank 20 in the same domain. 30 is above 20 and passes; 10 is below it and panics as if a lock
  // of rank 20 were held.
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
  // Each step of 10 microseconds makes one callback due, so the panic can be pinned on the second.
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
  // With the real clock the sleep in this test ends by itself, with no call to advance.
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
  // The mutex ranks above the spin lock in the same domain. Taking the spin lock under it would be
  // a violation if the two kinds were compared with each other, and the test expects no panic.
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
  // The ranks ascend here, from 0x7fff to 0x8001, so this panic comes from the kinds of the locks
  // and not from their order.
  hxk_MutexLock(mutex);
  ExpectPanic("mutex \"FC_GlobalMutexLock\" taken while holding \"FC_PortSetLock\"");
  hxk_MutexUnlock(mutex);
  hxk_SpinlockUnlock(spin);
  // A try-lock takes a free lock and gives up on a busy one.
  ASSERT_TRUE(hxk_SpinlockTryLock(spin));
  // The holder gets the same plain refusal as another thread does below.
  EXPECT_FALSE(hxk_SpinlockTryLock(spin));
  std::thread other([&] { EXPECT_FALSE(hxk_SpinlockTryLock(spin)); });
  other.join();
  hxk_SpinlockUnlock(spin);
  hxk_SpinlockDestroy(mutex);
  hxk_SpinlockDestroy(spin);
  hxk_LockDomainDestroy(domain);
}

// A host without lock checks still knows which locks a thread holds, past
// its short stack and released in any order, and excludes as the checked
// one does.
class UncheckedLockTest : public LockTest {
 protected:
  // The rest of LockTest's set-up is used as it is, so the same kind of locks and domains are made
  // on a host without checks.
  void Configure(HostConfig& config) override { config.lockChecks = false; }
};

TEST_F(UncheckedLockTest, HoldersAreKnownAtAnyDepthAndOrder) {
  constexpr int kDepth = 24;  // deeper than the thread's short stack
  const uint32_t kinds[] = {HXK_SPINLOCK, HXK_SPINLOCK_RW, HXK_MUTEX};
  std::vector<hxk_Spinlock> held;
  for (int i = 0; i < kDepth; ++i) {
    // Descending ranks: no order is checked.
    hxk_Spinlock l = Make("nested", hxk_LockRank(100 - i), domain_, kinds[i % 3]);
    // The read-write locks sit at i % 3 == 1. Of these, the even ones (4, 10, 16 and 22) are held
    // for reading and the others exclusively, so both ways of holding get buried in the nest.
    if (i % 3 == 1 && i % 2 == 0) {
      hxk_SpinlockReadLock(l);
      hxk_SpinlockReadLock(l);  // a reader nests its own read lock
      hxk_SpinlockReadUnlock(l);
    } else {
      hxk_SpinlockLock(l);
    }
    held.push_back(l);
  }
  // hxk_SpinlockIsLocked answers for the calling thread, so this thread sees false for locks that
  // the main thread holds.
  std::thread other([&] {
    for (hxk_Spinlock l : held) EXPECT_FALSE(hxk_SpinlockIsLocked(l));
  });
  other.join();
  for (hxk_Spinlock l : held) {
    EXPECT_TRUE(hxk_SpinlockIsLocked(l));
    if (hxk_SpinlockTryLock(l)) ADD_FAILURE() << "a held lock was taken again";
  }
  // Every third from the middle out, then the rest from the bottom.
  std::vector<hxk_Spinlock> order;
  // With a depth of 24 this picks 12, 15, 18 and 21, so holes open in the middle of the nest
  // before the rest goes from the bottom up.
  for (int i = kDepth / 2; i < kDepth; i += 3) order.push_back(held[i]);
  for (hxk_Spinlock l : held)
    if (std::find(order.begin(), order.end(), l) == order.end()) order.push_back(l);
  for (size_t n = 0; n < order.size(); ++n) {
    hxk_SpinlockUnlock(order[n]);
    EXPECT_FALSE(hxk_SpinlockIsLocked(order[n]));
    // Each release is followed by a check of the locks still to come, so a release that dropped
    // the wrong holder is caught at the step that did it.
    for (size_t m = n + 1; m < order.size(); ++m) ASSERT_TRUE(hxk_SpinlockIsLocked(order[m]));
  }
  // All free again, for another thread too.
  std::thread taker([&] {
    for (int i = 0; i < kDepth; ++i)
      if (kinds[i % 3] != HXK_SPINLOCK_RW) {  // a try-lock takes no read-write lock
        EXPECT_TRUE(hxk_SpinlockTryLock(held[i]));
        hxk_SpinlockUnlock(held[i]);
      }
  });
  taker.join();
  EXPECT_TRUE(host().panics().empty());
}

// Just past the short stack, releases from the top, the bottom and both
// ends leave every other lock held and the freed ones free.
TEST_F(UncheckedLockTest, ReleasesAcrossTheShortStacksEdgeKeepTheRestHeld) {
  constexpr int kDepth = 18;
  const std::vector<std::vector<int>> orders = {
      {17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
      {0, 17, 1, 16, 2, 15, 3, 14, 4, 13, 5, 12, 6, 11, 7, 10, 8, 9},
      {15, 0, 17, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
  };
  std::vector<hxk_Spinlock> locks;
  // Odd positions are read-write locks. The loop below read-locks 1, 5, 9, 13 and 17 and takes the
  // others exclusively, read-write or not.
  for (int i = 0; i < kDepth; ++i)
    locks.push_back(Make("edge", 1, HXK_INVALID_LOCK_DOMAIN_ID, i % 2 ? HXK_SPINLOCK_RW : HXK_SPINLOCK));
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    for (int i = 0; i < kDepth; ++i) {
      if (i % 4 == 1) {
        hxk_SpinlockReadLock(locks[i]);
      } else {
        hxk_SpinlockLock(locks[i]);
      }
    }
    // The expected state, compared with the host's answer for each of the 18 locks after each
    // single release.
    std::vector<bool> held(kDepth, true);
    for (int i : order) {
      hxk_SpinlockUnlock(locks[i]);
      held[i] = false;
      for (int j = 0; j < kDepth; ++j) ASSERT_EQ(bool(hxk_SpinlockIsLocked(locks[j])), held[j]) << j;
    }
    // A hold left over from this round would block the other thread, so reaching the join shows
    // that the locks are free for the next order.
    std::thread other([&] {
      for (hxk_Spinlock l : locks) {
        hxk_SpinlockWriteLock(l);
        hxk_SpinlockWriteUnlock(l);
      }
    });
    other.join();
  }
  // The rounds have released everything, so one more unlock must find no holder on record.
  hxk_SpinlockUnlock(locks[0]);
  ExpectPanic("released by a thread that does not hold it");
}

TEST_F(UncheckedLockTest, MisuseThatCostsNothingIsStillReported) {
  hxk_Spinlock a = Make("misused", 5, domain_);
  hxk_SpinlockUnlock(a);
  ExpectPanic("released by a thread that does not hold it");
  hxk_SpinlockLock(a);
  hxk_SpinlockDestroy(a);
  ExpectPanic("destroyed while held");
  hxk_SpinlockUnlock(a);
}

TEST_F(UncheckedLockTest, KindsExcludeAcrossThreads) { ExpectKindsExcludeAcrossThreads(*this); }

}  // namespace
}  // namespace hxk
