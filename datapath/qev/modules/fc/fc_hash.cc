// The flow key's hash (CRC-32C, in hardware where the CPU has it), its
// comparison and the per-CPU table's look-up, kept apart so the table
// benchmark runs the module's own.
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
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}

hxk_uint32 Crc32cSw(const hxk_uint8* p, hxk_uint32 n, hxk_uint32 crc) {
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

hxk_uint32 FC_KeyLen(const FC_FlowKey* key) {
  return (key->flags & FC_FLOWKEY_IPV6) ? FC_FLOWKEY_V6_LEN : FC_FLOWKEY_V4_LEN;
}

hxk_uint32 FC_CustomHashCB(const void* key) {
  const auto* k = static_cast<const FC_FlowKey*>(key);
  return ~FC_Crc32c(k, FC_KeyLen(k), 0xffffffffu);
}

int FC_CustomCmpCB(const void* stored, const void* key, hxk_uint32) {
  const auto* a = static_cast<const hxk_uint8*>(stored);
  const auto* b = static_cast<const hxk_uint8*>(key);
  return std::memcmp(a, b, FC_KeyLen(static_cast<const FC_FlowKey*>(key)));
}

FC_FlowEntry* FC_TableFind(FC_FlowCache* t, const FC_FlowKey* key, hxk_uint32 hash) {
  hxk_uint32 i = hash & t->hdr.mask;
  ozn_HashListBucket* b = &t->buckets[i];
  const FC_BucketSlots& s = t->slots[i];
  for (hxk_uint32 n = 0; n < b->count; ++n) {
    if (s.hash[n] != hash) continue;
    FC_FlowEntry* e = s.entry[n];
    if (!FC_KeyBytesEqual(&e->key, key, FC_KeyLen(key))) continue;
    if (b->head.prev != &e->hashLink) {
      ozn_HashLinkUnlink(&e->hashLink);
      ozn_HashLinkBefore(&b->head, &e->hashLink);
    }
    return e;
  }
  return nullptr;
}

void FC_TableLinkTail(FC_FlowCache* t, FC_FlowEntry* e) {
  hxk_uint32 i = e->keyHash & t->hdr.mask;
  ozn_HashListBucket* b = &t->buckets[i];
  t->slots[i].hash[b->count] = e->keyHash;
  t->slots[i].entry[b->count] = e;
  ozn_HashListInsertTail(&t->hdr, b, &e->hashLink);
}

void FC_TableUnlink(FC_FlowCache* t, FC_FlowEntry* e) {
  hxk_uint32 i = e->keyHash & t->hdr.mask;
  ozn_HashListBucket* b = &t->buckets[i];
  FC_BucketSlots& s = t->slots[i];
  hxk_uint32 last = b->count - 1;
  for (hxk_uint32 n = 0; n <= last; ++n) {
    if (s.entry[n] != e) continue;
    s.hash[n] = s.hash[last];
    s.entry[n] = s.entry[last];
    break;
  }
  ozn_HashListRemove(&t->hdr, b, &e->hashLink);
}

}  // namespace ozn::fc
