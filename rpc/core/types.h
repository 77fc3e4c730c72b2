// Priorities and the snapshots that describe a stream and an RPC connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "common/core/retry.h"

#include "rpc/net/connection.h"
#include "rpc/net/endpoint.h"

namespace ozn::rpc {

// Wire priorities of a stream; connection control traffic goes at 127.
enum class StreamPriority : uint32_t { LOW = 32, NORMAL = 64, HIGH = 96, ABOVE_HIGH = 127 };

// A received wire value: 127 and 64 stay, below 64 is low, anything else
// (including values of 2^31 and above, read unsigned) is high.
StreamPriority Priority_WireToStream(uint32_t wire);
const char* StreamPriorityToCStr(StreamPriority priority);

// Scheduling class of a channel on the channel scheduler.
enum class ChannelPriority : int { LOW = 0, NORMAL = 1, HIGH = 2 };
const char* ChannelPriorityToCStr(ChannelPriority priority);
ChannelPriority StreamToChannelPriority(StreamPriority priority);

enum class ConnectionPriority : int { LOW = 0, NORMAL = 1, HIGH = 2 };
const char* ConnectionPriorityToCStr(ConnectionPriority priority);

enum class StreamSide : int { CLIENT = 0, SERVICE = 1 };
const char* StreamSideToCStr(StreamSide side);

struct StreamInfo {
  boost::uuids::uuid id{};
  std::string name;
  StreamSide side = StreamSide::CLIENT;
  uint32_t conn_id = 0;
  std::string service;
  net::Endpoint endpoint;
  bool closed = false;

  // "{id: %s, name: %s, service: %s, side: %s, conn_id: %u endpoint: %s, state: %s}"
  std::string to_string() const;
  bool operator==(const StreamInfo& other) const;
};

// One RPC connection as connect callbacks, listings and logs see it.
struct ConnectionInfo {
  uint32_t id = 0;
  ConnectionPriority priority = ConnectionPriority::NORMAL;
  // What the peer announced in its settings, in its order.
  std::vector<std::string> remote_endpoint_ids;
  std::vector<std::string> remote_services;
  net::ConnectionInfo net_info;

  // "{id: 3, pr: normal, remote endpoint ids:[a, b], remote services:[s], net: {...}}";
  // an empty list is left out with its separator.
  std::string to_string() const;
  bool operator==(const ConnectionInfo& other) const;
  bool operator!=(const ConnectionInfo& other) const { return !(*this == other); }
};

// Whether a connection keeper reconnects after its connection closed, and
// how fast. Copies carry the back-off's position.
class ReconnectPolicy {
 public:
  // Only Reconnect (1) reconnects; any other value reads as NoReconnect.
  enum ReconnectBehavior : uint32_t { NoReconnect = 0, Reconnect = 1 };

  ReconnectPolicy(ReconnectBehavior behavior, const RetryPolicy& retry_policy)
      : behavior_(behavior), retry_policy_(retry_policy) {}

  ReconnectBehavior GetBehavior() const { return behavior_; }
  bool reconnects() const { return behavior_ == Reconnect; }
  // Milliseconds before the next reconnection, -1 once the attempts are used up.
  int64_t NextRetryPolicyDelay() { return retry_policy_.NextDelay(); }
  void ResetRetryPolicy() { retry_policy_.Reset(); }
  std::string RetryPolicyText() { return retry_policy_.ToString(); }

 private:
  ReconnectBehavior behavior_;
  RetryPolicy retry_policy_;
};

}  // namespace ozn::rpc
