// Queries of the config table. They read the row sets as they are and return
// copies; only GetCacheSize takes the process-wide mutex itself.
#include <algorithm>
#include <tuple>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/config_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace ct = config_table;
namespace v = talvor::ozn::velkdb;

namespace {

bool SameUuid(const UuidMsg& a, const UuidMsg& b) { return a.left() == b.left() && a.right() == b.right(); }

template <class Index>
auto TypeProperty(const Index& index, uint32_t type, uint32_t property) {
  return index.equal_range(std::make_tuple(static_cast<int32_t>(type), static_cast<int32_t>(property)));
}

template <class Index>
auto IdProperty(const Index& index, const std::string& id, uint32_t property) {
  return index.equal_range(std::make_tuple(ct::IdKey(id), static_cast<int32_t>(property)));
}

void AddSize(const config_table::RowSet& rows, uint32_t& bytes) {
  for (const ConfigTableRow& row : rows) {
    bytes += static_cast<uint32_t>(row.objectId.capacity() + row.propertyValue.capacity() + 12);
  }
}

}  // namespace

bool StateCacheConfigTable::GetAllDesiredEntries(RowList& rows) const {
  for (const ConfigTableRow& row : desired_.get<ct::ById>()) rows.push_back(row);
  return true;
}

bool StateCacheConfigTable::GetAllRuntimeEntries(RowList& rows) const {
  for (const ConfigTableRow& row : runtime_.get<ct::ById>()) rows.push_back(row);
  return true;
}

void StateCacheConfigTable::GetCacheSize(uint32_t& runtimeBytes, uint32_t& desiredBytes) const {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  AddSize(runtime_, runtimeBytes);
  CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Config runtime cache size(bytes): %1", runtimeBytes);
  AddSize(desired_, desiredBytes);
  CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Config desired cache size(bytes): %1", desiredBytes);
}

bool StateCacheConfigTable::QueryDesiredPropertyByType(uint32_t objectType, uint32_t propertyType,
                                                       RowList& rows) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: query object property from desired StateCache by objectType %1, propertyType %2",
               ObjTypeToString(objectType), PropertyTypeToString(propertyType));
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), objectType, propertyType);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: object does not exist: objectType %1 propertyType %2",
                 ObjTypeToString(objectType), PropertyTypeToString(propertyType));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    ConfigTableRow row;
    row.objectId = it->objectId;
    row.objectType = objectType;
    row.propertyType = propertyType;
    row.propertyValue = it->propertyValue;
    row.fullsyncVersion = desiredVersion_;
    rows.push_back(std::move(row));
  }
  return true;
}

bool StateCacheConfigTable::QueryDesiredObjectsByType(uint32_t objectType, RowList& rows) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: query object [%1] property from desired StateCache", objectType);
  auto range = desired_.get<ct::ByType>().equal_range(static_cast<int32_t>(objectType));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: object does not exist: [%1]", objectType);
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) rows.push_back(*it);
  return true;
}

bool StateCacheConfigTable::QueryDesiredObject(const UuidMsg& id, uint32_t objectType, RowList& rows) const {
  std::string key = id.SerializeAsString();
  CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: query object [%1] property from desired StateCache", UuidMsgToString(id));
  auto range =
      desired_.get<ct::ByIdType>().equal_range(std::make_tuple(ct::IdKey(key), static_cast<int32_t>(objectType)));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: object does not exist: [%1][%2]", UuidMsgToString(id), objectType);
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) rows.push_back(*it);
  return true;
}

bool StateCacheConfigTable::QueryDesiredProperty(const UuidMsg& id, uint32_t propertyType, std::string& value) const {
  auto range = IdProperty(desired_.get<ct::ByIdProperty>(), id.SerializeAsString(), propertyType);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: property does not exist: %1, %2 with type: %3",
                 static_cast<unsigned long>(id.left()), static_cast<unsigned long>(id.right()),
                 PropertyTypeToString(propertyType));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    if (it->propertyType != INVALID_PROPERTY) {
      value = it->propertyValue;
      return true;
    }
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: object exists, but property does not exist: %1, %2, %3",
               static_cast<unsigned long>(id.left()), static_cast<unsigned long>(id.right()),
               PropertyTypeToString(propertyType));
  return false;
}

