// Jenkins' lookup3 hash of bytes (its little-endian form), read byte-wise so
// that every alignment gives the same hash.
#include <cstdint>
#include <cstring>

#include "lumofw/flow_exclusion.h"
#include "lumofw/util.h"

namespace {

constexpr uint32_t kSeed = 0xdeadbeefu;
constexpr size_t kBlock = 12;

uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}

// Up to four bytes as a little-endian word, the missing ones zero.
uint32_t Word(const uint8_t* p, size_t n) {
  uint32_t w = 0;
  for (size_t i = 0; i < n && i < 4; ++i) w |= uint32_t(p[i]) << (8 * i);
  return w;
}

// lookup3 over the key with the state seeded; an empty key leaves the
// state unmixed.
void Hash(const uint8_t* p, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  while (length > kBlock) {
    a += Word(p, 4);
    b += Word(p + 4, 4);
    c += Word(p + 8, 4);
    Mix(a, b, c);
    p += kBlock;
    length -= kBlock;
  }
  if (length == 0) return;
  a += Word(p, length);
  if (length > 4) b += Word(p + 4, length - 4);
  if (length > 8) c += Word(p + 8, length - 8);
  Final(a, b, c);
}

}  // namespace

extern "C" uint32_t jhash32(const void* key, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = kSeed + uint32_t(length) + initval;
  Hash(static_cast<const uint8_t*>(key), length, a, b, c);
  return c;
}

extern "C" uint64_t jhash64(const void* key, size_t length, uint64_t initval) {
  uint32_t a, b, c;
  a = b = c = kSeed + uint32_t(length) + uint32_t(initval);
  c += uint32_t(initval >> 32);
  Hash(static_cast<const uint8_t*>(key), length, a, b, c);
  return uint64_t(b) << 32 | c;
}
