/*
 * Wraps one LevelDB database: it opens it, with repair or re-creation after corruption, reads keys
 * and prefixes from snapshots, and applies puts and deletes as atomic batches. The batches go
 * through Write(), which ends the process on an I/O error. A write made without sync can be made
 * durable later by SyncLog(), which syncs the log files that the environment noted while LevelDB
 * created them. Open() has to succeed first; until then the operations log an error and return
 * NOT_OPEN, null or false. Snapshots and iterators share ownership of the database and so may
 * outlive Close().
 */
#include "store/server/db_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <leveldb/env.h>
#include <leveldb/options.h>

#include "store/server/log.h"

namespace ozn::velkdb {

namespace {

// A null snapshot makes LevelDB read the state current at the time of the call.
leveldb::ReadOptions ReadOptions(const leveldb::Snapshot* snapshot) {
  leveldb::ReadOptions options;
  options.verify_checksums = false;
  options.fill_cache = true;
  options.snapshot = snapshot;
  return options;
}

// The slice only points at the bytes, so they must outlive its use.
leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

bool StartsWith(const leveldb::Slice& key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::string_view(key.data(), prefix.size()) == prefix;
}

// Callers that return a pointer use this for the log message alone and drop the status.
DbStatus NotOpen(const char* operation) {
  VKD_LOG(OZN_ERROR, "VKD0102").put("%s called when there is no open database", operation);
  return {DbStatus::NOT_OPEN, {}};
}

// Records the time until it goes out of scope; nothing without a metric.
class LatencyTimer {
 public:
  explicit LatencyTimer(metrics::LatencyCounter* counter) : stopwatch_(counter) {}

