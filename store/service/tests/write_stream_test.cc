// Write streams are held whole until the client ends them: their bytes are
// capped, and a stream past the cap is refused at once with nothing written.
// Concurrent streams share syncs and are answered in commit order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "store/service/tests/read_test_support.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

// `n` writers of one client id, each on a connection of its own; fewer when
// one did not connect.
std::vector<std::unique_ptr<StoreClient>> Connect(const std::string& endpoint, int n) {
  std::vector<std::unique_ptr<StoreClient>> clients;
  for (int c = 0; c < n; ++c) {
    auto client = std::make_unique<StoreClient>(endpoint, "cfg-agent");
    if (client->connected()) clients.push_back(std::move(client));
  }
  return clients;
}

// The log holds `objects` updated objects, and at least as many transactions.
void ExpectEachObjectInATransactionOfItsOwn(StoreClient& client, size_t objects) {
  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(client.TransactionLog(units).ok());
  std::set<uint64_t> ids;
  size_t updated = 0;
  for (const auto& unit : units) {
    ids.insert(unit.transaction_id());
    for (const auto& u : unit.updated()) updated += static_cast<size_t>(u.object_id_size());
  }
  EXPECT_EQ(updated, objects);
  EXPECT_GE(ids.size(), objects);
}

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

// A stream may end with its last message or with a bare end after it: either
// way every message is kept and the stream is one transaction.
TEST(WriteStream, TheLastMessageOrABareEndCloseTheSameTransaction) {
  ozn::testing::TempDir dir("store_stream_end");
  InProcessStore store((dir.path() / "db").string());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  StoreClient client(endpoint, "cfg-agent");
  ASSERT_TRUE(client.connected());
  const struct {
    const char* name;
    bool last_ends;
  } endings[] = {{"last message", true}, {"bare end", false}};
  uint64_t key = 1;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    std::vector<msg::PutRequestMsg> requests;
    for (int i = 0; i < 3; ++i) {
      const auto object = VrfInfo(key++);
      requests.push_back(PutOf({&object}));
    }
    Answer<msg::PutResponseMsg> answer;
    rpc::ClientContext context;
    context.client_id = client.client_id();
    auto handle = client.stub()->Put(context, &answer);
    for (size_t i = 0; i + 1 < requests.size(); ++i) handle->writer()->Next(requests[i]);
    if (ending.last_ends) {
      handle->writer()->Last(requests.back());
    } else {
      handle->writer()->Next(requests.back());
      handle->writer()->Done();
    }
    ASSERT_TRUE(answer.Wait().ok());
  }
  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(client.TransactionLog(units).ok());
  std::map<uint64_t, size_t> objects_of;
  for (const auto& unit : units) {
    for (const auto& u : unit.updated()) objects_of[unit.transaction_id()] += static_cast<size_t>(u.object_id_size());
  }
  ASSERT_EQ(objects_of.size(), 2u);
  for (const auto& [id, objects] : objects_of) EXPECT_EQ(objects, 3u) << "transaction " << id;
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
  std::vector<std::unique_ptr<StoreClient>> clients = Connect(endpoint, kClients);
  ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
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

  ExpectEachObjectInATransactionOfItsOwn(*clients[0], kClients * kEach);
}

// A lone writer is synced on the dispatcher, overlapping writers share the
// syncer's syncs; the store goes from one to the other and back as the load
// changes. Every synced write is answered, each with its own transaction,
// and a client's next write after a burst is not left waiting.
TEST(WriteStream, SyncsFollowTheWritersFromOneToManyAndBack) {
  ozn::testing::TempDir dir("store_stream_phases");
  InProcessStore store((dir.path() / "db").string());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  constexpr int kClients = 8, kEach = 25;
  std::vector<std::unique_ptr<StoreClient>> clients = Connect(endpoint, kClients);
  ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
  std::atomic<uint64_t> key{1};
  std::atomic<int> failed{0};
  auto write = [&](StoreClient& client, bool sync) {
    const auto object = VrfInfo(key++);
    const rpc::Status status = client.Put(PutOf({&object}, sync));
    if (!status.ok()) {
      ADD_FAILURE() << status.ToString();
      ++failed;
    }
  };
  auto alone = [&] {
    for (int i = 0; i < kEach; ++i) write(*clients[0], i % 5 != 4);
  };
  auto together = [&] {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) write(*clients[c], true);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  alone();
  together();
  alone();
  together();
  alone();
  ASSERT_EQ(failed.load(), 0);

  const size_t total = 3 * kEach + 2 * kClients * kEach;
  EXPECT_EQ(key.load() - 1, total);
  ExpectEachObjectInATransactionOfItsOwn(*clients[0], total);
}

