// Mirror sessions, flow export, profiles, containers, group relations and
// DA VIFs for the config table and the configuration app; whole messages for
// the firewall, intrusion detection, load balancer and service insertion.
#include <unordered_set>

#include "agents/config/store/decoder_util.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_ids_signatures.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_lb.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_serviceinsertion.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_upm.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_ids_signatures.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_lb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_serviceinsertion.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent::Decoder {

using namespace detail;

namespace {

void ReceiptLines(const char* format, uint32_t op, const std::string& idText, const google::protobuf::Message& msg) {
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, format, PBOpTypeToString(op), idText);
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
}

}  // namespace

void DecodePortMirrorSession(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::PortMirrorSessionMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::PortMirrorSessionOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    ReceiptLines("Decoder: Received PORT_MIRROR_SESSION msg (Operation %1): %2", op, SerializedUuidToString(id), msg);
  }
  if (op == OP_CLEAR) {
    rows.emplace_back(PORT_MIRROR_SESSION, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
    return;
  }
  if (op != OP_SET) return;
  rows.emplace_back(PORT_MIRROR_SESSION, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
  // Each kind's row carries its sessions and every filter of the object.
  auto kind = [&](uint32_t property, int size, auto fill) {
    if (size == 0) {
      rows.emplace_back(PORT_MIRROR_SESSION, id, OPERATION_DELETE, property, std::string());
      return;
    }
    v::PortMirrorSessionMsg value;
    fill(value);
    *value.mutable_mirror_filter() = msg.mirror_filter();
    rows.emplace_back(PORT_MIRROR_SESSION, id, OPERATION_UPDATE, property, value.SerializeAsString());
  };
  kind(PMS_LOGICAL_PORT_MIRROR_SESSION, msg.logical_port_mirror_session_size(),
       [&](v::PortMirrorSessionMsg& m) { *m.mutable_logical_port_mirror_session() = msg.logical_port_mirror_session(); });
  kind(PMS_UPLINK_PORT_MIRROR_SESSION, msg.uplink_port_mirror_session_size(),
       [&](v::PortMirrorSessionMsg& m) { *m.mutable_uplink_port_mirror_session() = msg.uplink_port_mirror_session(); });
  kind(PMS_RSPAN_SRC_MIRROR_SESSION, msg.rspan_src_mirror_session_size(),
       [&](v::PortMirrorSessionMsg& m) { *m.mutable_rspan_src_mirror_session() = msg.rspan_src_mirror_session(); });
  kind(PMS_RSPAN_DST_MIRROR_SESSION, msg.rspan_dest_mirror_session_size(),
       [&](v::PortMirrorSessionMsg& m) { *m.mutable_rspan_dest_mirror_session() = msg.rspan_dest_mirror_session(); });
  kind(PMS_L3SPAN_MIRROR_SESSION, msg.l3span_mirror_session_size(),
       [&](v::PortMirrorSessionMsg& m) { *m.mutable_l3span_mirror_session() = msg.l3span_mirror_session(); });
}

void DecodeIpfixConfiguration(const MonitorUpdateMsg& update, UpdateList& rows) {
  auto msg = Parse<v::IpfixConfigurationMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::IpfixConfigurationOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    ReceiptLines("Decoder: Received IPFIX_CONFIGURATION msg (Operation %1): %2", op, SerializedUuidToString(id), msg);
  }
  ObjectWithProperties(IPFIX_CONFIGURATION, id, op, msg, update.value(),
                       {{2, IPFIX_SWITCH_CONFIG_LEGACY}, {3, IPFIX_SWITCH_GLOBAL_CONFIG}}, rows);
}

