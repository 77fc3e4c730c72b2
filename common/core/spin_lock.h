// One-byte busy-wait lock for critical sections of a few instructions.
// Not recursive, no owner; use it through a scoped guard.
#pragma once

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include <boost/thread/lock_guard.hpp>

namespace ozn {

class SpinLock {
 public:
  SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    uint32_t failures = 0;
    while (locked_.exchange(1, std::memory_order_acquire) != 0) {
      backoff(failures++);
    }
  }

  void unlock() noexcept { locked_.store(0, std::memory_order_release); }

 private:
  // Spins first, then gives the processor away more and more politely, so a
  // holder that was preempted gets to run.
  static void backoff(uint32_t failures) noexcept {
    if (failures <= 3) {
      return;
    }
    if (failures <= 15) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield" ::: "memory");
#endif
      return;
    }
    if (failures <= 31 || (failures & 1u) != 0) {
      sched_yield();
      return;
    }
    struct timespec ts = {0, 1000};
    nanosleep(&ts, nullptr);
  }

  std::atomic<uint8_t> locked_{0};
};

static_assert(sizeof(SpinLock) == 1, "SpinLock is one byte");

}  // namespace ozn
