// Counters of the byte-stream network layer, per network provider, under
// /ozn/net/acceptor, /ozn/net/connection and /ozn/net/socket.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/metrics/metric_key.h"
#include "common/metrics/owner.h"
#include "common/metrics/registry.h"
#include "rpc/net/connection_types.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_counters.h"

namespace ozn::net {

// Goes up and down with the number of objects in a state, unlike EventCounter, which the hooks
// only ever raise.
typedef ozn::metrics::Metric<NetObjectCounter> ObjectGauge;
typedef ozn::metrics::Metric<NetFreqCounter> EventCounter;
typedef ozn::metrics::Metric<NetRateCounter> AmountCounter;

// Raises the gauge when entering a state, lowers it when leaving.
inline void update(const ObjectGauge& gauge, bool entering) {
  // Leaving a state that was never entered lowers the gauge all the same, so callers must report
  // each entry and each exit once. Going from connecting to connected takes two calls:
  // on_connecting(false) and on_connected(true).
  if (entering) {
    ++*gauge;
  } else {
    --*gauge;
  }
}

// These gauges overlap: existing spans the time from on_create to on_destroyed, and the others
// cover phases within it, so their sum is not a number of objects.
struct AcceptorObjectMetrics {
  AcceptorObjectMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  ObjectGauge existing, listening, closing, closed;
};

struct ConnectionObjectMetrics {
  ConnectionObjectMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  // Here error is a state, raised and lowered by on_error; it is separate from the close_error
  // counter, which on_close moves.
  ObjectGauge existing, accepting, resolving, connecting, connected, closing, closed, error;
};

struct SocketObjectMetrics {
  SocketObjectMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  // This open tells how many sockets are open now; the field of the same name in
  // SocketEventMetrics tells how many opens there have been.
  ObjectGauge existing, open, connected, closing, closed;
};

struct AcceptorEventMetrics {
  AcceptorEventMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  // The accept counter already covers both outcomes, so summing all three accept fields would
  // count each accept twice.
  EventCounter open, accept, accept_ok, accept_err, close;
};

struct ConnectionEventMetrics {
  ConnectionEventMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  EventCounter open, open_local, open_remote, close, close_local, close_remote, close_network,
      close_error;
};

struct SocketEventMetrics {
  SocketEventMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  EventCounter open, open_local, open_remote, connect, connect_ok, connect_err, close;
};

// Operations and bytes are kept apart, so a mean size can be worked out: 3 operations with 600
// bytes in total give 200 bytes each.
struct DataMetrics {
  DataMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  void on_message_rx(uint64_t bytes) const;
  void on_message_tx(uint64_t bytes) const;
  EventCounter rx_ops, tx_ops;
  AmountCounter rx_bytes, tx_bytes;
};

struct ConnectionDataMetrics : DataMetrics {
  using DataMetrics::DataMetrics;
};
struct SocketDataMetrics : DataMetrics {
  using DataMetrics::DataMetrics;
};

// Holds the metrics of one tag set and is the common base of the total and endpoint types. The
// hooks can be const because they move the counters behind the metric members and leave the
// members themselves as they are.
struct AcceptorAggregateMetrics {
  AcceptorAggregateMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  void on_create() const;
  void on_destroyed() const;
  void on_listening(bool entering) const;
  void on_closing(bool entering) const;
  void on_closed(bool entering) const;
  void on_close(CloseReason reason) const;
  void on_accept(const boost::system::error_code& error) const;

  AcceptorObjectMetrics objects;
  AcceptorEventMetrics events;
};

// Hooks that take `entering` report states, while on_open and on_close report events; neither kind
// triggers the other, so the caller has to report both.
struct ConnectionAggregateMetrics {
  ConnectionAggregateMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  void on_create() const;
  void on_destroyed() const;
  void on_open(bool client) const;
  void on_accepting(bool entering) const;
  void on_resolving(bool entering) const;
  void on_connecting(bool entering) const;
  void on_connected(bool entering) const;
  void on_closing(bool entering) const;
  void on_closed(bool entering) const;
  void on_error(bool entering) const;
  void on_close(CloseReason reason) const;
  void on_rx_end(const boost::system::error_code& error, uint64_t bytes) const;
  void on_tx_end(const boost::system::error_code& error, uint64_t bytes) const;