void DecodeProfile(const MonitorUpdateMsg& update, UpdateList& rows) {
  auto msg = Parse<v::ProfileMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::ProfileOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (op == OP_CLEAR) {
    // Only the flow-export profiles live in the config table; other
    // profiles leave without a trace.
    if (!update.has_old_object_body()) return;
    const auto old = Parse<v::ProfileMsg>(update.old_object_body());
    if (old.profile_type() != v::IPFIX_SWITCH && old.profile_type() != v::IPFIX_COLLECTOR) return;
    if (Logs(LEVEL_INFO)) ReceiptLines("Decoder: Received PROFILE msg (Operation %1): %2", op, SerializedUuidToString(id), msg);
    rows.emplace_back(PROFILE, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
    return;
  }
  if (Logs(LEVEL_INFO)) ReceiptLines("Decoder: Received PROFILE msg (Operation %1): %2", op, SerializedUuidToString(id), msg);
  if (op != OP_SET) return;
  rows.emplace_back(PROFILE, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
  if (!msg.has_profile_type()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Decoder: Received PROFILE msg without profile_type!");
    return;
  }
  auto property = [&](uint32_t type, int field) {
    if (HasFieldNumber(msg, field)) {
      rows.emplace_back(PROFILE, id, OPERATION_UPDATE, type, TakeFields(msg, {field}));
    } else {
      rows.emplace_back(PROFILE, id, OPERATION_DELETE, type, std::string());
    }
  };
  if (msg.profile_type() == v::IPFIX_SWITCH) {
    property(IPFIX_SWITCH_PROFILE, 3);
  } else if (msg.profile_type() == v::IPFIX_COLLECTOR) {
    property(IPFIX_COLLECTOR_PROFILE, 4);
  }
}

void DecodeContainer(const MonitorUpdateMsg& update, UpdateList& rows) {
  auto msg = Parse<v::ContainerMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::ContainerOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    ReceiptLines("Decoder: Received ContainerMsg msg (Operation %1): %2", op, SerializedUuidToString(id), msg);
  }
  if (msg.has_container_type()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Old container msg");
    return;
  }
  if (op == OP_CLEAR || (op == OP_SET && msg.logical_switch_port_size() == 0)) {
    rows.emplace_back(CONTAINER, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
    return;
  }
  if (op != OP_SET) return;
  rows.emplace_back(CONTAINER, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
  v::ContainerMsg ports;
  *ports.mutable_logical_switch_port() = msg.logical_switch_port();
  rows.emplace_back(CONTAINER, id, OPERATION_UPDATE, CONTINER_LOGICAL_SWITCH_PORT, ports.SerializeAsString());
}

void DecodeEntityGroupRelation(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto now = Parse<v::EntityGroupRelationMsg>(update.value());
  const auto old = Parse<v::EntityGroupRelationMsg>(update.old_object_body());
  const uint32_t op = SelfOp(Parse<v::EntityGroupRelationOpMsg>(update.op_msg()));
  const std::string id = now.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    ReceiptLines("Decoder: Received EntityGroupRelationMsg msg (Operation %1): %2", op, SerializedUuidToString(id), now);
    if (old.has_id()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received EntityGroupRelationMsg old msg: %1", old.DebugString());
    }
  }
  if (op == OP_CLEAR) {
    for (const v::UuidMsg& c : old.container()) {
      rows.emplace_back(ENTITY_GROUP_RELATION, id, OPERATION_DELETE, CONTINER_LOGICAL_SWITCH_PORT, c.SerializeAsString());
    }
    return;
  }
  if (op != OP_SET) return;
  std::unordered_set<std::string> removed, added;
  for (const v::UuidMsg& c : old.container()) removed.insert(c.SerializeAsString());
  for (const v::UuidMsg& c : now.container()) {
    std::string key = c.SerializeAsString();
    if (removed.erase(key) == 0) added.insert(std::move(key));
  }
  for (const std::string& c : removed) {
    rows.emplace_back(ENTITY_GROUP_RELATION, id, OPERATION_DELETE, CONTINER_LOGICAL_SWITCH_PORT, c);
  }
  for (const std::string& c : added) {
    rows.emplace_back(ENTITY_GROUP_RELATION, id, OPERATION_UPDATE, CONTINER_LOGICAL_SWITCH_PORT, c);
  }
}

void DecodeDaVif(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::DaVifMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::DaVifOpMsg>(update.op_msg()));
  const std::string& id = msg.vif_id();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received DA_VIF msg (Operation %1): %2", PBOpTypeToString(op), id);
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", FormatProtoMessage(msg, 2, 0));
  }
  v::DaVifMsg value;
  value.set_vif_id(id);
  if (op == OP_CLEAR) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received DA_VIF msg with CLEAR op");
  } else if (op == OP_SET && msg.vif_binding_size() == 0) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received DA_VIF msg with no bindings");
  } else if (op == OP_SET) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received DA_VIF msg with bindings size %1", msg.vif_binding_size());
    *value.mutable_vif_binding() = msg.vif_binding();
    rows.emplace_back(DA_VIF, id, OPERATION_UPDATE, DA_VIF_PROPERTY, value.SerializeAsString());
    return;
  } else {
    return;
  }
  rows.emplace_back(DA_VIF, id, OPERATION_DELETE, DA_VIF_PROPERTY, value.SerializeAsString());
}

