/*
 * Runs transactions through StoreCore on a database in a temporary directory and inspects the
 * transaction log they leave. A commit takes the next id, builds the object writes, adds the
 * request to the log transaction and hands both to the core, which stores them together. The tests
 * read the raw log records back and compare them with the size and id that the core keeps in
 * memory. Reopening the database with another size limit or with planted records exercises
 * trimming and recovery.
 */
#include "store/server/store_core.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/tests/fixture.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using test::kSwitch;

// Members are destroyed in reverse order, so the core goes before the database it refers to, and
// the database before its directory.
class StoreCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(kDefaultTxnLogSize); }

  // Restarts the store on the same directory, so stored data carries over and only the limit
  // changes. The core refers to db_ and is dropped before the database closes. Recover has to run
  // before the first commit, as it sets the transaction id and log size from what is stored.
  void Open(uint64_t max_log_size) {
    core_.reset();
    if (db_.is_open()) db_.Close();
    ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok());
    core_ = std::make_unique<StoreCore>(schema_, db_, max_log_size, nullptr);
    ASSERT_TRUE(core_->Recover().ok());
  }

  // One transaction putting `names` into VDb 1, as one request message.
  Status Commit(const std::vector<std::string>& names, uint64_t* txn_id = nullptr,
                uint64_t* log_bytes = nullptr, bool sync = false) {
    uint64_t id = 0;
    EXPECT_TRUE(core_->GetNextTxnId(&id));
    if (txn_id != nullptr) *txn_id = id;
    // The id has to be taken first, since the log transaction is built with it.
    VelkDbUpdateLog::Transaction txn(schema_, "controller", id);
    UpdatesBuilder builder(schema_, db_);
    msg::PutRequestMsg request;
    for (const std::string& name : names) {
      // Each object goes in twice: the builder produces the data write and the change entry, the
      // request is what the log keeps of the call.
      builder.BuildPut(kSwitch, name, test::SwitchBody(name, "v"), {kMainVDb});
      request.add_put()->mutable_object()->set_object_body(test::SwitchBody(name, "v"));
    }
    VelkDbUpdateLog::AddRequest(txn, request);
    ObjectChanges updated, deleted;
    Status status = core_->CommitTransaction(sync, builder, txn, nullptr, updated, deleted, log_bytes);
    // Counts change only after the write has succeeded, so a failed commit leaves the statistics
    // as they were.
    if (status.ok()) core_->UpdateStatistics(updated, deleted);
    return status;
  }

  // (transaction id, unit index, unit) of every stored log unit.
  std::vector<std::tuple<uint64_t, uint64_t, msg::TransactionLogUnitMsg>> Log() {
    // A log key is the prefix byte, the transaction id, the number of units and the unit index. n,
    // m and k receive the length of each part, so every decode starts where the one before it
    // ended. The unit count is decoded only to step over it.
    std::vector<KeyValue> records;
    EXPECT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kTxnLogPrefix), records).ok());
    std::vector<std::tuple<uint64_t, uint64_t, msg::TransactionLogUnitMsg>> out;
    for (const auto& [key, value] : records) {
      uint32_t n = 0, m = 0, k = 0;
      uint64_t id = DecodeOrderedInt(3, std::string_view(key).substr(1), n);
      DecodeVarint(std::string_view(key).substr(1 + n), m);
      uint64_t index = DecodeOrderedInt(3, std::string_view(key).substr(1 + n + m), k);
      msg::TransactionLogUnitMsg unit;
      EXPECT_TRUE(unit.ParseFromString(value));
      out.emplace_back(id, index, unit);
    }
    return out;
  }

  // Counts key and value bytes straight from the database, as an independent check on the running
  // total kept by the core.
  uint64_t StoredLogSize() {
    std::vector<KeyValue> records;
    EXPECT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kTxnLogPrefix), records).ok());
    uint64_t size = 0;
    for (const auto& [key, value] : records) size += key.size() + value.size();
    return size;
  }

  // A log record of `bytes` bytes in one unit.
  void StoreLogRecord(uint64_t txn_id, size_t bytes) {
    // The key counts towards the log size, so the filler is shortened by its length. bytes must
    // not be smaller than the key, or the subtraction wraps. Log() parses the filler as a unit; a
    // run of 'x' reads as pairs of varint tag and value, which works for an even length.
    std::string key = TxnLogKey(txn_id, 1, 0);
    ASSERT_TRUE(db_.WriteTxn({{key, std::string(bytes - key.size(), 'x')}}, {}, false).ok());
  }

  const Schema& schema_ = test::FixtureSchema();
  ozn::testing::TempDir dir_{"store_core"};
  DbAccess db_{nullptr};
  std::unique_ptr<StoreCore> core_;
};

