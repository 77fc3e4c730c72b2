// One place for a daemon's outgoing RPC connections (one keeper per endpoint
// text) and for the endpoints it accepts on. The manager adds no behaviour
// to a connection: it refuses duplicates, fills in defaults and logs each
// callback before handing it on.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/retry.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"

namespace ozn::rpc {

class OznRpcProvider;
class RpcConnection;

struct ConnectionParams {
  RetryPolicy retry_policy;
  // Unlike a bare keeper, a managed connection reconnects by default.
  ReconnectPolicy reconnect_policy{ReconnectPolicy::Reconnect, RetryPolicy()};
  net::ConnectionOptions net_options;
  RpcConnectionOptions rpc_options;
  ConnectionKeeper::connect_callback connect_cb;
  ConnectionKeeper::close_callback close_cb;
  ConnectionKeeper::failure_callback failure_cb;
};

struct ConnectionAcceptParams {
  boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcConnection>&)> accept_cb;
};

class ConnectionManager {
 public:
  // `provider` outlives the manager; the owner destroys the manager only
  // after the user dispatcher stopped running the keepers' callbacks.
  explicit ConnectionManager(OznRpcProvider& provider);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // True when a keeper was made and started; false when the endpoint (by
  // its text) already has one, whatever its state.
  bool RequestConnection(const net::Endpoint& endpoint, const ConnectionParams& params);
  bool RequestConnection(const net::Endpoint& endpoint);
  bool RequestConnection(const net::Endpoint& endpoint, const ConnectionKeeper::connect_callback& connect_cb);
  // Drops the endpoint's keeper, which closes its connection.
  bool TeardownConnection(const net::Endpoint& endpoint);

  bool AddListeningEndpoint(const net::Endpoint& endpoint, const ConnectionAcceptParams& accept_params,
                            const net::ConnectionOptions& options);
  bool AddListeningEndpoint(const net::Endpoint& endpoint);
  bool AddListeningEndpoint(const net::Endpoint& endpoint, const ConnectionAcceptParams& accept_params);
  bool AddListeningEndpoint(const net::Endpoint& endpoint, const net::ConnectionOptions& options);
  // Only forgets the endpoint: the transport goes on accepting there.
  bool DeleteListeningEndpoint(const net::Endpoint& endpoint);

  // Closes the RPC connection with this id, wherever it came from.
  void Close(uint32_t id);

 private:
  struct EndpointHash {
    size_t operator()(const net::Endpoint& endpoint) const { return std::hash<std::string>()(endpoint.to_string()); }
  };

  OznRpcProvider& provider_;
  std::mutex mutex_;
  std::unordered_map<net::Endpoint, ConnectionKeeper, EndpointHash> keepers_;
  std::unordered_set<net::Endpoint, EndpointHash> listening_;
  const ConnectionParams default_params_;
  const ConnectionAcceptParams default_accept_params_;
};

}  // namespace ozn::rpc
