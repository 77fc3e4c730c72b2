// A first-in first-out queue in one ring of slots that doubles when full
// and keeps its room until it goes: a queue that sees an item in and out
// on every turn allocates nothing once it has been as deep as it gets.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ozn::queue {

template <typename T>
class RingQueue {
  // Growth moves the items across; a throwing move would lose some.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  static constexpr size_t kFirstCapacity = 16;

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) return grow_and_emplace(std::forward<Args>(args)...);
    T* slot = ::new (static_cast<void*>(slots_ + index(size_))) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  void pop_front() {
    slots_[head_].~T();
    head_ = index(1);
    --size_;
  }

  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

  void swap(RingQueue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // Capacity is a power of two, so wrapping is a mask.
  size_t index(size_t offset) const { return (head_ + offset) & (capacity_ - 1); }

  template <typename... Args>
  T& grow_and_emplace(Args&&... args) {
    const size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    std::allocator<T> allocator;
    T* slots = allocator.allocate(capacity);
    // The new item first: its arguments may still refer to an old slot.
    T* added = nullptr;
    try {
      added = ::new (static_cast<void*>(slots + size_)) T(std::forward<Args>(args)...);
    } catch (...) {
      allocator.deallocate(slots, capacity);
      throw;
    }
    for (size_t i = 0; i < size_; ++i) {
      T& old = slots_[index(i)];
      ::new (static_cast<void*>(slots + i)) T(std::move(old));
      old.~T();
    }
    if (slots_) allocator.deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
    ++size_;
    return *added;
  }

  T* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace ozn::queue
