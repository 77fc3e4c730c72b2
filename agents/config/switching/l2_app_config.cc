// The store's logical-switch configuration to the overlay module: VNI
// binding of a switch, its MAC limit and announcement, the controller
// session and the global replication mode.
#include <mutex>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/l2_app.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
// Both ends are allowed values: 2048 and 8192 are sent, 2047 and 8193 are refused.
constexpr uint32_t kMacLimitMin = 2048, kMacLimitMax = 8192;
}

// The message is logged first because the link owns it once SendMessage is called; neither this
// method nor its caller may touch or free it afterwards.
void L2App::SendSingly(uint8_t* msg) {
  LogVxlanMessage(LEVEL_INFO, msg);
  SendMessage(msg);
}

// All built before any is sent, so that one call reaches every VNI.
void L2App::AnnounceVurSession() {
  std::list<uint8_t*> msgs;
  for (const auto& [vni, joined] : _joinedVnis) {
    // Anything but CONNECTED is reported as link down. After a session delete the address sent
    // next to it is still the last one stored, since only the state is changed there.
    msgs.push_back(BuildLinkChangeMsg(vni, joined.first, _vurState == v::VurSessionMsg::CONNECTED));
    msgs.push_back(BuildControllerIpMsg(vni, joined.first, _vurIpv4));
  }
  SendMessageList(msgs);
}

// The join goes out first, ahead of the link state and controller address that refer to the same
// VNI. Both values are what the last master session row left behind; before any such row the
// switch is announced as not connected, with address 0.
void L2App::AnnounceLogicalSwitch(uint32_t vni, uint32_t switchId) {
  SendSingly(BuildVniJoinMsg(vni, switchId));
  SendSingly(BuildLinkChangeMsg(vni, switchId, _vurState == v::VurSessionMsg::CONNECTED));
  SendSingly(BuildControllerIpMsg(vni, switchId, _vurIpv4));
  ConfigureRoutingDomainId(vni);
}

// Sends the message itself as well as building it. The callers in this file ignore the result, so
// a refused limit is logged and their work goes on.
bool L2App::BuildMacLimitMsg(const std::string& value, uint32_t vni, uint32_t switchId) {
  v::LogSwitchConfigMsg ls;
  ls.ParseFromString(value);
  if (ls.mac_limit() < kMacLimitMin || ls.mac_limit() > kMacLimitMax) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: MAC limit %2 of VNI %3 is outside %4..%5: not sent", _name, ls.mac_limit(), vni,
                 kMacLimitMin, kMacLimitMax);
    return false;
  }
  SendSingly(BuildMacLimitConfigMsg(vni, switchId, ls.mac_limit()));
  return true;
}

// Reads the limit back from the desired rows in the config table, for callers that have only the
// switch's id. ProcessConfigDesiredStateUpdate has the row at hand and calls BuildMacLimitMsg
// directly.
void L2App::ConfigureMacLimit(uint32_t vni, uint32_t switchId, const UuidMsg& ls) {
  StateCacheConfigTable::RowList rows;
  if (!_configTable || !_configTable->QueryDesiredObject(ls, LOG_SWITCH_CONFIG, rows) || rows.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: No desired config found for VNI %2", _name, vni);
    return;
  }
  for (const auto& row : rows) {
    // The first MAC management row decides: the method returns after it even when its limit is
    // refused. A switch without such a row gets no message.
    if (row.propertyType != LS_MAC_MANAGEMENT) continue;
    CFGAGENT_LOG(LEVEL_INFO, "Configure VNI %1 mac limit", vni);
    BuildMacLimitMsg(row.propertyValue, vni, switchId);
    return;
  }
}

void L2App::UpdateDesiredState(const UpdateList& rows, bool) {
  for (const VelkDBUpdateMsg& row : rows) {
    // Taken anew for each row, so another thread may run between two rows but never sees a session
    // half stored.
    Lock lock(GetGlobalMutex());
    if (row.objectType == VUR_SESSION) {
      if (row.operation == OPERATION_UPDATE) {
        v::VurSessionMsg s;
        s.ParseFromString(row.propertyValue);
        // Only the master's row may replace the stored id, state and address, so these three
        // always come from the same session.
        if (!s.master()) continue;
        _vurId = s.vur_id().SerializeAsString();
        _vurState = s.state();
        _vurIpv4 = s.ip().ipv4();
        AnnounceVurSession();
      } else if (row.operation == OPERATION_DELETE && row.objectId == _vurId) {
        // The id must match the stored master. If session B has already replaced A, a late delete
        // of A does not take the link down for the joined VNIs.
        _vurState = v::VurSessionMsg::DISCONNECTED;
        AnnounceVurSession();
      }
    } else if (row.objectType == GLOBAL_CONFIG) {
      // Starting from the current mode makes a row that is neither update nor delete compare equal
      // below, so it sends nothing.
      uint32_t mode = _globalReplicationMode;
      if (row.operation == OPERATION_UPDATE) {
        v::GlobalConfigMsg g;
        g.ParseFromString(row.propertyValue);
        if (!g.has_l2_global_config()) {
          CFGAGENT_LOG(LEVEL_DEBUG, "%1: no l2 global config", _name);
          // An update without the L2 section, or without the flag in it, turns the mode off rather
          // than keeping the old one.
          mode = 0;
        } else if (!g.l2_global_config().has_global_replication_mode_enabled()) {
          CFGAGENT_LOG(LEVEL_DEBUG, "%1: no global replication mode", _name);
          mode = 0;
        } else {
          mode = g.l2_global_config().global_replication_mode_enabled();
          CFGAGENT_LOG(LEVEL_DEBUG, "%1: l2 global replication mode value %2", _name, mode ? "true" : "false");
        }
      } else if (row.operation == OPERATION_DELETE) {
        CFGAGENT_LOG(LEVEL_INFO, "%1: remove global config", _name);
        mode = 0;
      }
      if (mode != _globalReplicationMode) {
        // Stored ahead of the send, which is passed no mode of its own. A row that repeats the
        // mode never gets here, so the module hears only of changes.
        _globalReplicationMode = mode;
        CFGAGENT_LOG(LEVEL_INFO, "%1: set l2 global replication mode to %2", _name, mode ? "true" : "false");
        SendGlobalReplicationMode();
      }
    }
  }
}

