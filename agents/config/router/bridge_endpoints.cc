// Bridge endpoints, the replication mode of their switches, and the
// baseline gate: until the module reports its baseline configuration done,
// endpoint adds wait for a check that sends them again.
#include <arpa/inet.h>

#include <mutex>

#include "agents/config/router/bridge_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "gnrbmgmt/gnrhxk.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

// The module's own value before the VNI of an endpoint add.
constexpr uint32_t kEndpointNetworkType = 2;
// Only this bit of the status decides: 3 & 1 is 1 and counts as done, while 2 & 1 is 0 and keeps
// the check going.
constexpr uint32_t kBaselineDoneBit = 1;

// Both maps are keyed by serialized ids, while the module's commands and the log take text, so ids
// are converted just before use.
std::string IdText(const std::string& serialized) { return SerializedUuidToString(serialized); }

// The store's replication mode as the module numbers it.
uint32_t ModuleReplicationMode(uint32_t mode) {
  // An unknown mode is logged and becomes 0, the same as the invalid mode; SendLsToDp still sends
  // it.
  switch (mode) {
    case v3::REPLICATION_MODE_SOURCE_NODE:
      return 2;
    case v3::REPLICATION_MODE_UNICAST_MTEP:
      return 1;
    case v3::REPLICATION_MODE_INVALID:
      return 0;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "GNRGetTLVLifMulticastIp: Unexpected type %1", mode).tag("errorCode:LCP00905");
      return 0;
  }
}

}  // namespace

// Handles a port's bridge attachment by comparing it with endpointMap: an unknown port is built by
// AddEndpoint, a known one is updated in place, and a delete gives up its count on the switch.
// Deleting an unknown port does nothing.
void BridgeApp::ProcessLspAttachment(const std::string& portId, const v3::LogSwitchPortConfigMsg& port,
                                     uint32_t operation) {
  const v3::LogSwitchPortBridgeEndpointAttachmentMsg& a = port.attachment().bridge_endpoint_attachment();
  const std::string portText = IdText(portId);
  auto it = endpointMap.find(portId);
  if (operation == OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: receive lsp attachment update %2, %3", name, portText,
                 it != endpointMap.end() ? "lsp exists" : "lsp does not exist");
    if (it == endpointMap.end()) return AddEndpoint(portId, a);
    BridgeEndpointRecord& record = it->second;
    // A repeated row, as a new full sync may bring, sends nothing when VLAN and HA flag are
    // unchanged.
    if (record.vlan == a.vlan() && record.haEnable == a.ha_enable()) return;
    record.vlan = a.vlan();
    record.haEnable = a.ha_enable();
    // With VNI 0 the new values are kept in the record but no add is sent.
    if (record.vni != 0) SendLspToDp(record, true);
  } else if (operation == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: receive lsp attachment delete (%2)", name, portText);
    if (it == endpointMap.end()) return;
    auto ls = lsMap.find(it->second.lsId);
    // With two endpoints on a switch, the first delete takes the count from 2 to 1 and keeps the
    // record; the second reaches 0 and erases it, after which mode updates for that switch are
    // ignored.
    if (ls != lsMap.end() && --ls->second.refCount == 0) lsMap.erase(ls);
    // The reference points into the map, so the send has to come before the erase.
    SendLspToDp(it->second, false);
    endpointMap.erase(it);
  }
}

