// What the message-bus client library and its applications share: the
// message record that crosses the exported functions both ways, the settings
// of a client's destination, the callback and the result codes.
#pragma once

#include <cstdint>

extern "C" {

// One message, sent or delivered. A sent record stays the application's; a
// delivered one lives for the callback only, and all its pointers (the close
// record's appId excepted) point into recvBuffer, which the application
// frees with free().
struct rmqClientMessage {
  uint32_t msgType;
  char* appType;
  char* appId;
  int32_t cookieId;
  int32_t mpMajorVersion;
  int32_t mpMinorVersion;
  // Sent: a finished library document (OznMpa::bson*). Delivered: the raw
  // bytes of the amqp_headers document inside recvBuffer.
  void* amqpHeaders;
  char* amqpRoutingKey;
  char* amqpContentType;
  int64_t payloadLen;
  uint8_t* payload;
  void* recvBuffer;
};

struct netClientInitSettings_t {
  uint16_t port;       // 2 to 65534
  const char* destIp;  // null: 127.0.0.1
};

typedef void (*rmqClientCallback)(rmqClientMessage* message);

}  // extern "C"

namespace OznMpa {

inline constexpr const char* kDefaultAgentAddress = "127.0.0.1";
inline constexpr uint16_t kDefaultAgentPort = 9002;

enum MpaLibResult : int {
  MPAERR_RMQCLIENTLIB_GENERIC = -1,
  MPAERR_RMQCLIENTLIB_NO_MEMORY = -2000,
  MPAERR_RMQCLIENTLIB_NOT_CONNECTED = -2001,
  MPAERR_RMQCLIENTLIB_INVALID_COOKIE_ID = -2002,
  MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT = -2003,
  MPAERR_RMQCLIENTLIB_NULL_DATA = -2004,
  MPAERR_RMQCLIENTLIB_SEND_FAILED = -2005,
  MPAERR_RMQCLIENTLIB_INVALID_LENGTH = -2006,
  MPAERR_RMQCLIENTLIB_NOT_SUPPORTED = -2010,
  MPAERR_RMQCLIENTLIB_INVALID_BSON = -2012,
  MPAERR_RMQCLIENTLIB_DUPLICATE_CLIENT = -2015,
  MPAERR_RMQCLIENTLIB_CLIENT_NOT_REGISTERED = -2016,
  MPAERR_RMQCLIENTLIB_NOT_INITIALIZED = -2018,
  MPAERR_RMQCLIENTLIB_NO_DATA = -2020,
  MPAERR_RMQCLIENTLIB_NUM_CLIENTS_EXCEEDED = -2022,
  MPAERR_RMQCLIENTLIB_INVALID_PAYLOAD = -2023,
  MPAERR_RMQCLIENTLIB_NO_EVENT_LOOP = -2024,
  MPAERR_RMQCLIENTLIB_CLIENT_CREATE_FAILED = -2025,
  MPAERR_RMQCLIENTLIB_NO_CALLBACK = -2026,
  MPAERR_RMQCLIENTLIB_EXCEPTION = -2101,
};

}  // namespace OznMpa
