/*
 * Files each monitor's predicate under the value it compares with, then answers which monitors an
 * object's field value satisfies. Adding and deleting take the same route: NestedChild decides
 * whether the predicate belongs to this index or to one in nested_fields_, ReadRequest turns the
 * protobuf messages into a Predicate, and the operation code picks the table. A delete therefore
 * has to carry the same operation and operand as the add it undoes. Lookup reads those tables with
 * keys built the same way from the object and recurses along the nested fields that are set.
 * Tables and child indexes are dropped as deletes empty them, which is what IsEmpty relies on.
 */
#include "store/server/attribute_index.h"

#include <deque>
#include <set>
#include <sstream>

#include "store/server/log.h"
#include "store/server/schema.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;

// Has to be set before the first AddSubscription or DeleteSubscription, since NestedChild and
// ReadRequest dereference it without a check. Lookup does not read it.
const Schema* SubscriptionsSharingAttribute::schema_ = nullptr;

namespace {

// Compared with the code that Schema::GetOperation returns, so the numbers have to agree with it.
// A code outside this list ends in the default branch of the add and delete switches and is
// refused.
enum Operation { EQUALS = 2, CONTAINS_ONE = 3, CONTAINS_ALL = 4, IS_PRESENT = 5, NOT_EQUALS = 6 };

void LogNoMessage() {
  VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to extract message field from the operation message");
}

// The op field's sub-message: a repeated op field speaks through its first element.
const pb::Message* SubMessage(const pb::Message& op_message, const pb::FieldDescriptor* op_field) {
  const pb::Reflection* r = op_message.GetReflection();
  // Protobuf reflection treats GetMessage on a field of another type as a fatal error, so the type
  // is tested first.
  if (op_field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
  if (op_field->is_repeated()) {
    return r->FieldSize(op_message, op_field) > 0 ? &r->GetRepeatedMessage(op_message, op_field, 0) : nullptr;
  }
  // For an unset field GetMessage would hand back a default instance. The HasField test lets
  // callers tell an absent sub-message from an empty one.
  return r->HasField(op_message, op_field) ? &r->GetMessage(op_message, op_field) : nullptr;
}

std::vector<const pb::FieldDescriptor*> SetFields(const pb::Message& message) {
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields yields only the fields that are set and the repeated fields that have elements, so
  // callers can use the size to check that exactly one is filled in.
  message.GetReflection()->ListFields(message, &fields);
  return fields;
}

// A singular message field indexes by its serialized bytes, not its presence.
FieldValue SingularValue(const pb::Message& message, const pb::FieldDescriptor* field) {
  if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    return message.GetReflection()->GetMessage(message, field).SerializeAsString();
  }
  return Schema::GetFieldValue(message, field);
}

// Order and duplicates are kept. Equality on a repeated field depends on both, while the
// CONTAINS_ALL code builds its own set from the result.
std::vector<FieldValue> Elements(const pb::Message& message, const pb::FieldDescriptor* field) {
  std::vector<FieldValue> out;
  int n = message.GetReflection()->FieldSize(message, field);
  for (int i = 0; i < n; ++i) out.push_back(Schema::GetRepeatedFieldValue(message, field, i));
  return out;
}

bool Insert(MonitorTable& table, const std::string& monitor_id, const SubscriptionsSharingAttribute::Request& request,
            uint64_t& by_attribute) {
  // emplace leaves an existing entry alone, so a monitor added twice under one key keeps its first
  // request bytes and is counted once.
  bool added = table.emplace(monitor_id, PredicateBytes{std::get<1>(request), std::get<2>(request)}).second;
  if (added) ++by_attribute;
  return added;
}

// Takes the monitor out of a keyed table; the key goes with its last monitor.
template <typename Map, typename Key>
bool Remove(Map& map, const Key& key, const std::string& monitor_id, SubscriptionsSharingAttribute::Request& removed,
            uint64_t& by_attribute) {
  // Both the key and the monitor have to be found before anything changes; on false the map,
  // removed and by_attribute are as they were.
  auto entry = map.find(key);
  if (entry == map.end()) return false;
  auto it = entry->second.find(monitor_id);
  if (it == entry->second.end()) return false;
  // The bytes are copied out before the erase below, which invalidates the iterator.
  std::get<1>(removed) = it->second.op_msg;
  std::get<2>(removed) = it->second.value;
  entry->second.erase(it);
  --by_attribute;
  // IsEmpty looks only at whether the maps have keys, so a key left behind with an empty table
  // would keep the whole index alive.
  if (entry->second.empty()) map.erase(entry);
  return true;
}

// The result is a set, so a monitor reached through several tables or elements appears in it once.
void AddAll(const MonitorTable& table, std::unordered_set<std::string>& result) {
  for (const auto& [monitor, bytes] : table) result.insert(monitor);
}

template <typename Map, typename Key>
void AddKey(const Map& map, const Key& key, std::unordered_set<std::string>& result) {
  auto it = map.find(key);
  if (it != map.end()) AddAll(it->second, result);
}

// A NOT_EQUALS predicate holds for every value but its own. With tables under 3 and 7, an object
// value of 3 yields the monitors stored under 7.
template <typename Map, typename Key>
void AddOtherKeys(const Map& map, const Key& key, std::unordered_set<std::string>& result) {
  for (const auto& [other, table] : map) {
    if (!(other == key)) AddAll(table, result);
  }
}

}  // namespace

