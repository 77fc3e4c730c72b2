// Queues of timed items: a plain queue (locked or not), and a queue of
// priority levels served by weighted round robin.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/core/threading_policy.h"
#include "rpc/core/ring_queue.h"

namespace ozn::queue {

class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;
  virtual void enqueue() = 0;
  virtual void dequeue(std::chrono::nanoseconds waited) = 0;
  virtual void reset(size_t dropped) = 0;
};

}  // namespace ozn::queue

namespace ozn::queue {

template <typename Threading>
struct QueueMutex;
template <>
struct QueueMutex<policy::threading::Locked> {
  typedef std::mutex type;
};
template <>
struct QueueMutex<policy::threading::Lockless> {
  struct type {
    void lock() {}
    void unlock() {}
  };
};

}  // namespace ozn::queue

namespace ozn::queue {

template <typename T, template <typename...> class Container = std::deque,
          typename Threading = policy::threading::Lockless>
class Queue {
 public:
  typedef std::pair<T, std::chrono::steady_clock::time_point> Entry;

  explicit Queue(QueueMetrics* metrics = nullptr) : metrics_(metrics) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { reset(); }

  void push(T item) {
    std::lock_guard<typename QueueMutex<Threading>::type> lock(mutex_);
    append(std::move(item));
    if (metrics_) metrics_->enqueue();
  }

  // Also reads and clears the idle flag, under the same lock.
  void push(T item, bool* was_idle) {
    std::lock_guard<typename QueueMutex<Threading>::type> lock(mutex_);
    append(std::move(item));
    if (metrics_) metrics_->enqueue();
    if (was_idle) *was_idle = idle_;
    idle_ = false;
  }

  bool pop(T& out) {
    std::lock_guard<typename QueueMutex<Threading>::type> lock(mutex_);
    return pop_unlocked(out);
  }

  bool pop_unlocked(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front().first);
    const auto pushed = items_.front().second;
    if constexpr (kRecycles) {
      if (spare_.size() < kSpareNodes) {
        // What the item left behind goes now, not when the node is reused.
        items_.front().first = T();
        spare_.splice(spare_.begin(), items_, items_.begin());
      } else {
        items_.pop_front();
      }
    } else {
      items_.pop_front();
    }
    if (metrics_) metrics_->dequeue(std::chrono::steady_clock::now() - pushed);
    return true;
  }

  // Sets the idle flag when empty; returns what is left.
  size_t settle() {
    std::lock_guard<typename QueueMutex<Threading>::type> lock(mutex_);
    if (items_.empty()) idle_ = true;
    return items_.size();
  }

  void reset() {
    Container<Entry> dropped;
    {
      std::lock_guard<typename QueueMutex<Threading>::type> lock(mutex_);
      dropped.swap(items_);
      if (metrics_ && !dropped.empty()) metrics_->reset(dropped.size());
    }
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  // A list queue keeps a few emptied nodes for the next pushes: a channel's
  // queue sees several operations per call, each a node allocated and freed.
  static constexpr bool kRecycles = std::is_same_v<Container<Entry>, std::list<Entry>>;
  static constexpr size_t kSpareNodes = 16;

  // Lock held.
  void append(T&& item) {
    const auto now = std::chrono::steady_clock::now();
    if constexpr (kRecycles) {
      if (!spare_.empty()) {
        spare_.front().first = std::move(item);
        spare_.front().second = now;
        items_.splice(items_.end(), spare_, spare_.begin());
        return;
      }
    }
    items_.emplace_back(std::move(item), now);
  }

  mutable typename QueueMutex<Threading>::type mutex_;
  Container<Entry> items_;
  struct NoSpare {};
  [[no_unique_address]] std::conditional_t<kRecycles, Container<Entry>, NoSpare> spare_;
  bool idle_ = true;
  QueueMetrics* metrics_;
};

template <typename T, template <typename...> class Container = std::list>
using SynchronizedQueue = Queue<T, Container, policy::threading::Locked>;

// Weighted round robin over level queues, heaviest first.
template <typename T>
class SrrQueueScheduler {
 public:
  // A level sees an item in and out for every frame or channel turn: a
  // ring keeps its room, where a deque frees one node and makes another
  // every node's worth of items.
  typedef Queue<T, RingQueue> LevelQueue;

  void add(LevelQueue* queue, uint64_t weight) {
    auto it = entries_.begin();
    while (it != entries_.end() && it->weight >= weight) ++it;
    entries_.insert(it, Entry{queue, weight, 0});
  }

  // 0: nothing taken; 1: taken; 2: taken and the round is over.
  // A round is over when every level has given its weight or had nothing to
  // give. The level that just gave counts by its weight alone: its queue may
  // be empty only because its one busy channel is out being served, and a
  // lone busy channel must get its level's share of a round, not one turn.
  int pop(T& out) {
    const size_t n = entries_.size();
    bool taken = false;
    size_t spent = 0;
    const size_t start = position_;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (start + k) % n;
      Entry& e = entries_[i];
      bool gave = false;
      if (!taken && e.served < e.weight && e.queue->pop_unlocked(out)) {
        taken = gave = true;
        if (++e.served == e.weight) position_ = (i + 1) % n;
      }
      if (e.served == e.weight || (!gave && e.queue->empty())) ++spent;
    }
    if (!taken) return 0;
    if (spent == n) {
      position_ = 0;
      for (Entry& e : entries_) e.served = 0;
      return 2;
    }
    return 1;
  }

 private:
  struct Entry {
    LevelQueue* queue;
    uint64_t weight;
    uint64_t served;
  };
  std::vector<Entry> entries_;
  size_t position_ = 0;
};

template <typename T, size_t N>
class SrrQueue {
 public:
  typedef typename SrrQueueScheduler<T>::LevelQueue LevelQueue;
  struct Level {
    uint32_t priority = 0;
    std::unique_ptr<LevelQueue> queue;
  };

  SrrQueue() = default;
  SrrQueue(const SrrQueue&) = delete;
  SrrQueue& operator=(const SrrQueue&) = delete;

  void set_level(size_t i, uint32_t priority, uint64_t weight, QueueMetrics* metrics) {
    levels_[i].priority = priority;
    levels_[i].queue.reset(new LevelQueue(metrics));
    scheduler_.add(levels_[i].queue.get(), weight);
  }

  void push(T item, uint32_t priority, bool* was_idle = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    Level* level = nullptr;
    for (Level& l : levels_) {
      if (l.priority == priority) {
        level = &l;
        break;
      }
    }
    // Priorities come from code, never from the wire.
    if (!level || !level->queue) std::abort();
    level->queue->push(std::move(item));
    ++count_;
    if (was_idle) {
      *was_idle = idle_;
      idle_ = false;
    }
  }

  int pop(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int r = scheduler_.pop(out);
    if (r != 0) --count_;
    return r;
  }

  // Sets the idle flag when nothing is left; returns the count.
  uint64_t settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) idle_ = true;
    return count_;
  }

  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t count_ = 0;
  bool idle_ = true;
  std::array<Level, N> levels_;
  SrrQueueScheduler<T> scheduler_;
};

}  // namespace ozn::queue
