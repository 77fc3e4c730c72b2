/*
 * Computes MD5 through three C functions and SHA-1 through a class. Both gather input in a 64-byte
 * block, hash full blocks straight from the caller's data, and finish by padding and appending the
 * length in bits. MD5 reads and writes words little-endian, SHA-1 big-endian. An MD5 context goes
 * through MD5_Init, any number of MD5_Update calls and MD5_Final, which wipes it; a SHA1 object
 * gives its digest repeatedly but needs reset() before new input.
 */
#include "common/core/digest.h"

#include <cstring>

namespace {

// Valid for n from 1 to 31: with 0 the right shift would be by 32, which is undefined. The MD5
// shifts lie between 4 and 23.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Assembling the word byte by byte works for unaligned input and on hosts of either byte order.
inline uint32_t LoadLe(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLe(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t LoadBe(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreBe(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// RFC 1321, section 3.4: four rounds of sixteen steps.
constexpr unsigned kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// T[i] = floor(2^32 * |sin(i + 1)|), as tabulated in the RFC.
constexpr uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void Md5Block(uint32_t state[4], const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Each round visits all sixteen words in its own order; step 16 takes word 81 & 15 = 1, step
      // 17 word 86 & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const uint32_t next = b + Rotl(a + f + kMd5T[i] + x[g], kMd5Shift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void MD5_Init(MD5_Context* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5_Update(MD5_Context* ctx, const void* data, uint64_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t used = ctx->lo & 63;
  const uint32_t old_lo = ctx->lo;
  // lo keeps the byte count modulo 2^29 and hi counts units of 2^29 bytes. If lo ends up smaller
  // than before, it wrapped and carries one into hi: 0x1fffffff plus 1 byte gives lo 0 and hi + 1.
  // The position in the block must be taken from the old lo.
  ctx->lo = (old_lo + static_cast<uint32_t>(size)) & 0x1fffffffu;
  if (ctx->lo < old_lo) ++ctx->hi;
  ctx->hi += static_cast<uint32_t>(size >> 29);
  if (used != 0) {
    const size_t take = size < 64 - used ? size_t(size) : 64 - used;
    std::memcpy(ctx->block + used, p, take);
    p += take;
    size -= take;
    used += take;
    if (used < 64) return;
    Md5Block(ctx->state, ctx->block);
  }
  for (; size >= 64; p += 64, size -= 64) Md5Block(ctx->state, p);
  if (size != 0) std::memcpy(ctx->block, p, size_t(size));
}

void MD5_Final(unsigned char result[16], MD5_Context* ctx) {
  // The bit count: bytes = hi * 2^29 + lo, so bits = hi * 2^32 + lo * 8.
  unsigned char length[8];
  // The length is saved before padding, because the padding goes through MD5_Update and changes
  // the counters.
  StoreLe(length, ctx->lo << 3);
  StoreLe(length + 4, ctx->hi);
  static const unsigned char kPad[64] = {0x80};
  const size_t used = ctx->lo & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length: with 3 bytes used it adds 53, with 60
  // used it adds 60 and spills into another block. At least one byte, the 0x80, is added.
  MD5_Update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  MD5_Update(ctx, length, 8);
  for (int i = 0; i < 4; ++i) StoreLe(result + 4 * i, ctx->state[i]);
  std::memset(ctx, 0, sizeof *ctx);
}

}  // extern "C"

namespace ozn {

void SHA1::reset() {
  length_low_ = 0;
  length_high_ = 0;
  h_[0] = 0x67452301;
  h_[1] = 0xefcdab89;
  h_[2] = 0x98badcfe;
  h_[3] = 0x10325476;
  h_[4] = 0xc3d2e1f0;
  std::memset(block_, 0, sizeof block_);
  std::memset(digest_, 0, sizeof digest_);
  computed_ = false;
  corrupted_ = false;
}

// FIPS 180-4, section 6.1.2.
void SHA1::ProcessBlock(const unsigned char* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = circular_shift(1, w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t temp = circular_shift(5, a) + f + e + k + w[t];
    e = d;
    d = c;
    c = circular_shift(30, b);
    b = a;
    a = temp;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void SHA1::input(const unsigned char* data, int32_t length) {
  if (length == 0) return;
  // Input after digest() spoils the object: digest() returns false from then on, until reset(). An
  // empty input returns earlier and does no harm.
  if (computed_ || corrupted_) {
    corrupted_ = true;
    return;
  }
  // The bit count is a 64-bit number in two halves; reaching 2^64 bits
  // means the length can no longer be encoded.
  const uint64_t bits = (uint64_t{length_high_} << 32) | length_low_;
  const uint64_t added = uint64_t(uint32_t(length)) * 8;
  const uint64_t total = bits + added;
  length_low_ = uint32_t(total);
  length_high_ = uint32_t(total >> 32);
  if (total < bits) {
    corrupted_ = true;
    return;
  }
  size_t size = uint32_t(length);
  // Uses the count from before this call: after 70 bytes, 560 bits, 6 bytes are waiting in the
  // block.
  size_t used = size_t(bits / 8 % 64);
  if (used != 0) {
    const size_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(block_ + used, data, take);
    data += take;
    size -= take;
    used += take;
    if (used < 64) return;
    ProcessBlock(block_);
  }
  for (; size >= 64; data += 64, size -= 64) ProcessBlock(data);
  if (size != 0) std::memcpy(block_, data, size);
}

bool SHA1::digest(unsigned char out[20]) {
  if (corrupted_) return false;
  if (!computed_) {
    // The low half is enough, since 2^32 bits is a whole number of blocks.
    const size_t used = size_t(length_low_ / 8 % 64);
    block_[used] = 0x80;
    std::memset(block_ + used + 1, 0, 63 - used);
    // From 56 used bytes on, the 0x80 leaves no room for the length, so this block is hashed and a
    // second one carries it. Only 56 bytes need clearing, as the length overwrites the rest.
    if (used >= 56) {
      ProcessBlock(block_);
      std::memset(block_, 0, 56);
    }
    StoreBe(block_ + 56, length_high_);
    StoreBe(block_ + 60, length_low_);
    ProcessBlock(block_);
    for (int i = 0; i < 5; ++i) StoreBe(digest_ + 4 * i, h_[i]);
    std::memset(block_, 0, sizeof block_);
    computed_ = true;
  }
  // A later call lands here directly; padding twice would change the state.
  std::memcpy(out, digest_, sizeof digest_);
  return true;
}

uint32_t SHA1::circular_shift(int bits, uint32_t word) {
  // Reduces the count to 0 to 31 and treats 0 apart, avoiding an undefined shift by 32.
  unsigned n = unsigned(bits) & 31u;
  return n == 0 ? word : (word << n) | (word >> (32 - n));
}

}  // namespace ozn
