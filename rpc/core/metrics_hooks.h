// What the RPC core counts through, implemented by the RPC metrics: the
// channel scheduler's runs and queues, and one stream relay's traffic. The
// defaults count nothing.
#pragma once

#include <chrono>
#include <cstddef>

#include "rpc/core/queue.h"
#include "rpc/core/types.h"

namespace ozn::rpc {

// Counts of scheduler runs.
class ChannelSchedulerMetrics {
 public:
  virtual ~ChannelSchedulerMetrics() = default;
  virtual void on_run(unsigned long processed, unsigned long skipped,
                      std::chrono::nanoseconds duration) {}
  virtual queue::QueueMetrics* GetQueueMetrics(ChannelPriority) { return nullptr; }
};

// What a relay counts.
class StreamForwarderMetrics {
 public:
  virtual ~StreamForwarderMetrics() = default;
  virtual void on_create() {}
  virtual void on_destroy() {}
  virtual void on_bind(bool success) { (void)success; }
  virtual void on_frame_rx(size_t bytes) { (void)bytes; }
  virtual void on_frame_tx(size_t bytes) { (void)bytes; }
  virtual void on_frame_drop(size_t count) { (void)count; }
  virtual void on_release() {}
  // The relay's queue of frames held until it is bound.
  virtual void enqueue() {}
  virtual void dequeue(std::chrono::nanoseconds waited) { (void)waited; }
  virtual void reset(size_t count) { (void)count; }
};

}  // namespace ozn::rpc
