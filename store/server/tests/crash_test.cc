// A store process killed at random moments loses no acknowledged write, and
// the transaction id and log size it leaves are consistent.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/store_core.h"
#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

TEST(CrashTest, AcknowledgedWritesSurviveSigkill) {
  ozn::testing::TempDir dir("store_crash");
  const std::string path = (dir.path() / "db").string();
  // Small enough that trimming runs during the test.
  const uint64_t max_log = 6000;
  std::mt19937 random(std::random_device{}());
  uint64_t last_acked = 0;
  std::vector<std::string> acked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  for (; rounds < 12 && (rounds < 2 || std::chrono::steady_clock::now() < deadline); ++rounds) {
    ozn::testing::Subprocess child({OZN_STORE_CRASH_CHILD, path, std::to_string(max_log)});
    ASSERT_TRUE(child.started()) << child.error();
    ASSERT_TRUE(child.WaitForOutput("ack ", std::chrono::seconds(20))) << child.err();
    // Not a wait: a random moment to kill at.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
    child.Kill(SIGKILL);
    child.Wait(std::chrono::seconds(10));
    ASSERT_EQ(child.signal(), SIGKILL) << child.err();

    std::istringstream lines(child.out());
    std::string word, name;
    uint64_t id = 0;
    while (lines >> word >> id >> name) {
      ASSERT_EQ(word, "ack");
      ASSERT_GT(id, last_acked) << "ids never run backwards across restarts";
      last_acked = id;
      acked.push_back(name);
    }

    DbAccess db(nullptr);
    ASSERT_TRUE(db.Open(path).ok());
    const Schema& schema = test::FixtureSchema();
    for (const std::string& object : acked) {
      std::vector<KeyValue> records;
      ASSERT_TRUE(db.PrefixFilter(nullptr, EncodeObjectKey(schema, test::kSwitch, object), records).ok());
      ASSERT_EQ(records.size(), 1u) << object << " was acknowledged";
    }
    StoreCore core(schema, db, max_log, nullptr);
    ASSERT_TRUE(core.Recover().ok());
    EXPECT_GE(core.txn_id(), last_acked);
    EXPECT_LE(core.current_log_size(), max_log);
    // The newest acknowledged transaction's record is the log's newest.
    auto it = db.NewIterator();
    it->Seek(std::string(1, kLastTxnIdKey));
    it->Prev();
    ASSERT_TRUE(it->Valid());
    uint32_t n = 0;
    uint64_t newest = DecodeOrderedInt(3, it->key_view().substr(1), n);
    EXPECT_GE(newest, last_acked);
    EXPECT_LE(newest, core.txn_id());
  }
  EXPECT_GE(acked.size(), static_cast<size_t>(rounds)) << "every round saw an acknowledgement";
}

TEST(CrashTest, AnIoErrorOnWriteEndsTheProcessAtOnceAfterItsLine) {
  ozn::testing::TempDir dir("store_io_error");
  ozn::testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  // Far below the log size that trimming keeps: the database's log hits it.
  auto result = ozn::testing::RunProcess(
      {OZN_STORE_CRASH_CHILD, (dir.path() / "db").string(), "100000000", "65536"}, options);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 1) << result.Describe();
  EXPECT_NE(result.out.find("ack "), std::string::npos) << result.Describe();
  EXPECT_NE(result.out.find("leveldb::DB::Write() failed: IO error"), std::string::npos) << result.Describe();
  EXPECT_NE(result.out.find("errorCode=\"VKD0103\"] Encountered IO error, exiting."), std::string::npos)
      << result.Describe();
  // Static teardown would race the threads still running.
  EXPECT_EQ(result.out.find("teardown ran"), std::string::npos) << result.Describe();
}

}  // namespace
}  // namespace ozn::velkdb
