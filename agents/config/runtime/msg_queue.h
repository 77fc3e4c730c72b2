// First-in, first-out queue of owned pointers between producers on any thread
// and a consumer loop. Put hands the element to the queue (false: refused,
// the caller keeps it); Get hands it to the caller, waiting while the queue is
// empty when gets block. Wake-ups are broadcasts made only when somebody
// waits, so an uncontended Put or Get is one lock and one deque operation.
//
// Close ends the queue for good: waiting getters and putters wake, Put
// refuses, and Get hands out what is still queued, then null, so consumer
// loops finish their work and end at shut-down. Elements left in the queue
// are freed with the deleter when it is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

// Deleter of the message buffers the kernel links take over (malloc'ed).
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class T, class Deleter = std::default_delete<T>>
class MsgQueue {
 public:
  static constexpr uint32_t NO_LIMIT = 0xffffffffu;

  explicit MsgQueue(uint32_t capacity = NO_LIMIT, bool blockWhenFull = true, bool blockingGet = true)
      : capacity_(capacity), blockWhenFull_(blockWhenFull), blockingGet_(blockingGet) {}
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;
  ~MsgQueue() {
    Deleter free;
    for (T* item : items_) free(item);
  }

  bool Put(T* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_ && capacity_ != NO_LIMIT && items_.size() >= capacity_) {
      if (!blockWhenFull_) {
        lock.unlock();
        CFGAGENT_LOG(LEVEL_ERROR, "Msg Queue is full!").tag("errorCode:LCP00008");
        return false;
      }
      ++waitingPutters_;
      notFull_.wait(lock);
      --waitingPutters_;
    }
    if (closed_) return false;
    items_.push_back(item);
    if (waitingGetters_ > 0) notEmpty_.notify_all();
    return true;
  }

  T* Get() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty() && !closed_) {
      if (!blockingGet_) return nullptr;
      ++waitingGetters_;
      notEmpty_.wait(lock);
      --waitingGetters_;
    }
    if (items_.empty()) return nullptr;  // closed and drained
    T* item = items_.front();
    items_.pop_front();
    if (waitingPutters_ > 0) notFull_.notify_all();
    return item;
  }

  // Takes up to `max` items at once (waiting as Get does for the first);
  // false when the queue is closed and drained.
  bool GetSome(std::vector<T*>& out, size_t max) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty() && !closed_) {
      if (!blockingGet_) return false;
      ++waitingGetters_;
      notEmpty_.wait(lock);
      --waitingGetters_;
    }
    if (items_.empty()) return false;
    while (!items_.empty() && out.size() < max) {
      out.push_back(items_.front());
      items_.pop_front();
    }
    if (waitingPutters_ > 0) notFull_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::deque<T*> items_;
  const uint32_t capacity_;
  const bool blockWhenFull_;
  uint32_t waitingPutters_ = 0;
  const bool blockingGet_;
  uint32_t waitingGetters_ = 0;
  bool closed_ = false;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
};

}  // namespace CfgAgent
