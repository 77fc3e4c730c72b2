/*
 * Binds the counters of the RPC metric tree to registry keys and turns call, channel, connection
 * and queue events into updates of them. The call, channel and connection families each hold a key
 * and an untagged total; their Get returns a handle that shares the total and adds narrower
 * aggregates tagged by method, priority, service or endpoint. An event on a handle loops over its
 * aggregates and skips the null ones, which is how a disabled split is left out. Callers must pair
 * events, since a gauge raised by a create, open or enqueue falls only on the matching destroy,
 * dequeue or reset.
 */
#include "rpc/metrics/rpc_metrics.h"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "common/core/strings.h"
#include "rpc/metrics/forwarder_metrics.h"

namespace ozn::rpc {
namespace {

using metrics::MetricKey;
using metrics::tags;

// M cannot be deduced from the arguments, so the caller names it; it must be constructible from
// the child key and the tags.
template <typename M>
M bind(MetricKey& key, const char* name, const tags& t) {
  return M(key.key(name), t);
}

// An event counted in its group and in its detail counter.
void CountBoth(const EventCounter& group, const EventCounter& detail) {
  // The const covers the Metric handle and not the counter it leads to, which is why const methods
  // can count through it.
  ++*group;
  ++*detail;
}

// Rounds toward zero: 1,999 ns gives 1 and 999 ns gives 0. A negative duration would wrap to a
// huge unsigned value, so d has to be zero or more.
uint64_t Micros(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// Call, channel and connection aggregates each embed one of these on their family's "data" key, so
// the four names read the same in all three families.
RpcDataMetrics::RpcDataMetrics(MetricKey& key, const tags& t)
    : rx_messages(bind<EventCounter>(key, "rx/messages", t)),
      tx_messages(bind<EventCounter>(key, "tx/messages", t)),
      rx_bytes(bind<BytesCounter>(key, "rx/bytes", t)),
      tx_bytes(bind<BytesCounter>(key, "tx/bytes", t)) {}

// An empty message still raises rx_messages by one and passes 0 to rx_bytes.
void RpcDataMetrics::on_message_rx(size_t size) const {
  ++*rx_messages;
  rx_bytes->update(size);
}

void RpcDataMetrics::on_message_tx(size_t size) const {
  ++*tx_messages;
  tx_bytes->update(size);
}

// The live gauge goes under "#", the event counters under "~", and the three timings directly
// under the family key.
CallAggregateMetrics::CallAggregateMetrics(MetricKey& family, const tags& t)
    : existing(bind<ObjectGauge>(*family.key("#"), "existing", t)),
      started(bind<EventCounter>(*family.key("~"), "started", t)),
      accepted(bind<EventCounter>(*family.key("~"), "accepted", t)),
      done(bind<EventCounter>(*family.key("~"), "done", t)),
      cancelled(bind<EventCounter>(*family.key("~"), "cancelled", t)),
      failed(bind<EventCounter>(*family.key("~"), "failed", t)),
      failed_local(bind<EventCounter>(*family.key("~"), "failed/local", t)),
      failed_remote(bind<EventCounter>(*family.key("~"), "failed/remote", t)),
      data(*family.key("data"), t),
      lifetime(bind<LatencyGauge>(family, "lifetime", t)),
      duration(bind<LatencyGauge>(family, "duration", t)),
      user_time(bind<LatencyGauge>(family, "user-time", t)) {}

// The drop counters are absent from this list because they belong under the call family's key.
// Without a call_family they stay default-constructed, so code that touches them has to test
// has_drops first.
ChannelAggregateMetrics::ChannelAggregateMetrics(MetricKey& family, MetricKey* call_family, const tags& t)
    : existing(bind<ObjectGauge>(*family.key("#"), "existing", t)),
      open(bind<EventCounter>(*family.key("~"), "open", t)),
      open_local(bind<EventCounter>(*family.key("~"), "open/local", t)),
      open_remote(bind<EventCounter>(*family.key("~"), "open/remote", t)),
      close(bind<EventCounter>(*family.key("~"), "close", t)),
      close_local(bind<EventCounter>(*family.key("~"), "close/local", t)),
      close_remote(bind<EventCounter>(*family.key("~"), "close/remote", t)),
      close_network(bind<EventCounter>(*family.key("~"), "close/network", t)),
      close_protocol(bind<EventCounter>(*family.key("~"), "close/protocol", t)),
      close_keepalive(bind<EventCounter>(*family.key("~"), "close/keepalive", t)),
      close_ack_stream_timeout(bind<EventCounter>(*family.key("~"), "close/ack_stream_timeout", t)),
      close_stream_flow_control(bind<EventCounter>(*family.key("~"), "close/astream_flow_control", t)),
      close_connection_flow_control(bind<EventCounter>(*family.key("~"), "close/connection_flow_control", t)),
      close_error(bind<EventCounter>(*family.key("~"), "close/error", t)),
      has_drops(call_family != nullptr),
      data(*family.key("data"), t),
      queue(*family.key("queue"), t) {
  // has_drops was set from this same pointer, so the flag and the bound counters agree. The tags
  // are this aggregate's own, so a service's drops carry its "service" tag under the call key.
  if (call_family) {
    MetricKey& drops = *call_family->key("~");
    dropped = bind<EventCounter>(drops, "dropped", t);
    dropped_unknown_id = bind<EventCounter>(drops, "dropped/unknown-id", t);
    dropped_unknown_method = bind<EventCounter>(drops, "dropped/unknown-method", t);
  }
}

// ---- per-call handle -----------------------------------------------------------

#define OZN_EACH_CALL_AGGREGATE(body)                                  \
  for (CallAggregateMetrics* a : {total_.get(), method_.get()}) {      \
    if (a) body;                                                       \
  }

// The handle is shared by the calls of one method, so the gauge is right only if each call reports
// one on_create and one on_destroy.
void CallMetrics::on_create() { OZN_EACH_CALL_AGGREGATE(++*a->existing) }
void CallMetrics::on_destroy() { OZN_EACH_CALL_AGGREGATE(--*a->existing) }
void CallMetrics::on_start() { OZN_EACH_CALL_AGGREGATE(++*a->started) }
void CallMetrics::on_accept() { OZN_EACH_CALL_AGGREGATE(++*a->accepted) }
void CallMetrics::on_done() { OZN_EACH_CALL_AGGREGATE(++*a->done) }
void CallMetrics::on_cancel() { OZN_EACH_CALL_AGGREGATE(++*a->cancelled) }
// Raises "failed" alone, while on_local_error and on_remote_error raise only their own detail
// counter. A local failure shows in both places only when on_error and on_local_error are both
// called.
void CallMetrics::on_error() { OZN_EACH_CALL_AGGREGATE(++*a->failed) }
void CallMetrics::on_local_error() { OZN_EACH_CALL_AGGREGATE(++*a->failed_local) }
void CallMetrics::on_remote_error() { OZN_EACH_CALL_AGGREGATE(++*a->failed_remote) }
void CallMetrics::on_message_rx(size_t size) { OZN_EACH_CALL_AGGREGATE(a->data.on_message_rx(size)) }
void CallMetrics::on_message_tx(size_t size) { OZN_EACH_CALL_AGGREGATE(a->data.on_message_tx(size)) }
void CallMetrics::latency(std::chrono::nanoseconds lifetime, std::chrono::nanoseconds duration,
                          std::chrono::nanoseconds user_time) {
  // The whole block is one macro argument. Braces do not protect commas from the preprocessor, so
  // a comma outside parentheses, as in a two-variable declaration, would split it.
  OZN_EACH_CALL_AGGREGATE({
    a->lifetime->update(Micros(lifetime));
    a->duration->update(Micros(duration));
    a->user_time->update(Micros(user_time));
  })
}

#undef OZN_EACH_CALL_AGGREGATE

// ---- per-channel handle ----------------------------------------------------------

#define OZN_EACH_CHANNEL_AGGREGATE(body)                                                 \
  for (ChannelAggregateMetrics* a : {total_.get(), priority_.get(), service_.get()}) {   \
    if (a) body;                                                                         \
  }

// The gauge rises here and falls in on_destroyed, not in on_close, so a closed channel that is not
// yet destroyed still counts. After one local open and one close, existing, open, open_local and
// close are all 1.
void ChannelMetrics::on_open(bool local) {
  OZN_EACH_CHANNEL_AGGREGATE({
    ++*a->existing;
    ++*a->open;
    ++*(local ? a->open_local : a->open_remote);
  })
}

// "close" rises for every reason but a detail counter only for the listed ones, so the details can
// add up to less than "close". SETTINGS_TIMEOUT, for example, reaches the default branch and
// raises "close" alone.
void ChannelMetrics::on_close(CloseReason reason) {
  // detail points into the aggregate of the current pass, so it must be chosen again for each one.
  // The breaks leave the switch and not the loop; the final double dereference goes through the
  // pointer and then through the Metric.
  OZN_EACH_CHANNEL_AGGREGATE({
    ++*a->close;
    const EventCounter* detail = nullptr;
    switch (reason) {
      case CloseReason::UNKNOWN_REASON: detail = &a->close_error; break;
      case CloseReason::NETWORK_ERROR: detail = &a->close_network; break;
      case CloseReason::PROTOCOL_ERROR: detail = &a->close_protocol; break;
      case CloseReason::CLOSED_BY_REMOTE: detail = &a->close_remote; break;
      case CloseReason::CLOSED_BY_USER: detail = &a->close_local; break;
      // Both keepalive reasons share one counter here, while a connection also counts them apart.
      case CloseReason::KEEPALIVE_EXPIRED:
      case CloseReason::KEEPALIVE_ERROR: detail = &a->close_keepalive; break;
      case CloseReason::ACK_STREAM_TIMEOUT: detail = &a->close_ack_stream_timeout; break;
      case CloseReason::STREAM_CONGESTED: detail = &a->close_stream_flow_control; break;
      case CloseReason::CONNECTION_CONGESTED: detail = &a->close_connection_flow_control; break;
      default: break;
    }
    if (detail) ++**detail;
  })
}

void ChannelMetrics::on_destroyed() { OZN_EACH_CHANNEL_AGGREGATE(--*a->existing) }
void ChannelMetrics::on_message_rx(size_t size) { OZN_EACH_CHANNEL_AGGREGATE(a->data.on_message_rx(size)) }
void ChannelMetrics::on_message_tx(size_t size) { OZN_EACH_CHANNEL_AGGREGATE(a->data.on_message_tx(size)) }

// Counts in the total and, if present, the service aggregate. A priority aggregate has has_drops
// false and unbound drop counters, so the test must stay ahead of the increments.
void ChannelMetrics::on_call_unknown_id() {
  OZN_EACH_CHANNEL_AGGREGATE(if (a->has_drops) {
    ++*a->dropped;
    ++*a->dropped_unknown_id;
  })
}

// One unknown id and one unknown method together give dropped 2 and each detail counter 1.
void ChannelMetrics::on_call_unknown_method() {
  OZN_EACH_CHANNEL_AGGREGATE(if (a->has_drops) {
    ++*a->dropped;
    ++*a->dropped_unknown_method;
  })
}

void ChannelQueueMetrics::enqueue() {
  for (ChannelAggregateMetrics* a : aggregates_) {
    if (a) a->queue.enqueue();
  }
}

void ChannelQueueMetrics::dequeue(std::chrono::nanoseconds waited) {
  for (ChannelAggregateMetrics* a : aggregates_) {
    if (a) a->queue.dequeue(waited);
  }
}

// Every aggregate gets the same count, so each must have seen the matching enqueue calls or its
// size would fall too far.
void ChannelQueueMetrics::reset(size_t dropped) {
  for (ChannelAggregateMetrics* a : aggregates_) {
    if (a) a->queue.reset(dropped);
  }
}

#undef OZN_EACH_CHANNEL_AGGREGATE

// ---- families ---------------------------------------------------------------------

RpcCallMetrics::RpcCallMetrics(metrics::MetricRegistry& registry)
    : key_(registry.key("/ozn/rpc/call")), total_(new CallAggregateMetrics(*key_, tags())) {}

// Returns the one handle of this method, building it on first use under the lock so that two
// threads cannot both fill the slot. The handle shares total_ and has its own aggregate tagged
// with service and method. Entries are not removed, so the map grows by one per distinct method.
boost::shared_ptr<CallMetrics> RpcCallMetrics::Get(ChannelPriority, CallSide, const RpcMethod& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Indexing inserts a null pointer for a new method, and the test below fills it. If building
  // throws, the null entry stays and the next Get tries again. The key uses the full service name,
  // so "a.Echo" and "b.Echo" stay apart here.
  auto& slot = by_method_[{method.service_name, method.method_name}];
  if (!slot) {
    const tags t{{"service", method.service_name}, {"method", method.method_name}};
    slot = boost::make_shared<CallMetrics>(total_, boost::make_shared<CallAggregateMetrics>(*key_, t));
  }
  // The returned copy is made before the lock guard is destroyed, so the slot is read under the
  // lock.
  return slot;
}

// Both keys must stay declared before total_ in the class: members are initialised in declaration
// order, and total_ dereferences the two keys.
RpcChannelMetrics::RpcChannelMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options_(options),
      channel_key_(registry.key("/ozn/rpc/channel")),
      call_key_(registry.key("/ozn/rpc/call")),
      total_(new ChannelAggregateMetrics(*channel_key_, call_key_.get(), tags())) {
  if (options_.by_priority) {
    // The enum value is the array index, here and in Get, so these three priorities must have
    // values 0 to 2; a new one needs a larger array and a place in this list.
    for (ChannelPriority p : {ChannelPriority::LOW, ChannelPriority::NORMAL, ChannelPriority::HIGH}) {
      by_priority_[static_cast<size_t>(p)].reset(
          new ChannelAggregateMetrics(*channel_key_, nullptr, tags{{"priority", ChannelPriorityToCStr(p)}}));
    }
  }
}

// The total is always part of the handle. With the priority split off, or a priority outside the
// array, that aggregate is null and the channel is simply not counted by priority.
ChannelMetrics RpcChannelMetrics::Get(const std::string& service, ChannelPriority priority) {
  boost::shared_ptr<ChannelAggregateMetrics> by_priority;
  const size_t index = static_cast<size_t>(priority);
  if (options_.by_priority && index < by_priority_.size()) by_priority = by_priority_[index];
  boost::shared_ptr<ChannelAggregateMetrics> by_service;
  if (options_.by_service) {
    // Keeps the text after the last dot: "a.b.Echo" gives "Echo", and a name without a dot is used
    // whole. "a.Echo" and "b.Echo" therefore get the same tag.
    const size_t dot = service.rfind('.');
    const std::string name = dot == std::string::npos ? service : service.substr(dot + 1);
    // Nothing is cached here, unlike the call handles: each Get binds a new service aggregate, so
    // it is best called once per channel and not per event.
    by_service.reset(new ChannelAggregateMetrics(*channel_key_, call_key_.get(), tags{{"service", name}}));
  }
  return ChannelMetrics(total_, by_priority, by_service);
}

// The names sit directly on the key passed in, with no "#" or "~" level, so the caller must pass
// the "queue" key itself.
RpcQueueStats::RpcQueueStats(MetricKey& key, const tags& t)
    : size_(bind<ObjectGauge>(key, "size", t)),
      ingress_(bind<metrics::Metric<metrics::FrequencyCounter>>(key, "ingress", t)),
      egress_(bind<metrics::Metric<metrics::FrequencyCounter>>(key, "egress", t)),
      duration_(bind<LatencyGauge>(key, "duration", t)) {}

void RpcQueueStats::enqueue() {
  ++*size_;
  ++*ingress_;
}

void RpcQueueStats::dequeue(std::chrono::nanoseconds waited) {
  --*size_;
  ++*egress_;
  duration_->update(Micros(waited));
}

// Dropped items leave the gauge without counting as egress or giving a wait time. After 5
// enqueues, 2 dequeues and reset(3), size is 0, ingress 5 and egress 2. The argument must be the
// number of items still queued that were thrown away, or the gauge drifts.
void RpcQueueStats::reset(size_t dropped) {
  for (size_t i = 0; i < dropped; ++i) --*size_;
}

// key_ is declared first in the class because the gauges' initialisers and the loop below read it.
RpcChannelSchedulerMetrics::RpcChannelSchedulerMetrics(metrics::MetricRegistry& registry)
    : key_(registry.key("/ozn/rpc/channel/scheduler")),
      processed_(bind<LatencyGauge>(*key_, "run/processed", tags())),
      skipped_(bind<LatencyGauge>(*key_, "run/skipped", tags())),
      duration_(bind<LatencyGauge>(*key_, "run/duration", tags())) {
  for (ChannelPriority p : {ChannelPriority::LOW, ChannelPriority::NORMAL, ChannelPriority::HIGH}) {
    // Indexed by enum value, as GetQueueMetrics expects.
    queues_[static_cast<size_t>(p)].reset(
        new RpcQueueStats(*key_->key("queue"), tags{{"priority", ChannelPriorityToCStr(p)}}));
  }
}

void RpcChannelSchedulerMetrics::on_run(unsigned long processed, unsigned long skipped,
                                        std::chrono::nanoseconds duration) {
  // These two are plain item counts although the gauge type is a latency one; only the duration is
  // converted to microseconds.
  processed_->update(processed);
  skipped_->update(skipped);
  duration_->update(Micros(duration));
}

// The pointer stays owned by this object and must not be deleted or kept beyond it. A priority
// outside the array gives null, so callers have to check; a negative value becomes a huge index
// and is caught by the same test.
queue::QueueMetrics* RpcChannelSchedulerMetrics::GetQueueMetrics(ChannelPriority priority) {
  const size_t i = static_cast<size_t>(priority);
  return i < queues_.size() ? queues_[i].get() : nullptr;
}

// The control, payload and keepalive counters share the "data" key with the message totals but
// have hooks of their own, so none of them follows from another. The queue here gathers all stream
// priorities; the split by priority is made in ConnectionQueueMetrics.
ConnectionAggregateMetrics::ConnectionAggregateMetrics(MetricKey& family, const tags& t)
    : existing(bind<ObjectGauge>(*family.key("#"), "existing", t)),
      open(bind<EventCounter>(*family.key("~"), "open", t)),
      open_local(bind<EventCounter>(*family.key("~"), "open/local", t)),
      open_remote(bind<EventCounter>(*family.key("~"), "open/remote", t)),
      close(bind<EventCounter>(*family.key("~"), "close", t)),
      close_local(bind<EventCounter>(*family.key("~"), "close/local", t)),
      close_remote(bind<EventCounter>(*family.key("~"), "close/remote", t)),
      close_network(bind<EventCounter>(*family.key("~"), "close/network", t)),
      close_settings(bind<EventCounter>(*family.key("~"), "close/settings", t)),
      close_protocol(bind<EventCounter>(*family.key("~"), "close/protocol", t)),
      close_keepalive(bind<EventCounter>(*family.key("~"), "close/keepalive", t)),
      close_keepalive_expired(bind<EventCounter>(*family.key("~"), "close/keepalive/expired", t)),
      close_keepalive_error(bind<EventCounter>(*family.key("~"), "close/keepalive/error", t)),
      close_error(bind<EventCounter>(*family.key("~"), "close/error", t)),
      data(*family.key("data"), t),
      rx_control(bind<EventCounter>(*family.key("data"), "rx/messages/control", t)),
      tx_control(bind<EventCounter>(*family.key("data"), "tx/messages/control", t)),
      rx_payload(bind<EventCounter>(*family.key("data"), "rx/messages/payload", t)),
      tx_payload(bind<EventCounter>(*family.key("data"), "tx/messages/payload", t)),
      rx_keepalive(bind<EventCounter>(*family.key("data"), "rx/messages/control/keepalive", t)),
      rx_keepalive_req(bind<EventCounter>(*family.key("data"), "rx/messages/control/keepalive/req", t)),
      rx_keepalive_rsp(bind<EventCounter>(*family.key("data"), "rx/messages/control/keepalive/rsp", t)),
      tx_keepalive(bind<EventCounter>(*family.key("data"), "tx/messages/control/keepalive", t)),
      tx_keepalive_req(bind<EventCounter>(*family.key("data"), "tx/messages/control/keepalive/req", t)),
      tx_keepalive_rsp(bind<EventCounter>(*family.key("data"), "tx/messages/control/keepalive/rsp", t)),
      rtt(bind<metrics::Metric<metrics::LatencyCounter>>(family, "rtt", t)),
      queue(*family.key("queue"), t) {}

// own_ is tagged by priority alone, not by endpoint. total and endpoint are borrowed, so the
// aggregates that contain them must outlive this object; endpoint may be null.
ConnectionQueueMetrics::ConnectionQueueMetrics(MetricKey& queue_key, StreamPriority priority,
                                               queue::QueueMetrics& total, queue::QueueMetrics* endpoint)
    : total_(total), own_(queue_key, tags{{"priority", StreamPriorityToCStr(priority)}}), endpoint_(endpoint) {}

// The same item is counted at up to three levels. Starting from empty queues, one LOW and one HIGH
// enqueue on a connection bring the total's size to 2 and each priority's to 1.
void ConnectionQueueMetrics::enqueue() {
  total_.enqueue();
  own_.enqueue();
  if (endpoint_) endpoint_->enqueue();
}

void ConnectionQueueMetrics::dequeue(std::chrono::nanoseconds waited) {
  total_.dequeue(waited);
  own_.dequeue(waited);
  if (endpoint_) endpoint_->dequeue(waited);
}

void ConnectionQueueMetrics::reset(size_t dropped) {
  total_.reset(dropped);
  own_.reset(dropped);
  if (endpoint_) endpoint_->reset(dropped);
}

// total must not be null, as its queue is dereferenced below, while endpoint may be. Keeping both
// in aggregates_ also keeps alive the queue statistics that the four priority queues refer to.
ConnectionMetrics::ConnectionMetrics(MetricKey& family, const boost::shared_ptr<ConnectionAggregateMetrics>& total,
                                     const boost::shared_ptr<ConnectionAggregateMetrics>& endpoint)
    : aggregates_{total, endpoint} {
  size_t i = 0;
  // Slots 0 to 3 follow the order of this list and not the enum's values, and
  // GetStreamQueueMetrics maps back by hand, so the two must change together.
  for (StreamPriority p : {StreamPriority::LOW, StreamPriority::NORMAL, StreamPriority::HIGH, StreamPriority::ABOVE_HIGH}) {
    queues_[i++].reset(new ConnectionQueueMetrics(*family.key("queue"), p, total->queue,
                                                  endpoint ? &endpoint->queue : nullptr));
  }
}

ConnectionMetrics::~ConnectionMetrics() = default;

// Returns a pointer owned by this handle. A value outside the four cases throws, where the channel
// scheduler's lookup returns null instead.
queue::QueueMetrics* ConnectionMetrics::GetStreamQueueMetrics(StreamPriority priority) const {
  switch (priority) {
    case StreamPriority::LOW: return queues_[0].get();
    case StreamPriority::NORMAL: return queues_[1].get();
    case StreamPriority::HIGH: return queues_[2].get();
    case StreamPriority::ABOVE_HIGH: return queues_[3].get();
  }
  throw std::out_of_range(string_format("Invalid StreamPriority %i", static_cast<int>(priority)));
}

#define OZN_EACH_CONNECTION_AGGREGATE(a) \
  for (const auto& a : aggregates_)      \
    if (a)

void ConnectionMetrics::on_open(bool client) const {
  // The macro ends in an open if, so the next statement or block is its body, and an else placed
  // after it would pair with the macro's null check.
  OZN_EACH_CONNECTION_AGGREGATE(a) {
    ++*a->existing;
    ++*a->open;
    ++*(client ? a->open_local : a->open_remote);
  }
}

// Leaves the live gauge alone, since on_destroyed lowers it. KEEPALIVE_EXPIRED, for example, adds
// 1 to close, close_keepalive and close_keepalive_expired in each aggregate.
void ConnectionMetrics::on_close(CloseReason reason) const {
  OZN_EACH_CONNECTION_AGGREGATE(a) {
    ++*a->close;
    switch (reason) {
      case CloseReason::UNKNOWN_REASON: ++*a->close_error; break;
      case CloseReason::NETWORK_ERROR: ++*a->close_network; break;
      case CloseReason::SETTINGS_TIMEOUT: ++*a->close_settings; break;
      case CloseReason::PROTOCOL_ERROR: ++*a->close_protocol; break;
      case CloseReason::CLOSED_BY_REMOTE: ++*a->close_remote; break;
      case CloseReason::CLOSED_BY_USER: ++*a->close_local; break;
      case CloseReason::KEEPALIVE_EXPIRED: CountBoth(a->close_keepalive, a->close_keepalive_expired); break;
      case CloseReason::KEEPALIVE_ERROR: CountBoth(a->close_keepalive, a->close_keepalive_error); break;
      // Shutdown and the stream-level reasons have no detail counter.
      default: break;
    }
  }
}

// Expects one earlier on_open, the only place where this gauge is raised.
void ConnectionMetrics::on_destroyed() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) --*a->existing;
}
void ConnectionMetrics::on_message_tx(size_t size) const {
  OZN_EACH_CONNECTION_AGGREGATE(a) a->data.on_message_tx(size);
}
void ConnectionMetrics::on_message_rx(size_t size) const {
  OZN_EACH_CONNECTION_AGGREGATE(a) a->data.on_message_rx(size);
}
// Counts only the kind of message; the message total and bytes come from on_message_tx, so a
// sender has to report both.
void ConnectionMetrics::on_payload_messages_tx() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) ++*a->tx_payload;
}
void ConnectionMetrics::on_control_messages_tx() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) ++*a->tx_control;
}
// Does not touch tx_control: a keepalive request appears among the control messages only if
// on_control_messages_tx is called too.
void ConnectionMetrics::on_keepalive_messages_tx_req() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) CountBoth(a->tx_keepalive, a->tx_keepalive_req);
}
void ConnectionMetrics::on_keepalive_messages_tx_rsp() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) CountBoth(a->tx_keepalive, a->tx_keepalive_rsp);
}
void ConnectionMetrics::on_payload_messages_rx() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) ++*a->rx_payload;
}
void ConnectionMetrics::on_control_messages_rx() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) ++*a->rx_control;
}
void ConnectionMetrics::on_keepalive_messages_rx_req() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) CountBoth(a->rx_keepalive, a->rx_keepalive_req);
}
void ConnectionMetrics::on_keepalive_messages_rx_rsp() const {
  OZN_EACH_CONNECTION_AGGREGATE(a) CountBoth(a->rx_keepalive, a->rx_keepalive_rsp);
}
void ConnectionMetrics::report_rtt(std::chrono::microseconds rtt) const {
  // The value is already in microseconds, the unit Micros() gives the other time gauges, so it
  // goes in unconverted.
  OZN_EACH_CONNECTION_AGGREGATE(a) a->rtt->update(static_cast<uint64_t>(rtt.count()));
}

