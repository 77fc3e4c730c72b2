#include "exporter/aggsvc/transport/received_message.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/legacy_bson.h"

namespace ozn::exporter {

namespace {
std::optional<std::string> Text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}
}  // namespace

AmqpHeaders GetAmqpHeaders(const void* raw_header) {
  static constexpr const char* kOp = "GetAmqpHeaders";
  AmqpHeaders out;
  if (raw_header == nullptr) return out;
  AGG_LOG(OZN_DEBUG).put("[%s] Iterating headers ...\n", kOp);
  OznMpa::bson_iterator it;
  OznMpa::bson_iterator_from_buffer(&it, static_cast<const uint8_t*>(raw_header));
  for (int type = OznMpa::bson_iterator_next(&it); type != OznMpa::BSON_EOO; type = OznMpa::bson_iterator_next(&it)) {
    std::string key = OznMpa::bson_iterator_key(&it);
    if (type == OznMpa::BSON_STRING) {
      std::string value = OznMpa::bson_iterator_string(&it);
      AGG_LOG(OZN_DEBUG).put("BSON_STRING key:[%s] value:[%s]\n", key.c_str(), value.c_str());
      if (key == "__TypeId__") {
        out.typeId = value;
      } else if (key == "amqp_correlationId") {
        out.correlationId = value;
      } else if (key == "amqp_replyTo") {
        out.replyTo = value;
      }
      out.entries.emplace_back(std::move(key), std::move(value));
    } else if (type == OznMpa::BSON_LONG) {
      int64_t value = OznMpa::bson_iterator_long(&it);
      AGG_LOG(OZN_DEBUG).put("BSON_LONG key:[%s] value:[%ld]\n", key.c_str(), long(value));
      out.entries.emplace_back(std::move(key), value);
    } else {
      AGG_LOG(OZN_DEBUG).put("BSON Type [%d]\n", type);
    }
  }
  AGG_LOG(OZN_DEBUG).put("[%s] Iterating headers done\n", kOp);
  return out;
}

ReceivedMessage::ReceivedMessage(const rmqClientMessage& message)
    : msgType(message.msgType),
      cookieId(message.cookieId),
      mpMajorVersion(message.mpMajorVersion),
      mpMinorVersion(message.mpMinorVersion),
      appType(Text(message.appType)),
      appId(Text(message.appId)),
      routingKey(Text(message.amqpRoutingKey)),
      contentType(Text(message.amqpContentType)) {
  if (message.amqpHeaders != nullptr) headers = GetAmqpHeaders(message.amqpHeaders);
  if (message.payload != nullptr && message.payloadLen > 0) {
    payload.assign(message.payload, message.payload + message.payloadLen);
  }
}

}  // namespace ozn::exporter
