// The byte-keyed levels of the proxy table: MAC entries by their 6-byte
// MAC, instances of one MAC by their 4-byte port ID. The bucket heads are
// links of their own, so an empty bucket points at itself.
#include <cstring>

#include "lumo_si_proxy.h"

namespace lumo {

namespace {

LumoSiLink* Head(LumoHashTable* t, uint32_t b) { return reinterpret_cast<LumoSiLink*>(&t->buckets[b]); }
LumoSiLink* LinkOf(LumoHashTable* t, void* e) {
  return reinterpret_cast<LumoSiLink*>(static_cast<char*>(e) + t->link_offset);
}
void* EntryOf(LumoHashTable* t, LumoSiLink* l) { return reinterpret_cast<char*>(l) - t->link_offset; }
const void* KeyOf(LumoHashTable* t, const void* e) { return static_cast<const char*>(e) + t->key_offset; }
uint32_t BucketOf(LumoHashTable* t, const void* key) { return uint32_t(hxk_HashBytes(key, t->key_size)) & t->mask; }

}  // namespace

void* LumoPelixTableFind(LumoHashTable* t, const void* key) {
  LumoSiLink* head = Head(t, BucketOf(t, key));
  for (LumoSiLink* l = head->next; l != head; l = l->next) {
    void* e = EntryOf(t, l);
    if (memcmp(KeyOf(t, e), key, t->key_size) == 0) return e;
  }
  return nullptr;
}

void LumoPelixTableInsert(LumoHashTable* t, void* entry) {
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

void LumoPelixTableUnlink(LumoHashTable* t, void* entry) {
  uint32_t b = BucketOf(t, KeyOf(t, entry));
  LumoSiLink* l = LinkOf(t, entry);
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = l;
  --t->buckets[b].count;
  __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

void LumoPelixTableWalk(LumoHashTable* t, void (*fn)(void* entry, void* ctx), void* ctx) {
  uint32_t total = __atomic_load_n(&t->count, __ATOMIC_RELAXED), seen = 0;
  for (uint32_t b = 0; b <= t->mask && seen < total; ++b) {
    LumoSiLink* head = Head(t, b);
    for (LumoSiLink *l = head->next, *next; l != head && seen < total; l = next) {
      next = l->next;
      ++seen;
      fn(EntryOf(t, l), ctx);
    }
  }
}

}  // namespace lumo
