// The read sections of service insertion's packet path and the frees that
// wait for them: a world of its own waits out a grace period for every
// batch queued and then runs the batch, so writers holding spinlocks never
// sleep.
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

constexpr hxk_LockRank kDeferRank = 55;  // above every service-insertion lock

// The lock guards head and the flags. A non-null rcu marks the domain as set up, which is what
// LumoSiRcuFini and LumoSiRcuWait test. The list is linked through the queued nodes themselves,
// newest first.
struct {
  hxk_RCUDomain rcu;
  hxk_Spinlock lock;
  LumoSiDeferred* head;
  hxk_WorldID world;
  bool running;
  bool exit;
} gDefer;

// The address of gDefer serves as the event ID, so the world's wait and both wakeups must go
// through this function to meet.
hxk_WorldEventID Event() { return hxk_WorldEventID(reinterpret_cast<uintptr_t>(&gDefer)); }

void RunAll(LumoSiDeferred* d) {
  while (d) {
    // The callback may free the node, so the link is read first.
    LumoSiDeferred* next = d->next;
    d->fn(d);
    d = next;
  }
}

// Takes the whole list in one go under the lock, then drops the lock so that writers can queue
// while it sleeps in the barrier. One barrier covers every node of the batch; nodes queued
// meanwhile wait for the next round.
void DeferWorldFunc(void*) {
  hxk_SpinlockLock(gDefer.lock);
  for (;;) {
    LumoSiDeferred* batch = gDefer.head;
    gDefer.head = nullptr;
    if (!batch) {
      // Looked at only when the list is empty, so a request to exit does not strand nodes already
      // queued.
      if (gDefer.exit) break;
      hxk_WorldWait(Event(), gDefer.lock, HXK_TIMEOUT_INFINITE, "Waiting for deferred frees");
      continue;
    }
    hxk_SpinlockUnlock(gDefer.lock);
    hxk_RCUDomainBarrier(gDefer.rcu);
    RunAll(batch);
    hxk_SpinlockLock(gDefer.lock);
  }
  gDefer.running = false;
  hxk_SpinlockUnlock(gDefer.lock);
}

}  // namespace

HXK_ReturnStatus LumoSiRcuInit() {
  gDefer = {};
  hxk_RCUDomainCreateProps props{};
  hxk_NameInitialize(&props.name, "lumo.si");
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  HXK_ReturnStatus st = hxk_RCUDomainCreate(&props, &gDefer.rcu);
  if (st != HXK_OK) {
    gDefer.rcu = nullptr;
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: Failed to register deferred RCU call: %s\n",
                 hxk_StatusToString(st));
    return st;
  }
  if ((st = LumoCreateNamedLock("lumo.si.deferlock", kDeferRank, HXK_SPINLOCK, &gDefer.lock)) == HXK_OK) {
    gDefer.running = true;
    st = LUMOWorldCreate("LUMO SI deferred frees", DeferWorldFunc, nullptr, &gDefer.world);
    if (st != HXK_OK) {
      gDefer.running = false;
      LumoDestroySPLock(&gDefer.lock);
    }
  }
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: Failed to register deferred RCU call: %s\n",
                 hxk_StatusToString(st));
    hxk_RCUDomainDestroy(gDefer.rcu);
    gDefer.rcu = nullptr;
  }
  return st;
}

void LumoSiRcuFini() {
  if (!gDefer.rcu) return;
  hxk_SpinlockLock(gDefer.lock);
  gDefer.exit = true;
  hxk_WorldWakeup(Event());
  hxk_SpinlockUnlock(gDefer.lock);
  // The world uses the lock, the domain and the list, so it must be gone before the list is read
  // unlocked and the rest is destroyed.
  hxk_WorldWaitForDeath(gDefer.world);
  // Whatever came after the world's last batch.
  hxk_RCUDomainBarrier(gDefer.rcu);
  RunAll(gDefer.head);
  gDefer.head = nullptr;
  LumoDestroySPLock(&gDefer.lock);
  hxk_RCUDomainDestroy(gDefer.rcu);
  gDefer = {};
}

hxk_RCUDomain LumoSiRcu() { return gDefer.rcu; }

void LumoSiRcuWait() {
  if (gDefer.rcu) hxk_RCUDomainBarrier(gDefer.rcu);
}

// Needs no allocation, as the node lives inside the object to be freed, and does not wait, so
// LUMOSIDoDeleteNsh can call it with its spinlocks held. Callbacks of one batch run in reverse
// order: queue A, then B, and B runs first.
void LumoSiCallAfterGracePeriod(LumoSiDeferred* node, void (*fn)(LumoSiDeferred*)) {
  node->fn = fn;
  hxk_SpinlockLock(gDefer.lock);
  node->next = gDefer.head;
  gDefer.head = node;
  hxk_WorldWakeup(Event());
  hxk_SpinlockUnlock(gDefer.lock);
}

}  // namespace lumo
