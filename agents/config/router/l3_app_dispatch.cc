// The L3 table notification: the rows of one store batch sorted by kind,
// then the kinds' handlers in an order that lets the module see deletions
// from the leaves up (ARP tables, fibs, router ports, prefix lists,
// routers) before additions from the root down, then the next-hop and
// entry changes, multicast and DAD, all in one record batch; the batch's
// last barrier is acknowledged once its messages are on the link.
#include "agents/config/router/l3_app.h"

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

bool AddSide(uint32_t operation) { return operation == OPERATION_UPDATE || operation == OPERATION_APPEND; }
bool DeleteSide(uint32_t operation) { return operation == OPERATION_DELETE || operation == OPERATION_REMOVE; }

template <class Msg>
Msg Parsed(const std::string& value) {
  Msg msg;
  msg.ParsePartialFromString(value);
  return msg;
}

// Adds the row's message to the add or the delete list of its kind.
template <class Msg>
void SortObject(const VelkDBUpdateMsg& row, std::list<Msg>& added, std::list<Msg>& deleted) {
  if (AddSide(row.operation)) {
    added.push_back(Parsed<Msg>(row.propertyValue));
  } else if (DeleteSide(row.operation)) {
    deleted.push_back(Parsed<Msg>(row.propertyValue));
  }
}

}  // namespace

void L3App::SetHandlers(std::unique_ptr<L3Handlers> replacement) { handlers = std::move(replacement); }

void L3App::OnDesiredStateUpdate(const UpdateList& rows, bool) {
  if (kernelSynced) {
    ProcessL3TableUpdate(rows);
    return;
  }
  // The full synchronisation reads everything from the table, these rows
  // included.
  FullSyncWithKernel();
  kernelSynced = true;
}

void L3App::ProcessL3TableUpdate(const UpdateList& rows) {
  L3Changes changes;
  for (const VelkDBUpdateMsg& row : rows) SortL3Row(row, changes);
  RunL3Handlers(changes);
}

void L3App::SortL3Row(const VelkDBUpdateMsg& row, L3Changes& changes) {
  switch (row.objectType) {
    case LOG_ROUTER_CONFIG:
      SortObject(row, changes.routersAdded, changes.routersDeleted);
      if (AddSide(row.operation))
        handlers->CollectRouterPortsForNdraProfile(changes.routersAdded.back().id(), changes.portsAdded);
      break;
    case LOG_ROUTER_PORT_CONFIG: SortObject(row, changes.portsAdded, changes.portsDeleted); break;
    case FIB: SortFibRow(row, changes); break;
    case ARP_TABLE_CONFIG: SortArpTableRow(row, changes); break;
    case BARRIER:
      if (AddSide(row.operation)) changes.barriers.push_back(Parsed<v3::BarrierMsg>(row.propertyValue));
      break;
    case GLOBAL_CONFIG:
      CFGAGENT_LOG(LEVEL_INFO, "Desired state update for Global config %1", row.operation);
      if (row.operation == OPERATION_UPDATE) changes.globalAdded = true;
      if (row.operation == OPERATION_DELETE) changes.globalDeleted = true;
      break;
    case MULTICAST_CONFIG:
      CFGAGENT_LOG(LEVEL_INFO, "Desired state update for Multicast config %1", row.operation);
      changes.multicastChanges.emplace_back(Parsed<v3::MulticastConfigMsg>(row.propertyValue), AddSide(row.operation));
      break;
    case NDRA_PROFILE_CONFIG:
    case DAD_PROFILE_CONFIG: SortProfileRow(row, changes); break;
    case LOG_ROUTER_PORT_FIB_DAD_STATE:
      CFGAGENT_LOG(LEVEL_INFO, "Desired state update for Dad Status %1", row.operation);
      if (row.operation == OPERATION_UPDATE)
        changes.dadStatesAdded.push_back(Parsed<v3::LogRouterPortFibDadStateMsg>(row.propertyValue));
      if (row.operation == OPERATION_DELETE)
        changes.dadStatesDeleted.push_back(Parsed<v3::LogRouterPortFibDadStateMsg>(row.propertyValue));
      break;
    case PREFIX_LIST: SortObject(row, changes.prefixListsAdded, changes.prefixListsDeleted); break;
    default: break;
  }
}

// A fib arrives as property rows; the entry of the object key collects
// them. One whose rows name no known property is never made.
void L3App::SortFibRow(const VelkDBUpdateMsg& row, L3Changes& changes) {
  FibMap* fibs = AddSide(row.operation) ? &changes.fibsAdded : DeleteSide(row.operation) ? &changes.fibsDeleted : nullptr;
  if (fibs == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "fib unknown operation %1", row.operation).tag("errorCode:LCP00905");
    return;
  }
  if (row.propertyType != L3_FIB_ROUTER_ID && row.propertyType != L3_FIB_IP_PREFIX &&
      row.propertyType != L3_FIB_NEXT_HOP) {
    CFGAGENT_LOG(LEVEL_ERROR, "fib unknown property type %1", row.propertyType).tag("errorCode:LCP00905");
    return;
  }
  auto [entry, fresh] = fibs->try_emplace(row.objectId);
  v3::FibMsg& fib = entry->second;
  if (fresh) fib.mutable_id()->ParsePartialFromString(row.objectId);
  if (row.propertyType == L3_FIB_ROUTER_ID) {
    fib.mutable_router_id()->ParsePartialFromString(row.propertyValue);
  } else if (row.propertyType == L3_FIB_IP_PREFIX) {
    fib.mutable_prefix()->ParsePartialFromString(row.propertyValue);
  } else {
    fib.add_nh()->ParsePartialFromString(row.propertyValue);
  }
}

