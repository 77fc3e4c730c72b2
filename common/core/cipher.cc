#include "common/core/cipher.h"

#include <array>
#include <cstring>

namespace ozn {
namespace {

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

// The S-box derived from its definition (multiplicative inverse in GF(2^8),
// then the affine map) rather than copied as a table.
constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> box{};
  for (int i = 0; i < 256; ++i) {
    uint8_t b = uint8_t(i);
    uint8_t inv = 0;
    if (b != 0) {
      // b^254 is the inverse of b.
      uint8_t p = b;
      inv = 1;
      for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) inv = GfMul(inv, p);
        p = GfMul(p, p);
      }
    }
    box[i] = uint8_t(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
  }
  return box;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

uint32_t SubWord(uint32_t w) {
  return uint32_t(kSbox[w >> 24]) << 24 | uint32_t(kSbox[(w >> 16) & 0xff]) << 16 |
         uint32_t(kSbox[(w >> 8) & 0xff]) << 8 | uint32_t(kSbox[w & 0xff]);
}

constexpr uint8_t XTime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

}  // namespace

void aes128_schedule(aes128* key, const uint8_t* user_key) {
  uint32_t* w = key->w;
  for (int i = 0; i < 4; ++i) {
    w[i] = uint32_t(user_key[4 * i]) << 24 | uint32_t(user_key[4 * i + 1]) << 16 |
           uint32_t(user_key[4 * i + 2]) << 8 | uint32_t(user_key[4 * i + 3]);
  }
  for (int i = 4; i < 44; ++i) {
    uint32_t t = w[i - 1];
    if (i % 4 == 0) t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t(kRcon[i / 4 - 1]) << 24);
    w[i] = w[i - 4] ^ t;
  }
}

// FIPS-197 section 5.1 on a state of four columns, one word each (the
// first byte of the column most significant, as in the key schedule).
void aes128_encrypt(const aes128* key, const uint8_t* in, uint8_t* out) {
  uint8_t st[16];
  for (int i = 0; i < 16; ++i) st[i] = uint8_t(in[i] ^ (key->w[i / 4] >> (24 - 8 * (i % 4))));
  for (int round = 1; round <= 10; ++round) {
    // SubBytes and ShiftRows: row r of column c comes from column c + r.
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) t[4 * c + r] = kSbox[st[4 * ((c + r) % 4) + r]];
    }
    if (round != 10) {
      for (int c = 0; c < 4; ++c) {
        uint8_t* col = t + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        const uint8_t all = uint8_t(a0 ^ a1 ^ a2 ^ a3);
        col[0] = uint8_t(a0 ^ all ^ XTime(uint8_t(a0 ^ a1)));
        col[1] = uint8_t(a1 ^ all ^ XTime(uint8_t(a1 ^ a2)));
        col[2] = uint8_t(a2 ^ all ^ XTime(uint8_t(a2 ^ a3)));
        col[3] = uint8_t(a3 ^ all ^ XTime(uint8_t(a3 ^ a0)));
      }
    }
    for (int i = 0; i < 16; ++i) st[i] = uint8_t(t[i] ^ (key->w[4 * round + i / 4] >> (24 - 8 * (i % 4))));
  }
  std::memcpy(out, st, sizeof st);
}

}  // namespace ozn
