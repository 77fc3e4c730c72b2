// Watches the two local daemons the agent depends on, the store and the node
// proxy: one echo each per tick, a connected flag per daemon, and each change
// of a flag handed to the switch-property converter (kind 1 store, kind 2
// node proxy), which turns them into the session state the port-control
// module hears.
//
// A daemon is connected at a tick that finds an answer (for the store, also
// a store transaction) within the timeout and, when a ping was due, could
// send it; disconnected at a tick that finds the timeout passed or could not
// send a due ping. While a ping is outstanding no other is sent.
//
// Concurrency contract:
// - One recursive mutex guards every member. The tick (on the agent's timer
//   io service) holds it throughout, including the calls into the store
//   client and the converter: the lock order is monitor, then store client
//   or converter.
// - Every callback the monitor hands out (keeper, stub creation, stream
//   down, echo completions, stub retry) holds a counted reference, so the
//   monitor outlives each of them. The cycles this makes (keeper, stub,
//   timers held by the monitor) end at ResetStub.
// - After ResetStub returns no tick runs and the converter hears nothing
//   more; late completions only touch the monitor's own state, and a stub
//   created after the reset is dropped.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agents/config/health/daemon_health_listener.h"
#include "agents/config/runtime/async_timer.h"
#include "common/core/ref_counted.h"
#include "common/core/retry.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/status.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
class Timer;
class TimerFactory;
namespace rpc {
class AsioOznRpcProvider;
}
}  // namespace ozn

namespace CfgAgent {

class VelkdbClient;

// First tick after Start, later ticks after the end of the previous one, and
// how long a daemon may stay silent.
struct DaemonHealthTiming {
  std::chrono::milliseconds firstTick{1000};
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds timeout{60000};
};

class DaemonHealthMonitor : public ozn::RefCounted<DaemonHealthMonitor, ozn::IRefCountable> {
 public:
  static constexpr uint32_t KIND_STORE = 1;
  static constexpr uint32_t KIND_PROXY = 2;

  using Timing = DaemonHealthTiming;

  using EchoCallback = std::function<void(const std::string&, const ozn::rpc::Status&)>;
  using Stub = talvor::ozn::daemon::DaemonHealth::Stub;

  // The proxy endpoint is the node proxy's local RPC endpoint unless given.
  DaemonHealthMonitor(IDaemonHealthListener* converter, VelkdbClient* storeClient, ozn::AsioOznProvider* provider,
                      const std::string& proxyEndpoint = std::string(), const Timing& timing = Timing{});
  ~DaemonHealthMonitor() override;

  void Start();
  // Drops the stub, the keeper and both timers (the pending tick and stub
  // retry are cancelled); the flags keep their last values.
  void ResetStub();

  void OnRpcConnect(const ozn::rpc::ConnectionInfo& info);
  void OnRpcClose();
  void OnRpcFailure();
  void RquestDaemonHealthStub();
  void SetDaemonHealthStub(const boost::optional<Stub>& stub, ozn::rpc::StubCreationStatus status);
  void OnStreamDown(ozn::rpc::CloseReason reason);
  void VelkdbEchoCB(const std::string& reply, const ozn::rpc::Status& status);
  void OznProxyEchoCB(const std::string& reply, const ozn::rpc::Status& status);
  void DaemonHealthTimerCB();

  // For diagnostics and tests.
  bool StoreConnected() const;
  bool ProxyConnected() const;
  bool HasStub() const;
  uint64_t Ticks() const;

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  using Clock = std::chrono::steady_clock;
  using HealthTimer = AsyncTimer<DaemonHealthMonitor>;

  class EchoResponseObserver;

  boost::shared_ptr<HealthTimer> healthTimer_;
  boost::intrusive_ptr<IDaemonHealthListener> converter_;
  boost::intrusive_ptr<VelkdbClient> storeClient_;
  Clock::time_point lastStoreAnswer_{};
  bool storeConnected_ = false;
  EchoCallback storeEchoCallback_;
  const std::string proxyEndpoint_;
  ozn::rpc::AsioOznRpcProvider* rpc_ = nullptr;
  boost::optional<ozn::rpc::ConnectionKeeper> keeper_;
  ozn::TimerFactory* timers_ = nullptr;
  boost::shared_ptr<ozn::Timer> stubRetryTimer_;
  boost::optional<Stub> proxyStub_;
  ozn::RetryPolicy stubRetryPolicy_;
  Clock::time_point lastProxyAnswer_{};
  EchoCallback proxyEchoCallback_;
  bool proxyConnected_ = false;
  mutable std::recursive_mutex mutex_;
  int storeEchoState_ = 0;  // 0 idle, 1 ping sent, 2 answered
  int proxyEchoState_ = 0;
  const Timing timing_;
  bool reset_ = false;
  uint64_t ticks_ = 0;
};

}  // namespace CfgAgent