// Order counts: the integers 1, 2 give "1 2 " and 2, 1 give "2 1 ". Adding, deleting and Lookup
// all build their keys here, so a format change applies to the three alike.
std::string ValuesKey(const std::vector<FieldValue>& values) {
  std::ostringstream out;
  for (const FieldValue& v : values) {
    std::visit(
        [&out](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            out << (x ? "1" : "0");
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            out << x;
          }
        },
        v);
    out << ' ';
  }
  return out.str();
}

// Testing only the children of contains_all_ is enough, because an empty CONTAINS_ALL set is
// turned away before insertion and the root never holds monitors. The parent index uses the answer
// to decide whether a child can be dropped.
bool SubscriptionsSharingAttribute::IsEmpty() const {
  return present_.empty() && equals_.empty() && not_equals_.empty() && repeated_equals_.empty() &&
         repeated_not_equals_.empty() && contains_one_.empty() && contains_all_.children.empty() &&
         nested_equals_.empty() && nested_not_equals_.empty() && nested_fields_.empty();
}

// Accepts two shapes: the sub-message is itself an OpMsg, or it is a wrapper whose single set
// field is "self" and holds the OpMsg. Callers run NestedChild first, which sends singular
// wrappers naming another field to a child index. On false, p may be partly filled and must not be
// used.
bool SubscriptionsSharingAttribute::ReadRequest(const Message& op_message, const FieldDescriptor* op_field,
                                                const Message* value_message, const FieldDescriptor* value_field,
                                                Predicate& p) const {
  const Message* sub = SubMessage(op_message, op_field);
  if (sub == nullptr) {
    LogNoMessage();
    return false;
  }
  // Whether the field is repeated is taken from the value's descriptor, so without a value message
  // the predicate is treated as singular.
  p.repeated = value_field != nullptr && value_field->is_repeated();
  if (!schema_->IsOpMsg(*sub)) {
    auto fields = SetFields(*sub);
    const char* wrapper = sub->GetDescriptor()->full_name().c_str();
    if (fields.size() != 1) {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put("op msg %s has '%lu' attributes set instead of only 1", wrapper,
               static_cast<unsigned long>(fields.size()));
      return false;
    }
    const FieldDescriptor* self = fields[0];
    if (self->name() != "self") {
      if (p.repeated) {
        VKD_LOG(OZN_ERROR, "VKD0207").put("op msg %s has field %s but not 'self'", wrapper, self->name().c_str());
      } else {
        VKD_LOG(OZN_ERROR, "VKD0207").put("ReadRequest called on a nested non-self field");
      }
      return false;
    }
    const Message* self_msg = SubMessage(*sub, self);
    if (self_msg == nullptr) {
      LogNoMessage();
      return false;
    }
    if (!schema_->IsOpMsg(*self_msg)) {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put("'self' field is of type %s but not OpMsg", self_msg->GetDescriptor()->full_name().c_str());
      return false;
    }
    p.operation = schema_->GetOperation(*self_msg);
    // "self" on a singular field means the nested message as a whole is the operand, compared by
    // its serialized bytes. If the value lacks the field, nested_bytes stays empty. A repeated
    // field skips this and has its elements read below.
    if (!p.repeated) {
      p.nested = true;
      if (value_field != nullptr && Schema::HasField(value_message, value_field)) {
        p.nested_bytes = value_message->GetReflection()->GetMessage(*value_message, value_field).SerializeAsString();
      }
      return true;
    }
  } else {
    p.operation = schema_->GetOperation(*sub);
  }
  // IS_PRESENT needs no operand. An equality predicate that arrives here without one has no values
  // and is refused later by EqualityTable.
  if (value_field == nullptr) return true;
  if (p.repeated) {
    p.values = Elements(*value_message, value_field);
  } else if (value_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
             !value_message->GetReflection()->HasField(*value_message, value_field)) {
    LogNoMessage();
    // The absent message is logged but not refused; a default FieldValue stands in, so the
    // predicate still has the one value that EqualityTable requires.
    p.values.emplace_back();
  } else {
    p.values.push_back(SingularValue(*value_message, value_field));
  }
  return true;
}