  ConnectionObjectMetrics objects;
  ConnectionEventMetrics events;
  ConnectionDataMetrics data;
};

struct SocketAggregateMetrics {
  SocketAggregateMetrics(ozn::metrics::MetricKey& key, const ozn::metrics::tags& tags);
  void on_create() const;
  void on_destroyed() const;
  void on_open(bool open, bool client) const;
  void on_connected(bool entering) const;
  void on_closing(bool entering) const;
  void on_closed(bool entering) const;
  void on_close(CloseReason reason) const;
  void on_connect(const boost::system::error_code& error) const;
  void on_rx_begin(uint64_t bytes) const;
  void on_tx_begin(uint64_t bytes) const;

  SocketObjectMetrics objects;
  SocketEventMetrics events;
  SocketDataMetrics data;
};

// Differs from its endpoint counterpart only in the tags given to the base. A hook added to the
// base is there for both, but the handle class still needs its own method to forward it.
struct AcceptorTotalMetrics : AcceptorAggregateMetrics {
  explicit AcceptorTotalMetrics(ozn::metrics::MetricKey& root);
};
struct ConnectionTotalMetrics : ConnectionAggregateMetrics {
  explicit ConnectionTotalMetrics(ozn::metrics::MetricKey& root);
};
struct SocketTotalMetrics : SocketAggregateMetrics {
  explicit SocketTotalMetrics(ozn::metrics::MetricKey& root);
};

// Being a separate type from the total, it cannot be swapped with it by mistake in the handle's
// constructor.
struct AcceptorEndpointMetrics : AcceptorAggregateMetrics {
  AcceptorEndpointMetrics(ozn::metrics::MetricKey& root, const Endpoint& endpoint);
};
struct ConnectionEndpointMetrics : ConnectionAggregateMetrics {
  ConnectionEndpointMetrics(ozn::metrics::MetricKey& root, const Endpoint& endpoint);
};
struct SocketEndpointMetrics : SocketAggregateMetrics {
  SocketEndpointMetrics(ozn::metrics::MetricKey& root, const Endpoint& endpoint);
};

// The handle one acceptor owns; every hook counts into the total, then into
// the endpoint's aggregate when there is one.
class AcceptorMetrics {
 public:
  AcceptorMetrics(const boost::shared_ptr<AcceptorTotalMetrics>& total,
                  const boost::shared_ptr<AcceptorEndpointMetrics>& endpoint);
  void on_create();
  void on_destroyed();
  void on_listening(bool entering);
  void on_closing(bool entering);
  void on_closed(bool entering);
  void on_close(CloseReason reason);
  void on_accept(const boost::system::error_code& error);

 private:
  boost::shared_ptr<AcceptorTotalMetrics> total;
  // Null when per-endpoint counting is off.
  boost::shared_ptr<AcceptorEndpointMetrics> endpoint;
};

// Copying a handle shares both aggregates and counts nothing. There is no destructor that reports,
// so the owner must call on_destroyed itself, or existing stays raised.
class ConnectionMetrics {
 public:
  ConnectionMetrics(const boost::shared_ptr<ConnectionTotalMetrics>& total,
                    const boost::shared_ptr<ConnectionEndpointMetrics>& endpoint);
  void on_create();
  void on_destroyed();
  void on_open(bool client);
  void on_accepting(bool entering);
  void on_resolving(bool entering);
  void on_connecting(bool entering);
  void on_connected(bool entering);
  void on_closing(bool entering);
  void on_closed(bool entering);
  void on_error(bool entering);
  void on_close(CloseReason reason);
  // A connection counts its data once, at completion.
  void on_rx_begin(uint64_t bytes) {}
  void on_tx_begin(uint64_t bytes) {}
  void on_rx_end(const boost::system::error_code& error, uint64_t bytes);
  void on_tx_end(const boost::system::error_code& error, uint64_t bytes);

