// Logical-switch, logical-port, transport-node, bridge-node, global opaque
// configuration, uplink, latency and extra-config properties.
//
// Value layouts (big-endian unless marked):
//   port 1    VNI, u32                       port 2    multicast 0.0.0.2
//                                                      (source replication)
//                                                      or 0.0.0.1
//   port 101  "true\0" blocks, "false\0"     port 102  VLAN, u16 LE each:
//             unblocks                                 flags (bit 0 trunk),
//                                                      access VLAN, 0, n, then
//                                                      n x {first, last}
//   port 181  u32 0 (flow cache off)         port 202  teaming policy text
//   port 281  latency: u8 pnic, u32 LE mode (2 interval, 1 rate), u32 LE value
//   hxknic 1  VTEP label, u32 (no bytes: removed)
//   GNS 3     PVLAN map, LE: {4093, 4093, 1, 0 0 0}, {4093, 4094, 2, 0 0 0}
//   GNS 5, 6  flow cache / multicast flow cache: "true\0", no bytes off
//   GNS 7, 8  cluster virtual / master address text, for every switch
#include <mutex>
#include <set>

#include "agents/config/cli/cli_util.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// The two cluster keys are matched in AddGlobalOpaqueConfigProperty. The two service-insertion
// keys mark a port that must carry no latency property: IsServiceInsertionPort and
// HandleLSPExtraConfigUpdate both look for them, so the two have to agree on the spelling.
const char* const kClusterVirtualIp = "com.talvor.ozn.extraConfig.murla.management.clusterVirtualIp";
const char* const kClusterMasterIp = "com.talvor.ozn.extraConfig.murla.management.clusterMasterIp";
const char* const kSiGvm = "com.talvor.port.extraConfig.serviceInsertion.gvm";
const char* const kSiSvm = "com.talvor.port.extraConfig.serviceInsertion.svm";
// One key serves both directions: the value "true" blocks the port and "false" unblocks it.
// HandleLSPropertyUpdate also picks block entries out of a property list by this key.
constexpr uint16_t KEY_BLOCK = 101;

PortPropertyValue U32Be(uint16_t key, uint32_t v) {
  uint8_t b[4];
  KcpPut32(b, v);
  return PortPropertyValue(key, b, 4);
}

// Appends low byte first, so the order of the calls is the layout. 300 (0x012c) is stored as 2c
// 01.
void PutLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Writes in place and checks no length: the caller provides four bytes from p on. 1000 (0x3e8)
// becomes e8 03 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds four fixed 16-bit fields followed by four bytes for each range. Access VLAN 100 gives the
// 8 bytes 00 00 64 00 00 00 00 00; a trunk with the one range 100-200 gives the 12 bytes 01 00 00
// 00 00 00 01 00 64 00 c8 00. A null range list counts as zero ranges, which is how the access
// form is made.
PortPropertyValue Vlan(bool trunk, uint16_t access, const google::protobuf::RepeatedPtrField<v::VlanRangeMsg>* ranges) {
  std::string value;
  PutLe16(value, trunk ? 1 : 0);
  PutLe16(value, access);
  PutLe16(value, 0);
  PutLe16(value, static_cast<uint16_t>(ranges ? ranges->size() : 0));
  if (ranges) {
    for (const v::VlanRangeMsg& r : *ranges) {
      PutLe16(value, static_cast<uint16_t>(r.start()));
      PutLe16(value, static_cast<uint16_t>(r.end()));
    }
  }
  return PortPropertyValue(102, value.data(), value.size());
}

UuidMsg ToMsg(const MarrowPropConvertor::Uuid& id) {
  UuidMsg msg;
  msg.set_left(id.left);
  msg.set_right(id.right);
  return msg;
}

// On text that does not parse, out keeps what it held before. Callers that ignore the result then
// go on with an empty id.
bool ParseUuidText(const std::string& text, UuidMsg& out) {
  UUIDType<UuidMsg> id;
  if (!StringToUuid(text, id)) return false;
  out = ToMsg(id);
  return true;
}

}  // namespace

// ---- A-D: logical-switch properties ---------------------------------------------------

bool MarrowPropConvertor::BlockOnSegmentRemoval(const Uuid& switchId, uint32_t operation, uint32_t propertyType,
                                                std::list<PortPropertyValue>& properties) {
  // A port without any segment id must not forward, so the loss of the last one of VNI, access
  // VLAN and trunk adds a block. The removed type itself is not tested, just the other two: a VNI
  // delete on a switch that still has VLAN 100 adds nothing, while the same delete with neither
  // VLAN nor trunk left blocks the port.
  if (operation != OPERATION_DELETE) return false;
  const bool vni = HasDesired(switchId, LS_VNI), vlan = HasDesired(switchId, LS_VLAN),
             trunk = HasDesired(switchId, LS_VLAN_TRUNK);
  const bool last = (propertyType == LS_VNI && !vlan && !trunk) || (propertyType == LS_VLAN && !trunk && !vni) ||
                    (propertyType == LS_VLAN_TRUNK && !vlan && !vni);
  if (!last) return false;
  properties.push_back(PortPropertyValue(KEY_BLOCK, std::string("true")));
  CFGAGENT_LOG(LEVEL_INFO, "Remove vlan or vni, block port [%1]", switchId.ToString());
  return true;
}

bool MarrowPropConvertor::BuildLogicalSwitchAdminState(const std::string& portId, const std::string& value,
                                                       std::list<PortPropertyValue>& properties) {
  v::LogSwitchConfigMsg ls;
  // The partial parse accepts a message with required fields missing, so a value that holds just
  // the fields of one property can be read. The same holds for the other partial parses below.
  ls.ParsePartialFromString(value);
  CFGAGENT_LOG(LEVEL_DEBUG, "Get logical switch admin state %1 message for port [%2]",
               ls.admin_state_up() ? "UP" : "DOWN", portId);
  // UP adds nothing here, because an UP switch alone does not justify unblocking.
  // BuildUnblockProperty makes that decision, after it has also looked at the port's own admin
  // state and at the segment ids.
  if (ls.admin_state_up()) return false;
  properties.push_back(PortPropertyValue(KEY_BLOCK, std::string("true")));
  CFGAGENT_LOG(LEVEL_INFO, "LS admin state down, block port [%1]", portId);
  return true;
}

