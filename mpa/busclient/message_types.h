// The kinds of message between a local application and the agent; every
// local frame carries one as its int64 "msg_type".
#pragma once

#include <cstdint>

namespace OznMpa {

enum RmqClientMessageType : int32_t {
  RMQ_CLIENT_REGISTRATION_REQUEST = 1,
  RMQ_CLIENT_REGISTRATION_ACK = 2,
  RMQ_CLIENT_PAYLOAD = 3,
  RMQ_TOLVEN_PAYLOAD = 4,
  RMQ_CLIENT_CLOSE = 5,
  RMQ_HOST_CLIENT_REGISTRATION_REQUEST = 6,
  RMQ_HOST_PAYLOAD = 7,
  RMQ_MP_RPC_REQUEST = 8,
  RMQ_MP_RPC_RESPONSE = 9,
  RMQ_CLIENT_RPC_REQUEST = 10,
  RMQ_CLIENT_RPC_RESPONSE = 11,
  RMQ_CLIENT_PUBLISH = 12,
  RMQ_MP_PUBLISH = 13,
};

// "RMQ_CLIENT_PAYLOAD" and so on; "UNKNOWN_RMQ_CLIENT_MESSAGE_TYPE" for any
// other value.
const char* RmqClientMessageTypeName(int64_t type);

}  // namespace OznMpa
