/*
 * Decides on a self re-arming timer tick whether the store and the node proxy are reachable, and
 * tells the listener when that changes. Start sets up the proxy connection, the echo callbacks and
 * the timer; a proxy connection leads to a stub request, with a timed retry on failure, and the
 * tick pings the proxy through that stub. Echo completions note the time of a good answer and free
 * the slot for the next ping, leaving flag changes to the tick. ResetStub raises reset_, which the
 * tick and the stub paths test before going on.
 */
#include "agents/config/health/daemon_health_monitor.h"

#include "agents/config/runtime/constants.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/velkdb_client.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace CfgAgent {

namespace {

constexpr const char* kStubClient = "cfg-agent";

// A 5000 ms period becomes 5000000. The count must not be negative, since the unsigned cast would
// turn it into a huge wait.
uint64_t Micros(std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * 1000u; }

}  // namespace

// One proxy echo; deletes itself at its CallStatus. Holds the monitor
// through the callback it was given.
class DaemonHealthMonitor::EchoResponseObserver : public ozn::rpc::CallObserver<talvor::ozn::daemon::EchoMsg> {
 public:
  explicit EchoResponseObserver(EchoCallback callback) : callback_(std::move(callback)) {}
  // Keeps the text until CallStatus, which hands it on together with the outcome; a call that ends
  // without a message hands on an empty string.
  void Next(const talvor::ozn::daemon::EchoMsg& message) override {
    reply_ = message.msg();
    CFGAGENT_LOG(LEVEL_DEBUG, "DaemonHealthMonitor: received nodeproxyd echo response");
  }
  void CallStatus(const ozn::rpc::Status& status) override {
    if (callback_) callback_(reply_, status);
    // Must come last, and needs an object made with new. It also drops the callback's counted
    // reference, which may be the last one to the monitor.
    delete this;
  }

 private:
  std::string reply_;
  const EchoCallback callback_;
};

// A null provider leaves rpc_ and timers_ null: Start builds no keeper and no stub is requested,
// while the store is still watched. Both are plain pointers, so what they point to has to outlive
// its use here.
DaemonHealthMonitor::DaemonHealthMonitor(IDaemonHealthListener* converter, VelkdbClient* storeClient,
                                         ozn::AsioOznProvider* provider, const std::string& proxyEndpoint,
                                         const Timing& timing)
    : converter_(converter),
      storeClient_(storeClient),
      proxyEndpoint_(proxyEndpoint.empty() ? std::string(NODE_PROXY_RPC_ENDPOINT) : proxyEndpoint),
      rpc_(provider ? &provider->rpc() : nullptr),
      timers_(provider ? &provider->timers() : nullptr),
      stubRetryPolicy_(std::chrono::milliseconds(5000)),
      timing_(timing) {}

// Defined here because releasing storeClient_ needs the complete VelkdbClient type, which the
// header only forward declares.
DaemonHealthMonitor::~DaemonHealthMonitor() = default;

void DaemonHealthMonitor::Start() {
  boost::intrusive_ptr<DaemonHealthMonitor> self(this);
  Lock lock(mutex_);
  // Lets a monitor that was reset be started again.
  reset_ = false;
  if (rpc_) {
    const ozn::RetryPolicy retry(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                                 ozn::RetryPolicy::kUnlimitedAttempts);
    const ozn::rpc::ReconnectPolicy reconnect(ozn::rpc::ReconnectPolicy::Reconnect, ozn::RetryPolicy());
    keeper_ = rpc_->NewConnectionKeeperBuilder(ozn::net::Endpoint(proxyEndpoint_))
                  .setRetryPolicy(retry)
                  .setReconnectPolicy(reconnect)
                  .setConnectCallback([self](const ozn::rpc::ConnectionInfo& info) { self->OnRpcConnect(info); })
                  .setCloseCallback([self](const ozn::net::Endpoint&, ozn::rpc::CloseReason) { self->OnRpcClose(); })
                  .setFailureCallback([self](ozn::rpc::ConnectionKeeper::FailureReason) { self->OnRpcFailure(); })
                  .build();
  }
  healthTimer_.reset(new HealthTimer(GetIoService(), &DaemonHealthMonitor::DaemonHealthTimerCB, this));
  storeEchoCallback_ = [self](const std::string& reply, const ozn::rpc::Status& status) {
    self->VelkdbEchoCB(reply, status);
  };
  proxyEchoCallback_ = [self](const std::string& reply, const ozn::rpc::Status& status) {
    self->OznProxyEchoCB(reply, status);
  };
  if (keeper_) keeper_->Connect();
  // Silence is measured from here, so a daemon that has not answered yet gets a full timeout
  // first. With the default timing the first tick comes after 1 s, well inside the 60 s.
  lastStoreAnswer_ = Clock::now();
  lastProxyAnswer_ = lastStoreAnswer_;
  healthTimer_->Start(Micros(timing_.firstTick));
}