// Turns one switch property into port properties for one port and appends them to the list. The
// result says whether the property was taken, not whether something was appended: a type without a
// case returns true and leaves the list alone, so callers also test the list for being empty.
bool MarrowPropConvertor::BuildLogicalSwitchProperty(const std::string& portId, const Uuid& switchId,
                                                     uint32_t operation, uint32_t propertyType,
                                                     const std::string& value,
                                                     std::list<PortPropertyValue>& properties) {
  v::LogSwitchConfigMsg ls;
  ls.ParsePartialFromString(value);
  switch (propertyType) {
    case LS_VNI:
      // The value goes in for a delete as well; it is the operation of the whole update that tells
      // a set from a removal. A block may follow it in the same list, and HandleLSPropertyUpdate
      // separates the two.
      properties.push_back(U32Be(1, ls.vni()));
      BlockOnSegmentRemoval(switchId, operation, propertyType, properties);
      CFGAGENT_LOG(LEVEL_DEBUG, "Update vni %1", ls.vni());
      return true;
    // Any mode other than source replication, an unset one included, ends up as 0.0.0.1.
    case LS_REPLICATION_MODE: {
      const uint8_t mcast[4] = {0, 0, 0,
                                static_cast<uint8_t>(ls.replication_mode() == v::REPLICATION_MODE_SOURCE_NODE ? 2 : 1)};
      properties.push_back(PortPropertyValue(2, mcast, 4));
      CFGAGENT_LOG(LEVEL_DEBUG, "Update replication_mod %1", static_cast<int>(ls.replication_mode()));
      return true;
    }
    case LS_VLAN:
      properties.push_back(Vlan(false, static_cast<uint16_t>(ls.vlan()), nullptr));
      CFGAGENT_LOG(LEVEL_DEBUG, "Update vlanId on async switch %1", ls.vlan());
      BlockOnSegmentRemoval(switchId, operation, propertyType, properties);
      return true;
    case LS_VLAN_TRUNK:
      if (operation == OPERATION_UPDATE) {
        // An update without ranges is dropped rather than sent as a trunk that lists no VLAN, so
        // the port keeps its present VLAN setting.
        if (ls.trunk_vlan().vlan_range_size() == 0) {
          CFGAGENT_LOG(LEVEL_DEBUG, "empty trunk vlan is received");
          return false;
        }
        for (const v::VlanRangeMsg& r : ls.trunk_vlan().vlan_range()) {
          CFGAGENT_LOG(LEVEL_DEBUG, "Update trunk vlan on async switch start %1, end %2", r.start(), r.end());
        }
        properties.push_back(Vlan(true, 0, &ls.trunk_vlan().vlan_range()));
      } else {
        // Trunk and access VLAN share property 102, so removing the trunk has to write a
        // replacement value. VLAN 0 would overwrite a configured access VLAN, hence the early
        // return; that return also skips the block, which is right because a segment id is still
        // there.
        if (HasDesired(switchId, LS_VLAN)) return false;  // the access VLAN stays
        properties.push_back(Vlan(false, 0, nullptr));
      }
      BlockOnSegmentRemoval(switchId, operation, propertyType, properties);
      return true;
    case LS_UPLINK_TEAMING_POLICY:
      properties.push_back(PortPropertyValue(202, ls.uplink_teaming_policy_name()));
      return true;
    case LS_ADMIN_STATE_UP:
      // A delete gives no new state, so it neither blocks nor unblocks the port.
      if (operation == OPERATION_DELETE) {
        CFGAGENT_LOG(LEVEL_DEBUG, "Ignore logical switch admin state DELETE operation");
        return false;
      }
      return BuildLogicalSwitchAdminState(portId, value, properties);
    default:
      return true;
  }
}

// Applies one changed switch property to the ports in portList_ that are listed under the switch,
// and collects the result in one update. An update has a single operation for all its ports, which
// is why blocks made during a delete need a second update.
bool MarrowPropConvertor::HandleLSPropertyUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                                 const std::string& value, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Get logical switch update message");
  const std::string text = id.ToString();
  // A block added because the last segment id went must travel as a set:
  // in a delete the module would clear it, which unblocks the port.
  MarrowEntityUpdate block;
  for (const auto& [portId, entry] : portList_) {
    if (entry.logicalSwitchId != text) continue;
    std::list<PortPropertyValue> properties;
    if (!BuildLogicalSwitchProperty(portId, id, op, type, value, properties)) continue;
    // Moves the block entries out of properties into their own update, leaving the entries that
    // really are to be deleted. Without the split both would travel under the delete operation.
    if (op == OPERATION_DELETE) {
      std::list<PortPropertyValue> blocks;
      properties.remove_if([&](const PortPropertyValue& p) {
        if (p.key != KEY_BLOCK) return false;
        blocks.push_back(p);
        return true;
      });
      if (!blocks.empty()) AddPortProperties(portId, blocks, block);
    }
    if (!properties.empty()) AddPortProperties(portId, properties, update);
  }
  // Removing a trunk is sent as a set, since what it carries is a new value for property 102 (VLAN
  // 0) and not a property to clear. The other types use the operation that belongs to op.
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = (op == OPERATION_DELETE && type == LS_VLAN_TRUNK) ? 1 : GetKcpOperation(op);
  if (!block.ports.empty()) {
    if (op == OPERATION_DELETE && type == LS_VLAN_TRUNK) {
      // Sent as a set anyway: the block stays in the one update.
      for (auto& [portId, properties] : block.ports) AddPortProperties(portId, properties, update);
    } else {
      // The delete goes out first and the block after it, as a set. For a switch losing its last
      // segment id, the VNI, the first message removes property 1 and the second sets property 101
      // to "true".
      kcpConvertor_.SendUpdate(update);
      // The content has been sent already; emptying the ports keeps the caller's update from
      // carrying the same delete again.
      update.ports.clear();
      block.targetKind = MarrowEntityUpdate::KIND_PORT;
      block.operation = 1;
      kcpConvertor_.SendUpdate(block);
    }
  }
  return true;
}

// ---- E-G: logical ports ------------------------------------------------------------

