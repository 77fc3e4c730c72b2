/*
 * Exercises DbAccess against a real database in a temporary directory: list reads, conditional
 * writes, prefix scans and deletes, snapshots, locking, repair on open and log syncing. The
 * fixture opens the database before each test, and a test that closes it opens it again at the
 * same path. Where a failure should be reported, or must not be, the log is captured and its text
 * checked beside the returned code. The last test is about opening itself, so it uses its own
 * DbAccess objects instead of the fixture.
 */
#include "store/server/db_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace ozn::velkdb {
namespace {

class DbAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(path()).ok()); }
  std::string path() const { return (dir_.path() / "db").string(); }
  // An empty prefix matches every record, so comparing with this result also shows that nothing
  // extra was left behind.
  std::vector<KeyValue> All() {
    std::vector<KeyValue> records;
    EXPECT_TRUE(db_.PrefixFilter(nullptr, "", records).ok());
    return records;
  }

  // Members are destroyed in reverse order: the database goes first, then the registry it was
  // given, then the directory that holds its files.
  ozn::testing::TempDir dir_{"db_access"};
  metrics::MetricRegistry registry_;
  DbAccess db_{&registry_};
};

TEST_F(DbAccessTest, ListReadsAndConditionalWrites) {
  ASSERT_TRUE(db_.WriteTxn({{"a", "1"}, {"c", "3"}, {"x", "gone"}}, {"x"}, true).ok());
  std::vector<std::string> values;
  ASSERT_TRUE(db_.Get(nullptr, {"a", "b", "c"}, values).ok());
  // A missing key gives an empty string in its own slot, so values stay lined up with the keys and
  // the call still succeeds. The single-key Get below reports NOT_FOUND instead.
  EXPECT_EQ(values, (std::vector<std::string>{"1", "", "3"}));
  std::string value;
  EXPECT_EQ(db_.Get(db_.GetSnapshot(), "b", value).code, DbStatus::NOT_FOUND);
  EXPECT_EQ(db_.Get(db_.GetSnapshot(), "x", value).code, DbStatus::NOT_FOUND) << "put and delete: deleted";

  std::vector<int> results;
  ASSERT_TRUE(db_.Put({{"n", "new"}, {"a", "changed"}, {"c", "3"}}, false, results).ok());
  // One result per record, in request order: 0 for n, which was absent, 1 for a, whose value "1"
  // was replaced, and 2 for c, which already held "3".
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2}));
  results.clear();
  ozn::testing::LogCapture capture;
  ASSERT_TRUE(db_.Delete({{"n", ""}, {"a", "other"}, {"b", ""}}, false, results).ok());
  // The value given with a key is a condition, and an empty one means none: n goes (0) although it
  // held "new". The record a holds "changed", not "other", so it stays (2), and b was never there
  // (1).
  EXPECT_EQ(results, (std::vector<int>{0, 2, 1}));
  EXPECT_NE(capture.Stop().find("has a different value than the one in db: key='a'"), std::string::npos);
  EXPECT_EQ(All(), (std::vector<KeyValue>{{"a", "changed"}, {"c", "3"}}));
}

TEST_F(DbAccessTest, PrefixReadsDeletesAndSnapshots) {
  ASSERT_TRUE(db_.WriteTxn({{"a", ""}, {"ab", ""}, {"abc", ""}, {"b", "kept"}}, {}, false).ok());
  auto snapshot = db_.GetSnapshot();
  std::vector<KeyValue> records;
  ASSERT_TRUE(db_.PrefixFilter(snapshot, "ab", records).ok());
  // The prefix "ab" matches "ab" and "abc" but not the shorter "a".
  EXPECT_EQ(records.size(), 2u);
  records.clear();
  ASSERT_TRUE(db_.PrefixFilter(snapshot, "abcd", records).ok());
  EXPECT_TRUE(records.empty());

  // The prefixes overlap and one repeats, so "abc" is matched three times in this one call, which
  // must still succeed.
  ASSERT_TRUE(db_.DeleteByPrefixes({"ab", "a", "a"}, false).ok());
  EXPECT_EQ(All(), (std::vector<KeyValue>{{"b", "kept"}}));
  records.clear();
  ASSERT_TRUE(db_.PrefixFilter(snapshot, "", records).ok());
  EXPECT_EQ(records.size(), 4u) << "the snapshot still sees the old state";

  // Handles keep the database alive past Close.
  auto it = db_.NewIterator();
  EXPECT_TRUE(db_.Close());
  it->Seek("a");
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->key(), "b");
  ozn::testing::LogCapture capture;
  EXPECT_EQ(db_.PrefixFilter(nullptr, "", records).code, DbStatus::NOT_OPEN);
  EXPECT_FALSE(db_.Close());
  std::string log = capture.Stop();
  EXPECT_NE(log.find("errorCode=\"VKD0102\""), std::string::npos) << log;
  // The iterator and the snapshot still hold the old database, and with it leveldb's lock on the
  // directory. Both must go before the same path can be opened again.
  it.reset();
  snapshot.reset();
  ASSERT_TRUE(db_.Open(path()).ok());
}

