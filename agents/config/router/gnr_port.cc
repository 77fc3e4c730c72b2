#include "agents/config/router/gnr_port.h"

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

// The config-table property `type` of `id` as a switch message; false
// when the switch has none.
bool SwitchProperty(const StateCacheConfigTable& table, const UuidMsg& id, uint32_t type, v3::LogSwitchConfigMsg& out) {
  std::string value;
  if (!table.QueryDesiredProperty(id, type, value)) return false;
  out.ParsePartialFromString(value);
  return true;
}

}  // namespace

uint8_t GnrLifTypeOf(int32_t transportBinding) {
  switch (transportBinding) {
    case v3::TRANSPORT_BINDING_VLAN: return GNR_LIF_TYPE_VLAN;
    case v3::TRANSPORT_BINDING_VXSTT:
    case v3::TRANSPORT_BINDING_GENEVE:
    case v3::TRANSPORT_BINDING_VXLAN_STANDARD:
    case v3::TRANSPORT_BINDING_VXLAN_TALVOR: return GNR_LIF_TYPE_OVERLAY;
    case v3::TRANSPORT_BINDING_INVALID: return GNR_LIF_TYPE_INVALID;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "GNRGetTLVLifType: Unexpected type %1", transportBinding).tag("errorCode:LCP00905");
      return GNR_LIF_TYPE_INVALID;
  }
}

uint32_t GnrReplicationCodeOf(int32_t replicationMode) {
  switch (replicationMode) {
    case v3::REPLICATION_MODE_SOURCE_NODE: return 2;
    case v3::REPLICATION_MODE_UNICAST_MTEP: return 1;
    case v3::REPLICATION_MODE_INVALID: return 0;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "GNRGetTLVLifMulticastIp: Unexpected type %1", replicationMode)
          .tag("errorCode:LCP00905");
      return 0;
  }
}

void GnrPorts::UpdateRouterPort(const v3::LogRouterPortConfigMsg& port, bool add, RecordBatch& batch) {
  uint32_t gnrId = 0;
  if (!l3Table_.GetRouterGnrId(port.log_router_id(), gnrId)) {
    if (add) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: LR %2 not found for add LRP %3", appName_, UuidMsgToString(port.log_router_id()),
                   UuidMsgToString(port.id()))
          .tag("errorCode:LCP00029");
    } else {
      CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 not found for delete LRP %3", appName_,
                   UuidMsgToString(port.log_router_id()), UuidMsgToString(port.id()));
    }
    return;
  }
  if (add)
    Add(port, gnrId, batch);
  else
    Delete(port, gnrId, batch);
}

void GnrPorts::Delete(const v3::LogRouterPortConfigMsg& port, uint32_t gnrId, RecordBatch& batch) {
  const std::string portText = UuidMsgToString(port.id());
  CFGAGENT_LOG(LEVEL_INFO, "%1: LRP %2 (gnr %3) delete", appName_, portText, gnrId);
  // A pending port never reached the module.
  if (pending_.erase(port.id().SerializeAsString()) != 0) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Pend LR %2 removed", appName_, portText);
    return;
  }
  host_.UnreferencePrefixLists(port);
  host_.UnreferenceNdraProfile(port.id());
  uint8_t* record = BuildLifDelete(gnrId, portText);
  CFGAGENT_LOG(LEVEL_INFO, "GNRPortDelPB2TLV->GnrLifDelEntry, lifName: %1", portText);
  host_.AppendRecord(batch, record);
}