bool MarrowPropConvertor::HandleLSPAdminStateUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                    const std::string& value, MarrowEntityUpdate& update) {
  // A removed admin state says nothing about blocking, so the port stays as it is.
  if (op == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Ignore logical port admin state DELETE operation");
    return false;
  }
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  CFGAGENT_LOG(LEVEL_DEBUG, "Get logical port [%1] admin state %2 message", id.ToString(),
               port.admin_state_up() ? "UP" : "DOWN");
  // An UP port returns false with the update untouched. SendUnblockUpdates does the unblocking,
  // once the switch's admin state and segment id allow it too.
  if (port.admin_state_up()) return false;
  AddPortProperties(id.ToString(), {PortPropertyValue(KEY_BLOCK, std::string("true"))}, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  // A block is a value to set, so the operation is fixed here and not derived from op.
  update.operation = 1;
  CFGAGENT_LOG(LEVEL_INFO, "LSP admin down, block port [%1]", id.ToString());
  return true;
}

// Keeps the switch recorded in portList_ in step with the config table, then builds the port's
// copy of the switch properties. A port belongs to one switch at a time: a delete must name the
// recorded switch, and an update is taken if no switch or the same switch is recorded. A move from
// one switch to another therefore needs the delete before the update.
bool MarrowPropConvertor::HandleLSPSwitchIDUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                  const std::string& value, MarrowEntityUpdate& update) {
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  CFGAGENT_LOG(LEVEL_DEBUG, "Handle LSP switch ID update message %1", port.DebugString());
  const std::string portId = id.ToString();
  const std::string switchId = UuidMsgToString(port.log_switch_id());
  auto it = portList_.find(portId);
  if (op == OPERATION_DELETE) {
    if (it == portList_.end()) {
      CFGAGENT_LOG(LEVEL_INFO, "Logical port [%1] has been removed from switch [%2]", portId, switchId);
      return false;
    }
    if (it->second.logicalSwitchId != switchId) {
      CFGAGENT_LOG(LEVEL_DEBUG, "logical port [%1] is in logical switch [%2], not in switch [%3]", portId,
                   it->second.logicalSwitchId, switchId);
      return false;
    }
    StateCacheConfigTable::RowList switchRows;
    // The rows themselves are not used; the query just tells whether the switch still exists in
    // the desired configuration.
    if (!configTable_->QueryDesiredObject(port.log_switch_id(), LOG_SWITCH_CONFIG, switchRows)) {
      // The switch goes in this same batch and its segment ids are already
      // out of the cache: its own property deletes, still to come, clear
      // them on the ports listed under it, so the port stays listed.
      CFGAGENT_LOG(LEVEL_INFO, "Port [%1] leaves switch [%2] with the switch, cleared by the switch's delete",
                   portId, switchId);
      return false;
    }
    // Clearing the field frees the port for another switch. The entry itself stays in the list,
    // and the build below is unaffected because it takes the switch id from the message, not from
    // the entry.
    it->second.logicalSwitchId.clear();
    CFGAGENT_LOG(LEVEL_INFO, "Delete port [%1] property switch [%2]", portId, switchId);
  } else {
    if (it == portList_.end()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Cannot find logical port [%1] for property switch [%2] update", portId, switchId);
      return false;
    }
    // An empty field means the port is known but on no switch yet, so it takes this one. If the
    // same switch is already recorded, the code falls through and builds the properties again.
    if (it->second.logicalSwitchId.empty()) {
      it->second.logicalSwitchId = switchId;
    } else if (it->second.logicalSwitchId != switchId) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Logical port [%1] has already added in switch [%2] not switch [%3] from update message",
                   portId, it->second.logicalSwitchId, switchId);
      return false;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "Update logical port [%1] property logical switch [%2]", portId, switchId);
  }
  return BuildLogicalSwitchProperties(portId, Uuid(port.log_switch_id()), op, update);
}

// Replays the switch's stored properties for a single port, as HandleLSPropertyUpdate does for a
// single property on many ports. A type without a stored value is skipped, apart from the trunk
// case below.
bool MarrowPropConvertor::BuildLogicalSwitchProperties(const std::string& portId, const Uuid& switchId,
                                                       uint32_t operation, MarrowEntityUpdate& update) {
  const UuidMsg sw = ToMsg(switchId);
  std::list<PortPropertyValue> properties;
  bool any = false;
  for (uint32_t type : {LS_VNI, LS_REPLICATION_MODE, LS_VLAN, LS_VLAN_TRUNK, LS_ADMIN_STATE_UP,
                        LS_UPLINK_TEAMING_POLICY}) {
    std::string value;
    if (configTable_->QueryDesiredProperty(sw, type, value)) {
      // The call stands left of || so that it runs for each type even when an earlier one has
      // already set any. The other way round, the properties after the first success would be
      // missing.
      any = BuildLogicalSwitchProperty(portId, switchId, operation, type, value, properties) || any;
    } else if (type == LS_VLAN_TRUNK && operation == OPERATION_UPDATE) {
      // No trunk: VLAN 0 when the switch has no access VLAN either.
      any = BuildLogicalSwitchProperty(portId, switchId, OPERATION_DELETE, type, std::string(), properties) || any;
    }
  }
  // Both tests are needed, because a property can be taken without adding an entry.
  const bool built = any && !properties.empty();
  if (built) AddPortProperties(portId, properties, update);
  // Mirror sessions are built for an update only, and they are enough on their own to make the
  // update worth sending even if the switch gave no property.
  const bool mirror = operation == OPERATION_UPDATE && BuildPortMirrorSessionsUpdate(portId, update, false);
  if (!built && !mirror) return false;
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(operation);
  return true;
}

