// Clearing a per-packet record of a few dozen to a few hundred bytes.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <type_traits>

// Zeroes *r with plain 16-byte stores: the string instruction a memset of
// this size compiles to starts slowly, and these records are cleared once
// a packet.  A tail shorter than 16 bytes is covered by one store
// overlapping the one before it.
template <typename T>
inline void OZN_ZeroRecord(T* r) {
  static_assert(std::is_trivially_copyable_v<T>);
  auto* p = reinterpret_cast<unsigned char*>(r);
  if constexpr (sizeof(T) < sizeof(__m128i)) {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = 0;
  } else {
    const __m128i z = _mm_setzero_si128();
#pragma GCC unroll 64
    for (size_t i = 0; i + sizeof z <= sizeof(T); i += sizeof z) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), z);
    }
    if (sizeof(T) % sizeof z != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + sizeof(T) - sizeof z), z);
  }
}
