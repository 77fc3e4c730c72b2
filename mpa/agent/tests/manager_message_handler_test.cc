// Messages on the agent's client queues: pings and reassign hints handled
// by the agent itself, registration configurations bound and recorded
// before they reach the application, everything else handed on.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/action.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/manager_message_handler.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/recording_connection.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// An application counts as registered when its name is a key in routes, even with an empty list.
// The map is public so that tests can register applications and read their routes directly.
class Apps : public AppRouteRegistry {
 public:
  bool HasApp(const std::string& name) override { return routes.count(name) > 0; }
  // The exchange empties the list but keeps the key, so an application stays registered after its
  // routes are taken. An unknown name would be inserted by the lookup and count as registered from
  // then on.
  Strings TakeRoutes(const std::string& name) override { return std::exchange(routes[name], {}); }
  void AddRoute(const std::string& name, const std::string& key) override { routes[name].push_back(key); }
  std::map<std::string, Strings> routes;
};

// Keeps only the type of each message handed on, which is enough to show which messages reached an
// application and which stopped in the handler.
class Delivered : public AppMessageDispatch {
 public:
  bool Dispatch(std::shared_ptr<RmqMessage> message) override {
    types.push_back(message->GetType());
    return true;
  }
  Strings types;
};

// The sender is the account stats, the name under which the registry is asked for the application.
// The reply queue mgr.reply and the correlation id c-7 are there for the ping answer to return.
std::shared_ptr<RmqMessage> Message(const std::string& type, const std::string& body = "") {
  auto data = std::make_shared<RmqBody>(body.size());
  std::copy(body.begin(), body.end(), data->GetData());
  auto header = std::make_shared<RmqHeader>("stats", type, "mgr.reply", "c-7", "", "", "", "", "", "", nullptr, "",
                                            1, 0, 0, 0);
  return std::make_shared<RmqMessage>("", 1, "host.q0", header, data);
}

// The priority decides which client queue a topic is bound to: in the tests 0 leads to host.q0 and
// 5 to host.q1. Queues carry no priority and are declared under their own name.
std::string InitConfig(std::vector<std::pair<std::string, uint32_t>> topics, Strings queues) {
  talvor::ozn::messaging::appinit::AppInitConfigMsg config;
  for (const auto& [topic, priority] : topics) {
    auto* entry = config.add_topic_list();
    entry->set_topic(topic);
    entry->set_priority(priority);
  }
  for (const std::string& queue : queues) config.add_queue_list(queue);
  return config.SerializeAsString();
}

// Broker operations go through client_ to connection_, which records them as text in order. The
// handler shares routes_, apps_ and delivered_ with the tests, so each step of a registration can
// be checked where it leaves its mark.
class ClientQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    info_->clientQueue0 = "host.q0";
    info_->clientQueue1 = "host.q1";
    info_->mpClientExchange = "mp_client";
    client_->Start(connection_, {});
    // The agent's own queues are routed before any message arrives, as keys that no application
    // may take over; the last test depends on this.
    for (const char* queue : {"host.q0", "host.q1"}) {
      auto entry = std::make_shared<RoutingRegistryEntry>();
      entry->handler = handler_;
      routes_->Add(queue, entry);
    }
    // The lookup alone inserts an empty list, which registers stats without any routes.
    apps_->routes["stats"];
  }

  ozn::testing::TempDir dir_{"ozn-mpa-handler"};
  std::shared_ptr<MpaConfig> config_ = testing::LoadAgentConfig(dir_);
  std::shared_ptr<FE> engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, 1ms);
  // Only the engine is given, because these tests use the controller for nothing but queueing
  // events such as RESTART.
  std::shared_ptr<EndpointController> controller_ = std::make_shared<EndpointController>(engine_, nullptr, nullptr);
  std::shared_ptr<RmqInfo> info_ = std::make_shared<RmqInfo>("agent");
  std::shared_ptr<RmqClient> client_ = std::make_shared<RmqClient>(config_, info_);
  std::shared_ptr<testing::RecordingConnection> connection_ = std::make_shared<testing::RecordingConnection>();
  std::shared_ptr<RoutingRegistry> routes_ = std::make_shared<RoutingRegistry>();
  std::shared_ptr<Apps> apps_ = std::make_shared<Apps>();
  std::shared_ptr<Delivered> delivered_ = std::make_shared<Delivered>();
  std::shared_ptr<MpaMsgHandler> handler_ =
      std::make_shared<MpaMsgHandler>(routes_, apps_, delivered_, client_, info_, controller_);
};

TEST_F(ClientQueues, PingAndReassignHandledHereOthersHandedOn) {
  ASSERT_TRUE(handler_->HandleMessage(Message(kPingRequestType)));
  ASSERT_EQ(connection_->sent.size(), 1u);
  // The answer goes through the default exchange straight to the queue named in the request, with
  // the request's correlation id so that the sender can pair the two.
  EXPECT_EQ(connection_->sent[0].exchange, "");
  EXPECT_EQ(connection_->sent[0].routingKey, "mgr.reply");
  EXPECT_EQ(connection_->sent[0].correlationId, "c-7");
  EXPECT_TRUE(handler_->HandleMessage(Message(kReassignHintType)));
  EXPECT_EQ(engine_->NextEvent(0), FE::RESTART);
  EXPECT_TRUE(handler_->HandleMessage(Message("com.talvor.Report")));
  // The ping and the hint are absent: they were answered or acted on here and never dispatched.
  EXPECT_EQ(delivered_->types, Strings{"com.talvor.Report"});
}

