// Routing domains of logical switches: which domains each overlay instance
// serves, each VNI's domain id, the controllers' remote VTEPs of each domain
// and the host's own VTEP of each domain as runtime rows.
//
// A domain learns its switch id from the first of its switches the module
// joined; until then nothing of it reaches the module, and the entry outlives
// the detach of all its switches so the next attach reuses it.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"
#include "agents/config/switching/l2_app.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr uint16_t kRdVtepItemLen = 27 + VXLAN_VTEP_ENTRY_LEN;

bool IsZero(const UuidMsg& id) { return id.left() == 0 && id.right() == 0; }

UuidMsg KeyToUuid(const std::string& key) {
  UuidMsg id;
  id.ParseFromString(key);
  return id;
}

}  // namespace

bool L2App::IsGlobalRoutingDomain(const std::string& key) {
  return UuidMsgToString(KeyToUuid(key)) == GLOBAL_REPLICATION_RD_ID;
}

bool L2App::LookupUuidNumber(const UuidMsg& rd, uint32_t& switchId) const {
  Lock lock(GetGlobalMutex());
  auto it = _rdMap.find(rd.SerializeAsString());
  if (it == _rdMap.end() || it->second.switchId == INVALID_SWITCH_ID) return false;
  switchId = it->second.switchId;
  return true;
}

void L2App::GetRoutingDomains(std::map<std::string, std::list<std::string>>& out) const {
  Lock lock(GetGlobalMutex());
  for (const auto& [key, rd] : _rdMap) out.emplace(key, rd.switches);
}

void L2App::SendMessageList(std::list<uint8_t*>& msgs) {
  for (uint8_t* m : msgs) {
    LogVxlanMessage(LEVEL_INFO, m);
    SendMessage(m);
  }
  msgs.clear();
}

bool L2App::GetGlobalOverlaySwitchId(uint32_t& switchId) const {
  if (_instances.size() == 1) {
    switchId = *_instances.begin();
    return true;
  }
  if (_instances.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: sync global routing domain, no gnl2 instance found", _name);
    return false;
  }
  std::string ids = "Instance: ";
  for (uint32_t id : _instances) ids += (ids.size() > 10 ? ", " : "") + std::to_string(id);
  CFGAGENT_LOG(LEVEL_ERROR, "%1: only one host switch is supported for global routing domain %2 instance found", _name,
               static_cast<unsigned long>(_instances.size()))
      .tag("errorCode:LCP00409");
  CFGAGENT_LOG(LEVEL_INFO, "%1: Instance set: %2", _name, ids);
  return false;
}

bool L2App::GetLogicalSwitchVniAndSwitchId(const std::string& lsKey, uint32_t& vni, uint32_t& switchId) const {
  const UuidMsg ls = KeyToUuid(lsKey);
  if (!_configTable || !_configTable->GetLogicalSwitchVni(ls, vni)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: VNI is not found for this logical switch %2", _name, UuidMsgToString(ls));
    return false;
  }
  auto joined = _joinedVnis.find(vni);
  if (joined == _joinedVnis.end()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: switch ID is not found for this logical switch %2, vni %3", _name,
                 UuidMsgToString(ls), vni);
    return false;
  }
  switchId = joined->second.first;
  return true;
}

void L2App::ConfigureLogicalSwitchRoutingDomain(const UuidMsg& rd, const std::string& lsKey) {
  const UuidMsg ls = KeyToUuid(lsKey);
  uint32_t vni = 0;
  if (!_configTable || !_configTable->GetLogicalSwitchVni(ls, vni)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: VNI is not found for this logical switch %2", _name, UuidMsgToString(ls));
    return;
  }
  auto joined = _joinedVnis.find(vni);
  if (joined == _joinedVnis.end()) return;
  SendSingly(BuildRdIdConfigMsg(vni, joined->second.first, rd));
}

void L2App::RemoveRoutingDomainState(const UuidMsg& rd, uint32_t switchId, bool global) {
  CFGAGENT_LOG(LEVEL_INFO,
               "%1: Delete runtime and desired states when routing domain %2 is detached. Global routing domain %3",
               _name, UuidMsgToString(rd), global ? "true" : "false");
  const std::string key = rd.SerializeAsString();
  if (_l2Table) {
    _l2Table->RemoveLocalForwardingTable(key);
    _l2Table->RemoveRemoteForwardingTable(key);
  }
  if (!global) SendSingly(BuildRdMembershipMsg(rd, 0, switchId, 0));
}

