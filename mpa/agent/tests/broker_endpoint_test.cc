// The broker endpoint through a whole discovery on a real broker, with pika
// answering as the managers: request out with its blacklist, response in on
// the private queue, the identity installed, DISC_OK posted and the
// listener gone; then the normal-mode start on the assigned master.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/action.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_lab.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;

class Succeed : public Action {
 public:
  bool Invoke() override { return true; }
};

class EndpointLab : public testing::AmqpLab {
 protected:
  void SetUp() override {
    AmqpLab::SetUp();
    if (IsSkipped()) return;
    // The host's own system files are never read or written here.
    ::setenv("OZN_MPA_ROOT", dir_.path().c_str(), 1);
    config_ = testing::LoadAgentConfig(dir_, testing::LabAgentConfig(broker_));
    engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, 1ms);
    engine_->SetStartAction(std::make_shared<Succeed>());
    engine_->SetDiscoveryOKAction(std::make_shared<Succeed>());
    engine_->HandleEvent(FE::START);
    endpoint_ = std::make_unique<RmqEndpoint>(config_, engine_);
  }
  void TearDown() override {
    if (endpoint_) endpoint_->Stop(30);
    ::unsetenv("OZN_MPA_ROOT");
  }

  // What the managers answer: this broker as the master, this login as
  // their account.
  messaging::DiscoveryResponseMsg Response() {
    messaging::DiscoveryResponseMsg r = testing::LabDiscoveryAnswer(broker_);
    r.mutable_configuration()->set_heartbeat_interval(5000);
    return r;
  }

  ozn::testing::TempDir dir_{"ozn-endpoint"};
  std::shared_ptr<MpaConfig> config_;
  std::shared_ptr<FE> engine_;
  std::unique_ptr<RmqEndpoint> endpoint_;
};

TEST_F(EndpointLab, DiscoveryThenNormalStartOnTheAssignedMaster) {
  RunPeer({"exchange", kDiscoveryResponseExchange});
  RunPeer({"exchange", "mp_exchange"});
  ozn::testing::Subprocess manager(Peer({"consume", "mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey}));
  ASSERT_TRUE(manager.WaitForOutput("READY", 30s)) << manager.err();

  // A start on no connection stores nothing; sending is refused before RDY.
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(endpoint_->Start(ConnectionInfo{}, true));
  EXPECT_NE(capture.Text().find("Connection to broker not established"), std::string::npos);

  const ConnectionInfo pair = endpoint_->CreateConnections();
  EXPECT_EQ(pair.brokerId, "127.0.0.1:" + std::to_string(broker_.port()));
  // A broker that failed earlier goes into the request.
  endpoint_->BlacklistBroker(std::make_shared<RmqBroker>("10.9.9.9", "", "5671", "/", broker_.thumbprint().data()));
  const std::string queue = endpoint_->CreateDiscoveryQueue(pair.inbound);
  ASSERT_TRUE(endpoint_->Start(pair, true));
  EXPECT_FALSE(endpoint_->CanSend());
  ASSERT_TRUE(endpoint_->SendDiscoveryRequest(queue));
  ASSERT_TRUE(endpoint_->GetRoutingRegistry()->Find(queue));

  ASSERT_TRUE(manager.WaitForOutput("MESSAGE", 30s)) << manager.err();
  std::istringstream json(manager.out().substr(manager.out().find("MESSAGE ") + 8));
  boost::property_tree::ptree request;
  boost::property_tree::read_json(json, request);
  EXPECT_EQ(request.get<std::string>("reply_to"), queue);
  messaging::DiscoveryRequestMsg sent;
  ASSERT_TRUE(sent.ParseFromString(ozn::testing::FromHex(request.get<std::string>("body_hex"))));
  ASSERT_EQ(sent.excluded_brokers_size(), 1);
  EXPECT_EQ(sent.excluded_brokers(0).ip_addresses(0).ipv4(), 0x0A090909u);

  RunPeer({"send", kDiscoveryResponseExchange, queue, "-", kDiscoveryResponseTypeId,
           ozn::testing::ToHex(Response().SerializeAsString())});
  ASSERT_TRUE(ozn::testing::Eventually([&] { return engine_->QueuedEvents() > 0; }, 20s));
  EXPECT_EQ(engine_->NextEvent(0), FE::DISC_OK);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return endpoint_->GetListener()->IsStopped(); }, 20s));
  const std::shared_ptr<RmqInfo> info = endpoint_->GetRmqInfo();
  EXPECT_EQ(info->clientId, "host-9");
  EXPECT_EQ(info->clientQueue0, "host.q0");
  EXPECT_EQ(info->heartbeatIntervalMs, 5000u);
  EXPECT_EQ(capture.Text().find("Unable to stop consuming discovery Q"), std::string::npos);

  // The engine's discovery-OK path: stop, reconnect to the master, start in
  // normal mode; the client queues are consumed and sending is allowed.
  EXPECT_TRUE(endpoint_->Stop(30));
  EXPECT_FALSE(endpoint_->GetRoutingRegistry()->Find(queue));
  engine_->HandleEvent(FE::DISC_OK);
  const ConnectionInfo master = endpoint_->CreateMasterConnections();
  ASSERT_TRUE(endpoint_->Start(master, false));
  EXPECT_TRUE(endpoint_->CanSend());
  capture.Stop();
}

