/*
 * Wires up the dispatchers, timers, metric registry, network provider and RPC provider of a
 * process and runs its main loop. The internal thread works from construction to destruction,
 * while Run and RunAsync give the main dispatcher its threads until a stop. Signal and time-out
 * handlers hold a weak pointer to the impl and end in the same stop() a caller uses; the mutex
 * guards running, signals and run_timeout. Tear-down joins the main threads, shuts the parts down,
 * joins the internal thread and runs leftover handlers on the destroying thread before it frees
 * the RPC and network providers.
 */
#include "rpc/daemon/asio_ozn_provider.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/system_error.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/library_log_level.h"
#include "common/metrics/registry.h"
#include "common/metrics/registry_builder.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/post_init.h"
#include "rpc/net/net_provider.h"

namespace ozn {

namespace {

constexpr std::chrono::nanoseconds kKeepAlivePeriod{60'000'000'000};
// One budget for a whole DrainUntilQuiet call, shared by its services and turns.
constexpr size_t kMaxDrainedHandlers = 100000;

// "true"/"false", "1"/"0"; anything else reads as nothing.
boost::optional<bool> ReadBool(const std::string& text) {
  // The match is exact and case-sensitive: "True" gives none, and the constructor then keeps the
  // value from the caller's Options.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return boost::none;
}

}  // namespace

class AsioOznProvider::impl : public boost::enable_shared_from_this<AsioOznProvider::impl> {
 public:
  impl(const Options& options, const boost::property_tree::ptree& config);
  ~impl();

  void Init(const boost::property_tree::ptree& config);
  void run(bool async, uint64_t threads, std::chrono::milliseconds timeout);
  void stop(bool force, bool wait);

  static void OnSignal(const boost::weak_ptr<impl>& weak, const boost::system::error_code& error, int signal);
  static void OnTimeout(const boost::weak_ptr<impl>& weak);