// Adds the "false" block value once all conditions hold: the port is admin UP (not asked of an SPF
// port), the switch is admin UP, and the switch has a VNI, a VLAN or a trunk. A condition that is
// missing ends the attempt without an error, and the log names the change being waited for. The
// update's operation is not set here; the callers do that.
bool MarrowPropConvertor::BuildUnblockProperty(const std::string& portId, const std::string& logicalSwitchId,
                                               MarrowEntityUpdate& update) {
  // An SPF port skips the lookup of a logical-port admin state and depends on the switch's state
  // alone.
  if (!IsSpfPort(portId)) {
    UuidMsg port;
    std::string value;
    if (!ParseUuidText(portId, port) || !configTable_->QueryDesiredProperty(port, LSP_ADMIN_STATE_UP, value)) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Will unblock port %1 after port admin state update", portId);
      return false;
    }
    v::LogSwitchPortConfigMsg msg;
    msg.ParsePartialFromString(value);
    if (!msg.admin_state_up()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Will unblock port %1 after port admin state update UP", portId);
      return false;
    }
  }
  UuidMsg sw;
  ParseUuidText(logicalSwitchId, sw);
  bool result = false;
  std::string vni, type, admin;
  const bool hasVni = configTable_->QueryDesiredProperty(sw, LS_VNI, vni);
  if (hasVni) {
    if (!configTable_->QueryDesiredProperty(sw, LS_TYPE, type)) {
      CFGAGENT_LOG(LEVEL_WARN, "No LS type is configured for %1", logicalSwitchId);
    } else {
      v::LogSwitchConfigMsg ls;
      ls.ParsePartialFromString(type);
      CFGAGENT_LOG(LEVEL_DEBUG, "Unblock port on LS lsMsg %1", ls.DebugString());
      // The flow cache is turned off on a port of a service-plane switch with a VNI. This does not
      // depend on the unblock: result remembers it, so the later early returns still report that
      // the update has content.
      if (ls.type() == v::LogSwitchConfigMsg::SERVICE_PLANE) {
        CFGAGENT_LOG(LEVEL_DEBUG, "LSP %1 belongs to Service Plane", portId);
        AddPortProperties(portId, {U32Be(181, 0)}, update);
        update.targetKind = MarrowEntityUpdate::KIND_PORT;
        result = true;
      }
    }
  }
  if (!configTable_->QueryDesiredProperty(sw, LS_ADMIN_STATE_UP, admin)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Will unblock port after LS %1 admin state update", logicalSwitchId);
    return result;
  }
  v::LogSwitchConfigMsg adminMsg;
  adminMsg.ParsePartialFromString(admin);
  if (!adminMsg.admin_state_up()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Will unblock port after LS %1 admin state update UP", logicalSwitchId);
    return result;
  }
  std::string scratch;
  // The counterpart of BlockOnSegmentRemoval: one segment id of any kind is enough. The && chain
  // stops at the first one found, and the value read into scratch is not used.
  if (!hasVni && !configTable_->QueryDesiredProperty(sw, LS_VLAN, scratch) &&
      !configTable_->QueryDesiredProperty(sw, LS_VLAN_TRUNK, scratch)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Will unblock port after LS %1 VNI/VLAN update", logicalSwitchId);
    return result;
  }
  AddPortProperties(portId, {PortPropertyValue(KEY_BLOCK, std::string("false"))}, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  CFGAGENT_LOG(LEVEL_DEBUG, "Build UNBLOCK update for port %1", portId);
  return true;
}

// Tries to unblock the named ports and also the ports listed under the named switches, then sends
// one update for all of them. Both lists hold serialized ids, whereas portList_ is keyed by id
// text, so the ids are converted before the lookup.
void MarrowPropConvertor::SendUnblockUpdates(const std::list<std::string>& ports,
                                             const std::list<std::string>& switches) {
  if (!configTable_) return;  // stopped
  std::set<std::string> switchTexts;
  for (const std::string& s : switches) switchTexts.insert(SerializedUuidToString(s));
  std::set<std::string> done;
  MarrowEntityUpdate update;
  bool any = false;
  auto unblock = [&](const std::string& portId, const PortListEntry& entry) {
    // A port can be named directly and also sit on a named switch. Remembering its id keeps its
    // properties from being added twice to the update.
    if (!done.insert(portId).second) return;
    any = BuildUnblockProperty(portId, entry.logicalSwitchId, update) || any;
  };
  for (const std::string& p : ports) {
    auto it = portList_.find(SerializedUuidToString(p));
    if (it != portList_.end()) unblock(it->first, it->second);
  }
  for (const auto& [portId, entry] : portList_) {
    if (switchTexts.count(entry.logicalSwitchId) != 0) unblock(portId, entry);
  }
  if (!any) return;
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  // "false" is itself a value of the block property, so unblocking is sent as a set.
  update.operation = 1;
  if (kcpConvertor_.SendUpdate(update)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "MarrowPropConvertor sent UNBLOCK msg to data plane");
  }
}

// ---- H: service-path ports ----------------------------------------------------------------

