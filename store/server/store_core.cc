/*
 * Hands out transaction ids, commits each transaction together with its log units, and keeps the
 * log within a byte limit by dropping the oldest records. Recover must run on the open database
 * before ids are taken or commits made, as it sets the id counter and the log size the rest builds
 * on. A commit goes from CommitTransaction through CommitRecords to ComputeTxnLogUpdates, which
 * adds log changes to the same puts and deletes, so that one batch holds them all. Statistics are
 * apart from this: the commit does not touch them, and UpdateStatistics has to be called with its
 * change lists.
 */
#include "store/server/store_core.h"

#include <charconv>

#include "store/server/codec.h"
#include "store/server/log.h"
#include "store/server/schema.h"

namespace ozn::velkdb {

namespace {

// The bare prefix sorts before every longer key that begins with it, so a seek to it lands on the
// oldest log unit.
const std::string kTxnLogStart(1, kTxnLogPrefix);
const std::string kLastTxnId(1, kLastTxnIdKey);

bool IsLogKey(std::string_view key) { return !key.empty() && key[0] == kTxnLogPrefix; }

// Transaction id and unit count of a log key; false when malformed.
bool ParseLogKey(std::string_view key, uint64_t& txn_id, uint64_t& units) {
  // A log key is the prefix byte, the ordered transaction id, then the varint unit count; what
  // follows the count is not read. `n` is the number of bytes the id took: with n = 2 the count
  // starts at offset 3.
  if (!IsLogKey(key)) return false;
  uint32_t n = 0, m = 0;
  txn_id = DecodeOrderedInt(3, key.substr(1), n);
  if (n == 0) return false;
  units = DecodeVarint(key.substr(1 + n), m);
  // A count of 0 is malformed too: CollectOldestTxnLogRecord would take no unit for it, and
  // trimming would stop at that key.
  return m != 0 && units != 0;
}

int64_t LastValue(const ObjectStatsMaintainer::Counter& counter) {
  return static_cast<int64_t>(
      counter->current_data().template as<metrics::aggregation::value_last>().last);
}

}  // namespace

ObjectStatsMaintainer::ObjectStatsMaintainer(metrics::MetricRegistry* registry) : registry_(registry) {
  if (registry_ == nullptr) {
    own_ = std::make_unique<metrics::MetricRegistry>();
    registry_ = own_.get();
  }
}

// Creates the type's metrics on first use, also when asked through Get. The returned reference
// survives later insertions, since an unordered_map does not move its elements.
ObjectStatsMaintainer::TypeMetrics& ObjectStatsMaintainer::GetTypeMetrics(const std::string& type) {
  auto it = types_.find(type);
  if (it != types_.end()) return it->second;
  const std::string base = kMetricRoot + std::string("server/obj_stats/by_type/") + type;
  TypeMetrics metrics{Counter(*registry_, base + "/num_of_objects"),
                      Counter(*registry_, base + "/total_size", std::string("bytes"))};
  return types_.emplace(type, std::move(metrics)).first->second;
}

void ObjectStatsMaintainer::AddObject(const std::string& type, uint64_t size) {
  TypeMetrics& m = GetTypeMetrics(type);
  ++*m.objects;
  // The new total is computed from the last value and then stored, two steps that rely on use from
  // one thread at a time.
  m.total_size->update(static_cast<unsigned long>(LastValue(m.total_size) + static_cast<int64_t>(size)));
}

void ObjectStatsMaintainer::RemoveObject(const std::string& type, uint64_t size) {
  TypeMetrics& m = GetTypeMetrics(type);
  --*m.objects;
  *m.total_size -= size;
}

std::pair<int64_t, int64_t> ObjectStatsMaintainer::Get(const std::string& type) {
  TypeMetrics& m = GetTypeMetrics(type);
  return {LastValue(m.objects), LastValue(m.total_size)};
}

StoreCore::StoreCore(const Schema& schema, DbAccess& db, uint64_t max_log_size,
                     metrics::MetricRegistry* metrics)
    : schema_(schema), db_(db), max_log_size_(max_log_size), stats_(metrics) {
  if (metrics != nullptr) {
    log_latency_ = metrics::Metric<metrics::LatencyCounter>(
        *metrics, kMetricRoot + std::string("server/latency/transaction/log/process"));
  }
}

// The id and the log size are reset before they are read, but the statistics are added to the
// counters as they stand, so this expects a newly built object; a second run would count the
// stored objects twice.
Status StoreCore::Recover() {
  Status status = InitTxnId();
  if (!status.ok()) return status;
  status = ComputeLogSize();
  if (!status.ok()) return status;
  ComputeStatistics();
  return {};
}

// Takes the larger of the stored id and the id of the newest log record. With 41 stored and 43 in
// the log, the counter becomes 43 and the next id handed out is 44.
Status StoreCore::InitTxnId() {
  txn_id_ = 0;
  std::string text;
  DbStatus read = db_.Get(db_.GetSnapshot(), kLastTxnId, text);
  bool have_record = read.ok();
  if (read.ok()) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12x" leaves `end` before the end of the text, a value
    // beyond 64 bits sets `error`, and an empty text is refused as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      // Restarting at 1 would reuse ids that clients have seen and would file
      // new log records in front of the old ones, where trimming takes them
      // first.
      VKD_LOG(OZN_ERROR, "VKD0005").put("Transaction id %s is not a valid integer", text.c_str());
      return {Status::DATA_LOSS, "Transaction id " + text + " is not a valid integer"};
    }
    txn_id_ = value;
  } else if (read.code != DbStatus::NOT_FOUND) {
    VKD_LOG(OZN_ERROR, "VKD0005")
        .put("DbAccess error in VelkDbServer::InitTxnId(): %s.", read.message.c_str());
    return LevelDbStatusText(read);
  }
  // The id record is written apart from the transactions, without sync, so
  // the newest log record may be ahead of it (or be all that is left).
  DbAccess::IteratorPtr it = db_.NewIterator();
  if (!it) return {Status::FAILED_PRECONDITION, "No open database"};
  // Relies on log keys sorting directly before the id record: one step back from it is the newest
  // log unit. If no key is at or after the record's place, the last key of the database is taken
  // instead. Should that be no log key, ParseLogKey rejects it.
  it->Seek(kLastTxnId);
  if (it->Valid()) {
    it->Prev();
  } else {
    it->SeekToLast();
  }
  uint64_t logged = 0, units = 0;
  if (it->Valid() && ParseLogKey(it->key_view(), logged, units) && logged > txn_id_) {
    OZN_LOG(OZN_INFO).put("Last transaction id %lu taken from the transaction log (stored: %s)",
                          static_cast<unsigned long>(logged), have_record ? text.c_str() : "none");
    txn_id_ = logged;
  } else if (!have_record) {
    OZN_LOG(OZN_INFO).put("DbAccess error in VelkDbServer::InitTxnId(): %s. txn_id_ set to 0.",
                          read.message.c_str());
  }
  return {};
}

