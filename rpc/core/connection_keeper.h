// Keeps one outgoing RPC connection to one endpoint: asks the transport for
// it, retries with back-off while attempts fail, retains it while it is up
// and reconnects after a close when its reconnect policy says so. Users hear
// of connect, close and final failure through callbacks posted onto their
// dispatcher; the keeper never runs user code itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/core/connection.h"
#include "rpc/core/types.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"

namespace ozn::rpc {

class RpcTransport;

class ConnectionKeeper {
 public:
  // Not owned; all outlive every keeper.
  struct RpcInternals {
    Dispatcher& dispatcher;           // user callbacks
    AsioDispatcher& asio_dispatcher;  // the keeper's own steps
    TimerFactory& timers;
    RpcTransport& transport;
  };

  enum FailureReason : uint32_t { MaxAttemptsReached = 0 };
  enum State : int32_t { Idle = 0, Connecting = 1, WaitingToRetry = 2, Connected = 3, Failed = 4 };

  typedef boost::function<void(const ConnectionInfo&)> connect_callback;
  typedef boost::function<void(const net::Endpoint&, CloseReason)> close_callback;
  typedef boost::function<void(FailureReason)> failure_callback;

  class impl;

  ConnectionKeeper(const net::Endpoint& endpoint, const RetryPolicy& retry_policy,
                   const ReconnectPolicy& reconnect_policy, const net::ConnectionOptions& net_options,
                   const RpcConnectionOptions& rpc_options, const connect_callback& connect_cb,
                   const close_callback& close_cb, const failure_callback& failure_cb,
                   const RpcInternals& internals);

  // Posts a connection request and returns at once; any thread, any number
  // of times.
  void Connect();
  std::string ToString() const;
  // For diagnostics and tests: the state at this instant.
  State state() const;

 private:
  boost::shared_ptr<impl> impl_;
};

class ConnectionKeeperBuilder {
 public:
  ConnectionKeeperBuilder(const ConnectionKeeper::RpcInternals& internals, const net::Endpoint& endpoint);

  ConnectionKeeperBuilder& setRetryPolicy(const RetryPolicy& policy);
  ConnectionKeeperBuilder& setReconnectPolicy(const ReconnectPolicy& policy);
  ConnectionKeeperBuilder& setNetConnectionOptions(const net::ConnectionOptions& options);
  ConnectionKeeperBuilder& setRpcConnectionOptions(const RpcConnectionOptions& options);
  ConnectionKeeperBuilder& setConnectCallback(const ConnectionKeeper::connect_callback& cb);
  ConnectionKeeperBuilder& setCloseCallback(const ConnectionKeeper::close_callback& cb);
  ConnectionKeeperBuilder& setFailureCallback(const ConnectionKeeper::failure_callback& cb);

  // A keeper that does nothing until Connect().
  ConnectionKeeper build() const;

 private:
  ConnectionKeeper::RpcInternals internals_;
  net::Endpoint endpoint_;
  RetryPolicy retry_policy_;
  ReconnectPolicy reconnect_policy_;
  net::ConnectionOptions net_options_;
  RpcConnectionOptions rpc_options_;
  ConnectionKeeper::connect_callback connect_cb_;
  ConnectionKeeper::close_callback close_cb_;
  ConnectionKeeper::failure_callback failure_cb_;
};

}  // namespace ozn::rpc
