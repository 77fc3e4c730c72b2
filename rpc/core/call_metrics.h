// Per-call, per-channel and per-connection metric handles. A default-built
// call or channel handle counts nothing; handles from the RPC metrics
// (rpc/metrics/) count into the process's registry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "rpc/core/queue.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"

namespace ozn::metrics {
class MetricKey;
}

namespace ozn::rpc {

class CallAggregateMetrics;
class ChannelAggregateMetrics;
class ConnectionAggregateMetrics;
class ConnectionQueueMetrics;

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

class ConnectionMetrics {
 public:
  // `endpoint` may be empty.
  ConnectionMetrics(metrics::MetricKey& family, const boost::shared_ptr<ConnectionAggregateMetrics>& total,
                    const boost::shared_ptr<ConnectionAggregateMetrics>& endpoint);
  ~ConnectionMetrics();

  void on_open(bool client) const;
  void on_close(CloseReason reason) const;
  void on_destroyed() const;
  void on_message_tx(size_t frame_size) const;
  void on_message_rx(size_t frame_size) const;
  void on_payload_messages_tx() const;
  void on_control_messages_tx() const;
  void on_keepalive_messages_tx_req() const;
  void on_keepalive_messages_tx_rsp() const;
  void on_payload_messages_rx() const;
  void on_control_messages_rx() const;
  void on_keepalive_messages_rx_req() const;
  void on_keepalive_messages_rx_rsp() const;
  void report_rtt(std::chrono::microseconds rtt) const;
  // The send queue of a priority (32, 64, 96, 127); std::out_of_range
  // "Invalid StreamPriority %i" for any other value.
  queue::QueueMetrics* GetStreamQueueMetrics(StreamPriority priority) const;

 private:
  std::array<boost::shared_ptr<ConnectionAggregateMetrics>, 2> aggregates_;
  std::array<std::unique_ptr<ConnectionQueueMetrics>, 4> queues_;
};

}  // namespace ozn::rpc