Status StoreCore::ComputeLogSize() {
  current_log_size_ = 0;
  DbAccess::IteratorPtr it = db_.NewIterator();
  if (!it) return {Status::FAILED_PRECONDITION, "No open database"};
  for (it->Seek(kTxnLogStart); it->Valid() && IsLogKey(it->key_view()); it->Next()) {
    // Key and value bytes both count, the same measure that ComputeTxnLogUpdates adds and
    // CollectOldestTxnLogRecord subtracts; a different one would let the size drift from the log.
    current_log_size_ += it->key_view().size() + it->value_view().size();
  }
  OZN_LOG(OZN_INFO).put("Size of transaction-log found: %lu bytes", static_cast<unsigned long>(current_log_size_));
  return {};
}

void StoreCore::ComputeStatistics() {
  DbAccess::IteratorPtr it = db_.NewIterator();
  if (!it) return;
  const std::string start(1, kObjectPrefix);
  for (it->Seek(start); it->Valid() && it->key_view()[0] == kObjectPrefix; it->Next()) {
    std::string type;
    if (!DecodeObjectKey(schema_, it->key_view(), &type, nullptr, nullptr) || type.empty()) continue;
    size_t size = it->value_view().size();
    // The first byte of a stored value is not counted, so 101 bytes count as 100. The test for 0
    // keeps an empty value from wrapping round to a huge size.
    stats_.AddObject(type, size == 0 ? 0 : size - 1);
  }
}

