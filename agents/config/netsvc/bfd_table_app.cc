#include "agents/config/netsvc/bfd_table_app.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

bool IsGlobalRoutingDomain(const std::string& key) {
  UuidMsg id;
  id.ParsePartialFromString(key);
  return id.left() == 0 && id.right() == 0;
}

}  // namespace

BFDTableApp::BFDTableApp(StateCache* stateCache, std::shared_ptr<IL2App> l2App)
    : l2Table_(stateCache->GetL2Table()), configTable_(stateCache->GetConfigTable()), l2App_(std::move(l2App)) {}

BFDTableApp::~BFDTableApp() = default;

void BFDTableApp::Start() {
  configTable_->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, this);
  configTable_->RegisterDesiredStateObserver(TRANSPORT_NODE_CONFIG, this);
  l2Table_->RegisterDesiredStateObserver(this);
  l2Table_->RegisterRuntimeStateObserver(this);
  l2App_->SetFullSyncDoneCallback([this] { SyncBFDSessions(); });
}

void BFDTableApp::Stop() {
  configTable_->UnregisterDesiredStateObserver(this);
  l2Table_->UnregisterDesiredStateObserver(this);
  l2Table_->UnregisterRuntimeStateObserver(this);
  // The L2 app outlives this object's work: no replay may reach it later.
  l2App_->SetFullSyncDoneCallback(nullptr);
}

// ---- configuration rows ------------------------------------------------------------------

void BFDTableApp::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) {
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.objectType == LOG_SWITCH_CONFIG) {
      v::LogSwitchConfigMsg msg;
      msg.ParsePartialFromString(row.propertyValue);
      if (row.propertyType == LS_ROUTING_DOMAIN_ID) {
        UpdateRoutingDomainMap(row.objectId, msg, row.operation);
      } else if (row.operation == OPERATION_UPDATE && row.propertyType == LS_VNI) {
        UpdateLogicalSwitchVniMap(row.objectId, msg, OPERATION_UPDATE);
      } else if (row.operation == OPERATION_DELETE && row.propertyType == INVALID_PROPERTY) {
        UpdateLogicalSwitchVniMap(row.objectId, msg, OPERATION_DELETE);
      }
    } else if (row.objectType == TRANSPORT_NODE_CONFIG && row.operation == OPERATION_UPDATE) {
      if (row.propertyType == TN_BFD) {
        SendBfdConfig(row.propertyValue);
      } else if (row.propertyType == TN_TRANSPORT_SWITCHES) {
        UuidMsg node;
        node.ParsePartialFromString(row.objectId);
        std::string stored;
        if (configTable_->QueryDesiredProperty(node, TN_BFD, stored)) {
          CFGAGENT_LOG(LEVEL_INFO, "Push down BFD config after receiving transport switch property");
          SendBfdConfig(stored);
        }
      }
    }
  }
}

void BFDTableApp::SendBfdConfig(const std::string& value) {
  v::TransportNodeConfigMsg node;
  node.ParsePartialFromString(value);
  Records msgs;
  for (const v::BfdMonitoringConfigMsg& entry : node.bfd()) {
    if (uint8_t* msg = BFDPB2TLV(entry)) msgs.push_back(msg);
  }
  l2App_->SendMessagesToDataplane(msgs);
}

void BFDTableApp::UpdateLogicalSwitchVniMap(const std::string& ls, const v::LogSwitchConfigMsg& msg,
                                            uint32_t operation) {
  if (operation == OPERATION_UPDATE) {
    if (!logicalSwitchVniMap_.emplace(ls, msg.vni()).second) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: Invalid operation to add logical switch(%2) to VNI(%3)", name_,
                   SerializedUuidToString(ls), msg.vni());
    }
  } else if (operation == OPERATION_DELETE) {
    if (logicalSwitchVniMap_.erase(ls) == 0) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: Invalid operation to delete logical switch(%2) to VNI(%3)", name_,
                   SerializedUuidToString(ls), msg.vni());
    }
  }
}

