#include "common/core/uuid.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <ostream>

#include "common/core/not_reached.h"

namespace ozn {

int UUID::compare_3way(const UUID& other) const noexcept {
  for (int i = 0; i < 4; ++i) {
    const uint32_t a = ntohl(words_[i]);
    const uint32_t b = ntohl(other.words_[i]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  return 0;
}

std::string UUID::string() const {
  const uint32_t w0 = ntohl(words_[0]);
  const uint32_t w1 = ntohl(words_[1]);
  const uint32_t w2 = ntohl(words_[2]);
  const uint32_t w3 = ntohl(words_[3]);
  char buf[37];
  std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%04x%08x", w0, w1 >> 16, w1 & 0xffffu,
                w2 >> 16, w2 & 0xffffu, w3);
  return std::string(buf, 36);
}

void UUID::integers(uint64_t* out) const noexcept {
  out[0] = (uint64_t{ntohl(words_[0])} << 32) | ntohl(words_[1]);
  out[1] = (uint64_t{ntohl(words_[2])} << 32) | ntohl(words_[3]);
}

bool UUID::from_integers(const uint64_t* in) noexcept {
  words_[0] = htonl(static_cast<uint32_t>(in[0] >> 32));
  words_[1] = htonl(static_cast<uint32_t>(in[0]));
  words_[2] = htonl(static_cast<uint32_t>(in[1] >> 32));
  words_[3] = htonl(static_cast<uint32_t>(in[1]));
  return true;
}

bool UUID::from_string(const char* text) noexcept {
  // Digits name the word they feed; everything else must match literally,
  // including the terminating NUL.
  static const char kTemplate[] = "00000000-1111-1111-2222-222233333333";
  uint32_t words[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < sizeof(kTemplate); ++i) {
    const char t = kTemplate[i];
    const char c = text[i];
    if (t >= '0' && t <= '3') {
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      uint32_t& word = words[t - '0'];
      word = word * 16 + static_cast<uint32_t>(hexit_value(c));
      continue;
    }
    if (c != t) break;
    if (t == '\0') {
      for (int w = 0; w < 4; ++w) words_[w] = htonl(words[w]);
      return true;
    }
  }
  for (int w = 0; w < 4; ++w) words_[w] = 0;
  return false;
}

int UUID::hexit_value(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  OZN_NOT_REACHED();
}

std::ostream& operator<<(std::ostream& os, const UUID& uuid) { return os << uuid.string(); }

}  // namespace ozn
