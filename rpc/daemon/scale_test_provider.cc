/*
 * Runs many RPC peers in one process by pairing each user-event dispatcher with a network group
 * that has its own thread. CreateDispatchers appends the pairs, CreateRpcPackage builds RPC
 * providers over them in rotation, and run starts the user dispatchers together with the main one.
 * The group threads and the internal thread work from construction on, independent of run and
 * stop. One mutex guards the vectors, the rotation index and the running state. Tear-down joins
 * the user and main threads, shuts the providers down, joins the I/O threads, drains the queues
 * and only then frees RPC providers before groups.
 */
#include "rpc/daemon/scale_test_provider.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/library_log_level.h"
#include "common/metrics/registry.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tls_security.h"

namespace ozn {

namespace {

constexpr std::chrono::nanoseconds kKeepAlivePeriod{60'000'000'000};

// A dispatcher the user's events of one peer run on, with its own timers.
// Started by Run/RunAsync, not when made.
struct UserEventDispatcher {
  // Declared before timers, whose initializer uses this dispatcher's service.
  AsioDispatcher dispatcher;
  AsioTimerFactory timers{dispatcher.service()};
};

}  // namespace

// The network side of one peer: its own dispatcher thread, timers, metric
// registry and network provider, serving one user-event dispatcher.
class NetProviderGroup {
 public:
  // The group's thread runs as soon as the group exists, while user may still be unstarted: events
  // for it stay queued until run. The user dispatcher is not owned and must outlive the group.
  NetProviderGroup(Dispatcher& user, const boost::property_tree::ptree& tree)
      : timers_(dispatcher_.service()), user_(user) {
    dispatcher_.RunAsync(1);
    provider_detail::BuildRegistry(registry_, timers_, dispatcher_.service(), tree);
    net_.reset(new net::AsioOznNetProvider(user_, dispatcher_, timers_, registry_));
  }

  ~NetProviderGroup() {
    Stop();
    net_.reset();
  }

  // Shuts the network side down and joins its thread; once is enough.
  void Stop() {
    // The impl's destructor calls Stop before its last drain and the group's own destructor calls
    // it again, so the second call must do nothing.
    if (stopped_) return;
    stopped_ = true;
    registry_.Shutdown();
    net_->Shutdown();
    // Joined last, so the thread is still there to serve the registry and network provider while
    // they shut down.
    dispatcher_.StopAndWait(false);
  }

  AsioDispatcher& dispatcher() { return dispatcher_; }
  TimerFactory& timers() { return timers_; }
  metrics::MetricRegistry& registry() { return registry_; }
  net::AsioOznNetProvider& net() { return *net_; }

 private:
  AsioDispatcher dispatcher_;
  AsioTimerFactory timers_;
  Dispatcher& user_;
  metrics::MetricRegistry registry_;
  std::unique_ptr<net::AsioOznNetProvider> net_;
  bool stopped_ = false;
};

class ScaleTestAsioOznProvider::impl : public boost::enable_shared_from_this<ScaleTestAsioOznProvider::impl> {
 public:
  impl(const Options& options, const boost::property_tree::ptree& config);
  ~impl();

  void CreateDispatchers(size_t count, const boost::property_tree::ptree& tree);
  RpcPackage CreateRpcPackage();
  void run(bool async, uint64_t threads, std::chrono::milliseconds timeout);
  void stop(bool force, bool wait);
  static void OnTimeout(const boost::weak_ptr<impl>& weak);

