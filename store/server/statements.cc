/*
 * Checks where, sort and select wrappers before they are used, and turns a monitor's subscriptions
 * back into statements. The checks walk a wrapper the same way: SetFields lists what is set,
 * SubMessageOf steps into it, and the schema tells whether that is an operation, which ends the
 * path, or a nested wrapper, which is walked in turn. DecodeMonitorWhereUpdates first has
 * DecodeWhereMsg parse a clause and then has IsSingleAttribute look at the parsed wrapper. Nothing
 * is kept between calls but the reference to the schema.
 */
#include "store/server/statements.h"

#include <set>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "store/server/subscriptions.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace msg = talvor::ozn::velkdb;

namespace {

// The code goes only into the log tag; the returned status carries the text alone, so callers see
// the same INVALID_ARGUMENT for every refusal made here.
Status Refuse(const char* code, std::string text) {
  OZN_LOG(::ozn::OZN_ERROR).tag((std::string("errorCode:") + code).c_str()).put("%s", text.c_str());
  return {Status::INVALID_ARGUMENT, std::move(text)};
}

}  // namespace

const pb::Message* SubMessageOf(const pb::Message& message, const pb::FieldDescriptor* field) {
  if (field == nullptr || field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
  const pb::Reflection* r = message.GetReflection();
  // Reflection has separate accessors for repeated and singular fields and does not allow one in
  // place of the other, hence the split. The pointer leads into `message` and must not outlive it.
  if (field->is_repeated()) return r->FieldSize(message, field) > 0 ? &r->GetRepeatedMessage(message, field, 0) : nullptr;
  return r->HasField(message, field) ? &r->GetMessage(message, field) : nullptr;
}

std::vector<const pb::FieldDescriptor*> SetFields(const pb::Message& message) {
  std::vector<const pb::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  return fields;
}

Status Statements::DecodeWhereMsg(const std::string& type, const msg::WhereMsg& where, WhereClause& clause) const {
  if (schema_.FindMessageTypeByName(type) == nullptr) {
    return Refuse("VKD0204", "Unknown object type " + type + " while decoding WhereMsg");
  }
  const std::string wrapper = Schema::GetOpMsgTypeName(type);
  if (schema_.FindMessageTypeByName(wrapper) == nullptr) {
    return Refuse("VKD0204", "Unknown op message type " + wrapper + " while decoding WhereMsg");
  }
  // GetMessage is called to force the parse now, so that bad bytes are refused here and not at a
  // later use. After an OK status both halves hold a parsed message; after a refusal `clause` may
  // be half filled.
  clause.first = std::make_shared<VelkDbObject>(wrapper, "", where.op_msg());
  if (clause.first->GetMessage(schema_) == nullptr) return Refuse("VKD0204", "Invalid op_msg while decoding WhereMsg");
  clause.second = std::make_shared<VelkDbObject>(type, "", where.value());
  if (clause.second->GetMessage(schema_) == nullptr) return Refuse("VKD0204", "Invalid value while decoding WhereMsg");
  return {};
}

Status Statements::ValidateSortBy(const Message& wrapper) const {
  // The counts are shared by the whole recursion. {a: ASCENDING, b: {c: SECONDARY_DESCENDING}}
  // ends with 1 and 1 and passes; a secondary order alone, or an empty wrapper, ends with primary
  // 0 and is refused.
  int primary = 0, secondary = 0;
  Status status = CountSortOperations(wrapper, primary, secondary);
  if (!status.ok()) return status;
  if (primary == 0) return Refuse("VKD0203", "SortByMsg does not contain ASCENDING/DESCENDING operation");
  return {};
}

Status Statements::CountSortOperations(const Message& wrapper, int& primary, int& secondary) const {
  for (const pb::FieldDescriptor* field : SetFields(wrapper)) {
    if (field->is_repeated()) return Refuse("VKD0207", "sort_by field is not allowed on repeated field");
    const Message* sub = SubMessageOf(wrapper, field);
    if (sub == nullptr) return Refuse("VKD0203", "Unable to extract message field from sort_by op_msg message");
    if (schema_.IsOpMsg(*sub)) {
      int op = schema_.GetOperation(*sub);
      // The test relies on the four sort operations being numbered 13 to 16 without a gap; 13 and
      // 14 count as primary, 15 and 16 as secondary.
      if (op < kOpAscending || op > kOpSecondaryDescending) {
        return Refuse("VKD0207", "SortByMsg contains non-SORT operation");
      }
      if (op == kOpAscending || op == kOpDescending) {
        if (++primary > 1) return Refuse("VKD0203", "SortByMsg contains multiple ASCENDING/DESCENDING operations");
      } else if (++secondary > 1) {
        return Refuse("VKD0203", "SortByMsg contains multiple SECONDARY_ASCENDING/SECONDARY_DESCENDING operations");
      }
      continue;
    }
    // The same counters go down, so two primary orders in different nested wrappers are still
    // caught.
    Status status = CountSortOperations(*sub, primary, secondary);
    if (!status.ok()) return status;
  }
  return {};
}

// An empty wrapper passes at any depth. `inside_repeated` describes the field that led to this
// wrapper, so each recursive call sets it anew.
bool Statements::ValidateSelect(const Message& wrapper, bool inside_repeated) const {
  const auto fields = SetFields(wrapper);
  bool has_self = false;
  // Looked up before the main loop so that `self` next to another field is refused whichever of
  // them comes first: {self, name} fails, {name, address: {city}} passes if both leaves are
  // SELECT.
  for (const pb::FieldDescriptor* field : fields) has_self |= field->name() == "self";
  for (const pb::FieldDescriptor* field : fields) {
    const Message* sub = SubMessageOf(wrapper, field);
    if (sub == nullptr) {
      VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to extract message field from select op_msg message");
      return false;
    }
    VKD_DEBUG().put("Select field %s msg type %s", field->name().c_str(), sub->GetDescriptor()->full_name().c_str());
    const bool is_self = field->name() == "self";
    if (inside_repeated && !is_self) {
      VKD_LOG(OZN_ERROR, "VKD0207").put("Only self is allowed to be selected for complex repeated fields");
      return false;
    }
    if (has_self && fields.size() > 1) {
      VKD_LOG(OZN_ERROR, "VKD0207").put("Multiple fields set in addition to self field");
      return false;
    }
    if (schema_.IsOpMsg(*sub)) {
      if (schema_.GetOperation(*sub) != kOpSelect) {
        VKD_LOG(OZN_ERROR, "VKD0207").put("SelectMsg contains non-SELECT operation");
        return false;
      }
    } else if (!ValidateSelect(*sub, field->is_repeated())) {
      return false;
    }
  }
  return true;
}

// {a: {b: EQUALS}} has one set field on each level and passes; {a: EQUALS, b: EQUALS} has two and
// fails. A set field that is not a message fails as well, since it can lead to no operation.
bool Statements::IsSingleAttribute(const Message& wrapper) const {
  const auto fields = SetFields(wrapper);
  if (fields.size() > 1) return false;
  if (fields.empty()) return true;
  const Message* sub = SubMessageOf(wrapper, fields[0]);
  if (sub == nullptr) return false;
  return schema_.IsOpMsg(*sub) || IsSingleAttribute(*sub);
}

Status Statements::DecodeMonitorWhereUpdates(const std::string& client_id,
                                             const pb::RepeatedPtrField<msg::MonitorStatementUpdateMsg>& updates,
                                             WhereUpdates& table) const {
  for (const msg::MonitorStatementUpdateMsg& update : updates) {
    const std::string type = schema_.GetObjectType(update);
    if (type.empty()) return {Status::INVALID_ARGUMENT, "Unrecognized object type " + update.DebugString()};
    // Checked before table[type] creates an entry, so a type the client may not read leaves no
    // trace in the table.
    if (!schema_.HasReadPermission(client_id, type)) {
      return {Status::PERMISSION_DENIED, client_id + " does not have read permission for " + type};
    }
    // Several updates for one type share this entry, and their clauses are appended in the order
    // of the request.
    WhereUpdate& entry = table[type];
    auto decode = [&](const pb::RepeatedPtrField<msg::WhereMsg>& wheres, std::vector<WhereClause>& out) -> Status {
      for (const msg::WhereMsg& where : wheres) {
        WhereClause clause;
        Status status = DecodeWhereMsg(type, where, clause);
        if (!status.ok()) return status;
        // The dereference needs the OK status above: DecodeWhereMsg gives it only when the wrapper
        // has parsed.
        if (!IsSingleAttribute(*clause.first->GetMessage(schema_))) {
          return {Status::INVALID_ARGUMENT, "Multiple attributes set in the where clause for object type " + type};
        }
        out.push_back(std::move(clause));
      }
      return {};
    };
    Status status = decode(update.delete_where(), entry.deletes);
    if (status.ok()) status = decode(update.add_where(), entry.adds);
    if (!status.ok()) return status;
  }
  return {};
}

void Statements::GetMonitorStatements(const SubscriptionsManager& subscriptions, const std::string& monitor_id,
                                      msg::ConfigureMonitorResponseMsg* response) const {
  std::set<SubscriptionsManager::Request> requests;
  subscriptions.GetSubscriptions(monitor_id, requests);
  std::unordered_map<std::string, msg::MonitorStatementMsg*> by_type;
  for (const auto& [type, op, value] : requests) {
    // A reference to the map's slot, so the assignment below also records the statement for later
    // requests of the same type. The stored pointers stay valid while add_statement() grows the
    // list, because a RepeatedPtrField does not move its elements.
    msg::MonitorStatementMsg*& statement = by_type[type];
    if (statement == nullptr) {
      statement = response->add_statement();
      schema_.SetObjectType(type, statement->mutable_object());
      statement->set_include_old_values(subscriptions.IncludeOldValues(monitor_id, type));
      std::string select = subscriptions.GetTypeStatement(monitor_id, type);
      // Without a stored selection the select field stays unset and is not sent as an empty one.
      if (!select.empty()) statement->mutable_object()->mutable_select()->set_op_msg(select);
    }
    msg::WhereMsg* where = statement->mutable_object()->add_where();
    where->set_op_msg(op);
    where->set_value(value);
  }
}

}  // namespace ozn::velkdb