  Options options;
  // Each dispatcher is declared before its timer factory, which is constructed from that
  // dispatcher's service.
  AsioDispatcher main_dispatcher;
  AsioTimerFactory main_timers;
  AsioDispatcher internal_dispatcher;
  AsioTimerFactory internal_timers;
  boost::shared_ptr<Timer> keep_alive;
  metrics::MetricRegistry registry;
  std::unique_ptr<net::AsioOznNetProvider> net;
  std::unique_ptr<rpc::AsioOznRpcProvider> rpc;
  std::mutex mutex;
  // Set by run and cleared by stop or the destructor, under mutex.
  bool running = false;
  boost::shared_ptr<Timer> run_timeout;
  // Made anew by each run that handles signals. Resetting it cancels the pending wait, whose
  // handler is then queued with operation_canceled.
  std::unique_ptr<boost::asio::signal_set> signals;
};

AsioOznProvider::impl::impl(const Options& opts, const boost::property_tree::ptree& config)
    : options(opts),
      main_dispatcher(opts.io_service),
      main_timers(main_dispatcher.service()),
      internal_timers(internal_dispatcher.service()) {
  std::lock_guard<std::mutex> lock(mutex);
  // Changes this object's own copy, so the configured value wins over the caller's and options()
  // reports the result.
  if (auto text = config.get_optional<std::string>("provider.stop_on_signals")) {
    if (auto value = ReadBool(*text)) options.stop_on_signals = *value;
  }
  // This thread runs until the destructor; stop() leaves it alone. The main dispatcher gets no
  // thread before run.
  internal_dispatcher.RunAsync(1);
  try {
    keep_alive = internal_timers.ScheduleRepeated(
        kKeepAlivePeriod, [] { OZN_CORE_LOG(OZN_DEBUG).put("AsioOznProvider: is alive"); },
        TimerOptions::Default);
    provider_detail::BuildRegistry(registry, internal_timers, internal_dispatcher.service(), config);
    net.reset(new net::AsioOznNetProvider(main_dispatcher, internal_dispatcher, internal_timers, registry));
    // Built on the network provider's transport, so net is made first here and freed last in the
    // destructor.
    rpc.reset(new rpc::AsioOznRpcProvider(main_dispatcher, internal_dispatcher, internal_timers, registry,
                                          net->transport()));
    // The "rpc" publishers need the RPC provider, so they join the running
    // registry only now.
    metrics::RegistryPostInitConfigure(registry, internal_timers, *rpc, config);
  } catch (...) {
    // The members built so far go in reverse order; the internal thread
    // must end before the timers and registry it serves.
    registry.Shutdown();
    if (net) net->Shutdown();
    keep_alive.reset();
    internal_dispatcher.StopAndWait(false);
    net.reset();
    throw;
  }
}

AsioOznProvider::impl::~impl() {
  OZN_CORE_LOG(OZN_TRACE).put("AsioOznProvider: is being destroyed");
  try {
    // Holding the lock across the join below cannot block a signal or time-out handler: one that
    // locked its weak pointer keeps this object alive, so the destructor has not started, and one
    // that comes later finds the pointer expired and never reaches the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (running) {
      signals.reset();
      run_timeout.reset();
      running = false;
    }
    // Needed even when nothing is running, since a stop() without wait has joined no thread.
    main_dispatcher.StopAndWait(true);
    registry.Shutdown();
    rpc->Shutdown();
    net->Shutdown();
    provider_detail::DrainStopped(main_dispatcher.service());
    keep_alive.reset();
    internal_dispatcher.StopAndWait(false);
    // What the I/O thread queued after the first drain runs now, before the
    // channels it concerns lose their provider.
    provider_detail::DrainUntilQuiet({&main_dispatcher.service(), &internal_dispatcher.service()});
    rpc.reset();
    net.reset();
  } catch (...) {
    // A destructor is noexcept by default, so no exception may leave it.
    rpc::AbortOnException("~impl");
  }
}

void AsioOznProvider::impl::run(bool async, uint64_t threads, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  if (running) {
    OZN_CORE_LOG(OZN_ERROR).tag("errorCode:CMNLIB100").put("AsioOznProvider: can't run - already running");
    return;
  }
  // Handlers get a weak pointer because they can still be queued when the provider is destroyed; a
  // shared one would keep it alive from inside its own queue.
  boost::weak_ptr<impl> weak(shared_from_this());
  if (options.stop_on_signals) {
    OZN_CORE_LOG(OZN_DEBUG).put("AsioOznProvider: setting up signal handlers");
    // Filled as a local first: when an add fails, the throw leaves signals and running as they
    // were.
    auto set = std::make_unique<boost::asio::signal_set>(main_dispatcher.service());
    boost::system::error_code error;
    set->add(SIGINT, error);
    if (error) throw boost::system::system_error(error, "add");
    set->add(SIGTERM, error);
    if (error) throw boost::system::system_error(error, "add");
    signals = std::move(set);
    // One wait takes one signal, which is enough because that signal ends the run.
    signals->async_wait([weak](const boost::system::error_code& e, int signal) { OnSignal(weak, e, signal); });
  }
  // Called in both branches after running is set, so the time-out's stop() finds a run to end.
  // 1500 ms is scheduled as 1'500'000'000 ns; zero or less schedules nothing.
  auto schedule_timeout = [&] {
    if (timeout.count() > 0) {
      run_timeout = main_timers.Schedule(std::chrono::nanoseconds(timeout), [weak] { OnTimeout(weak); });
    }
  };
  if (async) {
    // A signal may be handled as soon as these threads start; its stop() then waits for the mutex
    // held here and sees running already true.
    main_dispatcher.RunAsync(threads);
    running = true;
    schedule_timeout();
    return;
  }
  // Set before the lock is released. Run blocks this thread, and the stop() that ends it needs the
  // lock.
  running = true;
  schedule_timeout();
  lock.unlock();
  main_dispatcher.Run(threads);
}

void AsioOznProvider::impl::stop(bool force, bool wait) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
      OZN_CORE_LOG(OZN_WARNING).put("AsioOznProvider: can't stop - not running");
      return;
    }
    signals.reset();
    run_timeout.reset();
    // With wait the stop is forced whatever the caller passed: StopAndWait(false) acts as
    // StopAndWait(true).
    main_dispatcher.Stop(wait ? true : force);
    running = false;
  }
  // Joined outside the lock: a time-out handler already running on a main
  // thread takes the lock before it ends, so joining under it would hang.
  if (wait) main_dispatcher.StopAndWait(true);
}

void AsioOznProvider::impl::OnSignal(const boost::weak_ptr<impl>& weak, const boost::system::error_code& error,
                                     int signal) {
  // Looked at before the error, since a wait cancelled by the destructor can be delivered while it
  // drains, when the pointer has expired.
  boost::shared_ptr<impl> self = weak.lock();
  if (!self) {
    OZN_CORE_LOG(OZN_WARNING).put("AsioOznProvider: ignoring signal handler - already destroyed");
    return;
  }
  // The normal result of stop() resetting the signal set, not a failure.
  if (error == boost::system::errc::operation_canceled) {
    OZN_CORE_LOG(OZN_DEBUG)
        .put("AsioOznProvider: ignoring signal handler (status: %i - %s)", error.value(), error.message().c_str());
    return;
  }
  if (error) {
    OZN_CORE_LOG(OZN_ERROR)
        .tag("errorCode:CMNLIB102")
        .put("AsioOznProvider: failed to set signal handler %i-%s", error.value(), error.message().c_str());
    return;
  }
  OZN_CORE_LOG(OZN_WARNING).put("AsioOznProvider: got signal %i", signal);
  // Does not wait: this runs on a main dispatcher thread, which cannot join itself.
  self->stop(true, false);
}

