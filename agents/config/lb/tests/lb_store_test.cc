// The road of a load-balancer change: a controller's write to a real
// store-server, the agent's store client, the dispatcher, the app's cache
// and the configuration update the firewall module loaded in the test's
// process applies, read back on its command channel.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/tests/lb_rows.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/lumo/tests/lb/lb_state.h"
#include "hxkuser/hxku.h"
#include "platform/hxktest/host_fixture.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"

namespace CfgAgent::testing {
namespace {

using namespace std::chrono_literals;
using Members = std::vector<std::string>;

// The text below is kS written out, 0 in the left half and 1 in the right; the two must be changed
// together, since Module() finds the service by the text.
constexpr UuidKey kS{0, 1}, kV{0, 2}, kP{0, 3}, kC{0, 4};
constexpr const char* kServiceText = "00000000-0000-0000-0000-000000000001";

// Fixture that joins a store-server process, the agent's client, the app and the loaded module.
// Nothing dispatches in the background: the test thread moves batches from the queue to the app in
// DispatchUntil.
class LbStoreTest : public hxk::testing::HostFixture {
 protected:
  LbStoreTest()
      : dir_("cfgagent-lb-store"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(0, 3),
        provider_(ProviderKeepingSignals()) {
    // The provider runs in the background, so the store clients make progress while the test
    // thread waits or dispatches.
    provider_.RunAsync(2);
  }
  void SetUp() override {
    HostFixture::SetUp();
    // The module has to be loaded before the app sends anything, as it provides the device opened
    // below.
    Load("ozn-lumo");
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    app_.reset(new LbApp(dispatcher_.get(), nullptr));
    // The device is opened for each request and closed again. A failed open returns -1, which the
    // app sees as a failed ioctl.
    app_->SetIoctl([](unsigned request, void* argument) {
      const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
      if (fd < 0) return -1;
      const int result = hxku_ioctl(fd, request, argument);
      hxku_close(fd);
      return result;
    });
    app_->Start();
    // The client fills the same queue the dispatcher was built on; that shared queue is the only
    // link between the two.
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
  }
  void TearDown() override {
    // The source of batches stops first, then the queue closes. Both store clients are dropped
    // before the provider they run on is stopped, and the base fixture comes last because the app
    // talks to its module.
    if (agent_) agent_->Stop();
    queue_->Close();
    agent_.reset();
    controller_.reset();
    provider_.StopAndWait();
    app_->Stop();
    app_.reset();
    HostFixture::TearDown();
  }

  // Sends the objects as one modification and waits until the store has answered. The controller
  // is created by the first write and kept for the later ones.
  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!controller_) {
      controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                                provider_, nullptr, true, true, false);
      controller_->StartAsync();
    }
    // Atomic because the completion callback may run on one of the provider's threads. It is
    // captured by reference, so the wait below also keeps it alive for the callback.
    std::atomic<bool> done{false};
    controller_->Modify({ozn::velkdb::test::ModifyOf(objects, erase)}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }));
  }

  // Reads the balancer's state back from the module by the service's text id; an unopened device
  // gives nullopt, which callers treat as not there yet.
  std::optional<lumo::testing::LbServiceState> Module() {
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    if (fd < 0) return std::nullopt;
    auto state = lumo::testing::ReadLbService(fd, kServiceText);
    hxku_close(fd);
    return state;
  }

  // Dispatches the store client's batches on this thread until the module
  // shows what `done` waits for.
  template <class Done>
  bool DispatchUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      // The condition is tested only after a batch has been dispatched, so a state left from an
      // earlier write is not taken for the new one. A call without a new batch therefore runs the
      // full 30 seconds and returns false.
      if (queue_->size() > 0) {
        std::unique_ptr<Batch> batch(queue_->Get());
        dispatcher_->Dispatch(*batch);
        if (done()) return true;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }
  bool MembersAre(const Members& want) {
    return DispatchUntil([&] {
      auto state = Module();
      if (!state) return false;
      Members got = state->members;
      std::sort(got.begin(), got.end());
      return got == want;
    });
  }

  // Declared first and so removed last, after the server process that keeps its database in it.
  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<LbApp> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
};

TEST_F(LbStoreTest, StoreWritesReachTheModulesBalancer) {
  auto container = Container(kC, {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)});
  auto pool = Pool(kP, "pool", {{Ip(192, 168, 0, 1), "80"}});
  SetId(pool.mutable_member_group()->mutable_container_id(), kC);
  pool.mutable_member_group()->set_port("8080");
  auto vs = Server(kV, "vip", Ip(10, 1, 2, 3), "80");
  SetId(vs.mutable_pool_id(), kP);
  auto service = Service(kS, "web", {kV});
  Write({&container, &pool, &vs, &service});
  // The container's two addresses take the group's port 8080, the static member keeps its own 80.
  ASSERT_TRUE(MembersAre({"10.0.0.1:8080", "10.0.0.2:8080", "192.168.0.1:80"}));
  EXPECT_EQ(Module()->vs, std::vector<std::string>{"10.1.2.3:80"});

  // The container's addresses are the member group's.
  auto smaller = Container(kC, {Ip(10, 0, 0, 1)});
  Write({&smaller});
  ASSERT_TRUE(MembersAre({"10.0.0.1:8080", "192.168.0.1:80"}));

  // A member removed from the pool is gone from the module.
  pool.clear_member();
  Write({&pool});
  ASSERT_TRUE(MembersAre({"10.0.0.1:8080"}));

  // The service object still names the server, yet the module must report it without one.
  Write({&vs}, true);
  ASSERT_TRUE(DispatchUntil([&] {
    auto state = Module();
    return state && state->vs.empty();
  }));
  // No update on the way failed, or a full resend would still be due.
  EXPECT_FALSE(app_->ResendFull());
}

}  // namespace
}  // namespace CfgAgent::testing
