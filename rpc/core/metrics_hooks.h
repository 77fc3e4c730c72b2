// What the RPC core counts through, implemented by the RPC metrics
// (rpc/metrics/): the channel scheduler's runs and queues, one stream
// relay's traffic (the defaults count nothing), and the source of every
// handle the core counts with.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "rpc/core/call_metrics.h"
#include "rpc/core/queue.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"
#include "rpc/net/endpoint.h"

namespace ozn::metrics {
class MetricRegistry;
}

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

// The RPC metrics of one provider as the core asks them for handles.
class RpcMetricsSource {
 public:
  virtual ~RpcMetricsSource() = default;
  virtual ChannelMetrics ChannelFor(const std::string& service, ChannelPriority priority) = 0;
  virtual boost::shared_ptr<CallMetrics> CallFor(ChannelPriority priority, CallSide side,
                                                 const RpcMethod& method) = 0;
  virtual boost::shared_ptr<ConnectionMetrics> ConnectionFor(const net::Endpoint& endpoint) = 0;
  virtual boost::shared_ptr<StreamForwarderMetrics> ForwarderFor(const std::string& service,
                                                                 StreamPriority priority) = 0;
  virtual ChannelSchedulerMetrics& Scheduler() = 0;
};

// The RPC metric tree over the process's registry (rpc/metrics/rpc_metrics.cc).
boost::shared_ptr<RpcMetricsSource> MakeRpcMetrics(metrics::MetricRegistry& registry);

}  // namespace ozn::rpc
