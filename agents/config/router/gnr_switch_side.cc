#include "agents/config/router/gnr_switch_side.h"

#include "agents/config/router/gnr_port_changes.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

UuidMsg ParseId(const std::string& key) {
  UuidMsg id;
  id.ParsePartialFromString(key);
  return id;
}

}  // namespace

void GnrSwitchSide::UpdateDesiredState(const UpdateList& rows) {
  Work work;
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.objectType == LOG_SWITCH_CONFIG && row.propertyType == LS_REPLICATION_MODE &&
        row.operation == OPERATION_UPDATE) {
      CollectReplicationMode(row, work);
    } else if (row.objectType == LOG_SWITCH_PORT_CONFIG && row.propertyType == LSP_ATTACHMENT &&
               (row.operation == OPERATION_UPDATE || row.operation == OPERATION_DELETE)) {
      CollectAttachment(row, work);
    } else if (row.objectType == TRANSPORT_NODE_CONFIG && row.propertyType == TN_TRANSPORT_SWITCHES &&
               row.operation == OPERATION_UPDATE) {
      work.replay = true;
    }
  }
  RecordBatch batch;
  UpdatePorts(work.deletes, false, batch);
  if (work.replay) Replay(work);
  UpdatePorts(work.adds, true, batch);
  SendFibs(work.routers, batch);
  SendArps(work.arps, batch);
  if (batch.totalLength != 0) host_.FlushRecords(batch);
}

void GnrSwitchSide::CollectReplicationMode(const VelkDBUpdateMsg& row, Work& work) {
  v3::LogSwitchConfigMsg ls;
  ls.ParsePartialFromString(row.propertyValue);
  const UuidMsg switchId = ParseId(row.objectId);
  CFGAGENT_LOG(LEVEL_INFO, "%1: Replication mode change to %2 for LS %3", appName_,
               static_cast<int32_t>(ls.replication_mode()), UuidMsgToString(switchId));
  std::list<UuidMsg> routerPorts;
  configTable_.GetLogicalPortsOfSwitch(switchId, routerPorts);
  for (const UuidMsg& id : routerPorts) work.adds.insert(id.SerializeAsString());
}

void GnrSwitchSide::CollectAttachment(const VelkDBUpdateMsg& row, Work& work) {
  v3::LogSwitchPortConfigMsg lsp;
  lsp.ParsePartialFromString(row.propertyValue);
  if (!lsp.attachment().link_attachment().has_peer_router_port_uuid()) return;
  const UuidMsg& routerPort = lsp.attachment().link_attachment().peer_router_port_uuid();
  const std::string r = routerPort.SerializeAsString(), rText = UuidMsgToString(routerPort);
  const std::string sText = SerializedUuidToString(row.objectId);
  CFGAGENT_LOG(LEVEL_INFO, "%1: LRP %2, LSP %3 attach change, op %4", appName_, rText, sText, row.operation);
  if (row.operation == OPERATION_DELETE) {
    work.deletes.insert(r);
    if (lspRouterPorts_.erase(row.objectId) == 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: LSP attach, delete LRP not found, LSP %2, LRP %3", appName_, sText, rText)
          .tag("errorCode:LCP00920");
    }
    return;
  }
  work.adds.insert(r);
  v3::LogRouterPortConfigMsg port;
  if (l3Table_.GetLogicalRouterPort(routerPort, port)) {
    work.routers.insert(port.log_router_id().SerializeAsString());
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "%1: LSP attach, LRP %2 not found", appName_, rText);
  }
  const auto [link, inserted] = lspRouterPorts_.emplace(row.objectId, r);
  if (!inserted && link->second != r) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: LSP attach, LRP changed, LSP %2, old LRP %3, new LRP %4", appName_, sText,
                 SerializedUuidToString(link->second), rText);
    work.deletes.insert(link->second);
    link->second = r;
  }
  work.arps.insert(r);
}

void GnrSwitchSide::Replay(Work& work) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const UuidMsg id = ParseId(*it);
    const std::string text = UuidMsgToString(id);
    v3::LogRouterPortConfigMsg port;
    UuidMsg switchId;
    std::string hostSwitch;
    if (!l3Table_.GetLogicalRouterPort(id, port)) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: replay LRP %2 not found", appName_, text).tag("errorCode:LCP00029");
    } else if (!ports_.GetSwitchOfRouterPort(id, switchId)) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: LS not found for replay pending LRP %2", appName_, text)
          .tag("errorCode:LCP00029");
    } else if (!ports_.GetHostSwitchOfSwitch(switchId, hostSwitch)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: MARROW ID not found, LS %2 for replay pending LRP %3", appName_,
                   UuidMsgToString(switchId), text);
    } else {
      work.routers.insert(port.log_router_id().SerializeAsString());
      CFGAGENT_LOG(LEVEL_INFO, "%1: replay LRP %2", appName_, text);
      work.adds.insert(*it);
      work.arps.insert(*it);
      it = pending_.erase(it);
      continue;
    }
    ++it;
  }
}

void GnrSwitchSide::UpdatePorts(const std::set<std::string>& ids, bool add, RecordBatch& batch) {
  const char* what = add ? "add" : "del";
  for (const std::string& key : ids) {
    const UuidMsg id = ParseId(key);
    v3::LogRouterPortConfigMsg port;
    if (!l3Table_.GetLogicalRouterPort(id, port)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: update from config, %2 LRP %3 not found", appName_, what, UuidMsgToString(id));
    } else if (!port.admin_state_up()) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: update from config, %2 LRP %3, admin down", appName_, what, UuidMsgToString(id));
    } else {
      ports_.UpdateRouterPort(port, add, batch);
    }
  }
}

void GnrSwitchSide::SendFibs(const std::set<std::string>& routers, RecordBatch& batch) {
  for (const std::string& key : routers) {
    const UuidMsg router = ParseId(key);
    uint32_t gnrId = 0;
    if (!l3Table_.GetRouterGnrId(router, gnrId)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 not found for LSP attach send fib", appName_, UuidMsgToString(router));
      continue;
    }
    CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 gnr id %3, LSP attach send fib", appName_, UuidMsgToString(router), gnrId);
    host_.AddFibsOfRouter(router, gnrId, GNR_FIB_BOTH, batch);
  }
}

void GnrSwitchSide::SendArps(const std::set<std::string>& ids, RecordBatch& batch) {
  for (const std::string& key : ids) {
    const UuidMsg id = ParseId(key);
    const std::string text = UuidMsgToString(id);
    v3::LogRouterPortConfigMsg port;
    uint32_t gnrId = 0;
    if (!l3Table_.GetLogicalRouterPort(id, port)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: update arp from config, add LRP %2 not found", appName_, text);
    } else if (!port.admin_state_up()) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: update arp from config, add LRP %2, admin down", appName_, text);
    } else if (!l3Table_.GetRouterGnrId(port.log_router_id(), gnrId)) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: update arp from config, LR %2 not found for LRP %3", appName_,
                   UuidMsgToString(port.log_router_id()), text)
          .tag("errorCode:LCP00029");
    } else {
      host_.SendArpTablesOfRouterPort(gnrId, port, batch);
    }
  }
}

}  // namespace CfgAgent