// The id of the VNI's switch from its LS_ROUTING_DOMAIN_ID property; false
// (with the debug line) when the switch, the property or a non-zero id is missing.
bool L2App::VniRoutingDomain(uint32_t vni, UuidMsg& rd) const {
  UuidMsg ls;
  if (!_configTable || !_configTable->FindLogicalSwitchByVni(vni, ls)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Failed to get logical switch UUID for VNI %1", vni);
    return false;
  }
  std::string value;
  if (!_configTable->QueryDesiredProperty(ls, LS_ROUTING_DOMAIN_ID, value)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Routing domain ID property is not set for VNI %1", vni);
    return false;
  }
  v::LogSwitchConfigMsg cfg;
  cfg.ParseFromString(value);
  if (IsZero(cfg.routing_domain_id())) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Routing doman ID is invalid value for VNI %1", vni);
    return false;
  }
  rd = cfg.routing_domain_id();
  return true;
}

void L2App::ConfigureRoutingDomainId(uint32_t vni) {
  UuidMsg rd;
  if (!VniRoutingDomain(vni, rd)) return;
  auto joined = _joinedVnis.find(vni);
  if (joined == _joinedVnis.end()) return;
  SendSingly(BuildRdIdConfigMsg(vni, joined->second.first, rd));
}

void L2App::ClearRoutingDomainId(uint32_t vni) {
  auto joined = _joinedVnis.find(vni);
  if (joined == _joinedVnis.end()) return;
  SendSingly(BuildRdIdConfigMsg(vni, joined->second.first, UuidMsg()));
}

UpdateList L2App::RdVtepRows(const std::string& rdKey, const std::string& localVtep) {
  return {VelkDBUpdateMsg(ROUTING_DOMAIN_VTEP, rdKey, OPERATION_UPDATE, INVALID_PROPERTY, std::string()),
          VelkDBUpdateMsg(ROUTING_DOMAIN_VTEP, rdKey, OPERATION_UPDATE, L2_VTEP, localVtep)};
}

void L2App::UpdateLsRoutingDomain(const VelkDBUpdateMsg& row, UpdateList& out) {
  v::LogSwitchConfigMsg cfg;
  cfg.ParseFromString(row.propertyValue);
  const UuidMsg rd = cfg.routing_domain_id();
  const bool zero = IsZero(rd);
  const std::string rdKey = rd.SerializeAsString();
  const std::string& lsKey = row.objectId;
  if (row.operation == OPERATION_DELETE) {
    if (zero) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: invalid routingDomainID for LS %2, skip deleting", _name,
                   SerializedUuidToString(lsKey));
      return;
    }
    _lsRoutingDomain.erase(lsKey);
    DetachRoutingDomain(lsKey, rdKey);
    return;
  }
  auto mapped = _lsRoutingDomain.find(lsKey);
  if (mapped != _lsRoutingDomain.end()) {
    const std::string old = mapped->second;
    _lsRoutingDomain.erase(mapped);
    if (zero) {
      DetachRoutingDomain(lsKey, old);
      return;
    }
    _lsRoutingDomain[lsKey] = rdKey;
    DetachRoutingDomain(lsKey, old);
    AttachRoutingDomain(lsKey, rd, out);
    return;
  }
  if (zero) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: invalid routingDomainID for LS %2, skip adding", _name,
                 SerializedUuidToString(lsKey));
    return;
  }
  _lsRoutingDomain[lsKey] = rdKey;
  AttachRoutingDomain(lsKey, rd, out);
}

void L2App::DetachRoutingDomain(const std::string& lsKey, const std::string& rdKey) {
  auto it = _rdMap.find(rdKey);
  if (it == _rdMap.end()) return;
  RoutingDomainInfo& rd = it->second;
  rd.switches.remove(lsKey);
  if (rd.switchId == INVALID_SWITCH_ID) return;
  const std::string rdText = UuidMsgToString(rd.id);
  CFGAGENT_LOG(LEVEL_INFO, "%1: Detach LS %2 from routingDomainID %3", _name, SerializedUuidToString(lsKey), rdText);
  if (rd.switches.empty()) {
    RemoveRoutingDomainState(rd.id, rd.switchId, false);
    _rdMap.erase(it);
    CFGAGENT_LOG(LEVEL_INFO, "%1: Delete the routingDomain ID %2", _name, rdText);
  }
  uint32_t vni = 0;
  if (_configTable && _configTable->GetLogicalSwitchVni(KeyToUuid(lsKey), vni)) ClearRoutingDomainId(vni);
}

