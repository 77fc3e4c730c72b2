/*
 * Collects services, endpoint ids and listening endpoints in a builder, then makes a server from
 * copies of them and starts it. Services are registered before the server exists and listening
 * comes last, so a call that arrives finds its service in place. The server's destructor
 * unregisters the services.
 */
#include "rpc/core/server.h"

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

OznRpcServer::OznRpcServer(RpcTransport& transport, RpcServiceRegistry& registry,
                           std::map<ServiceBase*, unsigned long> services, std::vector<Listening> endpoints,
                           std::vector<std::string> local_endpoint_ids)
    : transport_(transport),
      registry_(registry),
      services_(std::move(services)),
      endpoints_(std::move(endpoints)),
      local_endpoint_ids_(std::move(local_endpoint_ids)) {
  OZN_RPC_LOG(OZN_TRACE).put("OznRpcServer: is being created");
}

OznRpcServer::~OznRpcServer() {
  try {
    OZN_RPC_LOG(OZN_TRACE).put("OznRpcServer: is being destroyed");
    // Unregistering seals the service's gate and may wait for calls still running in it, so this
    // destructor can block.
    for (const auto& entry : services_) registry_.UnregisterService(entry.first);
  } catch (...) {
    AbortOnException("~OznRpcServer", OZN_ERROR);
  }
}

void OznRpcServer::StartImpl() {
  // Held for the whole start: a second caller waits here and then finds started_ set.
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC500").put("OznRpcServer: already started");
    return;
  }
  started_ = true;
  OZN_RPC_LOG(OZN_INFO).put("OznRpcServer: starting");
  // The ids are in place before the first endpoint listens.
  transport_.AddLocalEndpointIds(local_endpoint_ids_);
  // Counts the endpoints that did start. If the third of three throws, this is 2, and only
  // endpoints 0 and 1 are stopped again.
  size_t listening = 0;
  try {
    for (const Listening& l : endpoints_) {
      transport_.Listen(l.endpoint, l.net_options, l.options);
      ++listening;
    }
  } catch (...) {
    // A daemon whose server does not start does not run: leave nothing
    // half-served behind.
    for (size_t i = 0; i < listening; ++i) transport_.StopListening(endpoints_[i].endpoint);
    transport_.RemoveLocalEndpointIds(local_endpoint_ids_);
    throw;
  }
  OZN_RPC_LOG(OZN_INFO).put("OznRpcServer: started accepting connections");
}

void OznRpcServer::StopImpl() {
  OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC501").put("OznRpcServer: stop is not implemented!");
}

ServerBuilder& ServerBuilder::RegisterService(ServiceBase* service, unsigned long setting) {
  services_[service] = setting;
  return *this;
}

ServerBuilder& ServerBuilder::AddLocalEndpointId(const std::string& id) {
  local_endpoint_ids_.push_back(id);
  return *this;
}

ServerBuilder& ServerBuilder::AddListeningEndpoint(const net::Endpoint& endpoint,
                                                   const net::ConnectionOptions& net_options,
                                                   const RpcConnectionOptions& options) {
  endpoints_.push_back(OznRpcServer::Listening{endpoint, net_options, options});
  return *this;
}

Server* ServerBuilder::BuildStarted() {
  for (const auto& [service, setting] : services_) registry_.RegisterService(service, setting);
  // Owned here until the start succeeds: if StartImpl throws, the server is destroyed and its
  // destructor unregisters the services registered above.
  std::unique_ptr<OznRpcServer> server(
      new OznRpcServer(transport_, registry_, services_, endpoints_, local_endpoint_ids_));
  server->StartImpl();
  return server.release();
}

}  // namespace ozn::rpc
