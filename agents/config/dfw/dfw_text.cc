#include <cstdio>

#include "agents/config/dfw/dfw_text.h"
#include "lumofw/l7_tables.h"

namespace CfgAgent {

std::string UuidToText(uint64_t left, uint64_t right) {
  // By hand: a rebuild turns every rule's ids into text, and the formatted
  // print was a tenth of it.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  size_t at = 0;
  const auto put = [&](uint64_t half, int fromNibble, int toNibble) {
    for (int n = fromNibble; n < toNibble; ++n) text[at++] = kHex[(half >> (60 - 4 * n)) & 0xf];
  };
  put(left, 0, 8);
  ++at;
  put(left, 8, 12);
  ++at;
  put(left, 12, 16);
  ++at;
  put(right, 0, 4);
  ++at;
  put(right, 4, 16);
  return text;
}

std::string MacToText(const uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

uint32_t AgentNameToFilterType(const std::string& name) {
  if (name == kDfwAgentName) return FILTER_TYPE_DFW;
  if (name == kSiAgentName) return FILTER_TYPE_SI;
  return FILTER_TYPE_INVALID;
}

const char* FilterTypeToText(uint32_t type) {
  switch (type) {
    case FILTER_TYPE_DFW:
      return "dfw";
    case FILTER_TYPE_SI:
      return "si";
    default:
      return "invalid";
  }
}

const char* FilterTypeToAgentName(uint32_t type) { return type == FILTER_TYPE_SI ? kSiAgentName : kDfwAgentName; }

CInvalidRuleException::CInvalidRuleException(uint32_t ruleId, uint64_t left, uint64_t right)
    : left(left), right(right) {
  std::snprintf(message, sizeof message, "invaid rule: %u", ruleId);
}

bool IsTimeBasedAttrKey(const LumoFirewall::_FWAttrKey& key) {
  return key.keyID >= LumoFirewall::FW_ATTR_TB_DOW_ID && key.keyID <= LumoFirewall::FW_ATTR_TB_TZ_ID;
}

}  // namespace CfgAgent
