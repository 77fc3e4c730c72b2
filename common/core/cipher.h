// Single-block AES-128 encryption with its key expansion.
#pragma once

#include <cstdint>

namespace ozn {

// The expanded key: eleven round keys of four words; each word holds four
// key-schedule bytes, the first byte of the column most significant.
struct aes128 {
  uint32_t w[44];
};

void aes128_schedule(aes128* key, const uint8_t* user_key);
// `in` and `out` may be the same 16 bytes; `key` must come from
// aes128_schedule. Computed here, it never fails.
void aes128_encrypt(const aes128* key, const uint8_t* in, uint8_t* out);

}  // namespace ozn
