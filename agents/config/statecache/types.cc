/*
 * Turns the numbers and serialized ids of state-cache rows into text, and row values back into
 * store messages. Type names come from two read-only maps built on first use, operation names from
 * a switch. Every id-to-text function here ends in UuidHalvesToString, which does the formatting;
 * the serialized form is first parsed into a UuidMsg. Parsing is lenient throughout: failures are
 * not reported, and whatever could be read is used. The functions keep no state between calls
 * apart from the two maps, so they need no call order.
 */
#include "agents/config/statecache/types.h"

#include <map>

#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

namespace {

// The map is allocated once and never freed, so lookups still work while other static objects are
// being destroyed at exit. C++ makes the initialisation of a local static thread-safe, and the map
// is const afterwards, so concurrent readers need no lock. Nothing ties the list to the enum at
// compile time: a new PropertyType needs its own line here, or it prints as the fallback text.
const std::map<uint32_t, const char*>& PropertyNames() {
  static const auto* names = new std::map<uint32_t, const char*>{
      {INVALID_PROPERTY, "INVALID_PROPERTY"},
      {LS_VNI, "LS_VNI"},
      {LS_REPLICATION_MODE, "LS_REPLICATION_MODE"},
      {LS_TRANSPORT_BINDING, "LS_TRANSPORT_BINDING"},
      {LS_VLAN, "LS_VLAN"},
      {LS_ADMIN_STATE_UP, "LS_ADMIN_STATE_UP"},
      {LS_TRANSPORT_ZONE_ID, "LS_TRANSPORT_ZONE_ID"},
      {LS_ROUTING_DOMAIN_ID, "LS_ROUTING_DOMAIN_ID"},
      {LS_VLAN_TRUNK, "LS_VLAN_TRUNK"},
      {LS_UPLINK_TEAMING_POLICY, "LS_UPLINK_TEAMING_POLICY"},
      {LS_TYPE, "LS_TYPE"},
      {LS_SP_SUBTYPE, "LS_SP_SUBTYPE"},
      {LS_MAC_MANAGEMENT, "LS_MAC_MANAGEMENT"},
      {LS_SWITCH_NAME, "LS_SWITCH_NAME"},
      {LSP_SWITCH_ID, "LSP_SWITCH_ID"},
      {LSP_ATTACHMENT, "LSP_ATTACHMENT"},
      {LSP_IP_DISCOVERY, "LSP_IP_DISCOVERY"},
      {LSP_SWITCH_SECURITY, "LSP_SWITCH_SECURITY"},
      {LSP_QOS, "LSP_QOS"},
      {LSP_MIRROR_TARGETS, "LSP_MIRROR_TARGETS"},
      {LSP_IPFIX, "LSP_IPFIX"},
      {LSP_ADMIN_STATE_UP, "LSP_ADMIN_STATE_UP"},
      {LSP_MAC_MANAGEMENT, "LSP_MAC_MANAGEMENT"},
      {LSP_ADDRESS_BINDINGS, "LSP_ADDRESS_BINDINGS"},
      {LSP_EXTRA_CONFIGS, "LSP_EXTRA_CONFIGS"},
      {LSP_IGNORE_BINDINGS, "LSP_IGNORE_BINDINGS"},
      {TN_CERTIFICATE, "TN_CERTIFICATE"},
      {TN_TRANSPORT_SWITCHES, "TN_TRANSPORT_SWITCHES"},
      {TN_BFD, "TN_BFD"},
      {TN_TYPE, "TN_TYPE"},
      {TN_LABEL, "TN_LABEL"},
      {PMS_LOGICAL_PORT_MIRROR_SESSION, "PMS_LOGICAL_PORT_MIRROR_SESSION"},
      {PMS_UPLINK_PORT_MIRROR_SESSION, "PMS_UPLINK_PORT_MIRROR_SESSION"},
      {PMS_RSPAN_SRC_MIRROR_SESSION, "PMS_RSPAN_SRC_MIRROR_SESSION"},
      {PMS_RSPAN_DST_MIRROR_SESSION, "PMS_RSPAN_DST_MIRROR_SESSION"},
      {PMS_L3SPAN_MIRROR_SESSION, "PMS_L3SPAN_MIRROR_SESSION"},
      {IPFIX_SWITCH_GLOBAL_CONFIG, "IPFIX_SWITCH_GLOBAL_CONFIG"},
      {IPFIX_SWITCH_CONFIG_LEGACY, "IPFIX_SWITCH_CONFIG_LEGACY"},
      {VIF_IP_DISCOVEREDBINDING, "VIF_IP_DISCOVEREDBINDING"},
      {VIF_MAC, "VIF_MAC"},
      {L2_VM_IP, "L2_VM_IP"},
      {L2_VM_MAC, "L2_VM_MAC"},
      {L2_VTEP, "L2_VTEP"},
      {L2_VTEP_GROUP_LABEL, "L2_VTEP_GROUP_LABEL"},
      {L2_VTEP_GROUP, "L2_VTEP_GROUP"},
      {L3_FIB_ROUTER_ID, "L3_FIB_ROUTER_ID"},
      {L3_FIB_IP_PREFIX, "L3_FIB_IP_PREFIX"},
      {L3_FIB_NEXT_HOP, "L3_FIB_NEXT_HOP"},
      {L3_ARP_ROUTER_PORT_ID, "L3_ARP_ROUTER_PORT_ID"},
      {L3_ARP_ENTRY, "L3_ARP_ENTRY"},
      {L3_DAD_STATUS, "L3_DAD_STATUS"},
      {PROFILE_TYPE, "PROFILE_TYPE"},
      {IPFIX_SWITCH_PROFILE, "IPFIX_SWITCH_PROFILE"},
      {IPFIX_COLLECTOR_PROFILE, "IPFIX_COLLECTOR_PROFILE"},
      {CONTINER_LOGICAL_SWITCH_PORT, "CONTINER_LOGICAL_SWITCH_PORT"},
      {DA_VIF_PROPERTY, "DA_VIF"},
      {BRIDGE_NODES, "BRIDGE_NODES"},
      {BFD_HA, "BFD_HA"},
  };
  return *names;
}

// Built and kept like PropertyNames. Object and property types are separate number spaces, so a
// number must go to the matching lookup: the text "DA_VIF" stands for 56 here but for 550 among
// the properties.
const std::map<uint32_t, const char*>& ObjectNames() {
  static const auto* names = new std::map<uint32_t, const char*>{
      {INVALID_OBJECT_TYPE, "INVALID_OBJECT_TYPE"},
      {LOG_SWITCH_CONFIG, "LOG_SWITCH_CONFIG"},
      {LOG_SWITCH_PORT_CONFIG, "LOG_SWITCH_PORT_CONFIG"},
      {LOG_ROUTER_CONFIG, "LOG_ROUTER_CONFIG"},
      {LOG_ROUTER_PORT_CONFIG, "LOG_ROUTER_PORT_CONFIG"},
      {TRANSPORT_NODE_CONFIG, "TRANSPORT_NODE_CONFIG"},
      {BRIDGE_CLUSTER_CONFIG, "BRIDGE_CLUSTER_CONFIG"},
      {PORT_MIRROR_SESSION, "PORT_MIRROR_SESSION"},
      {IPFIX_CONFIGURATION, "IPFIX_CONFIGURATION"},
      {VIF_STATE, "VIF_STATE"},
      {LOG_SWITCH_STATE, "LOG_SWITCH_STATE"},
      {ROUTING_DOMAIN_VTEP, "ROUTING_DOMAIN_VTEP"},
      {LOG_SWITCH_FIB, "LOG_SWITCH_FIB"},
      {ROUTING_DOMAIN_FIB, "ROUTING_DOMAIN_FIB"},
      {RULE, "RULE"},
      {RULE_SECTION, "RULE_SECTION"},
      {CONTAINER, "CONTAINER"},
      {CONFIG_SPAN, "CONFIG_SPAN"},
      {FIB, "FIB"},
      {CORVANE_CHANNEL_VIF_CONFIG, "CORVANE_CHANNEL_VIF_CONFIG"},
      {CORVANE_CHANNEL_GLOBAL_CONFIG, "CORVANE_CHANNEL_GLOBAL_CONFIG"},
      {DA_VIF, "DA_VIF"},
      {ARP_TABLE_CONFIG, "ARP_TABLE_CONFIG"},
      {PROFILE, "PROFILE"},
      {VUR_SESSION, "VUR_SESSION"},
      {SI_REDIRECTION_POLICY, "SI_REDIRECTION_POLICY"},
      {BARRIER, "BARRIER"},
      {CONTEXT_PROFILE, "CONTEXT_PROFILE"},
      {SI_SERVICE_CHAIN, "SI_SERVICE_CHAIN"},
      {SI_SERVICE_PATH, "SI_SERVICE_PATH"},
      {VTEP_GROUP, "VTEP_GROUP"},
      {PREFIX_LIST, "PREFIX_LIST"},
      {LB_VIRTUAL_SERVER, "LB_VIRTUAL_SERVER"},
      {LB_APPLICATION_PROFILE, "LB_APPLICATION_PROFILE"},
      {LB_PERSISTENCE_PROFILE, "LB_PERSISTENCE_PROFILE"},
      {LB_POOL, "LB_POOL"},
      {LB_SERVICE, "LB_SERVICE"},
      {PROCESSED_BARRIER, "PROCESSED_BARRIER"},
      {RUNTIME_STATUS, "RUNTIME_STATUS"},
      {DRAMM_CLUSTER_HOST_CONFIG, "DRAMM_CLUSTER_HOST_CONFIG"},
      {GLOBAL_CONFIG, "GLOBAL_CONFIG"},
      {SI_SERVICE_VM_STATUS, "SI_SERVICE_VM_STATUS"},
      {NDRA_PROFILE_CONFIG, "NDRA_PROFILE_CONFIG"},
      {DAD_PROFILE_CONFIG, "DAD_PROFILE_CONFIG"},
      {LOG_ROUTER_PORT_DAD_STATE, "LOG_ROUTER_PORT_DAD_STATE"},
      {LOG_ROUTER_PORT_FIB_DAD_STATE, "LOG_ROUTER_PORT_FIB_DAD_STATE"},
      {IDS_SIGNATURES, "IDS_SIGNATURES"},
      {MULTICAST_CONFIG, "MULTICAST_CONFIG"},
      {ENTITY_GROUP_RELATION, "ENTITY_GROUP_RELATION"},
  };
  return *names;
}

}  // namespace

