// Throttles of the throttled loggers and the module's small global locks.
#include "lumo_log.h"

#include "lumo_pf/pf_kern.h"

namespace lumo {

hxk_LogHandle LUMOLogThrottled, LUMOPelixLogDatapathThrottled;

namespace {

// State of one throttled logger. The lock guards count, suppressed and start, while window (in
// whole seconds) and limit are set once in the initializers below and survive a reset.
struct Throttle {
  hxk_Spinlock lock;
  uint64_t count;
  // A flag and not a tally: it goes to 1 at the first refused message and back to 0 when a new
  // window opens.
  uint64_t suppressed;
  uint32_t start;
  uint32_t window;
  uint32_t limit;
};

// Lock, count, suppressed, start, window, limit: this one lets 20 messages through per 3 seconds.
Throttle gCpThrottle{nullptr, 0, 0, 0, 3, 20};
Throttle gDpThrottle{nullptr, 0, 0, 0, 3, 20};
Throttle gPelixThrottle{nullptr, 0, 0, 0, 2, 50};
hxk_Spinlock gPortsetLock;

// A window opens with the first message after the last one ended.
hxk_Bool Allow(Throttle& t) {
  uint32_t now = uint32_t(hxk_TimerMonotonicCounter() / hxk_GetMonotonicCounterFrequency());
  hxk_Bool emit;
  hxk_SpinlockLock(t.lock);
  // The unsigned difference stays right when the 32-bit second counter wraps. With start 100 and
  // window 3, seconds 100 to 102 fall inside the window and second 103 opens the next.
  if (now - t.start < t.window) {
    if (t.suppressed) {
      emit = HXK_FALSE;
    } else if (t.count < t.limit) {
      ++t.count;
      emit = HXK_TRUE;
    } else {
      t.suppressed = 1;
      emit = HXK_FALSE;
    }
  } else {
    t.start = now;
    t.suppressed = 0;
    // The opening message counts towards the limit, so a limit of 20 admits this one and 19 more.
    t.count = 1;
    emit = HXK_TRUE;
  }
  hxk_SpinlockUnlock(t.lock);
  return emit;
}

}  // namespace

hxk_Bool lumoLoggingThrottleCustom(void*) { return Allow(gCpThrottle); }
hxk_Bool lumoDPLoggingThrottleCustom(void*) { return Allow(gDpThrottle); }
hxk_Bool lumoPelixDPLoggingThrottleCustom(void*) { return Allow(gPelixThrottle); }

namespace {

// Common path of the lock makers. A failed creation leaves *out null, which LumoDestroySPLock
// takes as nothing to destroy.
HXK_ReturnStatus MakeLock(const hxk_Name& name, hxk_LockRank rank, uint32_t type, hxk_Spinlock* out) {
  hxk_SpinlockCreateProps props{};
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  props.name = name;
  props.type = type;
  props.domain = gLumo.domain;
  props.rank = rank;
  HXK_ReturnStatus st = hxk_SpinlockCreate(&props, out);
  if (st != HXK_OK) *out = nullptr;
  return st;
}

HXK_ReturnStatus MakeLock(const char* name, hxk_LockRank rank, uint32_t type, hxk_Spinlock* out) {
  hxk_Name n;
  hxk_NameInitialize(&n, name);
  return MakeLock(n, rank, type, out);
}

}  // namespace

HXK_ReturnStatus LumoCreateSPLock(hxk_LockRank rank, const char* name, const char* suffix, hxk_Spinlock* out,
                                  uint32_t type) {
  hxk_Name n;
  // A null suffix still leaves the dash: "abc" becomes "abc-".
  hxk_NameFormat(&n, "%s-%s", name, suffix ? suffix : "");
  HXK_ReturnStatus st = MakeLock(n, rank, type, out);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to create spinlock %d\n", int(st));
  return st;
}

HXK_ReturnStatus LumoCreateNamedLock(const char* name, hxk_LockRank rank, uint32_t type, hxk_Spinlock* out) {
  return MakeLock(name, rank, type, out);
}

// Skipping a null lock and nulling a destroyed one allow repeated calls and calls on locks that
// were not created. The pointer itself must be valid.
void LumoDestroySPLock(hxk_Spinlock* lock) {
  if (*lock) hxk_SpinlockDestroy(*lock);
  *lock = nullptr;
}

namespace {

void ResetThrottle(Throttle& t) {
  t.count = 0;
  t.suppressed = 0;
  t.start = 0;
}

}  // namespace

HXK_ReturnStatus LUMOLogLockInit() {
  struct {
    Throttle* t;
    const char* name;
    hxk_LockRank rank;
  } locks[] = {{&gCpThrottle, "lumo.logThrottlelock", 56},
               {&gDpThrottle, "lumo.logDPThrottlelock", 57},
               {&gPelixThrottle, "lumo.logPelixDPThrottlelock", 57}};
  for (auto& l : locks) {
    ResetThrottle(*l.t);
    HXK_ReturnStatus st = MakeLock(l.name, l.rank, HXK_SPINLOCK, &l.t->lock);
    if (st != HXK_OK) {
      // Undoes a partial init: locks already made are destroyed, those still null are skipped.
      LUMOLogLockDeInit();
      return st;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOLogLockDeInit() {
  LumoDestroySPLock(&gCpThrottle.lock);
  LumoDestroySPLock(&gDpThrottle.lock);
  LumoDestroySPLock(&gPelixThrottle.lock);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPortsetLockInit() { return MakeLock("lumo.portsetlock", 2, HXK_SPINLOCK_RW, &gPortsetLock); }

HXK_ReturnStatus LUMOPortsetLockDeInit() {
  LumoDestroySPLock(&gPortsetLock);
  return HXK_OK;
}

}  // namespace lumo
