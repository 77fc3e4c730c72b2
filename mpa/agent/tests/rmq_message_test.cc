// AMQP properties and headers to and from the agent's message objects, and
// the document a delivered message becomes for a local application.
#include <bson/bson.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/tests/amqp_table.h"
#include "mpa/busclient/message_types.h"

namespace OznMpa {
namespace {

using testing::Text;

std::shared_ptr<RmqHeader> Published(const std::string& replyTo, const std::string& correlationId) {
  auto header = std::make_shared<RmqHeader>("stats", "t", "", "", "", "c", "tid", "HOST", "ct", "m-1",
                                            nullptr, "", 0, 0, 0, 0);
  if (!replyTo.empty()) header->SetReplyTo(replyTo);
  if (!correlationId.empty()) header->SetCorrelationId(correlationId);
  return header;
}

TEST(RmqMapping, DeliveredHeaderKeepsWhatItsFlagsSay) {
  amqp_table_entry_t entries[] = {Text("client-id", "mgr"), Text("session-id", "s-1"), {}, {}};
  entries[2].key = amqp_cstring_bytes("n32");
  entries[2].value.kind = AMQP_FIELD_KIND_I32;
  entries[2].value.value.i32 = -3;
  entries[3].key = amqp_cstring_bytes("n64");
  entries[3].value.kind = AMQP_FIELD_KIND_I64;
  entries[3].value.value.i64 = int64_t{1} << 40;
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.app_id = amqp_cstring_bytes("stats");
  p.type = amqp_cstring_bytes("not flagged");
  p.delivery_mode = 2;
  p.headers = amqp_table_t{4, entries};
  RmqHeader header(p);
  EXPECT_EQ(header.GetAppId(), "stats");
  EXPECT_EQ(header.GetType(), "");
  EXPECT_EQ(header.GetDeliveryMode(), 2);
  EXPECT_EQ(header.GetClientId(), "mgr");
  EXPECT_EQ(header.GetSessionId(), "s-1");
  EXPECT_EQ(std::get<int32_t>(header.GetHeaders().at("n32")), -3);
  EXPECT_EQ(std::get<int64_t>(header.GetHeaders().at("n64")), int64_t{1} << 40);

  entries[3].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  try {
    RmqHeader refused(p);
    ADD_FAILURE() << "a boolean header was taken";
  } catch (const RmqException& e) {
    EXPECT_STREQ(e.what(), "Unsupported customer header type: n64");
  }
}

TEST(RmqMapping, ApplicationHeadersBecomeProperties) {
  bson_t* document = bson_new();
  BSON_APPEND_UTF8(document, "amqp_TTL", "5000");
  BSON_APPEND_INT64(document, "msg_type", 7);  // a custom header, not the type
  BSON_APPEND_UTF8(document, "amqp_correlationId", "c-1");
  BSON_APPEND_INT32(document, "small", 4);
  BSON_APPEND_BOOL(document, "skipped", true);
  auto headers = std::make_shared<BSON>(bson_get_data(document));
  bson_destroy(document);
  RmqHeader header("stats", "", "", "", "", "c", "tid", "HOST", "ct", "m-1", headers, "", 0, 0, 0, 0);
  EXPECT_EQ(header.GetExpiration(), "5000");
  EXPECT_EQ(header.GetFlags(), kFlagExpiration | kFlagCorrelationId);
  EXPECT_EQ(header.GetType(), "");
  EXPECT_EQ(std::get<int64_t>(header.GetHeaders().at("msg_type")), 7);
  EXPECT_EQ(std::get<int32_t>(header.GetHeaders().at("small")), 4);
  EXPECT_EQ(header.GetHeaders().count("skipped"), 0u);

  header.ClearCorrelationId();
  header.ClearReplyTo();
  const amqp_basic_properties_t* p = header.BuildProperties();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->_flags & (kFlagCorrelationId | kFlagReplyTo), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(p->expiration.bytes), p->expiration.len), "5000");
  // The four fixed headers always go out, empty or not.
  std::vector<std::string> names;
  for (int i = 0; i < p->headers.num_entries; ++i) {
    names.emplace_back(static_cast<char*>(p->headers.entries[i].key.bytes), p->headers.entries[i].key.len);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"__TypeId__", "client-id", "client-type", "msg_type",
                                             "session-id", "small"}));
  EXPECT_EQ(header.BuildProperties()->headers.num_entries, 6);
}

