// The controllers' L2 forwarding tables at element level. Each repeated
// list is read in three views: the new list (value), the operation list
// (op_msg, one entry per position) and the old list (old body). Position i
// of the operation list names element i of the new list; the k-th UPDATE
// replaces the k-th element of the old list:
//   SET     delete every old element, add every new one; section ends
//   CLEAR   delete every old element; section ends
//   INSERT, APPEND   add N[i]
//   REMOVE  delete N[i]                 (row at the front of the list)
//   UPDATE  delete O[k++] (at the front), add N[i]
// A position past the end of its list is an error that ends the section.
#include "agents/config/store/decoder_util.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::Decoder {

using namespace detail;

namespace {

struct Section {
  uint32_t type;
  uint32_t property;
  const char* name;          // in "Decoder: generate <name> UPDATE msg: %1"
  const char* sizeError;     // op msg index, update text
  const char* oldSizeError;  // op msg index, old msg index, update text
  std::vector<uint32_t> ops;
  std::vector<std::string> now, old;            // serialized elements
  std::vector<std::string> nowText, oldText;    // their debug texts, when debug logs
};

void AddRow(UpdateList& rows, const Section& s, const std::string& id, bool add, const std::string& value,
            const std::string& text, bool front) {
  VelkDBUpdateMsg row(s.type, id, add ? OPERATION_UPDATE : OPERATION_DELETE, s.property, value);
  if (front) {
    rows.push_front(std::move(row));
  } else {
    rows.push_back(std::move(row));
  }
  if (Logs(LEVEL_DEBUG)) {
    std::string format = std::string("Decoder: generate ") + s.name + (add ? " UPDATE" : " DELETE") + " msg: %1";
    CFGAGENT_LOG(LEVEL_DEBUG, format.c_str(), text);
  }
}

void RunSection(const Section& s, const std::string& id, const MonitorUpdateMsg& update, UpdateList& rows) {
  static const std::string none;
  auto text = [&](const std::vector<std::string>& texts, size_t i) -> const std::string& {
    return i < texts.size() ? texts[i] : none;
  };
  size_t k = 0;
  for (size_t i = 0; i < s.ops.size(); ++i) {
    switch (s.ops[i]) {
      case OP_SET:
        for (size_t j = 0; j < s.old.size(); ++j) AddRow(rows, s, id, false, s.old[j], text(s.oldText, j), false);
        for (size_t j = 0; j < s.now.size(); ++j) AddRow(rows, s, id, true, s.now[j], text(s.nowText, j), false);
        return;
      case OP_CLEAR:
        for (size_t j = 0; j < s.old.size(); ++j) AddRow(rows, s, id, false, s.old[j], text(s.oldText, j), false);
        return;
      case OP_INSERT:
      case OP_APPEND:
      case OP_REMOVE:
        if (i >= s.now.size()) {
          CFGAGENT_LOG(LEVEL_ERROR, s.sizeError, static_cast<int>(i), update.DebugString()).tag("errorCode:LCP00028");
          return;
        }
        if (s.ops[i] == OP_REMOVE) {
          AddRow(rows, s, id, false, s.now[i], text(s.nowText, i), true);
        } else {
          AddRow(rows, s, id, true, s.now[i], text(s.nowText, i), false);
        }
        break;
      case OP_UPDATE:
        if (k >= s.old.size()) {
          CFGAGENT_LOG(LEVEL_ERROR, s.oldSizeError, static_cast<int>(i), static_cast<int>(k), update.DebugString())
              .tag("errorCode:LCP00028");
          return;
        }
        AddRow(rows, s, id, false, s.old[k], text(s.oldText, k), true);
        ++k;
        if (i >= s.now.size()) {
          CFGAGENT_LOG(LEVEL_ERROR, s.sizeError, static_cast<int>(i), update.DebugString()).tag("errorCode:LCP00028");
          return;
        }
        AddRow(rows, s, id, true, s.now[i], text(s.nowText, i), false);
        break;
      default:
        break;  // INVALID and the query operations name no change
    }
  }
}

template <class Elem>
void FillElements(const google::protobuf::RepeatedPtrField<Elem>& list, std::vector<std::string>& values,
                  std::vector<std::string>& texts) {
  values.reserve(list.size());
  for (const Elem& e : list) {
    values.push_back(e.SerializeAsString());
    if (Logs(LEVEL_DEBUG)) texts.push_back(e.DebugString());
  }
}

template <class ElemOp>
std::vector<uint32_t> ElementOps(const google::protobuf::RepeatedPtrField<ElemOp>& list) {
  std::vector<uint32_t> ops;
  ops.reserve(list.size());
  for (const ElemOp& e : list) ops.push_back(static_cast<uint32_t>(e.self().op()));
  return ops;
}

void FillLabels(const google::protobuf::RepeatedField<uint32_t>& list, std::vector<std::string>& values,
                std::vector<std::string>& texts) {
  for (uint32_t label : list) {
    v::VtepLabelMsg msg;
    msg.set_label(label);
    values.push_back(msg.SerializeAsString());
    if (Logs(LEVEL_DEBUG)) texts.push_back(std::to_string(label));
  }
}

const char* const kVtepSize = "Decoder: Logical switch vtep, msg size not match, op msg index %1 monitor update msg: %2";
const char* const kVtepOld =
    "Decoder: Logical switch vtep, old msg size not match, op msg index %1 old msg index %2, monitor update msg: %3";

}  // namespace

