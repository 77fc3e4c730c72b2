// The converter's port list, the module's full synchronisation, the 10 s
// resync and the valtry port sync; the attachment and address-binding
// handlers; deletes of switches and ports.
#include <mutex>

#include "agents/config/cli/cli_util.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/netsvc/ipfix_app.h"
#include "agents/config/runtime/feature_switches.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

bool ParseUuidText(const std::string& text, UuidMsg& out) {
  UUIDType<UuidMsg> id;
  if (!StringToUuid(text, id)) return false;
  out.set_left(id.left);
  out.set_right(id.right);
  return true;
}

}  // namespace

// ---- port connections ----------------------------------------------------------------

void MarrowPropConvertor::HandlePortConnection(const VifPortRecord& record, uint32_t operation, bool dataplaneSynced) {
  if (operation == OPERATION_DELETE) {
    DisconnectPort(record);
    return;
  }
  ConnectPort(record);
  if (!dataplaneSynced) reportedPorts_.insert(record.portId);
}

void MarrowPropConvertor::ClearReportedPorts() { reportedPorts_.clear(); }

bool MarrowPropConvertor::ValidPortId(const std::string& portId) const {
  UuidMsg parsed;
  if (ParseUuidText(portId, parsed) || portId.compare(0, 3, "hb-") == 0 || IsSpfPort(portId)) return true;
  CFGAGENT_LOG(LEVEL_ERROR, "Port [%1] ID is not a valid logical switch port UUID, ignore the update", portId);
  return false;
}

void MarrowPropConvertor::ConnectPort(const VifPortRecord& record) {
  MarrowEntityUpdate update;
  if (portList_.count(record.portId) != 0) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Port [%1] is already in list, ignore the update", record.portId);
    return;
  }
  if (!ValidPortId(record.portId)) return;
  if (record.vifId.compare(0, 13, "corvaneHxknic") == 0) {
    CFGAGENT_LOG(LEVEL_INFO, "Host switch ID: %1", record.switchId);
    std::list<GnsPropertyItem> items;
    std::string hostSwitch = record.switchId;
    AddPvlanMapProperty(items, hostSwitch);
    SendGns(KCP_OP_UPDATE, items);
    if (cifConfig_) cifConfig_->SetCorvaneHxknic(record.portId, record.vifId, record.switchId);
  }
  if (IsSpfPort(record.portId)) {
    AttachSpfPort(record.portId, record.switchId, record.vifId, record.vifType);
    MarrowEntityUpdate macMgmt;
    if (BuildSpfPortMacMgmtUpdate(record.portId, OPERATION_UPDATE, macMgmt) && kcpConvertor_.SendUpdate(macMgmt)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Set default mac mgmt property", record.portId);
    }
    std::list<GnsPropertyItem> learnStatic;
    AddMacLearnStaticRecord(record.switchId, OPERATION_UPDATE, learnStatic);
    if (kcpConvertor_.SendGnsPropertyUpdate(KCP_OP_UPDATE, learnStatic)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Enable mac learn static property", record.portId);
    }
    if (BuildConfigMsgForSPFPort(OPERATION_UPDATE, record.switchId, record.portId, update) &&
        kcpConvertor_.SendUpdate(update)) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: Set lSwitch properties ", record.portId);
    }
    return;
  }
  AddPortToList(record.portId, record.switchId, record.vifId, record.vifType);
  if (ResyncPortProperty(record.portId, record.vifType, OPERATION_UPDATE, update)) kcpConvertor_.SendUpdate(update);
  if (cifConfig_) cifConfig_->OnHostVifUpdate(record.vifId, record.portId);
}

void MarrowPropConvertor::AddPortToList(const std::string& portId, const std::string& hostSwitchId,
                                        const std::string& vifId, uint8_t vifType) {
  PortListEntry entry;
  UuidMsg id;
  std::string value;
  if (ParseUuidText(portId, id) && configTable_->QueryDesiredProperty(id, LSP_SWITCH_ID, value)) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(value);
    entry.logicalSwitchId = UuidMsgToString(port.log_switch_id());
  }
  entry.hostSwitchId = hostSwitchId;
  entry.vifId = vifId;
  entry.outOfSync = !IsCorvanePort(portId, vifId);
  entry.vifType = vifType;
  portList_.emplace(portId, entry);
  CFGAGENT_LOG(LEVEL_DEBUG, "Add port [%1] to port list, type [%2], outofsync[%3]", portId,
               static_cast<unsigned>(vifType), entry.outOfSync);
}

