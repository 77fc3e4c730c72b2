// Vocabulary of the state cache: an object is one object row plus one row per
// property, each property row holding the object's store message with only
// that property's fields set. Batches, table contents and change
// notifications are lists of VelkDBUpdateMsg.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"

namespace google::protobuf {
class Message;
}

namespace CfgAgent {

// Values 3 and 4 add and remove one value of a multi-valued property (the
// L3 rows); the config and L2 tables refuse them.
enum Operation : uint32_t {
  OPERATION_UPDATE = 1,
  OPERATION_DELETE = 2,
  OPERATION_APPEND = 3,
  OPERATION_REMOVE = 4,
};

enum PropertyType : uint32_t {
  INVALID_PROPERTY = 0,
  // LOG_SWITCH_CONFIG
  LS_VNI = 10,
  LS_REPLICATION_MODE,
  LS_TRANSPORT_BINDING,
  LS_VLAN,
  LS_ADMIN_STATE_UP,
  LS_TRANSPORT_ZONE_ID,
  LS_ROUTING_DOMAIN_ID,
  LS_VLAN_TRUNK,
  LS_UPLINK_TEAMING_POLICY,
  LS_TYPE,
  LS_SP_SUBTYPE,
  LS_MAC_MANAGEMENT,
  LS_SWITCH_NAME,  // 22
  // LOG_SWITCH_PORT_CONFIG
  LSP_SWITCH_ID = 50,
  LSP_ATTACHMENT,
  LSP_IP_DISCOVERY,
  LSP_SWITCH_SECURITY,
  LSP_QOS,
  LSP_MIRROR_TARGETS,
  LSP_IPFIX,
  LSP_ADMIN_STATE_UP,
  LSP_MAC_MANAGEMENT,
  LSP_ADDRESS_BINDINGS,
  LSP_EXTRA_CONFIGS,
  LSP_IGNORE_BINDINGS,  // 61
  // TRANSPORT_NODE_CONFIG
  TN_CERTIFICATE = 100,
  TN_TRANSPORT_SWITCHES,
  TN_BFD,
  TN_TYPE,
  TN_LABEL,  // 104
  // PORT_MIRROR_SESSION
  PMS_LOGICAL_PORT_MIRROR_SESSION = 150,
  PMS_UPLINK_PORT_MIRROR_SESSION,
  PMS_RSPAN_SRC_MIRROR_SESSION,
  PMS_RSPAN_DST_MIRROR_SESSION,
  PMS_L3SPAN_MIRROR_SESSION,  // 154
  // IPFIX_CONFIGURATION
  IPFIX_SWITCH_GLOBAL_CONFIG = 200,
  IPFIX_SWITCH_CONFIG_LEGACY,
  // VIF_STATE (runtime only)
  VIF_IP_DISCOVEREDBINDING = 250,
  VIF_MAC,
  // L2 table
  L2_VM_IP = 300,
  L2_VM_MAC,
  L2_VTEP,
  L2_VTEP_GROUP_LABEL,
  L2_VTEP_GROUP,  // 304
  // L3 table
  L3_FIB_ROUTER_ID = 400,
  L3_FIB_IP_PREFIX,
  L3_FIB_NEXT_HOP,
  L3_ARP_ROUTER_PORT_ID,
  L3_ARP_ENTRY,
  L3_DAD_STATUS,  // 405
  // PROFILE
  PROFILE_TYPE = 450,
  IPFIX_SWITCH_PROFILE,
  IPFIX_COLLECTOR_PROFILE,
  // CONTAINER and ENTITY_GROUP_RELATION
  CONTINER_LOGICAL_SWITCH_PORT = 500,
  DA_VIF_PROPERTY = 550,  // "DA_VIF": the object type of the same name takes the plain name
  // BRIDGE_CLUSTER_CONFIG
  BRIDGE_NODES = 600,
  BFD_HA,
};

// The store's object types the agent names (values of ObjectType).
enum AgentObjectType : uint32_t {
  INVALID_OBJECT_TYPE = 0,
  LOG_SWITCH_CONFIG = 1,
  LOG_SWITCH_PORT_CONFIG = 2,
  LOG_ROUTER_CONFIG = 3,
  LOG_ROUTER_PORT_CONFIG = 4,
  TRANSPORT_NODE_CONFIG = 5,
  BRIDGE_CLUSTER_CONFIG = 6,
  PORT_MIRROR_SESSION = 22,
  IPFIX_CONFIGURATION = 23,
  VIF_STATE = 24,
  LOG_SWITCH_STATE = 25,
  ROUTING_DOMAIN_VTEP = 26,
  LOG_SWITCH_FIB = 27,
  ROUTING_DOMAIN_FIB = 28,
  RULE = 29,
  RULE_SECTION = 30,
  CONTAINER = 31,
  CONFIG_SPAN = 32,
  FIB = 49,
  CORVANE_CHANNEL_VIF_CONFIG = 52,
  CORVANE_CHANNEL_GLOBAL_CONFIG = 53,
  DA_VIF = 56,
  ARP_TABLE_CONFIG = 82,
  PROFILE = 105,
  VUR_SESSION = 108,
  SI_REDIRECTION_POLICY = 109,
  BARRIER = 110,
  CONTEXT_PROFILE = 129,
  ENTITY_GROUP_RELATION = 130,
  SI_SERVICE_CHAIN = 140,
  SI_SERVICE_PATH = 141,
  VTEP_GROUP = 162,
  // Further monitored types, and the types the agent writes back.
  PREFIX_LIST = 12,
  LB_VIRTUAL_SERVER = 63,
  LB_APPLICATION_PROFILE = 64,
  LB_PERSISTENCE_PROFILE = 68,
  LB_POOL = 69,
  LB_SERVICE = 72,
  PROCESSED_BARRIER = 112,
  RUNTIME_STATUS = 125,
  DRAMM_CLUSTER_HOST_CONFIG = 128,
  GLOBAL_CONFIG = 136,
  SI_SERVICE_VM_STATUS = 142,
  NDRA_PROFILE_CONFIG = 150,
  DAD_PROFILE_CONFIG = 151,
  LOG_ROUTER_PORT_DAD_STATE = 153,
  LOG_ROUTER_PORT_FIB_DAD_STATE = 154,
  IDS_SIGNATURES = 174,
  MULTICAST_CONFIG = 176,
};

// One row or one change.
struct VelkDBUpdateMsg {
  VelkDBUpdateMsg() = default;
  VelkDBUpdateMsg(uint32_t objectType, std::string objectId, uint32_t operation, uint32_t propertyType,
                  std::string propertyValue)
      : objectType(objectType),
        objectId(std::move(objectId)),
        propertyType(propertyType),
        propertyValue(std::move(propertyValue)),
        operation(operation) {}
  bool operator==(const VelkDBUpdateMsg&) const = default;

