#include "common/core/spin_lock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

namespace ozn {
namespace {

TEST(SpinLock, ExcludesUnderContention) {
  SpinLock lock;
  // Two plain fields updated apart: a reader outside the lock's protection
  // would see them differ, and lost updates would spoil the totals.
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<int> torn{0};
  const int kThreads = 8;
  const int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        boost::lock_guard<SpinLock> guard(lock);
        if (first != second) torn++;
        ++first;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        ++second;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(second, first);
}

TEST(SpinLock, WaiterProceedsOnlyAfterUnlock) {
  SpinLock lock;
  lock.lock();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    lock.lock();
    entered = true;
    lock.unlock();
  });
  // Not a wait: long enough for the waiter to reach its yielding and sleeping
  // back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
  // Free again afterwards.
  lock.lock();
  lock.unlock();
}

}  // namespace
}  // namespace ozn