TEST_F(StoreCoreTest, OneBatchIsOneLoggedTransaction) {
  uint64_t id = 0, bytes = 0;
  ASSERT_TRUE(Commit({"a", "b", "c"}, &id, &bytes).ok());
  EXPECT_EQ(id, 1u);
  auto log = Log();
  // The change unit comes first and the request unit after it, under the same transaction id.
  ASSERT_EQ(log.size(), 2u) << "one change unit, one request unit";
  const auto& [id0, index0, changes] = log[0];
  const auto& [id1, index1, request] = log[1];
  EXPECT_EQ(id0, 1u);
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(index0, 0u);
  EXPECT_EQ(index1, 1u);
  EXPECT_EQ(changes.client_id(), "controller");
  EXPECT_EQ(changes.transaction_id(), 1u);
  EXPECT_GT(changes.unix_time(), 0u);
  // Three puts of one type share a single entry that lists three object ids.
  ASSERT_EQ(changes.updated_size(), 1);
  EXPECT_EQ(changes.updated(0).object_id_size(), 3);
  EXPECT_EQ(schema_.GetObjectType(changes.updated(0)), kSwitch);
  EXPECT_EQ(std::vector<uint32_t>(changes.vdb_id().begin(), changes.vdb_id().end()), std::vector<uint32_t>{1});
  // Only the last unit carries the end mark, and only the first carries the client id, so a reader
  // can tell where a transaction starts and stops.
  EXPECT_FALSE(changes.transaction_end());
  EXPECT_FALSE(request.has_client_id());
  EXPECT_TRUE(request.transaction_end());
  EXPECT_EQ(request.put_request().put_size(), 3);
  EXPECT_EQ(core_->current_log_size(), bytes);
  EXPECT_EQ(core_->current_log_size(), StoredLogSize());
  EXPECT_EQ(core_->stats().Get(kSwitch).first, 3);

  // Writing the same bodies again changes nothing but still leaves a record.
  ASSERT_TRUE(Commit({"a"}, &id).ok());
  auto again = Log();
  ASSERT_EQ(again.size(), 4u);
  // Units 0 and 1 belong to the first transaction, so index 2 is the change unit of the second.
  // The unchanged object is listed as idempotent, and the count below stays at 3.
  EXPECT_EQ(std::get<2>(again[2]).idempotent_size(), 1);
  EXPECT_EQ(core_->stats().Get(kSwitch).first, 3);
}

TEST_F(StoreCoreTest, TrimsTheOldestRecordsToMakeRoom) {
  // The size of the record of a transaction that puts a new "probe".
  uint64_t new_size = 0;
  {
    // The record size is measured rather than written down, so the limits below follow any change
    // in the log format.
    uint64_t id = 0;
    ASSERT_TRUE(Commit({"probe"}, &id, &new_size).ok());
  }
  const struct {
    const char* name;
    uint64_t max;  // relative to 450 + new_size
    int64_t slack;
    std::vector<uint64_t> left;  // ids of the old records that stay
    bool stored;
  } cases[] = {
      {"exactly full: nothing trimmed", 0, 0, {10, 11, 12}, true},
      {"one byte over: the oldest goes", 0, -1, {11, 12}, true},
      {"room only without two", 0, -201, {12}, true},
      {"larger than the whole log: everything goes, the record is not kept", 1, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 450 is the total of the three old records; a max of 1 only marks the case where the new
    // record is one byte too large. With slack -201 the old records may keep 249 bytes: dropping
    // record 10 leaves 250, one too many, so record 11 goes as well.
    uint64_t max = c.max == 1 ? new_size - 1 : 450 + new_size + c.slack;
    // Objects are removed along with the log so that "probe" is new each time. Otherwise the put
    // would be idempotent and its record a different one from the record measured.
    ASSERT_TRUE(db_.DeleteByPrefixes({std::string(1, kTxnLogPrefix), std::string(1, kObjectPrefix)}, false).ok());
    StoreLogRecord(10, 200);
    StoreLogRecord(11, 150);
    StoreLogRecord(12, 100);
    // The records were written behind the core's back, so it learns their size only through the
    // recovery in Open.
    Open(max);
    ASSERT_EQ(core_->current_log_size(), 450u);
    uint64_t id = 0, bytes = 0;
    ASSERT_TRUE(Commit({"probe"}, &id, &bytes).ok());
    ASSERT_EQ(bytes, new_size);
    std::vector<uint64_t> ids;
    bool stored = false;
    for (const auto& [txn, index, unit] : Log()) {
      if (txn == id) {
        stored = true;
      } else if (index == 0) {
        // Counts a transaction by its first unit, so one with several units would still appear
        // once.
        ids.push_back(txn);
      }
    }
    EXPECT_EQ(ids, c.left);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(core_->current_log_size(), StoredLogSize());
    EXPECT_LE(core_->current_log_size(), max);
    std::vector<KeyValue> objects;
    ASSERT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kObjectPrefix), objects).ok());
    EXPECT_EQ(objects.size(), 1u) << "the data is written in every case";
  }
}

