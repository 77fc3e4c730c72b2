/*
 * Fetches the node's threat state from the detector and keeps the last good answer. The base class
 * drives it: it asks for a stub through RequestStub and for a poll through SendRequest, and hears
 * the outcomes through StubResult and RequestDone. The stub and the kept state are shared under
 * mutex_. The callbacks handed to rpc hold weak pointers, so an answer that arrives after the
 * monitor is gone is dropped.
 */
#include "proxy/threat_state_monitor.h"

#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"

namespace ozn::OznProxy {

namespace {

PollSettings ThreatTexts() {
  PollSettings texts;
  texts.tick = "ThreatStateMonitor: ThreatStateTimerCB";
  texts.up = "ThreatStateMonitor: Agent UP";
  texts.down = "ThreatStateMonitor: Agent DOWN";
  texts.connected = "ThreatStateMonitor: rpc connection info: ";
  texts.stubFailed = "ThreatStateMonitor: failed to get stub to ";
  texts.stubFailedLevel = OZN_WARNING;
  texts.requestFailed = "ThreatStateRequestCB: status ";
  texts.closed = "ThreatStateMonitor: rpc closed";
  return texts;
}

}  // namespace

ThreatStateMonitor::ThreatStateMonitor(const std::string& endpoint, AsioOznProvider& provider)
    : PollingClient(endpoint, provider, ThreatTexts(), false) {}

// Polling is stopped before the stub it uses is released.
ThreatStateMonitor::~ThreatStateMonitor() {
  Stop();
  stub_.reset();
}

void ThreatStateMonitor::GetAgentThreatState(uint32_t& agentStatus, Msg& state) {
  Lock lock(mutex_);
  agentStatus = status();
  if (agentStatus == AGENT_UP) {
    state = threat_state_;
  } else {
    // Changes the state field alone; other fields of the caller's message stay as they were.
    state.set_state(Msg::TN_STATE_UNKNOWN);
  }
}

void ThreatStateMonitor::RequestStub() {
  PRX_LOG(OZN_INFO).put("ThreatStateMonitor: requesting stub");
  std::weak_ptr<ThreatStateMonitor> weak = WeakSelf<ThreatStateMonitor>();
  rpc_.stub_factory().create<Stub>("nodeproxyd", kDetectorId,
                                   [weak](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                                     if (auto self = weak.lock()) self->SetThreatStateStub(stub, status);
                                   });
}

void ThreatStateMonitor::SetThreatStateStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  const bool created = status == rpc::StubCreationStatus::CREATED;
  if (created) {
    Lock lock(mutex_);
    stub_ = stub;
    PRX_LOG(OZN_INFO).put("ThreatStateMonitor: stub achieved");
  }
  // Called for failures too, and after the lock's scope has ended, so this method does not hold
  // mutex_ while the base goes on.
  StubResult(created);
}

void ThreatStateMonitor::ResetStub() {
  Lock lock(mutex_);
  stub_.reset();
}

bool ThreatStateMonitor::SendRequest() {
  std::weak_ptr<ThreatStateMonitor> weak = WeakSelf<ThreatStateMonitor>();
  return ThreatStateRequest([weak](const Msg& message, const rpc::Status& status) {
    if (auto self = weak.lock()) self->ThreatStateRequestCB(message, status);
  });
}

bool ThreatStateMonitor::ThreatStateRequest(const RequestCallback& done) {
  Lock lock(mutex_);
  PRX_LOG(OZN_DEBUG).put("ThreatStateMonitor: ThreatStateRequest");
  // False means nothing was sent, and done will not be called.
  if (!stub_) return false;
  stub_->GetThreatState(talvor::ozn::sha::TnThreatStateRequestMsg(),
                        new KeptResponseObserver<Msg>("ThreatStateMonitor: received echo response", done));
  return true;
}

void ThreatStateMonitor::ThreatStateRequestCB(const Msg& message, const rpc::Status& status) {
  if (status.ok()) {
    PRX_LOG(OZN_DEBUG).put("ThreatStateRequestCB: %s", message.ShortDebugString().c_str());
    Lock lock(mutex_);
    threat_state_ = message;
  }
  // A failed answer leaves the kept state untouched but is still reported to the base.
  RequestDone(status);
}

}  // namespace ozn::OznProxy