void DaemonHealthMonitor::ResetStub() {
  boost::shared_ptr<HealthTimer> timer;
  boost::shared_ptr<ozn::Timer> retry;
  boost::optional<Stub> stub;
  {
    Lock lock(mutex_);
    reset_ = true;
    stub = std::move(proxyStub_);
    // Moving from a boost::optional leaves it engaged, so without this reset HasStub would still
    // report a stub.
    proxyStub_.reset();
    keeper_.reset();
    timer = std::move(healthTimer_);
    retry = std::move(stubRetryTimer_);
    // The callbacks hold this monitor: dropping them ends the cycles.
    storeEchoCallback_ = nullptr;
    proxyEchoCallback_ = nullptr;
  }
  // The handler set in SetDaemonHealthStub holds a counted reference to the monitor; putting an
  // empty one in its place lets that go.
  if (stub) stub->SetOnStreamDown(ozn::rpc::StubBase::down_handler());
  // A wait that completes now is ignored, so no tick follows the reset.
  if (timer) timer->Cancel();
  retry.reset();
}

// ---- the proxy stub -------------------------------------------------------------------

void DaemonHealthMonitor::OnRpcConnect(const ozn::rpc::ConnectionInfo& info) {
  // Asked for on each connect, since OnRpcClose and OnRpcFailure drop the former stub.
  RquestDaemonHealthStub();
  CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthMonitor: nodeproxyd rpc connection info: %1", info.to_string());
}

void DaemonHealthMonitor::RquestDaemonHealthStub() {
  {
    Lock lock(mutex_);
    // A reset may still slip in after this check; SetDaemonHealthStub tests reset_ again and
    // ignores what the request brings.
    if (!rpc_ || reset_) return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "DaemonHealthMonitor: requesting stub");
  boost::intrusive_ptr<DaemonHealthMonitor> self(this);
  // On the proxy's own endpoint: every daemon (the store too) serves this
  // service, so its name alone could pick another daemon's connection.
  rpc_->stub_factory().create<Stub>(
      kStubClient, proxyEndpoint_,
      [self](const boost::optional<Stub>& stub, ozn::rpc::StubCreationStatus status) {
        self->SetDaemonHealthStub(stub, status);
      });
}

void DaemonHealthMonitor::SetDaemonHealthStub(const boost::optional<Stub>& stub,
                                              ozn::rpc::StubCreationStatus status) {
  Lock lock(mutex_);
  if (reset_) return;
  if (status != ozn::rpc::StubCreationStatus::CREATED) {
    const int64_t delay = stubRetryPolicy_.NextDelay();
    CFGAGENT_LOG(LEVEL_DEBUG, "DaemonHealthMonitor: failed to get nodeproxyd stub to %1, retrying in %2 ms...",
                 proxyEndpoint_, delay);
    if (timers_) {
      boost::intrusive_ptr<DaemonHealthMonitor> self(this);
      // Kept in a member so that ResetStub can drop a retry that is still pending.
      stubRetryTimer_ = timers_->Schedule(std::chrono::milliseconds(delay), [self] { self->RquestDaemonHealthStub(); });
    }
    return;
  }
  proxyStub_ = stub;
  if (proxyStub_) {
    boost::intrusive_ptr<DaemonHealthMonitor> self(this);
    proxyStub_->SetOnStreamDown([self](ozn::rpc::CloseReason reason) { self->OnStreamDown(reason); });
  }
  CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthMonitor: nodeproxyd stub achieved");
}

