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
 * calls above. */
typedef struct hxk_SpinlockWords {
  hxk_uint32 spin;     /* HXK_SPINLOCK: 1 while held */
  hxk_uint32 rw;       /* HXK_SPINLOCK_RW: readers inside, or HXK_RW_WRITER */
  hxk_uint8 inlined;   /* the type taken inline, 0 when the lock has checks */
} hxk_SpinlockWords;
#define HXK_RW_WRITER 0x80000000u

enum { HXK_HELD_INLINE = 16 };
/* Locks held are slot[1..depth]; slot[0] and slot[HXK_HELD_INLINE + 1] stay
 * null, so the top is read without a bound.  A depth of HXK_HELD_INLINE + 1
 * means the stack is full and the library keeps the newer ones. */
typedef struct hxk_HeldSpinlocks {
  hxk_uint32 depth;
  hxk_Spinlock slot[HXK_HELD_INLINE + 2];
} hxk_HeldSpinlocks;
extern __thread hxk_HeldSpinlocks hxk_tHeldSpinlocks
    __attribute__((tls_model("initial-exec"), visibility("default")));

/* Inline only: never made as calls of their own. */
#define HXK_LOCK_INLINE extern inline __attribute__((gnu_inline, always_inline))

/* HXK_TRUE when taken: a lock without checks, free, and room on the stack. */
HXK_LOCK_INLINE hxk_Bool hxk_SpinlockTakeInline(hxk_Spinlock lock, hxk_Bool shared) {
  hxk_SpinlockWords *w = (hxk_SpinlockWords *)lock;
  hxk_HeldSpinlocks *t = &hxk_tHeldSpinlocks;
  hxk_uint32 depth = t->depth;
  if (__builtin_expect(!w || depth >= HXK_HELD_INLINE, 0)) return HXK_FALSE;
  if (w->inlined == HXK_SPINLOCK) {
    if (__atomic_exchange_n(&w->spin, 1, __ATOMIC_ACQUIRE) != 0) return HXK_FALSE;
  } else if (w->inlined == HXK_SPINLOCK_RW) {
    hxk_uint32 seen = shared ? __atomic_load_n(&w->rw, __ATOMIC_RELAXED) : 0;
    hxk_uint32 next = shared ? seen + 1 : HXK_RW_WRITER;
    if (seen & HXK_RW_WRITER) return HXK_FALSE;
    if (!__atomic_compare_exchange_n(&w->rw, &seen, next, 1, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return HXK_FALSE;
  } else {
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
  } else if (w->inlined != HXK_SPINLOCK_RW) {
    return HXK_FALSE;
  } else if (__atomic_load_n(&w->rw, __ATOMIC_RELAXED) & HXK_RW_WRITER) {
    /* A writer is alone inside; a reader never sees the writer's bit. */
    __atomic_store_n(&w->rw, 0, __ATOMIC_RELEASE);
  } else {
    __atomic_fetch_sub(&w->rw, 1, __ATOMIC_RELEASE);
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