// An unlisted number, such as 23, gives a fixed text that does not contain the number; a caller
// that needs it must print it separately.
std::string PropertyTypeToString(uint32_t type) {
  auto it = PropertyNames().find(type);
  return it != PropertyNames().end() ? it->second : "UNKNOWN (Put more into PropertyTypeToString)";
}

std::string ObjTypeToString(uint32_t type) {
  auto it = ObjectNames().find(type);
  return it != ObjectNames().end() ? it->second : "UNKNOWN (Put more into ObjTypeToString)";
}

// Zero, the default operation of a VelkDBUpdateMsg, falls through to "UNKNOWN", as does any value
// outside 1 to 4.
std::string OperationToString(uint32_t operation) {
  switch (operation) {
    case OPERATION_UPDATE: return "OPERATION_UPDATE";
    case OPERATION_DELETE: return "OPERATION_DELETE";
    case OPERATION_APPEND: return "OPERATION_APPEND";
    case OPERATION_REMOVE: return "OPERATION_REMOVE";
    default: return "UNKNOWN";
  }
}

// Written by hand: ids are turned into text for every row and property the
// agent handles, and a formatted print is most of that cost.
std::string UuidHalvesToString(uint64_t left, uint64_t right) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 8-4-4-4-12 digits plus four dashes make 36 characters. Filling with dashes first means the
  // loop only has to step over their positions.
  std::string text(36, '-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Two digits per byte put the skipped positions at 8, 13, 18 and 23. For example, four bytes
    // fill 0 to 7, so byte 4 starts at 9.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
    // Takes bytes from the most significant down, eight from each half, whatever the host's byte
    // order. With left = 0x0123456789abcdef and i = 4 the shift is 24, which leaves 0x89 after the
    // mask and prints "89". The cast may drop high bits, but the mask keeps only the lowest eight
    // anyway.
    const auto byte = static_cast<unsigned>((i < 8 ? left : right) >> (56 - 8 * (i % 8))) & 0xffu;
    text[at++] = kHex[byte >> 4];
    text[at++] = kHex[byte & 0xf];
  }
  return text;
}