void DecodeLogSwitchFib(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto now = Parse<v::LogSwitchFibMsg>(update.value());
  const auto op = Parse<v::LogSwitchFibOpMsg>(update.op_msg());
  const auto old = Parse<v::LogSwitchFibMsg>(update.old_object_body());
  const std::string id = now.id().SerializeAsString();

  if (Logs(LEVEL_INFO) && op.vtep_size() > 0) {
    const std::string idText = SerializedUuidToString(id);
    if (now.vtep_size() > 0) {
      v::LogSwitchFibMsg only;
      *only.mutable_vtep() = now.vtep();
      CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received LOG_SWITCH_FIB VTEP msg %1: %2", idText,
                   FormatProtoMessage(only, 2, 0));
    }
    v::LogSwitchFibOpMsg onlyOps;
    *onlyOps.mutable_vtep() = op.vtep();
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received LOG_SWITCH_FIB VTEP OP msg: %1", onlyOps.DebugString());
    if (old.vtep_size() > 0) {
      v::LogSwitchFibMsg only;
      *only.mutable_vtep() = old.vtep();
      CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received LOG_SWITCH_FIB VTEP old msg: %1", FormatProtoMessage(only, 2, 0));
    }
  }

  if (op.has_id()) {
    const uint32_t objectOp = static_cast<uint32_t>(op.id().self().op());
    if (objectOp == OP_CLEAR) {
      rows.emplace_back(LOG_SWITCH_FIB, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
      CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received CLEAR operation for logical switch ID %1", SerializedUuidToString(id));
      return;
    }
    if (objectOp == OP_SET) {
      rows.emplace_back(LOG_SWITCH_FIB, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
      CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received SET operation for logical switch ID %1", SerializedUuidToString(id));
    }
  }

  Section vteps{LOG_SWITCH_FIB, L2_VTEP, "L2_VTEP", kVtepSize, kVtepOld, ElementOps(op.vtep()), {}, {}, {}, {}};
  FillElements(now.vtep(), vteps.now, vteps.nowText);
  FillElements(old.vtep(), vteps.old, vteps.oldText);
  RunSection(vteps, id, update, rows);

  Section labels{LOG_SWITCH_FIB, L2_VTEP_GROUP_LABEL, "L2_VTEP_GROUP_LABEL", kVtepSize, kVtepOld, {}, {}, {}, {}, {}};
  for (const v::OpMsg& o : op.vtep_group_label()) labels.ops.push_back(static_cast<uint32_t>(o.op()));
  FillLabels(now.vtep_group_label(), labels.now, labels.nowText);
  FillLabels(old.vtep_group_label(), labels.old, labels.oldText);
  RunSection(labels, id, update, rows);

  Section ips{LOG_SWITCH_FIB, L2_VM_IP, "L2_VM_IP",
              "Decoder: Logical switch ip, msg size not match, op msg index %1 monitor update msg: %2",
              "Decoder: Logical switch ip, old msg size not match, op msg index %1 old msg index %2, monitor update "
              "msg: %3",
              ElementOps(op.ip()), {}, {}, {}, {}};
  FillElements(now.ip(), ips.now, ips.nowText);
  FillElements(old.ip(), ips.old, ips.oldText);
  RunSection(ips, id, update, rows);

  Section macs{LOG_SWITCH_FIB, L2_VM_MAC, "L2_VM_MAC",
               "Decoder: Logical switch mac, msg size not match, op msg index %1 monitor update msg: %2",
               "Decoder: Logical switch mac, old msg size not match, op msg index %1 old msg index %2, monitor update "
               "msg: %3",
               ElementOps(op.mac()), {}, {}, {}, {}};
  FillElements(now.mac(), macs.now, macs.nowText);
  FillElements(old.mac(), macs.old, macs.oldText);
  RunSection(macs, id, update, rows);
}

void DecodeRoutingDomainFib(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto now = Parse<v::RoutingDomainFibMsg>(update.value());
  const auto op = Parse<v::RoutingDomainFibOpMsg>(update.op_msg());
  const auto old = Parse<v::RoutingDomainFibMsg>(update.old_object_body());
  const std::string id = now.id().SerializeAsString();

  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received ROUTING_DOMAIN_FIB msg %1: %2", SerializedUuidToString(id),
                 FormatProtoMessage(now, 2, 0));
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received ROUTING_DOMAIN_FIB OP msg: %1", op.DebugString());
    if (old.has_id()) {
      CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received ROUTING_DOMAIN_FIB old msg: %1", FormatProtoMessage(old, 2, 0));
    }
  }

  if (op.has_id()) {
    const uint32_t objectOp = static_cast<uint32_t>(op.id().self().op());
    if (objectOp == OP_CLEAR) {
      rows.emplace_back(ROUTING_DOMAIN_FIB, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
      CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received CLEAR operation for routing domain ID %1",
                   SerializedUuidToString(id));
      return;
    }
    if (objectOp == OP_SET) {
      rows.emplace_back(ROUTING_DOMAIN_FIB, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
      CFGAGENT_LOG(LEVEL_DEBUG, "Decoder: Received SET operation for routing domain ID %1", SerializedUuidToString(id));
    }
  }

  Section vteps{ROUTING_DOMAIN_FIB, L2_VTEP, "L2_VTEP",
                "Decoder: Routing domain vtep, msg size not match, op msg index %1 monitor update msg: %2",
                "Decoder: Routing domain vtep, old msg size not match, op msg index %1 old msg index %2, monitor "
                "update msg: %3",
                ElementOps(op.vtep()), {}, {}, {}, {}};
  FillElements(now.vtep(), vteps.now, vteps.nowText);
  FillElements(old.vtep(), vteps.old, vteps.oldText);
  RunSection(vteps, id, update, rows);
}

void DecodeVtepGroup(const MonitorUpdateMsg& update, UpdateList& rows) {
  const auto group = Parse<v::VtepGroupMsg>(update.value());
  const auto wrapper = Parse<v::VtepGroupOpMsg>(update.op_msg());
  const uint32_t op = SelfOp(wrapper);
  const std::string id = std::to_string(group.id());
  if (Logs(LEVEL_INFO)) {
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received L2_VTEP_GROUP msg: %1", group.DebugString());
    CFGAGENT_LOG(LEVEL_INFO, "Decoder: Received L2_VTEP_GROUP OP msg (Operation %1): %2", PBOpTypeToString(op),
                 wrapper.DebugString());
  }
  if (op == OP_SET) {
    rows.emplace_back(VTEP_GROUP, id, OPERATION_UPDATE, L2_VTEP_GROUP, group.SerializeAsString());
  } else if (op == OP_CLEAR) {
    rows.emplace_back(VTEP_GROUP, id, OPERATION_DELETE, L2_VTEP_GROUP, std::string());
  }
}

}  // namespace CfgAgent::Decoder
