// Lookups, insertion, removal and walks of the keyed tables of service
// insertion: string keys (service instances and profiles) are NUL-terminated
// or fill the table's key size, and both hash and compare over at most that
// size; byte keys (the proxy table's MACs and port IDs) always over all of it.
#include <cstring>

#include "lumo_si_internal.h"

namespace lumo {

namespace {

LumoSiLink* Head(LumoHashTable* t, uint32_t bucket) { return reinterpret_cast<LumoSiLink*>(&t->buckets[bucket]); }
LumoSiLink* LinkOf(LumoHashTable* t, void* entry) {
  return reinterpret_cast<LumoSiLink*>(static_cast<char*>(entry) + t->link_offset);
}
void* EntryOf(LumoHashTable* t, LumoSiLink* l) { return reinterpret_cast<char*>(l) - t->link_offset; }
const char* KeyOf(LumoHashTable* t, void* entry) { return static_cast<const char*>(entry) + t->key_offset; }

bool StrKeys(const LumoHashTable* t) { return (t->flags & LUMO_HASH_STR_KEYS) != 0; }

uint32_t BucketOf(LumoHashTable* t, const char* key) {
  size_t n = StrKeys(t) ? hxk_Strnlen(key, t->key_size) : t->key_size;
  return n == 0 ? 0 : uint32_t(hxk_HashBytes(key, n)) & t->mask;
}

}  // namespace

void LumoSiCopyText(char* dst, size_t dstSize, const char* src, size_t srcMax) {
  size_t n = src ? hxk_Strnlen(src, srcMax < dstSize - 1 ? srcMax : dstSize - 1) : 0;
  if (n) memcpy(dst, src, n);
  memset(dst + n, 0, dstSize - n);
}

void* LumoStrTableFind(LumoHashTable* t, const char* key) {
  LumoSiLink* head = Head(t, BucketOf(t, key));
  for (LumoSiLink* l = head->next; l != head; l = l->next) {
    void* e = EntryOf(t, l);
    if ((StrKeys(t) ? strncmp(KeyOf(t, e), key, t->key_size) : memcmp(KeyOf(t, e), key, t->key_size)) == 0) return e;
  }
  return nullptr;
}

void LumoStrTableAppend(LumoHashTable* t, void* entry) {
  uint32_t b = BucketOf(t, KeyOf(t, entry));
  LumoSiLink* head = Head(t, b);
  LumoSiLink* l = LinkOf(t, entry);
  l->prev = head->prev;
  l->next = head;
  head->prev->next = l;
  head->prev = l;
  ++t->buckets[b].count;
  __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

void LumoStrTableUnlink(LumoHashTable* t, void* entry) {
  uint32_t b = BucketOf(t, KeyOf(t, entry));
  LumoSiLink* l = LinkOf(t, entry);
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = l;
  --t->buckets[b].count;
  __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

void LumoStrTableWalk(LumoHashTable* t, bool (*callback)(LumoHashTable*, void*, void*), void* ctx) {
  for (uint32_t b = 0; b <= t->mask; ++b) {
    LumoSiLink* head = Head(t, b);
    for (LumoSiLink* l = head->next, *next; l != head; l = next) {
      next = l->next;
      if (!callback(t, EntryOf(t, l), ctx)) return;
    }
  }
}

}  // namespace lumo
