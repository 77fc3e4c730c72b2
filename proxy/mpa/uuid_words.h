// A uuid kept as two 64-bit words: the first holds bytes 0 to 7, the second
// bytes 8 to 15, each most significant byte first (as the store's UuidMsg
// keeps them in `left` and `right`).
#pragma once

#include <cstdint>
#include <string>

namespace ozn::mpa {

// The canonical 36-character lower-case text.
std::string UuidWordsToString(uint64_t first, uint64_t second);
// Text that is not a canonical uuid gives both words 0; false then.
bool UuidWordsFromString(const std::string& text, uint64_t& first, uint64_t& second);

}  // namespace ozn::mpa