void MarrowPropConvertor::DisconnectPort(const VifPortRecord& record) {
  auto it = portList_.find(record.portId);
  if (it == portList_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Disconnect port [%1] not in the list, ignore the update", record.portId);
    return;
  }
  CleanupDisconnectedPort(record.portId, record.switchId, record.vifId);
  portList_.erase(it);
}

void MarrowPropConvertor::CleanupDisconnectedPort(const std::string& portId, const std::string& hostSwitchId,
                                                  const std::string& vifId) {
  if (IsSpfPort(portId)) {
    std::list<GnsPropertyItem> learnStatic;
    AddMacLearnStaticRecord(hostSwitchId, OPERATION_DELETE, learnStatic);
    if (kcpConvertor_.SendGnsPropertyUpdate(KCP_OP_UPDATE, learnStatic)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Disable mac learn static property", portId);
    }
  }
  if (!cifConfig_) return;
  cifConfig_->OnHostVifDisconnect(vifId);
  if (vifId.compare(0, 13, "corvaneHxknic") == 0) cifConfig_->RemoveCorvaneHxknic(vifId);
}

void MarrowPropConvertor::RemoveUnreportedPorts() {
  for (auto it = portList_.begin(); it != portList_.end();) {
    if (reportedPorts_.count(it->first) != 0) {
      ++it;
      continue;
    }
    CleanupDisconnectedPort(it->first, it->second.hostSwitchId, it->second.vifId);
    it = portList_.erase(it);
  }
  reportedPorts_.clear();
}

// ---- the module's notifications -------------------------------------------------------

void MarrowPropConvertor::SetPortOutOfSync(const std::string& portId) {
  UuidMsg id;
  if (!ParseUuidText(portId, id)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Port [%1] ID is not a valid logical switch port UUID, ignore the update", portId);
    return;
  }
  if (cifConfig_) cifConfig_->MarkOutOfSync(portId);
  auto it = portList_.find(portId);
  if (it == portList_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Failed to set reSync for port %1 as it is already disconnected", portId);
    return;
  }
  it->second.outOfSync = true;
  CFGAGENT_LOG(LEVEL_INFO, "Port %1 is out of sync with DP", portId);
}

void MarrowPropConvertor::SetHxknicResync(const std::string& hxknicName) {
  auto it = hxknicTable_.find(hxknicName);
  if (it == hxknicTable_.end()) {
    CFGAGENT_LOG(LEVEL_WARN, "Failed to find hxknic %1 to set reSync as it is already removed.", hxknicName);
    return;
  }
  it->second.resync = true;
}

void MarrowPropConvertor::AddPortToValtrySyncQueue(const std::string& portId, uint16_t flags) {
  if (!valtrySyncTimer_) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Add port (%1:%2) to valtry port sync queue", portId, static_cast<unsigned>(flags));
    valtrySyncQueue_[portId] = flags;
    CFGAGENT_LOG(LEVEL_INFO, "Schedule valtry port sync timer");
    valtrySyncTimer_.reset(new Timer(GetIoService(), &MarrowPropConvertor::HandlePortContainerFullSyncRequest, this));
    valtrySyncTimer_->Start(VALTRY_INTERVAL_US);
    return;
  }
  auto it = valtrySyncQueue_.find(portId);
  if (it == valtrySyncQueue_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Add port (%1:%2) to valtry port sync queue", portId, static_cast<unsigned>(flags));
    valtrySyncQueue_[portId] = flags;
  } else if (it->second != flags) {
    const uint16_t merged = static_cast<uint16_t>(it->second | flags);
    CFGAGENT_LOG(LEVEL_DEBUG, "Existing port(%1:%2), merge sync flag to %3", portId,
                 static_cast<unsigned>(it->second), static_cast<unsigned>(merged));
    it->second = merged;
  }
}

