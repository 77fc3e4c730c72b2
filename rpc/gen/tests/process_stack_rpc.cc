#include "process_stack.h"
#include "rpc/core/provider.h"

ozn::rpc::AsioOznRpcProvider* ProcessStack::NewRpc() {
  return new ozn::rpc::AsioOznRpcProvider(dispatcher, dispatcher, timers, registry, net_transport());
}
void ProcessStack::DeleteRpc() { delete rpc_; }
void ProcessStack::StopRpc() { rpc_->Shutdown(); }