void BFDTableApp::UpdateRoutingDomainMap(const std::string& ls, const v::LogSwitchConfigMsg& msg,
                                         uint32_t operation) {
  const std::string rd = msg.routing_domain_id().SerializeAsString();
  const bool global = IsGlobalRoutingDomain(rd);
  if (operation == OPERATION_UPDATE) {
    auto old = logicalSwitchRoutingDomainMap_.find(ls);
    if (old != logicalSwitchRoutingDomainMap_.end()) {
      const std::string previous = old->second;
      logicalSwitchRoutingDomainMap_.erase(old);
      if (!global) logicalSwitchRoutingDomainMap_[ls] = rd;
      LeaveRoutingDomain(ls, previous);
      if (!global) JoinRoutingDomain(ls, rd);
    } else if (!global) {
      logicalSwitchRoutingDomainMap_[ls] = rd;
      JoinRoutingDomain(ls, rd);
    } else {
      CFGAGENT_LOG(LEVEL_DEBUG, "BFDTable::UpdateRoutingDomainMap: invalid routingDomainID for LS %1, skip adding",
                   SerializedUuidToString(ls));
    }
  } else if (operation == OPERATION_DELETE) {
    if (global) {
      CFGAGENT_LOG(LEVEL_DEBUG, "BFDTable::UpdateRoutingDomainMap: invalid routingDomainID for LS %1, skip deleting",
                   SerializedUuidToString(ls));
      return;
    }
    logicalSwitchRoutingDomainMap_.erase(ls);
    LeaveRoutingDomain(ls, rd);
  }
}

void BFDTableApp::LeaveRoutingDomain(const std::string& ls, const std::string& rd) {
  RoutingDomainOfLogicalSwitchUpdate(ls, rd, true);
  auto entry = routingDomainMap_.find(rd);
  if (entry == routingDomainMap_.end()) return;
  entry->second.remove(ls);
  if (entry->second.empty()) {
    routingDomainMap_.erase(entry);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: Delete the routingDomain ID %2", name_, SerializedUuidToString(rd));
  }
}

void BFDTableApp::JoinRoutingDomain(const std::string& ls, const std::string& rd) {
  RoutingDomainOfLogicalSwitchUpdate(ls, rd, false);
  auto entry = routingDomainMap_.find(rd);
  if (entry != routingDomainMap_.end()) {
    if (std::find(entry->second.begin(), entry->second.end(), ls) == entry->second.end()) entry->second.push_back(ls);
    return;
  }
  routingDomainMap_[rd] = {ls};
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Add a new routingDomain ID %2", name_, SerializedUuidToString(rd));
}

// ---- VTEP rows ---------------------------------------------------------------------------

BFDTableApp::Vtep BFDTableApp::ParseVtep(const std::string& value) {
  v::LogSwitchVtepEntryMsg entry;
  entry.ParsePartialFromString(value);
  return Vtep{entry.vtep_ip().ipv4(), entry.vtep_label().label()};
}

std::list<BFDTableApp::Vtep> BFDTableApp::LocalVteps(const std::string& id) const {
  std::list<std::string> values;
  l2Table_->QueryRuntimeProperties(id, L2_VTEP, values);
  std::list<Vtep> out;
  for (const std::string& value : values) out.push_back(ParseVtep(value));
  return out;
}

std::list<BFDTableApp::Vtep> BFDTableApp::RemoteVteps(const std::string& id) const {
  std::list<std::string> values;
  l2Table_->QueryDesiredProperties(id, L2_VTEP, values);
  std::list<Vtep> out;
  for (const std::string& value : values) out.push_back(ParseVtep(value));
  return out;
}

uint32_t BFDTableApp::VniOf(const std::string& lsKey) const {
  auto it = logicalSwitchVniMap_.find(lsKey);
  return it == logicalSwitchVniMap_.end() ? 0 : it->second;
}

void BFDTableApp::ProcessL2DesiredStateUpdate(const UpdateList& rows, bool) {
  Records records;
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.propertyType != L2_VTEP) continue;
    const bool remove = row.operation != OPERATION_UPDATE;
    if (row.objectType == LOG_SWITCH_FIB) {
      VNIBasedBFDRemoteL2CacheUpdate(ParseVtep(row.propertyValue), row.objectId, remove, records);
    } else if (row.objectType == ROUTING_DOMAIN_FIB && !IsGlobalRoutingDomain(row.objectId)) {
      RoutingDomainBasedBFDRemoteL2CacheUpdate(ParseVtep(row.propertyValue), row.objectId, remove, records);
    }
  }
  l2App_->SendUpdatesToDataplane(records);
}

