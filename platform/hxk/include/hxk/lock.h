/* Lock domains and ranked spin locks.
 *
 * Within one domain a lock may only be taken when its rank is above the rank
 * of every lock of that domain and kind (spin lock or mutex) the thread
 * already holds (released in any order).  A violation, or sleeping while a
 * spin lock is held, is a panic that names both locks.  Locks without a
 * domain are not rank-checked. */
#ifndef HXK_LOCK_H
#define HXK_LOCK_H

#include "hxk/status.h"

typedef struct hxk_SpinlockImpl *hxk_Spinlock;

enum {
  HXK_SPINLOCK = 1,    /* plain */
  HXK_MUTEX = 2,       /* may be held while sleeping; not taken under a spin lock */
  HXK_SPINLOCK_RW = 3, /* reader-writer, readers preferred */
};

typedef struct hxk_SpinlockCreateProps {
  hxk_ModuleID moduleID;
  hxk_HeapID heapID; /* the lock lives in this heap; null: the module heap */
  hxk_Name name;
  hxk_uint32 type;
  hxk_LockDomainID domain;
  hxk_LockRank rank;
} hxk_SpinlockCreateProps;

HXK_EXTERN_C_BEGIN

HXK_ReturnStatus hxk_LockDomainCreate(hxk_ModuleID moduleID, hxk_HeapID heap, const hxk_Name *name,
                                      hxk_LockDomainID *out);
HXK_ReturnStatus hxk_LockDomainDestroy(hxk_LockDomainID domain);
size_t hxk_LockDomainAllocSize(void);

HXK_ReturnStatus hxk_SpinlockCreate(const hxk_SpinlockCreateProps *props, hxk_Spinlock *out);
/* Destroying a held lock is a panic. */
void hxk_SpinlockDestroy(hxk_Spinlock lock);
size_t hxk_SpinlockAllocSize(hxk_uint32 type);

void hxk_SpinlockLock(hxk_Spinlock lock);
/* Takes a plain lock only when it is free at once; HXK_TRUE when taken. */
hxk_Bool hxk_SpinlockTryLock(hxk_Spinlock lock);
void hxk_SpinlockLockIgnoreDeathPending(hxk_Spinlock lock);
void hxk_SpinlockUnlock(hxk_Spinlock lock);
void hxk_SpinlockReadLock(hxk_Spinlock lock);
void hxk_SpinlockReadUnlock(hxk_Spinlock lock);
void hxk_SpinlockWriteLock(hxk_Spinlock lock);
void hxk_SpinlockWriteUnlock(hxk_Spinlock lock);
/* Mutexes are locks of type HXK_MUTEX made with hxk_SpinlockCreate; these
 * are the same calls under their names. */
size_t hxk_MutexAllocSize(void);
size_t hxk_MutexAlignment(void);
void hxk_MutexLock(hxk_Spinlock mutex);
void hxk_MutexUnlock(hxk_Spinlock mutex);

/* Whether the calling thread holds the lock (read or write). */
hxk_Bool hxk_SpinlockIsLocked(hxk_Spinlock lock);

/* The uncontended take and release of a lock made without lock checks are
 * made here, inline: a lock starts with these words, and each thread notes
 * the locks it holds on a short stack.  Everything else (checked locks,
 * mutexes, a busy lock, a deeper stack, a release out of order) goes to the
 * calls above.
 *
 * A reader-writer lock keeps a byte per reader slot: the read holds of the
 * thread given that slot (on its first read lock, for its life).  A reader
 * marks its byte, fences, and then looks at the writer bit; a writer claims
 * the bit and then looks at every byte, giving way to a reader it finds.
 * Threads past the slots, and holds past a byte's count, are counted in rw
 * instead.  The bytes fit the few loads a writer makes at no cost after its
 * claim, and a byte's mark is a store and a fence, cheaper than an exchange
 * on a byte. */
enum { HXK_RW_READER_SLOTS = 32, HXK_RW_READER_MAX = 0xff };
typedef struct hxk_SpinlockWords {
  hxk_uint32 spin;     /* HXK_SPINLOCK: 1 while held */
  hxk_uint8 inlined;   /* the type taken inline, 0 when the lock has checks */
  hxk_uint32 rw;       /* HXK_SPINLOCK_RW: HXK_RW_WRITER, or readers without a slot */
  union {
    hxk_uint8 holds[HXK_RW_READER_SLOTS];
    hxk_uint64 words[HXK_RW_READER_SLOTS / 8]; /* as a writer reads them */
  } readers;
} hxk_SpinlockWords;
#define HXK_RW_WRITER 0x80000000u

