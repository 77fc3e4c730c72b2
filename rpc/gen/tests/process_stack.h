// One process's RPC stack for the tests: dispatcher, timers, net provider and
// RPC provider.
#pragma once

#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "rpc/core/provider.h"
#include "rpc/net/net_provider.h"

class ProcessStack {
 public:
  explicit ProcessStack(int threads = 2);
  ~ProcessStack();
  ProcessStack(const ProcessStack&) = delete;
  ProcessStack& operator=(const ProcessStack&) = delete;

  // Shuts down RPC, then net, then the dispatcher; later calls return at once. The providers stay
  // allocated until destruction, so Unregister can still be called afterwards, as CallHandleTest
  // does in TearDown.
  void Stop();
  ozn::rpc::AsioOznRpcProvider& rpc() { return *rpc_; }
  ozn::rpc::OznRpcProvider& provider() { return *rpc_; }
  ozn::rpc::ChannelFactory& channel_factory() { return rpc_->channel_factory(); }
  // Serves the registered services on `endpoint`.
  void Register(ozn::rpc::ServiceBase* service);
  void Unregister(ozn::rpc::ServiceBase* service);
  void Listen(const std::string& endpoint);
  void Listen(const std::string& endpoint, const ozn::net::ConnectionOptions& options);
  ozn::net::Transport& net_transport() { return net_->transport(); }
  void SetServerTls(const std::string& id, const boost::intrusive_ptr<ozn::net::SecurityContext>& context);
  void SetClientTls(const boost::intrusive_ptr<ozn::net::SecurityContext>& context);

  // `timers` is constructed from the dispatcher's service, and both providers from all three of
  // these members, so they stay declared in this order and above the providers.
  ozn::AsioDispatcher dispatcher;
  ozn::AsioTimerFactory timers;
  ozn::metrics::MetricRegistry registry;

 private:
  std::unique_ptr<ozn::net::AsioOznNetProvider> net_;
  std::unique_ptr<ozn::rpc::AsioOznRpcProvider> rpc_;
  // Set by the first Stop. No lock guards it, so Stop is for one thread at a time.
  bool stopped_ = false;
};
