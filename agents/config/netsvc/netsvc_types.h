// Values the switching applications share with the network-services
// applications: one switch-port property {KCP port property key, bytes}, and
// one container entry of the container-interface configuration; and the
// records the command socket shows of the network-services applications.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <utility>

namespace CfgAgent {

struct PortPropertyValue {
  PortPropertyValue() = default;
  PortPropertyValue(uint16_t key, const void* bytes, size_t length)
      : key(key), value(static_cast<const char*>(bytes), length) {}
  // A non-empty text keeps its terminating NUL; an empty text is no bytes.
  PortPropertyValue(uint16_t key, const std::string& text)
      : key(key), value(text.empty() ? std::string() : std::string(text.c_str(), text.size() + 1)) {}
  PortPropertyValue(PortPropertyValue&&) = default;
  PortPropertyValue& operator=(PortPropertyValue&&) = default;
  PortPropertyValue(const PortPropertyValue&) = default;
  PortPropertyValue& operator=(const PortPropertyValue&) = default;
  bool operator==(const PortPropertyValue&) const = default;

  uint16_t key = 0;
  std::string value;
};

struct CorvaneVifEntry {
  std::string cifId;
  std::string containerPortId;
  std::string vmPortId;
  uint16_t vlan = 0;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
};

// A container interface's hxknic as the container-interface configuration
// lists it.
struct CorvaneHxknicConfig {
  std::string portId;
  std::string vifId;
  std::string hostSwitchId;
  uint32_t ip = 0;    // first octet most significant
  uint32_t mask = 0;
};

// One BFD session: its two tunnel ends and the (local, remote) identifier
// pairs, serialized UuidMsgs, that hold it.
struct BfdSessionRecord {
  uint32_t localIp = 0;
  uint32_t remoteIp = 0;
  std::list<std::pair<std::string, std::string>> pairs;
};

}  // namespace CfgAgent
