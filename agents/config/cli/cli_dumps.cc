// Read-only commands that show what the state cache holds: the rows of the
// three tables, their sizes and the status of the logical ports; and the
// applications' local ports, uplinks, routing domains, container hxknics,
// BFD sessions and effective IPFIX profiles. Rows are
// copied under the process-wide mutex; decoding and JSON come after it is
// released, so the agent's other threads wait only for the copy.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <iomanip>
#include <list>
#include <mutex>
#include <sstream>
#include <vector>

extern "C" {
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/cli/cli_util.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;
using Lock = std::unique_lock<std::recursive_mutex>;

std::string ObjectTypeName(uint32_t type) {
  const auto* value = v::ObjectType_descriptor()->FindValueByNumber(static_cast<int>(type));
  return value ? value->name() : std::to_string(type);
}

// The name of an enumeration field's value, by the field's own type.
std::string EnumName(const google::protobuf::Message& msg, const char* field, int number) {
  const auto* f = msg.GetDescriptor()->FindFieldByName(field);
  const auto* value = f && f->enum_type() ? f->enum_type()->FindValueByNumber(number) : nullptr;
  return value ? value->name() : std::to_string(number);
}

// An array of row objects written straight to text: a dump of 10k ports is
// ~30k rows, and a JSON tree of them cost more than everything else of the
// reply. Members in the order the JSON library writes such an object.
class RowsText {
 public:
  RowsText() { text_ = "["; }
  void Add(const std::string& id, uint32_t objectType, uint32_t version, uint32_t propertyType,
           const std::string& value) {
    if (text_.size() > 1) text_ += ',';
    text_ += "{\"PropertyType\":";
    if (propertyType != lastProperty_ || propertyName_.empty()) {
      lastProperty_ = propertyType;
      propertyName_ = PropertyTypeToString(propertyType);
    }
    AppendJsonString(text_, propertyName_);
    text_ += ",\"ObjectID\":";
    AppendJsonString(text_, id);
    text_ += ",\"PropertyValue\":";
    AppendJsonString(text_, value);
    text_ += ",\"FullSyncVersion\":";
    text_ += std::to_string(version);
    text_ += ",\"ObjectType\":";
    if (objectType != lastType_ || typeName_.empty()) {
      lastType_ = objectType;
      typeName_ = ObjectTypeName(objectType);
    }
    AppendJsonString(text_, typeName_);
    text_ += '}';
  }
  std::string Take() {
    text_ += ']';
    return std::move(text_);
  }

 private:
  std::string text_;
  uint32_t lastType_ = 0, lastProperty_ = 0;
  std::string typeName_, propertyName_;
};

std::string MessageText(std::unique_ptr<google::protobuf::Message> msg) { return msg ? msg->DebugString() : ""; }

std::string CText(const std::string& bytes) { return std::string(bytes.c_str()); }

std::string ConfigRowsText(const StateCacheConfigTable::RowList& rows, bool local) {
  RowsText out;
  // An object's property rows often carry the same message: decode it once.
  const std::string* lastBytes = nullptr;
  uint32_t lastType = 0;
  std::string value;
  for (const ConfigTableRow& r : rows) {
    if (r.propertyType == INVALID_PROPERTY) {
      out.Add(local ? CText(r.objectId) : SerializedUuidToString(r.objectId), r.objectType, r.fullsyncVersion,
              r.propertyType, std::string());
      continue;
    }
    if (lastBytes == nullptr || lastType != r.objectType || *lastBytes != r.propertyValue) {
      value = MessageText(CreateStoreMsgByObjType(r.propertyValue, r.objectType));
      lastBytes = &r.propertyValue;
      lastType = r.objectType;
    }
    out.Add(local ? CText(r.objectId) : SerializedUuidToString(r.objectId), r.objectType, r.fullsyncVersion,
            r.propertyType, value);
  }
  return out.Take();
}

// The reply is compact JSON; the value is consumed.
void ReplyJson(unixctl_conn* conn, json* value) { CliServer::SendReply(conn, CliServer::JsonText(value)); }

CliServer* Server(unixctl_conn* conn) {
  CliServer* server = CliServer::Current();
  if (server == nullptr) unixctl_command_reply_error(conn, "the agent's tables are not available");
  return server;
}

}  // namespace

