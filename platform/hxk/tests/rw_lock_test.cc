// Reader-writer locks across threads, with lock checks and without: a
// writer is alone, a reader never sits beside a writer, a reader takes its
// lock again past a waiting writer, threads past the reader slots still
// keep writers out, and a writer gets in while readers come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class RwLockTest : public testing::HostFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void Configure(HostConfig& config) override { config.lockChecks = GetParam(); }
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
    hxk_SpinlockCreateProps props{};
    props.moduleID = 1;
    hxk_NameInitialize(&props.name, "rw-under-test");
    props.type = HXK_SPINLOCK_RW;
    props.domain = HXK_INVALID_LOCK_DOMAIN_ID;
    ASSERT_EQ(hxk_SpinlockCreate(&props, &lock_), HXK_OK);
  }
  void TearDown() override {
    hxk_SpinlockDestroy(lock_);
    EXPECT_TRUE(host().panics().empty());
    scope_.reset();
    HostFixture::TearDown();
  }

  static void WaitUntilTrue(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
  }

  // A thread's first read lock gives it its reader slot.
  void GiveThreadASlot() {
    hxk_SpinlockReadLock(lock_);
    hxk_SpinlockReadUnlock(lock_);
  }

  hxk_Spinlock lock_ = nullptr;
  std::unique_ptr<Host::Scope> scope_;
};

TEST_P(RwLockTest, WritersAreAloneAndReadersNeverBesideOne) {
  constexpr int kWriters = 3, kReaders = 5, kRounds = 20000;
  uint64_t first = 0, second = 0;  // plain: the writer changes both, in two steps
  std::atomic<int> writersInside{0}, readersInside{0}, faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        hxk_SpinlockWriteLock(lock_);
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) faults++;
        first++;
        second++;
        writersInside.fetch_sub(1);
        hxk_SpinlockWriteUnlock(lock_);
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        hxk_SpinlockReadLock(lock_);
        bool nested = (i + t) % 3 == 0;
        if (nested) hxk_SpinlockReadLock(lock_);
        readersInside.fetch_add(1);
        uint64_t a = first;
        if (writersInside.load() != 0) faults++;
        uint64_t b = second;
        if (a != b || first != a) faults++;
        readersInside.fetch_sub(1);
        if (nested) hxk_SpinlockReadUnlock(lock_);
        hxk_SpinlockReadUnlock(lock_);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(first, uint64_t(kWriters) * kRounds);
  EXPECT_EQ(second, first);
}

// A reader takes its lock again while a writer waits for it, at a depth its
// slot counts and past it; the writer gets in only when every hold is gone.
TEST_P(RwLockTest, ReaderNestsPastAWaitingWriter) {
  for (int depth : {2, 300}) {
    SCOPED_TRACE(depth);
    std::atomic<bool> writerTrying{false}, writerIn{false};
    hxk_SpinlockReadLock(lock_);
    std::thread writer([&] {
      writerTrying = true;
      hxk_SpinlockWriteLock(lock_);
      writerIn = true;
      hxk_SpinlockWriteUnlock(lock_);
    });
    WaitUntilTrue(writerTrying);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // into its wait
    for (int i = 1; i < depth; ++i) hxk_SpinlockReadLock(lock_);
    for (int i = 1; i < depth; ++i) {
      hxk_SpinlockReadUnlock(lock_);
      ASSERT_FALSE(writerIn.load()) << "a writer beside a reader after " << i << " releases";
    }
    EXPECT_TRUE(hxk_SpinlockIsLocked(lock_));
    EXPECT_FALSE(writerIn.load());
    hxk_SpinlockReadUnlock(lock_);
    writer.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_FALSE(hxk_SpinlockIsLocked(lock_));
  }
}

