#include "proxy/daemon_health_manager.h"

#include "proxy/proxy_log.h"
#include "proxy/velkdb_session.h"

namespace ozn::OznProxy {

namespace {

namespace sha = talvor::ozn::sha;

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
  ~StoreWatch() override { Stop(); }

 private:
  bool SendRequest() override {
    std::weak_ptr<StoreWatch> weak = WeakSelf<StoreWatch>();
    return store_->Echo("ping", [weak](const std::string&, const rpc::Status& status) {
      if (auto self = weak.lock()) self->RequestDone(status);
    });
  }

  std::shared_ptr<VelkdbClient> store_;
};

DaemonHealthManager::DaemonHealthManager(std::shared_ptr<ConfigManager> config) : config_(std::move(config)) {}

DaemonHealthManager::~DaemonHealthManager() = default;

void DaemonHealthManager::Start(AsioOznProvider& provider, std::shared_ptr<VersionMastershipHandshakeClient> handshake,
                                std::shared_ptr<VelkdbClient> store, const std::string& opsAgentEndpoint,
                                const std::string& detectorEndpoint) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  provider_ = &provider;
  handshake_ = std::move(handshake);
  AddMonitor(OPS_AGENT, opsAgentEndpoint, "nodeopsd");
  threats_ = std::make_shared<ThreatStateMonitor>(detectorEndpoint, provider);
  threats_->Start();
  if (store) {
    store_ = std::make_shared<StoreWatch>(provider, std::move(store));
    store_->Start();
  }
}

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

void DaemonHealthManager::FillAgentReport(CliAgentReport& report) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint32_t storeStatus = store_ ? store_->status() : AGENT_DOWN;
  report.agents.emplace_back(AgentTypeToString(CFG_STORE), AgentStatusToString(storeStatus));
  for (const auto& [type, monitor] : monitors_) {
    report.agents.emplace_back(AgentTypeToString(type), AgentStatusToString(monitor->status()));
  }
  // Before Start there is no detector to ask: the agent daemon and the
  // threat state are left out rather than guessed.
  if (!threats_) return;
  uint32_t daemonStatus = AGENT_INVALID;
  sha::TnThreatStateMsg state;
  threats_->GetAgentThreatState(daemonStatus, state);
  if (daemonStatus != AGENT_UP && daemonStatus != AGENT_DOWN) daemonStatus = AGENT_INVALID;
  report.agents.emplace_back(AgentTypeToString(AGENT_DAEMON), AgentStatusToString(daemonStatus));
  report.hasThreatState = true;
  if (storeStatus != AGENT_UP) {
    report.tnState = sha::TnThreatStateMsg::TnState_Name(sha::TnThreatStateMsg::TN_STATE_UNKNOWN);
    return;
  }
  report.tnState = sha::TnThreatStateMsg::TnState_Name(
      sha::TnThreatStateMsg::TnState_IsValid(state.state()) ? state.state() : sha::TnThreatStateMsg::TN_STATE_INVALID);
  for (const sha::TnThreatMsg& threat : state.threat()) {
    report.threats.push_back({sha::TnThreatMsg::TnThreatEntityType_Name(threat.entity_type()),
                              sha::TnThreatMsg::TnThreatType_Name(threat.threat_type())});
  }
}

}  // namespace ozn::OznProxy
