// Logical switches, ports, transport nodes and bridge clusters: every SET
// re-sends every tracked property (the config table works out what
// changed); the per-field operations and old bodies are not read.
#include "agents/config/store/decoder_util.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::Decoder {

using namespace detail;

void DecodeLogSwitchConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  static const std::vector<TrackedField> fields = {
      {2, LS_VNI},          {3, LS_REPLICATION_MODE},      {4, LS_TRANSPORT_BINDING}, {5, LS_VLAN},
      {6, LS_ADMIN_STATE_UP}, {7, LS_TRANSPORT_ZONE_ID},   {8, LS_ROUTING_DOMAIN_ID}, {9, LS_VLAN_TRUNK},
      {10, LS_UPLINK_TEAMING_POLICY}, {13, LS_TYPE},       {14, LS_SP_SUBTYPE},
      // mac_limit travels as LS_MAC_MANAGEMENT, before the switch name.
      {17, LS_MAC_MANAGEMENT}, {16, LS_SWITCH_NAME},
  };
  auto msg = Parse<v::LogSwitchConfigMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::LogSwitchConfigOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    std::string vni = msg.has_vni() ? "(VNI: " + std::to_string(msg.vni()) + ")" : "";
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received LOG_SWITCH_CONFIG msg (Operation %1): %2 %3", PBOpTypeToString(op),
                 SerializedUuidToString(id), vni);
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
  ObjectWithProperties(LOG_SWITCH_CONFIG, id, op, msg, update.value(), fields, rows);
}

void DecodeLogSwitchPortConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  static const std::vector<TrackedField> fields = {
      {2, LSP_SWITCH_ID},       {3, LSP_ATTACHMENT},     {4, LSP_IP_DISCOVERY},      {5, LSP_SWITCH_SECURITY},
      {6, LSP_QOS},             {7, LSP_MIRROR_TARGETS}, {8, LSP_IPFIX},             {9, LSP_ADMIN_STATE_UP},
      {10, LSP_MAC_MANAGEMENT}, {11, LSP_ADDRESS_BINDINGS}, {12, LSP_EXTRA_CONFIGS}, {13, LSP_IGNORE_BINDINGS},
  };
  auto msg = Parse<v::LogSwitchPortConfigMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::LogSwitchPortConfigOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    std::string ls = msg.has_log_switch_id() ? "(LSwitch: " + UuidMsgToString(msg.log_switch_id()) + ")" : "";
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received LOG_SWITCH_PORT_CONFIG msg (Operation %1): %2 %3",
                 PBOpTypeToString(op), SerializedUuidToString(id), ls);
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
  ObjectWithProperties(LOG_SWITCH_PORT_CONFIG, id, op, msg, update.value(), fields, rows);
}

void DecodeTransportNodeConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  static const std::vector<TrackedField> fields = {
      {2, TN_CERTIFICATE}, {3, TN_TRANSPORT_SWITCHES}, {4, TN_BFD}, {5, TN_TYPE}, {6, TN_LABEL},
  };
  auto msg = Parse<v::TransportNodeConfigMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::TransportNodeConfigOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received TRANSPORT_NODE_CONFIG msg (Operation %1): %2", PBOpTypeToString(op),
                 SerializedUuidToString(id));
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
  ObjectWithProperties(TRANSPORT_NODE_CONFIG, id, op, msg, update.value(), fields, rows);
}

void DecodeBridgeClusterConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  static const std::vector<TrackedField> fields = {{2, BRIDGE_NODES}, {3, BFD_HA}};
  auto msg = Parse<v::BridgeClusterConfigMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::BridgeClusterConfigOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received BRIDGE_CLUSTER_CONFIG msg (Operation %1): %2", PBOpTypeToString(op),
                 SerializedUuidToString(id));
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
  ObjectWithProperties(BRIDGE_CLUSTER_CONFIG, id, op, msg, update.value(), fields, rows);
}

}  // namespace CfgAgent::Decoder