void BFDTableApp::ProcessL2RuntimeStateUpdate(const UpdateList& rows, bool) {
  Records records;
  for (const VelkDBUpdateMsg& row : rows) {
    const bool remove = row.operation != OPERATION_UPDATE;
    if (row.objectType == LOG_SWITCH_STATE && row.propertyType == L2_VTEP) {
      VNIBasedBFDLocalL2CacheUpdate(ParseVtep(row.propertyValue), row.objectId, remove, records);
    } else if (row.objectType == ROUTING_DOMAIN_VTEP && row.propertyType == L2_VTEP) {
      RoutingDomainBasedBFDLocalL2CacheUpdate(ParseVtep(row.propertyValue), row.objectId, remove, records);
    } else if (row.objectType == LOG_SWITCH_STATE && row.propertyType == INVALID_PROPERTY &&
               row.operation == OPERATION_UPDATE) {
      HandleStateCacheVNIUpdate(row.objectId, records);
    }
  }
  l2App_->SendUpdatesToDataplane(records);
}

// The line's %4 and %5 name the pair's switch VNI and routing domain, where
// it has them; the op is the last argument.
void BFDTableApp::PairVteps(const std::list<Vtep>& locals, const std::list<Vtep>& remotes, const std::string& localId,
                            const std::string& remoteId, bool remove, Records& records, const char* line, bool toRd) {
  for (const Vtep& l : locals) {
    for (const Vtep& r : remotes) {
      if (cfgAgentLogLevel >= LEVEL_DEBUG) {
        const std::string& ls = toRd ? localId : remoteId;
        const std::string& rd = toRd ? remoteId : localId;
        if (localId == remoteId) {
          CFGAGENT_LOG(LEVEL_DEBUG, line, name_, l.ip, r.ip,
                       toRd ? SerializedUuidToString(rd) : std::to_string(VniOf(ls)), remove ? 1 : 0);
        } else {
          CFGAGENT_LOG(LEVEL_DEBUG, line, name_, l.ip, r.ip, std::to_string(VniOf(ls)), SerializedUuidToString(rd),
                       remove ? 1 : 0);
        }
      }
      UpdateBFDSession({l.ip, r.ip}, {l.label, r.label}, localId, remoteId, remove, records);
    }
  }
}

void BFDTableApp::VNIBasedBFDRemoteL2CacheUpdate(const Vtep& e, const std::string& ls, bool remove, Records& records) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: VNI BFD update from remote L2 state cache  %2", name_, e.ip);
  PairVteps(LocalVteps(ls), {e}, ls, ls, remove, records,
            "%1: VNIBasedBFDRemoteL2CacheUpdate: Update BFD session (%2 -> %3) for VNI :%4 , op: %5", false);
  auto rd = logicalSwitchRoutingDomainMap_.find(ls);
  if (rd == logicalSwitchRoutingDomainMap_.end()) return;
  PairVteps(LocalVteps(rd->second), {e}, rd->second, ls, remove, records,
            "%1: VNIBasedBFDRemoteL2CacheUpdate: Update BFD session (%2 -> %3) for RD:%5 --> vni :%4  op: %6", false);
}

void BFDTableApp::RoutingDomainBasedBFDRemoteL2CacheUpdate(const Vtep& e, const std::string& rd, bool remove,
                                                           Records& records) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: RoutingDomain BFD update from remote L2 state cache  %2", name_, e.ip);
  PairVteps(LocalVteps(rd), {e}, rd, rd, remove, records,
            "%1: RoutingDomainBasedBFDRemoteL2CacheUpdate: Update BFD session (%2 -> %3) for RD :%4  op: %5", true);
  auto switches = routingDomainMap_.find(rd);
  if (switches == routingDomainMap_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: No such routing domain exiting for the RD: %2", name_, SerializedUuidToString(rd));
    return;
  }
  for (const std::string& ls : switches->second) {
    PairVteps(LocalVteps(ls), {e}, ls, rd, remove, records,
              "%1: RoutingDomainBasedBFDRemoteL2CacheUpdate: Update BFD session (%2 -> %3) for VNI :%4 --> RD: %5 op: "
              "%6",
              true);
  }
}

