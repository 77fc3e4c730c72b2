// Write streams are held whole until the client ends them: their bytes are
// capped, and a stream past the cap is refused at once with nothing written.
// Concurrent streams share syncs and are answered in commit order.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

TEST(WriteStream, BytesPastTheCapAreRefused) {
  ozn::testing::TempDir dir("store_stream_cap");
  InProcessStore store((dir.path() / "db").string());
  const size_t cap = 4096;
  store.services().store().set_max_write_stream_bytes(cap);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  StoreClient client(endpoint, "cfg-agent");
  ASSERT_TRUE(client.connected());

  const auto first = VrfInfo(1);
  const msg::PutRequestMsg one = PutOf({&first});
  const size_t per_message = one.ByteSizeLong();
  const size_t fit = cap / per_message;
  // Exactly up to the cap: committed.
  ASSERT_TRUE(client.Put(std::vector<msg::PutRequestMsg>(fit, one)).ok());
  // One message more: refused, and the server keeps nothing of it.
  std::vector<msg::PutRequestMsg> over;
  for (size_t i = 0; i <= fit; ++i) {
    const auto object = VrfInfo(1000 + i);
    over.push_back(PutOf({&object}));
  }
  rpc::Status refused = client.Put(over);
  EXPECT_EQ(refused.code, rpc::Status::RESOURCE_EXHAUSTED) << refused.ToString();
  EXPECT_NE(refused.message.find("exceeds 4096 bytes"), std::string::npos) << refused.message;
  // The connection still serves the next stream.
  const auto after = VrfInfo(2);
  ASSERT_TRUE(client.Put(PutOf({&after})).ok());

  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(client.TransactionLog(units).ok());
  size_t updated = 0;
  for (const auto& unit : units) {
    for (const auto& u : unit.updated()) updated += static_cast<size_t>(u.object_id_size());
  }
  // The first stream's object (put `fit` times) and the last one.
  EXPECT_EQ(updated, 2u);
}

// Synced and unsynced streams from many clients at once: every one is
// answered (an unsynced one queued behind a synced one too), and every
// answered object is in the store with its own log record.
TEST(WriteStream, ConcurrentSyncedAndUnsyncedStreamsAreAllAnswered) {
  ozn::testing::TempDir dir("store_stream_sync");
  InProcessStore store((dir.path() / "db").string());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  constexpr int kClients = 6, kEach = 40;
  std::vector<std::unique_ptr<StoreClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<StoreClient>(endpoint, "cfg-agent"));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const auto object = VrfInfo(static_cast<uint64_t>(c * kEach + i));
        // Every third client writes without sync.
        if (!clients[c]->Put(PutOf({&object}, c % 3 != 2)).ok()) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);

  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(clients[0]->TransactionLog(units).ok());
  std::set<uint64_t> ids;
  size_t updated = 0;
  for (const auto& unit : units) {
    ids.insert(unit.transaction_id());
    for (const auto& u : unit.updated()) updated += static_cast<size_t>(u.object_id_size());
  }
  EXPECT_EQ(updated, static_cast<size_t>(kClients * kEach));
  EXPECT_GE(ids.size(), static_cast<size_t>(kClients * kEach));
}

// The write path's metrics are there from the start, before any write.
// Status texts may quote an object's binary id; the peer decodes the text as
// UTF-8, so what is not printable goes escaped.
TEST(WriteStream, StatusTextsQuoteBinaryIdsPrintably) {
  ozn::testing::TempDir dir("store_stream_text");
  InProcessStore store((dir.path() / "db").string());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  StoreClient client(endpoint, "cfg-agent");
  ASSERT_TRUE(client.connected());
  const auto missing = VrfInfo(7);
  msg::PatchRequestMsg patch;
  msg::PatchMsg* item = patch.add_patch();
  item->set_object_type(static_cast<msg::ObjectType>(TypeIdOf(missing)));
  item->set_op_msg("");
  item->set_value(missing.SerializeAsString());
  rpc::Status status = client.Write<msg::PatchRequestMsg, msg::PatchResponseMsg>(&msg::VelkDb::Stub::Patch, {patch});
  ASSERT_EQ(status.code, rpc::Status::NOT_FOUND) << status.ToString();
  EXPECT_NE(status.message.find("not found in vdbs"), std::string::npos) << status.message;
  EXPECT_NE(status.message.find("\\x"), std::string::npos) << status.message;
  for (unsigned char c : status.message) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c) << " in " << status.message;
}

TEST(WriteStream, WriteMetricsExistBeforeTheFirstWrite) {
  ozn::testing::TempDir dir("store_stream_metrics");
  InProcessStore store((dir.path() / "db").string());
  metrics::MetricRegistry& registry = store.services().store().metrics();
  for (const char* operation : {"put", "delete", "flush", "patch", "copy", "flush_by_block_id", "modify"}) {
    const std::string op = operation;
    for (const std::string& path :
         {"server/latency/" + op + "/preprocess", "server/latency/" + op + "/process",
          "server/transaction/" + op + "/request/count", "server/transaction/" + op + "/request/size"}) {
      EXPECT_TRUE(registry.key(std::string(kMetricRoot) + path)->value()) << path;
    }
  }
  for (const char* path : {"server/latency/transaction/log/process", "server/latency/monitor/update/process"}) {
    EXPECT_TRUE(registry.key(std::string(kMetricRoot) + path)->value()) << path;
  }
}

}  // namespace
}  // namespace ozn::velkdb::test
