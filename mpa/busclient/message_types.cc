/*
 * Maps a message type number to its name for display.
 */
#include "mpa/busclient/message_types.h"

namespace OznMpa {

const char* RmqClientMessageTypeName(int64_t type) {
  static constexpr const char* kNames[] = {
      "RMQ_CLIENT_REGISTRATION_REQUEST",
      "RMQ_CLIENT_REGISTRATION_ACK",
      "RMQ_CLIENT_PAYLOAD",
      "RMQ_TOLVEN_PAYLOAD",
      "RMQ_CLIENT_CLOSE",
      "RMQ_HOST_CLIENT_REGISTRATION_REQUEST",
      "RMQ_HOST_PAYLOAD",
      "RMQ_MP_RPC_REQUEST",
      "RMQ_MP_RPC_RESPONSE",
      "RMQ_CLIENT_RPC_REQUEST",
      "RMQ_CLIENT_RPC_RESPONSE",
      "RMQ_CLIENT_PUBLISH",
      "RMQ_MP_PUBLISH",
  };
  if (type < RMQ_CLIENT_REGISTRATION_REQUEST || type > RMQ_MP_PUBLISH) {
    return "UNKNOWN_RMQ_CLIENT_MESSAGE_TYPE";
  }
  // The values start at 1 and the table at 0: type 3 reads kNames[2]. The table must keep the
  // enum's order, and the range check above keeps 0 and 14 out.
  return kNames[type - 1];
}

}  // namespace OznMpa
