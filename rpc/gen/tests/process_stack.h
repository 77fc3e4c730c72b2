// One process's RPC stack for the tests: dispatcher, timers, net provider and
// RPC provider. The net and RPC providers are built in units of their own:
// their headers do not compile together.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"

namespace ozn::net {
class AsioOznNetProvider;
class SecurityContext;
class Transport;
}  // namespace ozn::net
namespace ozn::net {
struct ConnectionOptions;
}
namespace ozn::rpc {
class AsioOznRpcProvider;
class ChannelFactory;
class OznRpcProvider;
class ServiceBase;
}  // namespace ozn::rpc

class ProcessStack {
 public:
  explicit ProcessStack(int threads = 2);
  ~ProcessStack();
  ProcessStack(const ProcessStack&) = delete;
  ProcessStack& operator=(const ProcessStack&) = delete;

  void Stop();
  ozn::rpc::AsioOznRpcProvider& rpc() { return *rpc_; }
  ozn::rpc::OznRpcProvider& provider();
  ozn::rpc::ChannelFactory& channel_factory();
  // Serves the registered services on `endpoint`.
  void Register(ozn::rpc::ServiceBase* service);
  void Unregister(ozn::rpc::ServiceBase* service);
  void Listen(const std::string& endpoint);
  void Listen(const std::string& endpoint, const ozn::net::ConnectionOptions& options);
  ozn::net::Transport& net_transport();
  void SetServerTls(const std::string& id, const boost::intrusive_ptr<ozn::net::SecurityContext>& context);
  void SetClientTls(const boost::intrusive_ptr<ozn::net::SecurityContext>& context);

  ozn::AsioDispatcher dispatcher;
  ozn::AsioTimerFactory timers;
  ozn::metrics::MetricRegistry registry;

 private:
  ozn::net::AsioOznNetProvider* NewNet();
  void DeleteNet();
  void StopNet();
  ozn::rpc::AsioOznRpcProvider* NewRpc();
  void DeleteRpc();
  void StopRpc();

  ozn::net::AsioOznNetProvider* net_ = nullptr;
  ozn::rpc::AsioOznRpcProvider* rpc_ = nullptr;
  bool stopped_ = false;
};
