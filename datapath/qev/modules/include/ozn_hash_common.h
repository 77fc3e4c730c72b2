/* Chained hash tables of the datapath modules: a header followed by a
 * power-of-two array of buckets, objects linked through a link embedded in
 * them.  Two bucket kinds:
 *   list buckets: a circular doubly linked list whose head is the bucket,
 *     with a count; the caller holds whatever lock guards the table;
 *   RCU buckets: a singly linked chain {head, tail} with its own spin lock
 *     and a count; readers walk it inside a read section of the core's RCU
 *     domain without the lock, writers take the bucket lock.
 *
 * Header, in order: owning heap (or 0); key length; key offset in the
 * object; link offset in the object; bucket mask (buckets - 1); entry count
 * (atomic); flags (below); per-bucket limit (0xffff: none); optional hash
 * and compare callbacks.  Without a hash callback a byte key is hashed with
 * hxk_HashBytes over the key length and a string key over its length up to
 * the key length; without a compare callback byte keys are compared byte by
 * byte and string keys up to the key length.  Other key kinds are refused
 * ("Failed at ... -- NOT REACHED").
 *
 * Header only: every module compiles its own copy. */
#ifndef OZN_HASH_COMMON_H
#define OZN_HASH_COMMON_H

#include "hxk/hxk.h"

HXK_EXTERN_C_BEGIN

/* Flag bits. */
#define OZN_HASH_KEY_BYTES 0x1u
#define OZN_HASH_KEY_STRING 0x2u
#define OZN_HASH_KEY_KIND_MASK 0x3u
#define OZN_HASH_NO_BUCKET_LOCK 0x4u
#define OZN_HASH_MOVE_FOUND 0x8u

#define OZN_HASH_BUCKET_UNLIMITED 0xffffu
#define OZN_HASH_HEADER_NAME "datapath/qev/modules/include/ozn_hash_common"

typedef hxk_uint32 (*ozn_HashFn)(const void* key);
/* (stored key, looked-up key, key length) -> 0 when equal. */
typedef int (*ozn_HashCmpFn)(const void* stored, const void* key, hxk_uint32 length);

typedef struct ozn_HashTable {
  hxk_uint64 heap;
  hxk_uint32 keyLen;
  hxk_uint32 keyOffset;
  hxk_uint32 linkOffset;
  hxk_uint32 mask;
  hxk_uint32 count;
  hxk_uint8 flags;
  hxk_uint16 bucketLimit;
  ozn_HashFn hash;
  ozn_HashCmpFn cmp;
} ozn_HashTable;

/* ---- list buckets ---- */
typedef struct ozn_HashLink {
  struct ozn_HashLink* next;
  struct ozn_HashLink* prev;
} ozn_HashLink;

typedef struct ozn_HashListBucket {
  ozn_HashLink head;
  hxk_uint32 count;
} ozn_HashListBucket;

/* ---- RCU buckets ---- */
typedef struct ozn_HashRcuLink {
  struct ozn_HashRcuLink* next;
} ozn_HashRcuLink;

typedef struct ozn_HashRcuBucket {
  ozn_HashRcuLink* head;
  ozn_HashRcuLink* tail;
  hxk_Spinlock lock;
  hxk_uint32 count;
} ozn_HashRcuBucket;

/* Bytes of a table with n buckets of the given kind. */
#define OZN_HASH_LIST_TABLE_SIZE(n) (sizeof(ozn_HashTable) + (size_t)(n) * sizeof(ozn_HashListBucket))
#define OZN_HASH_RCU_TABLE_SIZE(n) (sizeof(ozn_HashTable) + (size_t)(n) * sizeof(ozn_HashRcuBucket))

static inline hxk_uint32 ozn_HashCount(const ozn_HashTable* t) {
  return __atomic_load_n(&t->count, __ATOMIC_RELAXED);
}

static inline void* ozn_HashObjectOf(const ozn_HashTable* t, const void* link) {
  return (void*)((const char*)link - t->linkOffset);
}

static inline const void* ozn_HashKeyOfLink(const ozn_HashTable* t, const void* link) {
  return (const char*)ozn_HashObjectOf(t, link) + t->keyOffset;
}

static inline void ozn_HashNotReached(int line) {
  hxk_Panic("Failed at %s:%d -- NOT REACHED", OZN_HASH_HEADER_NAME, line);
}

