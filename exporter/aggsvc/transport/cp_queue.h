// A bounded first-in first-out queue between producers that never wait and
// one consumer that does. Close wakes the consumer for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace ozn::exporter {

template <typename T>
class CPQueue {
 public:
  explicit CPQueue(uint32_t capacity) : capacity_(capacity) {}

  // False when full or closed; never waits.
  bool Push(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (items_.size() == 1) notEmpty_.notify_one();
    return true;
  }

  // Waits while empty; nothing once closed.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  const uint32_t capacity_;
  std::deque<T> items_;
  std::condition_variable notEmpty_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace ozn::exporter
