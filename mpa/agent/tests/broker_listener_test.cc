// The broker listener on a real broker with pika as the managers: normal
// mode consumes and binds the client queues, lets only announced accounts
// through and dispatches by routing key; discovery mode ends by itself on
// the first discovery response; a stop of a listener blocked in receive
// forces its connection down and reports the error to the engine; a
// message refused for its headers is rejected, never redelivered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "mpa/agent/action.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/tests/amqp_lab.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;

class Succeed : public Action {
 public:
  bool Invoke() override { return true; }
};

// An engine driven into `state` through its own transitions.
std::unique_ptr<FE> EngineIn(FE::State state) {
  auto engine = std::make_unique<FE>(nullptr, FE::kQueueCapacity, false, 1ms);
  engine->SetStartAction(std::make_shared<Succeed>());
  engine->SetDiscoveryOKAction(std::make_shared<Succeed>());
  engine->HandleEvent(FE::START);
  if (state == FE::RDY) engine->HandleEvent(FE::DISC_OK);
  EXPECT_EQ(engine->GetCurrentState(), state);
  return engine;
}

class Counting : public MsgHandler {
 public:
  bool HandleMessage(std::shared_ptr<RmqMessage> message) override {
    std::lock_guard<std::mutex> lock(mutex);
    keys.push_back(message->GetRoutingKey());
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return keys.size();
  }
  std::mutex mutex;
  std::vector<std::string> keys;
};

class ListenerLab : public testing::AmqpLab {
 protected:
  void SetUp() override {
    AmqpLab::SetUp();
    if (IsSkipped()) return;
    info_->clientQueue0 = "host.q0";
    info_->clientQueue1 = "host.q1";
    info_->mpExchange = "mp_exchange";
    info_->validMpAccounts = {broker_.user()};
    dispatcher_.SetRegistry(registry_);
    auto route = std::make_shared<RoutingRegistryEntry>();
    route->handler = handler_;
    registry_->Add(kHeartbeatTopic, route);
    RunPeer({"exchange", "mp_exchange"});
    RunPeer({"exchange", kDiscoveryResponseExchange});
  }
  void Send(const std::string& exchange, const std::string& key, const std::string& user, const char* typeId) {
    RunPeer({"send", exchange, key, user, typeId});
  }

  std::shared_ptr<RmqInfo> info_ = std::make_shared<RmqInfo>("agent");
  std::shared_ptr<RoutingRegistry> registry_ = std::make_shared<RoutingRegistry>();
  RmqRoutingKeyDispatcher dispatcher_;
  std::shared_ptr<Counting> handler_ = std::make_shared<Counting>();
};

TEST_F(ListenerLab, NormalModeDispatchesAnnouncedSendersOnly) {
  std::unique_ptr<FE> engine = EngineIn(FE::RDY);
  std::shared_ptr<RmqConnection> connection = Connection();
  ASSERT_EQ(connection->Connect(), 0);
  RmqListener listener(info_, &dispatcher_);
  ozn::testing::LogCapture capture;
  ASSERT_TRUE(listener.Start(connection, engine.get(), false));

  // Spoofed (no user id), unrouted, then a heartbeat from the managers'
  // account through the binding on the managers' exchange.
  Send("mp_exchange", kHeartbeatTopic, "-", "com.talvor.ozn.messaging.HeartbeatMsg");
  Send("", "host.q1", broker_.user(), "com.talvor.Other");
  Send("mp_exchange", kHeartbeatTopic, broker_.user(), "com.talvor.ozn.messaging.HeartbeatMsg");
  ASSERT_TRUE(ozn::testing::Eventually([&] { return handler_->Count() == 1; }, 20s));
  EXPECT_TRUE(capture.WaitFor("Dispatch Route error", 1, 20s));
  EXPECT_TRUE(capture.WaitFor("Dropping spoofed msg from manager with user_id: []", 1, 20s));
  EXPECT_EQ(handler_->keys, std::vector<std::string>{kHeartbeatTopic});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener.Stop(30));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(listener.IsStopped());
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Force kill rmq listener connection"), std::string::npos);
  EXPECT_NE(log.find("Signal Error to FE"), std::string::npos);
  EXPECT_EQ(engine->NextEvent(0), FE::ERROR);
}

// A boolean header refuses its one message: the listener rejects it and
// goes on, and when its connection ends the message does not come back to
// the listener that takes over the queue.
TEST_F(ListenerLab, MessageWithABooleanHeaderIsRejectedOnce) {
  std::unique_ptr<FE> engine = EngineIn(FE::RDY);
  std::shared_ptr<RmqConnection> first = Connection();
  ASSERT_EQ(first->Connect(), 0);
  RmqListener listener(info_, &dispatcher_);
  ozn::testing::LogCapture capture;
  ASSERT_TRUE(listener.Start(first, engine.get(), false));
  const char* heartbeat = "com.talvor.ozn.messaging.HeartbeatMsg";
  RunPeer({"send", "mp_exchange", kHeartbeatTopic, broker_.user(), heartbeat, "", heartbeat, "bool"});
  Send("mp_exchange", kHeartbeatTopic, broker_.user(), heartbeat);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return handler_->Count() == 1; }, 20s));
  EXPECT_TRUE(capture.WaitFor("Rejecting message from manager. Unsupported customer header type: urgent", 1, 20s));
  EXPECT_FALSE(listener.IsStopped());
  EXPECT_EQ(engine->QueuedEvents(), 0u);

  std::shared_ptr<RmqConnection> second = Connection();
  ASSERT_EQ(second->Connect(), 0);
  RmqListener takeover(info_, &dispatcher_);
  ASSERT_TRUE(takeover.Start(second, engine.get(), false));
  EXPECT_TRUE(listener.Stop(30));
  // Anything left unsettled on the first connection is requeued ahead of
  // this one.
  Send("mp_exchange", kHeartbeatTopic, broker_.user(), heartbeat);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return handler_->Count() == 2; }, 20s));
  EXPECT_TRUE(takeover.Stop(30));
  const std::string log = capture.Stop();
  size_t refusals = 0;
  for (size_t at = log.find("Rejecting message"); at != std::string::npos; at = log.find("Rejecting message", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1u);
}

TEST_F(ListenerLab, DiscoveryModeEndsOnTheFirstDiscoveryResponse) {
  std::unique_ptr<FE> engine = EngineIn(FE::P_DISC);
  std::shared_ptr<RmqConnection> connection = Connection();
  ASSERT_EQ(connection->Connect(), 0);
  const std::string queue = connection->CreateDiscoveryQueue();
  auto route = std::make_shared<RoutingRegistryEntry>();
  route->handler = handler_;
  registry_->Add(queue, route);
  RmqListener listener(info_, &dispatcher_);
  ozn::testing::LogCapture capture;
  ASSERT_TRUE(listener.Start(connection, engine.get(), true));

  // Another type on the right exchange is not the response and, without a
  // user id, is dropped.
  Send(kDiscoveryResponseExchange, queue, "-", "com.talvor.Other");
  Send(kDiscoveryResponseExchange, queue, "-", kDiscoveryResponseTypeId);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return listener.IsStopped(); }, 20s));
  EXPECT_EQ(handler_->Count(), 1u);
  EXPECT_EQ(engine->QueuedEvents(), 0u);
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Got spoofed msg or msg thats not a discovery response in MPA::P_DISC state"),
            std::string::npos);
  EXPECT_NE(log.find("Exiting listener for reconnect"), std::string::npos);
  EXPECT_EQ(log.find("declare"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener.Stop(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(connection->Disconnect(), 0);
}

}  // namespace
}  // namespace OznMpa
