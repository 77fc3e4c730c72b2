// The RPC transport of a process: owns every RPC connection (made on
// request, accepted on listening endpoints, or towards the destinations of
// forwarded streams), keeps them by id and by remote endpoint, resolves
// "service://" and "ozn://" endpoints through the peers' announcements,
// tells of connections coming up and going down, and shuts them down.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "rpc/core/connection.h"
#include "rpc/core/forwarding.h"
#include "rpc/core/resolvers.h"
#include "rpc/core/service.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/net_transport.h"
#include "rpc/net/result.h"

namespace ozn::rpc {

class RpcStreamForwarder;

// What clients of a transport use: connections by endpoint, notifications,
// listings and the forwarding switch.
class TransportInterface {
 public:
  typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcConnection>&)>
      connection_handler;
  typedef connection_handler accept_handler;
  typedef boost::function<void(const ConnectionInfo&)> connection_event_handler;

  virtual ~TransportInterface() = default;
  virtual void CloseConnection(uint32_t id) = 0;
  virtual void SetOnConnectionUp(const connection_event_handler& handler) = 0;
  virtual void SetOnConnectionDown(const connection_event_handler& handler) = 0;
  // Without a callback: the number of connections (streams: 0).
  virtual uint64_t EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& fn) const = 0;
  virtual uint64_t EnumerateStreams(const boost::function<void(const StreamInfo&)>& fn) const = 0;
  virtual void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                                 const RpcConnectionOptions& options, const connection_handler& handler) = 0;
  virtual void EnableForwardingImpl() = 0;

  void GetConnection(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                     const RpcConnectionOptions& options, const connection_handler& handler) {
    GetConnectionImpl(endpoint, net_options, options, handler);
  }
  // Streams of other processes arriving here are relayed; nothing turns it
  // off again.
  void EnableForwarding() { EnableForwardingImpl(); }
};

// What the owner of the connections adds: registration, local endpoint ids,
// new connections, listening and shutdown.
class Transport : public TransportInterface {
 public:
  virtual bool RegisterConnection(const boost::shared_ptr<RpcConnection>& connection) = 0;
  virtual void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) = 0;
  virtual void Shutdown() = 0;
  virtual void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) = 0;
  virtual void RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) = 0;
  virtual ozn::result<boost::shared_ptr<RpcConnection>> NewConnectionImpl(const net::Endpoint& endpoint,
                                                                          const net::ConnectionOptions& net_options,
                                                                          const RpcConnectionOptions& options) = 0;
  virtual void ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                          const accept_handler& handler) = 0;

  // Announced to peers by connections that start later.
  void AddLocalEndpointIds(const std::vector<std::string>& ids) { AddLocalEndpointIdsImpl(ids); }
  void AddLocalEndpointId(const std::string& id) { AddLocalEndpointIdsImpl({id}); }
  void RemoveLocalEndpointIds(const std::vector<std::string>& ids) { RemoveLocalEndpointIdsImpl(ids); }
  void RemoveLocalEndpointId(const std::string& id) { RemoveLocalEndpointIdsImpl({id}); }
  // An unconnected, unregistered connection; the caller drives it.
  ozn::result<boost::shared_ptr<RpcConnection>> NewConnection(const net::Endpoint& endpoint,
                                                              const net::ConnectionOptions& net_options,
                                                              const RpcConnectionOptions& options) {
    return NewConnectionImpl(endpoint, net_options, options);
  }
};