TEST_F(ClientQueues, RegistrationConfigurationReplacesTheApplicationsRoutes) {
  const std::string first = InitConfig({{"t.low", 0}, {"t.high", 5}}, {"app.queue"});
  ASSERT_TRUE(handler_->HandleMessage(Message(kAppInitConfigType, first)));
  // Topics are bound in the order listed, each to the queue its priority selects, and the queues
  // are declared after them.
  EXPECT_EQ(connection_->queueOperations,
            (Strings{"bind host.q0 mp_client t.low", "bind host.q1 mp_client t.high", "declare app.queue"}));
  EXPECT_EQ(apps_->routes["stats"], (Strings{"t.low", "t.high", "app.queue"}));
  // Index 1 is host.q1, matching the bind recorded for t.high.
  EXPECT_EQ(routes_->Find("t.high")->queueIndex, 1u);
  EXPECT_EQ(routes_->Find("app.queue")->kind, RoutingRegistryEntry::kQueueRoute);
  EXPECT_EQ(routes_->Find("t.low")->handler, handler_);
  EXPECT_EQ(delivered_->types, Strings{kAppInitConfigType});

  // Cleared so that the next comparison holds only what the second configuration causes.
  connection_->queueOperations.clear();
  ASSERT_TRUE(handler_->HandleMessage(Message(kAppInitConfigType, InitConfig({{"t.new", 0}}, {}))));
  // The old routes go first and the new one is bound afterwards. Topics are unbound from the queue
  // they were bound to, whereas the application's own queue is cancelled.
  EXPECT_EQ(connection_->queueOperations,
            (Strings{"unbind host.q0 mp_client t.low", "unbind host.q1 mp_client t.high", "cancel app.queue",
                     "bind host.q0 mp_client t.new"}));
  EXPECT_FALSE(routes_->Find("t.low"));
  EXPECT_EQ(apps_->routes["stats"], Strings{"t.new"});
}

TEST_F(ClientQueues, BadRegistrationConfigurationsReachNoApplication) {
  ozn::testing::LogCapture capture;
  // Two bytes with the continuation bit set are a varint cut short, so protobuf cannot parse the
  // body.
  EXPECT_FALSE(handler_->HandleMessage(Message(kAppInitConfigType, "\xff\xff")));
  // Removes the key itself and not just its routes, so stats is no longer registered and even a
  // well-formed configuration is refused.
  apps_->routes.clear();
  EXPECT_FALSE(handler_->HandleMessage(Message(kAppInitConfigType, InitConfig({{"t", 0}}, {}))));
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Unable to parse AppInitConfig from body"), std::string::npos);
  EXPECT_NE(log.find("Bad parse for AppInit msg"), std::string::npos);
  EXPECT_NE(log.find("Non register app stats"), std::string::npos);
  EXPECT_TRUE(delivered_->types.empty());

  // A binding the broker refuses undoes what was bound before it.
  apps_->routes["stats"];
  connection_->queueOperations.clear();
  // The connection refuses the operation with exactly this text but still records the attempt,
  // which is why the bind of b appears in the list below.
  connection_->refuse = "bind host.q0 mp_client b";
  EXPECT_FALSE(handler_->HandleMessage(Message(kAppInitConfigType, InitConfig({{"a", 0}, {"b", 0}}, {}))));
  // Only a is unbound, since b was never bound. Without this step the broker would go on
  // delivering a topic that no route covers.
  EXPECT_EQ(connection_->queueOperations,
            (Strings{"bind host.q0 mp_client a", "bind host.q0 mp_client b", "unbind host.q0 mp_client a"}));
  EXPECT_TRUE(apps_->routes["stats"].empty());
  EXPECT_FALSE(routes_->Find("a"));
  EXPECT_TRUE(delivered_->types.empty());
}

// A key routed already, the agent's own client queue or another
// application's topic, is never the registering application's to unbind.
TEST_F(ClientQueues, KeysRoutedAlreadyStayWithTheirOwner) {
  auto theirs = std::make_shared<RoutingRegistryEntry>();
  theirs->handler = handler_;
  routes_->Add("t.shared", theirs);
  // Gives t.shared an owner other than stats, the application that registers next.
  apps_->routes["flows"] = {"t.shared"};
  const std::shared_ptr<RoutingRegistryEntry> own = routes_->Find("host.q0");
  // Succeeds although both topics are routed already; they are just not recorded as routes of
  // stats.
  ASSERT_TRUE(handler_->HandleMessage(Message(kAppInitConfigType, InitConfig({{"host.q0", 0}, {"t.shared", 0}}, {}))));
  EXPECT_TRUE(apps_->routes["stats"].empty());
  connection_->queueOperations.clear();
  // An empty configuration drops whatever stats owns. Had the call before recorded host.q0 or
  // t.shared for it, their unbinds would show up here and cut off the real owner.
  ASSERT_TRUE(handler_->HandleMessage(Message(kAppInitConfigType, InitConfig({}, {}))));
  EXPECT_TRUE(connection_->queueOperations.empty());
  // Compares pointers, so an entry removed and added again with equal contents would fail too.
  EXPECT_EQ(routes_->Find("host.q0"), own);
  EXPECT_EQ(routes_->Find("t.shared"), theirs);
}

}  // namespace
}  // namespace OznMpa
