// The controllers' remote L2 state of each logical switch to the overlay
// module: VM MAC and IP entries, VTEPs, and the VTEP groups the switches
// share, each pushed with its first reference and removed after its last.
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

// Starts an item with its type at offset 0 and its whole length, these four bytes included, at
// offset 2. The rest is zeroed, so fields a builder leaves alone go out as 0. The caller owns the
// item until it is put in a list for SendUpdates, which frees it.
uint8_t* NewItem(uint16_t type, uint16_t len) {
  auto* item = static_cast<uint8_t*>(XMalloc(len));
  std::memset(item, 0, len);
  VxlanPut16(item, type);
  VxlanPut16(item + 2, len);
  return item;
}

// Twelve bytes of item header, eight of group header and room for 16 members of 16 bytes give 276.
// The length is the same for a group of two members; the unused slots stay zero.
constexpr uint16_t kGroupAddLen = 12 + 8 + 16 * 16;
// A delete ends after the four-byte group id at offset 12.
constexpr uint16_t kGroupDeleteLen = 16;

}  // namespace

// Each item is freed before its message is sent, so the wrapped message must not point into it.
// Logging comes before SendMessage because the link owns the message from then on.
void L2App::SendUpdates(std::list<uint8_t*>& items) {
  for (uint8_t* item : items) {
    uint8_t* m = WrapUpdateItem(item);
    LogVxlanMessage(LEVEL_INFO, m);
    std::free(item);
    SendMessage(m);
  }
  // The pointers left in the list are already freed; emptying it lets the caller fill it again.
  items.clear();
}

void L2App::BuildVmMacItem(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                           std::list<uint8_t*>& items) {
  // Kept per thread: parsing into it again reuses its sub-messages.
  thread_local v::LogSwitchMacEntryMsg mac;
  // Parsing clears the message first, so a field missing from this value does not keep what the
  // previous row had.
  mac.ParseFromString(value);
  uint8_t* item = NewItem(VXLAN_UPDATE_VM_MAC, 14 + VXLAN_VM_MAC_ENTRY_LEN);
  VxlanPut32(item + 4, switchId);
  VxlanPut32(item + 8, vni);
  // The item holds a single entry: 1 makes it a removal, 0 an addition.
  VxlanPut16(item + 12, operation == OPERATION_DELETE ? 1 : 0);
  FillVmMacEntry(item + 14, mac);
  items.push_back(item);
}

void L2App::BuildVtepItem(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                          std::list<uint8_t*>& items) {
  v::LogSwitchVtepEntryMsg vtep;
  vtep.ParseFromString(value);
  uint8_t* item = NewItem(VXLAN_UPDATE_VTEP, 14 + VXLAN_VTEP_ENTRY_LEN);
  VxlanPut32(item + 4, switchId);
  VxlanPut32(item + 8, vni);
  VxlanPut16(item + 12, operation == OPERATION_DELETE ? 1 : 0);
  // A VTEP whose entry cannot be filled is left out and the rest of the batch goes on. The item is
  // freed here because SendUpdates frees only what is in the list.
  if (!FillVtepEntry(item + 14, vtep)) {
    std::free(item);
    return;
  }
  items.push_back(item);
}

// Appends one of two layouts: a 16-byte delete with the id alone, or a 276-byte item with all
// members. The delete returns before the member check, so a group too large to be sent can still
// be removed.
void L2App::BuildVtepGroupItem(const std::string& value, uint32_t switchId, uint32_t operation,
                               std::list<uint8_t*>& items) {
  v::VtepGroupMsg group;
  group.ParseFromString(value);
  if (operation == OPERATION_DELETE) {
    uint8_t* item = NewItem(VXLAN_UPDATE_VTEP_GROUP, kGroupDeleteLen);
    VxlanPut32(item + 4, switchId);
    // A delete sets the field at offset 8 and leaves the one at 10 zero; an update does the
    // reverse.
    VxlanPut16(item + 8, 1);
    VxlanPut32(item + 12, group.id());
    items.push_back(item);
    return;
  }
  // The member count is one byte and the module reads at most 16: a larger
  // group cannot be carried whole, and a cut one would send traffic to a
  // subset of its endpoints.
  if (group.vtep_size() > static_cast<int>(VXLAN_VTEP_GROUP_MAX_MEMBERS)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: VTEP group %2 has %3 members, more than the %4 a group carries: not sent", _name,
                 group.id(), group.vtep_size(), static_cast<unsigned>(VXLAN_VTEP_GROUP_MAX_MEMBERS))
        .tag("errorCode:LCP00019");
    return;
  }
  uint8_t* item = NewItem(VXLAN_UPDATE_VTEP_GROUP, kGroupAddLen);
  VxlanPut32(item + 4, switchId);
  VxlanPut16(item + 10, 1);
  uint8_t* g = item + 12;
  VxlanPut32(g, group.id());
  // The one-byte count sits last in the eight-byte group header; the three bytes between it and
  // the id stay zero.
  g[7] = static_cast<uint8_t>(group.vtep_size());
  for (int i = 0; i < group.vtep_size(); ++i) {
    const v::LogSwitchVtepEntryMsg& vt = group.vtep(i);
    // Member 0 starts at item offset 20 and member 15 at 260, which ends exactly at the 276 bytes
    // allocated. The size check above is what keeps this write inside the item.
    uint8_t* m = g + 8 + 16 * i;
    VxlanPut32(m, vt.vtep_label().label());
    PutIpv4(m + 4, vt.vtep_ip().ipv4());
    PutMac(m + 8, vt.vtep_mac().mac());
    uint8_t encap = 0;
    if (!VtepEncap(vt, &encap)) {
      CFGAGENT_LOG(LEVEL_ERROR, "Invalid VTEP encap type %1, IP: %2, label: %3", static_cast<int>(vt.tn_binding_type()),
                   vt.vtep_ip().ipv4(), vt.vtep_label().label())
          .tag("errorCode:LCP00019");
      // The member keeps its slot because the count already includes it; BuildVtepItem, by
      // contrast, leaves out a VTEP it cannot fill.
      encap = 0xff;  // the module knows 0, 1 and 2 only
    }
    m[14] = encap;
    m[15] = static_cast<uint8_t>(vt.ha_state());
  }
  items.push_back(item);
}