#undef OZN_EACH_CONNECTION_AGGREGATE

RpcConnectionMetrics::RpcConnectionMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options_(options),
      key_(registry.key("/ozn/rpc/connection")),
      total_(new ConnectionAggregateMetrics(*key_, tags())) {}

// Builds a new handle with its own four priority queues on each call, while the total is shared by
// all handles. With by_endpoint off the endpoint aggregate is null, and both the handle and its
// queues skip it.
boost::shared_ptr<ConnectionMetrics> RpcConnectionMetrics::Get(const net::Endpoint& endpoint) {
  boost::shared_ptr<ConnectionAggregateMetrics> by_endpoint;
  if (options_.by_endpoint) by_endpoint.reset(new ConnectionAggregateMetrics(*key_, tags{{"ep", endpoint.url()}}));
  return boost::shared_ptr<ConnectionMetrics>(new ConnectionMetrics(*key_, total_, by_endpoint));
}

// Forwarders take their own default options, split by service and not by priority, and the Options
// argument cannot change that. The header only forward-declares RpcStreamMetrics; std::shared_ptr
// records its deleter here, where the type is complete, so RpcMetrics can be destroyed in code
// that sees only the declaration.
RpcMetrics::RpcMetrics(metrics::MetricRegistry& registry, const Options& options)
    : calls_(registry),
      channels_(registry, options.channels),
      scheduler_(registry),
      connections_(registry, options.connection),
      forwarders_(std::make_shared<RpcStreamMetrics>(registry, RpcStreamMetrics::Options())) {}

ChannelMetrics RpcMetrics::ChannelFor(const std::string& service, ChannelPriority priority) {
  return channels_.Get(service, priority);
}

// Priority and side do not affect the result: two calls of one method get the same handle.
boost::shared_ptr<CallMetrics> RpcMetrics::CallFor(ChannelPriority priority, CallSide side, const RpcMethod& method) {
  return calls_.Get(priority, side, method);
}

boost::shared_ptr<ConnectionMetrics> RpcMetrics::ConnectionFor(const net::Endpoint& endpoint) {
  return connections_.Get(endpoint);
}

boost::shared_ptr<StreamForwarderMetrics> RpcMetrics::ForwarderFor(const std::string& service,
                                                                   StreamPriority priority) {
  return forwarders_->Forwarder(service, priority);
}

// With default options, channels and connections report totals only, while calls are still split
// by method and forwarders by service.
boost::shared_ptr<RpcMetricsSource> MakeRpcMetrics(metrics::MetricRegistry& registry) {
  return boost::shared_ptr<RpcMetricsSource>(new RpcMetrics(registry));
}

}  // namespace ozn::rpc