// ---- whole messages ----------------------------------------------------------

namespace {

// The receipt lines of a whole-message member: none, a debug line, or an
// info line followed by the debug text.
enum class Receipt { NONE, DEBUG_ONLY, INFO_AND_DEBUG };

template <class Msg, class OpMsg>
void WholeMessage(uint32_t type, const MonitorUpdateMsg& update, UpdateList& rows, const std::string& id,
                  const Msg& msg, Receipt receipt, const char* receiptFormat, const char* warning) {
  const uint32_t op = SelfOp(Parse<OpMsg>(update.op_msg()));
  if (receipt == Receipt::DEBUG_ONLY && Logs(LEVEL_DEBUG)) {
    CFGAGENT_LOG(LEVEL_DEBUG, receiptFormat, PBOpTypeToString(op), msg.DebugString());
  } else if (receipt == Receipt::INFO_AND_DEBUG && Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, receiptFormat, PBOpTypeToString(op), SerializedUuidToString(id));
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
  }
  WholeMessageRows(type, id, op, update, warning, rows);
}

template <class Msg, class OpMsg>
void KeyedById(uint32_t type, const MonitorUpdateMsg& update, UpdateList& rows, Receipt receipt, const char* format,
               const char* warning) {
  const auto msg = Parse<Msg>(update.value());
  WholeMessage<Msg, OpMsg>(type, update, rows, msg.id().SerializeAsString(), msg, receipt, format, warning);
}

}  // namespace

void DecodeRule(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::RuleMsg>(update.value());
  WholeMessage<v::RuleMsg, v::RuleOpMsg>(RULE, update, rows, msg.uuid().SerializeAsString(), msg, Receipt::DEBUG_ONLY,
                                         "Decoder: Received DFW RuleMsg msg (Operation %1): %2",
                                         "Decoder: No old_object_body in CLEAR RuleMsg");
}

void DecodeRuleSection(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::RuleSectionMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::RuleSectionOpMsg>(update.op_msg()));
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received DFW RuleSectionMsg msg (Operation %1): %2, pri: %3",
                 PBOpTypeToString(op), SerializedUuidToString(id), static_cast<unsigned long long>(msg.priority()));
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: %1", msg.DebugString());
  }
  WholeMessageRows(RULE_SECTION, id, op, update, "Decoder: No old_object_body in CLEAR RuleSectionMsg", rows);
}

void DecodeConfigSpan(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::ConfigSpanMsg, v::ConfigSpanOpMsg>(CONFIG_SPAN, update, rows, Receipt::INFO_AND_DEBUG,
                                                  "Decoder: Received DFW ConfigSpanMsg msg (Operation %1): %2",
                                                  "Decoder: No old_object_body in CLEAR ConfigSpanMsg");
}

void DecodeDfwContainer(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::ContainerMsg, v::ContainerOpMsg>(CONTAINER, update, rows, Receipt::DEBUG_ONLY,
                                                "Decoder: Received DFW ContainerMsg msg (Operation %1): %2",
                                                "Decoder: No old_object_body in CLEAR ContainerMsg");
}

void DecodeDfwEntityGroupRelation(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::EntityGroupRelationMsg, v::EntityGroupRelationOpMsg>(
      ENTITY_GROUP_RELATION, update, rows, Receipt::NONE, "",
      "Decoder: No old_object_body in CLEAR EntityGroupRelationMsg");
}

void DecodeContextProfile(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::ContextProfileMsg, v::ContextProfileOpMsg>(
      CONTEXT_PROFILE, update, rows, Receipt::DEBUG_ONLY, "Decoder: Received DFW ContextProfileMsg msg (Operation %1): %2",
      "Decoder: No old_object_body in CLEAR ContextProfileMsg");
}

void DecodeIdsSignatures(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::IdsSignaturesMsg, v::IdsSignaturesOpMsg>(
      IDS_SIGNATURES, update, rows, Receipt::DEBUG_ONLY, "Decoder: Received IdsSignaturesMsg msg (Operation %1): %2",
      "Decoder: No old_object_body in CLEAR IdsSignaturesMsg");
}

void DecodeLbService(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::LbServiceMsg, v::LbServiceOpMsg>(LB_SERVICE, update, rows, Receipt::DEBUG_ONLY,
                                                "Decoder: Received LbServiceMsg msg (Operation %1): %2",
                                                "Decoder: No old_object_body in CLEAR LbServiceMsg");
}

void DecodeLbVirtualServer(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::LbVirtualServerMsg, v::LbVirtualServerOpMsg>(
      LB_VIRTUAL_SERVER, update, rows, Receipt::DEBUG_ONLY, "Decoder: Received LbVirtualServerMsg msg (Operation %1): %2",
      "Decoder: No old_object_body in CLEAR LbVirtualServerMsg");
}

void DecodeLbPool(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::LbPoolMsg, v::LbPoolOpMsg>(LB_POOL, update, rows, Receipt::DEBUG_ONLY,
                                          "Decoder: Received LbPoolMsg msg (Operation %1): %2",
                                          "Decoder: No old_object_body in CLEAR LbPoolMsg");
}

void DecodeLbApplicationProfile(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::LbApplicationProfileMsg, v::LbApplicationProfileOpMsg>(
      LB_APPLICATION_PROFILE, update, rows, Receipt::DEBUG_ONLY,
      "Decoder: Received LbApplicationProfileMsg msg (Operation %1): %2",
      "Decoder: No old_object_body in CLEAR LbApplicationProfileMsg");
}

void DecodeLbPersistenceProfile(const MonitorUpdateMsg& update, UpdateList& rows) {
  KeyedById<v::LbPersistenceProfileMsg, v::LbPersistenceProfileOpMsg>(
      LB_PERSISTENCE_PROFILE, update, rows, Receipt::DEBUG_ONLY,
      "Decoder: Received LbPersistenceProfileMsg msg (Operation %1): %2",
      "Decoder: No old_object_body in CLEAR LbPersistenceProfileMsg");
}

// ---- service insertion -----------------------------------------------------

namespace {

template <class Msg, class OpMsg>
void ServiceInsertion(uint32_t type, const char* format, const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<Msg>(update.value());
  const uint32_t op = SelfOp(Parse<OpMsg>(update.op_msg()));
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, format, PBOpTypeToString(op), msg.DebugString());
  }
  const uint32_t operation = op == OP_SET ? uint32_t{OPERATION_UPDATE} : op == OP_CLEAR ? uint32_t{OPERATION_DELETE} : 0u;
  rows.emplace_back(type, msg.id().SerializeAsString(), operation, INVALID_PROPERTY, msg.SerializeAsString());
}

}  // namespace

void DecodeSiRedirectionPolicy(const MonitorUpdateMsg& update, UpdateList& rows) {
  ServiceInsertion<v::SiRedirectionPolicyMsg, v::SiRedirectionPolicyOpMsg>(
      SI_REDIRECTION_POLICY, "Decoder: Received SiRedirectionPolicyMsg (Operation %1): %2", update, rows);
}

void DecodeSiServiceChain(const MonitorUpdateMsg& update, UpdateList& rows) {
  ServiceInsertion<v::SiServiceChainMsg, v::SiServiceChainOpMsg>(
      SI_SERVICE_CHAIN, "Decoder: Received SiServiceChainMsg (Operation %1): %2", update, rows);
}

void DecodeSiServicePath(const MonitorUpdateMsg& update, UpdateList& rows) {
  ServiceInsertion<v::SiServicePathMsg, v::SiServicePathOpMsg>(
      SI_SERVICE_PATH, "Decoder: Received SiServicePathMsg (Operation %1): %2", update, rows);
}

}  // namespace CfgAgent::Decoder
