// The store's one door to its LevelDB database: open (with repair), reads
// through consistent snapshots, prefix reads, iterators and atomic batches.
// Keys and values are opaque bytes here (their layout is in codec.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"

namespace ozn::velkdb {

// The store's metrics live below this path.
inline constexpr char kMetricRoot[] = "/ozn/velkdb/";

struct DbStatus {
  enum Code : int32_t { OK = 0, NOT_FOUND = 1, NOT_OPEN = 2, CORRUPTION = 3, IO_ERROR = 4, OTHER = 5 };
  int32_t code = OK;
  std::string message;

  bool ok() const { return code == OK; }
  static DbStatus From(const leveldb::Status& status);
};

using KeyValue = std::pair<std::string, std::string>;

class DbAccess {
 public:
  class Snapshot {
   public:
    Snapshot(std::shared_ptr<leveldb::DB> db);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    const leveldb::Snapshot* get() const { return snapshot_; }

   private:
    std::shared_ptr<leveldb::DB> db_;
    const leveldb::Snapshot* snapshot_;
  };
  using DbSnapshotPtr = std::shared_ptr<Snapshot>;

  class Iterator {
   public:
    Iterator(std::shared_ptr<leveldb::DB> db, DbSnapshotPtr snapshot);
    ~Iterator();
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    void Seek(std::string_view key) { it_->Seek(leveldb::Slice(key.data(), key.size())); }
    void Next() { it_->Next(); }
    void Prev() { it_->Prev(); }
    void SeekToLast() { it_->SeekToLast(); }
    bool Valid() const { return it_->Valid(); }
    std::string key() const { return it_->key().ToString(); }
    std::string value() const { return it_->value().ToString(); }
    std::string_view key_view() const { return {it_->key().data(), it_->key().size()}; }
    std::string_view value_view() const { return {it_->value().data(), it_->value().size()}; }

   private:
    std::shared_ptr<leveldb::DB> db_;
    DbSnapshotPtr snapshot_;
    std::unique_ptr<leveldb::Iterator> it_;
  };
  using IteratorPtr = std::shared_ptr<Iterator>;

  // `metrics` may be null (no latency metrics are kept then).
  explicit DbAccess(metrics::MetricRegistry* metrics);
  ~DbAccess();
  DbAccess(const DbAccess&) = delete;
  DbAccess& operator=(const DbAccess&) = delete;

  DbStatus Open(const std::string& directory);
  bool Close();
  bool is_open() const { return db_ != nullptr; }

  DbStatus Get(const leveldb::Snapshot* snapshot, const std::vector<std::string>& keys,
               std::vector<std::string>& values);
  DbStatus Get(const DbSnapshotPtr& snapshot, std::string_view key, std::string& value);
  DbSnapshotPtr GetSnapshot();
  DbStatus PrefixFilter(const leveldb::Snapshot* snapshot, std::string_view prefix,
                        std::vector<KeyValue>& records);
  DbStatus PrefixFilter(const DbSnapshotPtr& snapshot, std::string_view prefix,
                        std::vector<KeyValue>& records);
  // Null without an open database.
  IteratorPtr NewIterator();
  // Over `snapshot` (a new one when null); null without an open database.
  IteratorPtr NewIterator(const DbSnapshotPtr& snapshot);

  DbStatus WriteTxn(const std::vector<KeyValue>& puts, const std::vector<std::string>& deletes,
                    bool sync);
  // Result per record: 0 new, 1 changed, 2 equal (not written).
  DbStatus Put(const std::vector<KeyValue>& records, bool sync, std::vector<int>& results);
  // Records are (key, expected value). Result per record: 0 deleted,
  // 1 absent, 2 stored value differs from a non-empty expected one (kept).
  DbStatus Delete(const std::vector<KeyValue>& records, bool sync, std::vector<int>& results);
  DbStatus DeleteByPrefixes(std::vector<std::string> prefixes, bool sync);
  DbStatus ComputeReturnValuesForPut(const std::vector<KeyValue>& records,
                                     std::vector<KeyValue>& to_write, std::vector<int>& results,
                                     std::vector<std::string>& values);
  DbStatus ComputeReturnValuesForDelete(const std::vector<KeyValue>& records,
                                        std::vector<std::string>& to_delete,
                                        std::vector<int>& results, std::vector<std::string>& values);
  DbStatus Write(leveldb::WriteBatch& batch, bool sync);

  // Makes every write that has returned durable, like a synced write would,
  // but without a write of its own: it syncs the database log files written
  // since the last call, so it does not wait in the database's writer queue
  // and writes go on while it runs. Safe from any thread while the database
  // is open.
  DbStatus SyncLog();

  // The log files the database writes, kept open for syncing (db_access.cc).
  class LogFiles;

 private:
  using Latency = metrics::Metric<metrics::LatencyCounter>;
  static Latency MakeLatency(metrics::MetricRegistry* registry, const std::string& path);

  std::shared_ptr<LogFiles> logs_;
  std::shared_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_options_;
  metrics::MetricRegistry* registry_;
  Latency get_latency_;
  Latency get_matching_set_latency_;
  Latency prefix_filter_latency_;
  Latency range_scan_latency_;
  Latency write_txn_latency_;
};

}  // namespace ozn::velkdb
