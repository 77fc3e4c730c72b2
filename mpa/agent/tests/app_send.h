// One record sent by an application through the client library, with the
// header document the caller finished.
#pragma once

#include <cstdint>
#include <string>

#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/busclient/rmq_client.h"

namespace OznMpa::testing {

inline int SendFromApp(int cookie, uint32_t type, const std::string& key, const std::string& body, bson& headers) {
  rmqClientMessage message{};
  message.msgType = type;
  message.cookieId = cookie;
  message.amqpHeaders = &headers;
  message.amqpContentType = const_cast<char*>("application/x-protobuf");
  message.amqpRoutingKey = const_cast<char*>(key.c_str());
  message.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
  message.payloadLen = static_cast<int64_t>(body.size());
  return rmqClient_SendToMp(&message, nullptr);
}

}  // namespace OznMpa::testing