void MarrowPropConvertor::DeletePortFromValtrySyncQueue(const std::string& portId) {
  if (valtrySyncQueue_.erase(portId) != 0) {
    CFGAGENT_LOG(LEVEL_INFO, "Delete port %1 from valtry sync queue", portId);
  }
}

void MarrowPropConvertor::HandlePortContainerFullSyncRequest() {
  Lock lock(GetGlobalMutex());
  if (!configTable_) return;  // stopped
  for (auto it = valtrySyncQueue_.begin(); it != valtrySyncQueue_.end();) {
    UuidMsg id;
    ParseUuidText(it->first, id);  // a bad id is asked as the nil id
    std::string value;
    v::LogSwitchPortConfigMsg port;
    if (configTable_->QueryDesiredProperty(id, LSP_ATTACHMENT, value)) port.ParsePartialFromString(value);
    if (!port.attachment().has_vif_attachment() || !port.attachment().vif_attachment().has_vif_id()) {
      ++it;
      continue;
    }
    const std::string& vifId = port.attachment().vif_attachment().vif_id();
    CFGAGENT_LOG(LEVEL_INFO, "Do full sync for VIF portID %1 VIFID %2", it->first, vifId);
    if ((it->second & KCP_CONTAINER_SYNC_CONTAINER_LIST) != 0) {
      CFGAGENT_LOG(LEVEL_INFO, "Do container list full sync(type %1)", static_cast<unsigned>(it->second));
      if (cifConfig_) cifConfig_->SendCifPortConfig(vifId, it->first);
    }
    it = valtrySyncQueue_.erase(it);
  }
  if (valtrySyncQueue_.empty()) {
    valtrySyncTimer_.reset();
  } else if (valtrySyncTimer_) {
    valtrySyncTimer_->Start(VALTRY_INTERVAL_US);
  }
}

// ---- full synchronisation and resync ----------------------------------------------------

void MarrowPropConvertor::HandleDataplaneFullSync(bool start) {
  if (!configTable_) return;  // stopped
  if (start) {
    FullSyncPortList();
    ResyncProperties(true);
    return;
  }
  for (auto& [id, entry] : portList_) entry.outOfSync = false;
  for (auto& [name, entry] : hxknicTable_) entry.resync = false;
  if (cifConfig_) cifConfig_->ClearSyncFlags();
}

bool MarrowPropConvertor::FullSyncPortList() {
  Lock lock(GetGlobalMutex());
  std::list<std::string> containers, ports, hxknics;
  if (cifConfig_) cifConfig_->GetAttachedCifPorts(containers);
  for (const auto& [portId, entry] : portList_) {
    if (cifConfig_ && cifConfig_->HasCifPortEntry(portId)) {
      if (cifConfig_->IsCifPortListed(portId)) ports.push_back(portId);
    } else if (IsSpfPort(portId)) {
      ports.push_back(portId);
    } else {
      UuidMsg id;
      std::string value;
      if (ParseUuidText(portId, id) && configTable_->QueryDesiredProperty(id, LSP_ATTACHMENT, value)) {
        ports.push_back(portId);
      }
    }
  }
  for (const auto& [name, entry] : hxknicTable_) hxknics.push_back(name);
  const bool ok = kcpConvertor_.SendPortListFullSync(containers, ports, hxknics);
  if (ok) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Send portList fullSync message");
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to build portList fullSync msg").tag("errorCode:LCP00502");
  }
  return ok;
}

void MarrowPropConvertor::SendMarrowListFullSync(const std::list<GnsPropertyItem>& items) {
  std::list<std::string> ids;
  for (const GnsPropertyItem& item : items) ids.push_back(item.gnsId);
  if (kcpConvertor_.SendGnsListFullSync(ids)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Send MarrowList FullSync message");
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to build MarrowList FullSync msg").tag("errorCode:LCP00502");
  }
}

