// Frames from a local application, built with libbson itself, read into
// application messages.
#include <bson/bson.h>

#include <gtest/gtest.h>

#include <string>

#include "mpa/agent/app_message.h"
#include "mpa/agent/exceptions.h"
#include "mpa/busclient/message_types.h"

namespace OznMpa {
namespace {

// bson_t is over-aligned, so std::function cannot carry it.
using Fill = void (*)(bson_t*);

std::shared_ptr<LVBuffer> FrameOf(Fill fill) {
  bson_t* document = bson_new();
  fill(document);
  auto frame = std::make_shared<LVBuffer>();
  frame->Write(bson_get_data(document), document->len);
  bson_destroy(document);
  return frame;
}

void Headers(bson_t* document) {
  bson_t headers;
  BSON_APPEND_DOCUMENT_BEGIN(document, "amqp_headers", &headers);
  BSON_APPEND_UTF8(&headers, "amqp_correlationId", "corr-1");
  BSON_APPEND_UTF8(&headers, "amqp_replyTo", "reply.q");
  BSON_APPEND_UTF8(&headers, "__TypeId__", "com.talvor.Msg");
  BSON_APPEND_INT32(&headers, "other", 1);
  bson_append_document_end(document, &headers);
}

TEST(AppMessage, PayloadMessageReadsEveryField) {
  AppMessage message(FrameOf([](bson_t* d) {
    BSON_APPEND_INT64(d, "msg_type", RMQ_CLIENT_PAYLOAD);
    BSON_APPEND_UTF8(d, "app_type", "stats");
    BSON_APPEND_BOOL(d, "app_id", true);
    Headers(d);
    BSON_APPEND_UTF8(d, "content_type", "application/x-protobuf");
    BSON_APPEND_UTF8(d, "amqp_routing_key", "to.mp");
    BSON_APPEND_BINARY(d, "amqp_payload", BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>("abcdef"), 6);
    BSON_APPEND_INT64(d, "payload_len", 6);
    BSON_APPEND_UTF8(d, "amqp-message-id", "42");
    BSON_APPEND_UTF8(d, "session-id", "s-1");
  }));
  EXPECT_EQ(message.GetAppName(), "stats");
  EXPECT_EQ(message.GetType(), RMQ_CLIENT_PAYLOAD);
  EXPECT_EQ(message.GetContentType(), "application/x-protobuf");
  EXPECT_EQ(message.GetRoutingKey(), "to.mp");
  EXPECT_EQ(message.GetCorrelationId(), "corr-1");
  EXPECT_EQ(message.GetReplyTo(), "reply.q");
  EXPECT_EQ(message.GetTypeId(), "com.talvor.Msg");
  ASSERT_EQ(message.GetPayloadLen(), 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.GetPayload()), 6), "abcdef");
  EXPECT_EQ(message.GetMsgId(), "s-1:42");
  EXPECT_TRUE(message.IsValid());
  EXPECT_EQ(message.ToString(),
            "[app name : stats][type : 3][content_type : application/x-protobuf][routing key : "
            "to.mp][corr-id : corr-1][reply_to : reply.q][payloadLen : 6][sessionId: s-1][seqId: 42]");
}

TEST(AppMessage, WhatBuildsAndWhatIsValid) {
  struct Case {
    const char* name;
    Fill fill;
    const char* failure;  // the exception's text, or null when it builds
    bool valid;
  } cases[] = {
      {"registration with name and type only",
       [](bson_t* d) {
         BSON_APPEND_INT64(d, "msg_type", 1);
         BSON_APPEND_UTF8(d, "app_type", "stats");
       },
       nullptr, true},
      {"payload without headers",
       [](bson_t* d) {
         BSON_APPEND_INT64(d, "msg_type", 3);
         BSON_APPEND_UTF8(d, "app_type", "stats");
       },
       "Unable to parse header bson buffer", false},
      {"payload without content type",
       [](bson_t* d) {
         BSON_APPEND_INT64(d, "msg_type", 3);
         BSON_APPEND_UTF8(d, "app_type", "stats");
         Headers(d);
       },
       nullptr, false},
      {"type as a 32-bit integer is not a type",
       [](bson_t* d) {
         BSON_APPEND_INT32(d, "msg_type", 1);
         BSON_APPEND_UTF8(d, "app_type", "stats");
         Headers(d);
       },
       nullptr, false},
      {"no name",
       [](bson_t* d) { BSON_APPEND_INT64(d, "msg_type", 1); }, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = FrameOf(c.fill);
    if (c.failure != nullptr) {
      try {
        AppMessage message(frame);
        ADD_FAILURE() << "built";
      } catch (const AppMessageException& e) {
        EXPECT_STREQ(e.what(), c.failure);
      }
      continue;
    }
    AppMessage message(frame);
    EXPECT_EQ(message.IsValid(), c.valid);
  }
}

TEST(AppMessage, FrameWithoutADocumentIsRefused) {
  auto unfinished = std::make_shared<LVBuffer>();  // nothing arrived
  EXPECT_THROW(AppMessage{unfinished}, AppMessageException);
  EXPECT_EQ(GenerateMsgId("", ""), "no-session:no-seq");
  EXPECT_STREQ(RmqClientMessageTypeName(0), "UNKNOWN_RMQ_CLIENT_MESSAGE_TYPE");
  EXPECT_STREQ(RmqClientMessageTypeName(14), "UNKNOWN_RMQ_CLIENT_MESSAGE_TYPE");
  EXPECT_STREQ(RmqClientMessageTypeName(4), "RMQ_TOLVEN_PAYLOAD");
  EXPECT_STREQ(RmqClientMessageTypeName(13), "RMQ_MP_PUBLISH");
}

}  // namespace
}  // namespace OznMpa
