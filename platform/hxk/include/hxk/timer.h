/* Timer queues.  Each queue runs its callbacks one at a time on its own
 * thread, in deadline order, with a pseudo-lock of the timer's {domain, rank}
 * on the held-lock stack, so the callback may take only locks ranked above. */
#ifndef HXK_TIMER_H
#define HXK_TIMER_H

#include "hxk/clock.h"
#include "hxk/lock.h"

typedef struct hxk_TimerQueueImpl *hxk_TimerQueue;
typedef hxk_uint64 hxk_Timer; /* 0: none */
typedef void (*hxk_TimerCallback)(void *data);

#define HXK_TIMER_TOLERANCE_DEFAULT ((hxk_int64)-1)

typedef struct hxk_TimerQueueCreateProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_HeapID heapID;
  hxk_uint32 attributes;
} hxk_TimerQueueCreateProps;

HXK_EXTERN_C_BEGIN

HXK_ReturnStatus hxk_TimerQueueCreate(const hxk_TimerQueueCreateProps *props, hxk_TimerQueue *out);
/* Cancels what is pending and waits for a running callback. */
HXK_ReturnStatus hxk_TimerQueueDestroy(hxk_TimerQueue queue);

/* Fires after timeoutUs (and every timeoutUs when periodic). */
HXK_ReturnStatus hxk_TimerSchedule(hxk_TimerQueue queue, hxk_TimerCallback callback, void *data,
                                   hxk_int64 timeoutUs, hxk_int64 toleranceUs, hxk_Bool periodic,
                                   hxk_LockDomainID domain, hxk_LockRank rank, hxk_Timer *out);
/* HXK_NOT_FOUND when not pending (fired one-shot, cancelled, unknown).  With
 * wait, returns after a running callback ends, except from that callback. */
HXK_ReturnStatus hxk_TimerCancel(hxk_Timer timer, hxk_Bool wait);
hxk_Bool hxk_TimerIsPending(hxk_Timer timer);

HXK_EXTERN_C_END

#endif