// Builds a record from the attachment and two lookups in the config table: port to switch, then
// switch to VNI. If either fails nothing is stored, so the port still counts as unknown and its
// next update tries the whole add again.
void BridgeApp::AddEndpoint(const std::string& portId, const v3::LogSwitchPortBridgeEndpointAttachmentMsg& a) {
  const std::string portText = IdText(portId);
  UuidMsg port;
  port.ParseFromString(portId);
  std::string value;
  if (!configTable->QueryDesiredProperty(port, LSP_SWITCH_ID, value)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LS not found for LSP %2", name, portText).tag("errorCode:LCP00029");
    return;
  }
  v3::LogSwitchPortConfigMsg switchOf;
  switchOf.ParseFromString(value);
  const UuidMsg& switchId = switchOf.log_switch_id();
  uint32_t vni = 0;
  if (!configTable->GetLogicalSwitchVni(switchId, vni)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LS %2 vni not found for LSP %3", name, UuidMsgToString(switchId), portText)
        .tag("errorCode:LCP00029");
    return;
  }
  BridgeEndpointRecord record;
  record.lspId = portId;
  record.lsId = switchId.SerializeAsString();
  record.vni = vni;
  record.endpointId = a.bridge_endpoint_uuid().SerializeAsString();
  record.vlan = a.vlan();
  record.guestVlanTag = a.guest_vlan_tag();
  record.clusterId = a.bridge_cluster_uuid().SerializeAsString();
  record.haEnable = a.ha_enable();
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Create lsp info vni(%2) vlan(%3)", name, record.vni, record.vlan);
  // This sets addRequested on the local record, so the copy into endpointMap has to come after it;
  // stored earlier, the copy would lack the flag and the baseline check would skip the endpoint.
  SendLspToDp(record, true);
  CountSwitch(record.lsId, portText);
  endpointMap[portId] = record;
}

// Counts one more endpoint on the switch. The first one also creates the record and sends the
// replication mode already in the config table, since mode updates that came before it were
// ignored.
void BridgeApp::CountSwitch(const std::string& lsId, const std::string& portText) {
  auto it = lsMap.find(lsId);
  if (it != lsMap.end()) {
    ++it->second.refCount;
    return;
  }
  // Created before the mode is looked up, so a switch whose mode is not there yet is still
  // counted. Its modeSent stays false and a later mode update finds the record and sends it.
  BridgeLsRecord& ls = lsMap[lsId];
  ls.lsId = lsId;
  ls.refCount = 1;
  UuidMsg switchId;
  switchId.ParseFromString(lsId);
  std::string value;
  if (!configTable->QueryDesiredProperty(switchId, LS_REPLICATION_MODE, value)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LS %2 replication mode not found for LSP %3", name, UuidMsgToString(switchId),
                 portText)
        .tag("errorCode:LCP00029");
    return;
  }
  v3::LogSwitchConfigMsg config;
  config.ParseFromString(value);
  SendLsToDp(ls, config.replication_mode());
}

void BridgeApp::ProcessReplicationModeUpdate(const std::string& switchId, const v3::LogSwitchConfigMsg& ls) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: receive replication mode update for LS %2 mode %3", name, IdText(switchId),
               static_cast<uint32_t>(ls.replication_mode()));
  auto it = lsMap.find(switchId);
  // A switch without a bridge endpoint has no record and needs no command; CountSwitch reads its
  // mode when the first endpoint arrives.
  if (it != lsMap.end()) SendLsToDp(it->second, ls.replication_mode());
}

