// The store-server program as its clients meet it: command line, start-up
// recovery, and write streams over a real RPC connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "store/service/tests/read_test_support.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

std::string Loopback(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// Transactions of the log, by id: client and the number of updated ids.
struct LoggedTxn {
  std::string client;
  size_t updated = 0;
  size_t deleted = 0;
};
std::map<uint64_t, LoggedTxn> Transactions(const std::vector<msg::TransactionLogUnitMsg>& units) {
  std::map<uint64_t, LoggedTxn> out;
  uint64_t current = 0;
  for (const auto& unit : units) {
    // Only a transaction's first unit carries the header.
    if (unit.has_transaction_id()) current = unit.transaction_id();
    LoggedTxn& txn = out[current];
    if (unit.has_client_id()) txn.client = unit.client_id();
    for (const auto& u : unit.updated()) txn.updated += static_cast<size_t>(u.object_id_size());
    for (const auto& d : unit.deleted()) txn.deleted += static_cast<size_t>(d.object_id_size());
  }
  return out;
}

TEST(StoreServerCommandLine, RefusesWhatItCannotServe) {
  ozn::testing::TempDir dir("store_cli");
  const std::string schema = std::string("--schema=") + OZN_VELKDB_SCHEMA_SET;
  const std::string db = "--database=" + (dir.path() / "db").string();
  const std::string listen = "--listen=" + Loopback(ozn::testing::FreeTcpPort());
  // A plain file where the database directory should be.
  const std::string file = (dir.path() / "file").string();
  ozn::testing::WriteFile(file, "x");
  struct Case {
    std::vector<std::string> args;
    bool usage;         // usage text on stdout
    const char* error;  // text on stderr
  } cases[] = {
      {{schema, db}, true, nullptr},
      {{schema, listen}, true, nullptr},
      {{db, listen}, true, nullptr},
      {{schema, db, listen, "--bogus"}, true, nullptr},
      {{schema, db, listen, "--log_level=7"}, true, nullptr},
      {{schema, db, listen, "--log_level=-1"}, true, nullptr},
      {{schema, db, listen, "--rpc_log_level"}, true, nullptr},
      {{schema, db, listen, "--log_level=three"}, false, "log_level: not a number"},
      {{schema, db, listen, "--txn_log_size=10MB"}, false, "txn_log_size: not a number"},
      {{schema, db, listen, "--max_peer_bytes=0"}, false, "max_peer_bytes: not a count"},
      {{schema, db, listen, "--max_connections=many"}, false, "max_connections: not a count"},
      {{schema, "--database=" + file, listen}, false, nullptr},
      {{schema, db, listen, "--metrics_text_publisher", "--metrics_log_file"}, false, "without a log file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {OZN_STORE_SERVER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ozn::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    ozn::testing::ProcessResult result = ozn::testing::RunProcess(argv, options);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exit_code, 1) << line << "\n" << result.err;
    EXPECT_EQ(result.out.find("store-server (build: 4294967295)\n\nOther options:\n") == 0, c.usage)
        << line << "\n" << result.out;
    if (c.error != nullptr) {
      EXPECT_NE(result.err.find(c.error), std::string::npos) << line << "\n" << result.err;
    }
    EXPECT_EQ(result.out.find("serving on"), std::string::npos) << line;
  }
}

class StoreServerTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}) {
    endpoint_ = Loopback(ozn::testing::FreeTcpPort());
    server_ = std::make_unique<ServerProcess>(db_, std::vector<std::string>{endpoint_}, extra);
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
  }
  void Stop() {
    // One signal: the test helper's Kill signals the group and the process,
    // and a second SIGTERM during the tear-down would end it by default.
    ::kill(server_->process().pid(), SIGTERM);
    ASSERT_TRUE(server_->process().Wait(30s));
    EXPECT_EQ(server_->process().exit_code(), 0)
        << "signal " << server_->process().signal() << "\n" << server_->process().err();
    EXPECT_NE(server_->process().out().find("store-server: stopped"), std::string::npos);
    server_.reset();
  }
  std::map<uint64_t, LoggedTxn> Log(const std::string& client = "cfg-agent") {
    StoreClient reader(endpoint_, client);
    std::vector<msg::TransactionLogUnitMsg> units;
    EXPECT_TRUE(reader.TransactionLog(units).ok());
    return Transactions(units);
  }

  ozn::testing::TempDir dir_{"store_program"};
  std::string db_ = (dir_.path() / "db").string();
  std::string endpoint_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(StoreServerTest, EachStreamIsOneTransactionOrNothing) {
  Start();
  StoreClient client(endpoint_, "cfg-agent");
  ASSERT_TRUE(client.connected());
  const auto a = VrfInfo(1), b = VrfInfo(2), c = VrfInfo(3);
  // Three messages, one transaction.
  ASSERT_TRUE(client.Put({PutOf({&a}), PutOf({&b}), PutOf({&c})}).ok());
  // The third message's item has no key: nothing of the stream is written.
  msg::SrClusterVrfInfoMsg keyless;
  keyless.set_vrf_id(9);
  const auto d = VrfInfo(4);
  rpc::Status refused = client.Put({PutOf({&d}), PutOf({&keyless})});
  EXPECT_EQ(refused.code, rpc::Status::INVALID_ARGUMENT);
  EXPECT_EQ(refused.message, "id is missing from object being put");
  // An empty stream uses up an id and is refused.
  rpc::Status empty = client.Put(std::vector<msg::PutRequestMsg>{});
  EXPECT_EQ(empty.code, rpc::Status::INVALID_ARGUMENT);
  EXPECT_EQ(empty.message, "Received empty request from cfg-agent");
  // A stream the client ends with an error is dropped.
  const auto e = VrfInfo(5);
  client.Write<msg::PutRequestMsg, msg::PutResponseMsg>(&msg::VelkDb::Stub::Put, {PutOf({&e})}, true);
  // A client without write permission for the type.
  StoreClient exporter(endpoint_, "stats-exporter");
  EXPECT_EQ(exporter.Put(PutOf({&e})).code, rpc::Status::PERMISSION_DENIED);
  // An empty client id is not a client.
  StoreClient nobody(endpoint_, "");
  rpc::Status anonymous = nobody.Put(PutOf({&e}));
  EXPECT_EQ(anonymous.code, rpc::Status::UNAUTHENTICATED);
  EXPECT_EQ(anonymous.message, "Unable to authenticate client. Missing client id.");
  // A mixed Modify commits both kinds together.
  msg::ModifyRequestMsg modify;
  modify.set_sync(true);
  *modify.add_modify()->mutable_put() = PutOf({&e}).put(0);
  msg::DeleteMsg* del = modify.add_modify()->mutable_delete_();
  del->mutable_object()->set_object_type(static_cast<msg::ObjectType>(TypeIdOf(a)));
  msg::SrClusterVrfInfoMsg key_only;
  *key_only.mutable_sr_cluster_uuid() = a.sr_cluster_uuid();
  del->mutable_object()->set_embedded_id(key_only.SerializeAsString());
  rpc::Status modified =
      client.Write<msg::ModifyRequestMsg, msg::ModifyResponseMsg>(&msg::VelkDb::Stub::Modify, {modify});
  ASSERT_TRUE(modified.ok()) << modified.ToString();

  std::map<uint64_t, LoggedTxn> log = Log();
  // Start-up flush, the three puts, the modify: the refused streams left ids unused.
  std::string listing;
  for (const auto& [id, txn] : log) {
    listing += std::to_string(id) + " " + txn.client + " u" + std::to_string(txn.updated) + " d" +
               std::to_string(txn.deleted) + "\n";
  }
  ASSERT_EQ(log.size(), 3u) << listing;
  auto it = log.begin();
  EXPECT_EQ(it->second.client, "store-server");
  ++it;
  EXPECT_EQ(it->second.client, "cfg-agent");
  EXPECT_EQ(it->second.updated, 3u);
  const uint64_t puts = it->first;
  ++it;
  EXPECT_EQ(it->second.updated, 1u);
  EXPECT_EQ(it->second.deleted, 1u);
  // The refused streams (keyless, empty, no permission) used up the ids between.
  EXPECT_EQ(it->first, puts + 4);
}

