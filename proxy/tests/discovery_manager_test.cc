// Discovery against a fake hub on our RPC framework: the hub is reached by
// its uuid over a connection the node holds, answers as the test says, and
// the manager takes only the answer of the attempt it waits for.
#include "proxy/mpa/discovery_manager.h"

#include <gtest/gtest.h>

#include <future>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/core/transport.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/messaging/messaging.rpc.pb.h"

namespace ozn::mpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
using ::ozn::OznProxy::test::NoSignals;
using ::ozn::testing::CountOf;

constexpr const char* kNode = "00000000-0000-0000-0000-0000000000ee";
constexpr const char* kHub = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kResponseType = "com.talvor.ozn.messaging.DiscoveryResponseMsg";

class FakeDiscoveryHub : public messaging::DiscoveryService::Service {
 public:
  struct Reply {
    std::string objectType = kResponseType;
    rpc::Status status{rpc::Status::SUCCESS};
    std::chrono::milliseconds delay{0};
    std::string client_id = "mgr-client";
  };

  FakeDiscoveryHub() : provider_(NoSignals()), port_(::ozn::testing::FreeTcpPort()) {
    rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
    builder.AddListeningEndpoint(net::Endpoint(endpoint()));
    builder.AddLocalEndpointId(kHub);
    builder.RegisterService(this, 0);
    server_.reset(builder.BuildStarted());
    provider_.RunAsync(2);
  }
  ~FakeDiscoveryHub() override {
    provider_.StopAndWait();
    for (auto& late : late_) late.join();
    server_.reset();
  }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  void SetReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  std::vector<messaging::FrameworkMpUnifiedMsg> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  void Discover(rpc::CallContext*, const messaging::DiscoveryRequestMsg&,
                const boost::intrusive_ptr<rpc::CallHandle<messaging::DiscoveryResponseMsg>>& handle) override {
    handle->writer()->Error(rpc::Status(rpc::Status::UNIMPLEMENTED));
  }
  void RpcMsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg& request,
                     const boost::intrusive_ptr<rpc::CallHandle<messaging::GenericUnifiedMsg>>& handle) override {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messaging::FrameworkMpUnifiedMsg unified;
      unified.ParseFromString(request.msg());
      requests_.push_back(unified);
      reply = reply_;
    }
    auto answer = [reply, handle] {
      std::this_thread::sleep_for(reply.delay);
      if (!reply.status.ok()) {
        handle->writer()->Error(reply.status);
        return;
      }
      messaging::FrameworkHostUnifiedMsg unified;
      unified.set_objecttype(reply.objectType);
      unified.mutable_msg1()->set_client_id(reply.client_id);
      messaging::GenericUnifiedMsg generic;
      generic.set_msg(unified.SerializeAsString());
      handle->writer()->Last(generic);
    };
    if (reply.delay.count() == 0) {
      answer();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    late_.emplace_back(answer);
  }

 private:
  AsioOznProvider provider_;
  const uint16_t port_;
  std::unique_ptr<rpc::Server> server_;
  std::mutex mutex_;
  Reply reply_;
  std::vector<messaging::FrameworkMpUnifiedMsg> requests_;
  std::vector<std::thread> late_;
};

VozInfo Voz(const std::string& endpoint, const std::string& uuid) {
  return VozInfo(net::Endpoint(endpoint), "", "", {}, uuid, false, "");
}

class DiscoveryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.RunAsync(2);
    // The node holds a connection to the hub, which names it by its uuid.
    std::promise<boost::system::error_code> up;
    node_.rpc().transport().GetConnection(
        net::Endpoint(hub_.endpoint()),
        [&up](const boost::system::error_code& error, const boost::shared_ptr<rpc::RpcConnection>&) {
          up.set_value(error);
        });
    auto future = up.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(future.get());
  }
  void TearDown() override { node_.StopAndWait(); }

  std::shared_ptr<DiscoveryManager> Manager() {
    return std::make_shared<DiscoveryManager>(node_.rpc(), kNode, 77, DiscoveryManager::Timing{5000ms, 500ms});
  }

  FakeDiscoveryHub hub_;
  AsioOznProvider node_{NoSignals()};
  const VozInfo voz_ = Voz(hub_.endpoint(), kHub);
};

