// The RPC metric tree of one provider: calls under "/ozn/rpc/call" (total
// and per method) and channels under "/ozn/rpc/channel" (total, per
// priority, per service), with the drop counters under "/ozn/rpc/call/~".
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"
#include "rpc/core/call_metrics.h"
#include "rpc/core/metrics_hooks.h"
#include "rpc/core/queue.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_counters.h"

namespace ozn::rpc {

typedef metrics::Metric<net::NetObjectCounter> ObjectGauge;
typedef metrics::Metric<net::NetFreqCounter> EventCounter;
typedef metrics::Metric<net::NetRateCounter> BytesCounter;
typedef metrics::Metric<metrics::LatencyCounter> LatencyGauge;

struct RpcDataMetrics {
  RpcDataMetrics(metrics::MetricKey& key, const metrics::tags& t);
  void on_message_rx(size_t size) const;
  void on_message_tx(size_t size) const;
  EventCounter rx_messages, tx_messages;
  BytesCounter rx_bytes, tx_bytes;
};

// Queue statistics on a "queue" key: "size", "ingress", "egress",
// "duration" (time spent queued, µs).
class RpcQueueStats : public queue::QueueMetrics {
 public:
  RpcQueueStats(metrics::MetricKey& key, const metrics::tags& t);
  void enqueue() override;
  void dequeue(std::chrono::nanoseconds waited) override;
  void reset(size_t dropped) override;

 private:
  ObjectGauge size_;
  metrics::Metric<metrics::FrequencyCounter> ingress_, egress_;
  LatencyGauge duration_;
};

class CallAggregateMetrics {
 public:
  CallAggregateMetrics(metrics::MetricKey& family, const metrics::tags& t);

  ObjectGauge existing;
  EventCounter started, accepted, done, cancelled, failed, failed_local, failed_remote;
  RpcDataMetrics data;
  LatencyGauge lifetime, duration, user_time;
};

class ChannelAggregateMetrics {
 public:
  // `call_family` null: no drop counters (the per-priority aggregates).
  ChannelAggregateMetrics(metrics::MetricKey& family, metrics::MetricKey* call_family,
                          const metrics::tags& t);

  ObjectGauge existing;
  EventCounter open, open_local, open_remote, close, close_local, close_remote, close_network,
      close_protocol, close_keepalive, close_ack_stream_timeout, close_stream_flow_control,
      close_connection_flow_control, close_error;
  bool has_drops;
  EventCounter dropped, dropped_unknown_id, dropped_unknown_method;
  RpcDataMetrics data;
  RpcQueueStats queue;
};

class RpcCallMetrics {
 public:
  explicit RpcCallMetrics(metrics::MetricRegistry& registry);
  // Priority and side are accepted and not used: calls split by method.
  boost::shared_ptr<CallMetrics> Get(ChannelPriority priority, CallSide side, const RpcMethod& method);

 private:
  metrics::MetricKey::Ptr key_;
  boost::shared_ptr<CallAggregateMetrics> total_;
  // Binding a method's metrics looks up a dozen keys, and a handle holds
  // no state of its own call: calls of one method share one handle.
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, boost::shared_ptr<CallMetrics>> by_method_;
};

class RpcChannelMetrics {
 public:
  struct Options {
    bool by_priority = false;
    bool by_service = false;
  };
  RpcChannelMetrics(metrics::MetricRegistry& registry, const Options& options);
  ChannelMetrics Get(const std::string& service, ChannelPriority priority);

 private:
  Options options_;
  metrics::MetricKey::Ptr channel_key_;
  metrics::MetricKey::Ptr call_key_;
  boost::shared_ptr<ChannelAggregateMetrics> total_;
  std::array<boost::shared_ptr<ChannelAggregateMetrics>, 3> by_priority_;
};

// "/ozn/rpc/channel/scheduler": its three priority queues and its runs.
class RpcChannelSchedulerMetrics : public ChannelSchedulerMetrics {
 public:
  explicit RpcChannelSchedulerMetrics(metrics::MetricRegistry& registry);
  void on_run(unsigned long processed, unsigned long skipped, std::chrono::nanoseconds duration) override;
  queue::QueueMetrics* GetQueueMetrics(ChannelPriority priority) override;

