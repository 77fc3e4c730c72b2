#include "rpc/core/server.h"

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

Server::Server(RpcTransport& transport, RpcServiceRegistry& registry,
               std::map<ServiceBase*, unsigned long> services, std::vector<Listening> endpoints)
    : transport_(transport), registry_(registry), services_(std::move(services)), endpoints_(std::move(endpoints)) {}

Server::~Server() {
  try {
    Stop();
  } catch (const std::exception& e) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC9999").put("Exception in %s: %s", "~Server", e.what());
    std::abort();
  } catch (...) {
    OZN_RPC_LOG(OZN_FATAL).tag("errorCode:RPC9999").put("Exception in %s", "~Server");
    std::abort();
  }
}

void Server::Start() {
  if (started_) return;
  for (const auto& [service, setting] : services_) registry_.RegisterService(service, setting);
  started_ = true;
  size_t listening = 0;
  try {
    for (const Listening& l : endpoints_) {
      transport_.Listen(l.endpoint, l.net_options, l.options);
      ++listening;
    }
  } catch (...) {
    for (size_t i = 0; i < listening; ++i) transport_.StopListening(endpoints_[i].endpoint);
    for (const auto& entry : services_) registry_.UnregisterService(entry.first);
    started_ = false;
    throw;
  }
}

void Server::Stop() {
  if (!started_) return;
  started_ = false;
  for (const Listening& l : endpoints_) transport_.StopListening(l.endpoint);
  for (const auto& entry : services_) registry_.UnregisterService(entry.first);
}

ServerBuilder& ServerBuilder::RegisterService(ServiceBase* service, unsigned long setting) {
  services_[service] = setting;
  return *this;
}

ServerBuilder& ServerBuilder::AddLocalEndpointId(const std::string& id) {
  transport_.AddLocalEndpointId(id);
  return *this;
}

ServerBuilder& ServerBuilder::AddListeningEndpoint(const net::Endpoint& endpoint,
                                                   const net::ConnectionOptions& net_options,
                                                   const RpcConnectionOptions& options) {
  endpoints_.push_back(Server::Listening{endpoint, net_options, options});
  return *this;
}

Server* ServerBuilder::BuildStarted() {
  std::unique_ptr<Server> server(new Server(transport_, registry_, services_, endpoints_));
  server->Start();
  return server.release();
}

}  // namespace ozn::rpc
