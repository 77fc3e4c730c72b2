/*
 * Answers the command socket's queries about logical switches, their ARP, ND, MAC and VTEP tables,
 * and the VTEPs of routing domains. A handler takes the table handles, checks its arguments,
 * queries the config or L2 table under the global mutex, and builds the JSON after releasing it.
 * Stored values are serialized protobuf messages; the converters parse them and show only fields
 * that are present. Every handler ends in one reply, through Reply with the JSON or through Fail
 * with a fixed text, while the detail of a failure goes to the log.
 */
#include "agents/config/cli/host_cli_util.h"

#include <boost/intrusive_ptr.hpp>
#include <cstdio>
#include <map>
#include <mutex>

extern "C" {
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/cli/cli_util.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;
using Lock = std::unique_lock<std::recursive_mutex>;

// The reply's text, logged at debug, then sent; the value is consumed.
void Reply(unixctl_conn* conn, json* value, const char* debugLine) {
  const std::string text = CliServer::JsonText(value);
  CFGAGENT_LOG(LEVEL_DEBUG, debugLine, text);
  CliServer::SendReply(conn, text);
}

// A request takes one reply, so a handler must return right after calling this.
void Fail(unixctl_conn* conn, const char* text) { unixctl_command_reply_error(conn, text); }

// The counted handles of the server that runs the command.
struct Tables {
  // The handles are held for the whole command, so the tables stay referenced even while the
  // global mutex is released between two queries.
  boost::intrusive_ptr<StateCacheConfigTable> config;
  boost::intrusive_ptr<StateCacheL2Table> l2;
};

// False means the error reply has been sent and the caller only has to return.
bool GetTables(unixctl_conn* conn, Tables& tables) {
  CliServer* server = CliServer::Current();
  if (server == nullptr) {
    Fail(conn, "the agent's tables are not available");
    return false;
  }
  tables.config = server->GetConfigTable();
  tables.l2 = server->GetL2Table();
  return true;
}

std::string Ipv6Text(const std::string& bytes) {
  // The text needs exactly 16 bytes, which the caller checks beforehand. Reading them as unsigned
  // matters: a negative char such as 0xfe would be widened and printed as fffffffe.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  char buf[40];
  // All eight groups are written in full, without "::" shortening, so the text is always 39
  // characters and buf has room for the NUL.
  std::snprintf(buf, sizeof buf, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// This tests presence, not value: a half that is set to zero counts as present.
bool HasBothHalves(const UuidMsg& id) { return id.has_left() && id.has_right(); }

const char* EncapName(int binding) {
  switch (binding) {
    case 3: return "GENEVE";
    case 4:
    case 5: return "VXLAN";
    case 1: return "VXSTT";
    case 2: return "VLAN";
    // An unknown binding still gets a text, so "encap_type" appears whenever the field is set.
    default: return "INVALID";
  }
}

// "vtep_ip", "segment_id" and "encap_type" of one VTEP entry.
void PutVtep(const v::LogSwitchVtepEntryMsg& vtep, json* object) {
  if (vtep.has_vtep_ip() && vtep.vtep_ip().has_ipv4()) {
    json_object_put_string(object, "vtep_ip", Ipv4ToString(vtep.vtep_ip().ipv4()).c_str());
  }
  if (vtep.has_segment_id()) {
    // The segment id is carried as an address message and therefore shown in dotted form, not as a
    // number.
    json_object_put_string(object, "segment_id", Ipv4ToString(vtep.segment_id().ipv4()).c_str());
  }
  if (vtep.has_tn_binding_type()) json_object_put_string(object, "encap_type", EncapName(vtep.tn_binding_type()));
}

}  // namespace

void HostCliUtil::AddLogicalSwitchProperty(uint32_t propertyType, const std::string& value, json* object) {
  // An empty value holds no field to show, so the object is left as it is.
  if (value.empty()) return;
  v::LogSwitchConfigMsg ls;
  // The row's value is a LogSwitchConfigMsg in which propertyType tells which field to read. The
  // partial parse accepts a message lacking required fields, and the presence check in each case
  // decides whether a key is added.
  ls.ParsePartialFromString(value);
  switch (propertyType) {
    case LS_VNI:
      if (!ls.has_vni()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch vni has no value");
        return;
      }
      json_object_put(object, "vni", json_integer_create(ls.vni()));
      return;
    case LS_REPLICATION_MODE:
      if (!ls.has_replication_mode()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch replication mode has no value");
        return;
      }
      // Modes other than 1 and 2 add no key and log nothing.
      if (ls.replication_mode() == 1) json_object_put_string(object, "replication_mode", "source node");
      if (ls.replication_mode() == 2) json_object_put_string(object, "replication_mode", "unicast mtep");
      return;
    case LS_TRANSPORT_BINDING: {
      if (!ls.has_transport_binding()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch transport binding has no value");
        return;
      }
      const int binding = ls.transport_binding();
      // Only bindings 1, 2 and 3 have a name here. For any other the key is left out, unlike
      // EncapName, which always returns a text.
      const char* name = binding == 3 ? "GENEVE" : binding == 1 ? "VXSTT" : binding == 2 ? "VLAN" : nullptr;
      if (name) json_object_put_string(object, "transport_binding", name);
      return;
    }
    case LS_VLAN:
      if (!ls.has_vlan()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch vlan has no value");
        return;
      }
      json_object_put(object, "vlan_id", json_integer_create(ls.vlan()));
      return;
    case LS_ADMIN_STATE_UP:
      if (!ls.has_admin_state_up()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch admin state up has no value");
        return;
      }
      json_object_put(object, "ls_admin_state_up", json_boolean_create(ls.admin_state_up()));
      return;
    case LS_SWITCH_NAME:
      if (!ls.has_switch_name()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch name has no value");
        return;
      }
      json_object_put_string(object, "switch_name", ls.switch_name().c_str());
      return;
    // An unknown property type is only logged, so the switch keeps the keys gathered from its
    // other rows.
    default: CFGAGENT_LOG(LEVEL_DEBUG, "CLI: logical switch does not have any property"); return;
  }
}

json* HostCliUtil::LogicalSwitchesToJson(const StateCacheConfigTable::RowList& rows) {
  // Each row holds one property of one switch, so rows are merged by object id and may arrive in
  // any order. The map's raw pointers own nothing formally; each object has to reach the array at
  // the end or it would leak.
  std::map<std::string, json*> switches;  // by id bytes
  for (const ConfigTableRow& row : rows) {
    if (row.objectType != LOG_SWITCH_CONFIG) continue;
    auto it = switches.find(row.objectId);
    if (it == switches.end()) {
      UuidMsg id;
      id.ParsePartialFromString(row.objectId);
      if (!HasBothHalves(id)) {
        CFGAGENT_LOG(LEVEL_ERROR, "CLI: logical switch UUID has no value").tag("errorCode:LCP00704");
        // A switch with a broken id never enters the map, so each of its rows is logged and
        // skipped again.
        continue;
      }
      json* object = json_object_create();
      json_object_put_string(object, "uuid", UuidMsgToString(id).c_str());
      it = switches.emplace(row.objectId, object).first;
    }
    // If a property occurs twice for one switch, the later row replaces the earlier value.
    AddLogicalSwitchProperty(row.propertyType, row.propertyValue, it->second);
  }
  json* array = json_array_create_empty();
  // The array takes over the objects here. They come out ordered by their id bytes, not by the
  // order of the rows.
  for (auto& [id, object] : switches) json_array_add(array, object);
  return array;
}

json* HostCliUtil::LogicalSwitchToJson(const StateCacheConfigTable::RowList& rows) {
  // All usable rows are merged into this one object, so the caller must pass the rows of a single
  // switch. Without a usable row the result is {}.
  json* object = json_object_create();
  for (const ConfigTableRow& row : rows) {
    if (row.objectType != LOG_SWITCH_CONFIG) continue;
    UuidMsg id;
    id.ParsePartialFromString(row.objectId);
    if (!HasBothHalves(id)) {
      CFGAGENT_LOG(LEVEL_ERROR, "CLI: logical switch UUID has no value").tag("errorCode:LCP00704");
      continue;
    }
    // Each row sets the same key again, which replaces the earlier text and adds no second one.
    json_object_put_string(object, "uuid", UuidMsgToString(id).c_str());
    AddLogicalSwitchProperty(row.propertyType, row.propertyValue, object);
  }
  return object;
}

json* HostCliUtil::L2EntriesToJson(const std::list<std::string>& values, uint32_t propertyType, Family family) {
  // The property type selects the message that each value is parsed as, and an unknown type gives
  // an empty array. The family matters for L2_VM_IP only.
  json* array = json_array_create_empty();
  for (const std::string& value : values) {
    json* object = nullptr;
    switch (propertyType) {
      case L2_VM_IP: {
        v::LogSwitchIpEntryMsg e;
        e.ParsePartialFromString(value);
        // The object is made before the address is looked at, so an entry of the other family
        // still adds an empty object to the array.
        object = json_object_create();
        std::string ip;
        if (family == Family::kIpv4 && e.ip().has_ipv4()) ip = Ipv4ToString(e.ip().ipv4());
        // Only a 16-byte address has a text form.
        if (family == Family::kIpv6 && e.ip().has_ipv6() && e.ip().ipv6().size() == 16) ip = Ipv6Text(e.ip().ipv6());
        if (!ip.empty()) {
          json_object_put_string(object, "ip", ip.c_str());
          // The MAC is shown only beside an address, never alone.
          if (e.has_mac() && e.mac().has_mac()) {
            json_object_put_string(object, "mac", MacAddressMsgToString(e.mac()).c_str());
          }
        }
        break;
      }
      case L2_VM_MAC: {
        v::LogSwitchMacEntryMsg e;
        e.ParsePartialFromString(value);
        object = json_object_create();
        // A MAC message that is present but holds no address gives an empty "vm_mac", because
        // MacAddressMsgToString returns an empty text for it.
        if (e.has_mac()) json_object_put_string(object, "vm_mac", MacAddressMsgToString(e.mac()).c_str());
        if (e.has_vtep_ip() && e.vtep_ip().has_ipv4()) {
          json_object_put_string(object, "vtep_ip", Ipv4ToString(e.vtep_ip().ipv4()).c_str());
        }
        if (e.has_vtep_mac()) json_object_put_string(object, "vtep_mac", MacAddressMsgToString(e.vtep_mac()).c_str());
        break;
      }
      case L2_VTEP: {
        v::LogSwitchVtepEntryMsg e;
        e.ParsePartialFromString(value);
        object = json_object_create();
        if (e.has_vtep_ip() && e.vtep_ip().has_ipv4()) {
          json_object_put_string(object, "vtep_ip", Ipv4ToString(e.vtep_ip().ipv4()).c_str());
        }
        // The label may be read without checking that it is set: protobuf then returns a default
        // message, whose fields all report themselves as absent.
        if (e.vtep_label().has_dev_name()) {
          json_object_put_string(object, "dev_name", e.vtep_label().dev_name().c_str());
        }
        if (e.vtep_label().has_label()) json_object_put(object, "vtep_label", json_integer_create(e.vtep_label().label()));
        if (e.has_segment_id()) {
          json_object_put_string(object, "segment_id", Ipv4ToString(e.segment_id().ipv4()).c_str());
        }
        if (e.has_vtep_mac()) json_object_put_string(object, "vtep_mac", MacAddressMsgToString(e.vtep_mac()).c_str());
        break;
      }
      default: break;
    }
    // Object is still null when the property type is not one of the three above.
    if (object) json_array_add(array, object);
  }
  return array;
}

json* HostCliUtil::VtepRowsToJson(const StateCacheL2Table::EntryList& rows) {
  json* array = json_array_create_empty();
  for (const StateCacheL2Entry& row : rows) {
    // The queries select rows by object type, so rows with other properties of the same objects
    // can be among them and are left out.
    if (row.propertyType != L2_VTEP) continue;
    UuidMsg id;
    id.ParsePartialFromString(row.objectId);
    if (!HasBothHalves(id)) {
      CFGAGENT_LOG(LEVEL_ERROR, "UUID has no value").tag("errorCode:LCP00704");
    }
    json* object = json_object_create();
    json_object_put_string(object, "uuid", UuidHalvesToString(id.left(), id.right()).c_str());
    v::LogSwitchVtepEntryMsg vtep;
    vtep.ParsePartialFromString(row.propertyValue);
    PutVtep(vtep, object);
    json_array_add(array, object);
  }
  return array;
}

json* HostCliUtil::VtepEntriesToJson(const std::list<std::string>& values) {
  json* array = json_array_create_empty();
  for (const std::string& value : values) {
    v::LogSwitchVtepEntryMsg vtep;
    vtep.ParsePartialFromString(value);
    // The entries carry no uuid, since the caller asked for one routing domain and already knows
    // its id. VtepRowsToJson adds it because its rows can belong to several.
    json* object = json_object_create();
    PutVtep(vtep, object);
    json_array_add(array, object);
  }
  return array;
}

void HostCliUtil::GetLogicalSwitches(unixctl_conn* conn, int, const char*[], void*) {
  Tables t;
  if (!GetTables(conn, t)) return;
  StateCacheConfigTable::RowList rows;
  {
    // The mutex covers the table read alone; building the text and sending it would otherwise hold
    // up other users of the tables.
    Lock lock(GetGlobalMutex());
    t.config->GetAllDesiredEntries(rows);
  }
  Reply(conn, LogicalSwitchesToJson(rows), "CLI: logical switches json %1");
}

void HostCliUtil::GetLogicalSwitch(unixctl_conn* conn, int, const char* argv[], void*) {
  Tables t;
  if (!GetTables(conn, t)) return;
  // The first argument names the kind of id and the second holds it. Each kind is resolved to a
  // UUID first, so that one query at the end serves all three.
  const std::string kind = argv[1];
  const char* idText = argv[2];
  UuidMsg id;
  if (kind == "uuid") {
    UUIDType<UuidMsg> parsed;
    if (!StringToUuid(idText, parsed)) {
      CFGAGENT_LOG(LEVEL_ERROR, "CLI: LS UUID invalid %1", idText).tag("errorCode:LCP00703");
      return Fail(conn, "Query logical switch fail");
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "CLI: Get Logical switch for LS uuid left %1, uuid right %2", parsed.left, parsed.right);
    id.set_left(parsed.left);
    id.set_right(parsed.right);
  } else if (kind == "vni" || kind == "vlan") {
    const bool vni = kind == "vni";
    uint32_t number = 0;
    // Signs are not enabled, so "+5" and "-1" are refused along with "12x", an empty text and
    // numbers above 4294967295.
    if (!ParseUint32(idText, number)) {
      CFGAGENT_LOG(LEVEL_ERROR, vni ? "CLI: Bad vni value %1" : "CLI: Bad vlan value %1", idText)
          .tag("errorCode:LCP00703");
      return Fail(conn, "Query logical switch fail");
    }
    bool found;
    {
      Lock lock(GetGlobalMutex());
      // The lookup fills id with the UUID of the switch that uses this number, and the query below
      // relies on it.
      found = vni ? t.config->FindLogicalSwitchByVni(number, id) : t.config->FindLogicalSwitchByVlan(number, id);
    }
    if (!found) {
      CFGAGENT_LOG(LEVEL_ERROR, vni ? "CLI: Get LS UUID for vni %1 fail" : "CLI: Get LS UUID for vlan %1 fail", number)
          .tag("errorCode:LCP00704");
      return Fail(conn, "Query logical switch fail");
    }
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Unknown LS id type %1", kind).tag("errorCode:LCP00703");
    return Fail(conn, "Query logical switch fail");
  }
  StateCacheConfigTable::RowList rows;
  bool found;
  {
    // The mutex was released after the lookup by number, so the switch may have disappeared since.
    // The query then finds nothing and the command fails like one for an unknown id.
    Lock lock(GetGlobalMutex());
    found = t.config->QueryDesiredObject(id, LOG_SWITCH_CONFIG, rows);
  }
  if (!found) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Get logical switch fail for %1", idText).tag("errorCode:LCP00704");
    return Fail(conn, "Query logical switch fail");
  }
  Reply(conn, LogicalSwitchToJson(rows), "CLI: logical switch json %1");
}

namespace {

void L2PropertyJson(unixctl_conn* conn, const char* idText, uint32_t propertyType, HostCliUtil::Family family,
                    const char* failText, const char* debugLine) {
  Tables t;
  if (!GetTables(conn, t)) return;
  UUIDType<UuidMsg> parsed;
  // A malformed UUID is the only input that makes this command fail. An object missing from one or
  // both caches still gets a normal reply.
  if (!StringToUuid(idText, parsed)) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: LS UUID invalid %1", idText).tag("errorCode:LCP00703");
    return Fail(conn, failText);
  }
  // The L2 table is keyed by the serialized identifier, not by its text.
  const std::string key = SerializeUuid(parsed.left, parsed.right);
  json* object = json_object_create();
  std::list<std::string> values;
  bool found;
  {
    Lock lock(GetGlobalMutex());
    // The desired entries become "remote_cache" and the runtime entries "local_cache". If a query
    // finds nothing, its key is left out and an error is logged, so an object unknown to both
    // gives {}.
    found = t.l2->QueryDesiredProperties(key, static_cast<int32_t>(propertyType), values);
  }
  if (found) {
    json_object_put(object, "remote_cache", HostCliUtil::L2EntriesToJson(values, propertyType, family));
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Get L2 property %1 from remote cache fail for objectID %2", propertyType,
                 parsed.ToString())
        .tag("errorCode:LCP00704");
  }
  // The list is used for both queries, so it is emptied to keep remote entries out of the local
  // part.
  values.clear();
  {
    // The mutex is taken a second time, so the two parts of the reply may show the tables at
    // slightly different moments.
    Lock lock(GetGlobalMutex());
    found = t.l2->QueryRuntimeProperties(key, static_cast<int32_t>(propertyType), values);
  }
  if (found) {
    json_object_put(object, "local_cache", HostCliUtil::L2EntriesToJson(values, propertyType, family));
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Get L2 property %1 from local cache fail for objectID %2", propertyType,
                 parsed.ToString())
        .tag("errorCode:LCP00704");
  }
  Reply(conn, object, debugLine);
}

}  // namespace

