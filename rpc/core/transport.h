// The RPC transport of a process: makes RPC connections over the net
// transport (client connections by endpoint, server connections for
// accepted byte streams), keeps them by id and shuts them down.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "rpc/core/connection.h"
#include "rpc/core/service.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/net_transport.h"

namespace ozn::rpc {

class RpcTransport : public ConnectionOwner, public boost::enable_shared_from_this<RpcTransport> {
 public:
  typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcConnection>&)>
      connection_handler;

  RpcTransport(unsigned int id, const boost::shared_ptr<ChannelFactory>& factory,
               const boost::shared_ptr<RpcServiceRegistry>& registry, Dispatcher& dispatcher,
               AsioDispatcher& asio_dispatcher, TimerFactory& timers, net::Transport& net,
               bool flow_control_disabled,
               const boost::shared_ptr<RpcMetrics>& metrics = boost::shared_ptr<RpcMetrics>());
  ~RpcTransport() override;

  // Finds a connected connection to the endpoint (tcp, unix and their TLS
  // forms) or makes one; the handler runs once negotiation ended. A connect
  // without a timeout of its own gets net::kDefaultConnectTimeout.
  void GetConnection(const net::Endpoint& endpoint, const connection_handler& handler,
                     const net::ConnectionOptions& net_options = net::ConnectionOptions(),
                     const RpcConnectionOptions& options = RpcConnectionOptions());
  // Serves the registry's services on the endpoint.
  void Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options = net::ConnectionOptions(),
              const RpcConnectionOptions& options = RpcConnectionOptions());
  // The same; `accepted` runs with success on the accept thread for each
  // accepted connection, before the connection is registered.
  void Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
              const connection_handler& accepted);
  // Closes the connection with this id as "closed by user"; unknown ids
  // are only logged.
  void CloseConnection(uint32_t id);
  void StopListening(const net::Endpoint& endpoint);
  void AddLocalEndpointId(const std::string& id);
  void Shutdown();

  void EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& fn) const;
  size_t EnumerateStreams(const boost::function<void(const StreamInfo&)>& fn) const;

  // ConnectionOwner
  void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) override;
  void OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) override;
  const ServiceRegistry& registry() const override { return *registry_; }
  bool HasLocalEndpoint(const std::string& id) const override;

  const std::string& name() const { return name_; }

 private:
  std::vector<boost::shared_ptr<RpcConnection>> Snapshot() const;
  void ListenWith(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                  const RpcConnectionOptions& options, const connection_handler& accepted);
  uint32_t NextId() { return next_id_.fetch_add(1); }
  boost::shared_ptr<ConnectionMetrics> MetricsFor(const net::Endpoint& endpoint) {
    return metrics_ ? metrics_->connections().Get(endpoint) : boost::shared_ptr<ConnectionMetrics>();
  }

  const std::string name_;
  boost::shared_ptr<ChannelFactory> factory_;
  boost::shared_ptr<RpcServiceRegistry> registry_;
  Dispatcher& dispatcher_;
  AsioDispatcher& asio_dispatcher_;
  TimerFactory& timers_;
  net::Transport& net_;
  const bool flow_control_disabled_;
  const boost::shared_ptr<RpcMetrics> metrics_;
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::set<std::string> local_ids_;
  std::map<uint32_t, boost::shared_ptr<RpcConnection>> connections_;
  std::set<net::Endpoint> listening_;
  std::atomic<uint32_t> next_id_{1};
};

}  // namespace ozn::rpc