TEST_F(StoreCoreTest, ADamagedOldestRecordIsDroppedAsFarAsItExists) {
  // Record 10 says it has three units; only two are there.
  ASSERT_TRUE(db_.WriteTxn({{TxnLogKey(10, 3, 0), "u0"}, {TxnLogKey(10, 3, 1), "u1"}}, {}, false).ok());
  StoreLogRecord(11, 100);
  uint64_t probe = 0, id = 0;
  // Recovery finds 11 as the newest id, so the two probes below become transactions 12 and 13.
  Open(kDefaultTxnLogSize);
  ASSERT_TRUE(Commit({"probe"}, &id, &probe).ok());
  // Room for records 11, 12 and one more: the damaged record must go.
  Open(100 + 2 * probe);
  ozn::testing::LogCapture capture;
  Status status = Commit({"probe"}, &id);
  std::string log = capture.Stop();
  ASSERT_TRUE(status.ok()) << status.message;
  // The commit goes through although a unit of the oldest record is absent; the gap is only
  // logged.
  EXPECT_NE(log.find("lacks units (2 of 3 found)"), std::string::npos) << log;
  std::vector<uint64_t> ids;
  for (const auto& [txn, index, unit] : Log()) ids.push_back(txn);
  // 12 and 13 appear twice because each has a change unit and a request unit. Trimming must not go
  // on into record 11 in search of the third unit.
  EXPECT_EQ(ids, (std::vector<uint64_t>{11, 12, 12, 13, 13})) << "record 11 stays whole";
  EXPECT_EQ(core_->current_log_size(), StoredLogSize());
}

TEST_F(StoreCoreTest, ReopenRecoversTheTransactionIdAndTheLogSize) {
  ASSERT_TRUE(Commit({"a"}).ok());
  ASSERT_TRUE(Commit({"b"}).ok());
  uint64_t size = core_->current_log_size();
  Open(kDefaultTxnLogSize);
  EXPECT_EQ(core_->txn_id(), 2u);
  EXPECT_EQ(core_->current_log_size(), size);
  EXPECT_EQ(core_->stats().Get(kSwitch).first, 2);

  // Without the id record the newest log record tells where ids stand.
  std::vector<int> results;
  // Removes the stored id and leaves the log untouched, so recovery has only the log keys to go
  // by.
  ASSERT_TRUE(db_.Delete({{std::string(1, kLastTxnIdKey), ""}}, true, results).ok());
  Open(kDefaultTxnLogSize);
  EXPECT_EQ(core_->txn_id(), 2u);
  // A stale id record too.
  ASSERT_TRUE(db_.Put({{std::string(1, kLastTxnIdKey), "1"}}, true, results).ok());
  Open(kDefaultTxnLogSize);
  // The stored id says 1 and the log says 2: the higher one holds, so an id already in the log is
  // not given out again.
  EXPECT_EQ(core_->txn_id(), 2u);
  uint64_t id = 0;
  ASSERT_TRUE(Commit({"c"}, &id).ok());
  EXPECT_EQ(id, 3u);

  // A value that is no number: refuse to start rather than reuse ids.
  ASSERT_TRUE(db_.Put({{std::string(1, kLastTxnIdKey), "12x"}}, true, results).ok());
  core_.reset();
  db_.Close();
  ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok());
  // Open() asserts that recovery succeeds, so the refusal needs a core of its own.
  StoreCore core(schema_, db_, kDefaultTxnLogSize, nullptr);
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(core.Recover().ok());
  EXPECT_NE(capture.Stop().find("Transaction id 12x is not a valid integer"), std::string::npos);
}

TEST_F(StoreCoreTest, AFailedWriteLeavesTheLogSizeAlone) {
  ASSERT_TRUE(Commit({"a"}).ok());
  uint64_t size = core_->current_log_size();
  // The core stays alive on a closed database, which makes the write itself fail.
  ASSERT_TRUE(db_.Close());
  VelkDbUpdateLog::Transaction txn(schema_, "controller", 99);
  VelkDbUpdateLog::AddRequest(txn, msg::PutRequestMsg());
  UpdatesBuilder builder(schema_, db_);
  ObjectChanges updated, deleted;
  ozn::testing::LogCapture capture;
  Status status = core_->CommitTransaction(true, builder, txn, nullptr, updated, deleted);
  capture.Stop();
  EXPECT_FALSE(status.ok());
  // The size may only move once the write is done; counting earlier would leave the total out of
  // step with the stored records.
  EXPECT_EQ(core_->current_log_size(), size);
  ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok());
}

}  // namespace
}  // namespace ozn::velkdb