// Applies the rows under one hold of the mutex. Runtime rows released on the way are gathered in
// `out` and written once at the end, while messages to the module leave as their rows are met.
void L2App::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) {
  Lock lock(GetGlobalMutex());
  UpdateList out;
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.objectType != LOG_SWITCH_CONFIG) continue;
    // Tested before the operation because deletes of this property must reach
    // UpdateLsRoutingDomain too.
    if (row.propertyType == LS_ROUTING_DOMAIN_ID) {
      UpdateLsRoutingDomain(row, out);
    } else if (row.operation == OPERATION_UPDATE && row.propertyType == LS_VNI) {
      v::LogSwitchConfigMsg ls;
      ls.ParseFromString(row.propertyValue);
      const uint32_t vni = ls.vni();
      auto queued = _queuedVniMsgs.find(vni);
      if (queued != _queuedVniMsgs.end()) {
        // The held rows get the id of the switch now bound to their VNI, even if the replay is
        // still being held back and they have to stay queued.
        for (VelkDBUpdateMsg& q : queued->second) q.objectId = row.objectId;
        if (!_queueDpUpdates) {
          // The splice moves the rows without copying and leaves an empty list, so the queue entry
          // can be erased.
          out.splice(out.end(), queued->second);
          _queuedVniMsgs.erase(queued);
        }
      }
      auto joined = _joinedVnis.find(vni);
      if (joined != _joinedVnis.end()) {
        // Only an empty id is filled in; one already recorded for the VNI stays as it is.
        if (joined->second.second.empty()) {
          joined->second.second = row.objectId;
        } else {
          CFGAGENT_LOG(LEVEL_ERROR, "%1: VNI %2 current logical switch ID is %3, new ID is %4", _name, vni,
                       SerializedUuidToString(joined->second.second), SerializedUuidToString(row.objectId));
        }
        CFGAGENT_LOG(LEVEL_INFO, "%1: Set logical switch UUID %2 for VNI %3 when configuration is received", _name,
                     SerializedUuidToString(row.objectId), vni);
      }
    } else if (row.operation == OPERATION_DELETE && row.propertyType == INVALID_PROPERTY) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Delete desired states when LS %2 is deleted", _name,
                   SerializedUuidToString(row.objectId));
      // A delete with INVALID_PROPERTY concerns the switch as a whole, so its remote rows are
      // dropped by object id and no VNI is needed.
      if (_l2Table) _l2Table->RemoveRemoteForwardingTable(row.objectId);
    } else if (row.operation == OPERATION_UPDATE && row.propertyType == LS_MAC_MANAGEMENT) {
      UuidMsg id;
      id.ParseFromString(row.objectId);
      uint32_t vni = 0;
      // The row names its switch by id only, so the VNI comes from the config table. If the switch
      // is gone from there, the limit has nowhere to go.
      if (!_configTable || !_configTable->GetLogicalSwitchVni(id, vni)) {
        CFGAGENT_LOG(LEVEL_DEBUG, "%1: logical switch property is already deleted before L2 Config updates(op %2)",
                     _name, row.operation);
        continue;
      }
      auto joined = _joinedVnis.find(vni);
      // The message needs the switch id, which is known only from the join.
      if (joined == _joinedVnis.end()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "%1: VNI %2 doesn't receive Join from datapath", _name, vni);
        continue;
      }
      BuildMacLimitMsg(row.propertyValue, vni, joined->second.first);
    }
  }
  // While the replay is held back nothing is written: the VNI rows above stay in their queue and
  // the routing-domain rows go to the replay's queue instead of `out`.
  if (!_queueDpUpdates) {
    if (_globalRDSyncPending) {
      // The held global rows follow this batch's own rows and go out in the same full-sync write.
      // Clearing the flag afterwards makes later batches incremental again.
      out.splice(out.end(), _queuedGlobalRDMsgs);
      WriteRuntime(out, true);
      _globalRDSyncPending = false;
    } else {
      WriteRuntime(out, false);
    }
  }
  // Comes after the loop so that the routing-domain rows of this batch have been applied before
  // the lists are sent.
  if (fullSync) SendRoutingDomainLists();
}

}  // namespace CfgAgent
