// The data pages a ring device holds, apart from its rings: an agent hands
// its pages back one command each while frames are delivered, and neither
// should wait on the other's ring work, so the pool has a lock of its own
// held for a few instructions at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace hxk::pktfil {

class PagePool {
 public:
  // Every page but 0 (none) held.
  explicit PagePool(uint32_t pages) : held_(pages, true) {
    held_[0] = false;
    for (uint32_t p = pages - 1; p >= 1; --p) free_.push_back(uint16_t(p));
  }

  // The most recently returned page; 0 when none is held.
  uint16_t Take() {
    Guard g(lock_);
    return TakeLocked();
  }

  // `n` pages or none.
  bool TakeAll(uint32_t n, uint16_t* out) {
    Guard g(lock_);
    if (free_.size() < n) return false;
    for (uint32_t i = 0; i < n; ++i) out[i] = TakeLocked();
    return true;
  }

  // A page held already, or none, or one outside the area is not taken.
  void Give(uint16_t page) {
    Guard g(lock_);
    if (page == 0 || page >= held_.size() || held_[page]) return;
    held_[page] = true;
    free_.push_back(page);
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic_flag& f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire))
        while (f_.test(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
    ~Guard() { f_.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic_flag& f_;
  };

  uint16_t TakeLocked() {
    if (free_.empty()) return 0;
    const uint16_t p = free_.back();
    free_.pop_back();
    held_[p] = false;
    return p;
  }

  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::vector<uint16_t> free_;
  std::vector<bool> held_;  // by page
};

}  // namespace hxk::pktfil
