// The agent's publisher: what each kind of message carries as a manager's
// consumer sees it on a real broker, and the destinations an application
// message may take, read off the publishes it makes.
#include <bson/bson.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/app_message.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_lab.h"
#include "mpa/agent/tests/recording_connection.h"
#include "mpa/busclient/message_types.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MpaConfig> ConfigWith(const ozn::testing::TempDir& dir, const std::string& clientType) {
  testing::AgentConfig config;
  config.clientType = clientType;
  return testing::LoadAgentConfig(dir, config);
}

std::shared_ptr<RmqInfo> Info() {
  auto info = std::make_shared<RmqInfo>("agent");
  info->clientId = "host-7";
  info->clientQueue0 = "client.q0";
  info->clientExchange = "client.x";
  info->verticals["stats"] = {"mp.stats"};
  return info;
}

using testing::Published;
using testing::RecordingConnection;

// One application frame: type, name, routing key and header document.
std::shared_ptr<AppMessage> AppMsg(int64_t type, const char* name, const char* routingKey, const char* correlationId,
                                   const char* replyTo) {
  bson_t* document = bson_new();
  BSON_APPEND_INT64(document, "msg_type", type);
  BSON_APPEND_UTF8(document, "app_type", name);
  bson_t headers;
  BSON_APPEND_DOCUMENT_BEGIN(document, "amqp_headers", &headers);
  if (correlationId) BSON_APPEND_UTF8(&headers, "amqp_correlationId", correlationId);
  if (replyTo) BSON_APPEND_UTF8(&headers, "amqp_replyTo", replyTo);
  BSON_APPEND_UTF8(&headers, "msg_type", "com.talvor.Report");
  bson_append_document_end(document, &headers);
  if (routingKey) BSON_APPEND_UTF8(document, "amqp_routing_key", routingKey);
  BSON_APPEND_BINARY(document, "amqp_payload", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("data"), 4);
  BSON_APPEND_INT64(document, "payload_len", 4);
  BSON_APPEND_UTF8(document, "amqp-message-id", "17");
  BSON_APPEND_UTF8(document, "session-id", "s-1");
  auto frame = std::make_shared<LVBuffer>();
  frame->Write(bson_get_data(document), document->len);
  bson_destroy(document);
  return std::make_shared<AppMessage>(frame);
}

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<RmqClient>(ConfigWith(dir_, "kyt-hv"), info_);
    client_->Start(connection_, {});
  }
  ozn::testing::TempDir dir_{"ozn-publisher"};
  std::shared_ptr<RmqInfo> info_ = Info();
  std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>();
  std::unique_ptr<RmqClient> client_;
};

TEST_F(Publisher, ClientTypeIsOneTheManagersKnow) {
  for (const auto& [configured, sent] : std::vector<std::pair<std::string, std::string>>{
           {"kyt-mp", "kyt-mp"}, {"kyt-vur-mpa", "kyt-vur-mpa"}, {"KYT-MP", "kyt-hv"}, {"", "kyt-hv"},
           {"HOST", "kyt-hv"}}) {
    ozn::testing::TempDir dir("ozn-publisher");
    EXPECT_EQ(RmqClient(ConfigWith(dir, configured), info_).GetClientType(), sent) << configured;
  }
}

