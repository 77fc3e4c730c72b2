// The agent's broker connection against a real rabbitmq-server over TLS,
// with python3-pika playing the managers: login with a pinned certificate,
// the discovery queue, deliveries both ways, and the ways a connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/rmq_connection.h"
#include "mpa/agent/rmq_connection_factory.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/tests/amqp_lab.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;

using testing::AmqpLab;

TEST_F(AmqpLab, DiscoveryQueueReceivesAndPublishesReachPika) {
  auto connection = Connection();
  ASSERT_EQ(connection->Connect(), 0);
  RunPeer({"exchange", kDiscoveryExchange});
  const std::string queue = connection->CreateDiscoveryQueue();
  ASSERT_FALSE(queue.empty());

  // The managers answer on the discovery exchange with the queue's name.
  RunPeer({"publish", kDiscoveryExchange, queue});
  std::shared_ptr<RmqMessage> message = connection->Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetExchange(), kDiscoveryExchange);
  EXPECT_EQ(message->GetRoutingKey(), queue);
  EXPECT_EQ(message->GetAppId(), "stats");
  EXPECT_EQ(message->GetType(), "com.talvor.ozn.Discovery");
  EXPECT_EQ(message->GetCorrelationId(), "corr-9");
  EXPECT_EQ(message->GetReplyTo(), "mgr.reply");
  EXPECT_EQ(message->GetHeader()->GetClientId(), "mgr-1");
  EXPECT_EQ(message->GetHeader()->GetTypeId(), "com.talvor.Discovery");
  const auto& headers = message->GetHeader()->GetHeaders();
  ASSERT_TRUE(headers.count("big"));
  EXPECT_EQ(std::get<int64_t>(headers.at("big")), int64_t{1} << 40);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message->GetBody()->GetData()), message->GetBodySize()),
            "discovery-body");
  EXPECT_EQ(connection->Ack(message->GetDeliveryTag()), 0);
  connection->ReleaseBuffers();

  // A publish on the default exchange, as pika sees it.
  ozn::testing::ProcessOptions options;
  ozn::testing::Subprocess consumer(Peer({"consume", "agent.out"}), options);
  ASSERT_TRUE(consumer.WaitForOutput("READY", 30s)) << consumer.err();
  RmqHeader header("stats", "com.talvor.ozn.Report", "", "", "", "host-7", "com.talvor.Report",
                   "HOST", "application/x-protobuf", "12", nullptr, "", 2, 0, 1700000000,
                   kFlagContentType | AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_TYPE_FLAG |
                       kFlagMessageId | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  header.SetExpiration("60000");
  header.SetSessionId("s-3");
  header.SetHeader("application", std::string("stats"));
  header.SetHeader("count", int32_t{5});
  const std::string body = "report-body";
  ASSERT_EQ(connection->BasicPublish("", "agent.out", header, body.size(),
                                     reinterpret_cast<const uint8_t*>(body.data())),
            0);
  ASSERT_TRUE(consumer.WaitForOutput("MESSAGE", 30s)) << consumer.err();
  const std::string seen = consumer.out();
  for (const char* expected :
       {"\"app_id\": \"stats\"", "\"type\": \"com.talvor.ozn.Report\"", "\"message_id\": \"12\"",
        "\"content_type\": \"application/x-protobuf\"", "\"expiration\": \"60000\"",
        "\"client-id\": \"host-7\"", "\"client-type\": \"HOST\"", "\"__TypeId__\": \"com.talvor.Report\"",
        "\"session-id\": \"s-3\"", "\"count\": 5", "\"body\": \"report-body\"", "\"correlation_id\": null"}) {
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << " in " << seen;
  }

  EXPECT_EQ(connection->Disconnect(), 0);
  EXPECT_EQ(connection->Disconnect(), RMQ_NOT_CONNECTED);
  EXPECT_THROW(connection->ReleaseBuffers(), RmqNullConnectionException);
}

