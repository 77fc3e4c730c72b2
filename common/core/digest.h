// MD5 (C linkage, RFC 1321) and SHA-1 (FIPS 180-4) message digests, computed
// here: plain value contexts that hold no resources and never fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A plain value: it may be copied at any point (each copy goes on on its
// own) and dropped without MD5_Final. MD5_Final zeroes the whole structure.
typedef struct MD5_Context {
  uint32_t lo;  // bytes absorbed, modulo 2^29
  uint32_t hi;  // bytes absorbed, divided by 2^29
  uint32_t state[4];
  unsigned char block[64];  // the partial block, lo % 64 bytes of it
} MD5_Context;

// These names are exported under their own symbol version, so libcrypto's
// calls to its namesakes never land here (see digest_symbols.map).
void MD5_Init(MD5_Context* ctx);
void MD5_Update(MD5_Context* ctx, const void* data, uint64_t size);
void MD5_Final(unsigned char result[16], MD5_Context* ctx);

#ifdef __cplusplus
}  // extern "C"

namespace ozn {

// A plain value: copies go on independently.
class SHA1 {
 public:
  SHA1() { reset(); }
  SHA1(const SHA1& other) = default;
  SHA1& operator=(const SHA1& other) = default;
  virtual ~SHA1() = default;

  void reset();
  void input(const unsigned char* data, int32_t length);
  // False once the object is corrupted: input after the digest was taken,
  // or a message beyond 2^64 bits.
  bool digest(unsigned char out[20]);

  static uint32_t circular_shift(int bits, uint32_t word);

 private:
  void ProcessBlock(const unsigned char* block);

  uint32_t length_low_ = 0;  // message length in bits
  uint32_t length_high_ = 0;
  uint32_t h_[5] = {};
  unsigned char block_[64] = {};
  unsigned char digest_[20] = {};
  bool computed_ = false;
  bool corrupted_ = false;
};

}  // namespace ozn
#endif
