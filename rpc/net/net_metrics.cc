/*
 * Counts what acceptors, connections and sockets do, once for a whole provider and, if asked, once
 * more per endpoint. A provider opens a root key, builds one untagged total and hands out handles
 * that share it. A hook called on a handle goes to the total and then to the endpoint's part,
 * where an aggregate moves gauges for current states and counters for past events. A gauge returns
 * to its old value only when the caller pairs each entering call with a leaving one, and on_create
 * with on_destroyed.
 */
#include "rpc/net/net_metrics.h"

#include <boost/make_shared.hpp>

#include "rpc/net/library_log_level.h"

namespace ozn::net {

namespace {

using ozn::metrics::MetricKey;
using ozn::metrics::tags;

// M cannot be deduced from the arguments, so each call names it, and that choice decides whether
// the name becomes a gauge, an event counter or an amount counter.
template <typename M>
M bind(MetricKey& key, const char* name, const tags& t) {
  return M(key.key(name), t);
}

tags endpoint_tags(const Endpoint& endpoint) { return tags{{"ep", endpoint.url()}}; }

}  // namespace

// Members are initialised in the order the header declares them, not the order written here. The
// string is the metric's name, so renaming a field alone leaves the metric under its old name.
AcceptorObjectMetrics::AcceptorObjectMetrics(MetricKey& key, const tags& t)
    : existing(bind<ObjectGauge>(key, "existing", t)),
      listening(bind<ObjectGauge>(key, "listening", t)),
      closing(bind<ObjectGauge>(key, "closing", t)),
      closed(bind<ObjectGauge>(key, "closed", t)) {}

ConnectionObjectMetrics::ConnectionObjectMetrics(MetricKey& key, const tags& t)
    : existing(bind<ObjectGauge>(key, "existing", t)),
      accepting(bind<ObjectGauge>(key, "accepting", t)),
      resolving(bind<ObjectGauge>(key, "resolving", t)),
      connecting(bind<ObjectGauge>(key, "connecting", t)),
      connected(bind<ObjectGauge>(key, "connected", t)),
      closing(bind<ObjectGauge>(key, "closing", t)),
      closed(bind<ObjectGauge>(key, "closed", t)),
      error(bind<ObjectGauge>(key, "error", t)) {}

SocketObjectMetrics::SocketObjectMetrics(MetricKey& key, const tags& t)
    : existing(bind<ObjectGauge>(key, "existing", t)),
      open(bind<ObjectGauge>(key, "open", t)),
      connected(bind<ObjectGauge>(key, "connected", t)),
      closing(bind<ObjectGauge>(key, "closing", t)),
      closed(bind<ObjectGauge>(key, "closed", t)) {}

// A slash marks a part of the whole named before it: accept/ok and accept/err split accept.
AcceptorEventMetrics::AcceptorEventMetrics(MetricKey& key, const tags& t)
    : open(bind<EventCounter>(key, "open", t)),
      accept(bind<EventCounter>(key, "accept", t)),
      accept_ok(bind<EventCounter>(key, "accept/ok", t)),
      accept_err(bind<EventCounter>(key, "accept/err", t)),
      close(bind<EventCounter>(key, "close", t)) {}

ConnectionEventMetrics::ConnectionEventMetrics(MetricKey& key, const tags& t)
    : open(bind<EventCounter>(key, "open", t)),
      open_local(bind<EventCounter>(key, "open/local", t)),
      open_remote(bind<EventCounter>(key, "open/remote", t)),
      close(bind<EventCounter>(key, "close", t)),
      close_local(bind<EventCounter>(key, "close/local", t)),
      close_remote(bind<EventCounter>(key, "close/remote", t)),
      close_network(bind<EventCounter>(key, "close/network", t)),
      close_error(bind<EventCounter>(key, "close/error", t)) {}

SocketEventMetrics::SocketEventMetrics(MetricKey& key, const tags& t)
    : open(bind<EventCounter>(key, "open", t)),
      open_local(bind<EventCounter>(key, "open/local", t)),
      open_remote(bind<EventCounter>(key, "open/remote", t)),
      connect(bind<EventCounter>(key, "connect", t)),
      connect_ok(bind<EventCounter>(key, "connect/ok", t)),
      connect_err(bind<EventCounter>(key, "connect/err", t)),
      close(bind<EventCounter>(key, "close", t)) {}

DataMetrics::DataMetrics(MetricKey& key, const tags& t)
    : rx_ops(bind<EventCounter>(key, "rx/ops", t)),
      tx_ops(bind<EventCounter>(key, "tx/ops", t)),
      rx_bytes(bind<AmountCounter>(key, "rx/bytes", t)),
      tx_bytes(bind<AmountCounter>(key, "tx/bytes", t)) {}

// One call is one operation whatever its size: 1500 bytes add 1 to rx_ops and pass 1500 to
// rx_bytes. A call with 0 bytes still counts as an operation.
void DataMetrics::on_message_rx(uint64_t bytes) const {
  ++*rx_ops;
  rx_bytes->update(bytes);
}

void DataMetrics::on_message_tx(uint64_t bytes) const {
  ++*tx_ops;
  tx_bytes->update(bytes);
}

// Gauges go under the child key # and counters under ~, which keeps equal names apart; a socket,
// for one, has both an open gauge and an open counter.
AcceptorAggregateMetrics::AcceptorAggregateMetrics(MetricKey& key, const tags& t)
    : objects(*key.key("#"), t), events(*key.key("~"), t) {}

// Creation is also the open event here, as an acceptor has no on_open hook.
void AcceptorAggregateMetrics::on_create() const {
  ++*objects.existing;
  ++*events.open;
}
// Only the gauge falls, while the open counter keeps the creation: after 5 acceptors are created
// and 2 destroyed, existing is 3 and open is 5.
void AcceptorAggregateMetrics::on_destroyed() const { --*objects.existing; }
void AcceptorAggregateMetrics::on_listening(bool e) const { update(objects.listening, e); }
void AcceptorAggregateMetrics::on_closing(bool e) const { update(objects.closing, e); }
void AcceptorAggregateMetrics::on_closed(bool e) const { update(objects.closed, e); }
// The reason is dropped because an acceptor has a single close counter with no split by reason.
void AcceptorAggregateMetrics::on_close(CloseReason) const { ++*events.close; }
void AcceptorAggregateMetrics::on_accept(const boost::system::error_code& error) const {
  ++*events.accept;
  // Any set error code counts as a failure, so an accept that was cancelled raises accept_err too.
  if (error) {
    ++*events.accept_err;
  } else {
    ++*events.accept_ok;
  }
}

ConnectionAggregateMetrics::ConnectionAggregateMetrics(MetricKey& key, const tags& t)
    : objects(*key.key("#"), t), events(*key.key("~"), t), data(*key.key("data"), t) {}

void ConnectionAggregateMetrics::on_create() const { ++*objects.existing; }
void ConnectionAggregateMetrics::on_destroyed() const { --*objects.existing; }
void ConnectionAggregateMetrics::on_open(bool client) const {
  ++*events.open;
  if (client) {
    ++*events.open_local;
  } else {
    ++*events.open_remote;
  }
}
void ConnectionAggregateMetrics::on_accepting(bool e) const { update(objects.accepting, e); }
void ConnectionAggregateMetrics::on_resolving(bool e) const { update(objects.resolving, e); }
void ConnectionAggregateMetrics::on_connecting(bool e) const { update(objects.connecting, e); }
void ConnectionAggregateMetrics::on_connected(bool e) const { update(objects.connected, e); }
void ConnectionAggregateMetrics::on_closing(bool e) const { update(objects.closing, e); }
void ConnectionAggregateMetrics::on_closed(bool e) const { update(objects.closed, e); }
void ConnectionAggregateMetrics::on_error(bool e) const { update(objects.error, e); }
// Counts the close once as a whole and once more under its reason; UNKNOWN is the reason that
// lands in close/error.
void ConnectionAggregateMetrics::on_close(CloseReason reason) const {
  ++*events.close;
  switch (reason) {
    case CloseReason::UNKNOWN:
      ++*events.close_error;
      break;
    case CloseReason::NETWORK_ERROR:
      ++*events.close_network;
      break;
    case CloseReason::BY_PEER:
      ++*events.close_remote;
      break;
    case CloseReason::BY_USER:
      ++*events.close_local;
      break;
    // A reason without a case of its own moves only the close counter, so close can be larger than
    // the sum of its four parts.
    default:
      break;
  }
}
// A failed read adds neither an operation nor its bytes, even if some arrived: an error with 300
// bytes changes nothing.
void ConnectionAggregateMetrics::on_rx_end(const boost::system::error_code& error,
                                           uint64_t bytes) const {
  if (!error) data.on_message_rx(bytes);
}
void ConnectionAggregateMetrics::on_tx_end(const boost::system::error_code& error,
                                           uint64_t bytes) const {
  if (!error) data.on_message_tx(bytes);
}

SocketAggregateMetrics::SocketAggregateMetrics(MetricKey& key, const tags& t)
    : objects(*key.key("#"), t), events(*key.key("~"), t), data(*key.key("data"), t) {}

void SocketAggregateMetrics::on_create() const { ++*objects.existing; }
void SocketAggregateMetrics::on_destroyed() const { --*objects.existing; }
// Serves as both event and state hook. Opening counts the event, its local or remote part, and
// raises the gauge; with open false only the gauge moves and client is ignored. After
// on_open(true, true) and on_open(false, true) the open and open/local counters have each grown by
// 1, and the gauge is back where it was.
void SocketAggregateMetrics::on_open(bool open, bool client) const {
  if (open) {
    ++*events.open;
    if (client) {
      ++*events.open_local;
    } else {
      ++*events.open_remote;
    }
  }
  update(objects.open, open);
}
void SocketAggregateMetrics::on_connected(bool e) const { update(objects.connected, e); }
void SocketAggregateMetrics::on_closing(bool e) const { update(objects.closing, e); }
void SocketAggregateMetrics::on_closed(bool e) const { update(objects.closed, e); }
void SocketAggregateMetrics::on_close(CloseReason) const { ++*events.close; }
void SocketAggregateMetrics::on_connect(const boost::system::error_code& error) const {
  ++*events.connect;
  if (error) {
    ++*events.connect_err;
  } else {
    ++*events.connect_ok;
  }
}
// Counts the size given at the start, with no outcome to look at, whereas a connection counts at
// the end and only on success. Socket and connection byte figures can therefore differ.
void SocketAggregateMetrics::on_rx_begin(uint64_t bytes) const { data.on_message_rx(bytes); }
void SocketAggregateMetrics::on_tx_begin(uint64_t bytes) const { data.on_message_tx(bytes); }

// The total uses the same root and metric names as the endpoint parts, and the missing ep tag is
// what sets it apart.
AcceptorTotalMetrics::AcceptorTotalMetrics(MetricKey& root)
    : AcceptorAggregateMetrics(root, tags()) {}
ConnectionTotalMetrics::ConnectionTotalMetrics(MetricKey& root)
    : ConnectionAggregateMetrics(root, tags()) {}
SocketTotalMetrics::SocketTotalMetrics(MetricKey& root) : SocketAggregateMetrics(root, tags()) {}

// A handle with an endpoint part counts into both, so adding the tagged figures to the untagged
// ones would count the same event twice.
AcceptorEndpointMetrics::AcceptorEndpointMetrics(MetricKey& root, const Endpoint& endpoint)
    : AcceptorAggregateMetrics(root, endpoint_tags(endpoint)) {}
ConnectionEndpointMetrics::ConnectionEndpointMetrics(MetricKey& root, const Endpoint& endpoint)
    : ConnectionAggregateMetrics(root, endpoint_tags(endpoint)) {}
SocketEndpointMetrics::SocketEndpointMetrics(MetricKey& root, const Endpoint& endpoint)
    : SocketAggregateMetrics(root, endpoint_tags(endpoint)) {}

// The handles apply each hook to the total, then to the endpoint's part.
#define OZN_NET_FAN_OUT(call)   \
  total->call;                  \
  if (endpoint) endpoint->call;

// The total must not be null, because the hooks call through it unchecked; a null endpoint means
// that the endpoint is not counted apart.
AcceptorMetrics::AcceptorMetrics(const boost::shared_ptr<AcceptorTotalMetrics>& t,
                                 const boost::shared_ptr<AcceptorEndpointMetrics>& e)
    : total(t), endpoint(e) {}
// The macro expands to two full statements, so it must not follow an unbraced if. Its argument can
// be evaluated twice, which does no harm with the plain parameters passed here.
void AcceptorMetrics::on_create() { OZN_NET_FAN_OUT(on_create()) }
void AcceptorMetrics::on_destroyed() { OZN_NET_FAN_OUT(on_destroyed()) }
void AcceptorMetrics::on_listening(bool e) { OZN_NET_FAN_OUT(on_listening(e)) }
void AcceptorMetrics::on_closing(bool e) { OZN_NET_FAN_OUT(on_closing(e)) }
void AcceptorMetrics::on_closed(bool e) { OZN_NET_FAN_OUT(on_closed(e)) }
void AcceptorMetrics::on_close(CloseReason r) { OZN_NET_FAN_OUT(on_close(r)) }
void AcceptorMetrics::on_accept(const boost::system::error_code& ec) {
  OZN_NET_FAN_OUT(on_accept(ec))
}

ConnectionMetrics::ConnectionMetrics(const boost::shared_ptr<ConnectionTotalMetrics>& t,
                                     const boost::shared_ptr<ConnectionEndpointMetrics>& e)
    : total(t), endpoint(e) {}
void ConnectionMetrics::on_create() { OZN_NET_FAN_OUT(on_create()) }
void ConnectionMetrics::on_destroyed() { OZN_NET_FAN_OUT(on_destroyed()) }
void ConnectionMetrics::on_open(bool client) { OZN_NET_FAN_OUT(on_open(client)) }
void ConnectionMetrics::on_accepting(bool e) { OZN_NET_FAN_OUT(on_accepting(e)) }
void ConnectionMetrics::on_resolving(bool e) { OZN_NET_FAN_OUT(on_resolving(e)) }
void ConnectionMetrics::on_connecting(bool e) { OZN_NET_FAN_OUT(on_connecting(e)) }
void ConnectionMetrics::on_connected(bool e) { OZN_NET_FAN_OUT(on_connected(e)) }
void ConnectionMetrics::on_closing(bool e) { OZN_NET_FAN_OUT(on_closing(e)) }
void ConnectionMetrics::on_closed(bool e) { OZN_NET_FAN_OUT(on_closed(e)) }
void ConnectionMetrics::on_error(bool e) { OZN_NET_FAN_OUT(on_error(e)) }
void ConnectionMetrics::on_close(CloseReason r) { OZN_NET_FAN_OUT(on_close(r)) }
// The error is passed on unfiltered; each aggregate applies the same test, so the total and the
// endpoint's part agree on what counts.
void ConnectionMetrics::on_rx_end(const boost::system::error_code& ec, uint64_t bytes) {
  OZN_NET_FAN_OUT(on_rx_end(ec, bytes))
}
void ConnectionMetrics::on_tx_end(const boost::system::error_code& ec, uint64_t bytes) {
  OZN_NET_FAN_OUT(on_tx_end(ec, bytes))
}

SocketMetrics::SocketMetrics(const boost::shared_ptr<SocketTotalMetrics>& t,
                             const boost::shared_ptr<SocketEndpointMetrics>& e)
    : total(t), endpoint(e) {}
void SocketMetrics::on_create() { OZN_NET_FAN_OUT(on_create()) }
void SocketMetrics::on_destroyed() { OZN_NET_FAN_OUT(on_destroyed()) }
void SocketMetrics::on_open(bool open, bool client) { OZN_NET_FAN_OUT(on_open(open, client)) }
void SocketMetrics::on_connected(bool e) { OZN_NET_FAN_OUT(on_connected(e)) }
void SocketMetrics::on_closing(bool e) { OZN_NET_FAN_OUT(on_closing(e)) }
void SocketMetrics::on_closed(bool e) { OZN_NET_FAN_OUT(on_closed(e)) }
void SocketMetrics::on_close(CloseReason r) { OZN_NET_FAN_OUT(on_close(r)) }
void SocketMetrics::on_connect(const boost::system::error_code& ec) {
  OZN_NET_FAN_OUT(on_connect(ec))
}
void SocketMetrics::on_rx_begin(uint64_t bytes) { OZN_NET_FAN_OUT(on_rx_begin(bytes)) }
void SocketMetrics::on_tx_begin(uint64_t bytes) { OZN_NET_FAN_OUT(on_tx_begin(bytes)) }

#undef OZN_NET_FAN_OUT

NetAcceptorMetrics::NetAcceptorMetrics(ozn::metrics::MetricRegistry& registry,
                                       const Options& o)
    : options(o),
      root(registry.key("/ozn/net/acceptor")),
      total(boost::make_shared<AcceptorTotalMetrics>(*root)) {}

AcceptorMetrics* NetAcceptorMetrics::Get(const Endpoint& endpoint) {
  return new AcceptorMetrics(Handle(endpoint));
}

// With per_endpoint off, the part stays null and the handle counts into the total alone. With it
// on, each call builds a new part from the same root, tagged with the endpoint's URL; nothing is
// cached here, so two calls for one endpoint give two part objects with equal names and tags.
AcceptorMetrics NetAcceptorMetrics::Handle(const Endpoint& endpoint) {
  boost::shared_ptr<AcceptorEndpointMetrics> part;
  if (options.per_endpoint) part = boost::make_shared<AcceptorEndpointMetrics>(*root, endpoint);
  return AcceptorMetrics(total, part);
}

NetConnectionMetrics::NetConnectionMetrics(ozn::metrics::MetricRegistry& registry,
                                           const Options& o)
    : options(o),
      root(registry.key("/ozn/net/connection")),
      total(boost::make_shared<ConnectionTotalMetrics>(*root)) {}

ConnectionMetrics* NetConnectionMetrics::Get(const Endpoint& endpoint) {
  return new ConnectionMetrics(Handle(endpoint));
}

ConnectionMetrics NetConnectionMetrics::Handle(const Endpoint& endpoint) {
  boost::shared_ptr<ConnectionEndpointMetrics> part;
  if (options.per_endpoint) {
    part = boost::make_shared<ConnectionEndpointMetrics>(*root, endpoint);
  }
  return ConnectionMetrics(total, part);
}

NetSocketMetrics::NetSocketMetrics(ozn::metrics::MetricRegistry& registry, const Options& o)
    : options(o),
      root(registry.key("/ozn/net/socket")),
      total(boost::make_shared<SocketTotalMetrics>(*root)) {}

SocketMetrics* NetSocketMetrics::Get(const Endpoint& endpoint) {
  return new SocketMetrics(Handle(endpoint));
}

// The handle holds shared pointers, so the total and the part live as long as it does, even after
// this provider is gone.
SocketMetrics NetSocketMetrics::Handle(const Endpoint& endpoint) {
  boost::shared_ptr<SocketEndpointMetrics> part;
  if (options.per_endpoint) part = boost::make_shared<SocketEndpointMetrics>(*root, endpoint);
  return SocketMetrics(total, part);
}

// Each provider gets its own share of the options and opens its own root, so per-endpoint counting
// can be on for connections and off for sockets.
NetMetrics::NetMetrics(ozn::metrics::MetricRegistry& r, const Options& o)
    : options(o),
      registry(r),
      socket(r, o.socket),
      acceptor(r, o.acceptor),
      connection(r, o.connection) {
  OZN_NET_LOG(ozn::OZN_TRACE).put("NetMetrics: created");
}

// Logged before the members are destroyed, so the three providers still exist at this point.
NetMetrics::~NetMetrics() { OZN_NET_LOG(ozn::OZN_TRACE).put("NetMetrics: destroying"); }

}  // namespace ozn::net
