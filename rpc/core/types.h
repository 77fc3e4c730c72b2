// Priorities and the snapshots that describe a stream and an RPC connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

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

struct ConnectionInfo {
  uint32_t id = 0;
  uint32_t priority = 1;
  std::vector<std::string> remote_endpoint_ids;
  std::vector<std::string> remote_services;
  net::ConnectionInfo net_info;
};

}  // namespace ozn::rpc
