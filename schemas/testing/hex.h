// Stand-in for common/testing/hex.h until that library reaches this branch;
// same names and behaviour.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ozn::testing {

inline std::string ToHex(std::string_view bytes, std::string_view separator = "") {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    // Where char is signed, a byte such as 0xff would be negative and index before the table.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string FromHex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 between pairs. For "4f" it becomes 4, then 4 << 4 | 15
  // gives 0x4f.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) throw std::invalid_argument("not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  // A leftover first digit means that the last byte is incomplete.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace ozn::testing