bool MarrowPropConvertor::FindServicePlaneSwitch(const std::string& hostSwitchId, UuidMsg& switchId) const {
  std::list<UuidMsg> zones;
  StateCacheConfigTable::RowList types;
  if (configTable_->GetTransportZonesOfHostSwitch(hostSwitchId, zones) &&
      configTable_->QueryDesiredPropertyByType(LOG_SWITCH_CONFIG, LS_TYPE, types)) {
    for (const ConfigTableRow& row : types) {
      v::LogSwitchConfigMsg ls;
      ls.ParsePartialFromString(row.propertyValue);
      if (ls.type() != v::LogSwitchConfigMsg::SERVICE_PLANE) continue;
      UuidMsg id;
      id.ParsePartialFromString(row.objectId);
      std::string subValue;
      configTable_->QueryDesiredProperty(id, LS_SP_SUBTYPE, subValue);
      v::LogSwitchConfigMsg sub;
      sub.ParsePartialFromString(subValue);
      // The subtype only excludes when it is present: a switch without one is accepted, as is
      // SP_EW, and any other subtype is passed over. A failed query leaves subValue empty, which
      // parses to a message without the field.
      if (sub.has_sp_sub_type() && sub.sp_sub_type() != v::LogSwitchConfigMsg::SP_EW) continue;
      UuidMsg zone;
      if (!configTable_->GetLogicalSwitchTransportZone(row.objectId, zone)) continue;
      for (const UuidMsg& z : zones) {
        if (z.SerializeAsString() == zone.SerializeAsString()) {
          switchId = id;
          return true;
        }
      }
    }
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Cannot get LogSwitch for SPF port");
  return false;
}

// Records the port even if no service-plane switch is found; the switch field then stays empty,
// and the rest of the entry is still filled in. An entry already stored under the same id is
// replaced as a whole.
void MarrowPropConvertor::AttachSpfPort(const std::string& portId, const std::string& hostSwitchId,
                                        const std::string& vifId, uint8_t vifType) {
  PortListEntry entry;
  UuidMsg sw;
  if (FindServicePlaneSwitch(hostSwitchId, sw)) {
    entry.logicalSwitchId = UuidMsgToString(sw);
    CFGAGENT_LOG(LEVEL_INFO, "Attach SPF port %1 to LSwitch %2", portId, entry.logicalSwitchId);
  }
  entry.hostSwitchId = hostSwitchId;
  entry.vifId = vifId;
  entry.outOfSync = false;
  entry.vifType = vifType;
  portList_[portId] = entry;
  CFGAGENT_LOG(LEVEL_INFO, "Add SPF port [%1] to port list, type [%2]", portId, static_cast<unsigned>(vifType));
}

// Looks the switch up again instead of reading it from portList_, so it works from the present
// configuration. It then converts each stored property of that switch for the port and adds the
// unblock to the same update if the conditions are met.
bool MarrowPropConvertor::BuildConfigMsgForSPFPort(uint32_t operation, const std::string& hostSwitchId,
                                                   const std::string& portId, MarrowEntityUpdate& update) {
  UuidMsg sw;
  if (!FindServicePlaneSwitch(hostSwitchId, sw)) return false;
  CFGAGENT_LOG(LEVEL_INFO, "BuildConfigMsgForSPFPort SVNI logical switch %1", sw.DebugString());
  StateCacheConfigTable::RowList rows;
  configTable_->QueryDesiredObject(sw, LOG_SWITCH_CONFIG, rows);
  std::list<PortPropertyValue> properties;
  bool any = false;
  for (const ConfigTableRow& row : rows) {
    if (row.propertyType == INVALID_PROPERTY) continue;
    any = BuildLogicalSwitchProperty(portId, Uuid(sw), operation, row.propertyType, row.propertyValue, properties) ||
          any;
  }
  if (any && !properties.empty()) AddPortProperties(portId, properties, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(operation);
  // The unblock call comes first because || would skip it whenever any is already true.
  return BuildUnblockProperty(portId, UuidMsgToString(sw), update) || any;
}

// ---- I: transport nodes ----------------------------------------------------------------------

bool MarrowPropConvertor::HandleTransportSwitchUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                      const std::string& value, MarrowEntityUpdate& update) {
  const bool result = BuildVtepLabelProperties(id, op, value, update);
  SendPvlanMapProperty(op);
  SendFlowCacheSwitchProperties(op, value);
  if (op == OPERATION_DELETE) ResetHostSwitchProperties(value);
  return result;
}

bool MarrowPropConvertor::BuildVtepLabelProperties(const Uuid& id, uint32_t operation, const std::string& value,
                                                   MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Get transport node vtep label update message");
  v::TransportNodeConfigMsg tn;
  tn.ParsePartialFromString(value);
  // One node may have several switches, each with several labels, and each label becomes a
  // property of the device it names. hxknicTable_ follows along: an update creates or overwrites
  // the device's node id, a delete drops the entry.
  for (const v::TransportSwitchMsg& sw : tn.transport_switch()) {
    for (const v::VtepLabelMsg& label : sw.vtep_label()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Get dev name %1 label %2", label.dev_name(), label.label());
      if (operation == OPERATION_DELETE) {
        hxknicTable_.erase(label.dev_name());
        update.ports[label.dev_name()].push_back(PortPropertyValue(1, "", 0));
      } else {
        hxknicTable_[label.dev_name()].transportNodeId = id.ToString();
        update.ports[label.dev_name()].push_back(U32Be(1, label.label()));
      }
    }
  }
  update.targetKind = MarrowEntityUpdate::KIND_HXKNIC;
  update.operation = GetKcpOperation(operation);
  return true;
}

// Builds the label properties from the stored configuration instead of from an incoming row. It
// leaves hxknicTable_ alone, and unlike BuildVtepLabelProperties it returns false if there is no
// label, so an empty result is not reported as an update.
bool MarrowPropConvertor::ResyncVtepLabels(const std::string& transportNodeId, uint32_t operation,
                                           MarrowEntityUpdate& update) {
  UuidMsg tnId;
  ParseUuidText(transportNodeId, tnId);
  std::string value;
  if (!configTable_->QueryDesiredProperty(tnId, TN_TRANSPORT_SWITCHES, value)) {
    CFGAGENT_LOG(LEVEL_INFO, "Failed to query vtep label from stateCache");
    return false;
  }
  v::TransportNodeConfigMsg tn;
  tn.ParsePartialFromString(value);
  bool any = false;
  for (const v::TransportSwitchMsg& sw : tn.transport_switch()) {
    for (const v::VtepLabelMsg& label : sw.vtep_label()) {
      update.ports[label.dev_name()].push_back(U32Be(1, label.label()));
      any = true;
    }
  }
  if (!any) {
    CFGAGENT_LOG(LEVEL_INFO, "No vtep label in stateCache");
    return false;
  }
  update.targetKind = MarrowEntityUpdate::KIND_HXKNIC;
  update.operation = GetKcpOperation(operation);
  return true;
}

void MarrowPropConvertor::SendPvlanMapProperty(uint32_t operation) {
  if (operation == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_INFO, "Receive transport switch delete message");
    return;
  }
  std::list<GnsPropertyItem> items;
  std::string hostSwitch;
  AddPvlanMapProperty(items, hostSwitch);
  SendGns(KCP_OP_UPDATE, items);
}

// hostSwitchId works both ways: a caller that knows the switch passes it and saves the lookup, and
// one that passes an empty string gets the found name back. If none is found, items stays as it
// was.
void MarrowPropConvertor::AddPvlanMapProperty(std::list<GnsPropertyItem>& items, std::string& hostSwitchId) {
  CFGAGENT_LOG(LEVEL_INFO, "Sync PVLAN global property");
  if (hostSwitchId.empty() && !FindPvlanHostSwitch(hostSwitchId)) {
    CFGAGENT_LOG(LEVEL_INFO, "Fail to get host switch ID");
    return;
  }
  // Two records of eight bytes, each made of two little-endian VLAN ids, a type byte and three
  // zero bytes. fd 0f reads as 0x0ffd, which is 4093, and fe 0f as 4094.
  const uint8_t map[16] = {0xfd, 0x0f, 0xfd, 0x0f, 1, 0, 0, 0, 0xfd, 0x0f, 0xfe, 0x0f, 2, 0, 0, 0};
  items.push_back(MakeGnsPropertyItem(hostSwitchId, 3, map, sizeof map));
}

