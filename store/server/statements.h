// Statements of the store's read requests: where clauses, selections and sort
// orders, each an operation wrapper of the object type (the type's message
// with "Op" before "Msg", every field an OpMsg or a nested wrapper, plus
// `self`). Here they are decoded and checked before objects are selected, and
// a monitor's statements are rebuilt from its subscriptions.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "store/server/object.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

class Schema;
class SubscriptionsManager;

// Operation numbers of OpMsg.
enum Op : int {
  kOpInvalid = 0, kOpSelect = 1, kOpEquals = 2, kOpContainsOne = 3, kOpContainsAll = 4, kOpIsPresent = 5,
  kOpNotEquals = 6, kOpSet = 7, kOpClear = 8, kOpInsert = 9, kOpAppend = 10, kOpRemove = 11, kOpUpdate = 12,
  kOpAscending = 13, kOpDescending = 14, kOpSecondaryAscending = 15, kOpSecondaryDescending = 16,
};

// (operation object: the wrapper type and its bytes, value object: the
// object type and its bytes); each parses on first use and keeps the message.
using WhereClause = std::pair<std::shared_ptr<VelkDbObject>, std::shared_ptr<VelkDbObject>>;

struct WhereUpdate {
  std::vector<WhereClause> deletes;
  std::vector<WhereClause> adds;
};
// By object type full name.
using WhereUpdates = std::unordered_map<std::string, WhereUpdate>;

// The sub-message of a set message field (a repeated field's first element);
// null for a field that is not a message or not set.
const google::protobuf::Message* SubMessageOf(const google::protobuf::Message& message,
                                              const google::protobuf::FieldDescriptor* field);

// The set fields of a message in field-number order (repeated ones with at
// least one element).
std::vector<const google::protobuf::FieldDescriptor*> SetFields(const google::protobuf::Message& message);

class Statements {
 public:
  using Message = google::protobuf::Message;

  explicit Statements(const Schema& schema) : schema_(schema) {}

  // Absent bytes decode as empty messages: an empty wrapper matches everything.
  Status DecodeWhereMsg(const std::string& type, const talvor::ozn::velkdb::WhereMsg& where,
                        WhereClause& clause) const;
  // Exactly one ASCENDING/DESCENDING and at most one secondary, anywhere.
  Status ValidateSortBy(const Message& wrapper) const;
  Status CountSortOperations(const Message& wrapper, int& primary, int& secondary) const;
  // Logs its refusal; the caller chooses the status.
  bool ValidateSelect(const Message& wrapper, bool inside_repeated) const;
  // One path of single set fields down to one OpMsg; an empty wrapper counts.
  bool IsSingleAttribute(const Message& wrapper) const;
  // The first failure ends the walk; what was added before it stays.
  Status DecodeMonitorWhereUpdates(
      const std::string& client_id,
      const google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::MonitorStatementUpdateMsg>& updates,
      WhereUpdates& table) const;
  // One statement per watched type that holds subscriptions, one where clause
  // per subscription.
  void GetMonitorStatements(const SubscriptionsManager& subscriptions, const std::string& monitor_id,
                            talvor::ozn::velkdb::ConfigureMonitorResponseMsg* response) const;

 private:
  const Schema& schema_;
};

}  // namespace ozn::velkdb