void HostCliUtil::GetLSArpTable(unixctl_conn* conn, int, const char* argv[], void*) {
  // ARP and ND entries share the property L2_VM_IP, and the family alone separates the two
  // commands.
  L2PropertyJson(conn, argv[1], L2_VM_IP, Family::kIpv4, "Query logical switch ARP Table fail",
                 "CLI: arp table json %1");
}

void HostCliUtil::GetLSNDTable(unixctl_conn* conn, int, const char* argv[], void*) {
  L2PropertyJson(conn, argv[1], L2_VM_IP, Family::kIpv6, "Query logical switch ARP Table fail",
                 "CLI: nd table json %1");
}

void HostCliUtil::GetLSMacTable(unixctl_conn* conn, int, const char* argv[], void*) {
  // The family has no effect on MAC entries and only fills the parameter; the VTEP command below
  // passes it for the same reason.
  L2PropertyJson(conn, argv[1], L2_VM_MAC, Family::kIpv4, "Query logical switch MAC Table fail",
                 "CLI: mac table json %1");
}

void HostCliUtil::GetLSVtepTable(unixctl_conn* conn, int, const char* argv[], void*) {
  L2PropertyJson(conn, argv[1], L2_VTEP, Family::kIpv4, "Query logical switch VTEP Table fail",
                 "CLI: vtep table json %1");
}

