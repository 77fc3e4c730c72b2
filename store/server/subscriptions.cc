/*
 * Finds the monitors that must hear of an object and keeps the records needed to undo each
 * subscription. A monitor is first bound to a VDb by AddMonitor; adding or deleting a subscription
 * is refused without that binding. An accepted subscription lands in two places: an index by VDb
 * and type, which MatchTypeSubscriptions reads, and the monitor's own set of request tuples, from
 * which DeleteSubscriptions rebuilds its delete calls. The two must change together. Containers
 * that become empty are erased, because empty() looks only at whether the outer index map has
 * entries.
 */
#include "store/server/subscriptions.h"

#include <vector>

#include <google/protobuf/text_format.h>

#include "store/server/db_access.h"
#include "store/server/log.h"
#include "store/server/schema.h"

namespace ozn::velkdb {

namespace {

#define SUB_FAILED() VKD_LOG(OZN_ERROR, "ERR_SUBSCRIPTION_FAILED")

}  // namespace

std::string SubscriptionsManager::TextOf(const VelkDbObject& object) const {
  const google::protobuf::Message* message = object.GetMessage(schema_);
  std::string text;
  if (message != nullptr) google::protobuf::TextFormat::PrintToString(*message, &text);
  return text;
}

namespace {

}  // namespace

SubscriptionsManager::SubscriptionsManager(const Schema& schema, metrics::MetricRegistry* metrics)
    : schema_(schema), metrics_(metrics) {
  // This pointer is static, so constructing another manager replaces the schema for the attribute
  // indexes of managers that already exist. The schema is also held by reference and must outlive
  // the manager.
  SubscriptionsSharingAttribute::schema_ = &schema;
}

// Adds to `monitors` without clearing it, so results from several VDbs can be gathered in one set
// and a monitor reached by several subscriptions appears once.
void SubscriptionsManager::SubscriptionsSharingType::Lookup(const google::protobuf::Message* message,
                                                            std::unordered_set<std::string>& monitors) const {
  metrics::LatencyStopwatch timer(get_latency.get());
  for (const auto& [monitor, bytes] : type_subscribers_) monitors.insert(monitor);
  // A body that does not parse reaches only the whole-type subscribers.
  if (attributes_.empty() || message == nullptr) return;
  // ListFields yields only fields that are set, so a predicate on an unset field is not consulted.
  // A proto3 scalar without explicit presence counts as unset while it holds its default value,
  // such as 0.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message->GetReflection()->ListFields(*message, &fields);
  for (const auto* field : fields) {
    auto attribute = attributes_.find(field->name());
    if (attribute != attributes_.end()) attribute->second.Lookup(*message, field, monitors);
  }
}

// Binds the monitor, or moves it to another VDb. The forward and the reverse map must stay in
// step, so a move takes the id out of the old VDb's set before the new binding overwrites the only
// record of which VDb that was. Only these two maps change; index entries stay keyed by the VDb
// that was bound when they were added.
void SubscriptionsManager::AddMonitor(const std::string& monitor_id, VDbId vdb_id) {
  auto old = monitor_id_to_vdb_id_.find(monitor_id);
  if (old != monitor_id_to_vdb_id_.end() && old->second != vdb_id) {
    auto set = vdb_id_to_monitor_ids_.find(old->second);
    if (set != vdb_id_to_monitor_ids_.end()) {
      set->second.erase(monitor_id);
      if (set->second.empty()) vdb_id_to_monitor_ids_.erase(set);
    }
  }
  monitor_id_to_vdb_id_[monitor_id] = vdb_id;
  vdb_id_to_monitor_ids_[vdb_id].insert(monitor_id);
}

// Leaves `vdb_id` as it was when the monitor is not bound.
bool SubscriptionsManager::GetMonitorVDbId(const std::string& monitor_id, VDbId& vdb_id) const {
  auto it = monitor_id_to_vdb_id_.find(monitor_id);
  if (it == monitor_id_to_vdb_id_.end()) return false;
  vdb_id = it->second;
  return true;
}

void SubscriptionsManager::GetMonitorsOfVDb(VDbId vdb_id, std::unordered_set<std::string>& monitors) const {
  auto it = vdb_id_to_monitor_ids_.find(vdb_id);
  if (it != vdb_id_to_monitor_ids_.end()) monitors.insert(it->second.begin(), it->second.end());
}

void SubscriptionsManager::SetTypeStatement(const std::string& monitor_id, const std::string& type,
                                            std::string statement) {
  // operator[] creates the monitor and type entries as needed, so a statement may be set before
  // the first subscription is added. The entry goes away with the last subscription, and the
  // statement and flag go with it.
  monitor_id_to_type_statement_data_[monitor_id][type].statement = std::move(statement);
}

void SubscriptionsManager::SetIncludeOldValues(const std::string& monitor_id, const std::string& type, bool flag) {
  monitor_id_to_type_statement_data_[monitor_id][type].include_old_values = flag;
}

// Tests that an entry exists, not that a statement was set: SetIncludeOldValues or AddSubscription
// alone also makes this true.
bool SubscriptionsManager::HasTypeStatement(const std::string& monitor_id, const std::string& type) const {
  auto it = monitor_id_to_type_statement_data_.find(monitor_id);
  return it != monitor_id_to_type_statement_data_.end() && it->second.count(type) != 0;
}

bool SubscriptionsManager::IncludeOldValues(const std::string& monitor_id, const std::string& type) const {
  auto it = monitor_id_to_type_statement_data_.find(monitor_id);
  if (it == monitor_id_to_type_statement_data_.end()) return false;
  auto data = it->second.find(type);
  return data != it->second.end() && data->second.include_old_values;
}

// An empty result is ambiguous: either the lookup failed, which is logged, or the entry exists but
// its statement was not set.
std::string SubscriptionsManager::GetTypeStatement(const std::string& monitor_id, const std::string& type) const {
  auto it = monitor_id_to_type_statement_data_.find(monitor_id);
  if (it == monitor_id_to_type_statement_data_.end()) {
    VKD_LOG(OZN_ERROR, "VKD0009")
        .put("The operation failed because a monitor with monitor_id %s was not found", monitor_id.c_str());
    return {};
  }
  auto data = it->second.find(type);
  if (data == it->second.end()) {
    VKD_LOG(OZN_ERROR, "VKD0009")
        .put("The operation failed because a subscription with type %s was not found for monitor_id %s",
             type.c_str(), monitor_id.c_str());
    return {};
  }
  return data->second.statement;
}

bool SubscriptionsManager::BoundVDb(const char* operation, const std::string& monitor_id, VDbId& vdb) const {
  if (GetMonitorVDbId(monitor_id, vdb)) return true;
  VKD_LOG(OZN_ERROR, "VKD0305").put("%s: Unable to find vdb_id for monitor_id '%s'", operation, monitor_id.c_str());
  return false;
}

// Returns -1 when either message is missing, otherwise the number of set fields in the operation.
// `*field` is written only for a count of exactly 1. That count also means both messages were
// present, which is why callers then dereference the operation message without a check.
int SubscriptionsManager::OperationFields(const VelkDbObject& op_object, const VelkDbObject& value_object,
                                          const google::protobuf::FieldDescriptor** field) const {
  const google::protobuf::Message* op = op_object.GetMessage(schema_);
  if (op == nullptr || value_object.GetMessage(schema_) == nullptr) return -1;
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  op->GetReflection()->ListFields(*op, &fields);
  if (fields.size() == 1) *field = fields[0];
  return static_cast<int>(fields.size());
}

// Moves the shared counters by the difference between old and new counts, so callers must save the
// old counts before changing the entry. Going from 3 to 1, for example, skips the first loop and
// decrements twice in the second.
void SubscriptionsManager::SubscriptionsSharingType::Publish(uint64_t old_type, uint64_t old_attribute) {
  auto move = [](metrics::UnitCounter* counter, uint64_t from, uint64_t to) {
    if (counter == nullptr || from == to) return;
    for (; from < to; ++from) ++*counter;
    for (; from > to; --from) --*counter;
  };
  move(by_type_metric.get(), old_type, by_type);
  move(by_attribute_metric.get(), old_attribute, by_attribute);
}

// Finds or creates the entry, attaching metrics only on creation. Creation happens before the
// subscription is known to be valid, so a failed add must call EraseIfEmpty. The returned
// reference survives later insertions into the map, but not erasure of the entry.
SubscriptionsManager::SubscriptionsSharingType& SubscriptionsManager::Entry(VDbId vdb, const std::string& type) {
  auto [entry, created] = vdb_id_to_type_subscriptions_[vdb].try_emplace(type);
  if (created && metrics_ != nullptr) {
    std::string path = std::string(kMetricRoot) + "server/monitor/" + std::to_string(vdb) + "/" + type;
    entry->second.by_type_metric = metrics::Metric<metrics::UnitCounter>(*metrics_, path + "/by_type");
    entry->second.by_attribute_metric = metrics::Metric<metrics::UnitCounter>(*metrics_, path + "/by_attribute");
    entry->second.get_latency = metrics::Metric<metrics::LatencyCounter>(*metrics_, path + "/get_latency");
  }
  return entry->second;
}

// Removes the type entry and then the VDb's map once each is empty. References to the entry and
// iterators to the VDb's map may be dangling afterwards, so callers finish with them first.
void SubscriptionsManager::EraseIfEmpty(VDbId vdb, const std::string& type) {
  auto types = vdb_id_to_type_subscriptions_.find(vdb);
  if (types == vdb_id_to_type_subscriptions_.end()) return;
  auto entry = types->second.find(type);
  if (entry != types->second.end() && entry->second.IsEmpty()) types->second.erase(entry);
  if (types->second.empty()) vdb_id_to_type_subscriptions_.erase(types);
}

// Adds to the index first and to the monitor's request set only once the index has accepted. An
// operation with two or more set fields is refused.
bool SubscriptionsManager::AddSubscription(const std::string& monitor_id, const std::string& type,
                                           const VelkDbObject& op_object, const VelkDbObject& value_object) {
  VDbId vdb = 0;
  if (!BoundVDb("AddSubscription", monitor_id, vdb)) return false;
  const google::protobuf::FieldDescriptor* field = nullptr;
  int fields = OperationFields(op_object, value_object, &field);
  Request request{type, op_object.body().value_or(""), value_object.body().value_or("")};
  SubscriptionsSharingType& entry = Entry(vdb, type);
  const uint64_t old_type = entry.by_type, old_attribute = entry.by_attribute;
  bool ok = true;
  // A missing message (-1) takes the same path as an operation without fields. emplace keeps an
  // existing entry, so by_type counts a monitor once however often it subscribes to the whole
  // type.
  if (fields <= 0) {
    if (entry.type_subscribers_.emplace(monitor_id, PredicateBytes{std::get<1>(request), std::get<2>(request)})
            .second) {
      ++entry.by_type;
    }
    OZN_LOG(OZN_INFO).put("Subscription on type for  monitor_id %s added", monitor_id.c_str());
  } else if (fields == 1) {
    // The attribute index is created before its own add can fail; a new one that stays empty is
    // removed again below.
    auto attribute = entry.attributes_.try_emplace(field->name()).first;
    ok = attribute->second.AddSubscription(monitor_id, *op_object.GetMessage(schema_), field,
                                           value_object.GetMessage(schema_), request, entry.by_attribute);
    if (ok) {
      OZN_LOG(OZN_INFO).put("Subscription on attribute %s for monitor_id %s added", field->name().c_str(),
                            monitor_id.c_str());
    } else if (attribute->second.IsEmpty()) {
      entry.attributes_.erase(attribute);
    }
  } else {
    SUB_FAILED().put("Add subscription for monitor id %s has morethan one field set", monitor_id.c_str());
    ok = false;
  }
  // Publishing must come before EraseIfEmpty, which can destroy `entry` along with its metric
  // handles.
  entry.Publish(old_type, old_attribute);
  if (!ok) {
    // Without this, a refused first subscription would leave an empty entry behind and empty()
    // would return false.
    EraseIfEmpty(vdb, type);
    return false;
  }
  monitor_id_to_type_statement_data_[monitor_id][type].subscriptions.insert(std::move(request));
  OZN_LOG(OZN_INFO).put("type %s monitor_id %s added for predicate", type.c_str(), monitor_id.c_str());
  return true;
}

// Both records are looked up before anything is changed, so a monitor or type unknown to either
// one is refused with the state intact.
bool SubscriptionsManager::DeleteSubscription(const std::string& monitor_id, const std::string& type,
                                              const VelkDbObject& op_object, const VelkDbObject& value_object) {
  VDbId vdb = 0;
  if (!BoundVDb("DeleteSubscription", monitor_id, vdb)) return false;
  auto types = vdb_id_to_type_subscriptions_.find(vdb);
  if (types == vdb_id_to_type_subscriptions_.end() || !types->second.count(type)) {
    SUB_FAILED().put("DeleteSubscription: no subscriptions found for monitor_id '%s'", monitor_id.c_str());
    return false;
  }
  auto statements = monitor_id_to_type_statement_data_.find(monitor_id);
  if (statements == monitor_id_to_type_statement_data_.end()) {
    SUB_FAILED().put("DeleteSubscription: monitor id %s not found in monitor_id_to_type_statement_data_",
                     monitor_id.c_str());
    return false;
  }
  auto data = statements->second.find(type);
  if (data == statements->second.end()) {
    SUB_FAILED().put("DeleteSubscription: monitor id %s does not have any subscriptions for object_type %s",
                     monitor_id.c_str(), type.c_str());
    return false;
  }
  const google::protobuf::FieldDescriptor* field = nullptr;
  int fields = OperationFields(op_object, value_object, &field);
  // The count() check above guarantees that the type is present, so operator[] does not insert
  // here.
  SubscriptionsSharingType& entry = types->second[type];
  // Will hold the request as it was stored, since that is the key to erase from the monitor's set.
  // A whole-type subscription is found by monitor id alone, so the caller's bytes need not equal
  // the stored ones.
  Request removed{type, "", ""};
  const uint64_t old_type = entry.by_type, old_attribute = entry.by_attribute;
  bool ok = false;
  if (fields <= 0) {
    auto found = entry.type_subscribers_.find(monitor_id);
    if (found == entry.type_subscribers_.end()) {
      VKD_LOG(OZN_ERROR, "VKD0009")
          .put("The DeleteMonitor operation failed because a monitor with monitor_id %s was not found",
               monitor_id.c_str());
      SUB_FAILED().put(fields < 0 ? "subscription on type %s for monitor id %s not  found"
                                  : "subscription on type %s for monitor id %s not found",
                       type.c_str(), monitor_id.c_str());
    } else {
      // Copy the stored bytes out before erase invalidates `found`.
      std::get<1>(removed) = found->second.op_msg;
      std::get<2>(removed) = found->second.value;
      entry.type_subscribers_.erase(found);
      --entry.by_type;
      ok = true;
    }
  } else if (fields == 1) {
    auto attribute = entry.attributes_.find(field->name());
    if (attribute == entry.attributes_.end()) {
      SUB_FAILED().put("DeleteSubscription: no subscriptions found for attribute '%s' in object_type '%s'",
                       field->name().c_str(), value_object.type().value_or("").c_str());
    } else {
      ok = attribute->second.DeleteSubscription(monitor_id, *op_object.GetMessage(schema_), field,
                                                value_object.GetMessage(schema_), removed, entry.by_attribute);
      if (ok && attribute->second.IsEmpty()) entry.attributes_.erase(attribute);
    }
  } else {
    SUB_FAILED().put("Delete subscription for monitor id %s has morethan one field set", monitor_id.c_str());
  }
  entry.Publish(old_type, old_attribute);
  if (!ok) {
    SUB_FAILED().put("DeleteSubscription: Failed to delete subscription for monitor_id %s operation %s operand %s",
                     monitor_id.c_str(), TextOf(op_object).c_str(), TextOf(value_object).c_str());
    return false;
  }
  EraseIfEmpty(vdb, type);
  // The index has already changed by now, so a request missing from the set is logged but the
  // delete still returns true.
  if (!data->second.subscriptions.erase(removed)) {
    SUB_FAILED().put("DeleteSubscription: operation %s operand %s not found formonitor_id %s in "
                     "monitor_id_to_type_statement_data_",
                     std::get<1>(removed).c_str(), std::get<2>(removed).c_str(), monitor_id.c_str());
  }
  // Dropping the type's data also drops its statement and old-values flag. `data` is invalid after
  // this line; only `statements` may be used.
  if (data->second.subscriptions.empty()) statements->second.erase(data);
  if (statements->second.empty()) monitor_id_to_type_statement_data_.erase(statements);
  return true;
}

// Adds to `requests` without clearing it, so the logged count includes whatever the caller had
// already put there.
void SubscriptionsManager::GetSubscriptions(const std::string& monitor_id, std::set<Request>& requests) const {
  auto it = monitor_id_to_type_statement_data_.find(monitor_id);
  if (it == monitor_id_to_type_statement_data_.end()) return;
  for (const auto& [type, data] : it->second) requests.insert(data.subscriptions.begin(), data.subscriptions.end());
  VKD_DEBUG().put("%lu subscriptions for monitor_id %s found", static_cast<unsigned long>(requests.size()),
                  monitor_id.c_str());
}

void SubscriptionsManager::DeleteSubscriptions(const std::string& monitor_id, const std::string& type) {
  // Works on a copy, because DeleteSubscription erases from the sets being listed and may remove
  // the monitor's whole entry.
  std::set<Request> requests;
  GetSubscriptions(monitor_id, requests);
  for (const auto& [request_type, op, value] : requests) {
    if (!type.empty() && request_type != type) continue;
    if (schema_.FindMessageTypeByName(request_type) == nullptr) {
      VKD_LOG(OZN_ERROR, "VKD0204").put("Unknown object type %s", request_type.c_str());
      continue;
    }
    // The objects are rebuilt from the stored bytes with an empty id, and the operation's type
    // name is derived from the object type.
    DeleteSubscription(monitor_id, request_type, VelkDbObject(Schema::GetOpMsgTypeName(request_type), "", op),
                       VelkDbObject(request_type, "", value));
  }
  VDbId vdb = 0;
  // The binding is released only for an empty `type`, and only after the loop, because
  // DeleteSubscription needs it to find the VDb.
  if (!type.empty() || !GetMonitorVDbId(monitor_id, vdb)) return;
  auto set = vdb_id_to_monitor_ids_.find(vdb);
  if (set == vdb_id_to_monitor_ids_.end()) {
    VKD_LOG(OZN_ERROR, "VKD0305")
        .put("DeleteSubscriptions: Unable to find vdb_id for monitor_id '%s'", monitor_id.c_str());
    return;
  }
  set->second.erase(monitor_id);
  if (set->second.empty()) vdb_id_to_monitor_ids_.erase(set);
  monitor_id_to_vdb_id_.erase(monitor_id);
}

// Collects the union over all the given VDbs; an object without a type matches nothing. VDbs or
// types without subscribers are skipped, and a body that does not parse is passed on as null,
// which Lookup accepts.
void SubscriptionsManager::MatchTypeSubscriptions(const VelkDbObject& object, const VDbSet& vdb_ids,
                                                  std::unordered_set<std::string>& monitors) const {
  if (!object.type()) return;
  for (VDbId vdb : vdb_ids) {
    auto types = vdb_id_to_type_subscriptions_.find(vdb);
    if (types == vdb_id_to_type_subscriptions_.end()) continue;
    auto subscribers = types->second.find(*object.type());
    if (subscribers == types->second.end()) continue;
    subscribers->second.Lookup(object.GetMessage(schema_), monitors);
  }
}

}  // namespace ozn::velkdb