TEST_F(AmqpLab, WrongThumbprintOrPasswordIsRefused) {
  std::array<uint8_t, 32> wrong = broker_.thumbprint();
  wrong[31] ^= 1;
  EXPECT_EQ(Connection(broker_.password(), wrong.data())->Connect(), RMQ_TLS_CONNECT_FAILED);
  EXPECT_EQ(Connection("not-the-password", broker_.thumbprint().data())->Connect(), RMQ_LOGIN_FAILED);
  EXPECT_THROW(Connection(broker_.password(), nullptr), ConfigException);
  auto connection = Connection();
  EXPECT_EQ(connection->Connect(), 0);
}

// A header kind the agent does not carry refuses that message alone: the
// next delivery on the same connection still arrives whole.
TEST_F(AmqpLab, UnsupportedHeaderRefusesOnlyThatMessage) {
  auto connection = Connection();
  ASSERT_EQ(connection->Connect(), 0);
  ASSERT_EQ(connection->DeclareAndConsumeQueue("agent.in"), 0);
  RunPeer({"publish", "", "agent.in", "with-bool"});
  RunPeer({"publish", "", "agent.in"});
  try {
    connection->Receive();
    ADD_FAILURE() << "a boolean header was taken";
  } catch (const RmqException& e) {
    EXPECT_STREQ(e.what(), "Unsupported customer header type: flag");
  }
  connection->ReleaseBuffers();
  std::shared_ptr<RmqMessage> next = connection->Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetBodySize(), 14u);
  EXPECT_EQ(next->GetHeader()->GetClientId(), "mgr-1");
}

// The factory on a real broker: a master nothing listens on is blacklisted
// and the pair comes from the next broker.
TEST_F(AmqpLab, FactorySkipsADeadMaster) {
  auto cluster = std::make_shared<RmqBrokerCluster>();
  const std::string dead = std::to_string(ozn::testing::FreeTcpPort());
  cluster->AddMaster(std::make_shared<RmqBroker>("127.0.0.1", "", dead, "/", broker_.thumbprint().data()));
  cluster->AddMember(std::make_shared<RmqBroker>("127.0.0.1", "", std::to_string(broker_.port()), "/",
                                                 broker_.thumbprint().data()));
  auto blacklist = std::make_shared<BlacklistTable>();
  RmqConnectionFactory factory;
  const ConnectionInfo info = factory.Connect(cluster, broker_.user(), broker_.password(), blacklist);
  EXPECT_EQ(info.brokerId, "127.0.0.1:" + std::to_string(broker_.port()));
  EXPECT_TRUE(info.inbound->IsConnected());
  EXPECT_TRUE(info.outbound->IsConnected());
  EXPECT_TRUE(blacklist->Find("127.0.0.1", static_cast<uint32_t>(std::stoul(dead))));
}

TEST_F(AmqpLab, FrameWaitEndsOnForcedShutdownAndOnBrokerStop) {
  auto forced = Connection();
  ASSERT_EQ(forced->Connect(), 0);
  ASSERT_EQ(forced->DeclareAndConsumeQueue("agent.forced"), 0);
  auto waiting = std::async(std::launch::async, [&] { return forced->Receive(); });
  std::this_thread::sleep_for(200ms);
  forced->ForceShutdown();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), RmqConnectionException);
  EXPECT_FALSE(forced->IsConnected());
  EXPECT_EQ(forced->ForceShutdown(), RMQ_NOT_CONNECTED);

  auto stopped = Connection();
  ASSERT_EQ(stopped->Connect(), 0);
  ASSERT_EQ(stopped->DeclareAndConsumeQueue("agent.stopped"), 0);
  auto blocked = std::async(std::launch::async, [&] { return stopped->Receive(); });
  std::this_thread::sleep_for(200ms);
  broker_.Stop();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(blocked.get(), RmqException);
}

}  // namespace
}  // namespace OznMpa
