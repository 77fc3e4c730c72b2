// Messages of the host's property socket ($HXK_ROOT/gns.sock): one request,
// one reply, each a u32 length (of what follows) then the body. Little-endian;
// a text or value is a u32 length then its bytes.
//
//   request:  0    1      5          .           .          .       .
//             +----+------+----------+-----------+----------+-------+
//             | op | type | switchId | portId    | key      | value |
//             +----+------+----------+-----------+----------+-------+
//   reply:    0        4
//             +--------+-------+
//             | status | value |
//             +--------+-------+
//
// Fields an operation does not use are sent empty. The state query answers
// with the state bytes (gns/state.h) as its value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hxk::gns {

enum class PropOp : uint8_t {
  kStateGet = 1,
  kPortGet = 2,
  kPortSet = 3,
  kPortClear = 4,
  kHostGet = 5,
  kHostSet = 6,
  kHostClear = 7,
  kGlobalGet = 8,
  kGlobalSet = 9,
  kGlobalClear = 10,
  kPortAdd = 11,     // value: the port's data (SerializeProps)
  kPortRemove = 12,
  // A distributed switch joining and leaving the host, by its switch id.
  kSwitchAdd = 13,  // key: its class name; type: its version; value: u32 port count
  kSwitchAssociate = 14,
  kSwitchDissociate = 15,
  kSwitchRemove = 16,
  // A switch's zvPorts (added or connected).
  kPortFind = 17,
  kPortState = 18,  // type: 1 for the part that outlives the port; value: SerializeProps
  kPortList = 19,   // value: EncodePortList
};
constexpr uint8_t kPropOpLast = 19;
// kPortState's type for the part of a port's state that outlives it.
constexpr uint32_t kLastingState = 1;

// No message is longer: a value past it is no switch property.
constexpr uint32_t kPropMessageMax = 16u << 20;

struct PropRequest {
  PropOp op = PropOp::kStateGet;
  uint32_t type = 0;
  std::string switchId;
  std::string portId;
  std::string key;
  std::vector<uint8_t> value;
  bool operator==(const PropRequest&) const = default;
};

struct PropReply {
  uint32_t status = 0;
  std::vector<uint8_t> value;
  bool operator==(const PropReply&) const = default;
};

// Whole messages, length word included.
std::vector<uint8_t> EncodeRequest(const PropRequest& request);
std::vector<uint8_t> EncodeReply(const PropReply& reply);

// Bodies (after the length word). False, with the reason, for a body that is
// not exactly one message.
bool DecodeRequest(std::span<const uint8_t> body, PropRequest* request, std::string* error);
bool DecodeReply(std::span<const uint8_t> body, PropReply* reply, std::string* error);

// A switch's zvPorts as the port list's reply carries them: u32 count, then
// each its id (a text) and u32 port number (0 while not connected).
struct PortEntry {
  std::string zvPortId;
  uint32_t port = 0;
  bool operator==(const PortEntry&) const = default;
};
std::vector<uint8_t> EncodePortList(const std::vector<PortEntry>& ports);
bool DecodePortList(std::span<const uint8_t> bytes, std::vector<PortEntry>* ports, std::string* error);

}  // namespace hxk::gns
