// Which monitors must hear of an object: per VDb and object type, the
// monitors subscribed to the whole type and the attribute predicate indexes
// (attribute_index.h); per monitor and type, its statement
// (select bytes, include-old-values flag) and the subscriptions it holds.
// Used from one thread at a time; failures are logged and return false.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "store/server/attribute_index.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"
#include "store/server/codec.h"
#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

class SubscriptionsManager {
 public:
  // (object type name, operation bytes, value bytes) of one subscription.
  using Request = std::tuple<std::string, std::string, std::string>;

  // `metrics` may be null (no metrics are kept then).
  explicit SubscriptionsManager(const Schema& schema, metrics::MetricRegistry* metrics = nullptr);

  void AddMonitor(const std::string& monitor_id, VDbId vdb_id);
  bool GetMonitorVDbId(const std::string& monitor_id, VDbId& vdb_id) const;
  void GetMonitorsOfVDb(VDbId vdb_id, std::unordered_set<std::string>& monitors) const;

  void SetTypeStatement(const std::string& monitor_id, const std::string& type, std::string statement);
  void SetIncludeOldValues(const std::string& monitor_id, const std::string& type, bool flag);
  bool HasTypeStatement(const std::string& monitor_id, const std::string& type) const;
  bool IncludeOldValues(const std::string& monitor_id, const std::string& type) const;
  std::string GetTypeStatement(const std::string& monitor_id, const std::string& type) const;

  // A subscription whose operation names no attribute covers the whole type;
  // one naming one attribute is a predicate on it.
  bool AddSubscription(const std::string& monitor_id, const std::string& type, const VelkDbObject& op_object,
                       const VelkDbObject& value_object);
  bool DeleteSubscription(const std::string& monitor_id, const std::string& type, const VelkDbObject& op_object,
                          const VelkDbObject& value_object);
  void GetSubscriptions(const std::string& monitor_id, std::set<Request>& requests) const;
  // One type's subscriptions, or, for an empty type, all and the VDb binding.
  void DeleteSubscriptions(const std::string& monitor_id, const std::string& type);

  // No subscription of any monitor: nothing can match.
  bool empty() const { return vdb_id_to_type_subscriptions_.empty(); }
  void MatchTypeSubscriptions(const VelkDbObject& object, const VDbSet& vdb_ids,
                              std::unordered_set<std::string>& monitors) const;

 private:
  struct TypeStatementData {
    std::string statement;
    bool include_old_values = false;
    std::set<Request> subscriptions;
  };
  // Subscriptions of one VDb and type.
  struct SubscriptionsSharingType {
    MonitorTable type_subscribers_;
    std::unordered_map<std::string, SubscriptionsSharingAttribute> attributes_;
    uint64_t by_type = 0;
    uint64_t by_attribute = 0;
    metrics::Metric<metrics::UnitCounter> by_type_metric;
    metrics::Metric<metrics::UnitCounter> by_attribute_metric;
    metrics::Metric<metrics::LatencyCounter> get_latency;
    // Brings the published counts to the entry's own.
    void Publish(uint64_t old_type, uint64_t old_attribute);
    bool IsEmpty() const { return type_subscribers_.empty() && attributes_.empty(); }
    void Lookup(const google::protobuf::Message* message, std::unordered_set<std::string>& monitors) const;
  };

  // The monitor's VDb; logs the refusal of `operation` when it has none.
  bool BoundVDb(const char* operation, const std::string& monitor_id, VDbId& vdb) const;
  // Set fields of the operation message, -1 when either message is missing.
  int OperationFields(const VelkDbObject& op_object, const VelkDbObject& value_object,
                      const google::protobuf::FieldDescriptor** field) const;
  void EraseIfEmpty(VDbId vdb, const std::string& type);
  // Text format of the parsed message; empty when it does not parse.
  std::string TextOf(const VelkDbObject& object) const;

  SubscriptionsSharingType& Entry(VDbId vdb, const std::string& type);

  const Schema& schema_;
  metrics::MetricRegistry* metrics_;
  std::unordered_map<VDbId, std::unordered_map<std::string, SubscriptionsSharingType>> vdb_id_to_type_subscriptions_;
  std::unordered_map<std::string, std::unordered_map<std::string, TypeStatementData>>
      monitor_id_to_type_statement_data_;
  std::unordered_map<std::string, VDbId> monitor_id_to_vdb_id_;
  std::unordered_map<VDbId, std::unordered_set<std::string>> vdb_id_to_monitor_ids_;
};

}  // namespace ozn::velkdb