TEST_F(Publisher, ApplicationMessagesGoWhereTheirTypeSays) {
  struct Case {
    int64_t type;
    const char* routingKey;
    const char* correlationId;
    const char* replyTo;
    const char* name;
    bool sent;
    std::string exchange, key, expectReplyTo, line;
  };
  const std::vector<Case> cases = {
      {RMQ_TOLVEN_PAYLOAD, nullptr, nullptr, nullptr, "stats", true, "", "mp.stats", "", ""},
      {RMQ_TOLVEN_PAYLOAD, nullptr, nullptr, nullptr, "other", false, "", "", "", "MPA\"Invalid-RoutingKey\""},
      {RMQ_CLIENT_RPC_REQUEST, nullptr, "c-1", nullptr, "stats", true, "", "mp.stats", "client.q0", ""},
      {RMQ_CLIENT_RPC_REQUEST, "mp.direct", "c-1", nullptr, "other", true, "", "mp.direct", "client.q0",
       "with specific routing key mp.direct is not supported"},
      {RMQ_CLIENT_RPC_REQUEST, nullptr, "c-1", nullptr, "other", false, "", "", "", "Unable to find rk for app (other)"},
      {RMQ_CLIENT_RPC_REQUEST, nullptr, nullptr, nullptr, "stats", false, "", "", "", "must contain correlation id"},
      {RMQ_CLIENT_RPC_RESPONSE, "mgr.reply", "c-2", nullptr, "stats", true, "", "mgr.reply", "", ""},
      {RMQ_CLIENT_RPC_RESPONSE, "mgr.reply", "c-2", "back.q", "stats", false, "", "", "", "cannot contain reply to"},
      {RMQ_CLIENT_PUBLISH, "topic.a", nullptr, nullptr, "stats", true, "client.x", "topic.a", "", "(ex: client.x)"},
      {RMQ_CLIENT_PAYLOAD, "x", nullptr, nullptr, "stats", false, "", "", "",
       "Unsupported outbound message type: RMQ_CLIENT_PAYLOAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.name);
    ozn::testing::LogCapture capture(ozn::OZN_DEBUG);
    connection_->sent.clear();
    EXPECT_EQ(client_->SendAppMessage(AppMsg(c.type, c.name, c.routingKey, c.correlationId, c.replyTo)), c.sent);
    const std::string log = capture.Stop();
    if (!c.line.empty()) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    ASSERT_EQ(connection_->sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const Published& p = connection_->sent[0];
    EXPECT_EQ(p.exchange, c.exchange);
    EXPECT_EQ(p.routingKey, c.key);
    EXPECT_EQ(p.replyTo, c.expectReplyTo);
    EXPECT_EQ(p.appId, c.name);
    EXPECT_EQ(p.type, "com.talvor.Report");
    EXPECT_EQ(p.messageId, "17");
    EXPECT_EQ(p.sessionId, "s-1");
    EXPECT_EQ(p.contentType, "application/bson");
    EXPECT_EQ(p.body, "data");
  }
}

TEST_F(Publisher, CorrelationIdsShareOneCounterAndRegistrationNeedsAVertical) {
  auto blacklist = std::make_shared<BlacklistTable>();
  client_->SendDiscoveryRequest("discovery_exchange", "req", blacklist, "reply.q");
  ASSERT_TRUE(client_->SendAppRegistration(AppMsg(RMQ_CLIENT_REGISTRATION_REQUEST, "stats", nullptr, nullptr,
                                                  nullptr)));
  ASSERT_EQ(connection_->sent.size(), 2u);
  const std::string first = connection_->sent[0].correlationId;
  const std::string prefix = "ozn-mpa-internal-ozn-host-7-mpa-";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const unsigned n = std::stoul(first.substr(prefix.size()));
  EXPECT_EQ(connection_->sent[1].correlationId, "stats-ozn-host-7-mpa-" + std::to_string(n + 1));
  EXPECT_EQ(connection_->sent[1].routingKey, "mp.stats");
  EXPECT_EQ(connection_->sent[1].replyTo, "client.q0");

  ozn::testing::LogCapture capture;
  EXPECT_FALSE(client_->SendAppRegistration(AppMsg(RMQ_CLIENT_REGISTRATION_REQUEST, "nobody", nullptr, nullptr,
                                                   nullptr)));
  EXPECT_NE(capture.Stop().find("App (nobody) is not registered by management plane"), std::string::npos);
  EXPECT_EQ(connection_->sent.size(), 2u);
}

TEST_F(Publisher, FailuresReportedAndNothingHalfSent) {
  auto blacklist = std::make_shared<BlacklistTable>();
  blacklist->Add("broker.example", 5671);
  EXPECT_THROW(client_->SendDiscoveryRequest("discovery_exchange", "req", blacklist, "reply.q"),
               RmqConnectionException);
  EXPECT_TRUE(connection_->sent.empty());

  connection_->status = -1;
  ozn::testing::LogCapture capture;
  EXPECT_THROW(client_->SendHeartbeatResponse("x", "hb", 1, "s"), RmqConnectionException);
  EXPECT_NE(capture.Stop().find("\"MPA122\""), std::string::npos);
  EXPECT_EQ(connection_->failures, 1);

  RmqClient idle(ConfigWith(dir_, "kyt-hv"), info_);
  EXPECT_TRUE(idle.Stop());
  EXPECT_THROW(idle.SendPingResponse("", "r", "c"), RmqConnectionException);
  EXPECT_THROW(idle.Start(nullptr, {}), RmqConnectionException);
  EXPECT_TRUE(client_->Stop());
  EXPECT_TRUE(client_->Stop());
  EXPECT_EQ(connection_->shutdowns, 1);
  EXPECT_TRUE(client_->IsStopped());
}

// The manager's side of the wire: a pika consumer on the queue the agent
// publishes to.
class PublisherLab : public testing::AmqpLab {
 protected:
  boost::property_tree::ptree Consumed(ozn::testing::Subprocess& consumer) {
    EXPECT_TRUE(consumer.WaitForOutput("MESSAGE", 30s)) << consumer.err();
    const std::string out = consumer.out();
    std::istringstream json(out.substr(out.find("MESSAGE ") + 8));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    return tree;
  }
};

TEST_F(PublisherLab, DiscoveryAndHeartbeatAsTheManagersReadThem) {
  ozn::testing::TempDir dir("ozn-publisher");
  auto info = Info();
  info->accountName = broker_.user();
  std::shared_ptr<RmqConnection> connection = Connection();
  ASSERT_EQ(connection->Connect(), 0);
  RmqClient client(ConfigWith(dir, "kyt-mp"), info);
  client.Start(connection, {});

  ozn::testing::Subprocess discovery(Peer({"consume", "mgr.discovery", "discovery_exchange", "disc.req"}));
  ASSERT_TRUE(discovery.WaitForOutput("READY", 30s)) << discovery.err();
  auto blacklist = std::make_shared<BlacklistTable>();
  blacklist->Add("10.1.2.3", 5671);
  ASSERT_TRUE(client.SendDiscoveryRequest("discovery_exchange", "disc.req", blacklist, "amq.reply.q"));
  auto seen = Consumed(discovery);
  EXPECT_EQ(seen.get<std::string>("type"), "com.talvor.ozn.messaging.discovery.Request");
  EXPECT_EQ(seen.get<std::string>("app_id"), "ozn-mpa-internal");
  EXPECT_EQ(seen.get<std::string>("reply_to"), "amq.reply.q");
  EXPECT_EQ(seen.get<std::string>("user_id"), broker_.user());
  EXPECT_EQ(seen.get<std::string>("content_type"), "application/protobuf");
  EXPECT_EQ(seen.get<std::string>("headers.client-type"), "kyt-mp");
  EXPECT_EQ(seen.get<std::string>("headers.client-id"), "host-7");
  EXPECT_EQ(seen.get<std::string>("headers.__TypeId__"), "com.talvor.ozn.messaging.DiscoveryRequestMsg");
  talvor::ozn::messaging::DiscoveryRequestMsg request;
  ASSERT_TRUE(request.ParseFromString(ozn::testing::FromHex(seen.get<std::string>("body_hex"))));
  EXPECT_EQ(request.product_version().major(), 3u);
  EXPECT_EQ(request.product_version().suffix(), "0");
  ASSERT_EQ(request.excluded_brokers_size(), 1);
  EXPECT_EQ(request.excluded_brokers(0).ip_addresses(0).ipv4(), 0x0A010203u);

  ozn::testing::Subprocess heartbeat(Peer({"consume", "mgr.heartbeat"}));
  ASSERT_TRUE(heartbeat.WaitForOutput("READY", 30s)) << heartbeat.err();
  ASSERT_TRUE(client.SendHeartbeatResponse("", "mgr.heartbeat", 41, "sess-2"));
  seen = Consumed(heartbeat);
  EXPECT_EQ(seen.get<std::string>("type"), "com.talvor.ozn.messaging.heartbeat.HeartbeatResponse");
  EXPECT_EQ(seen.get<std::string>("reply_to"), "null");
  EXPECT_EQ(seen.get<std::string>("correlation_id"), "null");
  talvor::ozn::messaging::HeartbeatResponseMsg response;
  ASSERT_TRUE(response.ParseFromString(ozn::testing::FromHex(seen.get<std::string>("body_hex"))));
  EXPECT_EQ(response.heartbeat_id(), 41u);
  EXPECT_EQ(response.session_id(), "sess-2");
  EXPECT_EQ(connection->Disconnect(), 0);
}

}  // namespace
}  // namespace OznMpa
