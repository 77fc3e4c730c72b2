/*
 * Rebuilds the discovered-binding lists from three inputs: DA_VIF store rows, logical switch port
 * rows and the module's own binding records. A rebuilt list is written whole, so the input that
 * changed supplies its part and the rest is copied over from CurrentList. UpdateDesiredState also
 * fills the local DA_VIF cache, from which port and VIF updates that come later take their tolma
 * bindings. The paths collect their rows in a local list and pass them on in one go at the end.
 */
#include "agents/config/netsvc/ip_discovery.h"

#include <mutex>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/vif_binding.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

void FreeVifDiscBindingsRecords(std::list<VifDiscBindingsRecord>& records) { records.clear(); }

namespace {

// The row is an update even when the list has become empty: bindings are withdrawn by writing a
// message that holds just the VIF id, not by deleting the property.
VelkDBUpdateMsg BindingRow(const v::VifStateMsg& state) {
  return VelkDBUpdateMsg(VIF_STATE, state.id(), OPERATION_UPDATE, VIF_IP_DISCOVEREDBINDING, state.SerializeAsString());
}

}  // namespace

IpDiscovery::IpDiscovery(StateCacheConfigTable* configTable, IIpDiscoveryOwner* owner)
    : configTable_(configTable), owner_(owner) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Constructor");
}

IpDiscovery::~IpDiscovery() { CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Destructor"); }

// Registers for port rows only. DA_VIF rows, VIF updates and binding records reach this object
// through direct calls.
void IpDiscovery::Start() {
  CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Start called");
  configTable_->RegisterDesiredStateObserver(LOG_SWITCH_PORT_CONFIG, this);
}

void IpDiscovery::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Stop called");
  configTable_->UnregisterDesiredStateObserver(this);
  configTable_->UnregisterRuntimeStateObserver(this);
}

// Takes in a batch in two passes: first each row is cached and, where the profile allows, turned
// into a list, then a full sync strips the tolma bindings of VIFs that had no update in the batch.
void IpDiscovery::UpdateDesiredState(const UpdateList& rows, bool isFullSync) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: UpdateDesiredState called, isFullSync = %1, msgs size = %2", isFullSync,
               static_cast<unsigned long>(rows.size()));
  if (rows.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Received empty msgs from VelkDb");
    return;
  }
  Lock lock(GetGlobalMutex());
  UpdateList out;
  std::set<std::string> updated;
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.operation != OPERATION_UPDATE && row.operation != OPERATION_DELETE) {
      CFGAGENT_LOG(LEVEL_ERROR, "IpDiscovery: DaVif invalid op %1, not caching or writing to StateCache", row.operation)
          .tag("errorCode:LCP00001");
      continue;
    }
    v::DaVifMsg msg;
    msg.ParsePartialFromString(row.propertyValue);
    // A deleted object still names its VIF.
    if (!msg.has_vif_id()) msg.set_vif_id(row.objectId);
    // Cached before the checks below, so that a VIF which is not yet in the runtime state, or
    // whose profile is off, still has its bindings at hand when TolmaRefresh looks for them later.
    // A delete replaces the entry with what its row holds instead of erasing it.
    _localVelkdbUpdatesOznDa[row.objectId] = msg;
    DumpLocalDaVifCache();
    if (!VifExistsInRuntimeCache(row.objectId)) {
      CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: VIF %1 not found in local cache", row.objectId);
      continue;
    }
    // With both kinds off no row is made, so the stored list stays as it is; dropping bindings on
    // a profile change is the work of ProcessConfigDesiredStateUpdate.
    const bool v4 = CheckTolmaProfile(row.objectId), v6 = CheckTolmaV6Profile(row.objectId);
    if (!v4 && !v6) {
      CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: VIF %1 tolma binding not enabled", row.objectId);
      continue;
    }
    GenerateVifBindingUpdate(msg, out, &updated, row.operation, v4, v6);
  }
  if (isFullSync) {
    // Tolma bindings of VIFs the store no longer reports.
    std::list<std::string> stale;
    // If the batch updated A and B and the table lists A, B and C, only C comes back as stale. A
    // VIF deleted in this batch is not in the updated set either, so it can be handled here a
    // second time with the same result.
    GetStaleTolmaVifs(updated, stale);
    for (const std::string& vifId : stale) {
      if (!VifExistsInRuntimeCache(vifId)) continue;
      const bool v4 = CheckTolmaProfile(vifId), v6 = CheckTolmaV6Profile(vifId);
      if (!v4 && !v6) continue;
      CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: UpdateDesiredState : full sync scenario for VIF : %1", vifId);
      // A delete takes nothing from the DA_VIF object but its VIF id, so a message with just that
      // is enough; the snooped bindings come from the stored list.
      v::DaVifMsg only;
      only.set_vif_id(vifId);
      GenerateVifBindingUpdate(only, out, &updated, OPERATION_DELETE, v4, v6);
    }
  }
  if (!out.empty()) configTable_->UpdateRuntimeState(out, false);
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: UpdateDesiredState done");
}

