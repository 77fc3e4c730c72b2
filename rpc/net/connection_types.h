// The small enumerations that travel with byte-stream connections.
#pragma once

namespace ozn::net {

enum class ConnectionPriority : int { LOW = 0, NORMAL = 1, HIGH = 2 };

enum class ConnectionSide : int { CLIENT = 0, SERVER = 1 };

enum class CloseReason { UNKNOWN = 0, NETWORK_ERROR = 1, BY_PEER = 2, BY_USER = 3, SHUTDOWN = 4 };

const char* ConnectionPriorityToCStr(ConnectionPriority priority);
const char* ConnectionSideToCStr(ConnectionSide side);
const char* CloseReasonToCStr(CloseReason reason);

}  // namespace ozn::net
