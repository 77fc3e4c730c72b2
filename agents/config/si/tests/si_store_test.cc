// The road of a service chain from a controller's write to a real
// store-server, through the agent's store client and the dispatcher, to
// the commands of the application's pass: a chain of two hops each way is
// served by its path, an inactive path gives way to another, and a deleted
// policy withdraws its entries.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/si/tests/si_fixture.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"

namespace CfgAgent::testing {
namespace {

using namespace std::chrono_literals;

class SiStoreTest : public ::testing::Test {
 protected:
  SiStoreTest()
      : dir_("cfgagent-si-store"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(0, 6),
        provider_(ProviderKeepingSignals()) {
    provider_.RunAsync(2);
  }
  void SetUp() override {
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    app_.reset(new SIMain(cache_.get(), dispatcher_.get(), nullptr));
    app_->SetDeviceIoctl([this](unsigned request, void* argument) { return device_(request, argument); });
    app_->SetOverlayIoctl([](unsigned, void*) { return 0; });
    app_->Start();
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
  }
  void TearDown() override {
    if (agent_) agent_->Stop();
    queue_->Close();
    agent_.reset();
    controller_.reset();
    provider_.StopAndWait();
    if (app_) app_->Stop();
    app_.reset();
  }

  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!controller_) {
      controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                                provider_, nullptr, true, true, false);
      controller_->StartAsync();
    }
    std::atomic<bool> done{false};
    controller_->Modify({ozn::velkdb::test::ModifyOf(objects, erase)}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }));
  }

  // Dispatches the store client's batches on this thread, keeping the
  // device's commands, until `done` holds for them.
  template <class Done>
  bool DispatchUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (queue_->size() > 0) {
        std::unique_ptr<Batch> batch(queue_->Get());
        dispatcher_->Dispatch(*batch);
      } else {
        std::this_thread::sleep_for(10ms);
      }
      for (SentCommand& c : device_.Take()) sent_.push_back(std::move(c));
      if (done()) return true;
    }
    return false;
  }
  // The forward SPI of the last chain entry sent (0: none), and whether
  // the policy's chain entry was withdrawn after it.
  uint32_t Served() const {
    uint32_t spi = 0;
    for (const SentCommand& c : sent_) {
      if (c.code == SI_CMD_ADD_CHAIN_ENTRIES && c.As<SiChainEntry>().fwd.spi != kSiNoPath) {
        spi = c.As<SiChainEntry>().fwd.spi;
      }
      if (c.code == SI_CMD_DELETE_CHAIN_ENTRIES && c.As<SiChainDelEntry>().failurePolicy == 0) spi = 0;
    }
    return spi;
  }
  size_t Count(uint32_t code) const {
    size_t n = 0;
    for (const SentCommand& c : sent_) n += c.code == code ? 1 : 0;
    return n;
  }

  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<SIMain> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
  RecordingDevice device_;
  std::vector<SentCommand> sent_;
};

TEST_F(SiStoreTest, ChainWrittenToTheStoreIsServedAndWithdrawn) {
  const v::SiServiceChainMsg chain = Chain(1, 7, v::REMOTE);
  const v::SiRedirectionPolicyMsg policy = Policy(2, 1);
  v::SiServicePathMsg near = Path(3, 30, 7, 2, 0);
  const v::SiServicePathMsg far = Path(4, 40, 7, 2, 3);
  Write({&chain, &policy, &near, &far});
  ASSERT_TRUE(DispatchUntil([&] { return Served() == 130; })) << "the path of fewer host crossings";
  // Two hops each way: SI 2 and 1 on both directions of both paths.
  EXPECT_GE(Count(SI_CMD_ADD_NSH_ENTRIES), 8u);

  near.mutable_forward_path()->set_is_active(false);
  Write({&near});
  ASSERT_TRUE(DispatchUntil([&] { return Served() == 140; })) << "the inactive path gives way";

  sent_.clear();
  Write({&policy}, true);
  ASSERT_TRUE(DispatchUntil([&] {
    for (const SentCommand& c : sent_) {
      if (c.code == SI_CMD_DELETE_CHAIN_ENTRIES && c.As<SiChainDelEntry>().failurePolicy == 1) return true;
    }
    return false;
  }));
  std::lock_guard<std::mutex> cache(app_->cacheLock());
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_TRUE(app_->policyCache().empty());
}

}  // namespace
}  // namespace CfgAgent::testing