void L2App::AttachRoutingDomain(const std::string& lsKey, const UuidMsg& id, UpdateList& out) {
  const std::string rdKey = id.SerializeAsString();
  const std::string rdText = UuidMsgToString(id);
  auto it = _rdMap.find(rdKey);
  if (it == _rdMap.end()) {
    RoutingDomainInfo info;
    info.id = id;
    info.switches.push_back(lsKey);
    it = _rdMap.emplace(rdKey, std::move(info)).first;
    CFGAGENT_LOG(LEVEL_INFO, "%1: Add a new routingDomain ID %2", _name, rdText);
  } else {
    it->second.switches.push_back(lsKey);
    CFGAGENT_LOG(LEVEL_INFO, "%1: Attach LS %2 to routingDomainID %3", _name, SerializedUuidToString(lsKey), rdText);
  }
  RoutingDomainInfo& rd = it->second;
  uint32_t vni = 0, switchId = 0;
  if (rd.switchId == INVALID_SWITCH_ID && GetLogicalSwitchVniAndSwitchId(lsKey, vni, switchId)) {
    rd.switchId = switchId;
    CFGAGENT_LOG(LEVEL_INFO, "%1: Update routingDomainID %2 with switchID %3", _name, rdText, switchId);
    auto local = _localRDVTEP.find(switchId);
    if (local != _localRDVTEP.end()) {
      UpdateList rows = RdVtepRows(rdKey, local->second);
      if (_queueDpUpdates) {
        _queuedRDVtepMsgs.splice(_queuedRDVtepMsgs.end(), rows);
        CFGAGENT_LOG(LEVEL_DEBUG, "%1: Insert routing domain %2 VTEP switchID %3 to queued message list", _name,
                     rdText, switchId);
      } else {
        out.splice(out.end(), rows);
      }
    }
  }
  ConfigureLogicalSwitchRoutingDomain(id, lsKey);
}

void L2App::UpdateRDVtepToL2Cache(uint32_t vni) {
  UuidMsg id;
  if (!VniRoutingDomain(vni, id)) return;
  const std::string rdKey = id.SerializeAsString();
  auto it = _rdMap.find(rdKey);
  if (it == _rdMap.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: routing domain %2 isn't configured yet", _name, UuidMsgToString(id));
    return;
  }
  auto joined = _joinedVnis.find(vni);
  if (it->second.switchId == INVALID_SWITCH_ID && joined != _joinedVnis.end()) {
    const uint32_t switchId = joined->second.first;
    it->second.switchId = switchId;
    auto local = _localRDVTEP.find(switchId);
    if (local != _localRDVTEP.end()) {
      // At once, even during the replay: the module reports this VTEP only once.
      WriteRuntime(RdVtepRows(rdKey, local->second), false);
      CFGAGENT_LOG(LEVEL_DEBUG, "%1-DR-ARP: UpdateRDVtepToL2Cache sends VelkDBUpdateMsg, switchID %2", _name,
                   switchId);
    }
  }
  SyncRoutingDomain(rdKey);
}

bool L2App::BuildRdVtepItem(const std::string& value, const std::string& rdKey, uint32_t switchId, bool global,
                            uint32_t operation, std::list<uint8_t*>& items) {
  v::LogSwitchVtepEntryMsg vtep;
  vtep.ParseFromString(value);
  auto* item = static_cast<uint8_t*>(XMalloc(kRdVtepItemLen));
  std::memset(item, 0, kRdVtepItemLen);
  VxlanPut16(item, VXLAN_UPDATE_RD_VTEP);
  VxlanPut16(item + 2, kRdVtepItemLen);
  UuidToBytes(KeyToUuid(rdKey), item + 4);
  VxlanPut32(item + 20, switchId);
  item[24] = global ? 1 : 0;
  VxlanPut16(item + 25, operation == OPERATION_DELETE ? 1 : 0);
  if (!FillVtepEntry(item + 27, vtep)) {
    std::free(item);
    return false;
  }
  items.push_back(item);
  return true;
}

void L2App::ParseRdVtepItem(const uint8_t* item, std::list<v::LogSwitchVtepEntryMsg>& removed,
                            std::list<v::LogSwitchVtepEntryMsg>& added) {
  const uint32_t len = VxlanGet16(item + 2);
  const uint32_t r = VxlanGet16(item + 25);
  const uint32_t a = (len - 27 - r * VXLAN_VTEP_ENTRY_LEN) / VXLAN_VTEP_ENTRY_LEN;
  for (uint32_t i = 0; i < r + a; ++i) {
    v::LogSwitchVtepEntryMsg m;
    VtepEntryToVtepEntryMsg(item + 27 + i * VXLAN_VTEP_ENTRY_LEN, &m);
    (i < r ? removed : added).push_back(std::move(m));
  }
}