  Options options;
  AsioDispatcher main_dispatcher;
  // Entry i here belongs to entry i of groups: CreateDispatchers appends to both, and
  // CreateRpcPackage uses one index for both.
  std::vector<std::shared_ptr<UserEventDispatcher>> user_dispatchers;
  // Index of the pair the next RPC provider is built on. It stays below the number of dispatchers,
  // which only grows.
  uint32_t turn = 0;
  AsioTimerFactory main_timers;
  AsioDispatcher internal_dispatcher;
  AsioTimerFactory internal_timers;
  boost::shared_ptr<Timer> keep_alive;
  metrics::MetricRegistry registry;
  std::unique_ptr<net::AsioOznNetProvider> net;
  // Owns each provider handed out in an RpcPackage, which holds mere references, until the
  // destructor.
  std::vector<std::shared_ptr<rpc::AsioOznRpcProvider>> rpc_providers;
  std::vector<std::shared_ptr<NetProviderGroup>> groups;
  std::mutex mutex;
  bool running = false;
  boost::shared_ptr<Timer> run_timeout;
};

ScaleTestAsioOznProvider::impl::impl(const Options& opts, const boost::property_tree::ptree& config)
    : options(opts),
      main_dispatcher(opts.io_service),
      main_timers(main_dispatcher.service()),
      internal_timers(internal_dispatcher.service()) {
  std::lock_guard<std::mutex> lock(mutex);
  internal_dispatcher.RunAsync(1);
  try {
    keep_alive = internal_timers.ScheduleRepeated(
        kKeepAlivePeriod, [] { OZN_CORE_LOG(OZN_DEBUG).put("ScaleTestAsioOznProvider: is alive"); },
        TimerOptions::Default);
    provider_detail::BuildRegistry(registry, internal_timers, internal_dispatcher.service(), config);
    net.reset(new net::AsioOznNetProvider(main_dispatcher, internal_dispatcher, internal_timers, registry));
  } catch (...) {
    // The network provider is the last step, so when anything throws there is none to shut down;
    // only the registry, the timer and the thread have to go.
    registry.Shutdown();
    keep_alive.reset();
    internal_dispatcher.StopAndWait(false);
    throw;
  }
}

ScaleTestAsioOznProvider::impl::~impl() {
  OZN_CORE_LOG(OZN_TRACE).put("ScaleTestAsioOznProvider: is being destroyed");
  try {
    // A time-out handler cannot be waiting for this lock: while it holds the object through its
    // locked weak pointer, the destructor does not start.
    std::lock_guard<std::mutex> lock(mutex);
    if (running) {
      run_timeout.reset();
      running = false;
    }
    // Done whether or not a run is active, since a stop() without wait joins nothing. From here on
    // no thread runs user or main callbacks, so the drains below may run them on this thread.
    for (auto& user : user_dispatchers) user->dispatcher.StopAndWait(true);
    main_dispatcher.StopAndWait(true);
    // The groups' threads and the internal thread are still running during these shut-downs.
    registry.Shutdown();
    for (auto& rpc : rpc_providers) rpc->Shutdown();
    net->Shutdown();
    for (auto& user : user_dispatchers) provider_detail::DrainStopped(user->dispatcher.service());
    provider_detail::DrainStopped(main_dispatcher.service());
    keep_alive.reset();
    internal_dispatcher.StopAndWait(false);
    // The groups' I/O threads go on reading until they are joined: only
    // then is all their channel work queued, and run here.
    std::vector<boost::asio::io_service*> services{&main_dispatcher.service(), &internal_dispatcher.service()};
    for (auto& group : groups) {
      group->Stop();
      services.push_back(&group->dispatcher().service());
    }
    for (auto& user : user_dispatchers) services.push_back(&user->dispatcher.service());
    provider_detail::DrainUntilQuiet(services);
    // The RPC providers go before the groups whose dispatchers, timers and
    // network transports they use.
    rpc_providers.clear();
    groups.clear();
    net.reset();
  } catch (...) {
    // A destructor must not let an exception out, and a half-finished tear-down cannot be resumed.
    std::abort();
  }
}

// May be called repeatedly; new pairs are added after the existing ones. run starts the user
// dispatchers that exist when it is called, so pairs are to be created before it: one added during
// a run gets no thread for its user events from that run.
void ScaleTestAsioOznProvider::impl::CreateDispatchers(size_t count, const boost::property_tree::ptree& tree) {
  OZN_CORE_LOG(OZN_INFO).put("ScaleTestAsioOznProvider: creating %zu dispatchers", count);
  std::lock_guard<std::mutex> lock(mutex);
  user_dispatchers.reserve(user_dispatchers.size() + count);
  groups.reserve(groups.size() + count);
  for (size_t i = 0; i < count; ++i) {
    auto user = std::make_shared<UserEventDispatcher>();
    // Stored in a vector that the destructor never clears, so the user dispatcher outlives the
    // group that refers to it.
    user_dispatchers.push_back(user);
    groups.push_back(std::make_shared<NetProviderGroup>(user->dispatcher, tree));
  }
}

ScaleTestAsioOznProvider::RpcPackage ScaleTestAsioOznProvider::impl::CreateRpcPackage() {
  OZN_CORE_LOG(OZN_DEBUG).put("ScaleTestAsioOznProvider: creating rpc provider");
  std::lock_guard<std::mutex> lock(mutex);
  if (user_dispatchers.empty()) throw std::logic_error("ScaleTestAsioOznProvider: no dispatchers to create on");
  // With three pairs, successive calls use 0, 1, 2 and then 0 again, since (2 + 1) % 3 is 0. A
  // fourth provider therefore shares the dispatchers, registry and transport of the first.
  const uint32_t i = turn;
  turn = static_cast<uint32_t>((i + 1) % user_dispatchers.size());
  UserEventDispatcher& user = *user_dispatchers[i];
  NetProviderGroup& group = *groups[i];
  // User callbacks go to the peer's user dispatcher and internal work to the group's thread; the
  // main dispatcher and main network provider take no part.
  auto rpc = std::make_shared<rpc::AsioOznRpcProvider>(user.dispatcher, group.dispatcher(), group.timers(),
                                                       group.registry(), group.net().transport());
  rpc_providers.push_back(rpc);
  return RpcPackage{user.dispatcher, user.timers, *rpc};
}

void ScaleTestAsioOznProvider::impl::run(bool async, uint64_t threads, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  if (running) {
    OZN_CORE_LOG(OZN_ERROR).tag("errorCode:CMNLIB100").put("ScaleTestAsioOznProvider: can't run - already running");
    return;
  }
  // The time-out handler can still be queued when the provider is destroyed, so it must not own
  // the object.
  boost::weak_ptr<impl> weak(shared_from_this());
  auto schedule_timeout = [&] {
    if (timeout.count() > 0) {
      run_timeout = main_timers.Schedule(std::chrono::nanoseconds(timeout), [weak] { OnTimeout(weak); });
    }
  };
  if (async) {
    // threads goes to each dispatcher separately: three user dispatchers plus the main one with
    // threads = 2 ask for 8 in all.
    for (auto& user : user_dispatchers) user->dispatcher.RunAsync(threads);
    main_dispatcher.RunAsync(threads);
    running = true;
    schedule_timeout();
    return;
  }
  // Both are done before the lock is released, so a stop() or time-out that comes once the loop
  // runs finds the run marked active.
  running = true;
  schedule_timeout();
  // Copied because CreateDispatchers may grow the member vector once the lock is released, which
  // would invalidate an iteration over it.
  std::vector<std::shared_ptr<UserEventDispatcher>> users = user_dispatchers;
  lock.unlock();
  for (auto& user : users) user->dispatcher.RunAsync(threads);
  // Blocks the caller until the main dispatcher stops; the user dispatchers run on threads of
  // their own meanwhile.
  main_dispatcher.Run(threads);
}

void ScaleTestAsioOznProvider::impl::stop(bool force, bool wait) {
  std::vector<std::shared_ptr<UserEventDispatcher>> users;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
      OZN_CORE_LOG(OZN_WARNING).put("ScaleTestAsioOznProvider: can't stop - not running");
      return;
    }
    run_timeout.reset();
    // Copied under the lock so that the joins below can go through the list without it.
    users = user_dispatchers;
    if (!wait) {
      for (auto& user : users) user->dispatcher.Stop(force);
      main_dispatcher.Stop(force);
    }
    // Cleared before any join, so a time-out handler that gets the lock meanwhile finds nothing to
    // stop and returns, letting its thread end.
    running = false;
  }
  // Joined outside the lock: a time-out handler on a main thread takes it.
  if (wait) {
    // The force argument is not used on this path: waiting always stops by force.
    for (auto& user : users) user->dispatcher.StopAndWait(true);
    main_dispatcher.StopAndWait(true);
  }
}