enum { HXK_HELD_INLINE = 16 };
/* Locks held are slot[1..depth]; slot[0] and slot[HXK_HELD_INLINE + 1] stay
 * null, so the top is read without a bound.  A depth of HXK_HELD_INLINE + 1
 * means the stack is full and the library keeps the newer ones.  readerSlot
 * is 1 + the thread's reader slot, 0 before its first read lock, and above
 * HXK_RW_READER_SLOTS for a thread without one. */
typedef struct hxk_HeldSpinlocks {
  hxk_uint32 depth;
  hxk_uint32 readerSlot;
  hxk_Spinlock slot[HXK_HELD_INLINE + 2];
} hxk_HeldSpinlocks;
extern __thread hxk_HeldSpinlocks hxk_tHeldSpinlocks
    __attribute__((tls_model("initial-exec"), visibility("default")));

/* Inline only: never made as calls of their own. */
#define HXK_LOCK_INLINE extern inline __attribute__((gnu_inline, always_inline))

/* Whether any reader slot has holds.  Two vector loads cost a writer next
 * to nothing after its claim where four word loads do not; each byte is
 * read whole either way, which is all a writer needs of a mark. */
#if defined(__SSE2__)
/* Loads of 8-aligned words: a lock is no more aligned than that. */
typedef long long hxk_RwReaderVector __attribute__((vector_size(16), aligned(8)));
HXK_LOCK_INLINE hxk_Bool hxk_RwReadersMarked(const hxk_uint64 *words) {
  const volatile hxk_RwReaderVector *v = (const volatile hxk_RwReaderVector *)words;
  hxk_RwReaderVector any = v[0];
  for (int i = 1; i < HXK_RW_READER_SLOTS / 16; ++i) any |= v[i];
  return (any[0] | any[1]) != 0;
}
#else
HXK_LOCK_INLINE hxk_Bool hxk_RwReadersMarked(const hxk_uint64 *words) {
  hxk_uint64 any = 0;
  for (int i = 0; i < HXK_RW_READER_SLOTS / 8; ++i) any |= __atomic_load_n(&words[i], __ATOMIC_SEQ_CST);
  return any != 0;
}
#endif

/* The fence orders the mark before the look at the writer bit, as the
 * writer's claim orders the bit before its look at the marks: one of the two
 * sees the other.  A reader that sees the bit backs out here and waits in
 * the library. */
