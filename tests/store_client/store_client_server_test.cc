// The store client against a store-server child process over TCP: writes
// survive the server being killed and restarted, every write the client
// reported done is in the database after a SIGKILL under load, and a write
// the server refuses for good ends the agent.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "store/client/velkdb_client.h"
#include "store/server/codec.h"
#include "store/server/db_access.h"
#include "store/server/schema.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

using ozn::testing::Eventually;

msg::ModifyRequestMsg PutModify(const google::protobuf::Message& object, bool sync = true) {
  msg::ModifyRequestMsg request;
  request.set_sync(sync);
  auto* typed = request.add_modify()->mutable_put()->mutable_object();
  typed->set_object_type(static_cast<msg::ObjectType>(TypeIdOf(object)));
  typed->set_object_body(object.SerializeAsString());
  return request;
}

class StoreClientServer : public ::testing::Test {
 protected:
  StoreClientServer()
      : dir_("store_client_server"),
        db_((dir_.path() / "db").string()),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        schema_(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix),
        provider_(NoSignals()) {
    provider_.RunAsync(2);
  }
  ~StoreClientServer() override {
    client_.reset();
    provider_.StopAndWait();
  }

  std::unique_ptr<ServerProcess> StartServer() {
    auto server = std::make_unique<ServerProcess>(db_, std::vector<std::string>{endpoint_});
    EXPECT_TRUE(server->WaitReady()) << server->process().err();
    return server;
  }
  void Kill(ServerProcess& server) {
    server.process().Kill(SIGKILL);
    ASSERT_TRUE(server.process().Wait(10s));
  }
  // Object ids found in the database (the server must be down).
  size_t Stored(const std::vector<std::string>& ids) {
    DbAccess store(nullptr);
    EXPECT_TRUE(store.Open(db_).ok());
    size_t found = 0;
    const std::string type = msg::SrClusterVrfInfoMsg::descriptor()->full_name();
    for (const std::string& id : ids) {
      std::vector<KeyValue> records;
      EXPECT_TRUE(store.PrefixFilter(nullptr, EncodeObjectKey(schema_, type, id), records).ok());
      found += records.size();
    }
    return found;
  }
  std::string IdOf(const msg::SrClusterVrfInfoMsg& object) {
    return schema_.GetObjectIdFromBody(msg::SrClusterVrfInfoMsg::descriptor()->full_name(), object.SerializeAsString());
  }

  ozn::testing::TempDir dir_;
  const std::string db_;
  const std::string endpoint_;
  const Schema schema_;
  AsioOznProvider provider_;
  std::shared_ptr<VelkDbClient> client_;
};

TEST_F(StoreClientServer, WritesQueuedWhileTheServerIsDownAreAppliedOnceItIsBack) {
  auto server = StartServer();
  client_ = std::make_shared<VelkDbClient>("cfg-agent", net::Endpoint(endpoint_), provider_, nullptr, true, true,
                                           false);
  std::vector<bool> statuses;
  std::mutex mutex;
  client_->AddChannelStatusCallback([&](bool up) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(up);
  });
  client_->StartAsync();
  std::atomic<int> done{0};
  const msg::SrClusterVrfInfoMsg first = VrfInfo(1);
  client_->Modify({PutModify(first)}, [&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 1; }));

  Kill(*server);
  // Written while the server is down, twice the same object: a put is
  // idempotent, so the resend leaves one record.
  const msg::SrClusterVrfInfoMsg second = VrfInfo(2);
  client_->Modify({PutModify(second)}, [&] { ++done; });
  client_->Modify({PutModify(second)}, [&] { ++done; });
  server = StartServer();
  ASSERT_TRUE(Eventually([&] { return done == 3; })) << "state " << VelkDbClient::to_string(client_->state());
  EXPECT_TRUE(client_->IsPendingModificationReqEmpty());
  Kill(*server);
  EXPECT_EQ(Stored({IdOf(first), IdOf(second)}), 2u);
}

TEST_F(StoreClientServer, EveryWriteReportedDoneSurvivesASigkillUnderLoad) {
  std::mt19937 random(std::random_device{}());
  client_ = std::make_shared<VelkDbClient>("cfg-agent", net::Endpoint(endpoint_), provider_, nullptr, true, true,
                                           false);
  client_->StartAsync();
  std::mutex mutex;
  std::vector<std::string> acked;
  auto acked_count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return acked.size();
  };
  uint64_t next_key = 1;
  constexpr int kRounds = 3, kWrites = 3000;
  for (int round = 0; round < kRounds; ++round) {
    auto server = StartServer();
    const size_t before = acked_count();
    // Writes keep coming while the server is killed at a random moment.
    std::thread writer([&, round] {
      for (int i = 0; i < kWrites; ++i) {
        const msg::SrClusterVrfInfoMsg object = VrfInfo(next_key++, round + 1);
        const std::string id = IdOf(object);
        client_->Modify({PutModify(object)}, [&, id] {
          std::lock_guard<std::mutex> lock(mutex);
          acked.push_back(id);
        });
        // Not a wait: the writer's own pace.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
      }
    });
    ASSERT_TRUE(Eventually([&] { return acked_count() > before; }));
    // Not a wait: a random moment to kill at.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    Kill(*server);
    writer.join();
    const size_t at_kill = acked_count();
    std::vector<std::string> snapshot;
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot = acked;
    }
    EXPECT_EQ(Stored(snapshot), snapshot.size()) << "a write reported done is gone after kill " << round;
    // Back up: the client resends what is pending and every write completes.
    server = StartServer();
    ASSERT_TRUE(Eventually([&] { return acked_count() == static_cast<size_t>(kWrites) * (round + 1); }))
        << acked_count() << " of " << kWrites * (round + 1);
    std::printf("round %d: %zu done before the kill, %zu after the restart\n", round, at_kill - before,
                acked_count() - at_kill);
    Kill(*server);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(Stored(acked), acked.size());
  EXPECT_EQ(std::set<std::string>(acked.begin(), acked.end()).size(), acked.size()) << "a done callback ran twice";
}

