// Records by their radix key (byte 0 the key's length, in the key forms of
// radix.h): a chained hash for full-length keys, where finding
// one address is a probe instead of a descent through a tree of all of
// them.  Records carry their own chain link, so only the bucket array is
// allocated; it doubles when the count reaches half of it, and a doubling
// that finds no memory leaves the chains longer.
//
// Concurrency: none of its own; users serialise access as for their trees.
// The all-zero value is an empty hash.
#pragma once

#include <cstring>

#include "pf_kern.h"

namespace lumo {

template <class T, T* T::*Next, const uint8_t* (*KeyOf)(const T*)>
struct KeyHash {
  T** buckets;
  uint32_t size;  // buckets, a power of two (0: none yet)
  uint32_t count;

  T* find(const uint8_t* key) const {
    if (!buckets) return nullptr;
    for (T* e = buckets[Slot(key, size)]; e; e = e->*Next) {
      if (Same(KeyOf(e), key)) return e;
    }
    return nullptr;
  }
  // Starts the load of the key's bucket, for a find soon after; with
  // `first`, also that of the bucket's first record, which reads the
  // bucket (best once its own load has been started earlier).
  void prefetch(const uint8_t* key, bool first) const {
    if (!buckets) return;
    T* const* b = &buckets[Slot(key, size)];
    if (!first) {
      __builtin_prefetch(b);
    } else if (T* e = *b) {
      __builtin_prefetch(e);
    }
  }
  // Links e unless a record of its key is there (that one is given back);
  // null when linked, e itself when no bucket array could be had.
  T* insert(T* e) {
    // At most one record for two buckets: an absent key mostly meets an
    // empty bucket, without touching another record.
    if (count >= size / 2 && !Grow() && !buckets) return e;
    const uint8_t* key = KeyOf(e);
    T** b = &buckets[Slot(key, size)];
    for (T* o = *b; o; o = o->*Next) {
      if (Same(KeyOf(o), key)) return o;
    }
    e->*Next = *b;
    *b = e;
    ++count;
    return nullptr;
  }
  // Room for n records without a doubling on the way (a doubling reads the
  // key of every record held); false when it could not be had.
  bool reserve(uint32_t n) {
    while (n > size / 2) {
      if (!Grow()) return false;
    }
    return true;
  }
  bool remove(T* e) {
    if (!buckets) return false;
    for (T** p = &buckets[Slot(KeyOf(e), size)]; *p; p = &((*p)->*Next)) {
      if (*p == e) {
        *p = e->*Next;
        e->*Next = nullptr;
        --count;
        return true;
      }
    }
    return false;
  }
  // f may remove the record it is given.
  template <class F>
  int each(F&& f) {
    for (uint32_t i = 0; i < size; ++i) {
      for (T* e = buckets[i]; e;) {
        T* next = e->*Next;
        if (int r = f(e)) return r;
        e = next;
      }
    }
    return 0;
  }
  // Forgets every record (they stay where they are) and the buckets.
  void clear() {
    if (buckets) free(buckets, M_RTABLE);
    buckets = nullptr;
    size = count = 0;
  }

 private:
  static bool Same(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && memcmp(a, b, a[0]) == 0; }
  static uint32_t Slot(const uint8_t* key, uint32_t n) { return pf_hash_bytes(key, key[0]) & (n - 1); }
  bool Grow() {
    uint32_t n = size ? size * 2 : 64;
    if (n < size) return false;
    auto* fresh = static_cast<T**>(malloc(sizeof(T*) * n, M_RTABLE, M_NOWAIT | M_ZERO));
    if (!fresh) return false;
    for (uint32_t i = 0; i < size; ++i) {
      for (T* e = buckets[i]; e;) {
        T* next = e->*Next;
        T** b = &fresh[Slot(KeyOf(e), n)];
        e->*Next = *b;
        *b = e;
        e = next;
      }
    }
    if (buckets) free(buckets, M_RTABLE);
    buckets = fresh;
    size = n;
    return true;
  }
};

}  // namespace lumo