HXK_LOCK_INLINE hxk_Bool hxk_RwTakeInline(hxk_SpinlockWords *w, hxk_uint32 readerSlot,
                                          hxk_Bool shared) {
  if (!shared) {
    hxk_uint32 seen = 0;
    if (!__atomic_compare_exchange_n(&w->rw, &seen, HXK_RW_WRITER, 0, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
      return HXK_FALSE;
    if (__builtin_expect(hxk_RwReadersMarked(w->readers.words), 0)) {
      __atomic_store_n(&w->rw, 0, __ATOMIC_RELAXED);
      return HXK_FALSE;
    }
    return HXK_TRUE;
  }
  hxk_uint32 slot = readerSlot - 1;
  if (__builtin_expect(slot >= HXK_RW_READER_SLOTS, 0)) {
    /* A thread without a slot counts itself in, beside no writer. */
    hxk_uint32 seen = __atomic_load_n(&w->rw, __ATOMIC_RELAXED);
    if (readerSlot == 0 || (seen & HXK_RW_WRITER)) return HXK_FALSE;
    return __atomic_compare_exchange_n(&w->rw, &seen, seen + 1, 1, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
  }
  hxk_uint8 *mine = &w->readers.holds[slot];
  hxk_uint8 holds = __atomic_load_n(mine, __ATOMIC_RELAXED);
  if (holds != 0) {
    /* Held already: a writer cannot be inside. */
    if (__builtin_expect(holds == HXK_RW_READER_MAX, 0)) return HXK_FALSE;
    __atomic_store_n(mine, (hxk_uint8)(holds + 1), __ATOMIC_RELAXED);
    return HXK_TRUE;
  }
  __atomic_store_n(mine, 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (__builtin_expect(__atomic_load_n(&w->rw, __ATOMIC_ACQUIRE) & HXK_RW_WRITER, 0)) {
    __atomic_store_n(mine, 0, __ATOMIC_RELAXED);
    return HXK_FALSE;
  }
  return HXK_TRUE;
}

/* A thread with read holds in its slot is a reader; otherwise the writer
 * bit is its own, as a writer never claims beside a counted reader. */
HXK_LOCK_INLINE void hxk_RwGiveInline(hxk_SpinlockWords *w, hxk_uint32 readerSlot) {
  hxk_uint32 slot = readerSlot - 1;
  hxk_uint8 holds = slot < HXK_RW_READER_SLOTS
                        ? __atomic_load_n(&w->readers.holds[slot], __ATOMIC_RELAXED)
                        : 0;
  if (holds != 0) {
    __atomic_store_n(&w->readers.holds[slot], (hxk_uint8)(holds - 1), __ATOMIC_RELEASE);
  } else if (__atomic_load_n(&w->rw, __ATOMIC_RELAXED) & HXK_RW_WRITER) {
    __atomic_store_n(&w->rw, 0, __ATOMIC_RELEASE);
  } else {
    __atomic_fetch_sub(&w->rw, 1, __ATOMIC_RELEASE);
  }
}

/* HXK_TRUE when taken: a lock without checks, free, and room on the stack. */
HXK_LOCK_INLINE hxk_Bool hxk_SpinlockTakeInline(hxk_Spinlock lock, hxk_Bool shared) {
  hxk_SpinlockWords *w = (hxk_SpinlockWords *)lock;
  hxk_HeldSpinlocks *t = &hxk_tHeldSpinlocks;
  hxk_uint32 depth = t->depth;
  if (__builtin_expect(!w || depth >= HXK_HELD_INLINE, 0)) return HXK_FALSE;
  if (w->inlined == HXK_SPINLOCK) {
    if (__atomic_exchange_n(&w->spin, 1, __ATOMIC_ACQUIRE) != 0) return HXK_FALSE;
  } else if (w->inlined != HXK_SPINLOCK_RW || !hxk_RwTakeInline(w, t->readerSlot, shared)) {
    return HXK_FALSE;
  }
  t->slot[depth + 1] = lock;
  t->depth = depth + 1;
  return HXK_TRUE;
}

/* HXK_TRUE when released: the lock is the top of the caller's stack. */
HXK_LOCK_INLINE hxk_Bool hxk_SpinlockGiveInline(hxk_Spinlock lock) {
  hxk_SpinlockWords *w = (hxk_SpinlockWords *)lock;
  hxk_HeldSpinlocks *t = &hxk_tHeldSpinlocks;
  hxk_uint32 depth = t->depth;
  /* Only locks without checks are on the stack, mutexes among them. */
  if (__builtin_expect(!w || t->slot[depth] != lock, 0)) return HXK_FALSE;
  if (w->inlined == HXK_SPINLOCK) {
    __atomic_store_n(&w->spin, 0, __ATOMIC_RELEASE);
  } else if (w->inlined == HXK_SPINLOCK_RW) {
    hxk_RwGiveInline(w, t->readerSlot);
  } else {
    return HXK_FALSE;
  }
  t->depth = depth - 1;
  return HXK_TRUE;
}

/* Defined where the calls themselves are: the library, and stand-ins for it. */
#ifndef HXK_LOCK_OUT_OF_LINE
/* The inline forms here reach these same calls under other names. */
void hxk_SpinlockLockOutOfLine(hxk_Spinlock lock) __asm__("hxk_SpinlockLock");
void hxk_SpinlockReadLockOutOfLine(hxk_Spinlock lock) __asm__("hxk_SpinlockReadLock");
void hxk_SpinlockUnlockOutOfLine(hxk_Spinlock lock) __asm__("hxk_SpinlockUnlock");

HXK_LOCK_INLINE void hxk_SpinlockLock(hxk_Spinlock lock) {
  if (!hxk_SpinlockTakeInline(lock, HXK_FALSE)) hxk_SpinlockLockOutOfLine(lock);
}
HXK_LOCK_INLINE void hxk_SpinlockUnlock(hxk_Spinlock lock) {
  if (!hxk_SpinlockGiveInline(lock)) hxk_SpinlockUnlockOutOfLine(lock);
}
HXK_LOCK_INLINE void hxk_SpinlockReadLock(hxk_Spinlock lock) {
  if (!hxk_SpinlockTakeInline(lock, HXK_TRUE)) hxk_SpinlockReadLockOutOfLine(lock);
}
HXK_LOCK_INLINE void hxk_SpinlockReadUnlock(hxk_Spinlock lock) {
  if (!hxk_SpinlockGiveInline(lock)) hxk_SpinlockUnlockOutOfLine(lock);
}
HXK_LOCK_INLINE void hxk_SpinlockWriteLock(hxk_Spinlock lock) {
  if (!hxk_SpinlockTakeInline(lock, HXK_FALSE)) hxk_SpinlockLockOutOfLine(lock);
}
HXK_LOCK_INLINE void hxk_SpinlockWriteUnlock(hxk_Spinlock lock) {
  if (!hxk_SpinlockGiveInline(lock)) hxk_SpinlockUnlockOutOfLine(lock);
}
#endif
#undef HXK_LOCK_INLINE

HXK_EXTERN_C_END

#endif