 private:
  metrics::LatencyStopwatch stopwatch_;
};

// "000123.log": a write-ahead log file of the database.
bool IsLogFile(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  constexpr std::string_view suffix = ".log";
  // The name must be longer than the suffix, or ".log" alone would pass the digit check below with
  // no digits to look at.
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return std::all_of(name.begin(), name.end() - suffix.size(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// LevelDB hands each write's log record to the kernel before the write
// returns; a sync of the log file made after that makes the write durable.
// The files are opened here a second time, read-only, so that they can be
// synced without the database's own (single-threaded) file objects. A log
// replaced by a newer one is synced once more before it is let go: writes
// made shortly before the switch may still be unsynced in it.
class DbAccess::LogFiles {
 public:
  // The path must exist already, as the open does not create it. A failed open is kept in the list
  // with its errno instead of being dropped; otherwise Sync() would report success with that log
  // left out.
  void Add(const std::string& path) {
    auto file = std::make_shared<File>();
    file->path = path;
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) file->error = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(std::move(file));
  }

  // NotSupported when a log could not be opened for syncing.
  leveldb::Status Sync() {
    // Works on a copy of the list so that the mutex is not held during the disk syncs; Add(),
    // called while LevelDB creates a log, would otherwise wait for them.
    std::vector<std::shared_ptr<File>> files;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      files = files_;
    }
    // Not OK, since nothing was synced: SyncLog() answers this status with a synced write.
    if (files.empty()) return leveldb::Status::NotSupported("no database log to sync");
    // Oldest log first. A failure returns before the list is shortened, so the next call syncs the
    // same files again.
    for (const auto& file : files) {
      if (file->fd < 0) return leveldb::Status::NotSupported(file->path, std::strerror(file->error));
      if (::fdatasync(file->fd) != 0) return leveldb::Status::IOError(file->path, std::strerror(errno));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // All but the newest synced file are done with; the newest may still be
    // written to, and files added meanwhile were not synced yet.
    files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(files.size() - 1));
    return leveldb::Status::OK();
  }

 private:
  struct File {
    std::string path;
    int fd = -1;
    // The errno of a failed open, kept for the message of a later Sync().
    int error = 0;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<File>> files_;
};

namespace {

// Tells the log files apart from the database's other files as LevelDB
// creates them.
class LogTrackingEnv : public leveldb::EnvWrapper {
 public:
  explicit LogTrackingEnv(std::shared_ptr<DbAccess::LogFiles> logs)
      : EnvWrapper(leveldb::Env::Default()), logs_(std::move(logs)) {}

  leveldb::Status NewWritableFile(const std::string& path, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewWritableFile(path, result);
    // Only after LevelDB has created the file is there something for Add() to open.
    if (status.ok() && IsLogFile(path)) logs_->Add(path);
    return status;
  }

  // LevelDB opens an existing log this way when it goes on writing to it instead of starting a new
  // one, so this path has to be tracked too.
  leveldb::Status NewAppendableFile(const std::string& path, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewAppendableFile(path, result);
    if (status.ok() && IsLogFile(path)) logs_->Add(path);
    return status;
  }

 private:
  std::shared_ptr<DbAccess::LogFiles> logs_;
};

}  // namespace

DbStatus DbStatus::From(const leveldb::Status& status) {
  if (status.ok()) return {OK, "OK"};
  // Kinds without a code of their own, such as NotSupported, become OTHER; the text still tells
  // them apart.
  int32_t code = status.IsNotFound()     ? NOT_FOUND
                 : status.IsCorruption() ? CORRUPTION
                 : status.IsIOError()    ? IO_ERROR
                                         : OTHER;
  return {code, status.ToString()};
}

// The snapshot is taken through the member because the parameter has been moved from by then. The
// database must not be null.
DbAccess::Snapshot::Snapshot(std::shared_ptr<leveldb::DB> db)
    : db_(std::move(db)), snapshot_(db_->GetSnapshot()) {}

// Members are destroyed after this body, so the database is still open when the snapshot goes back
// to it.
DbAccess::Snapshot::~Snapshot() { db_->ReleaseSnapshot(snapshot_); }

// The snapshot must not be null, as it is dereferenced here; both NewIterator() forms see to that.
DbAccess::Iterator::Iterator(std::shared_ptr<leveldb::DB> db, DbSnapshotPtr snapshot)
    : db_(std::move(db)),
      snapshot_(std::move(snapshot)),
      it_(db_->NewIterator(ReadOptions(snapshot_->get()))) {}

// LevelDB requires its iterators to be deleted before the database. Resetting it here does so
// whatever the order of the members, since they are destroyed only after this body.
DbAccess::Iterator::~Iterator() { it_.reset(); }

DbAccess::Latency DbAccess::MakeLatency(metrics::MetricRegistry* registry, const std::string& path) {
  if (registry == nullptr) return {};
  return Latency(*registry, kMetricRoot + path);
}

DbAccess::DbAccess(metrics::MetricRegistry* metrics)
    : registry_(metrics),
      get_latency_(MakeLatency(metrics, "server/db_access/get/latency")),
      get_matching_set_latency_(MakeLatency(metrics, "server/db_access/get_matching_set/latency")),
      prefix_filter_latency_(MakeLatency(metrics, "server/db_access/prefix_filter/latency")),
      range_scan_latency_(MakeLatency(metrics, "server/db_access/range_scan/latency")),
      write_txn_latency_(MakeLatency(metrics, "server/db_access/write_txn/latency")) {}

// A database closed already is no fault here: closing once is the orderly stop.
DbAccess::~DbAccess() {
  if (db_) Close();
}

DbStatus DbAccess::Open(const std::string& directory) {
  auto logs = std::make_shared<LogFiles>();
  // The database and every snapshot or iterator over it share the
  // environment, so it lives as long as the last of them.
  auto env = std::make_shared<LogTrackingEnv>(logs);
  leveldb::Options options;
  options.env = env.get();
  options.create_if_missing = true;
  // Makes LevelDB stop with an error on damage it finds while opening, which is what leads to the
  // repair below.
  options.paranoid_checks = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, directory, &raw);
  if (!status.ok()) {
    // Only a damaged database is repaired, and only a database that repair
    // cannot save is wiped. An I/O failure (a second server holding the
    // directory's lock among them) says nothing about the data: wiping or
    // repairing under another server would destroy a live store.
    if (!status.IsCorruption()) {
      VKD_LOG(OZN_ERROR, "VKD0101")
          .put("Unable to open database '%s': %s; the database is left as it is.", directory.c_str(),
               status.ToString().c_str());
      return DbStatus::From(status);
    }
    VKD_DEBUG().put("Unable to open database '%s': %s, attempting to repair.", directory.c_str(),
                    status.ToString().c_str());
    leveldb::Status repair = leveldb::RepairDB(directory, options);
    if (repair.ok()) {
      // If this open fails the files stay in place: wiping follows a failed repair only, not a
      // failed open after a good one.
      status = leveldb::DB::Open(options, directory, &raw);
      if (!status.ok()) {
        VKD_LOG(OZN_ERROR, "VKD0106")
            .put("leveldb::DB::Open() failed to open database after successful repair '%s': %s",
                 directory.c_str(), status.ToString().c_str());
        return DbStatus::From(status);
      }
    } else {
      VKD_DEBUG().put("Unable to repair database '%s': %s, attempting to clean and create from scratch.",
                      directory.c_str(), repair.ToString().c_str());
      // With an error code the removal does not throw. Its failure is logged but does not end the
      // method; the open that follows decides the result.
      std::error_code error;
      std::filesystem::remove_all(directory, error);
      if (error) {
        VKD_LOG(OZN_ERROR, "VKD0008")
            .put("Delete database '%s' failed with %s", directory.c_str(), error.message().c_str());
      }
      status = leveldb::DB::Open(options, directory, &raw);
      if (!status.ok()) {
        VKD_LOG(OZN_ERROR, "VKD0105")
            .put("leveldb::RepairDB failed and follow-on leveldb::DB::Open() also failed to open "
                 "database '%s': %s",
                 directory.c_str(), status.ToString().c_str());
        return DbStatus::From(status);
      }
    }
  }
  // LevelDB does not own the environment it is given. The deleter's copy of `env` keeps it alive
  // until the database has been deleted, whichever owner lets go last.
  db_ = std::shared_ptr<leveldb::DB>(raw, [env](leveldb::DB* db) { delete db; });
  logs_ = std::move(logs);
  write_options_.sync = false;
  return DbStatus::From(status);
}

bool DbAccess::Close() {
  if (!db_) {
    VKD_LOG(OZN_ERROR, "VKD0102").put("Close() called when there is no open database");
    return false;
  }
  // Drops this object's share only. While a snapshot or iterator is left, the database stays open
  // and keeps the lock on its directory.
  db_.reset();
  logs_.reset();
  return true;
}

// Appends one value per key, in the order of the keys. A missing key gives an empty string, which
// cannot be told from a stored empty value. Corruption or an I/O error ends the loop, leaving the
// values read so far in `values`.
DbStatus DbAccess::Get(const leveldb::Snapshot* snapshot, const std::vector<std::string>& keys,
                       std::vector<std::string>& values) {
  LatencyTimer timer(get_latency_.get());
  if (!db_) return NotOpen("Get()");
  DbSnapshotPtr own;
  // Two or more keys are read from one snapshot, so that a write between the reads cannot mix old
  // and new values; a single read needs none.
  if (snapshot == nullptr && keys.size() >= 2) {
    own = GetSnapshot();
    snapshot = own->get();
  }
  leveldb::ReadOptions options = ReadOptions(snapshot);
  for (const std::string& key : keys) {
    std::string value;
    leveldb::Status status = db_->Get(options, key, &value);
    if (status.IsCorruption() || status.IsIOError()) return DbStatus::From(status);
    if (!status.ok()) {
      VKD_DEBUG().put("Get() failed on key '%s': %s", key.c_str(), status.ToString().c_str());
      value.clear();
    }
    values.push_back(std::move(value));
  }
  return {};
}

// Unlike the form for several keys, this one reports a missing key as NOT_FOUND.
DbStatus DbAccess::Get(const DbSnapshotPtr& snapshot, std::string_view key, std::string& value) {
  if (!db_) return NotOpen("Get()");
  leveldb::Status status = db_->Get(ReadOptions(snapshot ? snapshot->get() : nullptr), ToSlice(key), &value);
  if (!status.ok()) {
    // A string_view need not end in a null byte, so its length is passed along.
    VKD_DEBUG().put("Get() failed on key '%.*s': %s", static_cast<int>(key.size()), key.data(),
                    status.ToString().c_str());
  }
  return DbStatus::From(status);
}

DbAccess::DbSnapshotPtr DbAccess::GetSnapshot() {
  if (!db_) {
    NotOpen("GetSnapshot()");
    return nullptr;
  }
  return std::make_shared<Snapshot>(db_);
}

DbStatus DbAccess::PrefixFilter(const leveldb::Snapshot* snapshot, std::string_view prefix,
                                std::vector<KeyValue>& records) {
  LatencyTimer timer(prefix_filter_latency_.get());
  if (!db_) return NotOpen("PrefixFilter()");
  DbSnapshotPtr own;
  if (snapshot == nullptr) {
    own = GetSnapshot();
    snapshot = own->get();
  }
  // Declared after `own`, so it is destroyed before the snapshot it reads from is released.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ReadOptions(snapshot)));
  // Keys are sorted bytewise, so those with the prefix lie together: Seek() finds the first and
  // the loop stops at the first key without it. An empty prefix matches the whole database.
  for (it->Seek(ToSlice(prefix)); it->Valid() && StartsWith(it->key(), prefix); it->Next()) {
    records.emplace_back(it->key().ToString(), it->value().ToString());
  }
  return {};
}

DbStatus DbAccess::PrefixFilter(const DbSnapshotPtr& snapshot, std::string_view prefix,
                                std::vector<KeyValue>& records) {
  return PrefixFilter(snapshot ? snapshot->get() : nullptr, prefix, records);
}

DbAccess::IteratorPtr DbAccess::NewIterator() {
  if (!db_) {
    NotOpen("NewIterator()");
    return nullptr;
  }
  return std::make_shared<Iterator>(db_, GetSnapshot());
}

DbAccess::IteratorPtr DbAccess::NewIterator(const DbSnapshotPtr& snapshot) {
  if (!db_) {
    NotOpen("NewIterator()");
    return nullptr;
  }
  // A null snapshot is replaced by a fresh one, because the iterator dereferences what it gets.
  return std::make_shared<Iterator>(db_, snapshot ? snapshot : GetSnapshot());
}

DbStatus DbAccess::WriteTxn(const std::vector<KeyValue>& puts, const std::vector<std::string>& deletes,
                            bool sync) {
  LatencyTimer timer(write_txn_latency_.get());
  if (!db_) return NotOpen("WriteTxn()");
  leveldb::WriteBatch batch;
  // A batch is applied in order, so a key in both lists ends up deleted.
  for (const auto& [key, value] : puts) batch.Put(key, value);
  for (const std::string& key : deletes) batch.Delete(key);
  return Write(batch, sync);
}

// Adds one result per record: 0 for a key without a value (or with an empty one), 1 for a
// different value, 2 for the same value. Records with 2 are left out of `to_write`. `values` must
// come in empty, since Get() appends to it and the loop pairs values[i] with records[i].
DbStatus DbAccess::ComputeReturnValuesForPut(const std::vector<KeyValue>& records,
                                             std::vector<KeyValue>& to_write, std::vector<int>& results,
                                             std::vector<std::string>& values) {
  if (!db_) return NotOpen("ComputeReturnValuesForPut()");
  std::vector<std::string> keys;
  for (const auto& record : records) keys.push_back(record.first);
  DbStatus status = Get(nullptr, keys, values);
  if (!status.ok()) return status;
  for (size_t i = 0; i < records.size(); ++i) {
    if (values[i].empty()) {
      results.push_back(0);
      to_write.push_back(records[i]);
    } else if (values[i] == records[i].second) {
      results.push_back(2);
    } else {
      results.push_back(1);
      to_write.push_back(records[i]);
    }
  }
  return {};
}

// The codes differ from those for a put: 0 is deleted, 1 is not there, 2 is kept because the
// stored value is not the expected one. An empty expected value matches whatever is stored. As
// above, `values` must come in empty.
DbStatus DbAccess::ComputeReturnValuesForDelete(const std::vector<KeyValue>& records,
                                                std::vector<std::string>& to_delete,
                                                std::vector<int>& results, std::vector<std::string>& values) {
  if (!db_) return NotOpen("ComputeReturnValuesForDelete()");
  std::vector<std::string> keys;
  for (const auto& record : records) keys.push_back(record.first);
  DbStatus status = Get(nullptr, keys, values);
  if (!status.ok()) return status;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& [key, expected] = records[i];
    if (values[i].empty()) {
      results.push_back(1);
    } else if (!expected.empty() && expected != values[i]) {
      results.push_back(2);
      OZN_LOG(OZN_WARNING)
          .put("Supplied record for deletion has a different value than the one in db: key='%s', "
               "supplied value='%s', value in db='%s'",
               key.c_str(), expected.c_str(), values[i].c_str());
    } else {
      results.push_back(0);
      to_delete.push_back(key);
    }
  }
  return {};
}

// Comparing and writing are separate steps, so the results describe the write only if no other
// write to these keys comes between. If a key occurs twice, both records are compared with the
// stored value, and the later one written wins.
DbStatus DbAccess::Put(const std::vector<KeyValue>& records, bool sync, std::vector<int>& results) {
  if (!db_) return NotOpen("Put()");
  std::vector<KeyValue> to_write;
  std::vector<std::string> values;
  DbStatus status = ComputeReturnValuesForPut(records, to_write, results, values);
  if (!status.ok()) return status;
  leveldb::WriteBatch batch;
  for (const auto& [key, value] : to_write) batch.Put(key, value);
  // The batch is written even when no record changed; with `sync` it then still syncs the log.
  return Write(batch, sync);
}

DbStatus DbAccess::Delete(const std::vector<KeyValue>& records, bool sync, std::vector<int>& results) {
  if (!db_) return NotOpen("Delete()");
  std::vector<std::string> to_delete;
  std::vector<std::string> values;
  DbStatus status = ComputeReturnValuesForDelete(records, to_delete, results, values);
  if (!status.ok()) return status;
  leveldb::WriteBatch batch;
  // A record that is missing or does not match is skipped without holding up the others; its
  // result is the only sign of it.
  for (const std::string& key : to_delete) batch.Delete(key);
  return Write(batch, sync);
}

DbStatus DbAccess::DeleteByPrefixes(std::vector<std::string> prefixes, bool sync) {
  if (!db_) return NotOpen("DeleteByPrefixes()");
  std::sort(prefixes.begin(), prefixes.end());
  std::vector<std::string> kept;
  for (std::string& prefix : prefixes) {
    // After sorting, a prefix stands before those that extend it, so comparing with the last one
    // kept is enough: "a", "ab", "b" becomes "a", "b". Duplicates go the same way, and no key is
    // scanned twice.
    if (!kept.empty() && prefix.compare(0, kept.back().size(), kept.back()) == 0) continue;
    kept.push_back(std::move(prefix));
  }
  // All scans read one state, so keys first written after this point are not deleted.
  DbSnapshotPtr snapshot = GetSnapshot();
  leveldb::WriteBatch batch;
  for (const std::string& prefix : kept) {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ReadOptions(snapshot->get())));
    for (it->Seek(prefix); it->Valid() && StartsWith(it->key(), prefix); it->Next()) batch.Delete(it->key());
  }
  // The batch holds its own copies of the keys, so the snapshot is not needed during the write.
  snapshot.reset();
  return Write(batch, sync);
}