bool StoreCore::GetNextTxnId(uint64_t* out) {
  // Tested before the counter moves, so a null pointer uses up no id.
  if (out == nullptr) return false;
  *out = ++txn_id_;
  // Always a new value: written without reading the old one back first.
  leveldb::WriteBatch batch;
  batch.Put(kLastTxnId, std::to_string(txn_id_));
  DbStatus status = db_.Write(batch, false);
  if (!status.ok()) {
    OZN_LOG(OZN_INFO).put("DbAccess error in VelkDbServer::GetNextTxnId(): %s. txn_id_ not persisted to db.",
                          status.message.c_str());
    return false;
  }
  return true;
}

Status StoreCore::CommitTransaction(bool sync, UpdatesBuilder& builder, VelkDbUpdateLog::Transaction& txn,
                                    metrics::LatencyCounter* build_latency, ObjectChanges& updated,
                                    ObjectChanges& deleted, uint64_t* new_log_bytes) {
  std::vector<KeyValue> puts;
  std::vector<std::string> deletes;
  ObjectChanges idempotent;
  Status status = builder.Build(puts, deletes, updated, idempotent, deleted, build_latency);
  if (!status.ok()) return status;
  // The changes must be in `txn` before CommitRecords, which turns it into log units. Idempotent
  // changes are logged as well but not handed back to the caller.
  AddTransactionUpdates(txn, TransactionUpdateRecord::UPDATED, updated);
  AddTransactionUpdates(txn, TransactionUpdateRecord::IDEMPOTENT, idempotent);
  AddTransactionUpdates(txn, TransactionUpdateRecord::DELETED, deleted);
  return CommitRecords(txn, puts, deletes, sync, new_log_bytes);
}

Status StoreCore::CommitRecords(VelkDbUpdateLog::Transaction& txn, std::vector<KeyValue>& puts,
                                std::vector<std::string>& deletes, bool sync, uint64_t* new_log_bytes) {
  // Works on a copy, so a failure on the way leaves the member as it was. `puts` and `deletes`
  // come back with the log's entries added and should not be committed a second time.
  uint64_t log_size = current_log_size_;
  uint64_t new_size = 0;
  Status status = ComputeTxnLogUpdates(txn, log_size, puts, deletes, &new_size);
  if (new_log_bytes != nullptr) *new_log_bytes = new_size;
  if (!status.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0501").put("Computing transaction log updates failed.");
    return status;
  }
  DbStatus written = db_.WriteTxn(puts, deletes, sync);
  // The size follows the database: a batch that was not written changed
  // nothing.
  if (written.ok()) current_log_size_ = log_size;
  return LevelDbStatusText(written);
}

