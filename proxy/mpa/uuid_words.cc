/*
 * Converts through UUID in both directions; a failed conversion to text gives an empty string.
 */
#include "proxy/mpa/uuid_words.h"

#include "common/core/uuid.h"

namespace ozn::mpa {

std::string UuidWordsToString(uint64_t first, uint64_t second) {
  const uint64_t words[2] = {first, second};
  UUID uuid;
  if (!uuid.from_integers(words)) return std::string();
  return uuid.string();
}

bool UuidWordsFromString(const std::string& text, uint64_t& first, uint64_t& second) {
  UUID uuid;
  const bool ok = uuid.from_string(text.c_str());
  uint64_t words[2];
  // Read even after a failed parse, so both outputs are written in either case.
  uuid.integers(words);
  first = words[0];
  second = words[1];
  return ok;
}

}  // namespace ozn::mpa
