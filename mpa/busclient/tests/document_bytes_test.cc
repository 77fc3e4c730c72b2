// The documents the client sends, byte for byte against the same fields
// appended with libbson itself: whatever the wrapper does to be quick, the
// agent must read the same bytes.
#include <bson/bson.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mpa/busclient/frame.h"
#include "mpa/busclient/message_types.h"

namespace OznMpa {
namespace {

// Builds each document twice, once through the client's builders and once by appending the same
// fields directly with libbson, and compares the raw bytes. Equality covers field order and BSON
// types as well as values, so moving an expected append or changing its integer width fails the
// test. One finished headers document is prepared first and embedded in a message and in the
// registration; its bytes must stay alive while anything still views them.
std::vector<uint8_t> Bytes(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }

// Copies the bytes out before bson_destroy releases them, so the caller must neither use nor
// destroy the document afterwards.
std::vector<uint8_t> Take(bson_t* document) {
  std::vector<uint8_t> bytes = Bytes(bson_get_data(document), document->len);
  bson_destroy(document);
  return bytes;
}

TEST(DocumentBytes, AppMessageAndRegistrationAreWhatLibbsonWrites) {
  bson_t* headersDocument = bson_new();
  BSON_APPEND_UTF8(headersDocument, "client-id", "mgr");
  const std::vector<uint8_t> headerBytes = Take(headersDocument);
  bson headers;
  bson_init_finished_data(&headers, headerBytes.data());

  // Long enough that the build grows out of its first buffer.
  const std::string payload(3000, 'p');
  struct Case {
    const char* name;
    const bson* headers;
    const std::string* payload;
  } cases[] = {{"plain", nullptr, nullptr}, {"headers and payload", &headers, &payload}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rmqClientMessage message{};
    message.msgType = RMQ_CLIENT_PAYLOAD;
    message.amqpContentType = const_cast<char*>("application/x-protobuf");
    message.amqpRoutingKey = const_cast<char*>("to.mp");
    message.amqpHeaders = const_cast<bson*>(c.headers);
    if (c.payload != nullptr) {
      message.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(c.payload->data()));
      message.payloadLen = static_cast<int64_t>(c.payload->size());
    }
    BSON built;
    ASSERT_EQ(BuildAppMessageDocument(message, "stats", "17", "s-1", "", built), 0);

    bson_t* expected = bson_new();
    BSON_APPEND_INT64(expected, "msg_type", RMQ_CLIENT_PAYLOAD);
    BSON_APPEND_UTF8(expected, "app_type", "stats");
    // In an application message app_id is the boolean true, while the registration below carries
    // the string "ozn" under the same key.
    BSON_APPEND_BOOL(expected, "app_id", true);
    if (c.headers != nullptr) {
      bson_t view;
      // The view only points into headerBytes and owns nothing, so it needs no destroy.
      ASSERT_TRUE(bson_init_static(&view, headerBytes.data(), headerBytes.size()));
      BSON_APPEND_DOCUMENT(expected, "amqp_headers", &view);
    }
    BSON_APPEND_UTF8(expected, "content_type", "application/x-protobuf");
    BSON_APPEND_UTF8(expected, "amqp_routing_key", "to.mp");
    // A null payload must leave out both keys; with the 3000-byte one, payload_len is an int64 of
    // 3000 placed directly after the binary.
    if (c.payload != nullptr) {
      BSON_APPEND_BINARY(expected, "amqp_payload", BSON_SUBTYPE_BINARY,
                         reinterpret_cast<const uint8_t*>(c.payload->data()), c.payload->size());
      BSON_APPEND_INT64(expected, "payload_len", static_cast<int64_t>(c.payload->size()));
    }
    BSON_APPEND_UTF8(expected, "amqp-message-id", "17");
    BSON_APPEND_UTF8(expected, "session-id", "s-1");
    // Take also frees the expected document, so each case starts from a new one.
    EXPECT_EQ(Bytes(built.GetData(), built.GetSize()), Take(expected));
  }

  BSON registration = BuildRegistrationDocument(RMQ_CLIENT_REGISTRATION_REQUEST, "stats", &headers, "1",
                                                "no-session");
  bson_t* expected = bson_new();
  BSON_APPEND_INT64(expected, "msg_type", RMQ_CLIENT_REGISTRATION_REQUEST);
  BSON_APPEND_UTF8(expected, "app_type", "stats");
  BSON_APPEND_UTF8(expected, "app_id", "ozn");
  bson_t view;
  ASSERT_TRUE(bson_init_static(&view, headerBytes.data(), headerBytes.size()));
  BSON_APPEND_DOCUMENT(expected, "amqp_headers", &view);
  BSON_APPEND_UTF8(expected, "amqp-message-id", "1");
  BSON_APPEND_UTF8(expected, "session-id", "no-session");
  EXPECT_EQ(Bytes(registration.GetData(), registration.GetSize()), Take(expected));
}

}  // namespace
}  // namespace OznMpa
