#include "agents/config/router/gnr_port_changes.h"

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

// What an added or updated port needs sent, in the order it is sent.
struct AddPlan {
  bool deleteLif = false;
  bool addLif = false;
  uint32_t families = 0;
  bool arp = false;
};

int32_t LinkTypeOf(const v3::LogRouterPortConfigMsg& port) {
  return port.has_attachment() && port.attachment().has_link_type() ? port.attachment().link_type() : 0;
}

}  // namespace

void GnrPortChanges::UpdateRouterPorts(const std::list<v3::LogRouterPortConfigMsg>& ports, bool add,
                                       RecordBatch& batch) {
  FibMarks fibs;
  for (const v3::LogRouterPortConfigMsg& port : ports) {
    if (add)
      Add(port, batch, fibs);
    else
      Delete(port, batch);
  }
  SendFibs(fibs, batch);
}

void GnrPortChanges::Delete(const v3::LogRouterPortConfigMsg& port, RecordBatch& batch) {
  const std::string portText = UuidMsgToString(port.id());
  const bool up = port.admin_state_up();
  const bool flip = host_.IsAdminStateFlipped(port.id(), up);
  // The module holds a LIF when the port was last recorded up: the row's
  // state is up and unchanged, or down after a flip.
  if (flip) {
    CFGAGENT_LOG(LEVEL_ERROR, up ? "%1: Del LRP %2, new admin status up, flip" : "%1: Del LRP %2, new admin status down, flip",
                 appName_, portText)
        .tag("errorCode:LCP00920");
  } else {
    CFGAGENT_LOG(LEVEL_INFO,
                 up ? "%1: Del LRP %2, new admin status up, not filp" : "%1: Del LRP %2, new admin status down, not filp",
                 appName_, portText);
  }
  host_.ForgetRouterPortState(port.id());
  if (up != flip) DeleteLif(port, batch);
}

void GnrPortChanges::Add(const v3::LogRouterPortConfigMsg& port, RecordBatch& batch, FibMarks& fibs) {
  const std::string portText = UuidMsgToString(port.id());
  const bool up = port.admin_state_up();
  const bool flip = host_.IsAdminStateFlipped(port.id(), up);
  CFGAGENT_LOG(LEVEL_INFO, "%1: Add LRP %2, new admin status %3, %4", appName_, portText, up ? "up" : "down",
               flip ? "filp" : "not filp");
  AddPlan plan;
  if (!up) {
    plan.deleteLif = flip;
  } else if (flip) {
    plan.addLif = plan.arp = true;
  } else {
    // Both against the state recorded before this port.
    const int32_t linkType = LinkTypeOf(port);
    plan.addLif = true;
    if (host_.IsLinkTypeChanged(port.id(), linkType)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Add LRP %2, link type change, new link type %3", appName_, portText, linkType);
      plan.deleteLif = plan.arp = true;
      plan.families = GNR_FIB_BOTH;
    }
    const auto [ipv4, ipv6] = host_.GetRouterPortAddressChange(port);
    if (ipv4) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Add LRP %2, ipv4 change", appName_, portText);
      plan.families |= GNR_FIB_IPV4;
      plan.arp = true;
    }
    if (ipv6) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Add LRP %2, ipv6 change", appName_, portText);
      plan.families |= GNR_FIB_IPV6;
    }
  }
  host_.StoreRouterPortState(port);
  // A port no switch port links any more keeps none of the rest.
  if (plan.deleteLif && !DeleteLif(port, batch)) return;
  if (plan.addLif) ports_.UpdateRouterPort(port, true, batch);
  if (plan.families != 0) fibs[port.log_router_id().SerializeAsString()] |= plan.families;
  if (plan.arp) SendArp(port, batch);
}

bool GnrPortChanges::DeleteLif(const v3::LogRouterPortConfigMsg& port, RecordBatch& batch) {
  UuidMsg switchPort;
  if (!configTable_.GetLogicalPortLinkAttachment(port.id(), switchPort)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: delete LRP %2, attached LSP not found", appName_, UuidMsgToString(port.id()));
    return false;
  }
  ports_.UpdateRouterPort(port, false, batch);
  return true;
}

void GnrPortChanges::SendArp(const v3::LogRouterPortConfigMsg& port, RecordBatch& batch) {
  uint32_t gnrId = 0;
  if (!l3Table_.GetRouterGnrId(port.log_router_id(), gnrId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: send arp, LR %2 not found for LRP %3", appName_,
                 UuidMsgToString(port.log_router_id()), UuidMsgToString(port.id()))
        .tag("errorCode:LCP00029");
    return;
  }
  host_.SendArpTablesOfRouterPort(gnrId, port, batch);
}

void GnrPortChanges::SendFibs(const FibMarks& fibs, RecordBatch& batch) {
  for (const auto& [key, families] : fibs) {
    UuidMsg router;
    router.ParsePartialFromString(key);
    uint32_t gnrId = 0;
    if (!l3Table_.GetRouterGnrId(router, gnrId)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 not found for LRP change send fib, ip type %3", appName_,
                   UuidMsgToString(router), families);
      continue;
    }
    CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 gnr id %3, LRP change send fib, ip type %4", appName_, UuidMsgToString(router),
                 gnrId, families);
    host_.AddFibsOfRouter(router, gnrId, families, batch);
  }
}

void GnrPortChanges::FullSyncRouterPorts(const UuidMsg& routerId, uint32_t gnrId) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync LRP for LR %2 (gnr %3)", appName_, UuidMsgToString(routerId), gnrId);
  host_.SendToDataplane(BuildGenericFlush(gnrId, GNR_FLUSH_LIFS));
  std::list<v3::LogRouterPortConfigMsg> ports;
  l3Table_.GetRouterPortsOfRouter(routerId, ports);
  RecordBatch batch;
  UpdateRouterPorts(ports, true, batch);
  host_.FullSyncArp(gnrId, ports, batch);
  host_.FullSyncDad(gnrId, batch);
  host_.FullSyncMulticastConfig(routerId, gnrId, batch);
  if (batch.totalLength != 0) host_.FlushRecords(batch);
  // The empty LIF UPDATE ends the router's LIF resynchronisation.
  host_.SendToDataplane(BuildEmptyLifUpdate(gnrId));
}

}  // namespace CfgAgent
