// The RPC provider is built in a unit of its own: its headers and the
// network provider's do not compile together.
#pragma once

#include "common/core/dispatcher.h"
#include "common/core/timer.h"

namespace ozn::metrics {
class MetricRegistry;
}
namespace ozn::net {
class Transport;
}
namespace ozn::rpc {
class AsioOznRpcProvider;
}

namespace ozn::detail {

rpc::AsioOznRpcProvider* NewRpcProvider(Dispatcher& dispatcher, AsioDispatcher& internal,
                                        TimerFactory& timers, metrics::MetricRegistry& registry,
                                        net::Transport& transport);
void ShutdownRpcProvider(rpc::AsioOznRpcProvider& provider);
void DeleteRpcProvider(rpc::AsioOznRpcProvider* provider);

}  // namespace ozn::detail
