/*
 * Converts between bytes and hex text, one digit per half byte in both directions.
 */
#include "common/testing/hex.h"

#include <stdexcept>

namespace ozn::testing {

std::string ToHex(const uint8_t* data, size_t size, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * (2 + separator.size()));
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += separator;
    // The high half comes first: 0x2f gives 2, then 15, so "2f".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string ToHex(std::string_view bytes, std::string_view separator) {
  return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), separator);
}

namespace {
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string FromHex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair until its partner arrives; -1 means none is pending. For "2f",
  // 2 waits, then 2 << 4 | 15 gives 47.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    const int v = DigitValue(c);
    if (v < 0) throw std::invalid_argument("not a hex digit in \"" + std::string(hex) + "\"");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still pending here has no partner.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in \"" + std::string(hex) + "\"");
  return out;
}

}  // namespace ozn::testing
