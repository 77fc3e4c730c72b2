/*
 * Watches the local agents, the threat detector and the store, and reports their state to the
 * master controller. A mastership update moves the state to CONNECTING and requests a stub; once
 * it is created the state is CONNECTED, and a timer sends the first report. Each response then
 * schedules the next report, until the connection breaks or a reset drops the stub. Timers, stub
 * callbacks and handshake callbacks hold the manager weakly, and the shared state is guarded by a
 * recursive mutex because locked methods call one another.
 */
#include "proxy/daemon_health_manager.h"

#include "proxy/config_manager.h"
#include "proxy/handshake_client.h"
#include "proxy/proxy_log.h"
#include "proxy/velkdb_session.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy {

namespace {

namespace sha = talvor::ozn::sha;
namespace dm = talvor::ozn::daemon;

PollSettings StoreSettings() {
  PollSettings settings;
  settings.tick = "DaemonHealthManager::VelkdbMonitorTimerCB";
  settings.up = "DaemonHealthManager: velkdb UP";
  settings.down = "DaemonHealthManager: velkdb DOWN";
  settings.requestFailed = "DaemonHealthManager::VelkdbEchoCallback: status ";
  settings.requestFailedLevel = OZN_DEBUG;
  // Counted from the first echo that succeeds, not from the start.
  settings.upFromStart = false;
  return settings;
}

}  // namespace

// The store is echoed through the proxy's own store client.
class DaemonHealthManager::StoreWatch : public PollingClient {
 public:
  StoreWatch(AsioOznProvider& provider, std::shared_ptr<VelkdbClient> store)
      : PollingClient(std::string(), provider, StoreSettings(), false), store_(std::move(store)) {}
  // Polling stops here because SendRequest and store_ belong to this class and are gone by the
  // time the base destructor runs.
  ~StoreWatch() override { Stop(); }

 private:
  bool SendRequest() override {
    // The echo may be answered after the watch is gone; the weak pointer then lets the answer
    // drop.
    std::weak_ptr<StoreWatch> weak = WeakSelf<StoreWatch>();
    return store_->Echo("ping", [weak](const std::string&, const rpc::Status& status) {
      if (auto self = weak.lock()) self->RequestDone(status);
    });
  }

  std::shared_ptr<VelkdbClient> store_;
};

// Wraps a method as a callback that does not keep the manager alive: once the manager is gone the
// call does nothing, and during a call the locked pointer holds it. It needs a shared_ptr owner,
// so it can't be used in the constructor.
template <class... Args>
std::function<void(Args...)> DaemonHealthManager::Weakly(void (DaemonHealthManager::*method)(Args...)) {
  std::weak_ptr<DaemonHealthManager> weak = weak_from_this();
  return [weak, method](Args... args) {
    if (auto self = weak.lock()) ((*self).*method)(args...);
  };
}

DaemonHealthManager::DaemonHealthManager(std::shared_ptr<ConfigManager> config) : config_(std::move(config)) {}

DaemonHealthManager::~DaemonHealthManager() = default;

void DaemonHealthManager::Start(AsioOznProvider& provider, std::shared_ptr<VersionMastershipHandshakeClient> handshake,
                                std::shared_ptr<VelkdbClient> store, const std::string& opsAgentEndpoint,
                                const std::string& detectorEndpoint) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Set before AddMonitor is called below, which returns without adding anything while this is
  // null.
  provider_ = &provider;
  handshake_ = std::move(handshake);
  if (handshake_) {
    handshake_->AddMastershipUpdateCallback(Weakly(&DaemonHealthManager::ProcessMasterShipUpdate));
    handshake_->AddResetCallback(Weakly(&DaemonHealthManager::ResetStub));
  }
  AddMonitor(OPS_AGENT, opsAgentEndpoint, "nodeopsd");
  threats_ = std::make_shared<ThreatStateMonitor>(detectorEndpoint, provider);
  threats_->Start();
  // A store is optional. Without one the report gives the store as down and the threat state as
  // unknown.
  if (store) {
    store_ = std::make_shared<StoreWatch>(provider, std::move(store));
    store_->Start();
  }
}

// The first monitor of a type stays; a second is refused even if its endpoint differs. Start calls
// this with the mutex already held, which the recursive mutex allows.
void DaemonHealthManager::AddMonitor(uint32_t agentType, const std::string& endpoint, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (provider_ == nullptr) return;  // before Start
  if (monitors_.count(agentType) != 0) {
    PRX_LOG(OZN_WARNING).put("Duplicate Agent Type %d", static_cast<int>(agentType));
    return;
  }
  auto monitor = std::make_shared<DaemonHealthMonitor>(endpoint, agentType, name, *provider_);
  monitor->Start();
  monitors_.emplace(agentType, monitor);
}