void ScaleTestAsioOznProvider::impl::OnTimeout(const boost::weak_ptr<impl>& weak) {
  boost::shared_ptr<impl> self = weak.lock();
  if (!self) {
    OZN_CORE_LOG(OZN_WARNING).put("ScaleTestAsioOznProvider: ignoring signal handler - already destroyed");
    return;
  }
  OZN_CORE_LOG(OZN_INFO).put("ScaleTestAsioOznProvider: run timeout");
  // Does not wait, because this handler runs on a main dispatcher thread and would have to join
  // itself.
  self->stop(true, false);
}

ScaleTestAsioOznProvider::ScaleTestAsioOznProvider(const Options& options)
    : ScaleTestAsioOznProvider(options, boost::property_tree::ptree()) {}

ScaleTestAsioOznProvider::ScaleTestAsioOznProvider(const boost::property_tree::ptree& config)
    : ScaleTestAsioOznProvider(Options(), config) {}

ScaleTestAsioOznProvider::ScaleTestAsioOznProvider(const Options& options, const boost::property_tree::ptree& config) {
  OZN_CORE_LOG(OZN_DEBUG).put("ScaleTestAsioOznProvider: initializing...");
  // run needs the impl to be owned by this shared_ptr for shared_from_this. If the constructor
  // throws, impl_ stays empty and the exception reaches the caller.
  impl_.reset(new impl(options, config));
  OZN_CORE_LOG(OZN_INFO).put("ScaleTestAsioOznProvider: successfully initialized");
}

