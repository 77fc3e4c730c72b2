// The whole broker side of the agent, driven by its own engine and actions,
// against a real broker with pika as the managers: discovery to RDY,
// heartbeats answered, a changed configuration hash sending the engine
// through recovery to a new discovery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/state_actions.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_lab.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class AgentLab : public testing::AmqpLab {
 protected:
  void SetUp() override {
    AmqpLab::SetUp();
    if (IsSkipped()) return;
    ::setenv("OZN_MPA_ROOT", dir_.path().c_str(), 1);
    config_ = testing::LoadAgentConfig(dir_, testing::LabAgentConfig(broker_));
    for (const char* exchange : {kDiscoveryResponseExchange, "mp_exchange"}) RunPeer({"exchange", exchange});
  }
  void TearDown() override {
    StopAgent();
    ::unsetenv("OZN_MPA_ROOT");
  }
  void StopAgent() {
    if (!engine_) return;
    engine_->PostEvent(FE::TERM, 1);
    if (loop_.joinable()) loop_.join();
    engine_.reset();
  }

  // A pika consumer of what the agent sends on `exchange` with `key`.
  std::unique_ptr<ozn::testing::Subprocess> Manager(const std::string& queue, const std::string& exchange = "",
                                                    const std::string& key = "") {
    std::vector<std::string> args = {"consume", queue};
    if (!exchange.empty()) args.insert(args.end(), {exchange, key});
    auto consumer = std::make_unique<ozn::testing::Subprocess>(Peer(args));
    EXPECT_TRUE(consumer->WaitForOutput("READY", 30s)) << consumer->err();
    return consumer;
  }
  static boost::property_tree::ptree Consumed(ozn::testing::Subprocess& consumer) {
    EXPECT_TRUE(consumer.WaitForOutput("MESSAGE", 30s)) << consumer.err();
    std::istringstream json(consumer.out().substr(consumer.out().find("MESSAGE ") + 8));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    return tree;
  }
  std::string Answer() { return ozn::testing::ToHex(testing::LabDiscoveryAnswer(broker_).SerializeAsString()); }
  std::string Heartbeat(const std::string& hash) {
    messaging::HeartbeatMsg heartbeat;
    heartbeat.set_heartbeat_id(12);
    heartbeat.set_session_id("sess-1");
    heartbeat.set_configuration_hash(hash);
    return ozn::testing::ToHex(heartbeat.SerializeAsString());
  }
  void StartAgent(const char* localPort = nullptr) {
    engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, 100ms);
    WireEngine(engine_, localPort);
    loop_ = std::thread([this] { engine_->Start(); });
  }
  bool Reaches(FE::State state) {
    return ozn::testing::Eventually([&] { return engine_->GetCurrentState() == state; }, 30s);
  }

  ozn::testing::TempDir dir_{"ozn-agent-lab"};
  std::shared_ptr<MpaConfig> config_;
  std::shared_ptr<FE> engine_;
  std::thread loop_;
};

TEST_F(AgentLab, DiscoveryHeartbeatsAndRecoveryOnAChangedHash) {
  auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  auto answers = Manager("mp.q0");
  ozn::testing::LogCapture capture;
  StartAgent();
  const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
  RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId, Answer()});
  ASSERT_TRUE(Reaches(FE::RDY)) << FE::StateName(engine_->GetCurrentState());

  RunPeer({"send", "mp_exchange", kHeartbeatTopic, broker_.user(), "com.talvor.ozn.messaging.HeartbeatMsg",
           Heartbeat("hash-1")});
  const auto answer = Consumed(*answers);
  EXPECT_EQ(answer.get<std::string>("type"), "com.talvor.ozn.messaging.heartbeat.HeartbeatResponse");
  messaging::HeartbeatResponseMsg response;
  ASSERT_TRUE(response.ParseFromString(ozn::testing::FromHex(answer.get<std::string>("body_hex"))));
  EXPECT_EQ(response.heartbeat_id(), 12u);

  // The managers' configuration moved on: recovery, then a new discovery.
  auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  RunPeer({"send", "mp_exchange", kHeartbeatTopic, broker_.user(), "com.talvor.ozn.messaging.HeartbeatMsg",
           Heartbeat("hash-2")});
  EXPECT_TRUE(capture.WaitFor("configuration_hash mismatch new [hash-2] -> old [hash-1]", 1, 30s));
  EXPECT_TRUE(capture.WaitFor("Broker 127.0.0.1 is now blacklisted", 1, 30s));
  Consumed(*again);
  EXPECT_TRUE(Reaches(FE::P_DISC));
}

