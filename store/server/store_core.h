// The write path below the store's RPC services: transaction ids kept across
// restarts, the commit of one transaction (objects and log units in one
// batch), the size-bounded transaction log and the object statistics.
//
// Used from one thread at a time; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"
#include "store/server/db_access.h"
#include "store/server/object.h"
#include "store/server/update_log.h"
#include "store/server/updates_builder.h"

namespace ozn::velkdb {

class Schema;

inline constexpr uint64_t kDefaultTxnLogSize = 10485760;

// Number of objects and their total size per object type.
class ObjectStatsMaintainer {
 public:
  using Counter = metrics::Metric<metrics::UnitCounter>;
  struct TypeMetrics {
    Counter objects;
    Counter total_size;
  };

  // Without a registry the counters live here only.
  explicit ObjectStatsMaintainer(metrics::MetricRegistry* registry);

  TypeMetrics& GetTypeMetrics(const std::string& type);
  void AddObject(const std::string& type, uint64_t size);
  void RemoveObject(const std::string& type, uint64_t size);
  // Current values, for tests and reports.
  std::pair<int64_t, int64_t> Get(const std::string& type);

 private:
  metrics::MetricRegistry* registry_;
  std::unique_ptr<metrics::MetricRegistry> own_;
  std::unordered_map<std::string, TypeMetrics> types_;
};

class StoreCore {
 public:
  StoreCore(const Schema& schema, DbAccess& db, uint64_t max_log_size, metrics::MetricRegistry* metrics);

  // Start-up: the last transaction id, the log size and the statistics from
  // the open database. Fails on a stored transaction id that is not a
  // number, or on a database error: ids must never run backwards.
  Status Recover();

  // False when the new id could not be persisted; the id is handed out all
  // the same and the counter moves on.
  bool GetNextTxnId(uint64_t* out);

  // Builds the transaction, logs it, trims the log and writes everything in
  // one batch (synchronously when `sync`). `new_log_bytes` gets the size of
  // the transaction's units.
  Status CommitTransaction(bool sync, UpdatesBuilder& builder, VelkDbUpdateLog::Transaction& txn,
                           metrics::LatencyCounter* build_latency, ObjectChanges& updated,
                           ObjectChanges& deleted, uint64_t* new_log_bytes = nullptr);

  // Logs the transaction and writes `puts` and `deletes` with its log units
  // in one batch; the log size follows only a written batch.
  Status CommitRecords(VelkDbUpdateLog::Transaction& txn, std::vector<KeyValue>& puts,
                       std::vector<std::string>& deletes, bool sync, uint64_t* new_log_bytes = nullptr);

  // Adds the transaction's units to `puts` and the oldest records that must
  // go to make room to `deletes`; `log_size` is the log size in and out.
  Status ComputeTxnLogUpdates(VelkDbUpdateLog::Transaction& txn, uint64_t& log_size,
                              std::vector<KeyValue>& puts, std::vector<std::string>& deletes,
                              uint64_t* new_size);
  // Queues the units of the log record under `it` for deletion; `queued` gets
  // their bytes. A record with units missing is dropped as far as it exists.
  Status CollectOldestTxnLogRecord(DbAccess::Iterator& it, std::vector<std::string>& deletes,
                                   uint64_t& queued);

  void UpdateStatistics(const ObjectChanges& updated, const ObjectChanges& deleted);

  uint64_t txn_id() const { return txn_id_; }
  uint64_t current_log_size() const { return current_log_size_; }
  uint64_t max_log_size() const { return max_log_size_; }
  ObjectStatsMaintainer& stats() { return stats_; }

 private:
  Status InitTxnId();
  Status ComputeLogSize();
  void ComputeStatistics();

  const Schema& schema_;
  DbAccess& db_;
  uint64_t txn_id_ = 0;
  uint64_t current_log_size_ = 0;
  uint64_t max_log_size_;
  ObjectStatsMaintainer stats_;
  metrics::Metric<metrics::LatencyCounter> log_latency_;
};

}  // namespace ozn::velkdb
