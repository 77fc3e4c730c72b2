// Jenkins' lookup3 hash of 32-bit words. Several modules spread keys with
// it (multipath slots, discriminators, outer multicast groups), and a key
// must land where the other modules put it, so there is one copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozn_hash_words_detail {
constexpr uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
}  // namespace ozn_hash_words_detail

inline uint32_t ozn_HashWords(const uint32_t* k, size_t length, uint32_t initval) {
  using ozn_hash_words_detail::Rot;
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + (static_cast<uint32_t>(length) << 2) + initval;
  for (; length > 3; length -= 3, k += 3) {
    a += k[0], b += k[1], c += k[2];
    a -= c, a ^= Rot(c, 4), c += b;
    b -= a, b ^= Rot(a, 6), a += c;
    c -= b, c ^= Rot(b, 8), b += a;
    a -= c, a ^= Rot(c, 16), c += b;
    b -= a, b ^= Rot(a, 19), a += c;
    c -= b, c ^= Rot(b, 4), b += a;
  }
  if (length == 0) return c;
  if (length == 3) c += k[2];
  if (length >= 2) b += k[1];
  a += k[0];
  c ^= b, c -= Rot(b, 14);
  a ^= c, a -= Rot(c, 11);
  b ^= a, b -= Rot(a, 25);
  c ^= b, c -= Rot(b, 16);
  a ^= c, a -= Rot(c, 4);
  b ^= a, b -= Rot(a, 14);
  c ^= b, c -= Rot(b, 24);
  return c;
}
