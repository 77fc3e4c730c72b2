// Intrusive count for the agent's long-lived objects held by
// boost::intrusive_ptr (links, io workers): 0 after construction, atomic
// changes, deleted through the virtual destructor by the last release.
#pragma once

#include <atomic>
#include <cstdint>

template <class T>
class RefCounter {
 public:
  RefCounter() = default;
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;
  virtual ~RefCounter() = default;

  friend void intrusive_ptr_add_ref(const RefCounter* p) { p->count_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusive_ptr_release(const RefCounter* p) {
    if (p->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }

 private:
  mutable std::atomic<uint32_t> count_{0};
};