// SIGTERM while monitors are open and synced writes wait for their sync:
// the server drains what is in flight before its services go, and exits 0
// (under the sanitizers too).
TEST_F(StoreServerTest, SigtermWithMonitorsAndSyncedWritesInFlightStopsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Start();
    test::ReadClient reader(endpoint_);
    msg::MonitorRequestMsg request;
    request.add_statement()->mutable_object()->set_object_type(static_cast<msg::ObjectType>(TypeIdOf(VrfInfo(0))));
    std::vector<std::unique_ptr<test::Collector<msg::MonitorResponseMsg>>> monitors;
    std::vector<boost::intrusive_ptr<rpc::CallHandle<msg::MonitorRequestMsg>>> handles;
    for (int m = 0; m < 3; ++m) {
      request.set_monitor_request_id("m" + std::to_string(m));
      monitors.push_back(std::make_unique<test::Collector<msg::MonitorResponseMsg>>());
      handles.push_back(reader.stub().Monitor(reader.Context("cfg-agent"), request, monitors.back().get()));
      ASSERT_FALSE(monitors.back()->WaitFor(1).empty());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::unique_ptr<StoreClient>> writers;
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c) {
      writers.push_back(std::make_unique<StoreClient>(endpoint_, "cfg-agent"));
      threads.emplace_back([&, c] {
        for (uint64_t i = 0; !stop; ++i) {
          const auto object = VrfInfo(c * 100000 + i);
          if (!writers[c]->Put(PutOf({&object}, true)).ok()) break;
          ++written;
        }
      });
    }
    ASSERT_TRUE(ozn::testing::Eventually([&] { return written >= 40; }));
    Stop();
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& monitor : monitors) monitor->Wait();
    writers.clear();
  }
}

