/* Worlds: platform threads with an id, a module, a PCPU and a death-pending
 * flag.  All times are microseconds. */
#ifndef HXK_WORLD_H
#define HXK_WORLD_H

#include "hxk/lock.h"

typedef void (*hxk_WorldStartFunc)(void *data);
/* Waits are keyed by any 64-bit value, usually an address. */
typedef hxk_uint64 hxk_WorldEventID;

typedef struct hxk_WorldCreateProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_WorldStartFunc startFunc;
  void *data;
  hxk_uint32 schedClass;
  hxk_HeapID heapID;
} hxk_WorldCreateProps;

/* Wait without a time limit. */
#define HXK_TIMEOUT_INFINITE 0u

HXK_EXTERN_C_BEGIN

HXK_ReturnStatus hxk_WorldCreate(const hxk_WorldCreateProps *props, hxk_WorldID *out);
size_t hxk_WorldCreateAllocSize(void);
/* Marks the world death-pending and wakes it: its waits and sleeps return
 * HXK_DEATH_PENDING from now on.  The world still runs to its end. */
HXK_ReturnStatus hxk_WorldDestroy(hxk_WorldID world);
/* Waits until the world has ended; HXK_NOT_FOUND for an unknown id. */
HXK_ReturnStatus hxk_WorldWaitForDeath(hxk_WorldID world);
/* Ends the calling world at once (does not return on a world). */
void hxk_WorldExit(HXK_ReturnStatus status);
hxk_WorldID hxk_WorldGetID(void);
/* The calling world's own event (what hxk_WorldWakeup on it wakes). */
hxk_WorldEventID hxk_WorldGetOwnEvent(void);
hxk_Bool hxk_WorldIsDeathPending(void);

/* Drops `lock` (may be null) while asleep and takes it again before
 * returning.  HXK_OK on a wake-up, HXK_TIMEOUT, HXK_WAIT_INTERRUPTED on a
 * forced wake-up, HXK_DEATH_PENDING once the world is being destroyed. */
HXK_ReturnStatus hxk_WorldWait(hxk_WorldEventID event, hxk_Spinlock lock, hxk_uint64 timeoutUs,
                               const char *reason);
/* Wakes every world waiting on the event. */
HXK_ReturnStatus hxk_WorldWakeup(hxk_WorldEventID event);
/* Wakes the world whatever it waits on. */
HXK_ReturnStatus hxk_WorldForceWakeup(hxk_WorldID world);
/* HXK_OK after the time, HXK_DEATH_PENDING early when destroyed. */
HXK_ReturnStatus hxk_WorldSleep(hxk_uint64 us);
void hxk_WorldYield(void);

/* Per-world storage: one block of `size` bytes per world, zeroed at first
 * look-up, freed with the storage. */
typedef struct hxk_WorldStorageImpl *hxk_WorldStorage;
HXK_ReturnStatus hxk_WorldStorageCreate(hxk_HeapID heap, size_t size, hxk_WorldStorage *out);
HXK_ReturnStatus hxk_WorldStorageDestroy(hxk_WorldStorage storage);
void *hxk_WorldStorageLookUpLocal(hxk_WorldStorage storage);

HXK_EXTERN_C_END

#endif
