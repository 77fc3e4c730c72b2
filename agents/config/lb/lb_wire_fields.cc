#include "agents/config/lb/lb_wire_fields.h"

#include <cstdio>

#include "agents/config/lb/lb_number.h"

namespace CfgAgent::lbwire {

namespace {

constexpr uint32_t kPortMax = 65535;
constexpr uint32_t kTimeoutMax = INT32_MAX;

bool ReadField(const ConfigUpdateEntry& entry, const char* field, const std::string& text, uint32_t max,
               uint32_t* value) {
  if (ReadLbNumber(text, max, value)) return true;
  CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - invalid %2 \"%3\", uuid %4", g_config_type(entry.type), field,
               text, entry.uuid.ToString())
      .tag("errorCode:LCP01802");
  return false;
}

}  // namespace

std::string Ipv4Text(uint32_t ipv4) {
  char text[INET_ADDRSTRLEN];
  const uint32_t wire = htonl(ipv4);
  return inet_ntop(AF_INET, &wire, text, sizeof text) ? text : "";
}

std::string Ipv6Text(const std::string& bytes) {
  uint8_t b[16] = {};
  std::memcpy(b, bytes.data(), std::min<size_t>(bytes.size(), sizeof b));
  auto word = [&](int i) { return unsigned(b[i]) << 24 | unsigned(b[i + 1]) << 16 | unsigned(b[i + 2]) << 8 | b[i + 3]; };
  char text[40];
  std::snprintf(text, sizeof text, "%x-%x-%x-%x", word(0), word(4), word(8), word(12));
  return text;
}

bool ReadPort(const ConfigUpdateEntry& entry, const std::string& text, uint16_t* port) {
  uint32_t n = 0;
  if (!ReadField(entry, "port", text, kPortMax, &n)) return false;
  *port = uint16_t(n);
  return true;
}

bool ReadTimeout(const ConfigUpdateEntry& entry, const std::string& text, uint32_t* timeout) {
  return ReadField(entry, "persistence timeout", text, kTimeoutMax, timeout);
}

}  // namespace CfgAgent::lbwire