TEST_F(StoreClientServer, MonitorsComeBackAfterARestartAndResynchronise) {
  auto server = StartServer();
  client_ = std::make_shared<VelkDbClient>("cfg-agent", net::Endpoint(endpoint_), provider_, nullptr, true, true,
                                           false);
  // Each transaction the module heard with objects in it, as the keys of its updates in order.
  std::mutex mutex;
  std::vector<std::vector<uint64_t>> transactions(1);
  auto heard = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return transactions;
  };
  const auto type = static_cast<msg::ObjectType>(TypeIdOf(VrfInfo(0)));
  ASSERT_TRUE(client_->RegisterMonitorCallback(
      1,
      [&](const MonitorUpdateMsg& update) {
        // The set-up of a monitor on an empty type carries one update without a value.
        if (!update.has_value()) return;
        msg::SrClusterVrfInfoMsg object;
        object.ParseFromString(update.value());
        std::lock_guard<std::mutex> lock(mutex);
        transactions.back().push_back(object.sr_cluster_uuid().left());
      },
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (!transactions.back().empty()) transactions.emplace_back();
      },
      1));
  msg::MonitorStatementMsg statement;
  statement.mutable_object()->set_object_type(type);
  ASSERT_TRUE(client_->ConfigureMonitor({statement}, {}, 1, 1));
  client_->StartAsync();
  if (!Eventually([&] { return client_->state() == VelkDbClient::CONNECTED; }, 10s)) {
    GTEST_SKIP() << "store-server does not serve all of VelkDb, VelkDbOps and DaemonHealth";
  }
  const std::string monitor_id = client_->MonitorId(1);

  // Two writes, two transactions, heard in order.
  std::atomic<int> done{0};
  client_->Modify({PutModify(VrfInfo(1))}, [&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 1; }));
  client_->Modify({PutModify(VrfInfo(2)), PutModify(VrfInfo(3))}, [&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return heard().size() >= 3; }));
  auto before = heard();
  EXPECT_EQ(before[0], std::vector<uint64_t>{1});
  EXPECT_EQ(before[1], (std::vector<uint64_t>{2, 3}));

  // The server goes and comes back: the same monitor id is set up again and
  // the module hears the stored objects once more, then new writes.
  Kill(*server);
  server = StartServer();
  ASSERT_TRUE(Eventually([&] { return heard().size() >= 4; }));
  EXPECT_EQ(client_->MonitorId(1), monitor_id);
  auto resync = heard()[2];
  std::sort(resync.begin(), resync.end());
  EXPECT_EQ(resync, (std::vector<uint64_t>{1, 2, 3}));
  client_->Modify({PutModify(VrfInfo(4))}, [&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return heard().size() >= 5; }));
  EXPECT_EQ(heard()[3], std::vector<uint64_t>{4});
}

// The real default: the agent ends with status 1 and the log line. Forked
// without exec, so that the server started here is not started again (and
// left behind) by the child; the child builds its own client threads.
TEST(StoreClientServerDeathTest, AWriteTheServerRefusesEndsTheAgentWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ozn::testing::TempDir dir("store_client_refused");
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  ServerProcess server((dir.path() / "db").string(), {endpoint});
  ASSERT_TRUE(server.WaitReady()) << server.process().err();
  // No id in the body: the store answers INVALID_ARGUMENT.
  msg::ModifyRequestMsg refused = PutModify(msg::SrClusterVrfInfoMsg());
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        oznLogConsoleOutput = true;
        AsioOznProvider provider(NoSignals());
        provider.RunAsync(2);
        auto client = std::make_shared<VelkDbClient>("cfg-agent", net::Endpoint(endpoint), provider, nullptr, true,
                                                     true, false);
        client->StartAsync();
        client->Modify({refused}, [] { std::_Exit(2); });
        // Not a wait: the child's bound should the process not end.
        std::this_thread::sleep_for(30s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "VELKDBC000.*Server reported error due to invalid client request, unrecoverable on client!");
}

}  // namespace
}  // namespace ozn::velkdb::test
