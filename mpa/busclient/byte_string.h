// Binary values and their hexadecimal text (a 32-byte certificate
// thumbprint is 64 digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace OznMpa {

// Hex digits (either case) of `length` characters into `out`; an odd count
// has a leading zero implied. outLength is set to the bytes the text stands
// for before anything is checked. False when they do not fit (out
// untouched) or at the first pair with a non-hex character.
bool StringToByte(const char* text, size_t length, uint8_t* out, uint32_t capacity,
                  uint32_t& outLength);
// Two upper-case digits per byte; always true.
bool ByteToString(const uint8_t* bytes, size_t count, std::string& text);

}  // namespace OznMpa
