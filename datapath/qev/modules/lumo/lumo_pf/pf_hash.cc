// Bucket-locked hash tables: fixed arrays of short lists, one mutex per
// bucket.  Users link and count their own elements.
#include "pfvar.h"

namespace lumo {

namespace {

const char* LockName(int kind) {
  switch (kind) {
    case PF_HASH_EXTGWY:
      return "state extgwy";
    case PF_HASH_LANEXT:
      return "state lanext";
    case PF_HASH_STATEID:
      return "state id";
    case PF_HASH_ATTRCONN:
      return "attribute hash";
    case PF_HASH_ATTRID:
      return "attribute id hash";
    default:
      return "state bucket lock";
  }
}

malloc_type* TypeOf(int kind) { return kind <= PF_HASH_STATEID ? M_IFADDR : M_IFMADDR; }

bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

pf_hash_table* pf_hash_create(const pf_hash_params* params, int kind) {
  if (!params || params->entries > (1u << 26) || params->entries < params->per_bucket ||
      !PowerOfTwo(params->entries) || !PowerOfTwo(params->per_bucket) || params->elem_size == 0) {
    return nullptr;
  }
  uint32_t buckets = params->entries / params->per_bucket;
  auto* t = static_cast<pf_hash_table*>(malloc(sizeof(pf_hash_table), TypeOf(kind), M_NOWAIT | M_ZERO));
  if (!t) return nullptr;
  t->bucket = static_cast<pf_hash_bucket*>(malloc(sizeof(pf_hash_bucket) * buckets, TypeOf(kind), M_NOWAIT));
  if (!t->bucket) {
    free(t, TypeOf(kind));
    return nullptr;
  }
  t->elem_size = params->elem_size;
  t->buckets = buckets;
  t->mask = buckets - 1;
  t->count = 0;
  const char* name = LockName(kind);
  for (uint32_t i = 0; i < buckets; ++i) {
    if (mtx_init(&t->bucket[i].lock, name, nullptr, 0) != 0) {
      for (uint32_t k = 0; k < i; ++k) mtx_destroy(&t->bucket[k].lock);
      free(t->bucket, TypeOf(kind));
      free(t, TypeOf(kind));
      return nullptr;
    }
  }
  return t;
}

void pf_hash_free(pf_hash_table* t, int kind) {
  if (!t) return;
  for (uint32_t i = 0; i < t->buckets; ++i) mtx_destroy(&t->bucket[i].lock);
  free(t->bucket, TypeOf(kind));
  free(t, TypeOf(kind));
}

void pf_hash_lock(pf_hash_table* t, uint32_t index, int write) { mtx_lock(&t->bucket[index].lock); }

void pf_hash_unlock(pf_hash_table* t, uint32_t index, int write) { mtx_unlock(&t->bucket[index].lock); }

}  // namespace lumo