void GnrPorts::Add(const v3::LogRouterPortConfigMsg& port, uint32_t gnrId, RecordBatch& batch) {
  const std::string portText = UuidMsgToString(port.id());
  UuidMsg switchId;
  if (!GetSwitchOfRouterPort(port.id(), switchId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LS not found for add LRP %2", appName_, portText).tag("errorCode:LCP00029");
    return;
  }
  GnrLifFacts facts;
  facts.gnrId = gnrId;
  if (!ResolveSegment(switchId, portText, facts)) return;
  if (!GetHostSwitchOfSwitch(switchId, facts.marrowId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: MARROW ID not found, LS %2 for add LRP %3", appName_, UuidMsgToString(switchId),
                 portText)
        .tag("errorCode:LCP00029");
    pending_.insert(port.id().SerializeAsString());
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: LRP %2 (gnr %3) add", appName_, portText, gnrId);
  // Sent now: a port still counted as pending would have its delete
  // swallowed and its LIF left in the module.
  pending_.erase(port.id().SerializeAsString());
  v3::NdraProfileConfigMsg ndra;
  if (FindNdraProfile(port, ndra)) facts.ndra = &ndra;
  // Checked before any reference is taken, so that a refused port holds none.
  const std::string refusal = LifAddRefusal(port, facts);
  if (!refusal.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LRP %2 not added: %3", appName_, portText, refusal).tag("errorCode:LCP00028");
    return;
  }
  if (facts.ndra != nullptr) host_.ReferenceNdraProfile(ndra.ndra_profile_id(), port.id());
  host_.ReferencePrefixLists(port, batch);
  host_.GetPrefixListIndexes(port, facts.prefixListIndexes);
  host_.AppendRecord(batch, BuildLifAdd(port, facts));
}

bool GnrPorts::ResolveSegment(const UuidMsg& switchId, const std::string& portText, GnrLifFacts& facts) const {
  if (configTable_.GetLogicalSwitchVni(switchId, facts.lifId)) return ResolveOverlay(switchId, portText, facts);
  CFGAGENT_LOG(LEVEL_INFO, "%1: LS %2 vni not found for add LRP %3", appName_, UuidMsgToString(switchId), portText);
  if (!configTable_.GetLogicalSwitchVlan(switchId, facts.lifId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LS %2 vlan not found for add LRP %3", appName_, UuidMsgToString(switchId), portText)
        .tag("errorCode:LCP00029");
    return false;
  }
  facts.lifType = GnrLifTypeOf(v3::TRANSPORT_BINDING_VLAN);
  facts.replicationCode = 0;
  return true;
}

bool GnrPorts::ResolveOverlay(const UuidMsg& switchId, const std::string& portText, GnrLifFacts& facts) const {
  v3::LogSwitchConfigMsg ls;
  int32_t binding = v3::TRANSPORT_BINDING_VXSTT;
  if (SwitchProperty(configTable_, switchId, LS_TRANSPORT_BINDING, ls)) {
    binding = ls.transport_binding();
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: LS %2 transport binding type not found for add LRP %3, set it to overlay",
                 appName_, UuidMsgToString(switchId), portText)
        .tag("errorCode:LCP00029");
  }
  int32_t replication = v3::REPLICATION_MODE_INVALID;
  if (binding != v3::TRANSPORT_BINDING_VLAN) {
    if (!SwitchProperty(configTable_, switchId, LS_REPLICATION_MODE, ls)) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: LS %2 replication mode not found for add LRP %3", appName_,
                   UuidMsgToString(switchId), portText)
          .tag("errorCode:LCP00029");
      return false;
    }
    replication = ls.replication_mode();
  }
  facts.lifType = GnrLifTypeOf(binding);
  facts.replicationCode = GnrReplicationCodeOf(replication);
  return true;
}

bool GnrPorts::FindNdraProfile(const v3::LogRouterPortConfigMsg& port, v3::NdraProfileConfigMsg& profile) const {
  if (port.has_ndra_profile_id()) return l3Table_.GetNdraProfile(port.ndra_profile_id(), profile);
  v3::LogRouterConfigMsg router;
  if (!l3Table_.GetLogicalRouter(port.log_router_id(), router) || !router.has_ndra_profile_id()) return false;
  return l3Table_.GetNdraProfile(router.ndra_profile_id(), profile);
}

bool GnrPorts::GetSwitchOfRouterPort(const UuidMsg& portId, UuidMsg& switchId) const {
  UuidMsg switchPortId;
  if (!configTable_.GetLogicalPortLinkAttachment(portId, switchPortId)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: LSP not found for LRP %2", appName_, UuidMsgToString(portId));
    return false;
  }
  std::string value;
  if (!configTable_.QueryDesiredProperty(switchPortId, LSP_SWITCH_ID, value)) return false;
  v3::LogSwitchPortConfigMsg switchPort;
  switchPort.ParsePartialFromString(value);
  switchId = switchPort.log_switch_id();
  return true;
}

bool GnrPorts::GetHostSwitchOfSwitch(const UuidMsg& switchId, std::string& name) const {
  UuidMsg zoneId;
  if (!configTable_.GetLogicalSwitchTransportZone(switchId.SerializeAsString(), zoneId)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Transport zone ID not found for LS %2", appName_, UuidMsgToString(switchId));
    return false;
  }
  return configTable_.GetTransportSwitches(zoneId, name);
}

}  // namespace CfgAgent
