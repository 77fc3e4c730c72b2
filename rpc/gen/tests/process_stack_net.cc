/*
 * Runs the stack's life through one helper per step: the constructor, Stop and the destructor fix
 * the order, and the helpers act on a single provider. The net provider is created first, and is
 * shut down and deleted after the RPC one.
 */
#include "process_stack.h"
#include "rpc/net/net_provider.h"

ProcessStack::ProcessStack(int threads) : timers(dispatcher.service()) {
  net_ = NewNet();
  rpc_ = NewRpc();
  dispatcher.RunAsync(threads);
}

ProcessStack::~ProcessStack() {
  // Shutdown has to come before either delete; after an earlier Stop this does nothing.
  Stop();
  DeleteRpc();
  DeleteNet();
}

void ProcessStack::Stop() {
  if (stopped_) return;
  stopped_ = true;
  StopRpc();
  StopNet();
  dispatcher.StopAndWait(false);
}

ozn::net::AsioOznNetProvider* ProcessStack::NewNet() {
  return new ozn::net::AsioOznNetProvider(dispatcher, dispatcher, timers, registry);
}
void ProcessStack::DeleteNet() { delete net_; }
void ProcessStack::StopNet() { net_->Shutdown(); }
ozn::net::Transport& ProcessStack::net_transport() { return net_->transport(); }

void ProcessStack::SetServerTls(const std::string& id, const boost::intrusive_ptr<ozn::net::SecurityContext>& context) {
  net_->security_manager().reset_server_context(id, context);
}

void ProcessStack::SetClientTls(const boost::intrusive_ptr<ozn::net::SecurityContext>& context) {
  net_->security_manager().default_client_context(context);
}