// These four give the main parts; a peer's own dispatcher, timers and RPC provider come from
// CreateRpcPackage.
AsioDispatcher& ScaleTestAsioOznProvider::dispatcher() { return impl_->main_dispatcher; }
TimerFactory& ScaleTestAsioOznProvider::timers() { return impl_->main_timers; }
metrics::MetricRegistry& ScaleTestAsioOznProvider::metrics() { return impl_->registry; }
net::AsioOznNetProvider& ScaleTestAsioOznProvider::net() { return *impl_->net; }

void ScaleTestAsioOznProvider::CreateDispatchers(size_t count, const boost::property_tree::ptree& tree) {
  impl_->CreateDispatchers(count, tree);
}

ScaleTestAsioOznProvider::RpcPackage ScaleTestAsioOznProvider::CreateRpcPackage() {
  return impl_->CreateRpcPackage();
}

void ScaleTestAsioOznProvider::BindSecurityContext(const std::string& name,
                                                   const boost::intrusive_ptr<net::NetSecurityContext>& context) {
  // Reaches just the groups that exist now: pairs created later need another call, and with no
  // groups this does nothing. The lock keeps CreateDispatchers from growing the vector during the
  // loop.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& group : impl_->groups) group->net().security_manager().reset_client_context(name, context);
}

// Zero means no time-out, so this returns only after a stop.
void ScaleTestAsioOznProvider::Run(uint64_t threads) { impl_->run(false, threads, std::chrono::milliseconds(0)); }
void ScaleTestAsioOznProvider::RunFor(std::chrono::milliseconds timeout, uint64_t threads) {
  impl_->run(false, threads, timeout);
}
void ScaleTestAsioOznProvider::RunAsync(uint64_t threads) { impl_->run(true, threads, std::chrono::milliseconds(0)); }
void ScaleTestAsioOznProvider::Stop(bool force) { impl_->stop(force, false); }
void ScaleTestAsioOznProvider::StopAndWait(bool force) { impl_->stop(force, true); }

}  // namespace ozn
