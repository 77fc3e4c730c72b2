// busagentd: the management-plane agent. Reads its command line and the
// product version, then builds its configuration and engine and runs the
// engine on this thread, starting again after a growing wait while the
// configuration is empty or invalid.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/node_identity.h"
#include "mpa/agent/startup.h"
#include "mpa/agent/state_actions.h"
#include "mpa/busclient/mpa_log.h"

namespace {

constexpr int kNoBuildNumber = 255;
constexpr int kFatalStart = 1;

// Both sides and the actions join the engine here.
std::shared_ptr<OznMpa::FE> CreateEngine() {
  auto config = std::make_shared<OznMpa::MpaConfig>(OznMpa::gMpaConfigFile);
  auto engine = std::make_shared<OznMpa::FE>(config, OznMpa::FE::kQueueCapacity, false);
  OznMpa::WireEngine(engine, gMpaIpcListenPort);
  return engine;
}

// On manager and transport nodes the agent retires once it has handed the
// host over to the node proxy: true when this start is to end at once.
bool Retired() {
  const std::string issue = OznMpa::SystemPath(OznMpa::kIssueFile);
  if (!OznMpa::IsTransportNode(issue) && !gIsMpNode) return false;
  OznMpa::MpaMigrateHandler legacy = OznMpa::SystemMigrateHandler();
  if (legacy.IsDecommissioned()) {
    MPA_LOG(OZN_INFO).put("Legacy MPA disabled. Exiting.");
    return true;
  }
  if (legacy.IsApplianceInfoValid()) {
    MPA_LOG(OZN_INFO).put("Appliance info file is valid. Exiting.");
    legacy.UpdateDecomState(OznMpa::DecomState::DECOM);
    return true;
  }
  return false;
}

int RunEngine() {
  unsigned delay = OznMpa::kFirstConfigRetry;
  for (;;) {
    try {
      std::shared_ptr<OznMpa::FE> engine = CreateEngine();
      engine->Start();
      return 0;
    } catch (const OznMpa::ConfigException& e) {
      delay = OznMpa::NextConfigRetry(delay);
      MPA_LOG(OZN_DEBUG).put("Empty/Invalid MPA config file: %s. Reason: %s", OznMpa::gMpaConfigFile, e.what());
      MPA_LOG(OZN_WARNING)
          .put("Empty/Invalid MP cluster configuration in config file: %s. Ensure MPA is registered with OZN "
               "Manager. Retrying in %d secs",
               OznMpa::gMpaConfigFile, static_cast<int>(delay));
      ::sleep(delay);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OznMpa::SetupSignals();
  const int status = OznMpa::ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (status >= 0) return status;
  try {
    gIsMpNode = OznMpa::IsMpNode(OznMpa::SystemPath(OznMpa::kIssueFile));
    MPA_LOG(OZN_INFO).put("MPA is running on %s", gIsMpNode ? "MP" : "Host");
    if (Retired()) return 0;
    gOznBuildNumber = OznMpa::ReadBuildNumber(OznMpa::SystemPath(OznMpa::kIssueFile));
    if (gOznBuildNumber < 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Cannot get OZN build number.");
      return kNoBuildNumber;
    }
    MPA_LOG(OZN_INFO).put("OZN version %d.%d.%d.%d.%s [OZN build: %d, MPA build: %d]", OznMpa::kMpaMajor,
                          OznMpa::kMpaMinor, OznMpa::kMpaRelease, OznMpa::kMpaPatch, OznMpa::kMpaQualifier,
                          gOznBuildNumber, OznMpa::kMpaBuild);
    return RunEngine();
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Fatal exception when starting MPA. %s", e.what());
    return kFatalStart;
  }
}