// Looks at the first transport-node row only, and in it takes the first switch that has a VTEP
// label. A node whose switches all lack labels gives false.
bool MarrowPropConvertor::FindPvlanHostSwitch(std::string& hostSwitchId) const {
  StateCacheConfigTable::RowList rows;
  if (!configTable_->QueryDesiredPropertyByType(TRANSPORT_NODE_CONFIG, TN_TRANSPORT_SWITCHES, rows)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "TN_TRANSPORT_SWITCHES property doesn't exist!");
    return false;
  }
  v::TransportNodeConfigMsg tn;
  tn.ParsePartialFromString(rows.front().propertyValue);
  for (const v::TransportSwitchMsg& sw : tn.transport_switch()) {
    if (sw.vtep_label_size() == 0) continue;
    hostSwitchId = sw.transport_switch_name();
    break;
  }
  if (hostSwitchId.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "hostSwitchID is empty!");
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Get hostSwitchID: %1", hostSwitchId);
  return true;
}

void MarrowPropConvertor::SendFlowCacheSwitchProperties(uint32_t operation, const std::string& value) {
  // With the flow cache disabled nothing is sent, not even a value that switches it off.
  if (!flowCacheEnabled_) return;
  if (operation == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_INFO, "Ignore transport switch delete message");
    return;
  }
  v::TransportNodeConfigMsg tn;
  tn.ParsePartialFromString(value);
  std::list<GnsPropertyItem> items;
  for (const v::TransportSwitchMsg& sw : tn.transport_switch()) {
    AddFlowCacheSwitchProperties(items, sw.transport_switch_name(), true);
  }
  SendGns(KCP_OP_UPDATE, items);
}

void MarrowPropConvertor::ResetHostSwitchProperties(const std::string& value) {
  v::TransportNodeConfigMsg tn;
  tn.ParsePartialFromString(value);
  std::list<GnsPropertyItem> items;
  for (const v::TransportSwitchMsg& sw : tn.transport_switch()) {
    CFGAGENT_LOG(LEVEL_INFO, "Reset global property for tSwitch %1", sw.transport_switch_name());
    // Only the switch name is filled in; the empty property list is what gives the record its
    // meaning.
    GnsPropertyItem item;
    item.gnsId = sw.transport_switch_name();
    items.push_back(item);
  }
  // A full-sync record without properties clears the switch's properties.
  SendGns(KCP_OP_FULL_SYNC, items);
}

// ---- J: flow cache and bridge nodes --------------------------------------------------------

void MarrowPropConvertor::AddFlowCacheSwitchProperties(std::list<GnsPropertyItem>& items, const std::string& switchId,
                                                       bool on) {
  static const char kTrue[] = "true";
  // The length carries the state: on sends 5 bytes, "true" with its terminating zero, and off
  // sends 0 bytes. The multicast property follows the same rule but is left out entirely unless
  // that feature is enabled.
  items.push_back(MakeGnsPropertyItem(switchId, 5, kTrue, on ? sizeof kTrue : 0));
  if (flowCacheMcastEnabled_) items.push_back(MakeGnsPropertyItem(switchId, 6, kTrue, on ? sizeof kTrue : 0));
}

// Reads the first transport-node row and appends the names of all its switches, with or without
// labels. It returns false when the list is still empty afterwards.
bool MarrowPropConvertor::GetHostSwitchNames(std::list<std::string>& names) const {
  StateCacheConfigTable::RowList rows;
  if (!configTable_->QueryDesiredPropertyByType(TRANSPORT_NODE_CONFIG, TN_TRANSPORT_SWITCHES, rows)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "TN_TRANSPORT_SWITCHES property doesn't exist!");
    return false;
  }
  v::TransportNodeConfigMsg tn;
  tn.ParsePartialFromString(rows.front().propertyValue);
  for (const v::TransportSwitchMsg& sw : tn.transport_switch()) names.push_back(sw.transport_switch_name());
  if (names.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "No host switch is configured!");
    return false;
  }
  return true;
}

void MarrowPropConvertor::AddFlowCacheForHostSwitches(std::list<GnsPropertyItem>& items, int mode) {
  std::list<std::string> names;
  if (!GetHostSwitchNames(names)) {
    CFGAGENT_LOG(LEVEL_INFO, "Failed to get transport switches");
    return;
  }
  // Mode 1 turns the flow cache on; any other mode turns it off.
  for (const std::string& name : names) AddFlowCacheSwitchProperties(items, name, mode == 1);
}

bool MarrowPropConvertor::HandleBridgeNodesUpdate(const Uuid&, const Operation& op, const PropertyType&,
                                                  const std::string&, MarrowEntityUpdate&) {
  CFGAGENT_LOG(LEVEL_INFO, "Receive bridge node configuration");
  if (!flowCacheEnabled_) return false;
  // A bridge node has no flow cache: an update removes the properties, a
  // delete gives them back.
  const int mode = op == OPERATION_DELETE ? 1 : 2;
  std::list<GnsPropertyItem> items;
  AddFlowCacheForHostSwitches(items, mode);
  SendGns(static_cast<uint8_t>(mode), items);
  // The properties have been sent by SendGns and update was not filled, so there is nothing left
  // for the caller to send.
  return false;
}

void MarrowPropConvertor::AddFlowCacheIfNoBridgeNodes(std::list<GnsPropertyItem>& items) {
  StateCacheConfigTable::RowList rows;
  // A successful query means that bridge nodes are configured, and then no flow-cache property may
  // be added. This keeps a resync in line with what HandleBridgeNodesUpdate sends.
  if (!flowCacheEnabled_ || configTable_->QueryDesiredPropertyByType(BRIDGE_CLUSTER_CONFIG, BRIDGE_NODES, rows)) {
    return;
  }
  AddFlowCacheForHostSwitches(items, 1);
}

// ---- K: global opaque configuration -------------------------------------------------------------

