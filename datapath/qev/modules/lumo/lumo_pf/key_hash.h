// Records by their radix key (byte 0 the key's length, in the key forms of
// radix.h): a chained hash for full-length keys, where finding
// one address is a probe instead of a descent through a tree of all of
// them.  Records carry their own chain link, so only the bucket array is
// allocated; it doubles when the count reaches half of it, and a doubling
// that finds no memory leaves the chains longer.  Behind the buckets, in
// the same allocation, a bit per bucket tells whether its chain has a
// record: most probes of an absent key stop at that small map, which stays
// cached, instead of reading a bucket that mostly misses.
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
    uint32_t s = Slot(key, size);
    if (!Used(s)) return nullptr;
    for (T* e = buckets[s]; e; e = e->*Next) {
      if (Same(KeyOf(e), key)) return e;
    }
    return nullptr;
  }
  // Starts the load of the key's bucket, for a find soon after; with
  // `first`, also that of the bucket's first record, which reads the
  // bucket (best once its own load has been started earlier).  An empty
  // bucket is not loaded: the find does not read it.
  void prefetch(const uint8_t* key, bool first) const {
    if (!buckets) return;
    uint32_t s = Slot(key, size);
    if (!Used(s)) return;
    T* const* b = &buckets[s];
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
    uint32_t s = Slot(key, size);
    T** b = &buckets[s];
    for (T* o = *b; o; o = o->*Next) {
      if (Same(KeyOf(o), key)) return o;
    }
    e->*Next = *b;
    *b = e;
    Mark(UsedMap(buckets, size), s);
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
    uint32_t s = Slot(KeyOf(e), size);
    for (T** p = &buckets[s]; *p; p = &((*p)->*Next)) {
      if (*p == e) {
        *p = e->*Next;
        e->*Next = nullptr;
        if (!buckets[s]) UsedMap(buckets, size)[s / 64] &= ~(uint64_t(1) << (s % 64));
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
  // The bucket count is a power of two of at least 64: whole words.
  static uint64_t* UsedMap(T** b, uint32_t n) { return reinterpret_cast<uint64_t*>(b + n); }
  static void Mark(uint64_t* map, uint32_t s) { map[s / 64] |= uint64_t(1) << (s % 64); }
  bool Used(uint32_t s) const { return UsedMap(buckets, size)[s / 64] >> (s % 64) & 1; }
  bool Grow() {
    uint32_t n = size ? size * 2 : 64;
    if (n < size) return false;
    size_t bytes = sizeof(T*) * size_t(n) + size_t(n / 64) * sizeof(uint64_t);
    auto* fresh = static_cast<T**>(malloc(bytes, M_RTABLE, M_NOWAIT | M_ZERO));
    if (!fresh) return false;
    uint64_t* map = UsedMap(fresh, n);
    for (uint32_t i = 0; i < size; ++i) {
      for (T* e = buckets[i]; e;) {
        T* next = e->*Next;
        uint32_t s = Slot(KeyOf(e), n);
        T** b = &fresh[s];
        e->*Next = *b;
        *b = e;
        Mark(map, s);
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