TEST_F(DiscoveryManagerTest, AsksTheHubByItsUuidAndTakesItsAnswer) {
  auto manager = Manager();
  EXPECT_EQ(manager->DiscoveryEndpoint(kNode), "service://talvor.ozn.messaging.DiscoveryService");
  EXPECT_EQ(manager->DiscoveryEndpoint(kHub), std::string("ozn://") + kHub);
  DiscoveryManager::Response response;
  ASSERT_TRUE(manager->DiscoverVoz(voz_, {Voz("tcp://10.0.0.1:443", "b1")}, &response));
  EXPECT_EQ(response.client_id(), "mgr-client");

  auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].objecttype(), "com.talvor.ozn.messaging.DiscoveryRequestMsg");
  const auto& version = requests[0].msg1().product_version();
  EXPECT_EQ(version.major(), 3u);
  EXPECT_EQ(version.suffix(), "0");
  EXPECT_EQ(version.build_number(), 77u);
  EXPECT_TRUE(version.has_patch());
  ASSERT_EQ(requests[0].msg1().excluded_brokers_size(), 1);
  const uint32_t ipv4 = requests[0].msg1().excluded_brokers(0).ip_addresses(0).ipv4();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&ipv4);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(manager->discover_counter(), 2u);
}

// Every way an attempt fails leaves the caller's response as it was, also
// after an earlier attempt of the same manager succeeded.
TEST_F(DiscoveryManagerTest, FailedAttemptsHandNothingBack) {
  auto manager = Manager();
  DiscoveryManager::Response response;
  ASSERT_TRUE(manager->DiscoverVoz(voz_, {}, &response));
  struct Case {
    const char* name;
    FakeDiscoveryHub::Reply reply;
    std::vector<VozInfo> blacklisted;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"another type", {"com.talvor.ozn.messaging.DiscoveryRequestMsg"}, {},
       "Unexpected ObjectType(com.talvor.ozn.messaging.DiscoveryRequestMsg), expected "
       "(com.talvor.ozn.messaging.DiscoveryResponseMsg)"},
      {"unavailable", {kResponseType, rpc::Status(rpc::Status::UNAVAILABLE)}, {}, "Discovery failed on endpoint"},
      {"a blacklisted name", {}, {Voz("tcp://10.0.0.1:443", "b1"), Voz("tcp://hub.example:443", "b2")},
       "IP Address: hub.example "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.SetReply(c.reply);
    const size_t asked = hub_.requests().size();
    DiscoveryManager::Response untouched;
    untouched.set_client_id("untouched");
    ::ozn::testing::LogCapture log;
    EXPECT_FALSE(manager->DiscoverVoz(voz_, c.blacklisted, &untouched));
    EXPECT_NE(log.Stop().find(c.logged), std::string::npos);
    EXPECT_EQ(untouched.client_id(), "untouched");
    if (!c.blacklisted.empty()) {
      EXPECT_EQ(hub_.requests().size(), asked) << "nothing is sent";
    }
  }
}

TEST_F(DiscoveryManagerTest, ALateAnswerIsDropped) {
  hub_.SetReply({kResponseType, rpc::Status(rpc::Status::SUCCESS), 1500ms, "late"});
  ::ozn::testing::ScopedLevel level(log_level, OZN_INFO);
  ::ozn::testing::LogCapture log;
  {
    auto kept = Manager();
    DiscoveryManager::Response response;
    EXPECT_FALSE(kept->DiscoverVoz(voz_, {}, &response));
    EXPECT_TRUE(::ozn::testing::Eventually([&] { return CountOf(log.Text(), "Dropping Discovery response") == 2; }))
        << "answer and status, while the manager lives";
    EXPECT_NE(log.Text().find("counter_ (1),discover_counter_ (2)"), std::string::npos);
    EXPECT_FALSE(response.has_client_id());
  }
  {
    auto dropped = Manager();
    DiscoveryManager::Response response;
    EXPECT_FALSE(dropped->DiscoverVoz(voz_, {}, &response));
  }
  EXPECT_TRUE(::ozn::testing::Eventually([&] { return CountOf(log.Text(), "after time out") == 2; }))
      << "and once the engine dropped it";
  EXPECT_NE(log.Stop().find("Discovery response timed out on endpoint"), std::string::npos);
}

}  // namespace
}  // namespace ozn::mpa