void MarrowPropConvertor::ResyncProperties(bool full) {
  if (full) {
    CFGAGENT_LOG(LEVEL_DEBUG, "OnResyncProperty Marrow global property");
    std::list<GnsPropertyItem> items;
    AddAllUplinkMirrorSessionRecords(items);
    std::string hostSwitch;
    AddPvlanMapProperty(items, hostSwitch);
    AddVurSessionStateProperty(items);
    AddAllLlspanDispatcherRecords(items);
    AddFlowCacheIfNoBridgeNodes(items);
    ResyncGlobalOpaqueConfig(items);
    AddSpfMacLearnStaticRecord(items);
    SendMarrowListFullSync(items);
    SendGns(KCP_OP_FULL_SYNC, items);
  }
  if (cifConfig_) cifConfig_->ResyncCifPort(full);
  for (auto& [portId, entry] : portList_) {
    if (!full && !entry.outOfSync) continue;
    const bool known = cifConfig_ && cifConfig_->HasCifPort(portId);
    if (!known && !IsSpfPort(portId)) {
      UuidMsg id;
      std::string value;
      if (!ParseUuidText(portId, id) || !configTable_->QueryDesiredProperty(id, LSP_ATTACHMENT, value)) {
        CFGAGENT_LOG(LEVEL_WARN, "Failed to reSync port [%1] as it does not have VIF attachment property", portId);
        continue;
      }
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "OnResyncProperty port reSync:[ %1]", portId);
    MarrowEntityUpdate update;
    const bool built = IsSpfPort(portId)
                           ? BuildConfigMsgForSPFPort(OPERATION_UPDATE, entry.hostSwitchId, portId, update)
                           : ResyncPortProperty(portId, entry.vifType, OPERATION_UPDATE, update);
    if (!built) {
      CFGAGENT_LOG(LEVEL_WARN, "Failed to build portSync msg for port [%1]", portId);
      continue;
    }
    if (!kcpConvertor_.SendPortResync(update, portId)) continue;
    entry.outOfSync = false;
  }
  for (auto& [name, entry] : hxknicTable_) {
    if (!full && !entry.resync) continue;
    CFGAGENT_LOG(LEVEL_DEBUG, "OnResyncProperty label reSync: %1", name);
    MarrowEntityUpdate update;
    if (!ResyncVtepLabels(entry.transportNodeId, OPERATION_UPDATE, update)) {
      CFGAGENT_LOG(LEVEL_WARN, "Failed to build labelSync msg for %1", name);
      continue;
    }
    update.operation = KCP_OP_FULL_SYNC;
    if (!kcpConvertor_.SendUpdate(update)) {
      CFGAGENT_LOG(LEVEL_WARN, "Failed to build dataplane hxknic property update msg for %1", name);
      continue;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "OnResyncProperty Enqueue vtep label reSync");
    entry.resync = false;
  }
}

void MarrowPropConvertor::OnResyncProperty() {
  CFGAGENT_LOG(LEVEL_TRACE, "OnResyncProperty timer triggered");
  Lock lock(GetGlobalMutex());
  if (!configTable_) return;  // stopped
  ResyncProperties(false);
  if (resyncTimer_) resyncTimer_->Start(RESYNC_INTERVAL_US);
}