// With its local side the agent in RDY listens for applications and
// answers the managers' pings on its client queue.
TEST_F(AgentLab, BothSidesRunOnceReady) {
  const std::string port = std::to_string(ozn::testing::FreeTcpPort());
  auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  auto pings = Manager("mgr.reply");
  StartAgent(port.c_str());
  const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
  RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId, Answer()});
  ASSERT_TRUE(Reaches(FE::RDY));
  RunPeer({"send", "", "host.q0", broker_.user(), "com.talvor.ozn.messaging.PingRequestMsg", "",
           "com.talvor.ozn.messaging.ping.PingRequest"});
  const auto pong = Consumed(*pings);
  EXPECT_EQ(pong.get<std::string>("type"), "com.talvor.ozn.messaging.ping.PingResponse");
  EXPECT_EQ(pong.get<std::string>("correlation_id"), "mgr-corr");
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Accepts(static_cast<uint16_t>(std::stoi(port))); }, 10s));
}

// A broker restart under a running agent: the listener's receive fails,
// the engine recovers and, once the managers are back, discovers again.
TEST_F(AgentLab, BrokerRestartedRecoversIntoANewDiscovery) {
  auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  ozn::testing::LogCapture capture;
  StartAgent();
  const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
  RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId, Answer()});
  ASSERT_TRUE(Reaches(FE::RDY));
  discovery.reset();
  ASSERT_TRUE(broker_.Restart()) << broker_.error();
  EXPECT_TRUE(capture.WaitFor("RmqListener encounters error", 1, 30s));
  // The managers come back with what a fresh broker lacks.
  for (const char* exchange : {kDiscoveryResponseExchange, "mp_exchange"}) RunPeer({"exchange", exchange});
  auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  Consumed(*again);
  EXPECT_NE(capture.Text().find("Broker 127.0.0.1 is now blacklisted"), std::string::npos);
}

// Each way the managers fail the agent ends in a recovery and a new
// discovery request: no discovery answer, heartbeats that stop.
TEST_F(AgentLab, FailuresRecoverIntoANewDiscovery) {
  struct Row {
    const char* name;
    bool answer;
    const char* line;
    const char* blacklisted;
  };
  const Row rows[] = {
      {"discovery unanswered", false, "Timeout waiting for discovery response from manager",
       "Connected broker 127.0.0.1 is now blacklisted"},
      {"heartbeats stopped", true, "No heartbeat detected for", "Broker 127.0.0.1 is now blacklisted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
    ozn::testing::LogCapture capture;
    StartAgent();
    const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
    auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
    if (row.answer) {
      messaging::DiscoveryResponseMsg r;
      ASSERT_TRUE(r.ParseFromString(ozn::testing::FromHex(Answer())));
      r.mutable_configuration()->set_heartbeat_interval(1000);
      RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId,
               ozn::testing::ToHex(r.SerializeAsString())});
      ASSERT_TRUE(Reaches(FE::RDY));
    }
    EXPECT_TRUE(capture.WaitFor(row.line, 1, 30s));
    Consumed(*again);
    // The only broker was blacklisted, yet the new request went out: the
    // exhausted list was cleared.
    EXPECT_NE(capture.Text().find(row.blacklisted), std::string::npos);
    StopAgent();
  }
}

}  // namespace
}  // namespace OznMpa
