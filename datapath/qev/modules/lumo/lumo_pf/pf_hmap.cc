#include "pf_hmap.h"

#include "pf_kern.h"

namespace lumo {

namespace {

// A mask for about two elements per bucket, all ones below its top bit.
size_t MaskFor(size_t capacity) {
  size_t mask = capacity / 2;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  if constexpr (sizeof(size_t) > 4) mask |= mask >> 32;
  return mask;
}

void Resize(hmap* map, size_t mask, const char* where) {
  auto** buckets = static_cast<hmap_node**>(malloc((mask + 1) * sizeof(hmap_node*), M_TEMP, M_NOWAIT | M_ZERO));
  if (!buckets) {
    // The map stays as it is: longer chains, never a lost element.
    printf("hmap: cannot grow to %zu buckets (%s)\n", mask + 1, where ? where : "");
    return;
  }
  // Odd first: a reader that sees a relinked chain then sees the count moved.
  __atomic_store_n(&map->resizes, map->resizes + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (size_t i = 0; i <= map->mask; ++i) {
    hmap_node* n = map->buckets[i];
    while (n) {
      hmap_node* next = n->next;
      hmap_node** b = &buckets[n->hash & mask];
      // Released: a reader that follows the new link sees the node filled in
      // and the count moved.
      __atomic_store_n(&n->next, *b, __ATOMIC_RELEASE);
      *b = n;
      n = next;
    }
  }
  hmap_node** old = map->buckets;
  __atomic_store_n(&map->buckets, buckets, __ATOMIC_RELEASE);
  __atomic_store_n(&map->mask, mask, __ATOMIC_RELEASE);
  __atomic_store_n(&map->resizes, map->resizes + 1, __ATOMIC_RELEASE);
  if (old == &map->one) return;
  if (map->retire) map->retire(old);
  else free(old, M_TEMP);
}

}  // namespace

void hmap_init(hmap* map) {
  map->buckets = &map->one;
  map->one = nullptr;
  map->mask = 0;
  map->n = 0;
  map->retire = nullptr;
  map->resizes = 0;
}

void hmap_destroy(hmap* map) {
  if (map && map->buckets != &map->one) free(map->buckets, M_TEMP);
  if (map) map->buckets = nullptr;
}

void hmap_expand_at(hmap* map, const char* where) {
  size_t mask = MaskFor(map->n);
  if (mask > map->mask) Resize(map, mask, where);
}

void hmap_reserve_at(hmap* map, size_t count, const char* where) {
  size_t mask = MaskFor(count);
  if (mask > map->mask) Resize(map, mask, where);
}

void hmap_remove(hmap* map, hmap_node* node) {
  hmap_node** p = &map->buckets[node->hash & map->mask];
  while (*p && *p != node) p = &(*p)->next;
  if (!*p) return;
  // The node keeps its link: a reader standing on it walks on.
  __atomic_store_n(p, node->next, __ATOMIC_RELEASE);
  map->n--;
}

hmap_node* hmap_first(const hmap* map) {
  for (size_t i = 0; i <= map->mask; ++i) {
    if (map->buckets[i]) return map->buckets[i];
  }
  return nullptr;
}

hmap_node* hmap_next(const hmap* map, const hmap_node* node) {
  if (node->next) return node->next;
  for (size_t i = (node->hash & map->mask) + 1; i <= map->mask; ++i) {
    if (map->buckets[i]) return map->buckets[i];
  }
  return nullptr;
}

}  // namespace lumo
