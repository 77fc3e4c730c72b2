/*
 * Reads a decimal text digit by digit into a bounded number, and writes *value only when it
 * returns true.
 */
#include "agents/config/lb/lb_number.h"

#include <cctype>

namespace CfgAgent {

bool ReadLbNumber(const std::string& text, uint32_t max, uint32_t* value) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at == text.size()) {
    *value = 0;
    return true;
  }
  if (text[at] == '+') ++at;
  if (at == text.size()) return false;
  uint64_t n = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
    // Checking after each digit keeps n far from 64-bit overflow: with max 65535, "70000" passes
    // at 7000 and fails at 70000.
    if (n > max) return false;
  }
  *value = uint32_t(n);
  return true;
}

}  // namespace CfgAgent