 private:
  metrics::MetricKey::Ptr key_;
  std::array<std::unique_ptr<RpcQueueStats>, 3> queues_;
  LatencyGauge processed_, skipped_, duration_;
};

// One RPC connection's counters under "/ozn/rpc/connection": the total
// (untagged) and, when enabled, one per endpoint (tag "ep"); each with the
// statistics of the connections' send queues on "queue".
class ConnectionAggregateMetrics {
 public:
  ConnectionAggregateMetrics(metrics::MetricKey& family, const metrics::tags& t);

  ObjectGauge existing;
  EventCounter open, open_local, open_remote, close, close_local, close_remote, close_network,
      close_settings, close_protocol, close_keepalive, close_keepalive_expired, close_keepalive_error,
      close_error;
  RpcDataMetrics data;
  EventCounter rx_control, tx_control, rx_payload, tx_payload, rx_keepalive, rx_keepalive_req,
      rx_keepalive_rsp, tx_keepalive, tx_keepalive_req, tx_keepalive_rsp;
  metrics::Metric<metrics::LatencyCounter> rtt;
  RpcQueueStats queue;
};

// The send queue of one stream priority: counted in the total's queue
// statistics, in its own (tag "priority") and in the endpoint's.
class ConnectionQueueMetrics : public queue::QueueMetrics {
 public:
  ConnectionQueueMetrics(metrics::MetricKey& queue_key, StreamPriority priority, queue::QueueMetrics& total,
                         queue::QueueMetrics* endpoint);
  void enqueue() override;
  void dequeue(std::chrono::nanoseconds waited) override;
  void reset(size_t dropped) override;

 private:
  queue::QueueMetrics& total_;
  RpcQueueStats own_;
  queue::QueueMetrics* endpoint_;
};

class RpcConnectionMetrics {
 public:
  struct Options {
    bool by_endpoint = false;
  };
  RpcConnectionMetrics(metrics::MetricRegistry& registry, const Options& options);
  boost::shared_ptr<ConnectionMetrics> Get(const net::Endpoint& endpoint);

 private:
  Options options_;
  metrics::MetricKey::Ptr key_;
  boost::shared_ptr<ConnectionAggregateMetrics> total_;
};

class RpcStreamMetrics;

class RpcMetrics : public RpcMetricsSource {
 public:
  struct Options {
    RpcChannelMetrics::Options channels;
    RpcConnectionMetrics::Options connection;
  };
  explicit RpcMetrics(metrics::MetricRegistry& registry, const Options& options = Options());

  RpcCallMetrics& calls() { return calls_; }
  RpcChannelMetrics& channels() { return channels_; }
  RpcChannelSchedulerMetrics& scheduler() { return scheduler_; }
  RpcConnectionMetrics& connections() { return connections_; }
  RpcStreamMetrics& forwarders() { return *forwarders_; }

  ChannelMetrics ChannelFor(const std::string& service, ChannelPriority priority) override;
  boost::shared_ptr<CallMetrics> CallFor(ChannelPriority priority, CallSide side, const RpcMethod& method) override;
  boost::shared_ptr<ConnectionMetrics> ConnectionFor(const net::Endpoint& endpoint) override;
  boost::shared_ptr<StreamForwarderMetrics> ForwarderFor(const std::string& service,
                                                         StreamPriority priority) override;
  ChannelSchedulerMetrics& Scheduler() override { return scheduler_; }

 private:
  RpcCallMetrics calls_;
  RpcChannelMetrics channels_;
  RpcChannelSchedulerMetrics scheduler_;
  RpcConnectionMetrics connections_;
  std::shared_ptr<RpcStreamMetrics> forwarders_;
};

}  // namespace ozn::rpc