static inline hxk_uint32 ozn_HashCompute(const ozn_HashTable* t, const void* key) {
  if (t->hash != NULL) return t->hash(key);
  switch (t->flags & OZN_HASH_KEY_KIND_MASK) {
    case OZN_HASH_KEY_BYTES:
      return (hxk_uint32)hxk_HashBytes(key, t->keyLen);
    case OZN_HASH_KEY_STRING:
      return (hxk_uint32)hxk_HashBytes(key, hxk_Strnlen((const char*)key, t->keyLen));
    default:
      ozn_HashNotReached(__LINE__);
      return 0;
  }
}

/* 0 when the keys are equal. */
static inline int ozn_HashCompare(const ozn_HashTable* t, const void* stored, const void* key) {
  if (t->cmp != NULL) return t->cmp(stored, key, t->keyLen);
  switch (t->flags & OZN_HASH_KEY_KIND_MASK) {
    case OZN_HASH_KEY_BYTES: {
      const hxk_uint8* a = (const hxk_uint8*)stored;
      const hxk_uint8* b = (const hxk_uint8*)key;
      for (hxk_uint32 i = 0; i < t->keyLen; ++i)
        if (a[i] != b[i]) return (int)a[i] - (int)b[i];
      return 0;
    }
    case OZN_HASH_KEY_STRING:
      return hxk_Strncmp((const char*)stored, (const char*)key, t->keyLen);
    default:
      ozn_HashNotReached(__LINE__);
      return -1;
  }
}

static inline void ozn_HashHeaderInit(ozn_HashTable* t, hxk_uint64 heap, hxk_uint32 buckets, hxk_uint32 keyLen,
                                      hxk_uint32 keyOffset, hxk_uint32 linkOffset, hxk_uint8 flags,
                                      hxk_uint16 bucketLimit, ozn_HashFn hash, ozn_HashCmpFn cmp) {
  t->heap = heap;
  t->keyLen = keyLen;
  t->keyOffset = keyOffset;
  t->linkOffset = linkOffset;
  t->mask = buckets - 1;
  t->count = 0;
  t->flags = flags;
  t->bucketLimit = bucketLimit;
  t->hash = hash;
  t->cmp = cmp;
}

/* ==== list tables ==== */

static inline ozn_HashListBucket* ozn_HashListBuckets(ozn_HashTable* t) {
  return (ozn_HashListBucket*)(t + 1);
}

static inline ozn_HashListBucket* ozn_HashListBucketOf(ozn_HashTable* t, const void* key) {
  return &ozn_HashListBuckets(t)[ozn_HashCompute(t, key) & t->mask];
}

/* Sets up the header and empties `buckets` (a power of two) buckets. */
static inline void ozn_HashListInit(ozn_HashTable* t, hxk_uint64 heap, hxk_uint32 buckets, hxk_uint32 keyLen,
                                    hxk_uint32 keyOffset, hxk_uint32 linkOffset, hxk_uint8 flags,
                                    hxk_uint16 bucketLimit, ozn_HashFn hash, ozn_HashCmpFn cmp) {
  ozn_HashHeaderInit(t, heap, buckets, keyLen, keyOffset, linkOffset, flags, bucketLimit, hash, cmp);
  ozn_HashListBucket* b = ozn_HashListBuckets(t);
  for (hxk_uint32 i = 0; i < buckets; ++i) {
    b[i].head.next = b[i].head.prev = &b[i].head;
    b[i].count = 0;
  }
}

static inline void ozn_HashLinkBefore(ozn_HashLink* at, ozn_HashLink* link) {
  link->next = at;
  link->prev = at->prev;
  at->prev->next = link;
  at->prev = link;
}

static inline void ozn_HashLinkUnlink(ozn_HashLink* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = NULL;
}

/* Appends at the tail (or puts at the head) of the object's bucket.  No
 * limit check: callers that keep a limit evict first. */
