#include <cstdio>

#include "agents/config/dfw/dfw_text.h"
#include "lumofw/l7_tables.h"

namespace CfgAgent {

std::string UuidToText(uint64_t left, uint64_t right) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(left >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(right >> (56 - 8 * i));
  }
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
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
