/*
 * Puts the public resolver interface on top of the generic resolver base, which keeps the mappings
 * and the waiting requests. Calls go straight down to the base; its completions come back through
 * NotifyImpl, which posts them to the dispatcher.
 */
#include "rpc/core/endpoint_resolver.h"

#include "rpc/core/status.h"

namespace ozn::rpc {

RpcEndpointResolver::RpcEndpointResolver(unsigned id, Dispatcher& dispatcher, size_t max_waiting)
    : EndpointResolverBase("RpcEndpointResolver[" + std::to_string(id) + "]"), dispatcher_(dispatcher) {
  inactive_error = error::make_error_code(error::shut_down);
  this->max_waiting = max_waiting;
}

RpcEndpointResolver::~RpcEndpointResolver() = default;

void RpcEndpointResolver::SetDefault(const boost::optional<net::Endpoint>& endpoint) {
  if (endpoint) {
    AddDefault(*endpoint);
  } else {
    RemoveDefault();
  }
}

boost::optional<net::Endpoint> RpcEndpointResolver::TryGet(const std::string& id) {
  // The base is named explicitly because an unqualified call would find this override again and
  // recurse without end. The same holds for the other forwarding methods.
  return EndpointResolverBase::TryGet(id);
}

void RpcEndpointResolver::Resolve(const std::string& id, const EndpointResolver::callback& cb) { EndpointResolverBase::Resolve(id, cb); }

void RpcEndpointResolver::Add(const std::string& id, const net::Endpoint& endpoint) {
  EndpointResolverBase::Add(id, endpoint);
}

void RpcEndpointResolver::Remove(const std::string& id, const net::Endpoint& endpoint) {
  RemoveMapping(id, endpoint);
}

void RpcEndpointResolver::Shutdown() { EndpointResolverBase::Shutdown(); }

void RpcEndpointResolver::Failed(const std::string& id, const boost::system::error_code& error) {
  EndpointResolverBase::Failed(id, error);
}

void RpcEndpointResolver::NotifyImpl(const EndpointResolverBase::callback& cb, const std::string& id,
                                     const boost::optional<net::Endpoint>& endpoint,
                                     const boost::system::error_code& error) {
  if (!cb) return;
  // Everything is captured by value, since the caller's references may be dead by the time the
  // dispatcher runs this.
  dispatcher_.Post([cb, id, endpoint, error] { cb(id, endpoint, error); });
}

}  // namespace ozn::rpc
