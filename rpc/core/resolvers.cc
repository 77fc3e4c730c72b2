/*
 * Gives each resolver a name with its id in it, sets what an inactive endpoint resolver answers
 * with, and supplies the log level and component for the resolver traits.
 */
#include "rpc/core/resolvers.h"

#include "rpc/core/library_log_level.h"
#include "rpc/core/status.h"

namespace ozn {

int32_t ResolverTraits<std::string, net::Endpoint>::level() { return rpc::library_log_level; }
const char* ResolverTraits<std::string, net::Endpoint>::component() { return rpc::kLogComponent; }

}  // namespace ozn

namespace ozn::rpc {

RpcServiceResolver::RpcServiceResolver(unsigned int id, Dispatcher& dispatcher)
    : RpcNameResolver("RpcServiceResolver[" + std::to_string(id) + "]", dispatcher) {}

RpcEndpointResolver::RpcEndpointResolver(unsigned int id, Dispatcher& dispatcher, size_t max_waiting)
    : RpcNameResolver("RpcEndpointResolver[" + std::to_string(id) + "]", dispatcher) {
  inactive_error = error::make_error_code(error::shut_down);
  // The parameter hides the inherited member of the same name, hence this->.
  this->max_waiting = max_waiting;
}

}  // namespace ozn::rpc
