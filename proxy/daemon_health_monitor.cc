#include "proxy/daemon_health_monitor.h"

#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"
#include "rpc/core/status.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy {

const char* AgentTypeToString(uint32_t type) {
  switch (type) {
    case OPS_AGENT:
      return "nodeopsd";
    case CFG_AGENT:
      return "realizerd";
    case CFG_STORE:
      return "ozn-velkdb";
    case AGENT_DAEMON:
      return "ozn-agent-daemon";
    default:
      return "invalid";
  }
}

const char* AgentStatusToString(uint32_t status) {
  switch (status) {
    case AGENT_UP:
      return "UP";
    case AGENT_DOWN:
      return "DOWN";
    default:
      return "INVILID";
  }
}

class DaemonHealthMonitor::EchoResponseObserver : public rpc::CallObserver<talvor::ozn::daemon::EchoMsg> {
 public:
  explicit EchoResponseObserver(EchoCallback done) : done_(std::move(done)) {}
  void Next(const talvor::ozn::daemon::EchoMsg& reply) override {
    PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: received echo response");
    reply_ = reply.msg();
  }
  void CallStatus(const rpc::Status& status) override {
    done_(reply_, status);
    delete this;
  }

 private:
  EchoCallback done_;
  std::string reply_;
};

DaemonHealthMonitor::DaemonHealthMonitor(const std::string& endpoint, uint32_t agentType, const std::string& name,
                                         AsioOznProvider& provider)
    : endpoint_(endpoint), agentType_(agentType), name_(name), rpc_(provider.rpc()), timers_(provider.timers()) {}

DaemonHealthMonitor::~DaemonHealthMonitor() {
  stub_.reset();
  keeper_.reset();
  if (healthTimer_) healthTimer_->Cancel();
  if (stubRetryTimer_) stubRetryTimer_->Cancel();
}

void DaemonHealthMonitor::Start() {
  Lock lock(mutex_);
  Weak weak = weak_from_this();
  keeper_ = rpc_.NewConnectionKeeperBuilder(net::Endpoint(endpoint_))
                .setRetryPolicy(RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                                            RetryPolicy::kUnlimitedAttempts))
                .setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::Reconnect, RetryPolicy()))
                .setConnectCallback([weak](const rpc::ConnectionInfo& info) {
                  if (auto self = weak.lock()) self->OnRpcConnect(info);
                })
                .setCloseCallback([weak](const net::Endpoint&, rpc::CloseReason) {
                  if (auto self = weak.lock()) self->OnRpcClose();
                })
                .setFailureCallback([weak](rpc::ConnectionKeeper::FailureReason) {
                  if (auto self = weak.lock()) self->OnRpcFailure();
                })
                .build();
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: connecting to %s", Name(), endpoint_.c_str());
  keeper_->Connect();
  lastEcho_ = std::chrono::steady_clock::now();
  healthTimer_ = timers_.ScheduleRepeated(
      kTick,
      [weak] {
        if (auto self = weak.lock()) self->DaemonHealthTimerCB();
      },
      TimerOptions());
}

void DaemonHealthMonitor::OnRpcConnect(const rpc::ConnectionInfo& info) {
  RequestDaemonHealthStub();
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: rpc connection info: %s", Name(), info.to_string().c_str());
}

void DaemonHealthMonitor::RequestDaemonHealthStub() {
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: requesting stub", Name());
  Weak weak = weak_from_this();
  rpc_.stub_factory().create<Stub>(kClientId, "ozn://" + name_,
                                   [weak](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                                     if (auto self = weak.lock()) self->SetDaemonHealthStub(stub, status);
                                   });
}

void DaemonHealthMonitor::SetDaemonHealthStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  Lock lock(mutex_);
  Weak weak = weak_from_this();
  if (status != rpc::StubCreationStatus::CREATED) {
    const int64_t delay = stubRetryPolicy_.NextDelay();
    PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: failed to get stub to %s", Name(), endpoint_.c_str());
    stubRetryTimer_ = timers_.Schedule(std::chrono::milliseconds(delay), [weak] {
      if (auto self = weak.lock()) self->RequestDaemonHealthStub();
    });
    return;
  }
  stub_ = stub;
  echoIdle_ = true;
  if (stub_) {
    stub_->SetOnStreamDown([weak](rpc::CloseReason reason) {
      if (auto self = weak.lock()) self->OnStreamDown(reason);
    });
  }
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: stub achieved", Name());
}

void DaemonHealthMonitor::OnStreamDown(rpc::CloseReason reason) {
  PRX_LOG(OZN_WARNING).put("DaemonHealthClient: stream is down %s", rpc::CloseReasonToCStr(reason));
  ResetStub();
  // A lost connection comes back through the keeper, whose connect asks again.
  if (reason != rpc::CloseReason::NETWORK_ERROR && reason != rpc::CloseReason::CLOSED_BY_USER &&
      reason != rpc::CloseReason::SHUTDOWN) {
    RequestDaemonHealthStub();
  }
}

void DaemonHealthMonitor::OnRpcClose() {
  PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: rpc closed");
  ResetStub();
}

void DaemonHealthMonitor::OnRpcFailure() {
  PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: rpc failed");
  ResetStub();
}

void DaemonHealthMonitor::ResetStub() {
  Lock lock(mutex_);
  stub_.reset();
}

void DaemonHealthMonitor::DaemonHealthTimerCB() {
  Lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthTimerCB", Name());
  if (now - lastEcho_ <= kUpWindow) {
    if (status_ == AGENT_DOWN) status_ = AGENT_UP;
    PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: Agent UP");
  } else {
    if (status_ == AGENT_UP) status_ = AGENT_DOWN;
    PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: Agent DOWN");
  }
  if (!echoIdle_) return;
  echoIdle_ = false;
  Weak weak = weak_from_this();
  const bool sent = Echo("ping", [weak](const std::string& reply, const rpc::Status& status) {
    if (auto self = weak.lock()) self->EchoCB(reply, status);
  });
  if (!sent) {
    echoIdle_ = true;
    if (status_ == AGENT_UP) status_ = AGENT_DOWN;
    PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: Agent DOWN");
  }
}

bool DaemonHealthMonitor::Echo(const std::string& text, const EchoCallback& done) {
  Lock lock(mutex_);
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: Echo", Name());
  if (!stub_) return false;
  talvor::ozn::daemon::EchoMsg request;
  request.set_msg(text);
  rpc::ClientContext context;
  context.client_id = kClientId;
  stub_->Echo(context, request, new EchoResponseObserver(done));
  return true;
}

void DaemonHealthMonitor::EchoCB(const std::string&, const rpc::Status& status) {
  Lock lock(mutex_);
  echoIdle_ = true;
  if (status.ok()) {
    lastEcho_ = std::chrono::steady_clock::now();
  } else {
    PRX_LOG(OZN_WARNING).put("%s DaemonHealthMonitor::EchoCB: status %s", Name(), status.ToString().c_str());
  }
}

}  // namespace ozn::OznProxy
