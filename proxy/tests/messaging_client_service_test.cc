// The managers' calls over a real RPC connection, direct and unified, and
// the refusal of callers that are no hub.
#include "proxy/mpa/messaging_client_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_timer.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/tests/served_service.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/tests/daemon_test_support.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::mpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
using ::ozn::OznProxy::test::NoSignals;
using ::ozn::daemon_testing::Answer;
using Stub = messaging::MessagingClientService::Stub;

struct FakeEngine : MessagingEngine {
  bool ProcessConfig(const messaging::ConfigurationMsg& config) override {
    std::lock_guard<std::mutex> lock(mutex);
    configs.push_back(config);
    return accept;
  }
  void SendResetSignal() override { ++resets; }
  std::mutex mutex;
  std::vector<messaging::ConfigurationMsg> configs;
  std::atomic<bool> accept{true};
  std::atomic<int> resets{0};
};

class MessagingClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { stub_.Start(&service_, "hub"); }
  void TearDown() override { stub_.Stop(); }

  ::ozn::testing::ManualTimerFactory timers_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  ConfigHash hash_;
  std::atomic<bool> from_hub_{true};
  MessagingClientService service_{engine_, timers_, TimerClock::Real(), &hash_,
                                  [this](const rpc::ServerContext&) { return from_hub_.load(); }};
  ::ozn::OznProxy::test::ServedService<Stub> stub_;
};

TEST_F(MessagingClientServiceTest, DirectCallsReachTheEngineAndTheWatch) {
  ASSERT_TRUE(service_.StartHeartbeat(30000));
  hash_.Set("h1");
  Answer<messaging::HeartbeatResponseMsg> beat;
  stub_->Heartbeat(messaging::HeartbeatMsg(), &beat);
  ASSERT_EQ(beat.Wait().size(), 1u) << "a heartbeat without fields is taken";
  messaging::HeartbeatMsg other;
  other.set_configuration_hash("h2");
  Answer<messaging::HeartbeatResponseMsg> changed;
  stub_->Heartbeat(other, &changed);
  changed.Wait();
  EXPECT_EQ(engine_->resets, 1);
  EXPECT_EQ(hash_.Get(), "h2");

  engine_->accept = false;
  messaging::ConfigurationMsg config;
  config.set_configuration_hash("h3");
  ::ozn::testing::LogCapture log;
  Answer<talvor::ozn::VoidMsg> updated;
  stub_->MessagingConfigurationUpdated(config, &updated);
  EXPECT_EQ(updated.Wait().size(), 1u) << "a refused configuration is still answered";
  EXPECT_NE(log.Stop().find("Error in processing updated configuration from endpoint"), std::string::npos);
  ASSERT_EQ(engine_->configs.size(), 1u);

  Answer<talvor::ozn::VoidMsg> hint;
  stub_->ReassignHint(messaging::ReassignHintMsg(), &hint);
  hint.Wait();
  EXPECT_EQ(engine_->resets, 2);
  Answer<messaging::PingResponseMsg> ping;
  stub_->Ping(messaging::PingRequestMsg(), &ping);
  EXPECT_EQ(ping.Wait().size(), 1u);

  // With the engine gone the calls are still answered.
  engine_.reset();
  Answer<talvor::ozn::VoidMsg> late;
  stub_->ReassignHint(messaging::ReassignHintMsg(), &late);
  EXPECT_EQ(late.Wait().size(), 1u);
}