class RpcTransport : public ConnectionOwner,
                     public Transport,
                     public boost::enable_shared_from_this<RpcTransport> {
 public:
  // How "service://" and "ozn://" endpoints are treated: with what the
  // resolver knows now, or by waiting for its answer.
  enum EndpointResolveMode : int32_t { NoWait = 0, Wait = 1 };

  // Null resolvers: the transport makes its own, over the asio dispatcher.
  RpcTransport(unsigned int id, const boost::shared_ptr<ChannelFactory>& factory,
               const boost::shared_ptr<RpcServiceRegistry>& registry, Dispatcher& dispatcher,
               AsioDispatcher& asio_dispatcher, TimerFactory& timers, net::Transport& net,
               bool flow_control_disabled,
               const boost::shared_ptr<RpcMetricsSource>& metrics = boost::shared_ptr<RpcMetricsSource>(),
               const boost::shared_ptr<ServiceResolver>& service_resolver = boost::shared_ptr<ServiceResolver>(),
               const boost::shared_ptr<EndpointResolver>& endpoint_resolver = boost::shared_ptr<EndpointResolver>());
  ~RpcTransport() override;

  // A registered connection to the endpoint (even one still negotiating),
  // or a new one once its negotiation ended. The handler runs later on the
  // asio dispatcher, never inside this call, and never after Shutdown. A
  // connect without a timeout of its own gets net::kDefaultConnectTimeout.
  void GetConnection(const net::Endpoint& endpoint, const connection_handler& handler,
                     const net::ConnectionOptions& net_options = net::ConnectionOptions(),
                     const RpcConnectionOptions& options = RpcConnectionOptions());
  void GetConnection(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                     const RpcConnectionOptions& options, const connection_handler& handler);
  void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                         const RpcConnectionOptions& options, const connection_handler& handler) override {
    GetConnectionImpl(endpoint, net_options, options, handler, Wait);
  }
  void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                         const RpcConnectionOptions& options, const connection_handler& handler,
                         EndpointResolveMode mode);
  ozn::result<boost::shared_ptr<RpcConnection>> NewConnectionImpl(const net::Endpoint& endpoint,
                                                                  const net::ConnectionOptions& net_options,
                                                                  const RpcConnectionOptions& options) override;

  // Serves the registry's services on the endpoint. `handler` sees each
  // accepted connection before it is registered, on the accepting thread.
  // Throws what the net transport throws for an endpoint it cannot use.
  void Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options = net::ConnectionOptions(),
              const RpcConnectionOptions& options = RpcConnectionOptions());
  void Listen(const net::Endpoint& endpoint, const accept_handler& handler);
  void Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options, const accept_handler& handler);
  void StopListening(const net::Endpoint& endpoint);

  void ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                  const accept_handler& handler) override;

  void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;
  void RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;

  // Run on the user dispatcher; empty switches the notification off.
  void SetOnConnectionUp(const connection_event_handler& handler) override;
  void SetOnConnectionDown(const connection_event_handler& handler) override;

  bool RegisterConnection(const boost::shared_ptr<RpcConnection>& connection) override;
  boost::shared_ptr<RpcConnection> FindConnection(const net::Endpoint& endpoint) const;
  void CloseConnection(uint32_t id) override;
  void EnableForwardingImpl() override;
  void Shutdown() override;

  uint64_t EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& fn) const override;
  // The connections registered now.
  std::vector<boost::shared_ptr<RpcConnection>> Connections() const { return Snapshot(); }
  uint64_t EnumerateStreams(const boost::function<void(const StreamInfo&)>& fn) const override;

  // ConnectionOwner
  void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) override;
  void OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) override;
  const ServiceRegistry& registry() const override { return *registry_; }
  bool HasLocalEndpoint(const std::string& id) const override;
  bool ForwardingEnabled() const override { return forwarding_; }
  RemoteServiceManager* RemoteServices() override;

  const std::string& name() const { return name_; }
  ServiceResolver& service_resolver() { return *service_resolver_; }
  EndpointResolver& endpoint_resolver() { return *endpoint_resolver_; }
  bool is_shutdown() const { return shutdown_; }

  class RemoteServiceImpl;
  class RemoteServiceManagerImpl;

 private:
  static void EndpointResolveHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                      const std::string& key, const boost::optional<net::Endpoint>& resolved,
                                      const boost::system::error_code& error, const net::ConnectionOptions& net_options,
                                      const RpcConnectionOptions& options, const connection_handler& handler);
  static void ConnectCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                               const net::Endpoint& endpoint, const boost::system::error_code& error,
                               const boost::shared_ptr<RpcConnection>& connection, const connection_handler& handler);
  static void ActiveCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                              const net::Endpoint& endpoint, const boost::system::error_code& error,
                              const boost::shared_ptr<RpcConnection>& connection, const connection_handler& handler);
  static net::accept_action AcceptHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                           const boost::system::error_code& error, const net::Endpoint& endpoint,
                                           const boost::shared_ptr<net::Connection>& stream,
                                           const RpcConnectionOptions& options, const accept_handler& handler);

  void EndpointResolveHandler(const std::string& key, const boost::optional<net::Endpoint>& resolved,
                              const boost::system::error_code& error, const net::ConnectionOptions& net_options,
                              const RpcConnectionOptions& options, const connection_handler& handler);
  void ConnectCallback(const net::Endpoint& endpoint, const boost::system::error_code& error,
                       const boost::shared_ptr<RpcConnection>& connection, const connection_handler& handler);
  void ActiveCallback(const net::Endpoint& endpoint, const boost::system::error_code& error,
                      const boost::shared_ptr<RpcConnection>& connection, const connection_handler& handler);
  net::accept_action AcceptHandler(const boost::system::error_code& error, const net::Endpoint& endpoint,
                                   const boost::shared_ptr<net::Connection>& stream,
                                   const RpcConnectionOptions& options, const accept_handler& handler);
  void ConnectionSettingsHandler(const boost::shared_ptr<RpcConnection>& connection);
  void PostHandler(const connection_handler& handler, const boost::system::error_code& error,
                   const boost::shared_ptr<RpcConnection>& connection);
  boost::shared_ptr<RpcConnection> MakeConnection(const boost::shared_ptr<net::Connection>& stream,
                                                  const net::Endpoint& endpoint, RpcConnection::ConnectionType type,
                                                  const RpcConnectionOptions& options);
  std::set<std::string> LocalIds() const;
  std::vector<boost::shared_ptr<RpcConnection>> Snapshot() const;
  boost::shared_ptr<ConnectionMetrics> MetricsFor(const net::Endpoint& endpoint) {
    return metrics_ ? metrics_->ConnectionFor(endpoint) : boost::shared_ptr<ConnectionMetrics>();
  }

  friend class RemoteServiceImpl;
  friend class RemoteServiceManagerImpl;

  const std::string name_;
  std::map<uint32_t, boost::shared_ptr<RpcConnection>> by_id_;
  std::map<net::Endpoint, boost::shared_ptr<RpcConnection>> by_endpoint_;
  connection_event_handler on_up_;
  connection_event_handler on_down_;
  boost::shared_ptr<ChannelFactory> factory_;
  boost::shared_ptr<RpcServiceRegistry> registry_;
  boost::shared_ptr<ServiceResolver> service_resolver_;
  boost::shared_ptr<EndpointResolver> endpoint_resolver_;
  std::unique_ptr<RemoteServiceManagerImpl> remote_;
  std::atomic<bool> forwarding_{false};
  Dispatcher& dispatcher_;
  AsioDispatcher& asio_dispatcher_;
  TimerFactory& timers_;
  net::Transport& net_;
  const boost::shared_ptr<RpcMetricsSource> metrics_;
  std::set<std::string> local_ids_;
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> shutdown_{false};
  const bool flow_control_disabled_;
  std::set<net::Endpoint> listening_;
};

}  // namespace ozn::rpc