TEST_F(StoreServerTest, RestartRecoversIdsAndWipesEphemeralObjects) {
  Start();
  uint64_t before = 0;
  {
    StoreClient client(endpoint_, "cfg-agent");
    const auto vrf = VrfInfo(7);
    const auto container = Container(8);
    ASSERT_TRUE(client.Put(PutOf({&vrf, &container})).ok());
    before = Log().rbegin()->first;
  }
  Stop();

  // Kept across the restart when the flush is disabled: no wipe transaction.
  Start({"--disable_flush_ephemeral"});
  std::map<uint64_t, LoggedTxn> log = Log();
  EXPECT_EQ(log.rbegin()->first, before);
  Stop();

  // A normal start wipes the ephemeral object in a transaction of its own,
  // with an id above every earlier one.
  Start();
  log = Log();
  ASSERT_GT(log.rbegin()->first, before);
  EXPECT_EQ(log.rbegin()->second.client, "store-server");
  EXPECT_EQ(log.rbegin()->second.deleted, 1u);
  {
    StoreClient client(endpoint_, "cfg-agent");
    const auto next = VrfInfo(9);
    ASSERT_TRUE(client.Put(PutOf({&next})).ok());
  }
  EXPECT_GT(Log().rbegin()->first, log.rbegin()->first);
  Stop();
}

TEST_F(StoreServerTest, ListensOnlyWhereTold) {
  // A port held bound but not listening: no server of a test beside this one
  // can take it, so a connection there is refused unless the store listens.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at = ozn::testing::LoopbackAddress(0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const uint16_t other = ntohs(at.sin_port);
  const std::string second = Loopback(ozn::testing::FreeTcpPort());
  Start({"--listen=" + second});
  EXPECT_TRUE(StoreClient(endpoint_, "cfg-agent").connected());
  EXPECT_TRUE(StoreClient(second, "cfg-agent").connected());
  EXPECT_FALSE(StoreClient(Loopback(other), "cfg-agent").connected());
  Stop();
  ::close(held);
}

}  // namespace
}  // namespace ozn::velkdb::test