void AsioOznProvider::impl::OnTimeout(const boost::weak_ptr<impl>& weak) {
  boost::shared_ptr<impl> self = weak.lock();
  if (!self) {
    OZN_CORE_LOG(OZN_WARNING).put("AsioOznProvider: ignoring signal handler - already destroyed");
    return;
  }
  OZN_CORE_LOG(OZN_INFO).put("AsioOznProvider: run timeout");
  self->stop(true, false);
}

namespace provider_detail {

void BuildRegistry(metrics::MetricRegistry& registry, TimerFactory& timers, boost::asio::io_service& service,
                   const boost::property_tree::ptree& config) {
  metrics::MetricRegistryBuilder builder(timers);
  builder.set_io_service(&service);
  // Without a "metrics" child the registry is built from the timers and io service alone.
  if (auto subtree = config.get_child_optional("metrics")) builder.from_config(*subtree);
  registry = builder;
}

void DrainStopped(boost::asio::io_service& service) { DrainUntilQuiet({&service}); }

// Each turn polls every service until it is empty, and another turn follows if any handler ran.
// With services A and B, if the last handler of B posts to A, the second turn runs that one and
// the third finds nothing and ends the loop. poll_one never blocks, so timers not yet due are left
// waiting. An exception from a handler passes to the caller.
void DrainUntilQuiet(const std::vector<boost::asio::io_service*>& services) {
  size_t total = 0;
  for (bool ran = true; ran && total < kMaxDrainedHandlers;) {
    ran = false;
    for (boost::asio::io_service* service : services) {
      // A stopped io service runs nothing until restarted, and poll_one stops it again when it
      // finds no work left, so this is repeated each turn.
      service->restart();
      while (total < kMaxDrainedHandlers && service->poll_one()) {
        ++total;
        ran = true;
      }
    }
  }
}

}  // namespace provider_detail

AsioOznProvider::AsioOznProvider(const Options& options)
    : AsioOznProvider(options, boost::property_tree::ptree()) {}

AsioOznProvider::AsioOznProvider(const boost::property_tree::ptree& config)
    : AsioOznProvider(Options(), config) {}

AsioOznProvider::AsioOznProvider(const Options& options, const boost::property_tree::ptree& config) {
  OZN_CORE_LOG(OZN_DEBUG).put("AsioOznProvider: initializing...");
  // shared_from_this in run works only once this shared_ptr owns the impl, so signals and
  // time-outs are set up there and not in the impl's constructor.
  impl_.reset(new impl(options, config));
  OZN_CORE_LOG(OZN_INFO).put("AsioOznProvider: successfully initialized");
}

// The references from these accessors are valid until the provider is destroyed.
AsioDispatcher& AsioOznProvider::dispatcher() { return impl_->main_dispatcher; }
TimerFactory& AsioOznProvider::timers() { return impl_->main_timers; }
AsioDispatcher& AsioOznProvider::internal_dispatcher() { return impl_->internal_dispatcher; }
TimerFactory& AsioOznProvider::internal_timers() { return impl_->internal_timers; }
metrics::MetricRegistry& AsioOznProvider::metrics() { return impl_->registry; }
net::AsioOznNetProvider& AsioOznProvider::net() { return *impl_->net; }
rpc::AsioOznRpcProvider& AsioOznProvider::rpc() { return *impl_->rpc; }
const AsioOznProvider::Options& AsioOznProvider::options() const { return impl_->options; }

// A zero time-out means none, so only a stop or a handled signal ends this run.
void AsioOznProvider::Run(uint64_t threads) { impl_->run(false, threads, std::chrono::milliseconds(0)); }
void AsioOznProvider::RunFor(std::chrono::milliseconds timeout, uint64_t threads) {
  impl_->run(false, threads, timeout);
}
void AsioOznProvider::RunAsync(uint64_t threads) { impl_->run(true, threads, std::chrono::milliseconds(0)); }
void AsioOznProvider::Stop(bool force) { impl_->stop(force, false); }
void AsioOznProvider::StopAndWait(bool force) { impl_->stop(force, true); }

}  // namespace ozn
