// MD5 (C linkage) and SHA-1 message digests over OpenSSL's EVP layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct evp_md_ctx_st;

// Owned by the caller. MD5_Init acquires the digest state and MD5_Final
// releases it and zeroes the whole structure, so every MD5_Init must be
// matched by one MD5_Final, and a live context must not be copied.
typedef struct MD5_Context {
  uint32_t lo;  // bytes absorbed, modulo 2^29
  uint32_t hi;  // bytes absorbed, divided by 2^29
  struct evp_md_ctx_st* evp;
} MD5_Context;

// These names are exported under their own symbol version, so libcrypto's
// calls to its namesakes never land here (see digest_symbols.map).
// Each throws std::runtime_error when libcrypto cannot provide MD5.
void MD5_Init(MD5_Context* ctx);
void MD5_Update(MD5_Context* ctx, const void* data, uint64_t size);
void MD5_Final(unsigned char result[16], MD5_Context* ctx);

#ifdef __cplusplus
}  // extern "C"

namespace ozn {

class SHA1 {
 public:
  SHA1();
  SHA1(const SHA1& other);
  SHA1& operator=(const SHA1& other);
  virtual ~SHA1();

  void reset();
  void input(const unsigned char* data, int32_t length);
  // False once the object is corrupted: input after the digest was taken,
  // a message beyond 2^64 bits, or libcrypto refusing SHA-1.
  bool digest(unsigned char out[20]);

  static uint32_t circular_shift(int bits, uint32_t word);

 private:
  uint32_t length_low_ = 0;  // message length in bits
  uint32_t length_high_ = 0;
  unsigned char digest_[20] = {};
  bool computed_ = false;
  bool corrupted_ = false;
  struct evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace ozn
#endif
