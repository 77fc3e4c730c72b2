// Byte helpers of the property values the converter lays out: numbers
// little-endian, addresses most significant byte first.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"

namespace CfgAgent::bytes {

inline void Le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// The 48 bits of a store MAC, most significant byte first.
inline void Mac(uint8_t* p, uint64_t mac) {
  for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
}
inline void Ipv4(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Copies a 16-byte IPv6 address; any other length is refused (false, an
// error line naming `what`) so no reader walks past the stored bytes.
inline bool Ipv6(uint8_t* p, const std::string& addr, const char* what) {
  if (addr.size() != 16) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: IPv6 address of %2 bytes refused", what, static_cast<unsigned>(addr.size()))
        .tag("errorCode:LCP00001");
    return false;
  }
  std::memcpy(p, addr.data(), 16);
  return true;
}

inline std::string MacText(const uint8_t* m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

}  // namespace CfgAgent::bytes