void DaemonHealthMonitor::OnStreamDown(ozn::rpc::CloseReason reason) {
  CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthClient: stream is down (%1)", ozn::rpc::CloseReasonToCStr(reason));
  {
    Lock lock(mutex_);
    proxyStub_.reset();
    if (reset_) return;
  }
  // For these reasons no stub is requested here, and OnRpcConnect asks again once the connection
  // is back. Any other reason asks for a new stub at once.
  if (reason == ozn::rpc::CloseReason::NETWORK_ERROR || reason == ozn::rpc::CloseReason::CLOSED_BY_USER ||
      reason == ozn::rpc::CloseReason::SHUTDOWN) {
    return;
  }
  RquestDaemonHealthStub();
}

void DaemonHealthMonitor::OnRpcClose() {
  CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthMonitor: nodeproxyd rpc closed");
  Lock lock(mutex_);
  // proxyConnected_ is left alone: the next tick with a due ping finds no stub and reports the
  // loss.
  proxyStub_.reset();
}

void DaemonHealthMonitor::OnRpcFailure() {
  CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthMonitor: nodeproxyd rpc falied");
  Lock lock(mutex_);
  proxyStub_.reset();
}

// ---- echoes ---------------------------------------------------------------------------

void DaemonHealthMonitor::VelkdbEchoCB(const std::string&, const ozn::rpc::Status& status) {
  Lock lock(mutex_);
  // Set on failure too, so that the next tick pings again. A failed echo leaves lastStoreAnswer_
  // as it was, so it does not by itself disconnect the store.
  storeEchoState_ = 2;
  if (status.ok()) {
    lastStoreAnswer_ = Clock::now();
  } else {
    CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor::VelkdbEchoCB: status %1", status.ToString());
  }
}

void DaemonHealthMonitor::OznProxyEchoCB(const std::string&, const ozn::rpc::Status& status) {
  Lock lock(mutex_);
  proxyEchoState_ = 2;
  if (status.ok()) {
    lastProxyAnswer_ = Clock::now();
  } else {
    CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor::OznProxyEchoCB: status %1", status.ToString());
  }
}