TEST_F(DbAccessTest, OpenNeverWipesALockedDatabase) {
  ASSERT_TRUE(db_.WriteTxn({{"k", "v"}}, {}, true).ok());
  // A second server on the same directory finds the lock held: an I/O error
  // that says nothing about the data.
  DbAccess second(nullptr);
  DbStatus status = second.Open(path());
  EXPECT_EQ(status.code, DbStatus::IO_ERROR) << status.message;
  EXPECT_FALSE(second.is_open());
  std::string value;
  ASSERT_TRUE(db_.Get(db_.GetSnapshot(), "k", value).ok());
  EXPECT_EQ(value, "v");
  // Reading the key again after a close and a reopen shows that the refused open left the files on
  // disk intact too.
  ASSERT_TRUE(db_.Close());
  ASSERT_TRUE(db_.Open(path()).ok());
  ASSERT_TRUE(db_.Get(db_.GetSnapshot(), "k", value).ok());
}

TEST_F(DbAccessTest, OpenRepairsADamagedDatabaseAndKeepsItsData) {
  ASSERT_TRUE(db_.WriteTxn({{"k", "v"}}, {}, true).ok());
  ASSERT_TRUE(db_.Close());
  // CURRENT is where leveldb names its live manifest. Garbage there makes a plain open fail while
  // the records themselves are still on disk.
  ozn::testing::WriteFile(std::filesystem::path(path()) / "CURRENT", "garbage");
  ASSERT_TRUE(db_.Open(path()).ok());
  std::string value;
  ASSERT_TRUE(db_.Get(db_.GetSnapshot(), "k", value).ok());
  EXPECT_EQ(value, "v");
}

// Syncing the log runs beside the writes and follows the database from log
// file to log file (a 4 MB memory table switches logs several times here)
// without falling back to a synced write of its own.
TEST_F(DbAccessTest, SyncLogRunsBesideWritesAcrossLogSwitches) {
  ozn::testing::LogCapture capture(OZN_DEBUG);
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::string value(4096, 'v');
    // 4000 values of 4096 bytes make about 16 MB, enough to fill a 4 MB memory table more than
    // three times.
    for (int i = 0; i < 4000; ++i) {
      // A failed write leaves the loop but still clears the flag below, so the syncing loop ends
      // and the count check reports the shortfall.
      if (!db_.WriteTxn({{"k" + std::to_string(i), value}}, {}, false).ok()) break;
      ++written;
    }
    writing = false;
  });
  int syncs = 0;
  while (writing) {
    EXPECT_TRUE(db_.SyncLog().ok());
    ++syncs;
  }
  writer.join();
  // The loop above may have made its last sync before the final write, so one more follows once
  // the writer has finished.
  EXPECT_TRUE(db_.SyncLog().ok());
  const std::string log = capture.Stop();
  EXPECT_EQ(written.load(), 4000);
  EXPECT_GT(syncs, 1);
  EXPECT_EQ(ozn::testing::CountOf(log, "through a write"), 0u) << log.substr(0, 2000);
  EXPECT_EQ(ozn::testing::CountOf(log, "Syncing the database log failed"), 0u);

  ASSERT_TRUE(db_.Close());
  ozn::testing::LogCapture quiet;
  EXPECT_EQ(db_.SyncLog().code, DbStatus::NOT_OPEN);
  quiet.Stop();
  ASSERT_TRUE(db_.Open(path()).ok());
  std::string value;
  EXPECT_TRUE(db_.Get(db_.GetSnapshot(), "k3999", value).ok());
}

TEST(DbAccessOpenTest, CreatesAMissingDirectoryAndFailsClearlyOnAnUnusableOne) {
  ozn::testing::TempDir dir("db_open");
  DbAccess db(nullptr);
  EXPECT_TRUE(db.Open((dir.path() / "fresh").string()).ok());
  ASSERT_TRUE(db.Close());
  {
    // The orderly stop: closed, then destroyed, is not a second close.
    ozn::testing::LogCapture capture;
    {
      DbAccess closed(nullptr);
      ASSERT_TRUE(closed.Open((dir.path() / "closed").string()).ok());
      ASSERT_TRUE(closed.Close());
    }
    // The inner scope has ended by now, so the destructor ran while the log was still being
    // captured.
    EXPECT_EQ(capture.Stop().find("VKD0102"), std::string::npos);
  }
  // A plain file where the directory should be: refused, and left alone.
  const auto file = dir.path() / "file";
  ozn::testing::WriteFile(file, "precious");
  EXPECT_FALSE(db.Open(file.string()).ok());
  EXPECT_EQ(ozn::testing::ReadFile(file), "precious");
}

}  // namespace
}  // namespace ozn::velkdb