// Ties a switch to a group by label only. The label is the same number as the group's id, and the
// members travel separately in the item SendVtepGroup adds.
void L2App::BuildVtepGroupRefItem(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                                  std::list<uint8_t*>& items) {
  v::VtepLabelMsg label;
  label.ParseFromString(value);
  uint8_t* item = NewItem(VXLAN_UPDATE_VTEP_GROUP_REF, 18);
  VxlanPut32(item + 4, switchId);
  VxlanPut32(item + 8, vni);
  VxlanPut16(item + 12, operation == OPERATION_DELETE ? 1 : 0);
  VxlanPut32(item + 14, label.label());
  items.push_back(item);
}

void L2App::SendVtepGroup(const std::string& labelValue, uint32_t switchId, uint32_t operation,
                          std::list<uint8_t*>& items) {
  v::VtepLabelMsg label;
  label.ParseFromString(labelValue);
  if (operation == OPERATION_DELETE) {
    // The delete layout needs only the id, so it is built from the label without asking the store,
    // which may no longer have the group.
    v::VtepGroupMsg g;
    g.set_id(label.label());
    BuildVtepGroupItem(g.SerializeAsString(), switchId, OPERATION_DELETE, items);
    CFGAGENT_LOG(LEVEL_INFO, "%1: VTEP GROUP (%2) Delete to DP", _name, label.label());
    return;
  }
  std::string value;
  ValueKey128 key;
  // The store is asked with the number in both forms: label 7 is looked up as object "7" with
  // part1 set to 7.
  key.part1 = label.label();
  if (!_l2Table ||
      !_l2Table->QueryDesiredPropertyByKey128(std::to_string(label.label()), L2_VTEP_GROUP, key, value)) {
    // The callers count the reference even when nothing is found here. A later configuration row
    // then sees a count above zero, and ConfigureVtepGroup sends the group.
    CFGAGENT_LOG(LEVEL_ERROR, "%1: VTEP GROUP (%2) does not exist", _name, label.label());
    return;
  }
  BuildVtepGroupItem(value, switchId, OPERATION_UPDATE, items);
  CFGAGENT_LOG(LEVEL_INFO, "%1: VTEP GROUP (%2) Update to DP", _name, label.label());
}

// Counts the switches' references so that the module holds a group only while it is needed. With
// two switches on group 7, the first sends the group and its reference (count 1) and the second
// only a reference (count 2). The first release then removes one reference, and the second removes
// the other and the group.
void L2App::ReferenceVtepGroup(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                               std::list<uint8_t*>& items) {
  v::VtepLabelMsg label;
  label.ParseFromString(value);
  const bool release = operation == OPERATION_DELETE;
  CFGAGENT_LOG(LEVEL_INFO, "%1: LS(%2)/VG(%3) is to be %4", _name, vni, label.label(),
               release ? "disassociated" : "associated");
  auto group = _vtepGroups.find(std::to_string(label.label()));
  if (group == _vtepGroups.end()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: VTEP Group config does not exist %2/%3", _name, label.label(), operation);
    // Without a configured group there is no count to change, but the module is still told of the
    // reference or its removal.
    BuildVtepGroupRefItem(value, vni, switchId, operation, items);
    return;
  }
  if (!release) {
    if (group->second.first++ == 0) {
      SendVtepGroup(value, switchId, operation, items);
      // Remembered because a configuration row names no switch: ConfigureVtepGroup addresses its
      // updates and deletes to this id.
      group->second.second = switchId;
    }
    BuildVtepGroupRefItem(value, vni, switchId, operation, items);
    return;
  }
  // A release the count does not hold (the group's configuration came after
  // the reference) would wrap the count and remove a group still in use.
  if (group->second.first == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: VTEP Group %2 released while not referenced: ignored", _name, label.label())
        .tag("errorCode:LCP00007");
    return;
  }
  // The reverse of the order used for adding: the last reference goes first, then the group, so no
  // reference outlives its group.
  BuildVtepGroupRefItem(value, vni, switchId, operation, items);
  if (--group->second.first == 0) SendVtepGroup(value, switchId, OPERATION_DELETE, items);
}

