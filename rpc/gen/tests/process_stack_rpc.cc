/*
 * Supplies the RPC part of ProcessStack: it builds, shuts down and deletes the provider, and
 * passes registration and listening on to it. Everything but NewRpc and DeleteRpc dereferences
 * rpc_ unchecked, so the provider must exist by then.
 */
#include "process_stack.h"
#include "rpc/core/provider.h"

ozn::rpc::AsioOznRpcProvider* ProcessStack::NewRpc() {
  // The one dispatcher fills both of the provider's dispatcher parameters.
  return new ozn::rpc::AsioOznRpcProvider(dispatcher, dispatcher, timers, registry, net_transport());
}
void ProcessStack::DeleteRpc() { delete rpc_; }
void ProcessStack::StopRpc() { rpc_->Shutdown(); }

ozn::rpc::OznRpcProvider& ProcessStack::provider() { return *rpc_; }
ozn::rpc::ChannelFactory& ProcessStack::channel_factory() { return rpc_->channel_factory(); }
void ProcessStack::Register(ozn::rpc::ServiceBase* service) { rpc_->registry().RegisterService(service, 0); }
void ProcessStack::Unregister(ozn::rpc::ServiceBase* service) { rpc_->registry().UnregisterService(service); }
void ProcessStack::Listen(const std::string& endpoint) { rpc_->transport().Listen(ozn::net::Endpoint(endpoint)); }
void ProcessStack::Listen(const std::string& endpoint, const ozn::net::ConnectionOptions& options) {
  rpc_->transport().Listen(ozn::net::Endpoint(endpoint), options);
}