  uint32_t objectType = 0;
  std::string objectId;  // serialized UuidMsg; the VIF id text for VIF_STATE
  uint32_t propertyType = 0;
  std::string propertyValue;  // empty for the object row
  uint32_t operation = 0;
};
using UpdateList = std::list<VelkDBUpdateMsg>;

std::string PropertyTypeToString(uint32_t type);
std::string ObjTypeToString(uint32_t type);
std::string OperationToString(uint32_t operation);

// The agent's identifier of a UUID-keyed object: the two halves of a UuidMsg.
template <class Msg>
struct UUIDType {
  UUIDType() = default;
  UUIDType(uint64_t left, uint64_t right) : left(left), right(right) {}
  explicit UUIDType(const Msg& msg) : left(msg.left()), right(msg.right()) {}
  // 8-4-4-4-12 lower-case hexadecimal of `left` then `right`, big-endian.
  std::string ToString() const;
  bool operator==(const UUIDType&) const = default;

  uint64_t left = 0;
  uint64_t right = 0;
};
using UuidMsg = talvor::ozn::velkdb::UuidMsg;
std::string UuidHalvesToString(uint64_t left, uint64_t right);
template <class Msg>
std::string UUIDType<Msg>::ToString() const {
  return UuidHalvesToString(left, right);
}

std::string UuidMsgToString(const UuidMsg& msg);
// Parses the bytes as a UuidMsg (what parses is kept, the rest is 0).
std::string SerializedUuidToString(const std::string& bytes);
std::string SerializeUuid(uint64_t left, uint64_t right);

// A new message of the store class the object type's rows hold, parsed from
// `value`; null for a type without one.
std::unique_ptr<google::protobuf::Message> CreateStoreMsgByObjType(const std::string& value, uint32_t objectType);

// Observers of the tables. Calls come at the end of an update, on the
// updating thread, with the process-wide mutex held; the list belongs to the
// table.
class SCConfigTableObserver {
 public:
  virtual void ProcessConfigDesiredStateUpdate(const UpdateList& changes, bool fullSync) = 0;
  virtual void ProcessConfigRuntimeStateUpdate(const UpdateList& changes, bool fullSync) = 0;
  virtual ~SCConfigTableObserver() = default;
};

class SCL2TableObserver {
 public:
  virtual void ProcessL2DesiredStateUpdate(const UpdateList& changes, bool fullSync) = 0;
  virtual void ProcessL2RuntimeStateUpdate(const UpdateList& changes, bool fullSync) = 0;
  virtual ~SCL2TableObserver() = default;
};

class SCL3TableObserver {
 public:
  virtual void OnDesiredStateUpdate(const UpdateList& changes, bool fullSync) = 0;
  virtual ~SCL3TableObserver() = default;
};

}  // namespace CfgAgent
