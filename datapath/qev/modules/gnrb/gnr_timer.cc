// The module's one-shot timers: a list in expiry order with one-second
// resolution, fired by a periodic tick on static timer queue 3. Callbacks
// run on the queue's world without the list lock.
#include "gnr_int.h"

uint64_t gnrMonotonicCounterFrequency = 1;

struct GnrTimerEntry {
  ozn_ListLink link;
  uint64_t expiry;
  GnrTimerFn fn;
  uint64_t arg[3];
  uint32_t state;  // 1 armed, 2 firing, 3 freed
};

namespace {

constexpr uint32_t kArmed = 1, kFiring = 2, kFreed = 3;
constexpr int64_t kTickUs = 1000000;
// The tick's pseudo-lock is ranked below every lock a callback takes.
constexpr hxk_LockRank kTickRank = 1;

ozn_ListLink gnrTimerList;
GnrLock gnrTimerLock = kNoLock;
hxk_Timer gnrTimerInstance = 0;
uint32_t gnrTimerListInitialized = 0;

GnrTimerEntry* EntryOf(ozn_ListLink* l) {
  return reinterpret_cast<GnrTimerEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrTimerEntry, link));
}

// Before the first entry that expires later, so equal expiries keep the
// order in which they were armed or refreshed.
void InsertLocked(GnrTimerEntry* e) {
  ozn_ListLink* at = gnrTimerList.next;
  while (at != &gnrTimerList && EntryOf(at)->expiry <= e->expiry) at = at->next;
  e->link.next = at;
  e->link.prev = at->prev;
  at->prev->next = &e->link;
  at->prev = &e->link;
}

bool Listed(GnrTimerEntry* e) {
  for (ozn_ListLink* l = gnrTimerList.next; l != &gnrTimerList; l = l->next)
    if (l == &e->link) return true;
  return false;
}

void GnrTimerProc(void*) {
  uint64_t now = GnrNowSec();
  GnrWriteLock(gnrTimerLock);
  while (!ozn_ListEmpty(&gnrTimerList)) {
    GnrTimerEntry* e = EntryOf(gnrTimerList.next);
    if (e->expiry > now) break;
    e->state = kFiring;
    GnrWriteUnlock(gnrTimerLock);
    e->fn(e->arg[0], e->arg[1], e->arg[2]);
    GnrWriteLock(gnrTimerLock);
    ozn_ListUnlink(&e->link);
    e->state = kFreed;
    GNR_Free(e);
  }
  GnrWriteUnlock(gnrTimerLock);
}

}  // namespace

HXK_ReturnStatus GnrTimerListInit() {
  gnrMonotonicCounterFrequency = hxk_GetMonotonicCounterFrequency();
  if (gnrMonotonicCounterFrequency == 0) gnrMonotonicCounterFrequency = 1;
  if (gnrTimerListInitialized) return HXK_OK;
  ozn_ListInit(&gnrTimerList);
  if (GnrCreateLock(kRankTimer, "gnrTimer", "listLock", &gnrTimerLock) != HXK_OK) return HXK_NO_MEMORY;
  ozn_TimerRecord rec{kTimerQueue, GnrTimerProc, 0, kTickUs, gnrLockDomain, kTickRank};
  HXK_ReturnStatus st = ozn_TimerSchedulePeriodic(&rec, &gnrTimerInstance);
  if (st != HXK_OK) {
    GnrDestroyLock(&gnrTimerLock);
    return st;
  }
  gnrTimerListInitialized = 1;
  return HXK_OK;
}

void GnrTimerListDestroy() {
  if (!gnrTimerListInitialized) return;
  ozn_TimerCancel(gnrTimerInstance, HXK_TRUE);
  gnrTimerInstance = 0;
  gnrTimerListInitialized = 0;
  GnrWriteLock(gnrTimerLock);
  while (!ozn_ListEmpty(&gnrTimerList)) {
    GnrTimerEntry* e = EntryOf(gnrTimerList.next);
    ozn_ListUnlink(&e->link);
    e->state = kFreed;
    GNR_Free(e);
  }
  GnrWriteUnlock(gnrTimerLock);
  GnrDestroyLock(&gnrTimerLock);
}

GnrTimerEntry* GnrTimerCreate(GnrTimerFn fn, uint64_t seconds, uint64_t a1, uint64_t a2, uint64_t a3) {
  auto* e = static_cast<GnrTimerEntry*>(GNR_Align(sizeof(GnrTimerEntry)));
  if (e == nullptr) return nullptr;
  std::memset(e, 0, sizeof *e);
  e->expiry = GnrNowSec() + seconds;
  e->fn = fn;
  e->arg[0] = a1;
  e->arg[1] = a2;
  e->arg[2] = a3;
  GnrWriteLock(gnrTimerLock);
  InsertLocked(e);
  e->state = kArmed;
  GnrWriteUnlock(gnrTimerLock);
  return e;
}

HXK_ReturnStatus GnrTimerRemove(GnrTimerEntry* e) {
  GnrWriteLock(gnrTimerLock);
  if (!Listed(e)) {
    GnrWriteUnlock(gnrTimerLock);
    GNR_LOG(2, "SYS:GnrTimerRemove: tried to remove a timer that doesn't exist. TimerEntry: %p", static_cast<void*>(e));
    return HXK_NOT_FOUND;
  }
  if (e->state == kFiring) {
    GNR_LOG(1, "SYS:GnrTimerRemove: Deleting timer that has already fired TimerEntry=%p, fn=%p, arg1/arg2=%lu/%lu",
            static_cast<void*>(e), reinterpret_cast<void*>(e->fn), static_cast<unsigned long>(e->arg[0]),
            static_cast<unsigned long>(e->arg[1]));
    GnrWriteUnlock(gnrTimerLock);
    return HXK_EALREADY;
  }
  ozn_ListUnlink(&e->link);
  e->state = kFreed;
  GnrWriteUnlock(gnrTimerLock);
  GNR_Free(e);
  return HXK_OK;
}

HXK_ReturnStatus GnrTimerRefresh(GnrTimerEntry* e, uint64_t seconds) {
  GnrWriteLock(gnrTimerLock);
  if (!Listed(e)) {
    GnrWriteUnlock(gnrTimerLock);
    GNR_LOG(2, "SYS:GnrTimerRefresh: tried to extend a timer that doesn't exist. TimerEntry: %p, ticks=%lu",
            static_cast<void*>(e), static_cast<unsigned long>(seconds));
    return HXK_NOT_FOUND;
  }
  if (e->state == kFiring) {
    GNR_LOG(1, "SYS:GnrTimerRefresh: Timer has already fired TimerEntry=%p, fn=%p, arg1/arg2=%lu/%lu",
            static_cast<void*>(e), reinterpret_cast<void*>(e->fn), static_cast<unsigned long>(e->arg[0]),
            static_cast<unsigned long>(e->arg[1]));
    GnrWriteUnlock(gnrTimerLock);
    return HXK_EALREADY;
  }
  ozn_ListUnlink(&e->link);
  e->expiry = GnrNowSec() + seconds;
  InsertLocked(e);
  GnrWriteUnlock(gnrTimerLock);
  return HXK_OK;
}
