// A host's property store as user space sees it: the switches, their
// properties and ports, as a record and as the bytes the switch's state
// query hands out.
//
// State bytes, little-endian, strings as u32 length + bytes:
//   "HXKGNS\0" u8 version (2)
//   u32 switches, each: name, switch id, class name, alias, u32 port
//     capacity, u32 version, u32 host props
//     (key, u32 type, u32 length + value), u32 global props (as host props),
//     u32 zvPorts (id), u32 ports (u32 port, zvPort id, u32 flags, u32 data,
//     each as a prop)
//   u32 host-wide props
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hxk::gns {

struct Prop {
  std::string key;
  uint32_t type = 0;
  std::vector<uint8_t> value;
  bool operator==(const Prop&) const = default;
};

struct PortState {
  uint32_t port = 0;
  std::string zvPortId;
  uint32_t flags = 0;
  std::vector<Prop> data;
  bool operator==(const PortState&) const = default;
};

struct SwitchState {
  std::string name;
  std::string gnsId;
  std::vector<Prop> props;  // this host's
  std::vector<std::string> zvPorts;
  std::vector<PortState> ports;
  std::string className;     // of the distributed switch; empty for none
  std::string alias;         // the distributed switch's name
  std::vector<Prop> global;  // the switch's own, shared by all its hosts
  uint32_t maxPorts = 0;
  uint32_t version = 0;      // of the distributed switch
  bool operator==(const SwitchState&) const = default;
};

struct State {
  std::vector<SwitchState> switches;
  std::vector<Prop> global;
  bool operator==(const State&) const = default;
};

constexpr uint8_t kStateVersion = 2;

std::vector<uint8_t> Serialize(const State& state);
// False, with the reason, for bytes that are not a whole state of this
// version; *state is then left empty.
bool Deserialize(std::span<const uint8_t> bytes, State* state, std::string* error);

// A block of properties alone (a port's data as the switch adds the port
// with it): u32 count, then key, u32 type, value each.
std::vector<uint8_t> SerializeProps(const std::vector<Prop>& props);
bool DeserializeProps(std::span<const uint8_t> bytes, std::vector<Prop>* props);
// The same followed by zero bytes only, as a port's saved state comes back
// from a file filled to its block size.
bool DeserializeFilledProps(std::span<const uint8_t> bytes, std::vector<Prop>* props);

}  // namespace hxk::gns
