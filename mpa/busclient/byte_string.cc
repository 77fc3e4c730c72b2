/*
 * Converts hexadecimal text to bytes and back, with no separators or prefix accepted or produced.
 */
#include "mpa/busclient/byte_string.h"

namespace OznMpa {

namespace {

// The value 0 to 15, or -1 for any other character, which StringToByte tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool StringToByte(const char* text, size_t length, uint8_t* out, uint32_t capacity,
                  uint32_t& outLength) {
  outLength = static_cast<uint32_t>((length + 1) / 2);
  if (capacity < outLength) return false;
  // An odd count reads as if a "0" stood in front.
  const bool odd = length % 2 != 0;
  // For "ABC" outLength is 2: the first byte pairs the implied 0 with 'A' (0x0A), the second takes
  // 'B' and 'C' (0xBC).
  for (uint32_t i = 0; i < outLength; ++i) {
    const int high = odd && i == 0 ? 0 : HexValue(text[2 * i - (odd ? 1 : 0)]);
    const int low = HexValue(text[2 * i + 1 - (odd ? 1 : 0)]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool ByteToString(const uint8_t* bytes, size_t count, std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  text.assign(2 * count, '0');
  for (size_t i = 0; i < count; ++i) {
    // High half first: 0x3F becomes "3F".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return true;
}

}  // namespace OznMpa
