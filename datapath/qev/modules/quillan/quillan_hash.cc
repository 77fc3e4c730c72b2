// CRC-32C in three forms that give the same value (the 64-bit instruction,
// two 32-bit instructions, the library's table), chosen once at start-up,
// and the flow hash and key equality built on it.
#include <rte_hash_crc.h>

#include "quillan_int.h"

namespace ozn::quillan {

namespace {
// Hashes flow keys by running CRC over their 64-bit words and supplies the matching callbacks for
// the hash library. Quillan_CrcInit stores the chosen form in gAlg, which the public functions
// pass down to Crc and Hash; until it runs, the table form is used.
enum : uint32_t { kTable = 0, kSse32 = 1, kSse64 = 2 };
uint32_t gAlg = kTable;

// An unknown alg falls back to the table. The other two need a CPU that has the instructions.
inline uint32_t Crc(uint32_t alg, uint64_t w, uint32_t init) {
  switch (alg) {
    case kSse64:
      return crc32c_sse42_u64(w, init);
    case kSse32:
      return crc32c_sse42_u64_mimic(w, init);
    default:
      return crc32c_2words(w, init);
  }
}

// Runs two separate CRC chains over the even and odd words and joins them by XOR. The key's own
// flags set the length: 16 bytes without an L4 or overlay flag, 32 with one, 64 if IPv6 is set
// too.
inline uint32_t Hash(uint32_t alg, const QuillanFlowKey* k, uint32_t seed) {
  uint32_t a = Crc(alg, k->w[0], seed);
  uint32_t b = Crc(alg, k->w[1], 0);
  uint16_t f = Quillan_KeyFlags(k);
  if (f & (QUILLAN_KEY_F_L4 | QUILLAN_KEY_F_OVERLAY)) {
    a = Crc(alg, k->w[2], a);
    b = Crc(alg, k->w[3], b);
    if (f & QUILLAN_KEY_F_IPV6) {
      a = Crc(alg, k->w[4], a);
      b = Crc(alg, k->w[5], b);
      a = Crc(alg, k->w[6], a);
      b = Crc(alg, k->w[7], b);
    }
  }
  return a ^ b;
}
}  // namespace

void Quillan_CrcInit() {
  if (hxk_CpuHasCRC32x64())
    gAlg = kSse64;
  else if (hxk_CpuHasSSE42())
    gAlg = kSse32;
  else
    gAlg = kTable;
}

uint32_t Quillan_Crc64(uint64_t word, uint32_t init) { return Crc(gAlg, word, init); }
uint32_t Quillan_Crc32(uint32_t word, uint32_t init) {
  return gAlg == kTable ? crc32c_1word(word, init) : crc32c_sse42_u32(word, init);
}

uint32_t Quillan_CrcBytes(const void* data, uint32_t len, uint32_t init) { return rte_hash_crc(data, len, init); }

uint32_t Quillan_FlowHash(const QuillanFlowKey* key, uint32_t seed) { return Hash(gAlg, key, seed); }

}  // namespace ozn::quillan

using namespace ozn::quillan;

extern "C" {

// The length argument is ignored, since the key's flags decide how much is hashed.
uint32_t QuillanFastpathHashV4(const void* key, uint32_t, uint32_t seed) {
  return Quillan_FlowHash(static_cast<const QuillanFlowKey*>(key), seed);
}
uint32_t QuillanFastpathHashV6(const void* key, uint32_t, uint32_t seed) {
  return Quillan_FlowHash(static_cast<const QuillanFlowKey*>(key), seed);
}
// The library expects zero for equal keys, as with memcmp, so the result is inverted.
int Quillan_HashKeyCmp(const void* a, const void* b, size_t) {
  return Quillan_IsSameFlowKey(static_cast<const QuillanFlowKey*>(a), static_cast<const QuillanFlowKey*>(b)) ? 0
                                                                                                               : 1;
}
uint32_t Quillan_CrcAlgorithm(void) { return gAlg; }
// Bypasses gAlg, so the caller must pick a form that this CPU supports.
uint32_t Quillan_FlowHashWith(uint32_t alg, const void* key, uint32_t seed) {
  return Hash(alg, static_cast<const QuillanFlowKey*>(key), seed);
}

}  // extern "C"