bool MarrowPropConvertor::ResyncPortProperty(const std::string& portId, uint8_t vifType, uint32_t operation,
                                             MarrowEntityUpdate& update) {
  bool result = false;
  if (vifType == KCP_VIF_TYPE_RUXO_PORT) BuildPktfilPropUpdate(portId, update);
  if (cifConfig_ && cifConfig_->HasCifPortEntry(portId)) {
    cifConfig_->UpdateCifProperty(portId, operation, update);
    if (cifConfig_->HasCifPort(portId)) return true;
    result = true;
  } else {
    result = vifType == KCP_VIF_TYPE_RUXO_PORT;
  }
  UuidMsg id;
  const bool uuid = ParseUuidText(portId, id);
  const Uuid uid(id);
  for (uint32_t type : {LSP_SWITCH_ID, LSP_IP_DISCOVERY, LSP_SWITCH_SECURITY, LSP_QOS, LSP_ADMIN_STATE_UP,
                        LSP_MAC_MANAGEMENT, LSP_ATTACHMENT, LSP_EXTRA_CONFIGS, LSP_IGNORE_BINDINGS}) {
    std::string value;
    if (!uuid || !configTable_->QueryDesiredProperty(id, type, value)) continue;
    auto handler = handlers_.find(type);
    if (handler == handlers_.end()) continue;
    result = handler->second(uid, static_cast<Operation>(operation), static_cast<PropertyType>(type), value, update) ||
             result;
  }
  if (ipfixApp_) result = ipfixApp_->GetPortIpfixConfigUpdate(id, update) || result;
  result = BuildPortMirrorSessionsUpdate(portId, update, false) || result;
  if (!IsServiceInsertionPort(portId)) result = BuildPortLatencyUpdate(portId, operation, update) || result;
  std::string switchValue;
  if (uuid && configTable_->QueryDesiredProperty(id, LSP_SWITCH_ID, switchValue)) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(switchValue);
    result = BuildLogicalSwitchProperties(portId, Uuid(port.log_switch_id()), operation, update) || result;
  }
  return result;
}

bool MarrowPropConvertor::BuildPortLatencyUpdate(const std::string& portId, uint32_t operation,
                                                 MarrowEntityUpdate& update) {
  if (!upmService_) return false;
  std::vector<ozn::upm::ProfileUpdate> profiles;
  upmService_->QueryEffectiveProfile(ozn::upm::ENTITY_TN, v::LATENCY_CONFIG, &profiles);
  if (profiles.empty() || profiles.front().new_profiles.empty()) return false;
  const v::ProfileMsg& profile = profiles.front().new_profiles.front();
  if (!profile.has_latency_config()) return false;
  const v::LatencyConfigMsg& latency = profile.latency_config();
  if (!latency.has_sampling_rate() && !latency.has_sampling_interval()) return false;
  return AddLatencyProperty(portId, latency, operation, update);
}

void MarrowPropConvertor::BuildPktfilPropUpdate(const std::string& portId, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "BuildPktfilPropUpdate, port [%1]", portId);
  AddPortProperties(portId, {PortPropertyValue(21, std::string("1:talvor-sfw:failClosed"))}, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = 1;
}

// ---- attachment and address bindings -------------------------------------------------------

bool MarrowPropConvertor::HandleLSPAttachmentUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                    const std::string& value, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Get logical switch port attachment update message");
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  if (!port.attachment().has_vif_attachment()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "No vif attachment, ignore other update");
    return false;
  }
  const v::LogSwitchPortVifAttachmentMsg& vif = port.attachment().vif_attachment();
  if (op != OPERATION_DELETE) {
    if (vif.type() == v::LogSwitchPortVifAttachmentMsg::CHILD) {
      if (IsFeatureSwitchOn()) ApplyCifAddressBinding(id, vif);
      return false;
    }
    if (vif.type() == v::LogSwitchPortVifAttachmentMsg::PARENT) {
      AddContainerFeatureProperty(id.ToString(), update);
      if (cifConfig_) cifConfig_->OnVifAttachment(vif.vif_id());
      return true;
    }
    return false;
  }
  if (vif.type() == v::LogSwitchPortVifAttachmentMsg::PARENT) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Get VIF[%1] detachment message", vif.vif_id());
    if (cifConfig_) cifConfig_->OnLspDetachment(vif.vif_id());
  }
  return false;
}