TEST_F(MessagingClientServiceTest, UnifiedMessagesAreAnsweredByType) {
  ASSERT_TRUE(service_.StartHeartbeat(30000));
  struct Case {
    const char* name;
    messaging::FrameworkHostUnifiedMsg message;
    bool answered;
    const char* reply_type;
  };
  auto make = [](const char* type) {
    messaging::FrameworkHostUnifiedMsg message;
    message.set_objecttype(type);
    return message;
  };
  Case heartbeat{"heartbeat", make("com.talvor.ozn.messaging.HeartbeatMsg"), true,
                 "com.talvor.ozn.messaging.HeartbeatResponseMsg"};
  heartbeat.message.mutable_msg2()->set_heartbeat_id(41);
  heartbeat.message.mutable_msg2()->set_session_id("s1");
  heartbeat.message.mutable_msg2()->set_configuration_hash("");
  Case partial{"heartbeat without session", heartbeat.message, false, ""};
  partial.message.mutable_msg2()->clear_session_id();
  const std::vector<Case> cases = {
      heartbeat,
      partial,
      {"ping", make("com.talvor.ozn.messaging.PingRequestMsg"), true, "com.talvor.ozn.messaging.PingResponseMsg"},
      {"reassign hint", make("com.talvor.ozn.messaging.ReassignHintMsg"), true,
       "com.talvor.ozn.messaging.ReassignHintResponseMsg"},
      {"configuration", make("com.talvor.ozn.messaging.ConfigurationMsg"), true, nullptr},
      {"a discovery answer", make("com.talvor.ozn.messaging.DiscoveryResponseMsg"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messaging::GenericUnifiedMsg request;
    request.set_msg(c.message.SerializeAsString());
    Answer<messaging::GenericUnifiedMsg> answer;
    auto call = stub_->RpcMsgHandler(request, &answer);
    if (!c.answered) {
      EXPECT_EQ(answer.Status().code, rpc::Status::INVALID_ARGUMENT) << "ended, without a message";
      continue;
    }
    auto replies = answer.Wait();
    ASSERT_EQ(replies.size(), 1u);
    if (c.reply_type == nullptr) {
      EXPECT_FALSE(replies[0].has_msg()) << "a configuration is answered with an empty envelope";
      continue;
    }
    messaging::FrameworkMpUnifiedMsg reply;
    ASSERT_TRUE(reply.ParseFromString(replies[0].msg()));
    EXPECT_EQ(reply.objecttype(), c.reply_type);
    if (reply.has_msg2()) {
      EXPECT_EQ(reply.msg2().heartbeat_id(), 41u);
      EXPECT_EQ(reply.msg2().session_id(), "s1");
    }
  }
  EXPECT_EQ(engine_->configs.size(), 1u);
  // The hint only: the heartbeat's empty hash is the one stored.
  EXPECT_EQ(engine_->resets, 1);
}

TEST_F(MessagingClientServiceTest, CallersThatAreNoHubAreRefused) {
  from_hub_ = false;
  messaging::ConfigurationMsg config;
  config.add_applproxy_info()->set_port(443);
  Answer<talvor::ozn::VoidMsg> pushed;
  stub_->MessagingConfigurationUpdated(config, &pushed);
  EXPECT_EQ(pushed.Status().code, rpc::Status::PERMISSION_DENIED);
  Answer<messaging::GenericUnifiedMsg> unified;
  messaging::FrameworkHostUnifiedMsg message;
  message.set_objecttype("com.talvor.ozn.messaging.ConfigurationMsg");
  messaging::GenericUnifiedMsg request;
  request.set_msg(message.SerializeAsString());
  stub_->RpcMsgHandler(request, &unified);
  EXPECT_EQ(unified.Status().code, rpc::Status::PERMISSION_DENIED);
  EXPECT_TRUE(engine_->configs.empty());
}

// The check the engine installs: the peer's certificate must be a hub's.
TEST(MessagingHubCheck, OnlyAHubsCertificatePasses) {
  ::ozn::testing::TempDir dir("proxy-hub-check");
  net::testing::CertFactory certs(dir);
  auto hub = certs.Make("hub", nullptr, -60, 3600);
  auto stranger = certs.Make("stranger", nullptr, -60, 3600);
  const std::string file = dir.file("appliance-info.xml");
  ::ozn::testing::WriteFile(file, "<appliance-info><appliance-proxies><appliance-proxy><uuid>h1</uuid><ip>10.0.0.1</ip>"
                                  "<port>443</port><ssl-enabled>true</ssl-enabled><certificate>" + hub.cert_pem +
                                  "</certificate></appliance-proxy></appliance-proxies></appliance-info>");
  auto config = std::make_shared<VozConfigManager>(file);
  ASSERT_TRUE(config->CheckForConfig());
  const auto check = MessagingClientService::FromHubsOf(config);
  auto context = [](const std::string& pem) {
    return rpc::ServerContext(net::Endpoint("tcp://127.0.0.1:1"),
                              net::PeerAuthentication(net::X509Certificate::FromPemData(pem)));
  };
  EXPECT_TRUE(check(context(hub.cert_pem)));
  EXPECT_FALSE(check(context(stranger.cert_pem)));
  EXPECT_FALSE(check(rpc::ServerContext())) << "a plain local connection";
  rpc::ServerContext relayed = context(hub.cert_pem);
  relayed.relayed_from = "tcp://127.0.0.1:4096";
  EXPECT_FALSE(check(relayed));
}

}  // namespace
}  // namespace ozn::mpa
