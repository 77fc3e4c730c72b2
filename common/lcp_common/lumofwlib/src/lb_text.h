// Texts of the load balancer's replies: UUIDs as the module prints them,
// and text fields held to their width.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "bytes.h"

namespace LumoFirewall {

inline std::string LBUuidText(const uint8_t* u) {
  uint64_t a = ReadAt<uint64_t>(u), b = ReadAt<uint64_t>(u + 8);
  char text[40];
  snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", unsigned(a & 0xffffffff), unsigned(a >> 48),
           unsigned((a >> 32) & 0xffff), unsigned((b >> 16) & 0xffff), unsigned(b & 0xffff), unsigned(b >> 32));
  return text;
}

// A text field, NUL-terminated within its width whatever the module sent.
inline std::string LBFieldText(const uint8_t* at, size_t width) {
  const auto* s = reinterpret_cast<const char*>(at);
  return std::string(s, strnlen(s, width));
}

}  // namespace LumoFirewall