std::string CliServer::L2ValueToJson(const std::string& value, uint32_t propertyType) {
  json* object = json_object_create();
  switch (propertyType) {
    case L2_VM_IP: {
      v::LogSwitchIpEntryMsg e;
      e.ParsePartialFromString(value);
      if (e.has_mac()) json_object_put_string(object, "mac", MacAddressMsgToString(e.mac()).c_str());
      if (e.has_ip()) json_object_put_string(object, "ip", IpAddressMsgToString(e.ip()).c_str());
      break;
    }
    case L2_VM_MAC: {
      v::LogSwitchMacEntryMsg e;
      e.ParsePartialFromString(value);
      if (e.has_vtep_ip()) json_object_put_string(object, "vtep_ip", IpAddressMsgToString(e.vtep_ip()).c_str());
      if (e.has_vtep_mac()) json_object_put_string(object, "vtep_mac", MacAddressMsgToString(e.vtep_mac()).c_str());
      if (e.has_mac()) json_object_put_string(object, "mac", MacAddressMsgToString(e.mac()).c_str());
      break;
    }
    case L2_VTEP: {
      v::LogSwitchVtepEntryMsg e;
      e.ParsePartialFromString(value);
      if (e.has_vtep_ip()) json_object_put_string(object, "vtep_ip", IpAddressMsgToString(e.vtep_ip()).c_str());
      if (e.has_vtep_label()) json_object_put_string(object, "vtep_label", e.vtep_label().DebugString().c_str());
      if (e.has_segment_id()) {
        json_object_put_string(object, "segment_id", IpAddressMsgToString(e.segment_id()).c_str());
      }
      if (e.has_vtep_mac()) json_object_put_string(object, "vtep_mac", MacAddressMsgToString(e.vtep_mac()).c_str());
      if (e.has_tn_binding_type()) {
        json_object_put_string(object, "tn_binding_type", EnumName(e, "tn_binding_type", e.tn_binding_type()).c_str());
      }
      if (e.has_bfd_enabled()) json_object_put(object, "bfd_enabled", json_boolean_create(e.bfd_enabled()));
      if (e.has_node_type()) {
        json_object_put_string(object, "node_type", EnumName(e, "node_type", e.node_type()).c_str());
      }
      break;
    }
    default: json_object_put_string(object, "value", CText(value).c_str()); break;
  }
  return JsonText(object, JSSF_PRETTY);
}

std::string CliServer::JsonText(json* value, int flags) {
  char* text = json_to_string(value, flags);
  std::string out = text;
  free(text);
  json_destroy(value);
  return out;
}

std::string CliServer::ConfigCacheText(bool local) const {
  StateCacheConfigTable::RowList rows;
  {
    Lock lock(GetGlobalMutex());
    if (local) {
      configTable_->GetAllRuntimeEntries(rows);
    } else {
      configTable_->GetAllDesiredEntries(rows);
    }
  }
  return ConfigRowsText(rows, local);
}

std::string CliServer::DesiredObjectsText(uint32_t objectType) const {
  StateCacheConfigTable::RowList rows;
  {
    Lock lock(GetGlobalMutex());
    configTable_->QueryDesiredObjectsByType(objectType, rows);
  }
  return ConfigRowsText(rows, false);
}

std::string CliServer::L2CacheText(bool local) const {
  StateCacheL2Table::EntryList rows;
  {
    Lock lock(GetGlobalMutex());
    if (local) {
      l2Table_->GetAllRuntimeEntries(rows);
    } else {
      l2Table_->GetAllDesiredEntries(rows);
    }
  }
  RowsText out;
  for (const StateCacheL2Entry& r : rows) {
    const uint32_t property = static_cast<uint32_t>(r.propertyType);
    out.Add(SerializedUuidToString(r.objectId), r.objectType, r.fullsyncVersion, property,
            L2ValueToJson(r.propertyValue, property));
  }
  return out.Take();
}

std::string CliServer::L3CacheText() const {
  StateCacheL3Table::EntryList rows;
  {
    Lock lock(GetGlobalMutex());
    l3Table_->GetAllEntries(rows);
  }
  RowsText out;
  for (const StateCacheL3Entry& r : rows) {
    const std::string value = r.propertyType != INVALID_PROPERTY
                                  ? MessageText(StateCacheL3Table::CreateStoreMsg(r.value, r.objectType, r.propertyType))
                                  : "";
    out.Add(SerializedUuidToString(r.objectId), r.objectType, r.fullsyncVersion, r.propertyType, value);
  }
  return out.Take();
}

void CliServer::GetLocalConfigCacheTable(unixctl_conn* conn, int, const char*[], void*) {
  if (CliServer* s = Server(conn)) SendReply(conn, s->ConfigCacheText(true));
}

void CliServer::GetRemoteConfigCacheTable(unixctl_conn* conn, int, const char*[], void*) {
  if (CliServer* s = Server(conn)) SendReply(conn, s->ConfigCacheText(false));
}