void DaemonHealthManager::ProcessMasterShipUpdate(const std::string& master) {
  PRX_LOG(OZN_INFO).put("DaemonHealthManager::ProcessMasterShipUpdate %s", master.c_str());
  Lock lock(mutex_);
  // A repeated update is dropped only while a stub for that master is being sought. In any other
  // state the same master leads to a new stub.
  if (master == masterUuid_ && state_ == CONNECTING) return;
  masterUuid_ = master;
  state_ = CONNECTING;
  if (provider_ == nullptr) return;
  // Posted, so the stub is requested from the dispatcher and not inside the handshake client's
  // callback. The master's uuid is read when the task runs: if A and then B are announced before
  // that, the request goes to B.
  auto request = Weakly(&DaemonHealthManager::RequestReportStub);
  provider_->dispatcher().Post([request] { request(); });
}

// The timers are left running: a report timer that fires finds no stub and ends the chain, and a
// retry finds the state IDLE and gives up. The master's uuid is kept, but IDLE lets an update
// naming the same master through.
void DaemonHealthManager::ResetStub() {
  PRX_LOG(OZN_INFO).put("DaemonHealthManager::ResetMonitorReportStub");
  Lock lock(mutex_);
  reportStub_.reset();
  state_ = IDLE;
}

void DaemonHealthManager::RequestReportStub() {
  PRX_LOG(OZN_DEBUG).put("DaemonHealthManager::RequestReportStub");
  Lock lock(mutex_);
  if (state_ != CONNECTING) {
    PRX_LOG(OZN_DEBUG).put("DaemonHealthManager: not connecting, ignore");
    return;
  }
  reportStub_.reset();
  PRX_LOG(OZN_DEBUG).put("DaemonHealthManager::Create Stub");
  // The mutex is held across this call; being recursive, it lets Stub in even if the factory
  // answers at once on this thread.
  provider_->rpc().stub_factory().create<ReportStub>(config_->tnUuid(), "ozn://" + masterUuid_,
                                                     Weakly(&DaemonHealthManager::Stub));
}

// A stub that arrives after ResetStub finds IDLE and is dropped, so it can't revive the reports.
// On failure the state stays CONNECTING, which is what lets the scheduled retry pass the check in
// RequestReportStub.
void DaemonHealthManager::Stub(const boost::optional<ReportStub>& stub, rpc::StubCreationStatus status) {
  Lock lock(mutex_);
  if (state_ != CONNECTING) {
    PRX_LOG(OZN_INFO).put("DaemonHealthManager: not in CONNECTING state. Ignoring RequestReportStub callback");
    return;
  }
  if (status == rpc::StubCreationStatus::CREATED) {
    reportStub_ = stub;
    state_ = CONNECTED;
    PRX_LOG(OZN_DEBUG).put("DaemonHealthManager: stub achieved");
    auto report = Weakly(&DaemonHealthManager::ReportTimerCB);
    reportTimer_ = provider_->timers().Schedule(kReportDelay, [report] { report(); });
    PRX_LOG(OZN_DEBUG).put("DaemonHealthManager: created stub successfully");
    return;
  }
  const int64_t delay = stubRetryPolicy_.NextDelay();
  PRX_LOG(OZN_INFO).put("DaemonHealthManager: failed to get stub");
  auto retry = Weakly(&DaemonHealthManager::RequestReportStub);
  stubRetryTimer_ = provider_->timers().Schedule(std::chrono::milliseconds(delay), [retry] { retry(); });
}

// Sends one report and schedules nothing itself; ReportResponseCB sets the next timer. Reports
// therefore follow one another at kReportDelay plus the time the answer took, and a slow master is
// not flooded.
void DaemonHealthManager::ReportTimerCB() {
  PRX_LOG(OZN_DEBUG).put("DaemonHealthManager::ReportTimerCB");
  ReportMsg report;
  FillAgentStatusReport(report);
  PRX_LOG(OZN_DEBUG).put("DaemonHealthManager: Agent Status Report %s", report.ShortDebugString().c_str());
  Lock lock(mutex_);
  if (!reportStub_) {
    PRX_LOG(OZN_DEBUG).put("DaemonHealthManager: no valide stub");
    return;
  }
  reportStub_->Report(report, new KeptResponseObserver<ResponseMsg>("DaemonHealthManager: received report response",
                                                                    Weakly(&DaemonHealthManager::ReportResponseCB)));
}

// Any other error is logged and the reports go on, since the connection itself still works.
void DaemonHealthManager::ReportResponseCB(const ResponseMsg&, const rpc::Status& status) {
  // A broken connection ends the reports until the next stub.
  if (status.code != rpc::Status::COMMUNICATION_ERROR) {
    Lock lock(mutex_);
    auto report = Weakly(&DaemonHealthManager::ReportTimerCB);
    reportTimer_ = provider_->timers().Schedule(kReportDelay, [report] { report(); });
  }
  if (!status.ok()) {
    PRX_LOG(OZN_WARNING).put("DaemonHealthManager::ReportResponseCB: status %s", status.ToString().c_str());
  }
}