bool SubscriptionsSharingAttribute::NestedChild(const char* operation, const Message& op_message,
                                                const FieldDescriptor* op_field, const Message* value_message,
                                                const Message*& wrapper, const FieldDescriptor*& child_field,
                                                const Message*& child_value) const {
  // Null here means "handle it in this index". child_value is assigned only together with
  // child_field, so callers may read it only when child_field is set.
  child_field = nullptr;
  wrapper = SubMessage(op_message, op_field);
  if (wrapper == nullptr) {
    LogNoMessage();
    return false;
  }
  // The operation message and the value message are different types, so the matching field is
  // found by name.
  const FieldDescriptor* value_field =
      value_message ? value_message->GetDescriptor()->FindFieldByName(op_field->name()) : nullptr;
  // Repeated fields are not descended into. Their wrapper is left for ReadRequest, which accepts
  // only "self" in it.
  if (schema_->IsOpMsg(*wrapper) || (value_field != nullptr && value_field->is_repeated())) return true;
  auto fields = SetFields(*wrapper);
  if (fields.size() != 1) {
    VKD_LOG(OZN_ERROR, "VKD0207")
        .put("%s in SubscriptionsSharingAttribute: operation msg for nested field contains '%lu' fields set where 1 "
             "is expected",
             operation, static_cast<unsigned long>(fields.size()));
    return false;
  }
  if (fields[0]->name() == "self") return true;
  child_field = fields[0];
  // A null child_value does not stop the descent: the child can still file a predicate that needs
  // no operand, such as IS_PRESENT.
  child_value = value_field != nullptr && Schema::HasField(value_message, value_field)
                    ? &value_message->GetReflection()->GetMessage(*value_message, value_field)
                    : nullptr;
  return true;
}

