// The engine's chained hash map.  Elements embed an hmap_node; the map
// keeps only the chains, so an element lives in as many maps as it has
// nodes.  The bucket array starts as the map's own single bucket and grows
// by doubling; callers grow a map after an insertion (hmap_insert does).
//
// Concurrency: none inside.  Readers that walk a map while one writer
// inserts see either the old or the new chain head.  Growing replaces the
// bucket array: a map that readers walk without the writer's lock names a
// retire function, which gets the old array instead of having it freed.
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