void BFDTableApp::VNIBasedBFDLocalL2CacheUpdate(const Vtep& e, const std::string& ls, bool remove, Records& records) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: VNI BFD update from local L2 state cache  %2", name_, e.ip);
  PairVteps({e}, RemoteVteps(ls), ls, ls, remove, records,
            "%1: VNIBasedBFDLocalL2CacheUpdate: Update BFD session (%2 -> %3) for vni :%4 op: %5", false);
  auto rd = logicalSwitchRoutingDomainMap_.find(ls);
  if (rd == logicalSwitchRoutingDomainMap_.end()) return;
  PairVteps({e}, RemoteVteps(rd->second), ls, rd->second, remove, records,
            "%1: VNIBasedBFDLocalL2CacheUpdate: Update BFD session (%2 -> %3) for vni :%4 -> RD:%5 op: %6", true);
}

void BFDTableApp::RoutingDomainBasedBFDLocalL2CacheUpdate(const Vtep& e, const std::string& rd, bool remove,
                                                          Records& records) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: RoutingDomain BFD update from local L2 state cache %2", name_, e.ip);
  if (IsGlobalRoutingDomain(rd)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "BFDTable::RoutingDomainBasedBFDLocalL2CacheUpdate: Skip global routing domain");
    return;
  }
  PairVteps({e}, RemoteVteps(rd), rd, rd, remove, records,
            "%1: RoutingDomainBasedBFDLocalL2CacheUpdate: Update BFD session (%2 -> %3) for RD :%4 op: %5", true);
  auto switches = routingDomainMap_.find(rd);
  if (switches == routingDomainMap_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: No such routing domain exiting for the RD: %2", name_, SerializedUuidToString(rd));
    return;
  }
  for (const std::string& ls : switches->second) {
    PairVteps({e}, RemoteVteps(ls), rd, ls, remove, records,
              "%1: RoutingDomainBasedBFDLocalL2CacheUpdate: Update BFD session (%2 -> %3) for RD:%5 --> vni :%4 op: %6",
              false);
  }
}

void BFDTableApp::RoutingDomainOfLogicalSwitchUpdate(const std::string& ls, const std::string& rd, bool remove) {
  CFGAGENT_LOG(LEVEL_DEBUG, "RoutingDomainOfLogicalSwitchUpdate BFD session update for vni %1", VniOf(ls));
  Records records;
  PairVteps(LocalVteps(rd), RemoteVteps(ls), rd, ls, remove, records,
            "%1: RoutingDomainOfLogicalSwitchUpdate: Update BFD session (%2 -> %3) for RD:%5 --> vni :%4 op: %6", false);
  PairVteps(LocalVteps(ls), RemoteVteps(rd), ls, rd, remove, records,
            "%1: RoutingDomainOfLogicalSwitchUpdate: Update BFD session (%2 -> %3) for vni :%4 -> RD:%5 op: %6", true);
  l2App_->SendUpdatesToDataplane(records);
}

void BFDTableApp::HandleStateCacheVNIUpdate(const std::string& ls, Records& records) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: BFD handle the VNI join message", name_);
  auto rd = logicalSwitchRoutingDomainMap_.find(ls);
  if (rd == logicalSwitchRoutingDomainMap_.end()) return;
  for (const Vtep& l : LocalVteps(rd->second)) {
    for (const Vtep& r : RemoteVteps(ls)) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: HandleStateCacheVNIUpdate: Update BFD session (%2 -> %3) for RD:%4 --> vni :%5 "
                   "op: %6", name_, l.ip, r.ip, SerializedUuidToString(rd->second), VniOf(ls), 0);
      BuildBFDSessionRecord(l.ip, r.ip, ls, false, records);
    }
  }
}

}  // namespace CfgAgent