void L2App::SyncRoutingDomain(const std::string& rdKey) {
  if (IsGlobalRoutingDomain(rdKey)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: invalid sync global routing domain %2", _name, UuidMsgToString(KeyToUuid(rdKey)))
        .tag("errorCode:LCP00901");
    return;
  }
  auto it = _rdMap.find(rdKey);
  if (it == _rdMap.end()) return;
  const RoutingDomainInfo& rd = it->second;
  StateCacheL2Table::EntryList rows;
  if (!_l2Table || !_l2Table->QueryDesiredObject(rdKey, rows) || rows.empty()) return;
  CFGAGENT_LOG(LEVEL_INFO, "%1: L2 remote routing state cache sync to dp msg", _name);
  std::list<uint8_t*> msgs, items;
  for (const StateCacheL2Entry& row : rows) {
    if (row.objectType != ROUTING_DOMAIN_FIB) continue;
    if (row.propertyType == INVALID_PROPERTY) {
      msgs.push_back(BuildRdMembershipMsg(rd.id, 1, rd.switchId, 0));
    } else {
      BuildRdVtepItem(row.propertyValue, rdKey, rd.switchId, false, OPERATION_UPDATE, items);
    }
  }
  SendMessageList(msgs);
  SendUpdates(items);
}

void L2App::SyncRemoteRoutingState() {
  StateCacheL2Table::EntryList rows;
  if (!_l2Table || !_l2Table->QueryDesiredObjectsByType(ROUTING_DOMAIN_FIB, rows) || rows.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: L2 remote routing state cache is empty", _name);
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: L2 remote routing state cache sync to dp msg", _name);
  std::list<uint8_t*> msgs, items;
  for (const StateCacheL2Entry& row : rows) {
    if (IsGlobalRoutingDomain(row.objectId)) continue;
    auto it = _rdMap.find(row.objectId);
    if (it == _rdMap.end()) continue;
    const RoutingDomainInfo& rd = it->second;
    if (row.propertyType == INVALID_PROPERTY) {
      if (rd.switchId == INVALID_SWITCH_ID) {
        CFGAGENT_LOG(LEVEL_DEBUG, "%1: could not find switchID for RoutingDomain", _name);
        continue;
      }
      msgs.push_back(BuildRdMembershipMsg(rd.id, 1, rd.switchId, 0));
    } else {
      BuildRdVtepItem(row.propertyValue, row.objectId, rd.switchId, false, OPERATION_UPDATE, items);
    }
  }
  SendMessageList(msgs);
  SendUpdates(items);
}

void L2App::SyncGlobalRoutingDomain() {
  StateCacheL2Table::EntryList rows;
  if (!_l2Table || !_l2Table->QueryDesiredObjectsByType(ROUTING_DOMAIN_FIB, rows) || rows.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: L2 remote global routing state cache is empty", _name);
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: L2 remote global routing state cache sync to dp msg", _name);
  uint32_t switchId = 0;
  if (!GetGlobalOverlaySwitchId(switchId)) return;
  std::list<uint8_t*> items;
  for (const StateCacheL2Entry& row : rows) {
    if (!IsGlobalRoutingDomain(row.objectId) || row.propertyType == INVALID_PROPERTY) continue;
    BuildRdVtepItem(row.propertyValue, row.objectId, switchId, true, OPERATION_UPDATE, items);
  }
  SendUpdates(items);
}

void L2App::RoutingDomainFibRow(const VelkDBUpdateMsg& row, std::list<uint8_t*>& joins, std::list<uint8_t*>& items,
                                std::list<uint8_t*>& leaves) {
  const bool global = IsGlobalRoutingDomain(row.objectId);
  uint32_t switchId = INVALID_SWITCH_ID;
  RoutingDomainInfo* rd = nullptr;
  if (global) {
    if (!GetGlobalOverlaySwitchId(switchId)) return;
  } else {
    auto it = _rdMap.find(row.objectId);
    if (it == _rdMap.end()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: routing domain %2 isn't configured yet", _name,
                   SerializedUuidToString(row.objectId));
      return;
    }
    rd = &it->second;
    if (rd->switchId == INVALID_SWITCH_ID) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: could not find switchID for RoutingDomain", _name);
      return;
    }
    switchId = rd->switchId;
  }
  if (row.propertyType == INVALID_PROPERTY) {
    if (global) return;
    if (row.operation == OPERATION_UPDATE) {
      joins.push_back(BuildRdMembershipMsg(rd->id, 1, switchId, 0));
      for (const std::string& ls : rd->switches) ConfigureLogicalSwitchRoutingDomain(rd->id, ls);
    } else {
      leaves.push_back(BuildRdMembershipMsg(rd->id, 0, switchId, 0));
    }
    return;
  }
  BuildRdVtepItem(row.propertyValue, row.objectId, switchId, global, row.operation, items);
}

}  // namespace CfgAgent