TEST(RmqMapping, MoreHeadersThanTheTableHoldsAreRefused) {
  auto header = Published("", "");
  for (int i = 0; i < 20; ++i) header->SetHeader("h" + std::to_string(i), int32_t{i});
  EXPECT_NE(header->BuildProperties(), nullptr);  // 20 + the four fixed ones
  header->SetHeader("one-more", int32_t{0});
  EXPECT_EQ(header->BuildProperties(), nullptr);
}

TEST(RmqMapping, MessageTypeByReplyCorrelationAndTopic) {
  struct Case {
    const char* replyTo;
    const char* correlationId;
    const char* routingKey;
    std::vector<std::string> topics;
    int32_t type;
  } cases[] = {
      {"r", "c", "topic.a", {"topic.a"}, RMQ_MP_RPC_REQUEST},
      {"", "c", "topic.a", {"topic.a"}, RMQ_MP_RPC_RESPONSE},
      {"r", "", "topic.a", {"topic.a"}, RMQ_MP_PUBLISH},
      {"r", "", "topic.b", {"topic.a"}, RMQ_CLIENT_PAYLOAD},
      {"", "", "topic.a", {}, RMQ_CLIENT_PAYLOAD},
  };
  for (const Case& c : cases) {
    RmqMessage message("ex", 1, c.routingKey, Published(c.replyTo, c.correlationId),
                       std::make_shared<RmqBody>(0));
    EXPECT_EQ(message.GetMessageType(c.topics), c.type) << c.replyTo << "/" << c.correlationId;
  }
}

TEST(RmqMapping, ApplicationDocumentInOrder) {
  auto header = Published("", "");
  header->SetHeader("n", int32_t{3});
  RmqMessage message("ex", 9, "to.app", header, std::make_shared<RmqBody>(0));
  std::shared_ptr<BSON> document = message.ToAppBson({});
  ASSERT_TRUE(document->IsDone());
  bson_t view;
  ASSERT_TRUE(bson_init_static(&view, document->GetData(), document->GetSize()));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, &view));
  std::vector<std::string> keys;
  while (bson_iter_next(&it)) keys.push_back(bson_iter_key(&it));
  EXPECT_EQ(keys, (std::vector<std::string>{"msg_type", "app_type", "app_id", "amqp_correlationId",
                                            "amqp_replyTo", "amqp_headers", "amqp_routing_key",
                                            "content_type", "payload_len", "amqp_payload"}));
  ASSERT_TRUE(bson_iter_init_find(&it, &view, "amqp_payload"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_BINARY);
  bson_subtype_t subtype;
  uint32_t length = 99;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &length, &data);
  EXPECT_EQ(length, 0u);
  bson_iter_t sub;
  ASSERT_TRUE(bson_iter_init_find(&it, &view, "amqp_headers") && bson_iter_recurse(&it, &sub));
  keys.clear();
  while (bson_iter_next(&sub)) keys.push_back(bson_iter_key(&sub));
  EXPECT_EQ(keys, (std::vector<std::string>{"__TypeId__", "client-id", "client-type", "n", "client-id",
                                            "client-type", "__TypeId__", "amqp_correlationId",
                                            "amqp_replyTo", "amqp-message-id"}));

  std::shared_ptr<BSON> ack = message.ToRegistrationAckBson((uint64_t{2} << 32) | 1);
  ASSERT_TRUE(bson_init_static(&view, ack->GetData(), ack->GetSize()));
  ASSERT_TRUE(bson_iter_init_find(&it, &view, "mp-version"));
  EXPECT_EQ(bson_iter_int64(&it), (int64_t{2} << 32) | 1);
  ASSERT_TRUE(bson_iter_init_find(&it, &view, "msg_type"));
  EXPECT_EQ(bson_iter_int64(&it), RMQ_CLIENT_REGISTRATION_ACK);
  EXPECT_EQ(message.GetMsgId(), "no-session:m-1");
}

}  // namespace
}  // namespace OznMpa