// More readers at once than a lock has slots: those without one are
// counted, and a writer waits for them as for the others.  Their slots go
// back when they end.
TEST_P(RwLockTest, ReadersPastTheSlotsKeepAWriterOut) {
  constexpr int kReaders = HXK_RW_READER_SLOTS + 8;
  std::atomic<int> holding{0}, withoutSlot{0};
  std::atomic<bool> release{false}, writerTrying{false}, writerIn{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      hxk_SpinlockReadLock(lock_);
      hxk_SpinlockReadLock(lock_);
      if (hxk_tHeldSpinlocks.readerSlot > HXK_RW_READER_SLOTS) withoutSlot++;
      holding++;
      WaitUntilTrue(release);
      if (writerIn.load()) ADD_FAILURE() << "a writer beside a reader";
      EXPECT_TRUE(hxk_SpinlockIsLocked(lock_));
      hxk_SpinlockReadUnlock(lock_);
      hxk_SpinlockReadUnlock(lock_);
    });
  }
  while (holding.load() < kReaders) std::this_thread::yield();
  EXPECT_GE(withoutSlot.load(), kReaders - HXK_RW_READER_SLOTS);
  std::thread writer([&] {
    writerTrying = true;
    hxk_SpinlockWriteLock(lock_);
    writerIn = true;
    hxk_SpinlockWriteUnlock(lock_);
  });
  WaitUntilTrue(writerTrying);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(writerIn.load());
  release = true;
  for (auto& th : readers) th.join();
  writer.join();
  EXPECT_TRUE(writerIn.load());

  std::thread later([&] {
    hxk_SpinlockReadLock(lock_);
    uint32_t slot = hxk_tHeldSpinlocks.readerSlot;
    EXPECT_TRUE(slot >= 1 && slot <= HXK_RW_READER_SLOTS) << "no slot came back: " << slot;
    hxk_SpinlockReadUnlock(lock_);
  });
  later.join();
}

TEST_P(RwLockTest, WriterWaitingWhileReadersComeAndGoFinishes) {
  constexpr int kReaders = 4, kWrites = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> writersInside{0}, faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        hxk_SpinlockReadLock(lock_);
        if (writersInside.load() != 0) faults++;
        for (int spin = 0; spin < 64; ++spin) __builtin_ia32_pause();
        hxk_SpinlockReadUnlock(lock_);
        for (int spin = 0; spin < 64; ++spin) __builtin_ia32_pause();
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    hxk_SpinlockWriteLock(lock_);
    writersInside++;
    writersInside--;
    hxk_SpinlockWriteUnlock(lock_);
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(faults.load(), 0);
}

// The inline takes of a lock without checks are tries: a read try beside a
// writer and a write try beside a reader fail and leave nothing behind that
// would hold the next taker off.  The try-lock call takes no reader-writer
// lock at all.
class UncheckedRwLockTest : public RwLockTest {
 protected:
  void Configure(HostConfig& config) override { config.lockChecks = false; }
};

TEST_F(UncheckedRwLockTest, TriesFailBesideTheOtherKindAndLeaveNoTrace) {
  struct Case {
    bool holderShared;
    const char* what;
  } cases[] = {{false, "read try beside a writer"}, {true, "write try beside a reader"}};
  GiveThreadASlot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      if (c.holderShared) {
        hxk_SpinlockReadLock(lock_);
      } else {
        hxk_SpinlockWriteLock(lock_);
      }
      held = true;
      WaitUntilTrue(release);
      hxk_SpinlockUnlock(lock_);
    });
    WaitUntilTrue(held);
    EXPECT_FALSE(hxk_SpinlockTakeInline(lock_, !c.holderShared));
    EXPECT_FALSE(hxk_SpinlockTryLock(lock_));
    EXPECT_FALSE(hxk_SpinlockIsLocked(lock_));
    if (c.holderShared) {
      // Another reader still gets in: the failed write try left no claim.
      std::thread reader([&] {
        GiveThreadASlot();
        ASSERT_TRUE(hxk_SpinlockTakeInline(lock_, HXK_TRUE));
        ASSERT_TRUE(hxk_SpinlockGiveInline(lock_));
      });
      reader.join();
    }
    release = true;
    holder.join();
    // Free again: neither try left a mark or a claim behind.
    ASSERT_TRUE(hxk_SpinlockTakeInline(lock_, HXK_FALSE));
    EXPECT_TRUE(hxk_SpinlockIsLocked(lock_));
    ASSERT_TRUE(hxk_SpinlockGiveInline(lock_));
    ASSERT_TRUE(hxk_SpinlockTakeInline(lock_, HXK_TRUE));
    ASSERT_TRUE(hxk_SpinlockGiveInline(lock_));
  }
  EXPECT_FALSE(hxk_SpinlockTryLock(lock_));
}

INSTANTIATE_TEST_SUITE_P(Checks, RwLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Checked" : "Unchecked";
                         });

}  // namespace
}  // namespace hxk
