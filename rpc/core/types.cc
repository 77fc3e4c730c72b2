#include "rpc/core/types.h"

#include <boost/uuid/uuid_io.hpp>

namespace ozn::rpc {

StreamPriority Priority_WireToStream(uint32_t wire) {
  if (wire == 127) return StreamPriority::ABOVE_HIGH;
  if (wire == 64) return StreamPriority::NORMAL;
  if (wire < 64) return StreamPriority::LOW;
  return StreamPriority::HIGH;
}

const char* StreamPriorityToCStr(StreamPriority priority) {
  switch (priority) {
    case StreamPriority::LOW: return "low";
    case StreamPriority::NORMAL: return "normal";
    case StreamPriority::HIGH: return "high";
    case StreamPriority::ABOVE_HIGH: return "above-high";
  }
  return "<StreamPriority::INVALID>";
}

const char* ChannelPriorityToCStr(ChannelPriority priority) {
  switch (priority) {
    case ChannelPriority::LOW: return "low";
    case ChannelPriority::NORMAL: return "normal";
    case ChannelPriority::HIGH: return "high";
  }
  return "<ChannelPriority::INVALID>";
}

ChannelPriority StreamToChannelPriority(StreamPriority priority) {
  switch (priority) {
    case StreamPriority::LOW: return ChannelPriority::LOW;
    case StreamPriority::NORMAL: return ChannelPriority::NORMAL;
    default: return ChannelPriority::HIGH;
  }
}

const char* ConnectionPriorityToCStr(ConnectionPriority priority) {
  switch (priority) {
    case ConnectionPriority::LOW: return "low";
    case ConnectionPriority::NORMAL: return "normal";
    case ConnectionPriority::HIGH: return "high";
  }
  return "<ConnectionPriority::INVALID>";
}

const char* StreamSideToCStr(StreamSide side) {
  return side == StreamSide::CLIENT ? "client" : side == StreamSide::SERVICE ? "service" : "<StreamSide::INVALID>";
}

std::string StreamInfo::to_string() const {
  return "{id: " + boost::uuids::to_string(id) + ", name: " + name + ", service: " + service +
         ", side: " + StreamSideToCStr(side) + ", conn_id: " + std::to_string(conn_id) +
         " endpoint: " + endpoint.to_string() + ", state: " + (closed ? "closed" : "open") + "}";
}

bool StreamInfo::operator==(const StreamInfo& o) const {
  return id == o.id && name == o.name && side == o.side && conn_id == o.conn_id &&
         service == o.service && endpoint == o.endpoint && closed == o.closed;
}

namespace {

void AppendList(std::string& out, const char* label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += ", ";
  out += label;
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  out += "]";
}

}  // namespace

std::string ConnectionInfo::to_string() const {
  std::string out = "{id: " + std::to_string(id) + ", pr: " + ConnectionPriorityToCStr(priority);
  AppendList(out, "remote endpoint ids:", remote_endpoint_ids);
  AppendList(out, "remote services:", remote_services);
  out += ", net: " + net_info.to_string() + "}";
  return out;
}

bool ConnectionInfo::operator==(const ConnectionInfo& o) const {
  return id == o.id && priority == o.priority && remote_endpoint_ids == o.remote_endpoint_ids &&
         remote_services == o.remote_services && net_info == o.net_info;
}

}  // namespace ozn::rpc
