// An RPC server: a set of services registered with the provider's registry
// and served on a set of listening endpoints of its RPC transport, with the
// local endpoint ids the transport announces to its peers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/core/connection.h"
#include "rpc/core/service.h"
#include "rpc/core/transport.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"

namespace ozn::rpc {

class Server {
 public:
  virtual ~Server() = default;
  virtual void StartImpl() = 0;
  virtual void StopImpl() = 0;
};

class OznRpcServer : public Server {
 public:
  struct Listening {
    net::Endpoint endpoint;
    net::ConnectionOptions net_options;
    RpcConnectionOptions options;
  };

  // `services` are already registered; they are unregistered again when the
  // server goes, so that no call reaches a service object after it.
  OznRpcServer(RpcTransport& transport, RpcServiceRegistry& registry, std::map<ServiceBase*, unsigned long> services,
               std::vector<Listening> endpoints, std::vector<std::string> local_endpoint_ids);
  OznRpcServer(const OznRpcServer&) = delete;
  OznRpcServer& operator=(const OznRpcServer&) = delete;
  ~OznRpcServer() override;

  // Adds the local endpoint ids, then listens. A second start only logs.
  // Throws what the net transport throws for an endpoint it cannot listen
  // on, after undoing the rest.
  void StartImpl() override;
  // Listening goes on until the transport shuts down.
  void StopImpl() override;

 private:
  RpcTransport& transport_;
  RpcServiceRegistry& registry_;
  const std::map<ServiceBase*, unsigned long> services_;
  const std::vector<Listening> endpoints_;
  const std::vector<std::string> local_endpoint_ids_;
  std::mutex mutex_;
  bool started_ = false;
};

class ServerBuilder {
 public:
  ServerBuilder(RpcTransport& transport, RpcServiceRegistry& registry)
      : transport_(transport), registry_(registry) {}

  // `setting` is the service's stream receive window; a second call for the
  // same service replaces it.
  ServerBuilder& RegisterService(ServiceBase* service, unsigned long setting);
  ServerBuilder& AddLocalEndpointId(const std::string& id);
  ServerBuilder& AddListeningEndpoint(const net::Endpoint& endpoint,
                                      const net::ConnectionOptions& net_options = net::ConnectionOptions(),
                                      const RpcConnectionOptions& options = RpcConnectionOptions());
  ServerBuilder& AddListeningEndpoint(const std::string& endpoint) {
    return AddListeningEndpoint(net::Endpoint(endpoint));
  }
  // Registers the services and returns the started server; the caller owns
  // it.
  Server* BuildStarted();

 private:
  RpcTransport& transport_;
  RpcServiceRegistry& registry_;
  std::map<ServiceBase*, unsigned long> services_;
  std::vector<OznRpcServer::Listening> endpoints_;
  std::vector<std::string> local_endpoint_ids_;
};

}  // namespace ozn::rpc
