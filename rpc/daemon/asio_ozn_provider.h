// The process provider: the one object a daemon builds first and destroys
// last. It owns the dispatchers every network, RPC and timer callback runs
// on, the timer factories, the metric registry and the network and RPC
// providers, and runs the process's main loop until a stop call, a run
// time-out or SIGINT/SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"

namespace ozn::metrics {
class MetricRegistry;
}
namespace ozn::net {
class AsioOznNetProvider;
}
namespace ozn::rpc {
class AsioOznRpcProvider;
}

namespace ozn {

class AsioOznProvider {
 public:
  struct Options {
    // Overridden by "provider.stop_on_signals" of the configuration.
    bool stop_on_signals = true;
    // Not owned; null: the main dispatcher owns an io service of its own.
    boost::asio::io_service* io_service = nullptr;
  };

  class impl;

  explicit AsioOznProvider(const Options& options);
  explicit AsioOznProvider(const boost::property_tree::ptree& config);
  AsioOznProvider(const Options& options, const boost::property_tree::ptree& config);

  // Main dispatcher: the daemon's work and the threads of Run/RunAsync.
  AsioDispatcher& dispatcher();
  TimerFactory& timers();
  // Internal dispatcher: the provider's own housekeeping, one thread.
  AsioDispatcher& internal_dispatcher();
  TimerFactory& internal_timers();
  metrics::MetricRegistry& metrics();
  net::AsioOznNetProvider& net();
  rpc::AsioOznRpcProvider& rpc();
  const Options& options() const;

  // Blocks until stopped.
  void Run(uint64_t threads = 1);
  // Blocks until stopped or `timeout` passed; zero or less: no time-out.
  void RunFor(std::chrono::milliseconds timeout, uint64_t threads = 1);
  void RunAsync(uint64_t threads = 1);
  void Stop(bool force = false);
  // Always stops by force; throws std::runtime_error on a main dispatcher thread.
  void StopAndWait(bool force = true);

 private:
  boost::shared_ptr<impl> impl_;
};

// What the process providers share.
namespace provider_detail {

// The registry as a provider builds it: on `timers` and `service`, from the
// "metrics" subtree of `config` when there is one.
void BuildRegistry(metrics::MetricRegistry& registry, TimerFactory& timers, boost::asio::io_service& service,
                   const boost::property_tree::ptree& config);
// Runs the handlers that a forced stop and the shut-downs after it left
// waiting on `service`: connections and acceptors hold each other until
// theirs run. Bounded, so that work that keeps posting cannot hold a
// tear-down for ever.
void DrainStopped(boost::asio::io_service& service);
// Once no thread runs any of `services`: runs what they hold here, in turns,
// until a turn finds nothing, since what one runs may post to another. What
// an I/O thread did after the first drain (frames that opened or closed
// streams, connections it closed) left channel work on the main loop, and a
// channel with work queued holds itself, its connection and the provider's
// parts until that work ran. Bounded as DrainStopped is.
void DrainUntilQuiet(const std::vector<boost::asio::io_service*>& services);

}  // namespace provider_detail

}  // namespace ozn