// Decides whether an endpoint command may go now. Once the baseline is done it passes without
// asking the module; before that, the first command reads the status and, if the bit is clear,
// starts the check and is held back.
bool BridgeApp::PassBaselineGate() {
  // While a check is pending commands go at once; the check resends the adds.
  if (baselineCfgDone || cfgCheckTimerOn) return true;
  uint32_t status = 0;
  if (GNRHXK_GetBridgeConfigStatus(&status) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: send lsp to dp get config status fail", name).tag("errorCode:LCP00129");
    // No check is started here, so the next endpoint command reads the status again.
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: retrieve config status from gnrb (%2)", name, status);
  if ((status & kBaselineDoneBit) == 0) {
    StartCfgCheck();
    // From here later commands pass. If a first add finds status 0 it is held, a second one is
    // sent at once, and when the check reads 1 both are sent.
    cfgCheckTimerOn = true;
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: Send LSP To DP (baselinecfgdone is (%2))", name, baselineCfgDone);
  baselineCfgDone = true;
  return true;
}

// Each round gets a new timer in place of the last. CfgStatusChkTimeout calls this again until the
// module reports done.
void BridgeApp::StartCfgCheck() {
  cfgCheckTimer.reset(new Timer(GetIoService(), &BridgeApp::CfgStatusChkTimeout, this));
  cfgCheckTimer->Start(CFG_CHECK_INTERVAL_US);
}

void BridgeApp::SendLspToDp(BridgeEndpointRecord& record, bool add) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: Send LSP To DP(%2/%3/%4) baselinecfg/cfgchecktimer (%5/%6)", name, add ? 1 : 0,
               record.vni, record.vlan, baselineCfgDone, cfgCheckTimerOn);
  // Marked before the gate, so that an add held there is found by the check and sent later.
  if (add) record.addRequested = true;
  if (!PassBaselineGate()) return;
  const std::string portText = IdText(record.lspId), switchText = IdText(record.lsId);
  if (add) {
    if (GNRHXK_AddBridgeEndpoint(portText.c_str(), "", switchText.c_str(), kEndpointNetworkType, record.vni,
                                 IdText(record.endpointId).c_str(), static_cast<uint16_t>(record.vlan),
                                 record.guestVlanTag, IdText(record.clusterId).c_str(), record.haEnable) != 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: add bridge end point lsp %2 fail", name, portText).tag("errorCode:LCP00129");
    }
  } else if (GNRHXK_DelBridgeEndpoint(portText.c_str(), switchText.c_str()) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: delete bridge end point lsp %2 fail", name, portText).tag("errorCode:LCP00129");
  }
}

// Modes do not pass the baseline gate: they go at once, and the check sends them again when the
// baseline is done.
void BridgeApp::SendLsToDp(BridgeLsRecord& record, uint32_t mode) {
  const std::string switchText = IdText(record.lsId);
  CFGAGENT_LOG(LEVEL_INFO, "%1: Send LS To DP (%2/%3)", name, switchText, mode);
  // Recorded before the command and kept if it fails, so the check can repeat the store's value.
  record.modeSent = true;
  record.replicationMode = mode;
  // The module takes the mode in network byte order: source-node replication maps to 2 and goes
  // out as the bytes 00 00 00 02.
  if (GNRHXK_SetBridgeRepMode(switchText.c_str(), htonl(ModuleReplicationMode(mode))) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: add bridge replication mode ls %2 fail", name, switchText)
        .tag("errorCode:LCP00129");
  }
}

void BridgeApp::CfgStatusChkTimeout() {
  // The read is the one call that waits for the module; it touches nothing
  // of ours, so it goes before the lock. Everything after it is shared
  // with the dispatch.
  uint32_t status = 0;
  const bool read = GNRHXK_GetBridgeConfigStatus(&status) == 0;
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  if (!read) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: timeout call back get config status fail", name).tag("errorCode:LCP00129");
    // A failed read counts as not done, so the check is started again instead of ending.
    status = 0;
  }
  const bool done = (status & kBaselineDoneBit) != 0;
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: CfgStatusChkTimeout (BaselineCfgDone is %2 was %3 value from gnrb %4)", name, done,
               baselineCfgDone, status);
  // Stopped while this callback was on its way: no new check, no resend.
  if (!cfgCheckTimer) return;
  // cfgCheckTimerOn stays true between rounds, so commands keep passing the gate and no second
  // check is started beside this one.
  if (!done) return StartCfgCheck();
  // Set before the resend, because SendLspToDp goes through the gate again and now passes without
  // another status read.
  baselineCfgDone = true;
  cfgCheckTimerOn = false;
  // Adds that already went out while the check was pending are sent once more too; the flag
  // records the request, not the result.
  for (auto& [key, record] : endpointMap)
    if (record.addRequested) SendLspToDp(record, true);
  for (auto& [key, ls] : lsMap)
    if (ls.modeSent) SendLsToDp(ls, ls.replicationMode);
}

}  // namespace CfgAgent