namespace {

template <uint32_t ObjectType>
void DesiredObjects(unixctl_conn* conn) {
  if (CliServer* s = Server(conn)) CliServer::SendReply(conn, s->DesiredObjectsText(ObjectType));
}

}  // namespace

void CliServer::GetRemoteLogicalSwitchConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<LOG_SWITCH_CONFIG>(conn);
}
void CliServer::GetRemoteLogicalPortConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<LOG_SWITCH_PORT_CONFIG>(conn);
}
void CliServer::GetRemoteTransportNodeConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<TRANSPORT_NODE_CONFIG>(conn);
}
void CliServer::GetRemoteBridgeClusterConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<BRIDGE_CLUSTER_CONFIG>(conn);
}
void CliServer::GetRemoteMirrorConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<PORT_MIRROR_SESSION>(conn);
}
void CliServer::GetRemoteIpfixConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<IPFIX_CONFIGURATION>(conn);
}
void CliServer::GetRemoteProfileConfig(unixctl_conn* conn, int, const char*[], void*) { DesiredObjects<PROFILE>(conn); }
void CliServer::GetRemoteGroupRelationConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<ENTITY_GROUP_RELATION>(conn);
}
void CliServer::GetRemoteContainerConfig(unixctl_conn* conn, int, const char*[], void*) {
  DesiredObjects<CONTAINER>(conn);
}

void CliServer::GetLocalL2CacheTable(unixctl_conn* conn, int, const char*[], void*) {
  if (CliServer* s = Server(conn)) SendReply(conn, s->L2CacheText(true));
}

void CliServer::GetRemoteL2CacheTable(unixctl_conn* conn, int, const char*[], void*) {
  if (CliServer* s = Server(conn)) SendReply(conn, s->L2CacheText(false));
}

void CliServer::GetRemoteL3CacheTable(unixctl_conn* conn, int, const char*[], void*) {
  if (CliServer* s = Server(conn)) SendReply(conn, s->L3CacheText());
}

void CliServer::GetCacheTable(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  // Each part copies under the mutex by itself: they need not show one moment.
  SendReply(conn, "{\"local_config_cache\":" + s->ConfigCacheText(true) + ",\"remote_config_cache\":" +
                      s->ConfigCacheText(false) + ",\"local_l2_cache\":" + s->L2CacheText(true) +
                      ",\"remote_l2_cache\":" + s->L2CacheText(false) + ",\"remote_l3_cache\":" + s->L3CacheText() +
                      "}");
}

void CliServer::GetCacheTableSize(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  uint32_t runtimeConfig = 0, desiredConfig = 0, runtimeL2 = 0, desiredL2 = 0, desiredL3 = 0;
  s->configTable_->GetCacheSize(runtimeConfig, desiredConfig);
  s->l2Table_->GetCacheSize(runtimeL2, desiredL2);
  s->l3Table_->GetCacheSize(desiredL3);
  const std::pair<const char*, uint32_t> sizes[] = {{"RuntimeConfigCache", runtimeConfig},
                                                    {"DesiredConfigCache", desiredConfig},
                                                    {"RuntimeL2Cache", runtimeL2},
                                                    {"DesiredL2Cache", desiredL2},
                                                    {"DesiredL3Cache", desiredL3}};
  json* array = json_array_create_empty();
  for (const auto& [name, size] : sizes) {
    json* entry = json_object_create();
    json_object_put_string(entry, "TableName", name);
    json_object_put(entry, "Size", json_integer_create(size));
    json_array_add(array, entry);
  }
  ReplyJson(conn, array);
}

void CliServer::GetLogicalPortList(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  boost::intrusive_ptr<StateCacheConfigTable> table(s->configTable_);
  std::ostringstream out;
  auto line = [&out](const std::string& port, const std::string& status, const std::string& hostSwitch,
                     const std::string& logicalSwitch) {
    out << std::left << std::setw(40) << port << std::setw(8) << status << std::setw(52) << hostSwitch
        << std::setw(40) << logicalSwitch << "\n";
  };
  line("Logical Port UUID", "Status", "MarrowSwitch ID", "Logical Switch");
  {
    Lock lock(GetGlobalMutex());
    std::vector<std::string> ports;
    table->GetObjectIdsByType(ports);
    for (const std::string& portText : ports) {
      UuidMsg port;
      StringToUuidMsg(portText, port);
      const std::string portBytes = port.SerializeAsString();
      std::string hostSwitch;
      if (!table->GetHostSwitchOfLogicalPort(portBytes, hostSwitch)) hostSwitch.clear();
      std::string logicalSwitch, value;
      bool up = false;
      if (table->QueryDesiredProperty(port, LSP_SWITCH_ID, value)) {
        v::LogSwitchPortConfigMsg attached;
        attached.ParsePartialFromString(value);
        logicalSwitch = UuidMsgToString(attached.log_switch_id());
        std::string switchState, portState;
        if (table->QueryDesiredProperty(attached.log_switch_id(), LS_ADMIN_STATE_UP, switchState) &&
            table->QueryDesiredProperty(port, LSP_ADMIN_STATE_UP, portState)) {
          v::LogSwitchConfigMsg ls;
          v::LogSwitchPortConfigMsg lsp;
          ls.ParsePartialFromString(switchState);
          lsp.ParsePartialFromString(portState);
          up = ls.admin_state_up() && lsp.admin_state_up();
        }
      }
      line(portText, up ? "up" : "down", hostSwitch, logicalSwitch);
    }
  }
  SendReply(conn, out.str());
}

