/*
 * Builds a net provider and an RPC provider on one dispatcher, timer factory and metric registry,
 * and takes them down in reverse. The RPC provider is given the net provider's transport, so the
 * net provider is created first and freed last. Registration, listening and TLS settings go
 * straight through to one of the two.
 */
#include "process_stack.h"

ProcessStack::ProcessStack(int threads) : timers(dispatcher.service()) {
  net_ = std::make_unique<ozn::net::AsioOznNetProvider>(dispatcher, dispatcher, timers, registry);
  rpc_ = std::make_unique<ozn::rpc::AsioOznRpcProvider>(dispatcher, dispatcher, timers, registry, net_->transport());
  // Dispatcher threads start only once both providers exist.
  dispatcher.RunAsync(threads);
}

ProcessStack::~ProcessStack() {
  // Returns at once if the owner already called it; otherwise the providers would be freed with
  // the dispatcher still running.
  Stop();
  rpc_.reset();
  net_.reset();
}

void ProcessStack::Stop() {
  if (stopped_) return;
  stopped_ = true;
  rpc_->Shutdown();
  net_->Shutdown();
  dispatcher.StopAndWait(false);
}

void ProcessStack::Register(ozn::rpc::ServiceBase* service) { rpc_->registry().RegisterService(service, 0); }
void ProcessStack::Unregister(ozn::rpc::ServiceBase* service) { rpc_->registry().UnregisterService(service); }
void ProcessStack::Listen(const std::string& endpoint) { rpc_->transport().Listen(ozn::net::Endpoint(endpoint)); }
void ProcessStack::Listen(const std::string& endpoint, const ozn::net::ConnectionOptions& options) {
  rpc_->transport().Listen(ozn::net::Endpoint(endpoint), options);
}

void ProcessStack::SetServerTls(const std::string& id, const boost::intrusive_ptr<ozn::net::SecurityContext>& context) {
  net_->security_manager().reset_server_context(id, context);
}

void ProcessStack::SetClientTls(const boost::intrusive_ptr<ozn::net::SecurityContext>& context) {
  net_->security_manager().default_client_context(context);
}
