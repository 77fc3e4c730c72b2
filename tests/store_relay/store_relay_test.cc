// The store serves its local-only operations (the schema reload, and every
// rpc of the store tool "velkdb-cli") only to callers on its own host that
// came in directly. A call that a forwarding process relays arrives on that
// process's loopback connection without a certificate: the store must see
// that it was relayed and refuse, and serve the same call made directly.
#include <csignal>
#include <future>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "rpc/core/stub_factory.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

using Ops = msg::VelkDbOps::Stub;

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// caller -> middle (forwards, serves nothing) -> store-server. The caller
// reaches the middle through a gateway connection, its default route for
// names; the middle learns the store's services from its settings.
class StoreThroughAMiddle : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>((dir_.path() / "db").string(), std::vector<std::string>{store_});
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
    middle_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
        OZN_TEST_HEALTH_DAEMON, "--no-health", "--forward", "--connect", store_, "--log-file",
        dir_.file("middle.log"), middle_endpoint_});
    ASSERT_TRUE(middle_->started()) << middle_->error();
    ASSERT_TRUE(middle_->WaitForOutput("daemon: ready", 20s)) << middle_->out() << middle_->err();
    caller_.RunAsync(2);
    rpc::RpcConnectionOptions gateway;
    gateway.gateway = rpc::RpcConnectionOptions::Gateway{true, true};
    std::promise<boost::system::error_code> up;
    caller_.rpc().transport().GetConnection(
        net::Endpoint(middle_endpoint_), net::ConnectionOptions(), gateway,
        [&up](const boost::system::error_code& error, const boost::shared_ptr<rpc::RpcConnection>&) {
          up.set_value(error);
        });
    auto future = up.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(future.get());
  }

  void TearDown() override {
    stubs_.reset();
    caller_.StopAndWait();
    if (middle_) {
      middle_->Kill(SIGTERM);
      EXPECT_TRUE(middle_->Wait(20s));
    }
    if (server_) {
      server_->process().Kill(SIGTERM);
      EXPECT_TRUE(server_->process().Wait(20s));
    }
  }

  boost::optional<Ops> Stub(const std::string& endpoint) {
    auto created = std::make_shared<std::promise<boost::optional<Ops>>>();
    stubs_->create<Ops>("store-relay-test", endpoint,
                        [created](const boost::optional<Ops>& stub, rpc::StubCreationStatus) { created->set_value(stub); });
    auto future = created->get_future();
    if (future.wait_for(20s) != std::future_status::ready) return boost::none;
    return future.get();
  }

  // The call's status; `loaded` is whether the store reloaded its schema
  // for `client`.
  rpc::Status LoadSchema(Ops& ops, const std::string& client, bool* loaded) {
    Answer<msg::LoadSchemaResponseMsg> answer;
    rpc::ClientContext context;
    context.client_id = client;
    msg::LoadSchemaRequestMsg request;
    request.set_schema_file(OZN_VELKDB_SCHEMA_SET);
    ops.LoadSchema(context, request, &answer);
    const rpc::Status status = answer.Wait();
    *loaded = !answer.messages.empty() && answer.messages.back().success();
    return status;
  }

  ozn::testing::TempDir dir_{"store-relay"};
  const std::string store_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  const std::string middle_endpoint_ = "unix://" + dir_.file("middle.sock");
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ozn::testing::Subprocess> middle_;
  AsioOznProvider caller_{NoSignals()};
  std::unique_ptr<rpc::StubFactory> stubs_{
      std::make_unique<rpc::StubFactory>(caller_.rpc(), caller_.dispatcher(), caller_.timers())};
};

TEST_F(StoreThroughAMiddle, RelayedCallsAreNotLocal) {
  auto relayed = Stub("service://talvor.ozn.velkdb.VelkDbOps");
  ASSERT_TRUE(relayed);
  bool loaded = true;
  EXPECT_TRUE(LoadSchema(*relayed, "cfg-agent", &loaded).ok());
  EXPECT_FALSE(loaded) << "a relayed caller reloaded the schema";
  EXPECT_TRUE(LoadSchema(*relayed, kStoreCliClientId, &loaded).ok());
  EXPECT_FALSE(loaded) << "a relayed store tool reloaded the schema";

  auto direct = Stub(store_);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(LoadSchema(*direct, "cfg-agent", &loaded).ok());
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(LoadSchema(*direct, kStoreCliClientId, &loaded).ok());
  EXPECT_TRUE(loaded);
}

}  // namespace
}  // namespace ozn::velkdb::test