 private:
  boost::shared_ptr<ConnectionTotalMetrics> total;
  boost::shared_ptr<ConnectionEndpointMetrics> endpoint;
};

// Bytes are reported when an operation begins, and there is no end hook to take them back if it
// fails.
class SocketMetrics {
 public:
  SocketMetrics(const boost::shared_ptr<SocketTotalMetrics>& total,
                const boost::shared_ptr<SocketEndpointMetrics>& endpoint);
  void on_create();
  void on_destroyed();
  void on_open(bool open, bool client);
  void on_connected(bool entering);
  void on_closing(bool entering);
  void on_closed(bool entering);
  void on_close(CloseReason reason);
  void on_connect(const boost::system::error_code& error);
  void on_rx_begin(uint64_t bytes);
  void on_tx_begin(uint64_t bytes);

 private:
  boost::shared_ptr<SocketTotalMetrics> total;
  boost::shared_ptr<SocketEndpointMetrics> endpoint;
};

// The handle behind `owned`, moved out of it; the owner's copy is freed.
template <typename Handle>
Handle take_handle(ozn::owner<Handle*> owned) {
  // The unique_ptr deletes the handle on return, also if the move throws, so the pointer must come
  // from new and must not be deleted again by the caller. It must not be null, as it is
  // dereferenced below. The const applies to the pointer and not to the handle, so the handle can
  // still be moved from.
  const std::unique_ptr<Handle> held(owned.get());
  return std::move(*held);
}

class NetAcceptorMetrics {
 public:
  struct Options {
    // When on, each endpoint URL adds a full tagged set of metrics. An acceptor has 4 gauges and 5
    // counters, so 100 endpoints mean 900 metrics on top of the 9 in the total.
    bool per_endpoint = false;
  };
  NetAcceptorMetrics(ozn::metrics::MetricRegistry& registry, const Options& options);
  // A new handle; the caller owns it.
  AcceptorMetrics* Get(const Endpoint& endpoint);
  // The same handle by value, for an owner that keeps it in place.
  AcceptorMetrics Handle(const Endpoint& endpoint);

 private:
  Options options;
  // Must stay declared before total, since members are initialised in declaration order and the
  // total is built from *root.
  ozn::metrics::MetricKey::Ptr root;
  boost::shared_ptr<AcceptorTotalMetrics> total;
};

class NetConnectionMetrics {
 public:
  struct Options {
    bool per_endpoint = false;
  };
  NetConnectionMetrics(ozn::metrics::MetricRegistry& registry, const Options& options);
  // The caller must delete the result or pass it to take_handle; Handle gives the same thing
  // without the allocation.
  ConnectionMetrics* Get(const Endpoint& endpoint);
  ConnectionMetrics Handle(const Endpoint& endpoint);

 private:
  Options options;
  ozn::metrics::MetricKey::Ptr root;
  boost::shared_ptr<ConnectionTotalMetrics> total;
};

class NetSocketMetrics {
 public:
  struct Options {
    bool per_endpoint = false;
  };
  NetSocketMetrics(ozn::metrics::MetricRegistry& registry, const Options& options);
  SocketMetrics* Get(const Endpoint& endpoint);
  SocketMetrics Handle(const Endpoint& endpoint);

 private:
  Options options;
  ozn::metrics::MetricKey::Ptr root;
  boost::shared_ptr<SocketTotalMetrics> total;
};

class NetMetrics {
 public:
  struct Options {
    NetSocketMetrics::Options socket;
    NetAcceptorMetrics::Options acceptor;
    NetConnectionMetrics::Options connection;
  };

  explicit NetMetrics(ozn::metrics::MetricRegistry& registry,
                      const Options& options = Options());
  NetMetrics(const NetMetrics&) = delete;
  NetMetrics& operator=(const NetMetrics&) = delete;
  ~NetMetrics();

  const Options options;

 private:
  // Held by reference and not owned; the providers are built from the constructor's parameter, not
  // from this member.
  [[maybe_unused]] ozn::metrics::MetricRegistry& registry;

 public:
  NetSocketMetrics socket;
  NetAcceptorMetrics acceptor;
  NetConnectionMetrics connection;
};

}  // namespace ozn::net