void L3App::SortArpTableRow(const VelkDBUpdateMsg& row, L3Changes& changes) {
  ArpTableMap* tables = AddSide(row.operation)      ? &changes.arpTablesAdded
                        : DeleteSide(row.operation) ? &changes.arpTablesDeleted
                                                    : nullptr;
  if (tables == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "arp table config unknown operation %1", row.operation).tag("errorCode:LCP00905");
    return;
  }
  if (row.propertyType != L3_ARP_ROUTER_PORT_ID && row.propertyType != L3_ARP_ENTRY) {
    CFGAGENT_LOG(LEVEL_ERROR, "arp table config unknown property type %1", row.propertyType)
        .tag("errorCode:LCP00905");
    return;
  }
  auto [entry, fresh] = tables->try_emplace(row.objectId);
  v3::ArpTableConfigMsg& table = entry->second;
  if (fresh) table.mutable_id()->ParsePartialFromString(row.objectId);
  if (row.propertyType == L3_ARP_ROUTER_PORT_ID) {
    table.mutable_log_router_port_id()->ParsePartialFromString(row.propertyValue);
  } else {
    table.add_entry()->ParsePartialFromString(row.propertyValue);
  }
}

// A changed profile sends again every port or router that uses it; a
// removed one has no user left to send.
void L3App::SortProfileRow(const VelkDBUpdateMsg& row, L3Changes& changes) {
  if (row.objectType == NDRA_PROFILE_CONFIG) {
    CFGAGENT_LOG(LEVEL_INFO, "Desired state update for  config %1", row.operation);
    if (row.operation == OPERATION_UPDATE)
      CollectPortsOfNdraProfile(Parsed<v3::NdraProfileConfigMsg>(row.propertyValue).ndra_profile_id(),
                                changes.portsAdded);
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "Desired state update for Dad Config %1", row.operation);
  if (row.operation == OPERATION_UPDATE)
    CollectRoutersOfDadProfile(Parsed<v3::DadProfileConfigMsg>(row.propertyValue).dad_profile_id(),
                               changes.routersAdded);
}

void L3App::HandleGlobalConfigChange(const L3Changes& changes, RecordBatch& batch) {
  if (!changes.globalAdded && !changes.globalDeleted) return;
  v3::GlobalConfigMsg config;
  l3Table->GetGlobalConfig(config);
  CFGAGENT_LOG(LEVEL_INFO, "Handle Desired state update for Global config. %1", config.has_l3_forwarding_mode());
  if (config.has_l3_forwarding_mode() || config.has_switching_config())
    handlers->ProcessGlobalConfig(config, changes.globalAdded, batch);
}

void L3App::RunL3Handlers(L3Changes& c) {
  RecordBatch batch;
  L3Handlers& h = *handlers;
  HandleGlobalConfigChange(c, batch);
  // Deletions from the leaves up.
  h.ProcessArpTableConfigUpdate(c.arpTablesDeleted, false, batch);
  h.ProcessFibUpdate(c.fibsDeleted, false, batch);
  h.UpdateRouterPorts(c.portsDeleted, false, batch);
  h.ProcessPrefixListUpdate(c.prefixListsDeleted, false, batch);
  h.UpdateLogicalRouters(c.routersDeleted, false);
  // Additions from the root down.
  h.UpdateLogicalRouters(c.routersAdded, true);
  h.ProcessPrefixListUpdate(c.prefixListsAdded, true, batch);
  h.UpdateRouterPorts(c.portsAdded, true, batch);
  h.ProcessFibUpdate(c.fibsAdded, true, batch);
  h.ProcessArpTableConfigUpdate(c.arpTablesAdded, true, batch);
  // What the whole-object steps left: next-hop and entry changes.
  h.ProcessFibNextHopUpdate(c.fibsAdded, c.fibsDeleted, batch);
  h.ProcessArpTableEntryUpdate(c.arpTablesAdded, c.arpTablesDeleted, batch);
  if (!c.multicastChanges.empty()) h.ProcessMutlicastConfigUpdate(c.multicastChanges, batch);
  if (!c.dadStatesAdded.empty()) {
    h.ProcessFibDadStateUpdate(c.dadStatesAdded, batch, false);
  } else if (!c.dadStatesDeleted.empty()) {
    h.ProcessFibDadStateDelete(c.dadStatesDeleted);
  }
  FinishRecords(batch);
  // After every message of the batch is on the link.
  ProcessBarriers(c.barriers);
}

}  // namespace CfgAgent
