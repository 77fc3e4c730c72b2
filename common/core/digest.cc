#include "common/core/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Fetched once; libcrypto keeps them for the life of the process.
const EVP_MD* FetchMd(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}

const EVP_MD* Md5() {
  static const EVP_MD* md = FetchMd("MD5");
  return md;
}

const EVP_MD* Sha1() {
  static const EVP_MD* md = FetchMd("SHA1");
  return md;
}

[[noreturn]] void ThrowCrypto(const char* what) {
  std::string text(what);
  unsigned long err = ERR_get_error();
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

}  // namespace

extern "C" {

void MD5_Init(MD5_Context* ctx) {
  ctx->lo = 0;
  ctx->hi = 0;
  ctx->evp = nullptr;
  const EVP_MD* md = Md5();
  if (md == nullptr) ThrowCrypto("MD5_Init: MD5 is not available");
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  if (evp == nullptr) ThrowCrypto("MD5_Init: out of memory");
  if (EVP_DigestInit_ex2(evp, md, nullptr) != 1) {
    EVP_MD_CTX_free(evp);
    ThrowCrypto("MD5_Init: digest initialisation failed");
  }
  ctx->evp = evp;
}

void MD5_Update(MD5_Context* ctx, const void* data, uint64_t size) {
  uint32_t old_lo = ctx->lo;
  ctx->lo = (old_lo + static_cast<uint32_t>(size)) & 0x1fffffffu;
  if (ctx->lo < old_lo) ++ctx->hi;
  ctx->hi += static_cast<uint32_t>(size >> 29);
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx->evp, data, size) != 1) ThrowCrypto("MD5_Update failed");
}

void MD5_Final(unsigned char result[16], MD5_Context* ctx) {
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(ctx->evp, result, &len);
  EVP_MD_CTX_free(ctx->evp);
  std::memset(ctx, 0, sizeof *ctx);
  if (ok != 1 || len != 16) ThrowCrypto("MD5_Final failed");
}

}  // extern "C"

namespace ozn {

SHA1::SHA1() { reset(); }

SHA1::SHA1(const SHA1& other)
    : length_low_(other.length_low_),
      length_high_(other.length_high_),
      computed_(other.computed_),
      corrupted_(other.corrupted_) {
  std::memcpy(digest_, other.digest_, sizeof digest_);
  if (other.ctx_ != nullptr) {
    ctx_ = EVP_MD_CTX_new();
    if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
      corrupted_ = true;
    }
  }
}

SHA1& SHA1::operator=(const SHA1& other) {
  if (this != &other) {
    SHA1 copy(other);
    std::swap(length_low_, copy.length_low_);
    std::swap(length_high_, copy.length_high_);
    std::swap(digest_, copy.digest_);
    std::swap(computed_, copy.computed_);
    std::swap(corrupted_, copy.corrupted_);
    std::swap(ctx_, copy.ctx_);
  }
  return *this;
}

SHA1::~SHA1() { EVP_MD_CTX_free(ctx_); }

void SHA1::reset() {
  length_low_ = 0;
  length_high_ = 0;
  std::memset(digest_, 0, sizeof digest_);
  computed_ = false;
  corrupted_ = false;
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  const EVP_MD* md = Sha1();
  if (ctx_ == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
    ERR_clear_error();
    corrupted_ = true;
  }
}

void SHA1::input(const unsigned char* data, int32_t length) {
  if (length == 0) return;
  if (computed_ || corrupted_) {
    corrupted_ = true;
    return;
  }
  // The bit count is a 64-bit number in two halves; reaching 2^64 bits
  // means the length can no longer be encoded.
  uint64_t bits = (uint64_t{length_high_} << 32) | length_low_;
  uint64_t added = uint64_t(uint32_t(length)) * 8;
  uint64_t total = bits + added;
  length_low_ = uint32_t(total);
  length_high_ = uint32_t(total >> 32);
  if (total < bits) {
    corrupted_ = true;
    return;
  }
  if (EVP_DigestUpdate(ctx_, data, size_t(uint32_t(length))) != 1) {
    ERR_clear_error();
    corrupted_ = true;
  }
}

bool SHA1::digest(unsigned char out[20]) {
  if (corrupted_) return false;
  if (!computed_) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, digest_, &len) != 1 || len != sizeof digest_) {
      ERR_clear_error();
      corrupted_ = true;
      return false;
    }
    computed_ = true;
  }
  std::memcpy(out, digest_, sizeof digest_);
  return true;
}

uint32_t SHA1::circular_shift(int bits, uint32_t word) {
  unsigned n = unsigned(bits) & 31u;
  return n == 0 ? word : (word << n) | (word >> (32 - n));
}

}  // namespace ozn