// Works from the profile carried in the row, not from CheckTolma, which would read the table. The
// row names a port, so the VIF has to be found through the port's attachment property before its
// list can be changed.
void IpDiscovery::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool isFullSync) {
  Lock lock(GetGlobalMutex());
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: ProcessConfigDesiredStateUpdate start");
  UpdateList out;
  for (const VelkDBUpdateMsg& row : rows) {
    const std::string portText = SerializedUuidToString(row.objectId);
    if (row.propertyValue.empty() || row.propertyType != LSP_IP_DISCOVERY) continue;
    v::LogSwitchPortConfigMsg msg;
    msg.ParsePartialFromString(row.propertyValue);
    if (!msg.has_ip_discovery()) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: LSP ID : %1 doesn't have Ip Discovery configured in received update",
                   portText);
      continue;
    }
    const auto& profile = msg.ip_discovery();
    // Both flags must be present, though either may be false. A profile that carries just one of
    // them leaves the list untouched.
    if (!profile.has_tolma_enabled() || !profile.has_tolma_v6_enabled()) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: LSP ID : %1 doesn't have tolma enabled property in the update", portText);
      continue;
    }
    // The object id is a serialized UuidMsg, and the table query wants it parsed.
    UuidMsg port;
    port.ParsePartialFromString(row.objectId);
    std::string attachmentValue;
    if (!configTable_->QueryDesiredProperty(port, LSP_ATTACHMENT, attachmentValue)) continue;
    v::LogSwitchPortConfigMsg attachment;
    attachment.ParsePartialFromString(attachmentValue);
    if (!attachment.attachment().has_vif_attachment() || !attachment.attachment().vif_attachment().has_vif_id()) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: LSP_ATTACHMENT property doesn't have vif attachment / vif id for LSP: %1",
                   portText);
      continue;
    }
    const std::string& vifId = attachment.attachment().vif_attachment().vif_id();
    if (!VifExistsInRuntimeCache(vifId)) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: VIF %1 not found in local cache", vifId);
      continue;
    }
    const bool v4 = profile.tolma_enabled(), v6 = profile.tolma_v6_enabled();
    CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: ProcessConfigDesiredStateUpdate : TOLMA for the Vif : %1, V4: %2, V6: %3",
                 vifId, v4, v6);
    const v::VifStateMsg current = CurrentList(vifId);
    if (v4 || v6) {
      TolmaRefresh(vifId, v4, v6, current, out);
      continue;
    }
    // With both kinds off the list is rebuilt from its snooped bindings alone, and a change in
    // size shows that tolma bindings were dropped. With 3 snooped and 2 tolma bindings, 3 differs
    // from 5 and a row goes out; with 3 snooped and no tolma, nothing is written.
    v::VifStateMsg next;
    next.set_id(vifId);
    AddSnoopedBindings(current, next);
    if (next.discovered_binding_size() != current.discovered_binding_size()) out.push_back(BindingRow(next));
  }
  (void)isFullSync;
  if (!out.empty()) configTable_->UpdateRuntimeState(out, false);
}

// The last argument matters to the owner alone and tells the two callers apart: false from
// ProcessIpDiscList, true from ProcessVifUpdate.
void IpDiscovery::HandOn(UpdateList& rows, bool fullSync, bool vifConnectionUpdate) {
  if (fullSync) {
    owner_->OnIpDiscoveryUpdate(rows, vifConnectionUpdate);
  } else if (!rows.empty()) {
    configTable_->UpdateRuntimeState(rows, false);
  }
}

void IpDiscovery::ProcessIpDiscList(const std::list<VifDiscBindingsRecord>& records, bool isVifFullSync) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: ProcessIpDiscList called, isVifFullSync = %1", isVifFullSync);
  UpdateList rows;
  for (const VifDiscBindingsRecord& r : records) {
    // Each property gives its own row, so a record without properties changes nothing.
    for (const std::string& property : r.properties) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: ProcessIpDiscList, received , update related to VIF : %1, operation : %2",
                   r.vifId, r.operation);
      v::VifStateMsg next;
      next.set_id(r.vifId);
      if (r.operation == KCP_OP_UPDATE &&
          !DecodeDiscBindings(reinterpret_cast<const uint8_t*>(property.data()), property.size(), next)) {
        continue;  // a record the module never sends: the list stays as it is
      }
      // An update keeps the decoded bindings plus the stored tolma ones, a delete keeps the tolma
      // ones only, and any other operation writes a list with nothing but the VIF id.
      if (r.operation == KCP_OP_UPDATE || r.operation == KCP_OP_DELETE) AddTolmaBindingsOf(CurrentList(r.vifId), next);
      rows.push_back(BindingRow(next));
    }
  }
  HandOn(rows, isVifFullSync, false);
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: ProcessIpDiscList done");
}

// Catches up on VIFs whose DA_VIF row came before the VIF itself: UpdateDesiredState could then
// only cache the object, and the tolma bindings are added here.
void IpDiscovery::ProcessVifUpdate(const UpdateList& vifRows, bool isVifFullSync) {
  Lock lock(GetGlobalMutex());
  CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: ProcessVifUpdate with upds size : %1, isVifFullSync : %2",
               static_cast<unsigned long>(vifRows.size()), isVifFullSync);
  UpdateList rows;
  for (const VelkDBUpdateMsg& vif : vifRows) {
    if (vif.operation != OPERATION_UPDATE) continue;
    const bool v4 = CheckTolmaProfile(vif.objectId), v6 = CheckTolmaV6Profile(vif.objectId);
    if (!v4 && !v6) {
      CFGAGENT_LOG(LEVEL_INFO,
                   "IpDiscovery: ProcessiVifUpdate VIF %1 tolma binding not enabled, not updating stateCache",
                   vif.objectId);
      continue;
    }
    // The result can be ignored, since a list that needs no change adds no row.
    TolmaRefresh(vif.objectId, v4, v6, CurrentList(vif.objectId), rows);
  }
  HandOn(rows, isVifFullSync, true);
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: ProcessVifUpdate Done");
}

}  // namespace CfgAgent
