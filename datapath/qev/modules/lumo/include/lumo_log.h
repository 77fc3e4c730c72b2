// The module's loggers beyond the engine's three, the throttles of the
// throttled ones, and the module's small global locks.
#pragma once

#include "hxk/hxk.h"

namespace lumo {

// "Throt.<module>" and "PelixDpThrot.<module>"; the main, datapath and
// throttled datapath loggers are the engine context's.
extern hxk_LogHandle LUMOLogThrottled, LUMOPelixLogDatapathThrottled;

// Throttle decisions: 1 emit, 0 drop.  The argument is ignored.
hxk_Bool lumoLoggingThrottleCustom(void* arg);
hxk_Bool lumoDPLoggingThrottleCustom(void* arg);
hxk_Bool lumoPelixDPLoggingThrottleCustom(void* arg);

HXK_ReturnStatus LUMOLogLockInit();
HXK_ReturnStatus LUMOLogLockDeInit();
HXK_ReturnStatus LUMOPortsetLockInit();
HXK_ReturnStatus LUMOPortsetLockDeInit();

// A spinlock of the module's lock domain named "<name>-<suffix>".
HXK_ReturnStatus LumoCreateSPLock(hxk_LockRank rank, const char* name, const char* suffix, hxk_Spinlock* out,
                                  uint32_t type = 1);
// A lock of the module's lock domain named exactly `name`; null on failure.
HXK_ReturnStatus LumoCreateNamedLock(const char* name, hxk_LockRank rank, uint32_t type, hxk_Spinlock* out);
void LumoDestroySPLock(hxk_Spinlock* lock);

}  // namespace lumo
