// An RPC server: a set of services registered with the provider's registry
// and served on a set of listening endpoints of its RPC transport.
#pragma once

#include <map>
#include <memory>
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
  struct Listening {
    net::Endpoint endpoint;
    net::ConnectionOptions net_options;
    RpcConnectionOptions options;
  };

  Server(RpcTransport& transport, RpcServiceRegistry& registry, std::map<ServiceBase*, unsigned long> services,
         std::vector<Listening> endpoints);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops listening and unregisters its services.
  ~Server();

  // Registers the services, then listens. Throws what the net transport
  // throws for an endpoint it cannot listen on (after undoing the rest).
  void Start();
  void Stop();

 private:
  RpcTransport& transport_;
  RpcServiceRegistry& registry_;
  const std::map<ServiceBase*, unsigned long> services_;
  const std::vector<Listening> endpoints_;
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
  // The caller owns the started server.
  Server* BuildStarted();

 private:
  RpcTransport& transport_;
  RpcServiceRegistry& registry_;
  std::map<ServiceBase*, unsigned long> services_;
  std::vector<Server::Listening> endpoints_;
};

}  // namespace ozn::rpc