DaemonHealthManager::StubState DaemonHealthManager::state() {
  Lock lock(mutex_);
  return state_;
}

// Serves both the report to the master and the command line, and works before Start too: the store
// then counts as down and no monitors are listed.
void DaemonHealthManager::FillAgentStatusReport(ReportMsg& report) {
  Lock lock(mutex_);
  *report.mutable_transport_node() = UuidMsgOf(config_->tnUuid());
  // Read once, so that the store's own entry and the threat decision below rest on the same value
  // even if the store changes meanwhile.
  const uint32_t storeStatus = store_ ? store_->status() : AGENT_DOWN;
  // The monitors' plain numbers are checked before the cast, so the message never carries a value
  // its enum lacks. An unlisted type becomes INVALID_AGENT, and any status other than up or down
  // becomes INVALID.
  auto add = [&report](uint32_t type, uint32_t status) {
    dm::AgentStatus* entry = report.add_agent_status();
    entry->set_type(dm::AgentStatus::AgentType_IsValid(static_cast<int>(type))
                        ? static_cast<dm::AgentStatus::AgentType>(type)
                        : dm::AgentStatus::INVALID_AGENT);
    entry->set_status(status == AGENT_UP || status == AGENT_DOWN ? static_cast<dm::AgentStatus::Status>(status)
                                                                  : dm::AgentStatus::INVALID);
  };
  add(CFG_STORE, storeStatus);
  for (const auto& [type, monitor] : monitors_) add(type, monitor->status());
  // Before Start there is no detector to ask: the agent daemon and the
  // threat state are left out rather than guessed.
  if (!threats_) return;
  uint32_t daemonStatus = AGENT_INVALID;
  sha::TnThreatStateMsg state;
  threats_->GetAgentThreatState(daemonStatus, state);
  add(AGENT_DAEMON, daemonStatus);
  dm::TnThreatStateMsg* threat = report.mutable_threat_state();
  // With the store not up, the detector's state is not passed on: the report says unknown and
  // lists no threats. The agent daemon's status has already been added.
  if (storeStatus != AGENT_UP) {
    threat->set_state(dm::TnThreatStateMsg::TN_STATE_UNKNOWN);
    return;
  }
  // The detector's enum and the report's are separate types converted by number, so their values
  // must stay aligned. A number below unknown, or one the report's enum lacks, becomes
  // TN_STATE_INVALID; the threats below are converted in the same way.
  threat->set_state(state.state() >= sha::TnThreatStateMsg::TN_STATE_UNKNOWN &&
                            dm::TnThreatStateMsg::TnState_IsValid(state.state())
                        ? static_cast<dm::TnThreatStateMsg::TnState>(state.state())
                        : dm::TnThreatStateMsg::TN_STATE_INVALID);
  for (const sha::TnThreatMsg& from : state.threat()) {
    dm::TnThreatMsg* to = threat->add_threat();
    const int entity = from.entity_type();
    const int type = from.threat_type();
    to->set_entity_type(dm::TnThreatMsg::TnThreatEntityType_IsValid(entity)
                            ? static_cast<dm::TnThreatMsg::TnThreatEntityType>(entity)
                            : dm::TnThreatMsg::THREAT_ENTITY_INVALID);
    to->set_threat_type(dm::TnThreatMsg::TnThreatType_IsValid(type) ? static_cast<dm::TnThreatMsg::TnThreatType>(type)
                                                                    : dm::TnThreatMsg::THREAT_INVALID);
  }
}

// Built from the same report the master gets, so both show the same picture. Entries are appended
// to `out`, which the caller should pass in empty. Before Start there is no threat part, and
// hasThreatState keeps the caller's value.
void DaemonHealthManager::FillAgentReport(CliAgentReport& out) {
  ReportMsg report;
  FillAgentStatusReport(report);
  for (const dm::AgentStatus& agent : report.agent_status()) {
    out.agents.emplace_back(AgentTypeToString(agent.type()), AgentStatusToString(agent.status()));
  }
  if (!report.has_threat_state()) return;
  const dm::TnThreatStateMsg& threat = report.threat_state();
  out.hasThreatState = true;
  if (threat.has_state()) out.tnState = dm::TnThreatStateMsg::TnState_Name(threat.state());
  for (const dm::TnThreatMsg& t : threat.threat()) {
    out.threats.push_back({dm::TnThreatMsg::TnThreatEntityType_Name(t.entity_type()),
                           dm::TnThreatMsg::TnThreatType_Name(t.threat_type())});
  }
}

}  // namespace ozn::OznProxy
