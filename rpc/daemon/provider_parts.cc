/*
 * Creates, shuts down and deletes an RPC provider for callers that know the type by forward
 * declaration alone; the caller owns the returned raw pointer until it passes it to
 * DeleteRpcProvider.
 */
#include "rpc/daemon/provider_parts.h"

#include "rpc/core/provider.h"

namespace ozn::detail {

rpc::AsioOznRpcProvider* NewRpcProvider(Dispatcher& dispatcher, AsioDispatcher& internal,
                                        TimerFactory& timers, metrics::MetricRegistry& registry,
                                        net::Transport& transport) {
  return new rpc::AsioOznRpcProvider(dispatcher, internal, timers, registry, transport);
}

void ShutdownRpcProvider(rpc::AsioOznRpcProvider& provider) { provider.Shutdown(); }

void DeleteRpcProvider(rpc::AsioOznRpcProvider* provider) { delete provider; }

}  // namespace ozn::detail