// Keeps the table of known groups in step with the store and resends a group that changes while in
// use. Members are not kept here; SendVtepGroup fetches them from the store when they are needed.
void L2App::ConfigureVtepGroup(const VelkDBUpdateMsg& row, std::list<uint8_t*>& items) {
  v::VtepGroupMsg group;
  group.ParseFromString(row.propertyValue);
  // The store's delete row carries no value: the group is the row's object
  // id (the id as decimal text), which the value only repeats.
  const std::string key = row.objectId.empty() ? std::to_string(group.id()) : row.objectId;
  // The object id wins over the id inside the value, so table key and item always name the same
  // group: "42" gives 42.
  if (!row.objectId.empty()) group.set_id(static_cast<uint32_t>(std::strtoul(row.objectId.c_str(), nullptr, 10)));
  // Serialized again so that the id set above reaches BuildVtepGroupItem, which takes only the
  // serialized form.
  const std::string value = group.SerializeAsString();
  const bool remove = row.operation == OPERATION_DELETE;
  auto it = _vtepGroups.find(key);
  // For the log only: 1 newly recorded, 2 delete of an unknown group, 3 resent to the module, 4
  // removed. It stays 0 for an update of a known group that nothing references, which sends
  // nothing.
  int action = 0;
  if (it == _vtepGroups.end()) {
    if (remove) {
      CFGAGENT_LOG(LEVEL_TRACE, "%1: Delete non-existing VTEP Group (%2) ", _name, key);
      action = 2;
    } else {
      // Only recorded, not sent: the first reference pushes the group.
      _vtepGroups[key] = {0, 0};
      action = 1;
    }
  } else if (remove) {
    if (it->second.first != 0) {
      CFGAGENT_LOG(LEVEL_TRACE, "%1: Delete VTEP Group under usage (%2/%3) ", _name, key, it->second.first);
    }
    // The delete goes out even while switches refer to the group, and their count goes with the
    // entry. Their later releases find no group and send only the removal of the reference.
    BuildVtepGroupItem(value, it->second.second, OPERATION_DELETE, items);
    _vtepGroups.erase(it);
    action = 4;
  } else if (it->second.first != 0) {
    BuildVtepGroupItem(value, it->second.second, OPERATION_UPDATE, items);
    action = 3;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: VTEP Group (%2) is %3 action is %4", _name, key, remove ? "Deleted" : "Added", action);
}

// The full-sync flag is not passed on: a full batch is applied row by row like any other change.
void L2App::ProcessL2DesiredStateUpdate(const UpdateList& changes, bool) { UpdateL2DesiredState(changes); }

// Turns a batch into three lists, sent only after the loop, while switch announcements leave at
// once. An announcement thus precedes all items of the batch, even those built from earlier rows.
void L2App::UpdateL2DesiredState(const UpdateList& changes) {
  Lock lock(GetGlobalMutex());
  // Only VTEP rows can cancel each other: a batch with fewer than two is
  // used as it stands rather than copied.
  size_t vteps = 0;
  for (const VelkDBUpdateMsg& row : changes) vteps += row.propertyType == L2_VTEP ? 1 : 0;
  UpdateList cancelled;
  if (vteps > 1) {
    cancelled = changes;
    CancelVtepUpdatePairs(cancelled);
  }
  const UpdateList& rows = vteps > 1 ? cancelled : changes;
  // A switch's rows come together: its VNI is looked up once for the run.
  const std::string* vniOf = nullptr;
  // A failed lookup is remembered as well, so the rows of a deleted switch do not each ask the
  // config table again.
  bool vniKnown = false;
  uint32_t vni = 0;
  std::list<uint8_t*> joins, items, leaves;
  for (const VelkDBUpdateMsg& row : rows) {
    // Group rows belong to no switch and are handled before the VNI lookup. They share `items`
    // with the switch rows, so groups and references reach the module in batch order.
    if (row.objectType == VTEP_GROUP) {
      if (row.propertyType == L2_VTEP_GROUP) ConfigureVtepGroup(row, items);
      continue;
    }
    if (row.objectType == ROUTING_DOMAIN_FIB) {
      RoutingDomainFibRow(row, joins, items, leaves);
      continue;
    }
    if (row.objectType != LOG_SWITCH_FIB) continue;
    // The ids are compared by content. Rows of switches A, A, B, A cost three lookups, since only
    // the latest switch is remembered.
    if (vniOf == nullptr || *vniOf != row.objectId) {
      UuidMsg ls;
      ls.ParseFromString(row.objectId);
      // Points into the row, which stays valid because `rows` is not changed during the loop.
      vniOf = &row.objectId;
      vni = 0;
      vniKnown = _configTable && _configTable->GetLogicalSwitchVni(ls, vni);
    }
    if (!vniKnown) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: logical switch property is already deleted before L2 FIB updates(op %2)", _name,
                   row.operation);
      continue;
    }
    auto joined = _joinedVnis.find(vni);
    // Rows of a VNI the module has not joined are dropped here; SyncLogicalSwitchFib can send them
    // later from the store's desired state.
    if (joined == _joinedVnis.end()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: VNI %2 doesn't receive Join from datapath", _name, vni);
      continue;
    }
    const uint32_t switchId = joined->second.first;
    switch (row.propertyType) {
      case INVALID_PROPERTY:
        // The row for the switch itself announces it; its deletion sends nothing from here.
        if (row.operation != OPERATION_DELETE) AnnounceLogicalSwitch(vni, switchId);
        break;
      case L2_VM_IP: IpEntryToUpdateRecord(row.propertyValue, vni, switchId, row.operation, items); break;
      case L2_VM_MAC: BuildVmMacItem(row.propertyValue, vni, switchId, row.operation, items); break;
      case L2_VTEP: BuildVtepItem(row.propertyValue, vni, switchId, row.operation, items); break;
      case L2_VTEP_GROUP_LABEL: ReferenceVtepGroup(row.propertyValue, vni, switchId, row.operation, items); break;
      default:
        CFGAGENT_LOG(LEVEL_ERROR, "Unsupported operation type %1", row.propertyType).tag("errorCode:LCP00007");
        break;
    }
  }
  // A domain's join before its VTEPs, its leave after them.
  SendMessageList(joins);
  SendUpdates(items);
  SendMessageList(leaves);
}