bool StateCacheConfigTable::QueryRuntimeProperty(const std::string& id, uint32_t propertyType,
                                                 std::string& value) const {
  auto range = IdProperty(runtime_.get<ct::ByIdProperty>(), id, propertyType);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: state does not exist: %1, %2", SerializedUuidToString(id),
                 PropertyTypeToString(propertyType));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    if (it->propertyType != INVALID_PROPERTY) {
      value = it->propertyValue;
      return true;
    }
  }
  // The state object exists, without a value for the asked type.
  CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: Object %1 with state %2 has no property value", SerializedUuidToString(id),
               PropertyTypeToString(propertyType));
  return true;
}

void StateCacheConfigTable::GetObjectIdsByType(std::vector<std::string>& ids) const {
  auto range = desired_.get<ct::ByType>().equal_range(static_cast<int32_t>(LOG_SWITCH_PORT_CONFIG));
  for (auto it = range.first; it != range.second; ++it) {
    std::string text = SerializedUuidToString(it->objectId);
    if (std::find(ids.begin(), ids.end(), text) == ids.end()) ids.push_back(std::move(text));
  }
}

bool StateCacheConfigTable::GetLogicalPortAttachment(const std::string& vifId, UuidMsg& portId) const {
  auto range = desired_.get<ct::ByType>().equal_range(static_cast<int32_t>(LOG_SWITCH_PORT_CONFIG));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->propertyType != LSP_ATTACHMENT) continue;
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(it->propertyValue);
    if (port.attachment().vif_attachment().vif_id() == vifId) {
      portId.ParsePartialFromString(it->objectId);
      return true;
    }
  }
  return false;
}

bool StateCacheConfigTable::GetLogicalPortLinkAttachment(const UuidMsg& routerPortId, UuidMsg& portId) const {
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), LOG_SWITCH_PORT_CONFIG, LSP_ATTACHMENT);
  for (auto it = range.first; it != range.second; ++it) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(it->propertyValue);
    const auto& attachment = port.attachment();
    if (attachment.has_link_attachment() && attachment.link_attachment().has_peer_router_port_uuid() &&
        SameUuid(attachment.link_attachment().peer_router_port_uuid(), routerPortId)) {
      portId.ParsePartialFromString(it->objectId);
      return true;
    }
  }
  return false;
}

void StateCacheConfigTable::GetLogicalPortsOfSwitch(const UuidMsg& switchId, std::list<UuidMsg>& routerPortIds) const {
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), LOG_SWITCH_PORT_CONFIG, LSP_SWITCH_ID);
  const auto& byIdProperty = desired_.get<ct::ByIdProperty>();
  for (auto it = range.first; it != range.second; ++it) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(it->propertyValue);
    if (!SameUuid(port.log_switch_id(), switchId)) continue;
    auto attachments = IdProperty(byIdProperty, it->objectId, LSP_ATTACHMENT);
    for (auto a = attachments.first; a != attachments.second; ++a) {
      v::LogSwitchPortConfigMsg attached;
      attached.ParsePartialFromString(a->propertyValue);
      const auto& attachment = attached.attachment();
      if (attachment.has_link_attachment() && attachment.link_attachment().has_peer_router_port_uuid()) {
        routerPortIds.push_back(attachment.link_attachment().peer_router_port_uuid());
      }
    }
  }
}

bool StateCacheConfigTable::GetTransportZonesOfHostSwitch(const std::string& hostSwitch,
                                                          std::list<UuidMsg>& zoneIds) const {
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), TRANSPORT_NODE_CONFIG, TN_TRANSPORT_SWITCHES);
  for (auto it = range.first; it != range.second; ++it) {
    v::TransportNodeConfigMsg node;
    node.ParsePartialFromString(it->propertyValue);
    for (const auto& ts : node.transport_switch()) {
      if (ts.transport_switch_name() != hostSwitch) continue;
      if (ts.transport_zone_id_size() == 0) return false;
      for (const auto& zone : ts.transport_zone_id()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: Host switch Id %1 TZoneId %2", hostSwitch, UuidMsgToString(zone));
        zoneIds.push_back(zone);
      }
      return true;
    }
  }
  return false;
}

