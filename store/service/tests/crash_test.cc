// store-server killed with SIGKILL at random moments under a write load over
// RPC loses no acknowledged write, and what it leaves (transaction id, log
// size, newest log record) is consistent at every restart.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "store/server/codec.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

constexpr uint64_t kMaxLog = 8000;  // small, so that trimming runs under the load
constexpr int kWriters = 4;

TEST(StoreServerCrash, AcknowledgedWritesSurviveSigkill) {
  ozn::testing::TempDir dir("store_server_crash");
  const std::string db = (dir.path() / "db").string();
  const Schema schema(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix);
  ASSERT_TRUE(schema.loaded());
  const std::string type = msg::SrClusterVrfInfoMsg::descriptor()->full_name();
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> acked;  // object ids
  std::atomic<uint64_t> next_key{1};
  uint64_t last_txn = 0;
  int rounds = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; rounds < 300 && (rounds < 3 || std::chrono::steady_clock::now() < deadline); ++rounds) {
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
    ServerProcess server(db, {endpoint}, {"--txn_log_size=" + std::to_string(kMaxLog)});
    ASSERT_TRUE(server.WaitReady()) << server.process().err();
    {
      // Several writers on one client (one RPC stack per process, as the
      // agents have it), so that synced transactions share syncs.
      StoreClient client(endpoint, "cfg-agent");
      ASSERT_TRUE(client.connected());
      std::atomic<bool> stop{false};
      std::mutex mutex;
      std::vector<std::string> round_acked;
      std::vector<std::thread> writers;
      for (int c = 0; c < kWriters; ++c) {
        writers.emplace_back([&, c] {
          while (!stop) {
            const msg::SrClusterVrfInfoMsg object = VrfInfo(next_key++, static_cast<uint32_t>(c));
            if (!client.Put(PutOf({&object})).ok()) break;
            std::lock_guard<std::mutex> lock(mutex);
            round_acked.push_back(schema.GetObjectIdFromBody(type, object.SerializeAsString()));
          }
        });
      }
      // Kill at a random moment once the load runs.
      ozn::testing::Eventually(
          [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !round_acked.empty();
          },
          10s, 1ms);
      // Not a wait: a random moment to kill at.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      server.process().Kill(SIGKILL);
      ASSERT_TRUE(server.process().Wait(10s));
      ASSERT_EQ(server.process().signal(), SIGKILL);
      stop = true;
      for (auto& writer : writers) writer.join();
      acked.insert(acked.end(), round_acked.begin(), round_acked.end());
    }

    DbAccess store(nullptr);
    ASSERT_TRUE(store.Open(db).ok());
    for (const std::string& id : acked) {
      std::vector<KeyValue> records;
      ASSERT_TRUE(store.PrefixFilter(nullptr, EncodeObjectKey(schema, type, id), records).ok());
      ASSERT_EQ(records.size(), 1u) << "an acknowledged write is gone after round " << rounds;
    }
    StoreCore core(schema, store, kMaxLog, nullptr);
    ASSERT_TRUE(core.Recover().ok());
    EXPECT_LE(core.current_log_size(), kMaxLog);
    // Ids never run backwards across restarts, and the newest logged
    // transaction is at most the stored id.
    EXPECT_GE(core.txn_id(), last_txn);
    last_txn = core.txn_id();
    auto it = store.NewIterator();
    it->Seek(std::string(1, kLastTxnIdKey));
    it->Prev();
    ASSERT_TRUE(it->Valid());
    ASSERT_EQ(it->key_view()[0], kTxnLogPrefix);
    uint32_t n = 0;
    EXPECT_LE(DecodeOrderedInt(3, it->key_view().substr(1), n), core.txn_id());
  }
  std::printf("%d kills, %zu acknowledged writes\n", rounds, acked.size());
  EXPECT_GE(acked.size(), static_cast<size_t>(rounds)) << "every round saw an acknowledgement";
}

}  // namespace
}  // namespace ozn::velkdb::test