void MarrowPropConvertor::AddGlobalOpaqueConfigProperty(std::list<GnsPropertyItem>& items, uint32_t operation,
                                                        const v::KeyValuePairMsg& pair) {
  uint16_t key;
  if (pair.key() == kClusterVirtualIp) {
    key = 7;
    clusterVirtualIp_ = pair;
  } else if (pair.key() == kClusterMasterIp) {
    key = 8;
    clusterMasterIp_ = pair;
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Unsupported Global Opaque Config Key to update").tag("errorCode:LCP00513");
    return;
  }
  if (operation == 1 && !pair.value().empty()) {
    items.push_back(MakeGnsPropertyItem("", key, pair.value().c_str(), pair.value().size() + 1));
  } else {
    items.push_back(MakeGnsPropertyItem("", key, nullptr, 0));
  }
}

void MarrowPropConvertor::HandleGlobalConfigRows(const UpdateList& rows, bool) {
  for (const VelkDBUpdateMsg& row : rows) {
    // From here on the operation is 1 for a set and 2 for anything else, the numbering that
    // AddGlobalOpaqueConfigProperty tests and SendGns receives.
    const uint32_t op = row.operation == OPERATION_UPDATE ? 1 : 2;
    v::GlobalConfigMsg global;
    global.ParsePartialFromString(row.propertyValue);
    if (!global.has_qev_global_opaque_config()) continue;
    std::list<GnsPropertyItem> items;
    for (const v::KeyValuePairMsg& pair : global.qev_global_opaque_config().global_opaque_config()) {
      AddGlobalOpaqueConfigProperty(items, op, pair);
    }
    SendGns(static_cast<uint8_t>(op), items);
  }
}

void MarrowPropConvertor::ResyncGlobalOpaqueConfig(std::list<GnsPropertyItem>& items) {
  // The loop works on copies because AddGlobalOpaqueConfigProperty assigns the pair it is given
  // back to these same members.
  const v::KeyValuePairMsg pairs[] = {clusterVirtualIp_, clusterMasterIp_};
  for (const v::KeyValuePairMsg& pair : pairs) {
    // A pair without a key has not been received yet and is skipped. One with a key but no value
    // is replayed as a removal.
    if (pair.has_key()) AddGlobalOpaqueConfigProperty(items, pair.has_value() ? 1 : 2, pair);
  }
}

// ---- L: uplinks -------------------------------------------------------------------------------

void MarrowPropConvertor::HandleUplinkUpdate(const UplinkEntry& entry, uint32_t operation) {
  Lock lock(GetGlobalMutex());
  auto it = uplinkCache_.find(entry.clientName);
  if (operation == 1 && it == uplinkCache_.end()) {
    CFGAGENT_LOG(LEVEL_INFO, "Add uplink %1 (alias %2 port %3 switch %4)", entry.clientName, entry.alias,
                 entry.uplinkPortId, entry.switchId);
    uplinkCache_[entry.clientName] = entry;
  } else if (operation == 2 && it != uplinkCache_.end()) {
    CFGAGENT_LOG(LEVEL_INFO, "Delete uplink %1 (alias %2 port %3 switch %4)", entry.clientName, entry.alias,
                 entry.uplinkPortId, entry.switchId);
    uplinkCache_.erase(it);
  }
  SendUplinkMirrorSessions(entry.switchId, static_cast<uint8_t>(GetKcpOperation(operation)));
}

// Compares the reported uplinks with the cache in two passes: the first adds and changes entries,
// the second removes those that were not reported. The switches affected are gathered in sets, so
// one with several changed uplinks gets one message of each kind at most.
void MarrowPropConvertor::SyncUplinks(const std::list<UplinkEntry>& uplinks) {
  Lock lock(GetGlobalMutex());
  std::set<std::string> added, deleted, listed;
  for (const UplinkEntry& u : uplinks) {
    listed.insert(u.clientName);
    auto it = uplinkCache_.find(u.clientName);
    if (it == uplinkCache_.end()) {
      CFGAGENT_LOG(LEVEL_INFO, "Add uplink %1 (alias %2 port %3 switch %4) during full sync", u.clientName, u.alias,
                   u.uplinkPortId, u.switchId);
      uplinkCache_[u.clientName] = u;
      added.insert(u.switchId);
    } else if (!(it->second == u)) {
      // Changed while the session was down: the cached entry takes the
      // reported fields (the cache must hold what the module reports).
      CFGAGENT_LOG(LEVEL_INFO, "Update uplink %1 (alias %2 port %3 switch %4) during full sync", u.clientName, u.alias,
                   u.uplinkPortId, u.switchId);
      // The old switch has to be noted before the next line overwrites it. An uplink that moved
      // from one switch to another puts the old one in deleted and the new one in added.
      if (it->second.switchId != u.switchId) deleted.insert(it->second.switchId);
      it->second = u;
      added.insert(u.switchId);
    }
  }
  for (auto it = uplinkCache_.begin(); it != uplinkCache_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    const UplinkEntry& u = it->second;
    CFGAGENT_LOG(LEVEL_INFO, "Delete uplink %1 (alias %2 port %3 switch %4) during full sync", u.clientName, u.alias,
                 u.uplinkPortId, u.switchId);
    // u refers into the cache, so the log line and this insert must come before the erase, which
    // ends the entry's life. The erase returns the next iterator, which keeps the loop valid.
    deleted.insert(u.switchId);
    it = uplinkCache_.erase(it);
  }
  // Deletes go before updates because a switch can be in both sets. If uplink b on switch s is
  // gone and uplink c on s is new, s gets the delete first and then the update; the reverse order
  // would end with the sessions removed.
  for (const std::string& s : deleted) SendUplinkMirrorSessions(s, KCP_OP_DELETE);
  for (const std::string& s : added) SendUplinkMirrorSessions(s, KCP_OP_UPDATE);
}

// ---- M: transport-node latency ----------------------------------------------------------------------

bool MarrowPropConvertor::AddLatencyProperty(const std::string& portId, const v::LatencyConfigMsg& latency,
                                             uint32_t operation, MarrowEntityUpdate& update) {
  if (!latency.has_sampling_rate() && !latency.has_sampling_interval()) {
    AddPortProperties(portId, {PortPropertyValue(281, "", 0)}, update);
  } else {
    uint8_t value[9];
    value[0] = latency.pnic_enabled() ? 1 : 0;
    const bool interval = latency.has_sampling_interval();
    // The 32-bit numbers start at offsets 1 and 5, right after the one-byte flag and without
    // padding. With the flag on and an interval of 1000 the nine bytes are 01 02 00 00 00 e8 03 00
    // 00.
    PutLe32(value + 1, interval ? 2 : 1);
    PutLe32(value + 5, interval ? latency.sampling_interval() : latency.sampling_rate());
    AddPortProperties(portId, {PortPropertyValue(281, value, sizeof value)}, update);
  }
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(operation);
  return true;
}

