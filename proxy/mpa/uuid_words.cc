#include "proxy/mpa/uuid_words.h"

#include "common/core/uuid.h"

namespace ozn::mpa {

std::string UuidWordsToString(uint64_t first, uint64_t second) {
  const uint64_t words[2] = {first, second};
  UUID uuid;
  if (!uuid.from_integers(words)) return std::string();
  return uuid.string();
}

}  // namespace ozn::mpa
