// Per-call and per-channel metric handles. A default-built handle counts
// nothing; handles from the RPC metrics count into the process's registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "rpc/core/queue.h"
#include "rpc/core/status.h"

namespace ozn::rpc {

class CallAggregateMetrics;
class ChannelAggregateMetrics;

class CallMetrics {
 public:
  CallMetrics() = default;
  CallMetrics(const boost::shared_ptr<CallAggregateMetrics>& total,
              const boost::shared_ptr<CallAggregateMetrics>& method)
      : total_(total), method_(method) {}

  void on_create();
  void on_destroy();
  void on_start();
  void on_accept();
  void on_done();
  void on_cancel();
  void on_error();
  void on_local_error();
  void on_remote_error();
  void on_message_rx(size_t size);
  void on_message_tx(size_t size);
  void latency(std::chrono::nanoseconds lifetime, std::chrono::nanoseconds duration,
               std::chrono::nanoseconds user_time);

 private:
  boost::shared_ptr<CallAggregateMetrics> total_;
  boost::shared_ptr<CallAggregateMetrics> method_;
};

// Hands a channel's operation-queue events to the queue statistics of its
// total, priority and service aggregates.
class ChannelQueueMetrics : public queue::QueueMetrics {
 public:
  ChannelQueueMetrics(ChannelAggregateMetrics* total, ChannelAggregateMetrics* priority,
                      ChannelAggregateMetrics* service)
      : aggregates_{total, priority, service} {}
  void enqueue() override;
  void dequeue(std::chrono::nanoseconds waited) override;
  void reset(size_t dropped) override;

 private:
  ChannelAggregateMetrics* aggregates_[3];
};

class ChannelMetrics {
 public:
  ChannelMetrics() = default;
  ChannelMetrics(const boost::shared_ptr<ChannelAggregateMetrics>& total,
                 const boost::shared_ptr<ChannelAggregateMetrics>& priority,
                 const boost::shared_ptr<ChannelAggregateMetrics>& service)
      : total_(total), priority_(priority), service_(service),
        queue(total.get(), priority.get(), service.get()) {}

  void on_open(bool local);
  void on_close(CloseReason reason);
  void on_destroyed();
  void on_message_rx(size_t size);
  void on_message_tx(size_t size);
  void on_call_unknown_id();
  void on_call_unknown_method();

 private:
  boost::shared_ptr<ChannelAggregateMetrics> total_;
  boost::shared_ptr<ChannelAggregateMetrics> priority_;
  boost::shared_ptr<ChannelAggregateMetrics> service_;

 public:
  // For the channel's operation queue.
  ChannelQueueMetrics queue{nullptr, nullptr, nullptr};
};

}  // namespace ozn::rpc