std::string UuidMsgToString(const UuidMsg& msg) { return UuidHalvesToString(msg.left(), msg.right()); }

// The parse result is ignored, so empty input prints as the all-zero UUID and cannot be told from
// a real zero id. The object id of a VIF_STATE row is already text and should not be passed
// through here.
std::string SerializedUuidToString(const std::string& bytes) {
  UuidMsg msg;
  msg.ParsePartialFromString(bytes);
  return UuidMsgToString(msg);
}

// Produces the form used as objectId in rows. The L3 table compares these ids as plain byte
// strings, so a lookup key must be serialized the same way as the stored one.
std::string SerializeUuid(uint64_t left, uint64_t right) {
  UuidMsg msg;
  msg.set_left(left);
  msg.set_right(right);
  return msg.SerializeAsString();
}

// The object type alone picks the class, because a property row holds the same message as its
// object with fewer fields set. Routing types such as FIB get null here; StateCacheL3Table has its
// own CreateStoreMsg, which also takes the property type.
std::unique_ptr<google::protobuf::Message> CreateStoreMsgByObjType(const std::string& value, uint32_t objectType) {
  namespace v = talvor::ozn::velkdb;
  std::unique_ptr<google::protobuf::Message> msg;
  switch (objectType) {
    case VIF_STATE: msg = std::make_unique<v::VifStateMsg>(); break;
    case LOG_SWITCH_CONFIG: msg = std::make_unique<v::LogSwitchConfigMsg>(); break;
    case LOG_SWITCH_PORT_CONFIG: msg = std::make_unique<v::LogSwitchPortConfigMsg>(); break;
    case TRANSPORT_NODE_CONFIG: msg = std::make_unique<v::TransportNodeConfigMsg>(); break;
    case BRIDGE_CLUSTER_CONFIG: msg = std::make_unique<v::BridgeClusterConfigMsg>(); break;
    case PORT_MIRROR_SESSION: msg = std::make_unique<v::PortMirrorSessionMsg>(); break;
    case IPFIX_CONFIGURATION: msg = std::make_unique<v::IpfixConfigurationMsg>(); break;
    case CONTAINER: msg = std::make_unique<v::ContainerMsg>(); break;
    case PROFILE: msg = std::make_unique<v::ProfileMsg>(); break;
    // Returning here keeps the parse below from dereferencing a null pointer.
    default: return nullptr;
  }
  // The partial parse accepts a message whose required fields are missing, which suits rows that
  // carry one property. A non-null result therefore does not prove that the value was well formed:
  // an empty value yields a message with nothing set.
  msg->ParsePartialFromString(value);
  return msg;
}

}  // namespace CfgAgent