void CliServer::GetLocalLogicalSwitchPortList(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  json* array = json_array_create_empty();
  {
    Lock lock(GetGlobalMutex());
    std::map<std::string, CliLocalPort> ports;
    if (s->sources_.localPorts) s->sources_.localPorts(ports);
    for (const auto& [id, port] : ports) {
      json* entry = json_object_create();
      json_object_put_string(entry, "PortID", id.c_str());
      json_object_put_string(entry, "LogicalSwitchID", port.logicalSwitchId.c_str());
      json_object_put_string(entry, "HostSwitchID", port.hostSwitchId.c_str());
      json_object_put_string(entry, "OutOfSync", port.outOfSync ? "true" : "false");
      json_array_add(array, entry);
    }
  }
  ReplyJson(conn, array);
}

void CliServer::GetUplinkCache(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  std::list<CliUplink> uplinks;
  {
    Lock lock(GetGlobalMutex());
    if (s->sources_.uplinks) s->sources_.uplinks(uplinks);
  }
  json* array = json_array_create_empty();
  for (const CliUplink& u : uplinks) {
    json* entry = json_object_create();
    json_object_put_string(entry, "PortID", u.portId.c_str());
    json_object_put_string(entry, "HostSwitchID", u.hostSwitchId.c_str());
    json_object_put_string(entry, "ClientName", u.clientName.c_str());
    json_object_put_string(entry, "Alias", u.alias.c_str());
    json_array_add(array, entry);
  }
  ReplyJson(conn, array);
}

void CliServer::GetRoutingDomains(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  std::map<std::string, std::list<std::string>> domains;
  {
    Lock lock(GetGlobalMutex());
    if (s->sources_.routingDomains) s->sources_.routingDomains(domains);
  }
  json* array = json_array_create_empty();
  for (const auto& [domain, switches] : domains) {
    json* entry = json_object_create();
    json_object_put_string(entry, "RoutingDomainID", SerializedUuidToString(domain).c_str());
    json* list = json_array_create_empty();
    for (const std::string& ls : switches) {
      json* item = json_object_create();
      json_object_put_string(item, "LogicalSwitchID", SerializedUuidToString(ls).c_str());
      json_array_add(list, item);
    }
    json_object_put(entry, "LogicalSwitchList", list);
    json_array_add(array, entry);
  }
  ReplyJson(conn, array);
}

}  // namespace CfgAgent

