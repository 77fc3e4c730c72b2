// Values the switching applications share with the network-services
// applications: one switch-port property {KCP port property key, bytes}, and
// one container entry of the container-interface configuration.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace CfgAgent
