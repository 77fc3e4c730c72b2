/* Clocks.  The timer counter ticks in cycles; the host's clock decides the
 * rate (1 GHz, so a cycle is a nanosecond) and whether time moves by itself
 * or only when a test advances it. */
#ifndef HXK_CLOCK_H
#define HXK_CLOCK_H

#include "hxk/types.h"

typedef hxk_uint64 hxk_TimerCycles;

typedef struct hxk_TimeVal {
  hxk_int64 sec;
  hxk_int64 usec;
} hxk_TimeVal;

HXK_EXTERN_C_BEGIN

hxk_TimerCycles hxk_GetTimerCycles(void);
hxk_uint64 hxk_TimerCyclesPerSecond(void);
hxk_uint64 hxk_TimerMonotonicCounter(void);
hxk_uint64 hxk_GetMonotonicCounterFrequency(void);
hxk_int64 hxk_TimerTCToUS(hxk_int64 cycles);
hxk_uint64 hxk_TimerUnsignedTCToUS(hxk_uint64 cycles);
hxk_int64 hxk_TimerTCToMS(hxk_int64 cycles);
hxk_int64 hxk_TimerMSToTC(hxk_int64 ms);
hxk_int64 hxk_TimerUSToTC(hxk_int64 us);
/* Time since the host started. */
void hxk_GetUptime(hxk_TimeVal *tv);
/* Wall clock; a manual clock starts at its configured epoch. */
void hxk_GetTimeOfDay(hxk_TimeVal *tv);

HXK_EXTERN_C_END

#endif
