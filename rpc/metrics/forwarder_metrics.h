// The stream-forwarder family under "/ozn/rpc/forwarder": relays alive,
// binds and releases, frames and bytes relayed and dropped, and the relays'
// queues, in total, per stream priority (when enabled) and per service.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/metrics/metric_key.h"
#include "common/metrics/registry.h"
#include "rpc/core/metrics_hooks.h"
#include "rpc/core/types.h"
#include "rpc/metrics/rpc_metrics.h"

namespace ozn::rpc {

class StreamForwarderAggregateMetrics {
 public:
  StreamForwarderAggregateMetrics(metrics::MetricKey& family, const metrics::tags& t);

  ObjectGauge existing;
  EventCounter bind_success, bind_failure, release;
  EventCounter rx_frames, tx_frames;
  BytesCounter rx_bytes, tx_bytes;
  EventCounter drop_frames;
  RpcQueueStats queue;
};

// One relay's handle: every count goes to the total, then the priority and
// the service aggregates when there are such.
class RpcStreamForwarderMetrics : public StreamForwarderMetrics {
 public:
  RpcStreamForwarderMetrics(const boost::shared_ptr<StreamForwarderAggregateMetrics>& total,
                            const boost::shared_ptr<StreamForwarderAggregateMetrics>& priority,
                            const boost::shared_ptr<StreamForwarderAggregateMetrics>& service);

  void on_create() override;
  void on_destroy() override;
  void on_bind(bool success) override;
  void on_frame_rx(size_t bytes) override;
  void on_frame_tx(size_t bytes) override;
  void on_frame_drop(size_t count) override;
  void on_release() override;
  void enqueue() override;
  void dequeue(std::chrono::nanoseconds waited) override;
  void reset(size_t count) override;

 private:
  std::array<boost::shared_ptr<StreamForwarderAggregateMetrics>, 3> aggregates_;
};

namespace detail {
// 32 -> 0, 96 -> 2, 127 -> 3, anything else -> 1.
size_t StreamPriorityIdx(StreamPriority priority);
}  // namespace detail

class RpcStreamMetrics {
 public:
  struct Options {
    bool by_priority = false;
    bool by_service = true;
  };
  RpcStreamMetrics(metrics::MetricRegistry& registry, const Options& options);

  // `service` names the destination; its aggregate is tagged with the text
  // after the last ".".
  boost::shared_ptr<StreamForwarderMetrics> Forwarder(const std::string& service, StreamPriority priority);

 private:
  Options options_;
  metrics::MetricKey::Ptr key_;
  boost::shared_ptr<StreamForwarderAggregateMetrics> total_;
  std::array<boost::shared_ptr<StreamForwarderAggregateMetrics>, 4> by_priority_;
};

}  // namespace ozn::rpc
