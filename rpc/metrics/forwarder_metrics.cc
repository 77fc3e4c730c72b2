/*
 * Counts what stream forwarders do: how many exist, how their binds end, and the frames, bytes and
 * queue waits that pass through them. RpcStreamMetrics holds the shared aggregates and hands out a
 * new RpcStreamForwarderMetrics for each Forwarder call. That handle repeats every event on up to
 * three aggregates: the total, one for the priority and one for the service. A breakdown that is
 * switched off is a null pointer and is skipped.
 */
#include "rpc/metrics/forwarder_metrics.h"

namespace ozn::rpc {
namespace {

using metrics::MetricKey;
using metrics::tags;

template <typename M>
M bind(MetricKey& key, const char* name, const tags& t) {
  return M(key.key(name), t);
}

}  // namespace

StreamForwarderAggregateMetrics::StreamForwarderAggregateMetrics(MetricKey& family, const tags& t)
    : existing(bind<ObjectGauge>(*family.key("#"), "existing", t)),
      bind_success(bind<EventCounter>(*family.key("~"), "bind/success", t)),
      bind_failure(bind<EventCounter>(*family.key("~"), "bind/failure", t)),
      release(bind<EventCounter>(*family.key("~"), "release", t)),
      rx_frames(bind<EventCounter>(*family.key("data"), "rx/frames", t)),
      tx_frames(bind<EventCounter>(*family.key("data"), "tx/frames", t)),
      rx_bytes(bind<BytesCounter>(*family.key("data"), "rx/bytes", t)),
      tx_bytes(bind<BytesCounter>(*family.key("data"), "tx/bytes", t)),
      drop_frames(bind<EventCounter>(*family.key("data"), "drop/frames", t)),
      queue(*family.key("queue"), t) {}

RpcStreamForwarderMetrics::RpcStreamForwarderMetrics(
    const boost::shared_ptr<StreamForwarderAggregateMetrics>& total,
    const boost::shared_ptr<StreamForwarderAggregateMetrics>& priority,
    const boost::shared_ptr<StreamForwarderAggregateMetrics>& service)
    : aggregates_{total, priority, service} {}

// Expands to a loop that ends in an if, so the statement or block after the macro becomes the body
// and runs for each aggregate that is not null. An else written after it would attach to the
// hidden if.
#define OZN_EACH_FORWARDER_AGGREGATE(a) \
  for (const auto& a : aggregates_)     \
    if (a)

void RpcStreamForwarderMetrics::on_create() {
  OZN_EACH_FORWARDER_AGGREGATE(a) ++*a->existing;
}

void RpcStreamForwarderMetrics::on_destroy() {
  OZN_EACH_FORWARDER_AGGREGATE(a) --*a->existing;
}

void RpcStreamForwarderMetrics::on_bind(bool success) {
  OZN_EACH_FORWARDER_AGGREGATE(a) ++*(success ? a->bind_success : a->bind_failure);
}

void RpcStreamForwarderMetrics::on_frame_rx(size_t bytes) {
  OZN_EACH_FORWARDER_AGGREGATE(a) {
    ++*a->rx_frames;
    a->rx_bytes->update(bytes);
  }
}

void RpcStreamForwarderMetrics::on_frame_tx(size_t bytes) {
  OZN_EACH_FORWARDER_AGGREGATE(a) {
    ++*a->tx_frames;
    a->tx_bytes->update(bytes);
  }
}

void RpcStreamForwarderMetrics::on_frame_drop(size_t count) {
  OZN_EACH_FORWARDER_AGGREGATE(a) {
    // Each increment adds one, so a drop of 3 frames takes 3 steps and a count of 0 changes
    // nothing.
    for (size_t i = 0; i < count; ++i) ++*a->drop_frames;
  }
}

void RpcStreamForwarderMetrics::on_release() {
  OZN_EACH_FORWARDER_AGGREGATE(a) ++*a->release;
}

void RpcStreamForwarderMetrics::enqueue() {
  OZN_EACH_FORWARDER_AGGREGATE(a) a->queue.enqueue();
}

void RpcStreamForwarderMetrics::dequeue(std::chrono::nanoseconds waited) {
  OZN_EACH_FORWARDER_AGGREGATE(a) a->queue.dequeue(waited);
}

void RpcStreamForwarderMetrics::reset(size_t count) {
  OZN_EACH_FORWARDER_AGGREGATE(a) a->queue.reset(count);
}

#undef OZN_EACH_FORWARDER_AGGREGATE

namespace detail {

// Gives the slot of a priority in by_priority_; NORMAL and any value not listed share slot 1. The
// constructor fills the slots and Forwarder reads them through this same function, so the two
// cannot disagree.
size_t StreamPriorityIdx(StreamPriority priority) {
  switch (priority) {
    case StreamPriority::LOW: return 0;
    case StreamPriority::HIGH: return 2;
    case StreamPriority::ABOVE_HIGH: return 3;
    default: return 1;
  }
}

}  // namespace detail

RpcStreamMetrics::RpcStreamMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options_(options),
      key_(registry.key("/ozn/rpc/forwarder")),
      total_(new StreamForwarderAggregateMetrics(*key_, tags())) {
  // Without the option the slots stay null, and Forwarder checks the same option before reading
  // them.
  if (!options_.by_priority) return;
  for (StreamPriority p : {StreamPriority::LOW, StreamPriority::NORMAL, StreamPriority::HIGH, StreamPriority::ABOVE_HIGH}) {
    by_priority_[detail::StreamPriorityIdx(p)].reset(
        new StreamForwarderAggregateMetrics(*key_, tags{{"priority", StreamPriorityToCStr(p)}}));
  }
}

boost::shared_ptr<StreamForwarderMetrics> RpcStreamMetrics::Forwarder(const std::string& service,
                                                                      StreamPriority priority) {
  boost::shared_ptr<StreamForwarderAggregateMetrics> by_priority;
  if (options_.by_priority) by_priority = by_priority_[detail::StreamPriorityIdx(priority)];
  boost::shared_ptr<StreamForwarderAggregateMetrics> by_service;
  if (options_.by_service) {
    const size_t dot = service.rfind('.');
    // Keeps what follows the last dot: "talvor.ozn.net.NetProxy" becomes "NetProxy", and a name
    // without a dot is used whole. Services that differ only in their package therefore get the
    // same tag.
    const std::string name = dot == std::string::npos ? service : service.substr(dot + 1);
    by_service.reset(new StreamForwarderAggregateMetrics(*key_, tags{{"service", name}}));
  }
  return boost::shared_ptr<StreamForwarderMetrics>(new RpcStreamForwarderMetrics(total_, by_priority, by_service));
}

}  // namespace ozn::rpc
