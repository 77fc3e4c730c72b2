// Building and walking an application message through the library's
// document calls, against the same work done with libbson directly.
#include <bson/bson.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mpa/busclient/frame.h"
#include "mpa/busclient/message_types.h"

namespace {

const std::string kPayload(1024, 'p');

// The message only borrows its strings and payload; literals and kPayload outlive it, so returning
// it by value is fine. Fields not set here stay zero or null.
rmqClientMessage Outgoing() {
  rmqClientMessage message{};
  message.msgType = OznMpa::RMQ_CLIENT_PAYLOAD;
  message.amqpContentType = const_cast<char*>("application/x-protobuf");
  message.amqpRoutingKey = const_cast<char*>("to.mp");
  message.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(kPayload.data()));
  message.payloadLen = static_cast<int64_t>(kPayload.size());
  return message;
}

// An application message as the client sends it.
void BM_AdapterBuild(benchmark::State& state) {
  // Made outside the loop, so the timing covers building the document and not filling in the
  // message.
  const rmqClientMessage message = Outgoing();
  for (auto _ : state) {
    // A new document for each pass keeps its construction and destruction in the timing, matching
    // bson_new and bson_destroy in the libbson version.
    OznMpa::BSON document;
    OznMpa::BuildAppMessageDocument(message, "stats", "17", "session", "", document);
    benchmark::DoNotOptimize(document.GetData());
  }
}
BENCHMARK(BM_AdapterBuild);

void BM_LibbsonBuild(benchmark::State& state) {
  for (auto _ : state) {
    bson_t* document = bson_new();
    BSON_APPEND_INT64(document, "msg_type", OznMpa::RMQ_CLIENT_PAYLOAD);
    BSON_APPEND_UTF8(document, "app_type", "stats");
    // A boolean here, whereas the delivered message in Incoming carries app_id as a string.
    BSON_APPEND_BOOL(document, "app_id", true);
    BSON_APPEND_UTF8(document, "content_type", "application/x-protobuf");
    BSON_APPEND_UTF8(document, "amqp_routing_key", "to.mp");
    // Appending copies the payload into the document, so each pass includes a copy of 1024 bytes.
    BSON_APPEND_BINARY(document, "amqp_payload", BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
    BSON_APPEND_INT64(document, "payload_len", static_cast<int64_t>(kPayload.size()));
    BSON_APPEND_UTF8(document, "amqp-message-id", "17");
    BSON_APPEND_UTF8(document, "session-id", "session");
    benchmark::DoNotOptimize(bson_get_data(document));
    // The data pointer above points into the document, so this has to come after its last use.
    bson_destroy(document);
  }
}
BENCHMARK(BM_LibbsonBuild);

// An application message as the agent delivers it.
std::string Incoming() {
  bson_t* document = bson_new();
  BSON_APPEND_INT64(document, "msg_type", OznMpa::RMQ_CLIENT_PAYLOAD);
  BSON_APPEND_UTF8(document, "app_type", "stats");
  BSON_APPEND_UTF8(document, "app_id", "ozn");
  bson_t headers;
  // The child is written in place inside the parent's buffer, so nothing may be appended to the
  // parent until the matching end call, which completes the child's length.
  BSON_APPEND_DOCUMENT_BEGIN(document, "amqp_headers", &headers);
  BSON_APPEND_UTF8(&headers, "client-id", "mgr");
  bson_append_document_end(document, &headers);
  BSON_APPEND_UTF8(document, "amqp_routing_key", "to.app");
  BSON_APPEND_UTF8(document, "content_type", "application/x-protobuf");
  BSON_APPEND_INT64(document, "payload_len", static_cast<int64_t>(kPayload.size()));
  BSON_APPEND_BINARY(document, "amqp_payload", BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  // Copies the finished bytes out before the document that owns them is destroyed; len is the size
  // of the whole encoded document.
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(document)), document->len);
  bson_destroy(document);
  return bytes;
}

void BM_AdapterWalk(benchmark::State& state) {
  std::string bytes = Incoming();
  for (auto _ : state) {
    // Cleared for each pass, so no field carries over from the previous decode.
    rmqClientMessage record{};
    OznMpa::DecodeDocument(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), record, "");
    benchmark::DoNotOptimize(record.payload);
  }
}
BENCHMARK(BM_AdapterWalk);

void BM_LibbsonWalk(benchmark::State& state) {
  const std::string bytes = Incoming();
  for (auto _ : state) {
    bson_t view;
    // The view borrows the bytes without copying them and needs no destroy, but bytes must outlive
    // it and every pointer stored in record.
    bson_init_static(&view, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bson_iter_t it;
    bson_iter_init(&it, &view);
    rmqClientMessage record{};
    // The iterator starts before the first element, so next has to be called before the first key
    // is read.
    while (bson_iter_next(&it)) {
      const char* key = bson_iter_key(&it);
      // Choosing by type first limits the key comparisons to fields of that type. The string
      // app_id, for example, fails all three comparisons and is dropped, while amqp_payload needs
      // none.
      switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8:
          if (std::strcmp(key, "app_type") == 0) record.appType = const_cast<char*>(bson_iter_utf8(&it, nullptr));
          else if (std::strcmp(key, "amqp_routing_key") == 0) record.amqpRoutingKey = const_cast<char*>(bson_iter_utf8(&it, nullptr));
          else if (std::strcmp(key, "content_type") == 0) record.amqpContentType = const_cast<char*>(bson_iter_utf8(&it, nullptr));
          break;
        case BSON_TYPE_INT64:
          // The length is taken from this field and not from the binary element, whose own n is
          // discarded.
          if (std::strcmp(key, "payload_len") == 0) record.payloadLen = bson_iter_int64(&it);
          else if (std::strcmp(key, "msg_type") == 0) record.msgType = static_cast<uint32_t>(bson_iter_int64(&it));
          break;
        // The headers are not walked: record gets a pointer to the raw embedded document, so
        // client-id is never visited. No key is checked because Incoming writes just one document
        // field; the same holds for the binary case.
        case BSON_TYPE_DOCUMENT: {
          uint32_t n = 0;
          const uint8_t* data = nullptr;
          bson_iter_document(&it, &n, &data);
          record.amqpHeaders = const_cast<uint8_t*>(data);
          break;
        }
        case BSON_TYPE_BINARY: {
          bson_subtype_t subtype;
          uint32_t n = 0;
          const uint8_t* data = nullptr;
          bson_iter_binary(&it, &subtype, &n, &data);
          record.payload = const_cast<uint8_t*>(data);
          break;
        }
        default:
          break;
      }
    }
    benchmark::DoNotOptimize(record.payload);
  }
}
BENCHMARK(BM_LibbsonWalk);

}  // namespace
