// The RPC core of one process: registry, channel scheduler, channel
// factory and RPC transport over the process's dispatchers, timers and
// network transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "rpc/core/channel.h"
#include "rpc/core/channel_scheduler.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/metrics_hooks.h"
#include "rpc/core/resolvers.h"
#include "rpc/core/server.h"
#include "rpc/core/service.h"
#include "rpc/core/transport.h"
#include "rpc/net/net_transport.h"

namespace ozn::rpc {

class StubFactory;

inline constexpr const char* kFlowControlSwitchPath = "/etc/talvor/ozn/disable_flow_control";

// True when anything exists at `path`, or when asking fails for another
// reason than "no such file" (then with an ERROR RPC500 line). Never throws.
bool FlowControlDisabledBy(const std::string& path);

class OznRpcProvider {
 public:
  virtual ~OznRpcProvider() = default;
  virtual RpcServiceRegistry& registry() = 0;
  virtual ChannelFactory& channel_factory() = 0;
  virtual RpcTransport& transport() = 0;
  // Stubs of this process; completions run on the user dispatcher.
  virtual StubFactory& stub_factory() = 0;
  // A keeper builder over the provider's user dispatcher, asio dispatcher,
  // timers and transport.
  virtual ConnectionKeeperBuilder NewConnectionKeeperBuilder(const net::Endpoint& endpoint) = 0;
};

class AsioOznRpcProvider : public OznRpcProvider {
 public:
  AsioOznRpcProvider(Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher, TimerFactory& timers,
                     metrics::MetricRegistry& metric_registry, net::Transport& net_transport,
                     const std::string& flow_control_switch = kFlowControlSwitchPath);
  ~AsioOznRpcProvider() override;

  RpcServiceRegistry& registry() override { return *registry_; }
  ChannelFactory& channel_factory() override { return *channel_factory_; }
  RpcTransport& transport() override { return *transport_; }
  StubFactory& stub_factory() override { return *stub_factory_; }
  ConnectionKeeperBuilder NewConnectionKeeperBuilder(const net::Endpoint& endpoint) override;
  const boost::shared_ptr<ChannelFactory>& shared_channel_factory() const { return channel_factory_; }
  bool flow_control_disabled() const { return flow_control_disabled_; }
  RpcMetricsSource& rpc_metrics() { return *rpc_metrics_; }
  unsigned id() const { return id_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  AsioDispatcher& asio_dispatcher() { return asio_dispatcher_; }
  TimerFactory& timers() { return timers_; }
  metrics::MetricRegistry& metric_registry() { return metric_registry_; }
  net::Transport& net_transport() { return net_transport_; }
  const boost::shared_ptr<RpcServiceResolver>& service_resolver() const { return service_resolver_; }
  const boost::shared_ptr<RpcEndpointResolver>& endpoint_resolver() const { return endpoint_resolver_; }

  ServerBuilder NewServerBuilder() { return ServerBuilder(*transport_, *registry_); }
  void Shutdown();

  static std::atomic<uint32_t> ID;

 private:
  Dispatcher& dispatcher_;
  AsioDispatcher& asio_dispatcher_;
  TimerFactory& timers_;
  metrics::MetricRegistry& metric_registry_;
  net::Transport& net_transport_;
  const unsigned id_;
  std::unique_ptr<UuidGenerator> uuid_generator_;
  boost::shared_ptr<RpcMetricsSource> rpc_metrics_;
  boost::shared_ptr<RpcServiceRegistry> registry_;
  boost::shared_ptr<RpcChannelScheduler> scheduler_;
  boost::shared_ptr<ChannelFactory> channel_factory_;
  bool flow_control_disabled_ = false;
  boost::shared_ptr<RpcServiceResolver> service_resolver_;
  boost::shared_ptr<RpcEndpointResolver> endpoint_resolver_;
  boost::shared_ptr<RpcTransport> transport_;
  std::unique_ptr<StubFactory> stub_factory_;
};

}  // namespace ozn::rpc