static inline void ozn_HashListInsertTail(ozn_HashTable* t, ozn_HashListBucket* b, ozn_HashLink* link) {
  ozn_HashLinkBefore(&b->head, link);
  b->count++;
  __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

static inline void ozn_HashListInsertHead(ozn_HashTable* t, ozn_HashListBucket* b, ozn_HashLink* link) {
  ozn_HashLinkBefore(b->head.next, link);
  b->count++;
  __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

static inline void ozn_HashListRemove(ozn_HashTable* t, ozn_HashListBucket* b, ozn_HashLink* link) {
  ozn_HashLinkUnlink(link);
  b->count--;
  __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

/* From the bucket's head; with OZN_HASH_MOVE_FOUND a hit moves to the head. */
static inline ozn_HashLink* ozn_HashFind(ozn_HashTable* t, const void* key) {
  ozn_HashListBucket* b = ozn_HashListBucketOf(t, key);
  for (ozn_HashLink* l = b->head.next; l != &b->head; l = l->next) {
    if (ozn_HashCompare(t, ozn_HashKeyOfLink(t, l), key) != 0) continue;
    if ((t->flags & OZN_HASH_MOVE_FOUND) && b->head.next != l) {
      ozn_HashLinkUnlink(l);
      ozn_HashLinkBefore(b->head.next, l);
    }
    return l;
  }
  return NULL;
}

/* From the bucket's tail; with OZN_HASH_MOVE_FOUND a hit moves to the tail,
 * so the head is the least recently used object. */
static inline ozn_HashLink* ozn_HashFindFromTail(ozn_HashTable* t, ozn_HashListBucket* b, const void* key) {
  for (ozn_HashLink* l = b->head.prev; l != &b->head; l = l->prev) {
    if (ozn_HashCompare(t, ozn_HashKeyOfLink(t, l), key) != 0) continue;
    if ((t->flags & OZN_HASH_MOVE_FOUND) && b->head.prev != l) {
      ozn_HashLinkUnlink(l);
      ozn_HashLinkBefore(&b->head, l);
    }
    return l;
  }
  return NULL;
}

/* Returns non-zero to go on; may unlink and free the object it is given. */
typedef int (*ozn_HashListIterFn)(ozn_HashTable* t, ozn_HashLink* link, void* data);

/* Buckets in index order, each from head to tail; stops at the first
 * callback that returns 0, and once the visited buckets held the table's
 * count.  Returns 0 when a callback stopped the walk, else 1. */
static inline int ozn_HashListIterate(ozn_HashTable* t, ozn_HashListIterFn fn, void* data) {
  ozn_HashListBucket* b = ozn_HashListBuckets(t);
  hxk_uint32 total = ozn_HashCount(t), seen = 0;
  for (hxk_uint32 i = 0; i <= t->mask && seen < total; ++i) {
    seen += b[i].count;
    for (ozn_HashLink *l = b[i].head.next, *next; l != &b[i].head; l = next) {
      next = l->next;
      if (!fn(t, l, data)) return 0;
    }
  }
  return 1;
}

/* ==== RCU tables ==== */

static inline ozn_HashRcuBucket* ozn_HashRcuBuckets(ozn_HashTable* t) {
  return (ozn_HashRcuBucket*)(t + 1);
}

static inline ozn_HashRcuBucket* ozn_HashRcuBucketOf(ozn_HashTable* t, const void* key) {
  return &ozn_HashRcuBuckets(t)[ozn_HashCompute(t, key) & t->mask];
}

/* Sets up the header, empties the buckets and gives each a spin lock of
 * `lockProps` (name and rank as the caller sets them); without
 * OZN_HASH_NO_BUCKET_LOCK.  Returns the first lock failure, the locks made
 * so far destroyed again. */
static inline HXK_ReturnStatus ozn_HashRcuInit(ozn_HashTable* t, hxk_uint64 heap, hxk_uint32 buckets,
                                               hxk_uint32 keyLen, hxk_uint32 keyOffset, hxk_uint32 linkOffset,
                                               hxk_uint8 flags, ozn_HashFn hash, ozn_HashCmpFn cmp,
                                               const hxk_SpinlockCreateProps* lockProps) {
  ozn_HashHeaderInit(t, heap, buckets, keyLen, keyOffset, linkOffset, flags, OZN_HASH_BUCKET_UNLIMITED, hash, cmp);
  ozn_HashRcuBucket* b = ozn_HashRcuBuckets(t);
  for (hxk_uint32 i = 0; i < buckets; ++i) {
    b[i].head = b[i].tail = NULL;
    b[i].count = 0;
    b[i].lock = NULL;
  }
  if (flags & OZN_HASH_NO_BUCKET_LOCK) return HXK_OK;
  for (hxk_uint32 i = 0; i < buckets; ++i) {
    HXK_ReturnStatus st = hxk_SpinlockCreate(lockProps, &b[i].lock);
    if (st != HXK_OK) {
      for (hxk_uint32 j = 0; j < i; ++j) {
        hxk_SpinlockDestroy(b[j].lock);
        b[j].lock = NULL;
      }
      return st;
    }
  }
  return HXK_OK;
}

static inline void ozn_HashRcuDestroyLocks(ozn_HashTable* t) {
  ozn_HashRcuBucket* b = ozn_HashRcuBuckets(t);
  for (hxk_uint32 i = 0; i <= t->mask; ++i) {
    if (b[i].lock != NULL) hxk_SpinlockDestroy(b[i].lock);
    b[i].lock = NULL;
  }
}

static inline void ozn_HashRcuLock(ozn_HashRcuBucket* b) {
  if (b->lock != NULL) hxk_SpinlockLock(b->lock);
}

static inline void ozn_HashRcuUnlock(ozn_HashRcuBucket* b) {
  if (b->lock != NULL) hxk_SpinlockUnlock(b->lock);
}

/* Appends at the bucket's tail under its lock, published after the object. */
static inline void ozn_HashRcuInsertTail(ozn_HashTable* t, ozn_HashRcuLink* link) {
  ozn_HashRcuBucket* b = ozn_HashRcuBucketOf(t, ozn_HashKeyOfLink(t, link));
  ozn_HashRcuLock(b);
  link->next = NULL;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (b->tail != NULL) __atomic_store_n(&b->tail->next, link, __ATOMIC_RELEASE);
  else __atomic_store_n(&b->head, link, __ATOMIC_RELEASE);
  b->tail = link;
  b->count++;
  __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
  ozn_HashRcuUnlock(b);
}

/* Inside a read section; no lock. */
static inline ozn_HashRcuLink* ozn_HashFindRcu(ozn_HashTable* t, const void* key) {
  ozn_HashRcuBucket* b = ozn_HashRcuBucketOf(t, key);
  for (ozn_HashRcuLink* l = __atomic_load_n(&b->head, __ATOMIC_ACQUIRE); l != NULL;
       l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
    if (ozn_HashCompare(t, ozn_HashKeyOfLink(t, l), key) == 0) return l;
  }
  return NULL;
}

/* Unlinks under the bucket lock; readers may still hold the object until a
 * grace period has passed.  HXK_NOT_FOUND when it is not in the bucket. */
static inline HXK_ReturnStatus ozn_HashRcuRemove(ozn_HashTable* t, ozn_HashRcuLink* link) {
  ozn_HashRcuBucket* b = ozn_HashRcuBucketOf(t, ozn_HashKeyOfLink(t, link));
  ozn_HashRcuLock(b);
  ozn_HashRcuLink* prev = NULL;
  for (ozn_HashRcuLink* l = b->head; l != NULL; prev = l, l = l->next) {
    if (l != link) continue;
    if (prev != NULL) __atomic_store_n(&prev->next, l->next, __ATOMIC_RELEASE);
    else __atomic_store_n(&b->head, l->next, __ATOMIC_RELEASE);
    if (b->tail == l) b->tail = prev;
    b->count--;
    __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
    ozn_HashRcuUnlock(b);
    return HXK_OK;
  }
  ozn_HashRcuUnlock(b);
  return HXK_NOT_FOUND;
}

typedef int (*ozn_HashRcuIterFn)(ozn_HashTable* t, ozn_HashRcuLink* link, void* data);

/* Inside a read section: buckets in index order, each chain from its head;
 * stops at the first callback that returns 0 and once the visited buckets
 * held the table's count.  The callback may remove the object it is given.
 * Returns 0 when a callback stopped the walk, else 1. */
static inline int ozn_HashRcuIterate(ozn_HashTable* t, ozn_HashRcuIterFn fn, void* data) {
  ozn_HashRcuBucket* b = ozn_HashRcuBuckets(t);
  hxk_uint32 total = ozn_HashCount(t), seen = 0;
  for (hxk_uint32 i = 0; i <= t->mask && seen < total; ++i) {
    seen += b[i].count;
    for (ozn_HashRcuLink *l = __atomic_load_n(&b[i].head, __ATOMIC_ACQUIRE), *next; l != NULL; l = next) {
      next = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE);
      if (!fn(t, l, data)) return 0;
    }
  }
  return 1;
}

HXK_EXTERN_C_END

#endif
