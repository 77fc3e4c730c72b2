/*
 * Maps the connection enumerations to fixed strings for logs and messages; the results are
 * literals, so callers never free them.
 */
#include "rpc/net/connection_types.h"

namespace ozn::net {

const char* ConnectionPriorityToCStr(ConnectionPriority priority) {
  switch (priority) {
    case ConnectionPriority::LOW:
      return "low";
    case ConnectionPriority::NORMAL:
      return "normal";
    case ConnectionPriority::HIGH:
      return "high";
  }
  // Reached only by a value cast from outside the enumerators. The switch has no default label, so
  // compilers can warn when a new enumerator lacks a case.
  return "<ConnectionPriority::INVALID>";
}

const char* ConnectionSideToCStr(ConnectionSide side) {
  switch (side) {
    case ConnectionSide::CLIENT:
      return "client";
    case ConnectionSide::SERVER:
      return "server";
  }
  return "<StreamSide::INVALID>";
}

const char* CloseReasonToCStr(CloseReason reason) {
  switch (reason) {
    case CloseReason::UNKNOWN:
      return "unknown";
    case CloseReason::NETWORK_ERROR:
      return "network error";
    case CloseReason::BY_PEER:
      return "by peer";
    case CloseReason::BY_USER:
      return "by user";
    case CloseReason::SHUTDOWN:
      return "shutdown";
  }
  return "<CloseReason::INVALID>";
}

}  // namespace ozn::net