DbStatus DbAccess::Write(leveldb::WriteBatch& batch, bool sync) {
  if (!db_) return NotOpen("Write()");
  // The flag sits in a member and is set back after the call. Overlapping calls would share it, so
  // calls to Write() must come one at a time.
  write_options_.sync = sync;
  leveldb::Status status = db_->Write(write_options_, &batch);
  write_options_.sync = false;
  if (!status.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0103").put("leveldb::DB::Write() failed: %s", status.ToString().c_str());
    // Other failures are only logged and returned.
    if (status.IsIOError()) {
      VKD_LOG(OZN_ERROR, "VKD0103").put("Encountered IO error, exiting.");
      // Called on a dispatcher thread: static destructors must not run
      // while the other threads still use what they free.
      std::fflush(nullptr);
      // _Exit() need not flush buffered output, which is why the flush comes first.
      std::_Exit(1);
    }
  }
  return DbStatus::From(status);
}

// Makes earlier writes durable that were made without sync. Unlike Write(), it returns an I/O
// error to the caller instead of ending the process.
DbStatus DbAccess::SyncLog() {
  // The copy keeps the database open for the write below even if db_ is reset meanwhile.
  std::shared_ptr<leveldb::DB> db = db_;
  if (!db) return NotOpen("SyncLog()");
  leveldb::Status status = logs_->Sync();
  // Taken when there is no log to sync or one could not be opened. A failed fdatasync is an I/O
  // error and goes straight to the report below.
  if (status.IsNotSupportedError()) {
    // An empty synced batch syncs the current log through the database.
    VKD_DEBUG().put("Syncing the database log through a write: %s", status.ToString().c_str());
    // Options of its own, so that the flag Write() sets in the member is neither read nor changed
    // here.
    leveldb::WriteOptions sync;
    sync.sync = true;
    leveldb::WriteBatch empty;
    status = db->Write(sync, &empty);
  }
  if (!status.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0103").put("Syncing the database log failed: %s", status.ToString().c_str());
  }
  return DbStatus::From(status);
}

}  // namespace ozn::velkdb
