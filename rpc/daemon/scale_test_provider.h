// A process provider that lets one process act as many RPC peers, for scale
// tests: besides the main dispatcher it runs any number of user-event
// dispatchers, each paired with a provider group (dispatcher thread, timers,
// metric registry and network provider of its own), and hands out RPC
// providers over those pairs in turn. It installs no signal handling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"

namespace ozn::metrics {
class MetricRegistry;
}
namespace ozn::net {
class AsioOznNetProvider;
class NetSecurityContext;
}  // namespace ozn::net
namespace ozn::rpc {
class AsioOznRpcProvider;
}

namespace ozn {

class ScaleTestAsioOznProvider {
 public:
  struct Options {
    // Not owned; null: the main dispatcher owns an io service of its own.
    boost::asio::io_service* io_service = nullptr;
  };

  // One RPC peer: its user-event dispatcher, that dispatcher's timers and
  // the RPC provider over them. The references live as long as the provider.
  struct RpcPackage {
    Dispatcher& dispatcher;
    TimerFactory& timers;
    rpc::AsioOznRpcProvider& rpc;
  };

  class impl;

  explicit ScaleTestAsioOznProvider(const Options& options);
  explicit ScaleTestAsioOznProvider(const boost::property_tree::ptree& config);
  ScaleTestAsioOznProvider(const Options& options, const boost::property_tree::ptree& config);

  AsioDispatcher& dispatcher();
  TimerFactory& timers();
  metrics::MetricRegistry& metrics();
  net::AsioOznNetProvider& net();

  // Adds `count` user-event dispatchers, each with its provider group; the
  // groups' registries are built from the "metrics" subtree of `tree`.
  void CreateDispatchers(size_t count, const boost::property_tree::ptree& tree);
  // An RPC provider over the next dispatcher in turn (0, 1, ..., n-1, 0, ...).
  // Throws std::logic_error before any CreateDispatchers.
  RpcPackage CreateRpcPackage();
  // Binds `context` as the client context `name` in every group's network
  // provider; the main network provider is left alone.
  void BindSecurityContext(const std::string& name, const boost::intrusive_ptr<net::NetSecurityContext>& context);

  void Run(uint64_t threads = 1);
  void RunFor(std::chrono::milliseconds timeout, uint64_t threads = 1);
  void RunAsync(uint64_t threads = 1);
  void Stop(bool force = false);
  void StopAndWait(bool force = true);

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn
