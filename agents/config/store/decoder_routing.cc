// Routing objects for the L3 table (FIB and ARP tables field by field and
// element by element as APPEND/REMOVE rows), and the corvane channel,
// controller session, barrier and global objects for the applications.
#include "agents/config/store/decoder_util.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace CfgAgent::Decoder {

using namespace detail;

// ---- whole objects -------------------------------------------------------------

namespace {

template <class Msg, class OpMsg>
uint32_t WholeObject(uint32_t type, const char* receipt, const MonitorUpdateMsg& update, UpdateList& rows,
                 bool wrapperInReceipt = false) {
  const auto msg = Parse<Msg>(update.value());
  const auto wrapper = Parse<OpMsg>(update.op_msg());
  const uint32_t op = SelfOp(wrapper);
  const std::string id = msg.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, receipt, PBOpTypeToString(op),
                 wrapperInReceipt ? wrapper.DebugString() : FormatProtoMessage(msg, 2, 0));
  }
  if (op == OP_CLEAR) {
    rows.emplace_back(type, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
  } else if (op == OP_SET) {
    rows.emplace_back(type, id, OPERATION_UPDATE, INVALID_PROPERTY, msg.SerializeAsString());
  }
  return op;
}

}  // namespace

void DecodeLogRouterConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  const uint32_t op = WholeObject<v::LogRouterConfigMsg, v::LogRouterConfigOpMsg>(
      LOG_ROUTER_CONFIG, "Decoder: Received LOG_ROUTER_CONFIG msg (Operation %1): %2", update, rows);
  if (op == OP_SET) {
    const auto msg = Parse<v::LogRouterConfigMsg>(update.value());
    if (!msg.has_ndra_profile_id()) {
      CFGAGENT_LOG(LEVEL_WARN, "Decoder: No Ndra Profile in LogRouterConfig.");
    }
    if (!msg.has_dad_profile_id()) {
      CFGAGENT_LOG(LEVEL_WARN, "Decoder: No Dad Profile in LogRouterConfig.");
    }
  }
}

void DecodeLogRouterPortConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  WholeObject<v::LogRouterPortConfigMsg, v::LogRouterPortConfigOpMsg>(
      LOG_ROUTER_PORT_CONFIG, "Decoder: Received LOG_ROUTER_PORT_CONFIG msg (Operation %1): %2", update, rows);
}

void DecodePrefixList(const MonitorUpdateMsg& update, UpdateList& rows) {
  WholeObject<v::PrefixListMsg, v::PrefixListOpMsg>(PREFIX_LIST, "Decoder: Received PREFIX_LIST msg (Operation %1): %2",
                                                    update, rows, true);
}

// ---- update or delete ------------------------------------------------------------

namespace {

struct UpdateOrDeleteTexts {
  const char* receipt;
  const char* clear;
  const char* set;
};

template <class Msg, class OpMsg>
void UpdateOrDelete(uint32_t type, uint32_t property, const UpdateOrDeleteTexts& texts, const std::string& id,
                    const Msg& msg, const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto wrapper = Parse<OpMsg>(update.op_msg());
  const uint32_t op = SelfOp(wrapper);
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, texts.receipt, PBOpTypeToString(op), wrapper.DebugString(), msg.DebugString());
  }
  if (op == OP_CLEAR) {
    CFGAGENT_LOG(LEVEL_INFO, "%1", texts.clear);
    rows.emplace_back(type, id, OPERATION_DELETE, property, std::string());
  } else if (op == OP_SET) {
    CFGAGENT_LOG(LEVEL_INFO, "%1", texts.set);
    rows.emplace_back(type, id, OPERATION_UPDATE, property, msg.SerializeAsString());
  }
}

template <class Msg, class OpMsg>
void UpdateOrDeleteById(uint32_t type, uint32_t property, const UpdateOrDeleteTexts& texts,
                        const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<Msg>(update.value());
  UpdateOrDelete<Msg, OpMsg>(type, property, texts, msg.id().SerializeAsString(), msg, update, rows);
}

}  // namespace

void DecodeGlobalConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  UpdateOrDeleteById<v::GlobalConfigMsg, v::GlobalConfigOpMsg>(
      GLOBAL_CONFIG, INVALID_PROPERTY,
      {"Decoder: Received GLOBAL_CONFIG msg (Operation %1): %2 : %3", "Decoder: Received GLOBAL_CONFIG msg DELETE",
       "Decoder: Received GLOBAL_CONFIG msg Update"},
      update, rows);
}

void DecodeMulticastConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  UpdateOrDeleteById<v::MulticastConfigMsg, v::MulticastConfigOpMsg>(
      MULTICAST_CONFIG, INVALID_PROPERTY,
      {"Decoder: Received MULTICAST_CONFIG msg (Operation %1): %2 : %3", "Decoder: Received MULTICAST_CONFIG msg DELETE",
       "Decoder: Received MULTICAST_CONFIG msg UPDATE"},
      update, rows);
}

void DecodeDrammClusterHostConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  UpdateOrDeleteById<v::DrammClusterHostConfigMsg, v::DrammClusterHostConfigOpMsg>(
      DRAMM_CLUSTER_HOST_CONFIG, INVALID_PROPERTY,
      {"Decoder: Received DRAMM_CLUSTER_HOST_CONFIG msg (Operation %1): %2 : %3",
       "Decoder: Received DRAMM_CLUSTER_HOST_CONFIG msg DELETE", "Decoder: Received DRAMM_CLUSTER_HOST_CONFIG msg Update"},
      update, rows);
}

void DecodeNdraProfileConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::NdraProfileConfigMsg>(update.value());
  UpdateOrDelete<v::NdraProfileConfigMsg, v::NdraProfileConfigOpMsg>(
      NDRA_PROFILE_CONFIG, INVALID_PROPERTY,
      {"Decoder: Received NDRA_PROFILE_CONFIG msg (Operation %1): %2 : %3",
       "Decoder: Received NDRA_PROFILE_CONFIG msg DELETE", "Decoder: Received NDRA_PROFILEL_CONFIG msg Update"},
      msg.ndra_profile_id().SerializeAsString(), msg, update, rows);
}

void DecodeDadProfileConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::DadProfileConfigMsg>(update.value());
  UpdateOrDelete<v::DadProfileConfigMsg, v::DadProfileConfigOpMsg>(
      DAD_PROFILE_CONFIG, INVALID_PROPERTY,
      {"Decoder: Received DAD_PROFILE_CONFIG msg (Operation %1): %2 : %3",
       "Decoder: Received DAD_PROFILE_CONFIG msg DELETE", "Decoder: Received DAD_PROFILEL_CONFIG msg Update"},
      msg.dad_profile_id().SerializeAsString(), msg, update, rows);
}

void DecodeLogRouterPortFibDadState(const MonitorUpdateMsg& update, UpdateList& rows) {
  UpdateOrDeleteById<v::LogRouterPortFibDadStateMsg, v::LogRouterPortFibDadStateOpMsg>(
      LOG_ROUTER_PORT_FIB_DAD_STATE, L3_DAD_STATUS,
      {"Decoder: Received LOG_ROUTER_PORT_FIB_DAD_STATE msg (Operation %1): %2 : %3",
       "Decoder: Received LOG_ROUTER_PORT_FIB_DAD_STATE msg DELETE",
       "Decoder: Received LOG_ROUTER_PORT_FIB_DAD_STATE msg Update"},
      update, rows);
}

// ---- FIB and ARP tables ----------------------------------------------------------------

bool CheckFibNextHop(v::FibNextHopMsg& hop) {
  if (!hop.has_ip() && !hop.has_blackhole() && hop.route_type() != v::STATIC) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Fib next hop msg has no IP/blackhole/static route: %1", hop.DebugString());
    return false;
  }
  hop.clear_blackhole_action();
  hop.clear_route_type();
  hop.clear_admin_distance();
  return true;
}

namespace {

// One singular field (router id, prefix, router port): its wrapper's `self`
// says SET or CLEAR; the old value goes, the new one comes.
template <class Field>
void SingleField(uint32_t type, const std::string& id, uint32_t property, uint32_t op, bool oldHas, const Field& oldValue,
                 bool newHas, const Field& newValue, const char* clearError, const char* setError,
                 const MonitorUpdateMsg& update, UpdateList& rows) {
  if (op == OP_CLEAR) {
    if (oldHas) {
      rows.emplace_back(type, id, OPERATION_REMOVE, property, oldValue.SerializeAsString());
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, clearError, update.DebugString()).tag("errorCode:LCP00028");
    }
  } else if (op == OP_SET) {
    if (oldHas) rows.emplace_back(type, id, OPERATION_REMOVE, property, oldValue.SerializeAsString());
    if (newHas) {
      rows.emplace_back(type, id, OPERATION_APPEND, property, newValue.SerializeAsString());
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, setError, update.DebugString()).tag("errorCode:LCP00028");
    }
  }
}

// The element walk of FIB next hops and ARP entries; `usable` may strip an
// element and refuses it with false.
template <class Elem, class ElemOp, class Usable>
void ElementWalk(uint32_t type, const std::string& id, uint32_t property,
                 const google::protobuf::RepeatedPtrField<ElemOp>& ops,
                 const google::protobuf::RepeatedPtrField<Elem>& now, const google::protobuf::RepeatedPtrField<Elem>& old,
                 Usable usable, const char* sizeError, const char* oldSizeError, const MonitorUpdateMsg& update,
                 UpdateList& rows) {
  auto emit = [&](const Elem& e, uint32_t operation) {
    Elem copy = e;
    if (usable(copy)) rows.emplace_back(type, id, operation, property, copy.SerializeAsString());
  };
  int j = 0;
  for (int i = 0; i < ops.size(); ++i) {
    switch (static_cast<uint32_t>(ops.Get(i).self().op())) {
      case OP_SET:
        for (const Elem& e : old) emit(e, OPERATION_REMOVE);
        for (const Elem& e : now) emit(e, OPERATION_APPEND);
        return;
      case OP_CLEAR:
        for (const Elem& e : old) emit(e, OPERATION_REMOVE);
        return;
      case OP_INSERT:
      case OP_APPEND:
      case OP_REMOVE:
        if (i >= now.size()) {
          CFGAGENT_LOG(LEVEL_ERROR, sizeError, i, update.DebugString()).tag("errorCode:LCP00028");
          return;
        }
        emit(now.Get(i), ops.Get(i).self().op() == v::OpMsg::REMOVE ? OPERATION_REMOVE : OPERATION_APPEND);
        break;
      case OP_UPDATE:
        if (j >= old.size()) {
          CFGAGENT_LOG(LEVEL_ERROR, oldSizeError, i, j, update.DebugString()).tag("errorCode:LCP00028");
          return;
        }
        emit(old.Get(j), OPERATION_REMOVE);
        ++j;
        if (i >= now.size()) {
          CFGAGENT_LOG(LEVEL_ERROR, sizeError, i, update.DebugString()).tag("errorCode:LCP00028");
          return;
        }
        emit(now.Get(i), OPERATION_APPEND);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void DecodeFib(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto now = Parse<v::FibMsg>(update.value());
  const auto op = Parse<v::FibOpMsg>(update.op_msg());
  const auto old = Parse<v::FibMsg>(update.old_object_body());
  const std::string id = now.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received FIB msg: %1, op msg: %2, old msg: %3", FormatProtoMessage(now, 2, 0),
                 op.DebugString(), FormatProtoMessage(old, 2, 0));
  }
  if (op.has_router_id()) {
    SingleField(FIB, id, L3_FIB_ROUTER_ID, static_cast<uint32_t>(op.router_id().self().op()), old.has_router_id(),
                old.router_id(), now.has_router_id(), now.router_id(),
                "Decoder: FIB router ID, clear has no old value, monitor update msg: %1",
                "Decoder: FIB router ID, set has no value, monitor update msg: %1", update, rows);
  }
  if (op.has_prefix()) {
    SingleField(FIB, id, L3_FIB_IP_PREFIX, static_cast<uint32_t>(op.prefix().self().op()), old.has_prefix(),
                old.prefix(), now.has_prefix(), now.prefix(),
                "Decoder: FIB prefix, clear has no old value, monitor update msg: %1",
                "Decoder: FIB prefix, set has no value, monitor update msg: %1", update, rows);
  }
  ElementWalk(FIB, id, L3_FIB_NEXT_HOP, op.nh(), now.nh(), old.nh(), [](v::FibNextHopMsg& h) { return CheckFibNextHop(h); },
              "Decoder: FIB next hop, msg size not match, op msg index %1 monitor update msg: %2",
              "Decoder: FIB next hop, old msg size not match, op msg index %1 old msg index %2, monitor update msg: %3",
              update, rows);
}

void DecodeArpTableConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto now = Parse<v::ArpTableConfigMsg>(update.value());
  const auto op = Parse<v::ArpTableConfigOpMsg>(update.op_msg());
  const auto old = Parse<v::ArpTableConfigMsg>(update.old_object_body());
  const std::string id = now.id().SerializeAsString();
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received ARP_TABLE_CONFIG msg: %1, op msg: %2, old msg: %3",
                 FormatProtoMessage(now, 2, 0), op.DebugString(), FormatProtoMessage(old, 2, 0));
  }
  if (op.has_log_router_port_id()) {
    SingleField(ARP_TABLE_CONFIG, id, L3_ARP_ROUTER_PORT_ID, static_cast<uint32_t>(op.log_router_port_id().self().op()),
                old.has_log_router_port_id(), old.log_router_port_id(), now.has_log_router_port_id(),
                now.log_router_port_id(),
                "Decoder: ARP_TABLE_CONFIG router port ID, clear has no old value, monitor update msg: %1",
                "Decoder: ARP_TABLE_CONFIG router port ID, set has no value, monitor update msg: %1", update, rows);
  }
  ElementWalk(ARP_TABLE_CONFIG, id, L3_ARP_ENTRY, op.entry(), now.entry(), old.entry(),
              [](v::ArpEntryMsg&) { return true; },
              "Decoder: ARP_TABLE_CONFIG entry, msg size not match, op msg index %1 monitor update msg: %2",
              "Decoder: ARP_TABLE_CONFIG entry, old msg size not match, op msg index %1 old msg index %2, monitor "
              "update msg: %3",
              update, rows);
}

// ---- one row for every update --------------------------------------------------------

void DecodeBarrier(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::BarrierMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::BarrierOpMsg>(update.op_msg()));
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received BARRIER msg (Operation %1): %2", PBOpTypeToString(op), msg.DebugString());
  }
  rows.emplace_back(BARRIER, msg.id().SerializeAsString(), OPERATION_UPDATE, INVALID_PROPERTY, msg.SerializeAsString());
}

void DecodeVurSession(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::VurSessionMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::VurSessionOpMsg>(update.op_msg()));
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received VUR_SESSION msg (Operation %1): %2", PBOpTypeToString(op),
                 FormatProtoMessage(msg, 2, 0));
  }
  const std::string id = msg.vur_id().SerializeAsString();
  if (op == OP_SET) {
    rows.emplace_back(VUR_SESSION, id, OPERATION_UPDATE, INVALID_PROPERTY, msg.SerializeAsString());
  } else if (op == OP_CLEAR) {
    rows.emplace_back(VUR_SESSION, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
  } else {
    rows.emplace_back(VUR_SESSION, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
  }
}

void DecodeCorvaneChannelGlobalConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::CorvaneChannelGlobalConfigMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::CorvaneChannelGlobalConfigOpMsg>(update.op_msg()));
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received CORVANE_CHANNEL_GLOBAL_CONFIG msg (Operation %1): %2",
                 PBOpTypeToString(op), FormatProtoMessage(msg, 2, 0));
  }
  rows.emplace_back(CORVANE_CHANNEL_GLOBAL_CONFIG, std::string(), OPERATION_UPDATE, INVALID_PROPERTY,
                    msg.SerializeAsString());
}

void DecodeCorvaneChannelVifConfig(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto msg = Parse<v::CorvaneChannelVifConfigMsg>(update.value());
  const uint32_t op = SelfOp(Parse<v::CorvaneChannelVifConfigOpMsg>(update.op_msg()));
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received CORVANE_CHANNEL_VIF_CONFIG msg (Operation %1): %2",
                 PBOpTypeToString(op), FormatProtoMessage(msg, 2, 0));
  }
  rows.emplace_back(CORVANE_CHANNEL_VIF_CONFIG, msg.vif_id(), op == OP_CLEAR ? OPERATION_DELETE : OPERATION_UPDATE,
                    INVALID_PROPERTY, msg.has_lip_addr() ? msg.lip_addr().SerializeAsString() : std::string());
}

}  // namespace CfgAgent::Decoder