namespace CfgAgent {

void CliServer::GetCorvaneHxknicConfig(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  std::list<CorvaneHxknicConfig> entries;
  {
    Lock lock(GetGlobalMutex());
    if (s->sources_.corvaneHxknics) s->sources_.corvaneHxknics(entries);
  }
  json* array = json_array_create_empty();
  for (const CorvaneHxknicConfig& e : entries) {
    json* entry = json_object_create();
    json_object_put_string(entry, "VIF", e.vifId.c_str());
    json_object_put_string(entry, "HostSwitchID", e.hostSwitchId.c_str());
    json_object_put_string(entry, "IP", Ipv4ToString(e.ip).c_str());
    json_object_put_string(entry, "IPMask", Ipv4ToString(e.mask).c_str());
    json_array_add(array, entry);
  }
  ReplyJson(conn, array);
}

void CliServer::GetBFDTable(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  std::list<BfdSessionRecord> sessions;
  {
    Lock lock(GetGlobalMutex());
    if (s->sources_.bfdSessions) s->sources_.bfdSessions(sessions);
  }
  json* array = json_array_create_empty();
  for (const BfdSessionRecord& b : sessions) {
    json* entry = json_object_create();
    json_object_put_string(entry, "localIP", Ipv4ToString(b.localIp).c_str());
    json_object_put_string(entry, "remoteIP", Ipv4ToString(b.remoteIp).c_str());
    json* types = json_array_create_empty();
    for (const auto& [local, remote] : b.pairs) {
      json* pair = json_object_create();
      json_object_put_string(pair, "localID", SerializedUuidToString(local).c_str());
      json_object_put_string(pair, "remoteID", SerializedUuidToString(remote).c_str());
      json_array_add(types, pair);
    }
    json_object_put(entry, "sessionTypeList", types);
    json_object_put(entry, "refCount", json_integer_create(static_cast<long long>(b.pairs.size())));
    json_array_add(array, entry);
  }
  ReplyJson(conn, array);
}

namespace {

json* IpfixProfileToJson(const v::ProfileMsg& profile) {
  const v::IpfixSwitchProfileMsg& p = profile.ipfix_switch_profile();
  json* entry = json_object_create();
  auto put = [entry](const char* name, long long value) { json_object_put(entry, name, json_integer_create(value)); };
  json_object_put_string(entry, "ProfileUuid", UuidMsgToString(profile.id()).c_str());
  put("ActiveFlowTimeout", p.active_flow_timeout());
  put("IdleTimeout", p.idle_timeout());
  put("MaxFlows", static_cast<long long>(p.max_flows()));
  put("ObservationDomainId", static_cast<long long>(p.observation_domain_id()));
  put("Priority", p.priority());
  put("Probability", static_cast<long long>(p.probability()));
  json_object_put_string(entry, "CollectorUuid", UuidMsgToString(p.collector_profile()).c_str());
  bool vnic = false, uplink = false;
  for (int location : p.sample_location()) {
    vnic |= location == v::IpfixSwitchProfileMsg::VNIC;
    uplink |= location == v::IpfixSwitchProfileMsg::UPLINK;
  }
  json_object_put_string(entry, "SampleLocation", vnic && uplink ? "Uplink,Vnic" : "Vnic");
  return entry;
}

}  // namespace

void CliServer::GetIpfixProfileByLSP(unixctl_conn* conn, int, const char* argv[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  CFGAGENT_LOG(LEVEL_INFO, "CliServer: getting profile from LSP ID %1", argv[1]);
  json* array = json_array_create_empty();
  {
    Lock lock(GetGlobalMutex());
    UuidMsg port;
    StringToUuidMsg(argv[1], port);
    std::vector<ozn::upm::ProfileMsg> profiles;
    if (s->sources_.ipfixProfileByEntity) s->sources_.ipfixProfileByEntity(1, port.SerializeAsString(), profiles);
    for (const v::ProfileMsg& profile : profiles) {
      CFGAGENT_LOG(LEVEL_INFO, "CLIserver LSP %1", UuidMsgToString(profile.id()));
      json_array_add(array, IpfixProfileToJson(profile));
    }
  }
  if (json_array(array)->n == 0) {
    json* none = json_object_create();
    json_object_put_string(none, "ProfileUuid", "N/A");
    json_array_add(array, none);
  }
  ReplyJson(conn, array);
}

void CliServer::GetIpfixTable(unixctl_conn* conn, int, const char*[], void*) {
  CliServer* s = Server(conn);
  if (s == nullptr) return;
  json* array = json_array_create_empty();
  Lock lock(GetGlobalMutex());
  std::vector<ozn::upm::ProfileUpdate> updates;
  if (s->sources_.ipfixEffectiveProfiles) s->sources_.ipfixEffectiveProfiles(updates);
  for (const ozn::upm::ProfileUpdate& u : updates) {
    // An entity whose update names no new profile has nothing to show.
    if (u.new_profiles.empty()) continue;
    const v::ProfileMsg& profile = u.new_profiles.front();
    const std::string profileId = UuidMsgToString(profile.id());
    const std::string entity = SerializedUuidToString(u.id);
    CFGAGENT_LOG(LEVEL_INFO, "CLIserver ProfileUuid %1 on %2", profileId, entity);
    const v::AppliedToMsg& to = profile.ipfix_switch_profile().applied_to();
    for (const auto* ids : {&to.logical_switch_port(), &to.logical_switch(), &to.container()}) {
      for (const UuidMsg& id : *ids) {
        json* entry = json_object_create();
        json_object_put_string(entry, "ProfileUuid", profileId.c_str());
        json_object_put_string(entry, "ApplyTo", UuidMsgToString(id).c_str());
        json_object_put_string(entry, "CalculatedLSP", entity.c_str());
        json_array_add(array, entry);
      }
    }
  }
  lock.unlock();
  ReplyJson(conn, array);
}

}  // namespace CfgAgent
