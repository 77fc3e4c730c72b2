/*
 * Names connection states and resets a tracked connection to its unconnected defaults, so that no
 * uuid, endpoint or connection id of the previous peer stays behind in the record.
 */
#include "proxy/mpa/ua_connection.h"

#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

const char* ClientConnectionStateName(uint32_t state) {
  switch (state) {
    case NOT_CONNECTED:
      return "NOT_CONNECTED";
    case CONNECTING:
      return "CONNECTING";
    case FAILED:
      return "FAILED";
    case CONNECTED:
      return "CONNECTED";
    default:
      return "INVALID";
  }
}

void ClearConnectionState(ConnectionStatus& status) {
  MPA_LOG(OZN_DEBUG).put("Clearing connection state");
  status.endpoint = net::Endpoint();
  status.uuid.clear();
  status.state = NOT_CONNECTED;
  status.connection_id = 0;
}

}  // namespace ozn::mpa
