// One per-vNIC filter of the firewall module as the filter repository keeps
// it: copied whole wherever it travels.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace CfgAgent {

// The kernel's entry of the filter.
struct FilterEntry {
  std::string filterName;
  std::string agentName;  // "talvor-sfw" or "talvor-si"
  std::string vmUuid;
  uint32_t vnicIndex = 0;
  std::string vifId;  // empty for a filter without a VIF
  std::string lspId;  // the logical switch port, UUID text; empty when unknown
  uint32_t switchPortId = 0;  // the id of the vNIC's switch port
};

struct FilterRecord {
  bool stale = false;
  FilterEntry info;
  std::array<uint8_t, 6> mac{};  // wire order
};

// A MAC as the store keeps it: the low 48 bits, first octet most significant.
inline uint64_t MacWord(const std::array<uint8_t, 6>& octets) {
  uint64_t mac = 0;
  for (uint8_t octet : octets) mac = mac << 8 | octet;
  return mac;
}
inline std::array<uint8_t, 6> MacOctets(uint64_t mac) {
  std::array<uint8_t, 6> octets{};
  for (size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<uint8_t>(mac >> (8 * (octets.size() - 1 - i)));
  return octets;
}

// VIF id text to record.
using FilterMap = std::map<std::string, FilterRecord>;

}  // namespace CfgAgent
