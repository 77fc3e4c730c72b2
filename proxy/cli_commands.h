// The node proxy's command table and the reply text of each command, apart
// from the socket that carries them, so that the texts can be driven
// without a socket. The runtime checks argument counts before a command
// runs; Run checks them again, since the table is the only authority here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ozn::OznProxy {

class ConfigManager;

// What the hub cluster and the local-daemon health manager show, as plain
// records: either may be absent on a node, and then shows nothing.
struct CliHubStatus {
  std::string uuid;
  int state = 0;  // 0 not connected, 1 connected, 2 failed to connect
};
struct CliThreat {
  std::string entity;
  std::string type;
};
struct CliAgentReport {
  std::vector<std::pair<std::string, std::string>> agents;  // name, status
  bool hasThreatState = false;
  std::string tnState;  // empty when the threat state has none
  std::vector<CliThreat> threats;
};
struct CliStatusSources {
  // False when no hub configuration is loaded.
  std::function<bool(std::vector<CliHubStatus>&)> hubs;
  std::function<void(CliAgentReport&)> agents;
};

struct CliCommand {
  const char* name;
  const char* usage;
  int arguments;
  bool counts;  // its replies count as sent messages
};
const std::vector<CliCommand>& CliCommandTable();

// "off" 0 .. "trace" 6; "" outside, and -1 for any other name (exact case).
std::string CliLevelName(int level);
int CliLevelFromName(const std::string& name);

// The controller-information file a reload may read: `requested` resolved
// (links followed) to an existing regular file in the folder of the
// configured file; empty otherwise.
std::string ConfinedControllerInfoPath(const std::string& configuredFile, const std::string& requested);

class CliCommands {
 public:
  struct Reply {
    std::string text;
    bool counts = false;
  };

  CliCommands(std::shared_ptr<ConfigManager> config, CliStatusSources sources);

  // argv[0] is the command name. An unknown name or a wrong count gives an
  // empty reply that does not count.
  Reply Run(const std::vector<std::string>& argv);

 private:
  std::string SetLevel(size_t family, const std::string& name);
  std::string GetLevel(size_t family);
  std::string SetMaintenanceMode(const std::string& argument);
  std::string GetMaintenanceMode();
  std::string ReloadControllerList(const std::string& path);
  std::string HubStatus();
  std::string AgentStatus();

  std::shared_ptr<ConfigManager> config_;
  CliStatusSources sources_;
};

}  // namespace ozn::OznProxy
