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
};

struct FilterRecord {
  bool stale = false;
  FilterEntry info;
  std::array<uint8_t, 6> mac{};
};

// VIF id text to record.
using FilterMap = std::map<std::string, FilterRecord>;

}  // namespace CfgAgent
