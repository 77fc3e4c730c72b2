// Predicates of monitors on one field of one object type, indexed so that one
// object finds every monitor whose predicate it satisfies without testing the
// predicates one by one. A field of a nested message that predicates reach
// into gets its own index below this one, so the indexes follow the nesting.
// Equality, contains and presence matches are hash lookups; only the
// NOT_EQUALS tables are scanned entry by entry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/message.h>

#include "store/server/field_value.h"

namespace ozn::velkdb {

class Schema;

// The request bytes that first put a monitor into a table, so that a later
// delete can name the request it undoes.
struct PredicateBytes {
  std::string op_msg;
  std::string value;
};
using MonitorTable = std::unordered_map<std::string, PredicateBytes>;

class SubscriptionsSharingAttribute {
 public:
  // (object type name, operation bytes, value bytes).
  using Request = std::tuple<std::string, std::string, std::string>;
  using Message = google::protobuf::Message;
  using FieldDescriptor = google::protobuf::FieldDescriptor;

  // Set by the subscriptions manager; one per process.
  static const Schema* schema_;

  // op_field is the set field of op_message naming this attribute;
  // value_message may be null. by_attribute counts monitor entries.
  bool AddSubscription(const std::string& monitor_id, const Message& op_message, const FieldDescriptor* op_field,
                       const Message* value_message, const Request& request, uint64_t& by_attribute);
  // On success the removed entry's bytes land in removed's second and third.
  bool DeleteSubscription(const std::string& monitor_id, const Message& op_message, const FieldDescriptor* op_field,
                          const Message* value_message, Request& removed, uint64_t& by_attribute);
  // field is set in object_message and has this attribute's name.
  void Lookup(const Message& object_message, const FieldDescriptor* field,
              std::unordered_set<std::string>& result) const;
  bool IsEmpty() const;

 private:
  struct ContainsAllNode {
    std::map<FieldValue, ContainsAllNode> children;
    MonitorTable monitors;
  };
  struct Predicate {
    int operation = 0;
    bool nested = false;  // the operand is a whole nested message
    bool repeated = false;
    std::string nested_bytes;
    std::vector<FieldValue> values;
  };

  bool ReadRequest(const Message& op_message, const FieldDescriptor* op_field, const Message* value_message,
                   const FieldDescriptor* value_field, Predicate& predicate) const;
  // The wrapper's one set field when the predicate reaches into a nested
  // message; null when it is handled here. False on a malformed wrapper.
  bool NestedChild(const char* operation, const Message& op_message, const FieldDescriptor* op_field,
                   const Message* value_message, const Message*& wrapper, const FieldDescriptor*& child_field,
                   const Message*& child_value) const;
  // The table an EQUALS / NOT_EQUALS predicate goes into; null after a
  // logged refusal. create=false gives null for a missing entry too.
  MonitorTable* EqualityTable(const Predicate& p, const FieldDescriptor* op_field, bool create);

  MonitorTable present_;
  std::unordered_map<FieldValue, MonitorTable> equals_;
  std::unordered_map<FieldValue, MonitorTable> not_equals_;
  std::unordered_map<std::string, MonitorTable> repeated_equals_;
  std::unordered_map<std::string, MonitorTable> repeated_not_equals_;
  std::unordered_map<FieldValue, MonitorTable> contains_one_;
  ContainsAllNode contains_all_;
  std::unordered_map<std::string, MonitorTable> nested_equals_;
  std::unordered_map<std::string, MonitorTable> nested_not_equals_;
  std::unordered_map<std::string, SubscriptionsSharingAttribute> nested_fields_;
};

// The text of a list of values that repeated-field equality compares: each
// value and one space; floating point with six significant digits.
std::string ValuesKey(const std::vector<FieldValue>& values);

}  // namespace ozn::velkdb
