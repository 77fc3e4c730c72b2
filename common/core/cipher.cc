#include "common/core/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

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

const EVP_CIPHER* Aes128Ecb() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

// One context per thread, so that concurrent callers never share state. It
// stays keyed with the last key used on the thread; a call with the same key
// (the common case: many blocks under one key) skips the key setup.
struct ThreadCipher {
  ThreadCipher() : ctx(EVP_CIPHER_CTX_new()) {}
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
  }
  EVP_CIPHER_CTX* ctx;
  uint8_t key[16] = {};
  bool keyed = false;
};

ThreadCipher& ThreadCipherState() {
  thread_local ThreadCipher state;
  return state;
}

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

void aes128_encrypt(const aes128* key, const uint8_t* in, uint8_t* out) {
  uint8_t raw[16];
  for (int i = 0; i < 4; ++i) {
    raw[4 * i] = uint8_t(key->w[i] >> 24);
    raw[4 * i + 1] = uint8_t(key->w[i] >> 16);
    raw[4 * i + 2] = uint8_t(key->w[i] >> 8);
    raw[4 * i + 3] = uint8_t(key->w[i]);
  }
  const EVP_CIPHER* cipher = Aes128Ecb();
  ThreadCipher& tc = ThreadCipherState();
  if (cipher == nullptr || tc.ctx == nullptr) {
    OPENSSL_cleanse(raw, sizeof raw);
    ThrowCrypto("aes128_encrypt: AES-128 is not available");
  }
  if (!tc.keyed || CRYPTO_memcmp(tc.key, raw, sizeof raw) != 0) {
    tc.keyed = false;
    if (EVP_EncryptInit_ex2(tc.ctx, cipher, raw, nullptr, nullptr) != 1) {
      OPENSSL_cleanse(raw, sizeof raw);
      ThrowCrypto("aes128_encrypt: key setup failed");
    }
    EVP_CIPHER_CTX_set_padding(tc.ctx, 0);
    std::memcpy(tc.key, raw, sizeof raw);
    tc.keyed = true;
  }
  OPENSSL_cleanse(raw, sizeof raw);
  EVP_CIPHER_CTX* ctx = tc.ctx;
  // ECB over exactly one block reads all input before writing, so in-place
  // use is safe.
  int len = 0;
  if (EVP_EncryptUpdate(ctx, out, &len, in, 16) != 1 || len != 16) {
    tc.keyed = false;
    ThrowCrypto("aes128_encrypt: encryption failed");
  }
}

}  // namespace ozn