// Builds the new record, then queues the oldest records until it fits. With a limit of 1000, a log
// of 900 and a new record of 250, dropping records of 100 and 80 gives 720, and 720 + 250 = 970
// fits and becomes the new size.
Status StoreCore::ComputeTxnLogUpdates(VelkDbUpdateLog::Transaction& txn, uint64_t& log_size,
                                       std::vector<KeyValue>& puts, std::vector<std::string>& deletes,
                                       uint64_t* new_size_out) {
  metrics::LatencyStopwatch timer(log_latency_.get());
  std::vector<std::string> units;
  BuildTransactionLogUnit(txn, units);
  std::vector<KeyValue> records;
  uint64_t new_size = 0;
  for (size_t k = 0; k < units.size(); ++k) {
    // Each key carries the record's unit count, which lets trimming know how many units belong
    // together.
    std::string key = TxnLogKey(txn.transaction_id, units.size(), k);
    // A key of the prefix alone is taken to mean that the id could not be encoded. The return
    // comes before anything is queued, so `puts` and `deletes` are unchanged.
    if (key.size() == 1) return {Status::INTERNAL, "Transaction id out of range"};
    new_size += key.size() + units[k].size();
    records.emplace_back(std::move(key), std::move(units[k]));
  }
  if (new_size_out != nullptr) *new_size_out = new_size;
  VKD_DEBUG().put("Txlog size is %lu bytes. Log size if it is included:%lu bytes.",
                  static_cast<unsigned long>(log_size), static_cast<unsigned long>(log_size + new_size));
  if (log_size + new_size > max_log_size_) {
    DbAccess::IteratorPtr it = db_.NewIterator();
    if (!it) return {Status::FAILED_PRECONDITION, "No open database"};
    it->Seek(kTxnLogStart);
    while (log_size + new_size > max_log_size_ && it->Valid()) {
      uint64_t queued = 0;
      Status status = CollectOldestTxnLogRecord(*it, deletes, queued);
      if (!status.ok()) return status;
      // Nothing queued means that the iterator has left the log keys; without the break the loop
      // would not end while other keys follow.
      if (queued == 0) break;
      // Bounded by the current value, since an unsigned subtraction below zero would wrap and make
      // the log look enormous.
      log_size -= std::min(queued, log_size);
    }
  }
  // A record above the limit by itself, say 1200 with a limit of 1000, empties the log and is not
  // logged. The status is still OK, so the transaction's objects are written without a log record.
  if (log_size + new_size <= max_log_size_) {
    for (auto& record : records) puts.push_back(std::move(record));
    log_size += new_size;
  } else {
    OZN_LOG(OZN_INFO).put(
        "Current transaction's log record is too large to be accommodated in the log. Performing a complete log "
        "cleanup; All old transaction log records will be deleted.");
  }
  return {};
}

// Leaves the iterator on the first key it did not queue, so the next call goes on with the
// following record. OK with `queued` at 0 means there is no log key under the iterator.
Status StoreCore::CollectOldestTxnLogRecord(DbAccess::Iterator& it, std::vector<std::string>& deletes,
                                            uint64_t& queued) {
  queued = 0;
  if (!it.Valid() || !IsLogKey(it.key_view())) return {};
  uint64_t txn_id = 0, units = 0;
  if (!ParseLogKey(it.key_view(), txn_id, units)) {
    VKD_LOG(OZN_ERROR, "VKD0501").put("Dropping a transaction-log unit whose key cannot be read");
    queued += it.key_view().size() + it.value_view().size();
    deletes.push_back(it.key());
    it.Next();
    return {};
  }
  uint64_t found = 0;
  // Units are taken while they belong to this record: when some are missing
  // the rest of it still goes, and the next record stays whole. A damaged
  // record must not stop every later commit that needs room in the log.
  while (found < units && it.Valid()) {
    uint64_t id = 0, count = 0;
    // If one of three units is lost, the third pass meets another id or a key outside the log and
    // stops with `found` at 2.
    if (!ParseLogKey(it.key_view(), id, count) || id != txn_id) break;
    queued += it.key_view().size() + it.value_view().size();
    deletes.push_back(it.key());
    it.Next();
    ++found;
  }
  if (found < units) {
    VKD_LOG(OZN_ERROR, "VKD0501")
        .put("Transaction-log record %lu lacks units (%lu of %lu found); dropping what exists of it",
             static_cast<unsigned long>(txn_id), static_cast<unsigned long>(found),
             static_cast<unsigned long>(units));
  }
  return {};
}

// An update removes the old object and adds the new one: under one id, a change from 100 to 130
// bytes leaves the count alone and raises the size by 30. An object without a type is skipped, so
// a change with no old type only adds.
void StoreCore::UpdateStatistics(const ObjectChanges& updated, const ObjectChanges& deleted) {
  for (const ObjectChange& change : updated) {
    size_t n = change.vdb_ids.size();
    if (change.old_object.type()) {
      stats_.RemoveObject(*change.old_object.type(), change.old_object.body_size() * n);
    }
    if (change.new_object.type()) {
      stats_.AddObject(*change.new_object.type(), change.new_object.body_size() * n);
    }
  }
  for (const ObjectChange& change : deleted) {
    if (change.old_object.type()) {
      stats_.RemoveObject(*change.old_object.type(), change.old_object.body_size() * change.vdb_ids.size());
    }
  }
}

}  // namespace ozn::velkdb
