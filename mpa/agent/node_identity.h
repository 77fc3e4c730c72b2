// Whether this agent retires from the host: the node's kind from the issue
// file, whether the managers' version allows the hand-over on a manager
// node, the decommission state kept as a marker file, and the hand-over
// itself, the managers' appliance proxies written into the file the node
// proxy reads.
//   node_identity.cc   node kind, version check, decommission state
//   appliance_info.cc  the appliance-information file
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "mpa/agent/startup.h"

namespace talvor::ozn {
class ProductVersionMsg;
namespace messaging {
class ConfigurationMsg;
}  // namespace messaging
}  // namespace talvor::ozn

namespace OznMpa {

class FE;

inline constexpr const char* kApplianceInfoFile = "/etc/talvor/ozn/appliance-info.xml";
// Beside the file it replaces, so the rename that puts it in place never
// crosses a file system and a reader sees the old file or the new one.
inline constexpr const char* kTmpApplianceInfoFile = "/etc/talvor/ozn/.appliance-info-tmp.xml";
inline constexpr const char* kDecomStateFile = "/etc/talvor/ozn-mpa/.decom_state";

enum class DecomState { NONE = 0, DECOM = 1 };

// A manager or overseer node.
bool IsMpNode(const std::string& issueFile = kIssueFile);
// One of the transport-node kinds, by the first node-type line.
bool IsTransportNode(const std::string& issueFile = kIssueFile);

class MpaMigrateHandler {
 public:
  MpaMigrateHandler(std::string applianceInfoFile = kApplianceInfoFile,
                    std::string tmpApplianceInfoFile = kTmpApplianceInfoFile,
                    std::string decomStateFile = kDecomStateFile);

  bool VersionCheckForMpNode(const talvor::ozn::ProductVersionMsg& version);
  bool UpdateDecomState(DecomState state);
  bool IsDecommissioned();

  // The whole hand-over under the process-wide lock: the temporary file,
  // DECOM, then the rename into place. `count` (valid on true) is the
  // number of appliance proxies written; 0 touches no file.
  bool WriteApplianceInfo(const talvor::ozn::messaging::ConfigurationMsg& config, uint32_t& count);
  // The message's appliance proxies written to `path` (made durable).
  bool ProcessConfig(talvor::ozn::messaging::ConfigurationMsg config, const std::string& path, uint32_t& count);
  bool IsApplianceInfoValid();

 private:
  std::string applianceInfoFile_;
  std::string tmpApplianceInfoFile_;
  std::string decomStateFile_;
  static std::mutex mutex_;
};

// On the three standard paths (under the test root, SystemPath).
MpaMigrateHandler SystemMigrateHandler();

// The hand-over due after the managers' configuration (none: only a
// transport node qualifies): written on a transport node, or on a manager
// node whose managers' version allows it and that lists an appliance proxy
// per broker; TERM to the engine once one was written. False (after the
// ERROR line `failure`) when it was due and failed.
bool HandOverApplianceProxies(const talvor::ozn::messaging::ConfigurationMsg* configuration, FE& engine,
                              const char* failure);

}  // namespace OznMpa