// ReadRequest sets nested only when repeated is false, so the three kinds of key do not overlap.
// Keeping them in separate maps stops a list key from meeting the serialized bytes of a message.
MonitorTable* SubscriptionsSharingAttribute::EqualityTable(const Predicate& p, const FieldDescriptor* op_field,
                                                           bool create) {
  bool eq = p.operation == EQUALS;
  auto pick = [create](auto& map, const auto& key) -> MonitorTable* {
    // This creates an empty table for a new key, so a caller passing create=true has to insert a
    // monitor right away; otherwise IsEmpty would report a used index.
    if (create) return &map[key];
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  if (p.repeated) return pick(eq ? repeated_equals_ : repeated_not_equals_, ValuesKey(p.values));
  if (p.nested) return pick(eq ? nested_equals_ : nested_not_equals_, p.nested_bytes);
  // Checked before pick runs, so a refused predicate leaves no new key behind even with
  // create=true.
  if (p.values.size() != 1) {
    if (p.values.empty()) {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put(eq ? "Attribute %s in given equality predicate has no elements"
                  : "Attribute %s in given inequality predicate has no elements",
               op_field->name().c_str());
    } else {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put("singular field has '%lu' values instead of only one", static_cast<unsigned long>(p.values.size()));
    }
    return nullptr;
  }
  return pick(eq ? equals_ : not_equals_, p.values[0]);
}

// Returning true means the predicate was accepted, not that an entry was added: repeating a
// subscription succeeds and leaves by_attribute unchanged. When it returns false, no monitor entry
// has been added.
bool SubscriptionsSharingAttribute::AddSubscription(const std::string& monitor_id, const Message& op_message,
                                                    const FieldDescriptor* op_field, const Message* value_message,
                                                    const Request& request, uint64_t& by_attribute) {
  const Message* wrapper = nullptr;
  const FieldDescriptor* child_field = nullptr;
  const Message* child_value = nullptr;
  if (!NestedChild("AddSubscription", op_message, op_field, value_message, wrapper, child_field, child_value)) {
    return false;
  }
  if (child_field != nullptr) {
    // The child index is created before the predicate has been checked, because the check happens
    // inside the child's own call.
    auto [child, created] = nested_fields_.try_emplace(child_field->name());
    bool ok = child->second.AddSubscription(monitor_id, *wrapper, child_field, child_value, request, by_attribute);
    // Takes back a child created for a predicate that was then refused. The IsEmpty test spares a
    // child that already holds other monitors.
    if (!ok && child->second.IsEmpty()) nested_fields_.erase(child);
    return ok;
  }
  const FieldDescriptor* value_field =
      value_message ? value_message->GetDescriptor()->FindFieldByName(op_field->name()) : nullptr;
  Predicate p;
  if (!ReadRequest(op_message, op_field, value_message, value_field, p)) return false;
  switch (p.operation) {
    case EQUALS:
    case NOT_EQUALS: {
      MonitorTable* table = EqualityTable(p, op_field, true);
      if (table == nullptr) return false;
      Insert(*table, monitor_id, request, by_attribute);
      return true;
    }
    case CONTAINS_ONE:
      // The monitor is stored under each distinct element and counted for each: elements 4, 4, 9
      // raise by_attribute by 2 if the monitor was in neither table.
      for (const FieldValue& v : p.values) Insert(contains_one_[v], monitor_id, request, by_attribute);
      return true;
    case CONTAINS_ALL: {
      // Sorting and removing duplicates gives every spelling of a set the same path: 3, 1, 3 and
      // 1, 3 both become 1, 3. Lookup depends on the ascending order along each path.
      std::set<FieldValue> set(p.values.begin(), p.values.end());
      if (set.empty()) {
        VKD_LOG(OZN_ERROR, "VKD0208").put("Subscription for CONTAINS_ALL has no elements");
        return true;
      }
      ContainsAllNode* node = &contains_all_;
      // Sets with a common start share nodes: 1, 3 and 1, 5 both pass through the node for 1, and
      // only the last node of each path gets the monitor.
      for (const FieldValue& v : set) node = &node->children[v];
      Insert(node->monitors, monitor_id, request, by_attribute);
      return true;
    }
    case IS_PRESENT:
      Insert(present_, monitor_id, request, by_attribute);
      return true;
    default:
      VKD_LOG(OZN_ERROR, "VKD0207").put("invalid operation code %d", p.operation);
      return false;
  }
}

bool SubscriptionsSharingAttribute::DeleteSubscription(const std::string& monitor_id, const Message& op_message,
                                                       const FieldDescriptor* op_field, const Message* value_message,
                                                       Request& removed, uint64_t& by_attribute) {
  const Message* wrapper = nullptr;
  const FieldDescriptor* child_field = nullptr;
  const Message* child_value = nullptr;
  if (!NestedChild("DeleteSubscription", op_message, op_field, value_message, wrapper, child_field, child_value)) {
    return false;
  }
  if (child_field != nullptr) {
    // Uses find, unlike the add, so a delete for an unknown field creates no child.
    auto child = nested_fields_.find(child_field->name());
    if (child == nested_fields_.end()) {
      VKD_LOG(OZN_ERROR, "VKD0009")
          .put("The operation failed because a subscription for nested field %s was not found",
               child_field->name().c_str());
      return false;
    }
    bool ok = child->second.DeleteSubscription(monitor_id, *wrapper, child_field, child_value, removed, by_attribute);
    // As the recursion returns, each level drops its emptied child, so a chain of nested indexes
    // disappears from the deepest one upwards.
    if (ok && child->second.IsEmpty()) nested_fields_.erase(child);
    return ok;
  }
  const FieldDescriptor* value_field =
      value_message ? value_message->GetDescriptor()->FindFieldByName(op_field->name()) : nullptr;
  Predicate p;
  if (!ReadRequest(op_message, op_field, value_message, value_field, p)) return false;
  // Its result is false in every case, so callers can log and fail in one return statement.
  auto not_found = [&monitor_id](const char* text) {
    VKD_LOG(OZN_ERROR, "VKD0009").put(text, monitor_id.c_str());
    return false;
  };
  switch (p.operation) {
    case EQUALS:
    case NOT_EQUALS: {
      const char* text = p.operation == EQUALS ? "The subscription operation with OpMsg=EQUALS failed because a "
                                                 "monitor with monitor_id %s was not found"
                                               : "The subscription operation with OpMsg=NOT_EQUALS failed because a "
                                                 "monitor with monitor_id %s was not found";
      // With zero or several values EqualityTable logs the reason and returns null, so this yields
      // false. It also guards the p.values[0] access below.
      if (!p.repeated && !p.nested && p.values.size() != 1) return EqualityTable(p, op_field, false) != nullptr;
      bool eq = p.operation == EQUALS;
      bool ok = p.repeated ? Remove(eq ? repeated_equals_ : repeated_not_equals_, ValuesKey(p.values), monitor_id,
                                    removed, by_attribute)
                : p.nested ? Remove(eq ? nested_equals_ : nested_not_equals_, p.nested_bytes, monitor_id, removed,
                                    by_attribute)
                           : Remove(eq ? equals_ : not_equals_, p.values[0], monitor_id, removed, by_attribute);
      return ok || not_found(text);
    }
    case CONTAINS_ONE: {
      // The first pass confirms that the monitor is stored under every element before the second
      // removes any, so a request that fails here changes nothing.
      for (const FieldValue& v : p.values) {
        auto entry = contains_one_.find(v);
        if (entry == contains_one_.end() || !entry->second.count(monitor_id)) {
          return not_found(
              "The subscription operation with OpMsg=EQUALS failed because a monitor with monitor_id %s was not "
              "found");
        }
      }
      for (const FieldValue& v : p.values) {
        auto entry = contains_one_.find(v);
        if (entry == contains_one_.end()) continue;  // went with an earlier copy of the element
        // Each removal overwrites the bytes in removed, so the caller ends up with those of the
        // last entry taken out.
        if (!Remove(contains_one_, v, monitor_id, removed, by_attribute)) {
          not_found("The DeleteMonitor operation failed because a monitor with monitor_id %s was not found");
        }
      }
      return true;
    }
    case CONTAINS_ALL: {
      std::set<FieldValue> set(p.values.begin(), p.values.end());
      if (set.empty()) {
        VKD_LOG(OZN_ERROR, "VKD0208").put("Subscription for CONTAINS_ALL has no elements");
        return false;
      }
      // Holds the root plus one node for each value matched so far. For the set 1, 3 a complete
      // path has three entries; a shorter one means that the set was never stored or has been
      // pruned.
      std::vector<ContainsAllNode*> path{&contains_all_};
      for (const FieldValue& v : set) {
        auto child = path.back()->children.find(v);
        if (child == path.back()->children.end()) break;
        path.push_back(&child->second);
      }
      // The default iterator is only a filler for an incomplete path. The size test in the next
      // condition comes first and short-circuits, so it is never compared.
      auto it = path.size() == set.size() + 1 ? path.back()->monitors.find(monitor_id) : MonitorTable::iterator{};
      if (path.size() != set.size() + 1 || it == path.back()->monitors.end()) {
        VKD_LOG(OZN_ERROR, "VKD0009").put("The operation failed because a subscription was not found");
        return false;
      }
      std::get<1>(removed) = it->second.op_msg;
      std::get<2>(removed) = it->second.value;
      path.back()->monitors.erase(it);
      --by_attribute;
      // Prune the emptied tail of the path; the root stays.
      auto key = set.rbegin();
      // path[i] was reached through the i-th smallest value, so walking the set backwards keeps
      // key in step with i. Erasing the key from the parent destroys path[i], which is not touched
      // again.
      for (size_t i = path.size() - 1; i > 0; --i, ++key) {
        // A node still in use also keeps its ancestors in use, so the walk can stop. Deleting 1, 3
        // while another monitor holds just 1 removes the node for 3 and keeps the node for 1.
        if (!path[i]->monitors.empty() || !path[i]->children.empty()) break;
        path[i - 1]->children.erase(*key);
      }
      return true;
    }
    case IS_PRESENT: {
      auto it = present_.find(monitor_id);
      if (it == present_.end()) {
        return not_found("The DeleteMonitor operation failed because a monitor with monitor_id %s was not found");
      }
      std::get<1>(removed) = it->second.op_msg;
      std::get<2>(removed) = it->second.value;
      present_.erase(it);
      --by_attribute;
      return true;
    }
    default:
      VKD_LOG(OZN_ERROR, "VKD0207").put("invalid operation code %d", p.operation);
      return false;
  }
}

// Only adds to result and never clears it, which lets the recursion, and a caller going through
// several fields, collect into one set.
void SubscriptionsSharingAttribute::Lookup(const Message& object_message, const FieldDescriptor* field,
                                           std::unordered_set<std::string>& result) const {
  // The caller guarantees that the field is set, so every presence predicate holds without a
  // further test.
  AddAll(present_, result);
  const pb::Reflection* r = object_message.GetReflection();
  if (field->is_repeated()) {
    std::vector<FieldValue> elements = Elements(object_message, field);
    std::string key = ValuesKey(elements);
    AddKey(repeated_equals_, key, result);
    AddOtherKeys(repeated_not_equals_, key, result);
    // A monitor needs just one of its elements in the object, so one hash lookup for each object
    // element covers CONTAINS_ONE.
    for (const FieldValue& v : elements) AddKey(contains_one_, v, result);
    if (contains_all_.children.empty()) return;
    std::set<FieldValue> set(elements.begin(), elements.end());
    std::deque<std::pair<const FieldValue*, const ContainsAllNode*>> queue;
    // Goes through the object's values and looks each one up among the children, so branches for
    // values the object lacks are never entered.
    auto queue_children = [&](const ContainsAllNode& node, std::set<FieldValue>::const_iterator from) {
      for (auto v = from; v != set.end(); ++v) {
        auto child = node.children.find(*v);
        if (child != node.children.end()) queue.emplace_back(&child->first, &child->second);
      }
    };
    queue_children(contains_all_, set.begin());
    while (!queue.empty()) {
      auto [key_value, node] = queue.front();
      queue.pop_front();
      // Every value on the way to this node is in the object, so the sets ending here are subsets
      // of it. For an object with 1, 2, 3, the set 1, 3 is reached by taking 1 from the root and
      // then 3 from that node.
      AddAll(node->monitors, result);
      // Children hold only values larger than their parent's, so the search resumes just past the
      // current value. After 1, the values 2 and 3 are tried.
      if (!node->children.empty()) queue_children(*node, set.upper_bound(*key_value));
    }
    return;
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (!r->HasField(object_message, field)) {
      VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to extract message field from the value");
      return;
    }
    const Message& nested = r->GetMessage(object_message, field);
    std::string bytes = nested.SerializeAsString();
    AddKey(nested_equals_, bytes, result);
    AddOtherKeys(nested_not_equals_, bytes, result);
    if (nested_fields_.empty()) return;
    // Going through the set fields keeps the promise that Lookup's field is set. A nested field
    // the object leaves unset matches nothing, not even a NOT_EQUALS predicate on it.
    for (const FieldDescriptor* f : SetFields(nested)) {
      auto child = nested_fields_.find(f->name());
      if (child != nested_fields_.end()) child->second.Lookup(nested, f, result);
    }
    return;
  }
  // Reached only by singular fields that are not messages; the repeated and message branches above
  // have already returned.
  FieldValue value = SingularValue(object_message, field);
  AddKey(equals_, value, result);
  AddOtherKeys(not_equals_, value, result);
}

}  // namespace ozn::velkdb
