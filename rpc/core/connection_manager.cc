/*
 * Keeps two records under one mutex: the keepers for outgoing connections and the endpoints
 * already being listened on. The shorter overloads fill in defaults and forward to the full
 * RequestConnection() or AddListeningEndpoint(), which take the lock, reject a duplicate, call the
 * provider or its transport and then record the endpoint. User callbacks are copied into logging
 * wrappers, so later events reach the user without passing through the manager's records.
 */
#include "rpc/core/connection_manager.h"

#include "rpc/core/library_log_level.h"
#include "rpc/core/provider.h"

namespace ozn::rpc {

ConnectionManager::ConnectionManager(OznRpcProvider& provider) : provider_(provider) {}

ConnectionManager::~ConnectionManager() = default;

bool ConnectionManager::RequestConnection(const net::Endpoint& endpoint, const ConnectionParams& params) {
  // Held until return, so two threads asking for the same endpoint cannot both pass the check
  // below and build two keepers. On a duplicate the new params are dropped, callbacks included,
  // and the existing keeper stays as it was.
  std::lock_guard<std::mutex> lock(mutex_);
  if (keepers_.count(endpoint) != 0) {
    OZN_RPC_LOG(OZN_WARNING).put("ConnectionManager: Connection to endpoint %s already exists.", endpoint.c_str());
    return false;
  }
  // Every wrapper is set, even over an empty user callback, so that each
  // managed keeper watches its connection's close.
  const ConnectionKeeper::connect_callback connect_cb = params.connect_cb;
  // The lambdas capture these copies rather than `params`, which may be a caller's local that is
  // gone by the time a callback runs.
  const ConnectionKeeper::close_callback close_cb = params.close_cb;
  const ConnectionKeeper::failure_callback failure_cb = params.failure_cb;
  ConnectionKeeper keeper =
      provider_.NewConnectionKeeperBuilder(endpoint)
          .setRetryPolicy(params.retry_policy)
          .setReconnectPolicy(params.reconnect_policy)
          .setNetConnectionOptions(params.net_options)
          .setRpcConnectionOptions(params.rpc_options)
          .setConnectCallback([connect_cb](const ConnectionInfo& info) {
            OZN_RPC_LOG(OZN_INFO).put("ConnectionManager: Got connection: %s", info.to_string().c_str());
            if (connect_cb) connect_cb(info);
          })
          .setCloseCallback([close_cb](const net::Endpoint& ep, CloseReason reason) {
            OZN_RPC_LOG(OZN_DEBUG).put("ConnectionManager: Connection closed cb for endpoint %s", ep.c_str());
            if (close_cb) close_cb(ep, reason);
          })
          .setFailureCallback([failure_cb](ConnectionKeeper::FailureReason reason) {
            OZN_RPC_LOG(OZN_DEBUG).put("ConnectionManager: Connection failure cb");
            if (failure_cb) failure_cb(reason);
          })
          .build();
  keeper.Connect();
  keepers_.emplace(endpoint, keeper);
  return true;
}

// Takes no lock itself: mutex_ is not recursive, and the full overload locks it.
bool ConnectionManager::RequestConnection(const net::Endpoint& endpoint) {
  return RequestConnection(endpoint, default_params_);
}

bool ConnectionManager::RequestConnection(const net::Endpoint& endpoint,
                                          const ConnectionKeeper::connect_callback& connect_cb) {
  // default_params_ is const, so a copy carries the callback. The rest keeps its defaults:
  // reconnecting stays on, and the close and failure callbacks stay empty.
  ConnectionParams params = default_params_;
  params.connect_cb = connect_cb;
  return RequestConnection(endpoint, params);
}

bool ConnectionManager::TeardownConnection(const net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keepers_.find(endpoint);
  if (it == keepers_.end()) {
    OZN_RPC_LOG(OZN_WARNING).put("ConnectionManager: Endpoint to delete %s does not exist", endpoint.c_str());
    return false;
  }
  // With the entry gone, a later RequestConnection() for this endpoint builds a new keeper.
  keepers_.erase(it);
  return true;
}

bool ConnectionManager::AddListeningEndpoint(const net::Endpoint& endpoint, const ConnectionAcceptParams& accept_params,
                                             const net::ConnectionOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listening_.count(endpoint) != 0) {
    OZN_RPC_LOG(OZN_WARNING).put("ConnectionManager: Already listening on endpoint %s. Nothing to do.",
                                 endpoint.c_str());
    return false;
  }
  const auto accept_cb = accept_params.accept_cb;
  provider_.transport().Listen(
      endpoint, options,
      [accept_cb](const boost::system::error_code& error, const boost::shared_ptr<RpcConnection>& connection) {
        OZN_RPC_LOG(OZN_DEBUG).put("ConnectionManager: Accept Handler");
        if (error) {
          OZN_RPC_LOG(OZN_WARNING).put("ConnectionManager: Error on accept %s", error.message().c_str());
        }
        // Runs after an error too, so the callback has to check `error` before it uses
        // `connection`.
        if (accept_cb) accept_cb(error, connection);
      });
  // Recorded only once Listen() has returned: if it throws, the endpoint stays unrecorded and a
  // later call can try again.
  listening_.insert(endpoint);
  return true;
}

// The default accept params hold an empty accept_cb, so the handler only logs what it accepts.
bool ConnectionManager::AddListeningEndpoint(const net::Endpoint& endpoint) {
  return AddListeningEndpoint(endpoint, default_accept_params_, net::ConnectionOptions());
}

bool ConnectionManager::AddListeningEndpoint(const net::Endpoint& endpoint,
                                             const ConnectionAcceptParams& accept_params) {
  return AddListeningEndpoint(endpoint, accept_params, net::ConnectionOptions());
}

bool ConnectionManager::AddListeningEndpoint(const net::Endpoint& endpoint, const net::ConnectionOptions& options) {
  return AddListeningEndpoint(endpoint, default_accept_params_, options);
}

bool ConnectionManager::DeleteListeningEndpoint(const net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  // erase() returns the number removed, 0 or 1 for a set, so one call both looks up and removes.
  if (listening_.erase(endpoint) == 0) {
    OZN_RPC_LOG(OZN_DEBUG).put("ConnectionManager: Not listening on %s. Nothing to delete", endpoint.c_str());
    return false;
  }
  return true;
}

// Needs no lock, as neither record is touched: a keeper owning this connection stays in keepers_,
// and its endpoint still counts as a duplicate.
void ConnectionManager::Close(uint32_t id) { provider_.transport().CloseConnection(id); }

}  // namespace ozn::rpc