void HostCliUtil::GetLocalDRVtep(unixctl_conn* conn, int, const char*[], void*) {
  Tables t;
  if (!GetTables(conn, t)) return;
  StateCacheL2Table::EntryList rows;
  bool found;
  {
    Lock lock(GetGlobalMutex());
    // This reads the runtime side of the L2 table, while GetRoutingDomains reads the desired side
    // under another object type.
    found = t.l2->QueryRuntimeObjectsByType(ROUTING_DOMAIN_VTEP, rows);
  }
  // Finding nothing is an error here, unlike in the per-switch tables, so the client gets a
  // failure and not an empty list.
  if (!found) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Get Local DR VTEP fail").tag("errorCode:LCP00702");
    return Fail(conn, "Query Local DR VTEP fail");
  }
  json* object = json_object_create();
  json_object_put(object, "local_vtep", VtepRowsToJson(rows));
  Reply(conn, object, "CLI: Local DR VTEP json %1");
}

void HostCliUtil::GetRoutingDomains(unixctl_conn* conn, int, const char*[], void*) {
  Tables t;
  if (!GetTables(conn, t)) return;
  StateCacheL2Table::EntryList rows;
  bool found;
  {
    Lock lock(GetGlobalMutex());
    // The rows can cover many routing domains, and the "uuid" that VtepRowsToJson puts in each
    // entry tells them apart.
    found = t.l2->QueryDesiredObjectsByType(ROUTING_DOMAIN_FIB, rows);
  }
  if (!found) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Get RD VTEPs fail").tag("errorCode:LCP00702");
    return Fail(conn, "Query RD VTEPs fail");
  }
  json* object = json_object_create();
  json_object_put(object, "remote_vteps", VtepRowsToJson(rows));
  Reply(conn, object, "CLI: RD VTEPs json %1");
}

void HostCliUtil::GetRoutingDomainUuid(unixctl_conn* conn, int, const char* argv[], void*) {
  Tables t;
  if (!GetTables(conn, t)) return;
  UUIDType<UuidMsg> parsed;
  if (!StringToUuid(argv[1], parsed)) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: RD UUID invalid %1", argv[1]).tag("errorCode:LCP00703");
    return Fail(conn, "Query Routing Domain fail");
  }
  std::list<std::string> values;
  bool found;
  {
    Lock lock(GetGlobalMutex());
    // Asking for one object and one property returns bare values instead of rows, which is why
    // VtepEntriesToJson builds this reply.
    found = t.l2->QueryDesiredProperties(SerializeUuid(parsed.left, parsed.right), L2_VTEP, values);
  }
  if (!found) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Get RD VTEPs uuid fail").tag("errorCode:LCP00702");
    return Fail(conn, "Query RD VTEPs uuid fail");
  }
  json* object = json_object_create();
  json_object_put(object, "remote_vteps", VtepEntriesToJson(values));
  Reply(conn, object, "CLI: RD VTEPs uuid json %1");
}

}  // namespace CfgAgent