void MarrowPropConvertor::UPMMonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool) {
  for (const ozn::upm::ProfileUpdate& profileUpdate : updates) {
    // The lock is taken anew for each profile update and released in between. A stop can come in
    // during that gap, so configTable_ is tested on each round, under the lock.
    Lock lock(GetGlobalMutex());
    if (!configTable_) return;  // stopped
    // Leaves out ports known to the CIF configuration, if there is one, and service-insertion
    // ports. The setting and the clearing loop share this test, so both reach the same kinds of
    // port.
    auto eligible = [&](const std::string& portId) {
      return !(cifConfig_ && cifConfig_->HasCifPort(portId)) && !IsServiceInsertionPort(portId);
    };
    MarrowEntityUpdate update;
    // A non-empty list of new profiles decides alone, and its first profile with a latency
    // configuration is the one used. The old profiles are looked at only when there are no new
    // ones.
    if (!profileUpdate.new_profiles.empty()) {
      const v::ProfileMsg* latency = nullptr;
      for (const v::ProfileMsg& p : profileUpdate.new_profiles) {
        if (p.has_latency_config()) {
          latency = &p;
          break;
        }
      }
      if (latency == nullptr) continue;
      for (const auto& [portId, entry] : portList_) {
        if (eligible(portId)) AddLatencyProperty(portId, latency->latency_config(), OPERATION_UPDATE, update);
      }
      if (!update.ports.empty() && !kcpConvertor_.SendUpdate(update)) {
        CFGAGENT_LOG(LEVEL_ERROR, "Failed to send latency property update for transport node");
      }
      continue;
    }
    bool had = false;
    for (const v::ProfileMsg& p : profileUpdate.old_profiles) had = had || p.has_latency_config();
    // The clear is sent only if one of the removed profiles had a latency configuration; other
    // profile removals leave the ports alone.
    if (!had) continue;
    for (const auto& [portId, entry] : portList_) {
      // The default message has neither rate nor interval, so AddLatencyProperty adds the
      // zero-length value, here under the delete operation.
      if (eligible(portId)) AddLatencyProperty(portId, v::LatencyConfigMsg(), OPERATION_DELETE, update);
    }
    if (!update.ports.empty() && !kcpConvertor_.SendUpdate(update)) {
      CFGAGENT_LOG(LEVEL_ERROR, "Failed to send latency property clear for transport node");
    }
  }
}

// ---- N: extra configuration --------------------------------------------------------------------------

bool MarrowPropConvertor::IsServiceInsertionPort(const std::string& portId) const {
  UuidMsg id;
  std::string value;
  if (!ParseUuidText(portId, id) || !configTable_->QueryDesiredProperty(id, LSP_EXTRA_CONFIGS, value)) return false;
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  for (const v::KeyValuePairMsg& pair : port.extra_config()) {
    if (pair.key() == kSiGvm || pair.key() == kSiSvm) return true;
  }
  return false;
}

bool MarrowPropConvertor::HandleLSPExtraConfigUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                                     const std::string& value, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Extra config [%1]: op = %2 propType = %3", id.ToString(), static_cast<unsigned>(op),
               static_cast<unsigned>(type));
  if (op != OPERATION_UPDATE && op != OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_ERROR, "Unsupported operation input").tag("errorCode:LCP00512");
    return false;
  }
  // Maps the supported configuration names to port property numbers. Names missing here may still
  // be found in tagSetKeys_, which is asked second, so an entry in this table takes precedence.
  static const std::map<std::string, uint16_t> keys = {
      {"com.talvor.port.extraConfig.murla.management.ip", 241},
      {"com.talvor.ozn.port.extraConfig.proxyarpRoutermode", 242},
      {"com.talvor.port.extraConfig.murla.edge", 243},
      {"com.talvor.ozn.port.extraConfig.remoteRtr", 244},
      {"com.talvor.port.extraConfig.policyRoute", 245},
      {"com.talvor.port.extraConfig.gnl2.udpPortsInHash", 4},
      {kSiGvm, 261},
      {kSiSvm, 262},
      {"com.talvor.port.extraConfig.global.id", 321},
  };
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  std::list<PortPropertyValue> properties;
  bool serviceInsertion = false;
  for (const v::KeyValuePairMsg& pair : port.extra_config()) {
    uint16_t key = 0;
    auto known = keys.find(pair.key());
    if (known != keys.end()) {
      key = known->second;
      // Remembers that the message touches one of the two service-insertion properties, for the
      // latency change made after the loop.
      serviceInsertion = serviceInsertion || key == 261 || key == 262;
    } else if (pair.key() == "com.talvor.ozn.gnl2.bridgedvlan") {
      // This key is known but yields no port property, so it is passed over without the error that
      // an unknown key gets.
      continue;
    } else if (auto tag = tagSetKeys_.find(pair.key()); tag != tagSetKeys_.end()) {
      key = tag->second;
    } else {
      CFGAGENT_LOG(LEVEL_ERROR,
                   op == OPERATION_UPDATE ? "Unsupported Extra Config Key %1 to update"
                                          : "Unsupported Extra Config Key %1 to delete",
                   pair.key())
          .tag("errorCode:LCP00513");
      // One unknown key does not spoil the message: the remaining pairs are still converted and
      // sent.
      continue;
    }
    properties.push_back(op == OPERATION_UPDATE ? PortPropertyValue(key, pair.value()) : PortPropertyValue(key, "", 0));
  }
  const std::string portId = id.ToString();
  if (serviceInsertion) {
    // A service-insertion port carries no latency property.
    MarrowEntityUpdate latency;
    // The operation is turned round: setting a service-insertion key removes the port's latency
    // property, and deleting the key brings it back. An update holds one operation, so this
    // opposite change cannot share the caller's update and is sent on its own.
    if (BuildPortLatencyUpdate(portId, op == OPERATION_UPDATE ? OPERATION_DELETE : OPERATION_UPDATE, latency)) {
      kcpConvertor_.SendUpdate(latency);
    }
  }
  AddPortProperties(portId, properties, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(op);
  return true;
}

}  // namespace CfgAgent