// Sends what the store holds for the switch now, as additions only. It takes no lock itself, so
// the caller must hold the process-wide mutex that guards the group table.
void L2App::SyncLogicalSwitchFib(uint32_t vni, uint32_t switchId, const std::string& lsKey) {
  StateCacheL2Table::EntryList rows;
  if (!_l2Table || !_l2Table->QueryDesiredObject(lsKey, rows) || rows.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: No desired state for VNI %2", _name, vni);
    return;
  }
  // Reached only when the store has rows for the switch, and placed before the items so that the
  // module hears of the VNI first.
  AnnounceLogicalSwitch(vni, switchId);
  std::list<uint8_t*> items;
  for (const StateCacheL2Entry& row : rows) {
    switch (row.propertyType) {
      // This row stands for the switch itself, which has just been announced.
      case INVALID_PROPERTY: break;
      case L2_VM_MAC: BuildVmMacItem(row.propertyValue, vni, switchId, OPERATION_UPDATE, items); break;
      case L2_VM_IP: IpEntryToUpdateRecord(row.propertyValue, vni, switchId, OPERATION_UPDATE, items); break;
      case L2_VTEP: BuildVtepItem(row.propertyValue, vni, switchId, OPERATION_UPDATE, items); break;
      case L2_VTEP_GROUP_LABEL: {
        v::VtepLabelMsg label;
        label.ParseFromString(row.propertyValue);
        CFGAGENT_LOG(LEVEL_INFO, "%1: Associate LS(%2)/VG(%3)", _name, vni, label.label());
        auto group = _vtepGroups.find(std::to_string(label.label()));
        if (group == _vtepGroups.end()) {
          CFGAGENT_LOG(LEVEL_ERROR, "%1: VTEP Group (%2) config does not exist", _name, label.label());
        } else if (group->second.first++ == 0) {
          // Same counting as in ReferenceVtepGroup: the group goes into the list ahead of its
          // first reference, and its switch id is kept for later configuration changes.
          SendVtepGroup(row.propertyValue, switchId, OPERATION_UPDATE, items);
          group->second.second = switchId;
        }
        // Sent for an unknown group too, in that case without being counted.
        BuildVtepGroupRefItem(row.propertyValue, vni, switchId, OPERATION_UPDATE, items);
        break;
      }
      default:
        CFGAGENT_LOG(LEVEL_ERROR, "Unsupported operation type %1", row.propertyType).tag("errorCode:LCP00007");
        break;
    }
  }
  SendUpdates(items);
}

}  // namespace CfgAgent