void DaemonHealthMonitor::DaemonHealthTimerCB() {
  Lock lock(mutex_);
  if (reset_) return;
  ++ticks_;
  const uint64_t timeoutSeconds = static_cast<uint64_t>(timing_.timeout.count() / 1000);

  // A store transaction counts as an answer; the sub-second part is kept.
  if (storeClient_) {
    const uint64_t updated = storeClient_->GetLastUpdateTime();
    const auto answered = std::chrono::duration_cast<std::chrono::seconds>(lastStoreAnswer_.time_since_epoch());
    const uint64_t answeredSeconds = answered.count() > 0 ? static_cast<uint64_t>(answered.count()) : 0;
    // Whole seconds are compared, so GetLastUpdateTime has to count on the same steady clock. With
    // the last answer at 100.4 s and an update at 103, 3 s are added, giving 103.4 s. That can lie
    // slightly ahead of now; the difference below is then negative and no timeout is seen.
    if (updated > answeredSeconds) lastStoreAnswer_ += std::chrono::seconds(updated - answeredSeconds);
  }
  const Clock::time_point now = Clock::now();

  const bool storeTimedOut = now - lastStoreAnswer_ > timing_.timeout;
  if (storeTimedOut) {
    CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor: velkdb echo timeout (%1 sec)", timeoutSeconds);
  }
  bool storeSendFailed = false;
  // States 0 and 2 both allow a ping. With one outstanding nothing is sent and storeSendFailed
  // stays false, so the timeout alone decides.
  if (storeEchoState_ != 1) {
    if (!storeClient_ || !storeClient_->Echo("ping", storeEchoCallback_)) {
      CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor: ping velkdb failed");
      storeSendFailed = true;
    } else {
      CFGAGENT_LOG(LEVEL_DEBUG, "DaemonHealthMonitor: ping velkdb sent");
      // A completion on another thread waits for mutex_ until the tick ends, so its 2 is written
      // after this 1.
      storeEchoState_ = 1;
    }
  }
  // Handing over a ping is enough: on the first tick the flag can go up before the store has
  // answered anything.
  if (!storeSendFailed && !storeTimedOut) {
    if (!storeConnected_) {
      storeConnected_ = true;
      CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthMonitor: velkdb connected");
      if (converter_) converter_->SetDaemonHealthState(1, KIND_STORE);
    }
  } else if (storeConnected_) {
    storeConnected_ = false;
    if (converter_) converter_->SetDaemonHealthState(0, KIND_STORE);
    CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor: velkdb disconnected");
  }

  const bool proxyTimedOut = now - lastProxyAnswer_ > timing_.timeout;
  if (proxyTimedOut) {
    CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor: nodeproxyd echo timeout (%1 sec)", timeoutSeconds);
  }
  bool proxySendFailed = false;
  if (proxyEchoState_ != 1) {
    // The stub is looked at just when a ping is due. If it is lost while an echo is outstanding,
    // the flag holds until the echo completes or the timeout passes.
    if (!proxyStub_) {
      CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor: ping nodeproxyd failed");
      proxySendFailed = true;
    } else {
      talvor::ozn::daemon::EchoMsg request;
      request.set_msg("ping");
      // The observer frees itself at CallStatus, so nothing is kept or deleted here. It has its
      // own copy of the callback, which outlasts the clearing of the member in ResetStub.
      proxyStub_->Echo(request, new EchoResponseObserver(proxyEchoCallback_));
      CFGAGENT_LOG(LEVEL_DEBUG, "DaemonHealthMonitor: ping nodeproxyd sent");
      proxyEchoState_ = 1;
    }
  }
  if (!proxySendFailed && !proxyTimedOut) {
    if (!proxyConnected_) {
      proxyConnected_ = true;
      CFGAGENT_LOG(LEVEL_INFO, "DaemonHealthMonitor: nodeproxyd connected");
      if (converter_) converter_->SetDaemonHealthState(1, KIND_PROXY);
    }
  } else if (proxyConnected_) {
    proxyConnected_ = false;
    CFGAGENT_LOG(LEVEL_WARN, "DaemonHealthMonitor: nodeproxyd disconnected");
    if (converter_) converter_->SetDaemonHealthState(0, KIND_PROXY);
  }

  // Null when the listener called ResetStub from inside this tick, which the recursive mutex
  // permits; the tick then does not re-arm.
  if (healthTimer_) {
    healthTimer_->Start(Micros(timing_.period));
    CFGAGENT_LOG(LEVEL_DEBUG, "DaemonHealthMonitor: reschedule");
  }
}

// Waits for a tick in progress on another thread. The listener may call it from
// SetDaemonHealthState and sees the new value, as the flag is set before the call.
bool DaemonHealthMonitor::StoreConnected() const {
  Lock lock(mutex_);
  return storeConnected_;
}

bool DaemonHealthMonitor::ProxyConnected() const {
  Lock lock(mutex_);
  return proxyConnected_;
}

bool DaemonHealthMonitor::HasStub() const {
  Lock lock(mutex_);
  return proxyStub_.has_value();
}

uint64_t DaemonHealthMonitor::Ticks() const {
  Lock lock(mutex_);
  // Ticks ignored after a reset are not counted, and a later Start does not set the count back.
  return ticks_;
}

}  // namespace CfgAgent
