// The health of a bare-metal node's local agents as the node proxy sees
// them: the configuration store (echoed through the proxy's store client),
// the operations agent (its DaemonHealth) and the agent daemon (through
// its threat detector, which also gives the node's threat state). The
// command socket shows them; the report to the master controller comes
// with the daemon-monitoring schema.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/cli_commands.h"
#include "proxy/daemon_health_monitor.h"
#include "proxy/threat_state_monitor.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::OznProxy {

class ConfigManager;
class VelkdbClient;
class VersionMastershipHandshakeClient;

class DaemonHealthManager : public std::enable_shared_from_this<DaemonHealthManager> {
 public:
  static constexpr const char* kOpsAgentEndpoint = "tcp://127.0.0.1:4098";

  explicit DaemonHealthManager(std::shared_ptr<ConfigManager> config);
  ~DaemonHealthManager();
  DaemonHealthManager(const DaemonHealthManager&) = delete;
  DaemonHealthManager& operator=(const DaemonHealthManager&) = delete;

  // The detector's endpoint is a setting of the tests only.
  void Start(AsioOznProvider& provider, std::shared_ptr<VersionMastershipHandshakeClient> handshake,
             std::shared_ptr<VelkdbClient> store, const std::string& opsAgentEndpoint = kOpsAgentEndpoint,
             const std::string& detectorEndpoint = ThreatStateMonitor::kDetectorEndpoint);
  void AddMonitor(uint32_t agentType, const std::string& endpoint, const std::string& name);

  // Store, operations agent, agent daemon; the threat state reads unknown
  // while the store is not UP. Safe before Start.
  void FillAgentReport(CliAgentReport& report);

 private:
  class StoreWatch;

  std::shared_ptr<ConfigManager> config_;
  std::shared_ptr<VersionMastershipHandshakeClient> handshake_;
  std::shared_ptr<PollingClient> store_;
  std::map<uint32_t, std::shared_ptr<DaemonHealthMonitor>> monitors_;
  std::shared_ptr<ThreatStateMonitor> threats_;
  AsioOznProvider* provider_ = nullptr;
  std::recursive_mutex mutex_;
};

}  // namespace ozn::OznProxy
