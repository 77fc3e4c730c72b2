// The health of a bare-metal node's local agents as the node proxy sees
// them: the configuration store (echoed through the proxy's store client),
// the operations agent (its DaemonHealth) and the agent daemon (through
// its threat detector, which also gives the node's threat state). The
// command socket shows them, and once the handshake names the master
// controller a report goes to it 5 s after the stub and then 5 s after each
// answer.
//
// The report stub, its state and the master are entered from the
// handshake's listeners, the stub factory, the timers and the call's
// completion on any dispatcher thread: the manager's recursive mutex runs
// them one at a time. The store's status and echo fields are the store
// watch's, under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "proxy/cli_commands.h"
#include "proxy/daemon_health_monitor.h"
#include "proxy/threat_state_monitor.h"
#include "rpc/core/status.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/daemon_monitoring.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::OznProxy {

class ConfigManager;
class VelkdbClient;
class VersionMastershipHandshakeClient;

class DaemonHealthManager : public std::enable_shared_from_this<DaemonHealthManager> {
 public:
  using ReportStub = talvor::ozn::daemon::AgentStatusMonitor::Stub;
  using ReportMsg = talvor::ozn::daemon::AgentStatusReportMsg;
  using ResponseMsg = talvor::ozn::daemon::AgentStatusResponseMsg;
  enum StubState : uint32_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2 };

  static constexpr const char* kOpsAgentEndpoint = "tcp://127.0.0.1:4098";
  static constexpr std::chrono::seconds kReportDelay{5};

  explicit DaemonHealthManager(std::shared_ptr<ConfigManager> config);
  ~DaemonHealthManager();
  DaemonHealthManager(const DaemonHealthManager&) = delete;
  DaemonHealthManager& operator=(const DaemonHealthManager&) = delete;

  // The detector's endpoint is a setting of the tests only.
  void Start(AsioOznProvider& provider, std::shared_ptr<VersionMastershipHandshakeClient> handshake,
             std::shared_ptr<VelkdbClient> store, const std::string& opsAgentEndpoint = kOpsAgentEndpoint,
             const std::string& detectorEndpoint = ThreatStateMonitor::kDetectorEndpoint);
  void AddMonitor(uint32_t agentType, const std::string& endpoint, const std::string& name);

  // The handshake's mastership and reset listeners.
  void ProcessMasterShipUpdate(const std::string& master);
  void ResetStub();

  void RequestReportStub();
  void Stub(const boost::optional<ReportStub>& stub, rpc::StubCreationStatus status);
  void ReportTimerCB();
  void ReportResponseCB(const ResponseMsg& response, const rpc::Status& status);

  // Store, operations agent, agent daemon; the threat state reads unknown
  // while the store is not UP. Safe before Start: the agent daemon and the
  // threat state are then left out.
  void FillAgentStatusReport(ReportMsg& report);
  // The same report as the command socket shows it.
  void FillAgentReport(CliAgentReport& report);

  StubState state();

 private:
  class StoreWatch;
  using Lock = std::lock_guard<std::recursive_mutex>;

  template <class... Args>
  std::function<void(Args...)> Weakly(void (DaemonHealthManager::*method)(Args...));

  std::shared_ptr<ConfigManager> config_;
  std::shared_ptr<VersionMastershipHandshakeClient> handshake_;
  std::shared_ptr<PollingClient> store_;
  std::map<uint32_t, std::shared_ptr<DaemonHealthMonitor>> monitors_;
  std::shared_ptr<ThreatStateMonitor> threats_;
  AsioOznProvider* provider_ = nullptr;
  RetryPolicy stubRetryPolicy_{std::chrono::milliseconds(5000)};
  boost::shared_ptr<Timer> reportTimer_;
  boost::shared_ptr<Timer> stubRetryTimer_;
  boost::optional<ReportStub> reportStub_;
  std::string masterUuid_;
  StubState state_ = IDLE;
  std::recursive_mutex mutex_;
};

}  // namespace ozn::OznProxy
