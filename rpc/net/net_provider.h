// The per-process bundle of the network layer: net metrics, host name
// resolver, TLS security manager and net transport, under one id.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/net_name_resolver.h"
#include "rpc/net/net_transport.h"
#include "rpc/net/tls_security.h"

namespace ozn::net {

// Gives users of the network layer one Transport, with the objects it depends on kept alive behind
// it. The interface exposes just the transport; the Asio implementation owns the parts and also
// hands out references to the resolver and security manager, valid as long as the provider lives.
class OznNetProvider {
 public:
  virtual Transport& transport() = 0;
  virtual ~OznNetProvider() = default;
};

class AsioOznNetProvider : public OznNetProvider {
 public:
  AsioOznNetProvider(ozn::Dispatcher& dispatcher, ozn::AsioDispatcher& asio_dispatcher,
                     ozn::TimerFactory& timers, ozn::metrics::MetricRegistry& registry);
  ~AsioOznNetProvider() override;

  Transport& transport() override { return transport_; }
  void Shutdown();

  unsigned int id() const { return id_; }
  NetSecurityManager& security_manager() { return security_; }
  HostNameResolver& name_resolver() { return resolver_; }
  const boost::shared_ptr<NetMetrics>& net_metrics() const { return metrics_; }

  static std::atomic<uint32_t> ID;

 private:
  [[maybe_unused]] ozn::Dispatcher& dispatcher_;
  // The dispatcher, timers and registry are borrowed and must outlive the provider.
  ozn::AsioDispatcher& asio_dispatcher_;
  ozn::TimerFactory& timers_;
  ozn::metrics::MetricRegistry& registry_;
  const unsigned int id_;
  std::atomic<bool> shut_down_{false};
  boost::shared_ptr<NetMetrics> metrics_;
  // Declaration order matters: transport_ receives references to resolver_ and security_, so it
  // must be built after them and destroyed before them.
  NetNameResolver resolver_;
  NetSecurityManager security_;
  NetTransport transport_;
};

}  // namespace ozn::net
