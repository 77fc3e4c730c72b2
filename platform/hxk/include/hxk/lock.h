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

HXK_EXTERN_C_END

#endif