bool StateCacheConfigTable::GetTransportSwitches(const UuidMsg& zoneId, std::string& hostSwitch) const {
  const std::string zone = zoneId.SerializeAsString();
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), TRANSPORT_NODE_CONFIG, TN_TRANSPORT_SWITCHES);
  for (auto it = range.first; it != range.second; ++it) {
    v::TransportNodeConfigMsg node;
    node.ParsePartialFromString(it->propertyValue);
    for (const auto& ts : node.transport_switch()) {
      for (const auto& z : ts.transport_zone_id()) {
        if (z.SerializeAsString() == zone) {
          hostSwitch = ts.transport_switch_name();
          return true;
        }
      }
    }
  }
  return false;
}

bool StateCacheConfigTable::GetLogicalSwitchTransportZone(const std::string& switchId, UuidMsg& zoneId) const {
  auto range = IdProperty(desired_.get<ct::ByIdProperty>(), switchId, LS_TRANSPORT_ZONE_ID);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: object does not exist: objectId %1", SerializedUuidToString(switchId));
    return false;
  }
  v::LogSwitchConfigMsg ls;
  ls.ParsePartialFromString(range.first->propertyValue);
  zoneId = ls.transportzone_id();
  return true;
}

bool StateCacheConfigTable::GetHostSwitchOfLogicalPort(const std::string& portId, std::string& hostSwitch) const {
  auto range = IdProperty(desired_.get<ct::ByIdProperty>(), portId, LSP_SWITCH_ID);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: object does not exist: objectId %1", SerializedUuidToString(portId));
    return false;
  }
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(range.first->propertyValue);
  const std::string switchId = port.log_switch_id().SerializeAsString();
  UuidMsg zone;
  if (!GetLogicalSwitchTransportZone(switchId, zone)) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: transport zone does not exist for logSwitch %1",
                 SerializedUuidToString(switchId));
    return false;
  }
  if (!GetTransportSwitches(zone, hostSwitch)) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: marrow does not exist for transport zone %1", UuidMsgToString(zone));
    return false;
  }
  return true;
}

bool StateCacheConfigTable::FindLogicalSwitchByVni(uint32_t vni, UuidMsg& switchId) const {
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), LOG_SWITCH_CONFIG, LS_VNI);
  for (auto it = range.first; it != range.second; ++it) {
    v::LogSwitchConfigMsg ls;
    ls.ParsePartialFromString(it->propertyValue);
    if (ls.vni() == vni) {
      switchId.ParsePartialFromString(it->objectId);
      return true;
    }
  }
  return false;
}

bool StateCacheConfigTable::FindLogicalSwitchByVlan(uint32_t vlan, UuidMsg& switchId) const {
  auto range = TypeProperty(desired_.get<ct::ByTypeProperty>(), LOG_SWITCH_CONFIG, LS_VLAN);
  for (auto it = range.first; it != range.second; ++it) {
    v::LogSwitchConfigMsg ls;
    ls.ParsePartialFromString(it->propertyValue);
    if (ls.vlan() == vlan) {
      switchId.ParsePartialFromString(it->objectId);
      return true;
    }
  }
  return false;
}

bool StateCacheConfigTable::GetLogicalSwitchVni(const UuidMsg& switchId, uint32_t& vni) const {
  auto range = IdProperty(desired_.get<ct::ByIdProperty>(), switchId.SerializeAsString(), LS_VNI);
  if (range.first == range.second) return false;
  v::LogSwitchConfigMsg ls;
  ls.ParsePartialFromString(range.first->propertyValue);
  vni = ls.vni();
  return true;
}

bool StateCacheConfigTable::GetLogicalSwitchVlan(const UuidMsg& switchId, uint32_t& vlan) const {
  std::string value;
  if (!QueryDesiredProperty(switchId, LS_VLAN, value)) return false;
  v::LogSwitchConfigMsg ls;
  ls.ParsePartialFromString(value);
  vlan = ls.vlan();
  return true;
}

void StateCacheConfigTable::GetVifDiscoveredBindings(std::list<std::string>& vifIds) const {
  auto range = runtime_.get<ct::ByType>().equal_range(static_cast<int32_t>(VIF_STATE));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->propertyType != VIF_IP_DISCOVEREDBINDING) continue;
    v::VifStateMsg state;
    state.ParsePartialFromString(it->propertyValue);
    for (const auto& binding : state.discovered_binding()) {
      if (binding.has_address_binding_type() && binding.address_binding_type() == v::SOURCE_TOLMA) {
        vifIds.push_back(it->objectId);
        break;
      }
    }
  }
}

}  // namespace CfgAgent
