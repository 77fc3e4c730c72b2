/*
 * Keeps the health of one local daemon by echoing a short text to it. The base class asks for a
 * stub through RequestStub and for a request through SendRequest; the outcomes go back to it
 * through StubResult and RequestDone. An echo can leave only while stub_ is set, which
 * SetDaemonHealthStub does and a stream going down undoes. Callbacks may arrive after the monitor
 * is gone, so they hold weak pointers to it.
 */
#include "proxy/daemon_health_monitor.h"

#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"
#include "rpc/core/status.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy {

// The names are string literals, so Name() can go straight into a log call. A number outside the
// enum, such as 0 or 5, gives "invalid".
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

// Joins the two events of an echo call into one callback: Next keeps the text, CallStatus passes
// it on with the status. If the call ends without a reply, the text is empty.
class DaemonHealthMonitor::EchoResponseObserver : public rpc::CallObserver<talvor::ozn::daemon::EchoMsg> {
 public:
  explicit EchoResponseObserver(EchoCallback done) : done_(std::move(done)) {}
  void Next(const talvor::ozn::daemon::EchoMsg& reply) override {
    PRX_LOG(OZN_DEBUG).put("DaemonHealthMonitor: received echo response");
    reply_ = reply.msg();
  }
  void CallStatus(const rpc::Status& status) override {
    done_(reply_, status);
    // Echo allocates the observer and keeps no pointer to it, so it frees itself here; no member
    // may be used afterwards.
    delete this;
  }

 private:
  EchoCallback done_;
  std::string reply_;
};

namespace {

PollSettings HealthTexts(const std::string& name) {
  PollSettings texts;
  texts.connecting = name + " DaemonHealthMonitor: connecting to ";
  texts.tick = name + " DaemonHealthTimerCB";
  texts.up = "DaemonHealthMonitor: Agent UP";
  texts.down = "DaemonHealthMonitor: Agent DOWN";
  texts.connected = name + " DaemonHealthMonitor: rpc connection info: ";
  texts.stubFailed = name + " DaemonHealthMonitor: failed to get stub to ";
  texts.stubFailedLevel = OZN_DEBUG;
  texts.requestFailed = name + " DaemonHealthMonitor::EchoCB: status ";
  texts.closed = "DaemonHealthMonitor: rpc closed";
  return texts;
}

}  // namespace

// The base is built before agentType_ is set, so the texts take their name from the parameter;
// Name() would read an unset member here.
DaemonHealthMonitor::DaemonHealthMonitor(const std::string& endpoint, uint32_t agentType, const std::string& name,
                                         AsioOznProvider& provider)
    : PollingClient(endpoint, provider, HealthTexts(AgentTypeToString(agentType)), true),
      agentType_(agentType),
      name_(name) {}

// Stop comes first, while stub_ and the overrides of this class still exist.
DaemonHealthMonitor::~DaemonHealthMonitor() {
  Stop();
  stub_.reset();
}

void DaemonHealthMonitor::RequestStub() {
  PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: requesting stub", Name());
  std::weak_ptr<DaemonHealthMonitor> weak = WeakSelf<DaemonHealthMonitor>();
  rpc_.stub_factory().create<Stub>(kClientId, "ozn://" + name_,
                                   [weak](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                                     if (auto self = weak.lock()) self->SetDaemonHealthStub(stub, status);
                                   });
}

// A failed attempt leaves stub_ as it was. The stub is tested again after the assignment because
// the optional can be empty by its type, whatever the status says.
void DaemonHealthMonitor::SetDaemonHealthStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  const bool created = status == rpc::StubCreationStatus::CREATED;
  if (created) {
    Lock lock(mutex_);
    stub_ = stub;
    std::weak_ptr<DaemonHealthMonitor> weak = WeakSelf<DaemonHealthMonitor>();
    if (stub_) {
      stub_->SetOnStreamDown([weak](rpc::CloseReason reason) {
        if (auto self = weak.lock()) self->OnStreamDown(reason);
      });
    }
    PRX_LOG(OZN_DEBUG).put("%s DaemonHealthMonitor: stub achieved", Name());
  }
  // Told for success and failure alike, after the lock above has been released.
  StubResult(created);
}

void DaemonHealthMonitor::OnStreamDown(rpc::CloseReason reason) {
  PRX_LOG(OZN_WARNING).put("DaemonHealthClient: stream is down %s", rpc::CloseReasonToCStr(reason));
  // From here until a new stub comes, Echo returns false.
  ResetStub();
  // A lost connection comes back through the keeper, whose connect asks again.
  if (reason != rpc::CloseReason::NETWORK_ERROR && reason != rpc::CloseReason::CLOSED_BY_USER &&
      reason != rpc::CloseReason::SHUTDOWN) {
    RequestStub();
  }
}

void DaemonHealthMonitor::ResetStub() {
  Lock lock(mutex_);
  stub_.reset();
}

bool DaemonHealthMonitor::SendRequest() {
  std::weak_ptr<DaemonHealthMonitor> weak = WeakSelf<DaemonHealthMonitor>();
  return Echo("ping", [weak](const std::string& reply, const rpc::Status& status) {
    if (auto self = weak.lock()) self->EchoCB(reply, status);
  });
}

// False means that nothing was sent and done will not be called. The mutex is held over the call
// so that ResetStub cannot drop the stub in the middle of it.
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

// The status alone decides; the echoed text is not compared with what was sent.
void DaemonHealthMonitor::EchoCB(const std::string&, const rpc::Status& status) { RequestDone(status); }

}  // namespace ozn::OznProxy
