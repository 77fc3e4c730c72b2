/*
 * Builds the RPC core of a process and takes it down again. Construction runs from the parts that
 * need nothing to those that are handed the others: metrics, registry and scheduler, then the
 * channel factory, the resolvers, the transport and finally the stub factory. The dispatchers,
 * timers, metric registry and network transport are held by reference, so they must outlive the
 * provider.
 */
#include "rpc/core/provider.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "rpc/core/library_log_level.h"
#include "rpc/core/stub_factory.h"

namespace ozn::rpc {

std::atomic<uint32_t> AsioOznRpcProvider::ID{0};

bool FlowControlDisabledBy(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    OZN_RPC_LOG(OZN_INFO).put("Flow control is globally disabled");
    return true;
  }
  // Saved before logging, which could overwrite errno. A missing parent directory also gives
  // ENOENT and leaves flow control on.
  const int err = errno;
  if (err == ENOENT) return false;
  OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC500")
      .put("Flow control global flag detection error:%s (%d). Flow control is disabled", std::strerror(err), err);
  OZN_RPC_LOG(OZN_INFO).put("Flow control is globally disabled");
  return true;
}

AsioOznRpcProvider::AsioOznRpcProvider(Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher,
                                       TimerFactory& timers, metrics::MetricRegistry& metric_registry,
                                       net::Transport& net_transport, const std::string& flow_control_switch)
    : dispatcher_(dispatcher),
      asio_dispatcher_(asio_dispatcher),
      timers_(timers),
      metric_registry_(metric_registry),
      net_transport_(net_transport),
      id_(ID.fetch_add(1)),
      uuid_generator_(new UuidGenerator()),
      rpc_metrics_(MakeRpcMetrics(metric_registry)),
      registry_(new RpcServiceRegistry(id_)),
      scheduler_(new RpcChannelScheduler(id_, dispatcher, rpc_metrics_->Scheduler())) {
  channel_factory_.reset(new RpcChannelFactory(registry_, scheduler_, *uuid_generator_, timers, rpc_metrics_));
  // Must be settled before the transport is built, which receives the result.
  flow_control_disabled_ = FlowControlDisabledBy(flow_control_switch);
  service_resolver_.reset(new RpcServiceResolver(id_, asio_dispatcher));
  endpoint_resolver_.reset(new RpcEndpointResolver(id_, asio_dispatcher));
  transport_.reset(new RpcTransport(id_, channel_factory_, registry_, dispatcher, asio_dispatcher, timers,
                                    net_transport, flow_control_disabled_, rpc_metrics_, service_resolver_,
                                    endpoint_resolver_));
  // Comes last because it is given the provider itself, whose other parts now exist.
  stub_factory_.reset(new StubFactory(*this, dispatcher, timers));
}

// Users go before what they use. Unlike the default member order, the registry is released before
// the scheduler. For the shared parts, a reset drops only the provider's own reference.
AsioOznRpcProvider::~AsioOznRpcProvider() {
  stub_factory_.reset();
  transport_.reset();
  endpoint_resolver_.reset();
  service_resolver_.reset();
  channel_factory_.reset();
  registry_.reset();
  scheduler_.reset();
  rpc_metrics_.reset();
  uuid_generator_.reset();
}

void AsioOznRpcProvider::Shutdown() { transport_->Shutdown(); }

ConnectionKeeperBuilder AsioOznRpcProvider::NewConnectionKeeperBuilder(const net::Endpoint& endpoint) {
  return ConnectionKeeperBuilder(ConnectionKeeper::RpcInternals{dispatcher_, asio_dispatcher_, timers_, *transport_},
                                 endpoint);
}

}  // namespace ozn::rpc
