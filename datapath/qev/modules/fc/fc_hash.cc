// The flow key's hash (CRC-32C, in hardware where the CPU has it), its
// comparison and the per-CPU table's look-up, kept apart so the table
// benchmark runs the module's own.
#include <immintrin.h>

#include <utility>

#include "fc_int.h"

namespace ozn::fc {
namespace {

__attribute__((target("sse4.2"))) hxk_uint32 Crc32cHw(const hxk_uint8* p, hxk_uint32 n, hxk_uint32 crc) {
  hxk_uint64 c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    hxk_uint64 w;
    std::memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  hxk_uint32 c32 = static_cast<hxk_uint32>(c);
  // A key's last word in one step: the same as its four bytes one by one.
  if (n >= 4) {
    hxk_uint32 w;
    std::memcpy(&w, p, 4);
    c32 = __builtin_ia32_crc32si(c32, w);
    n -= 4;
    p += 4;
  }
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}

// A key's CRC over its fixed length, unrolled: no loop or length tests.
template <hxk_uint32 N>
__attribute__((target("sse4.2"))) hxk_uint32 Crc32cHwKey(const hxk_uint8* p) {
  static_assert(N % 8 == 4);
  hxk_uint64 c = 0xffffffffu;
  for (hxk_uint32 i = 0; i + 8 <= N; i += 8) {
    hxk_uint64 w;
    std::memcpy(&w, p + i, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  hxk_uint32 w;
  std::memcpy(&w, p + N - 4, 4);
  return __builtin_ia32_crc32si(static_cast<hxk_uint32>(c), w);
}

// Only where the CPU has no CRC instruction: kept out of the look-up.
__attribute__((noinline, cold)) hxk_uint32 Crc32cSw(const hxk_uint8* p, hxk_uint32 n, hxk_uint32 crc) {
  for (; n > 0; --n, ++p) {
    crc ^= *p;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return crc;
}

const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");

}  // namespace

hxk_uint32 FC_Crc32c(const void* data, hxk_uint32 len, hxk_uint32 seed) {
  auto* p = static_cast<const hxk_uint8*>(data);
  return kHaveSse42 ? Crc32cHw(p, len, seed) : Crc32cSw(p, len, seed);
}

namespace {

inline hxk_uint32 KeyLen(const FC_FlowKey* key) {
  return (key->flags & FC_FLOWKEY_IPV6) ? FC_FLOWKEY_V6_LEN : FC_FLOWKEY_V4_LEN;
}

// Kept in this file, so a look-up by key hashes without three calls.
inline hxk_uint32 KeyHash(const FC_FlowKey* k) {
  auto* p = reinterpret_cast<const hxk_uint8*>(k);
  if (kHaveSse42)
    return ~((k->flags & FC_FLOWKEY_IPV6) ? Crc32cHwKey<FC_FLOWKEY_V6_LEN>(p) : Crc32cHwKey<FC_FLOWKEY_V4_LEN>(p));
  return ~Crc32cSw(p, KeyLen(k), 0xffffffffu);
}

}  // namespace

hxk_uint32 FC_KeyLen(const FC_FlowKey* key) { return KeyLen(key); }

hxk_uint32 FC_CustomHashCB(const void* key) { return KeyHash(static_cast<const FC_FlowKey*>(key)); }

namespace {

// Slot n's flow becomes the most recently used: the later ones move down.
// Passed down from the tail, each slot taking the one above's, so no call
// to move a few words (which costs more than the move) is made of it.
inline void MoveToTail(FC_Bucket& b, hxk_uint32 n) {
  const hxk_uint32 last = b.count - 1;
  if (n == last) return;
  hxk_uint32 h = b.hash[n];
  FC_FlowEntry* e = b.entry[n];
  for (hxk_uint32 i = last; i > n; --i) {
    std::swap(h, b.hash[i]);
    std::swap(e, b.entry[i]);
  }
  b.hash[n] = h;
  b.entry[n] = e;
}

inline FC_FlowEntry* Find(FC_FlowCache* t, const FC_FlowKey* key, hxk_uint32 hash) {
  FC_Bucket& b = t->buckets[hash & kFlowBucketMask];
  const hxk_uint32 len = KeyLen(key);
  for (hxk_uint32 match = FC_BucketSlotsWithHash(b, hash); match != 0; match &= match - 1) {
    const hxk_uint32 n = static_cast<hxk_uint32>(__builtin_ctz(match));
    FC_FlowEntry* e = b.entry[n];
    if (e == nullptr || !FC_KeyBytesEqual(&e->key, key, len)) continue;
    MoveToTail(b, n);
    return e;
  }
  return nullptr;
}

}  // namespace

FC_FlowEntry* FC_TableFind(FC_FlowCache* t, const FC_FlowKey* key, hxk_uint32 hash) { return Find(t, key, hash); }

FC_FlowEntry* FC_TableFindKey(FC_FlowCache* t, const FC_FlowKey* key) { return Find(t, key, KeyHash(key)); }

void FC_TableLinkTail(FC_FlowCache* t, FC_FlowEntry* e) {
  FC_Bucket& b = t->buckets[e->keyHash & kFlowBucketMask];
  b.hash[b.count] = e->keyHash;
  b.entry[b.count] = e;
  b.count++;
  t->flows++;
}

void FC_TableUnlink(FC_FlowCache* t, FC_FlowEntry* e) {
  FC_Bucket& b = t->buckets[e->keyHash & kFlowBucketMask];
  for (hxk_uint32 n = 0; n < b.count; ++n) {
    if (b.entry[n] != e) continue;
    MoveToTail(b, n);
    // A look-up scans every slot: the one given up holds no flow.
    b.count--;
    b.hash[b.count] = 0;
    b.entry[b.count] = nullptr;
    t->flows--;
    return;
  }
}

}  // namespace ozn::fc
