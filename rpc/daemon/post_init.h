// What the process provider runs once its metric registry and RPC provider
// exist. The metrics export defines it (rpc/export/rpc_publisher.cc); the
// declaration sits here so that the provider needs none of the export's
// headers.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

namespace ozn {
class TimerFactory;
}
namespace ozn::rpc {
class OznRpcProvider;
}

namespace ozn::metrics {

class MetricRegistry;

// Creates one RpcPublisher per "rpc" child of "metrics.publishers" of a
// process's configuration and hands it to the registry.
void RegistryPostInitConfigure(MetricRegistry& registry, TimerFactory& timers, rpc::OznRpcProvider& rpc,
                               const boost::property_tree::ptree& config);

}  // namespace ozn::metrics