// The write path's metrics are there from the start, before any write.
// A synced write is visible to readers before its answer and its
// notification, which wait for the shared sync. A monitor opened meanwhile
// starts from a state that holds it, so it must not hear of it again: every
// committed transaction reaches each monitor once, after its state, in
// commit order.
TEST(WriteStream, MonitorsOpenedDuringSyncedWritesHearEachTransactionOnceInOrder) {
  ozn::testing::TempDir dir("store_stream_monitor");
  InProcessStore store((dir.path() / "db").string());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  constexpr int kWriters = 4, kEach = 60, kMonitors = 12;
  std::vector<std::unique_ptr<StoreClient>> writers;
  for (int c = 0; c < kWriters; ++c) {
    writers.push_back(std::make_unique<StoreClient>(endpoint, "cfg-agent"));
    ASSERT_TRUE(writers.back()->connected());
  }
  test::ReadClient reader(endpoint);
  msg::MonitorRequestMsg request, other;
  request.add_statement()->mutable_object()->set_object_type(
      static_cast<msg::ObjectType>(TypeIdOf(VrfInfo(0))));
  other.add_statement()->mutable_object()->set_object_type(static_cast<msg::ObjectType>(TypeIdOf(Container(0))));

  std::atomic<int> failed{0}, written{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kWriters; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const auto object = VrfInfo(static_cast<uint64_t>(c * kEach + i));
        if (!writers[c]->Put(PutOf({&object}, true)).ok()) ++failed;
        ++written;
      }
    });
  }
  struct Watch {
    test::Collector<msg::MonitorResponseMsg> stream;
    boost::intrusive_ptr<rpc::CallHandle<msg::MonitorRequestMsg>> handle;
  };
  std::vector<std::unique_ptr<Watch>> watches;
  std::vector<std::unique_ptr<test::Collector<msg::ConfigureMonitorResponseMsg>>> configured;
  for (int m = 0; m < kMonitors; ++m) {
    // Spread over the writes.
    ASSERT_TRUE(ozn::testing::Eventually([&] { return written >= (m + 1) * kWriters * kEach / (kMonitors + 2); }));
    auto watch = std::make_unique<Watch>();
    const std::string id = "m" + std::to_string(m);
    if (m % 2 == 0) {
      request.set_monitor_request_id(id);
      watch->handle = reader.stub().Monitor(reader.Context("cfg-agent"), request, &watch->stream);
    } else {
      // Opened on another type, then told to watch this one too: the same
      // holds for the state a reconfiguration sends.
      other.set_monitor_request_id(id);
      watch->handle = reader.stub().Monitor(reader.Context("cfg-agent"), other, &watch->stream);
      msg::ConfigureMonitorRequestMsg configure;
      configure.set_monitor_request_id(id);
      *configure.add_add_statement() = request.statement(0);
      configured.push_back(std::make_unique<test::Collector<msg::ConfigureMonitorResponseMsg>>());
      reader.stub().ConfigureMonitor(reader.Context("cfg-agent"), configure, configured.back().get());
    }
    watches.push_back(std::move(watch));
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed, 0);
  for (auto& answer : configured) EXPECT_TRUE(answer->Wait().ok());

  const size_t total = kWriters * kEach;
  for (auto& watch : watches) {
    SCOPED_TRACE("monitor " + std::to_string(&watch - &watches[0]));
    std::map<std::string, int> seen;
    std::vector<msg::MonitorResponseMsg> messages;
    // The last transaction's update comes last: once every object has
    // arrived, everything the monitor was going to hear has.
    EXPECT_TRUE(ozn::testing::Eventually([&] {
      messages = watch->stream.messages();
      seen.clear();
      for (const auto& m : messages) {
        for (const auto& u : m.object()) {
          if (u.has_value()) ++seen[u.value()];
        }
      }
      return seen.size() >= total || watch->stream.ended();
    }));
    EXPECT_EQ(seen.size(), total);
    for (const auto& [value, count] : seen) EXPECT_EQ(count, 1) << "an object reached the monitor twice";
    ASSERT_FALSE(messages.empty());
    const uint64_t state = messages[0].transaction().transaction_id();
    uint64_t last = state;
    for (size_t i = 1; i < messages.size(); ++i) {
      const uint64_t txn = messages[i].transaction().transaction_id();
      // Several messages of one transaction share its id.
      if (messages[i - 1].transaction().transaction_end()) {
        EXPECT_GT(txn, last) << "after the state of transaction " << state;
      } else {
        EXPECT_EQ(txn, last);
      }
      last = txn;
    }
    watch->handle->Cancel();
    watch->stream.Wait();
  }
}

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
