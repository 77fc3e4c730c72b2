// Hex forms of byte strings for test expectations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ozn::testing {

// Lower-case hex digits, two per byte, `separator` between bytes:
// ToHex("\x0a\xff", " ") == "0a ff".
std::string ToHex(std::string_view bytes, std::string_view separator = "");
std::string ToHex(const uint8_t* data, size_t size, std::string_view separator = "");

// The bytes of a hex text in either case; blanks between digits are skipped
// ("0A ff" and "0aff" are the same). Throws std::invalid_argument on any
// other character or an odd number of digits.
std::string FromHex(std::string_view hex);

}  // namespace ozn::testing