TEST_F(EndpointLab, FailedDiscoveryPublishTakesItsRouteAway) {
  RunPeer({"exchange", kDiscoveryResponseExchange});
  const ConnectionInfo pair = endpoint_->CreateConnections();
  const std::string queue = endpoint_->CreateDiscoveryQueue(pair.inbound);
  ASSERT_TRUE(endpoint_->Start(pair, true));
  // A host the request cannot carry makes the whole request fail.
  endpoint_->GetBlacklist()->Add("broker.example", 5671);
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(endpoint_->SendDiscoveryRequest(queue));
  EXPECT_NE(capture.Stop().find("Unable to send discovery request (queue: " + queue + ")"), std::string::npos);
  EXPECT_FALSE(endpoint_->GetRoutingRegistry()->Find(queue));
  endpoint_->ClearBlacklist();
  RunPeer({"exchange", kDiscoveryRequestExchange});
  EXPECT_TRUE(endpoint_->SendDiscoveryRequest(queue));
  EXPECT_TRUE(endpoint_->GetRoutingRegistry()->Find(queue));
}

class RecordingApp : public AppEndpointInterface {
 public:
  bool Start() override { return ++starts, true; }
  bool Stop(unsigned) override { return ++stops, stopResult; }
  bool IsStopped() override { return ++asked, true; }
  std::shared_ptr<AppMessageDispatch> GetMessageDispatch() override { return nullptr; }
  std::shared_ptr<AppRouteRegistry> GetRouteRegistry() override { return nullptr; }
  int starts = 0, stops = 0, asked = 0;
  bool stopResult = false;
};

// Both sides are driven whatever the other one says; the local side is
// asked whether it stopped only once the broker side has.
TEST(EndpointController, DrivesBothSidesRegardlessOfEachOther) {
  ozn::testing::TempDir dir("ozn-controller");
  auto config = testing::LoadAgentConfig(dir);
  auto engine = std::make_shared<FE>(config, FE::kQueueCapacity, false, 1ms);
  auto rmq = std::make_shared<RmqEndpoint>(config, engine);
  auto app = std::make_shared<RecordingApp>();
  EndpointController controller(engine, rmq, app);
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(controller.Start(ConnectionInfo{}));
  EXPECT_EQ(app->starts, 1);
  EXPECT_FALSE(controller.Stop(30));
  EXPECT_EQ(app->stops, 1);
  EXPECT_FALSE(controller.IsStopped());
  EXPECT_EQ(app->asked, 0);
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Unable to start rmq endpoint"), std::string::npos);
  EXPECT_EQ(log.find("Unable to start app endpoint"), std::string::npos);
  EXPECT_NE(log.find("Unable to stop app endpoint"), std::string::npos);
  EXPECT_EQ(log.find("Unable to stop rmq endpoint"), std::string::npos);
}

}  // namespace
}  // namespace OznMpa