void MarrowPropConvertor::AddContainerFeatureProperty(const std::string& portId, MarrowEntityUpdate& update) {
  AddPortProperties(portId, {PortPropertyValue(221, std::string("bool:match:1"))}, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = 1;
}

bool MarrowPropConvertor::HandleLSPAddrBindingsUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                      const std::string& value, MarrowEntityUpdate&) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Get logical switch port address bindings update message");
  if (op == OPERATION_DELETE) return false;
  UuidMsg msg;
  msg.set_left(id.left);
  msg.set_right(id.right);
  std::string attachmentValue;
  if (!configTable_->QueryDesiredProperty(msg, LSP_ATTACHMENT, attachmentValue)) return false;
  v::LogSwitchPortConfigMsg attachment;
  attachment.ParsePartialFromString(attachmentValue);
  if (!attachment.attachment().has_vif_attachment() ||
      attachment.attachment().vif_attachment().type() != v::LogSwitchPortVifAttachmentMsg::CHILD) {
    return false;
  }
  v::LogSwitchPortConfigMsg bindings;
  bindings.ParsePartialFromString(value);
  if (bindings.address_binding_size() > 0 && cifConfig_) {
    cifConfig_->ResolveCifPort(msg, attachment.attachment().vif_attachment(), bindings.address_binding(0));
  }
  return false;
}

void MarrowPropConvertor::ApplyCifAddressBinding(const Uuid& id, const v::LogSwitchPortVifAttachmentMsg& attachment) {
  UuidMsg msg;
  msg.set_left(id.left);
  msg.set_right(id.right);
  std::string value;
  if (!configTable_->QueryDesiredProperty(msg, LSP_ADDRESS_BINDINGS, value)) {
    CFGAGENT_LOG(LEVEL_TRACE, "LSP %1 address binding not set yet", id.ToString());
    return;
  }
  v::LogSwitchPortConfigMsg bindings;
  bindings.ParsePartialFromString(value);
  if (bindings.address_binding_size() > 0 && cifConfig_) {
    cifConfig_->ResolveCifPort(msg, attachment, bindings.address_binding(0));
  }
}

// ---- deletes -------------------------------------------------------------------------------

void MarrowPropConvertor::HandleEntityUpdate(uint32_t objectType, const std::string& serializedId,
                                             uint32_t operation) {
  if (!configTable_) return;  // stopped
  UuidMsg msg;
  msg.ParsePartialFromString(serializedId);
  const Uuid id(msg);
  if (operation == OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Ignore entity [%1] update, type: %2", id.ToString(), objectType);
    return;
  }
  if (operation == OPERATION_DELETE && objectType == LOG_SWITCH_PORT_CONFIG) {
    DeletePortFromValtrySyncQueue(id.ToString());
  }
  HandleEntityDelete(objectType, id);
}

void MarrowPropConvertor::HandleEntityDelete(uint32_t objectType, const Uuid& id) {
  const std::string text = id.ToString();
  if (objectType == LOG_SWITCH_CONFIG) {
    for (auto& [portId, entry] : portList_) {
      if (entry.logicalSwitchId == text) entry.logicalSwitchId.clear();
    }
    CFGAGENT_LOG(LEVEL_INFO, "Delete logical switch [%1]", text);
  } else if (objectType == LOG_SWITCH_PORT_CONFIG) {
    auto it = portList_.find(text);
    if (it != portList_.end()) it->second.outOfSync = false;
    if (cifConfig_) cifConfig_->DeleteCifPort(text, it != portList_.end());
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "Ignore entity [%1] delete operation", text);
  }
}

// ---- queries ---------------------------------------------------------------------------------

void MarrowPropConvertor::GetNonCorvanePorts(PortList& out) const {
  for (const auto& [portId, entry] : portList_) {
    if (!IsCorvanePort(portId, entry.vifId)) out.emplace(portId, entry);
  }
}

void MarrowPropConvertor::GetIpfixPorts(std::set<std::string>& portIds) const {
  PortList ports;
  GetNonCorvanePorts(ports);
  for (const auto& entry : ports) portIds.insert(entry.first);
}

bool MarrowPropConvertor::GetHostSwitchOfVif(const std::string& vifId, std::string& hostSwitchId) const {
  for (const auto& [portId, entry] : portList_) {
    if (entry.vifId == vifId) {
      hostSwitchId = entry.hostSwitchId;
      return true;
    }
  }
  return false;
}

bool MarrowPropConvertor::GetPortHostSwitch(const std::string& portId, std::string& hostSwitchId) const {
  auto it = portList_.find(portId);
  if (it == portList_.end()) return false;
  hostSwitchId = it->second.hostSwitchId;
  return true;
}

}  // namespace CfgAgent
