// The engine's chained hash map.  Elements embed an hmap_node; the map
// keeps only the chains, so an element lives in as many maps as it has
// nodes.  The bucket array starts as the map's own single bucket and grows
// by doubling; callers grow a map after an insertion (hmap_insert does).
//
// Concurrency: none inside.  Readers that walk a map while one writer
// inserts see either the old or the new chain head.  Growing relinks the
// chains in place, so a walk that overlaps it can miss a present element:
// readers without the writer's lock look up through hmap_find, which walks
// again when a growth overlapped a miss.  Growing also replaces the bucket
// array: such a map names a retire function, which gets the old array
// instead of having it freed.
#ifndef LUMO_PF_PF_HMAP_H_
#define LUMO_PF_PF_HMAP_H_

#include <cstddef>
#include <cstdint>

namespace lumo {

struct hmap_node {
  size_t hash;
  hmap_node* next;
};

struct hmap {
  hmap_node** buckets;
  hmap_node* one;  // the built-in bucket while mask is 0
  size_t mask;
  size_t n;
  void (*retire)(void* buckets);  // none: freed at once
  size_t resizes;  // odd while the chains are being relinked
};

void hmap_init(hmap* map);
// Frees the bucket array, never the elements nor the map record.
void hmap_destroy(hmap* map);
// Grows to the size the element count asks for; the label names the caller.
void hmap_expand_at(hmap* map, const char* where);
void hmap_reserve_at(hmap* map, size_t count, const char* where);
inline size_t hmap_count(const hmap* map) { return map->n; }
inline bool hmap_is_empty(const hmap* map) { return map->n == 0; }

inline void hmap_insert_fast(hmap* map, hmap_node* node, size_t hash) {
  hmap_node** bucket = &map->buckets[hash & map->mask];
  node->hash = hash;
  node->next = *bucket;
  // Released: a reader that finds the element sees it filled in.
  __atomic_store_n(bucket, node, __ATOMIC_RELEASE);
  map->n++;
}
// Inserts and grows when count / 2 exceeds the mask.
inline void hmap_insert_at(hmap* map, hmap_node* node, size_t hash, const char* where) {
  hmap_insert_fast(map, node, hash);
  if (map->n / 2 > map->mask) hmap_expand_at(map, where);
}
#define hmap_insert(map, node, hash) ::lumo::hmap_insert_at(map, node, hash, __func__)
// The node must be in the map.
void hmap_remove(hmap* map, hmap_node* node);

inline hmap_node* hmap_first_with_hash(const hmap* map, size_t hash) {
  // The mask first: a grown array is in place before its mask.
  size_t mask = __atomic_load_n(&map->mask, __ATOMIC_ACQUIRE);
  hmap_node** buckets = __atomic_load_n(&map->buckets, __ATOMIC_ACQUIRE);
  for (hmap_node* n = __atomic_load_n(&buckets[hash & mask], __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
    if (n->hash == hash) return n;
  }
  return nullptr;
}
inline hmap_node* hmap_next_with_hash(const hmap_node* node) {
  for (hmap_node* n = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
    if (n->hash == node->hash) return n;
  }
  return nullptr;
}
// A lookup that a concurrent growth cannot fool: a miss counts only when no
// growth began or ran during the walk.
inline size_t hmap_read_begin(const hmap* map) { return __atomic_load_n(&map->resizes, __ATOMIC_ACQUIRE); }
inline bool hmap_read_again(const hmap* map, size_t begun) {
  // The walk's loads come before the second look at the count.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return (begun & 1) != 0 || __atomic_load_n(&map->resizes, __ATOMIC_RELAXED) != begun;
}
template <class T, class Same>
inline T* hmap_find(const hmap* map, size_t hash, size_t offset, Same same) {
  for (;;) {
    size_t begun = hmap_read_begin(map);
    for (hmap_node* n = hmap_first_with_hash(map, hash); n; n = hmap_next_with_hash(n)) {
      T* obj = reinterpret_cast<T*>(reinterpret_cast<char*>(n) - offset);
      if (same(static_cast<const T*>(obj))) return obj;
    }
    if (!hmap_read_again(map, begun)) return nullptr;
  }
}
#define HMAP_FIND(map, hash, T, member, same) ::lumo::hmap_find<T>(map, hash, offsetof(T, member), same)

// Whole-map walk in bucket order; none after the last.
hmap_node* hmap_first(const hmap* map);
hmap_node* hmap_next(const hmap* map, const hmap_node* node);

// The element that embeds a node.
template <class T>
inline T* hmap_obj(hmap_node* node, size_t offset) {
  return node ? reinterpret_cast<T*>(reinterpret_cast<char*>(node) - offset) : nullptr;
}
#define HMAP_OBJ(node, T, member) ::lumo::hmap_obj<T>(node, offsetof(T, member))

}  // namespace lumo

#endif  // LUMO_PF_PF_HMAP_H_
