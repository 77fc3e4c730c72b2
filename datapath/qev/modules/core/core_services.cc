// Per-port and per-portset data, helper queues, timer queues and deferred
// calls after a grace period of the core RCU domain.
#include <cstdio>
#include <cstring>

#include "core_int.h"
#include "hxk/port.h"

namespace ozn::core {
namespace {

/* ---- per-port and per-portset data ---- */

struct PortRecord {
  hxk_uint64 mask;
  struct {
    hxk_uint64 value;
    ozn_PortDisconnectCB cb;
  } slots[OZN_PORT_DATA_SLOTS];
};
static_assert(sizeof(PortRecord) == 216);

struct PortsetRecord {
  hxk_uint64 mask;
  hxk_uint64 slots[OZN_PORTSET_DATA_SLOTS];
};
static_assert(sizeof(PortsetRecord) == 32);

hxk_NCSClient gPortClient = 0;
hxk_NCSClient gPortsetClient = 0;
hxk_NetEventHandle gDisconnectSub = nullptr;

void RemoveRecord(hxk_NCSClient, hxk_uint64 data) { Free(gHeap, reinterpret_cast<void*>(data)); }

void OnDisconnect(hxk_SwitchPortID port, void*, void*) {
  hxk_NCSHandle ncs;
  HXK_ReturnStatus st = hxk_PortGetNCS(port, &ncs);
  if (st != HXK_OK) {
    CORE_FAIL(st, "Unable to get port NCS handle %x", port);
    return;
  }
  hxk_uint64 data = 0;
  st = hxk_NCSDataGet(ncs, gPortClient, &data);
  if (st == HXK_NOT_FOUND) return;
  if (st != HXK_OK) {
    CORE_FAIL(st, "Unable to get port NCS handle");
    return;
  }
  auto* rec = reinterpret_cast<PortRecord*>(data);
  // Every slot's callback, set or not, as the slots were left.
  for (auto& s : rec->slots)
    if (s.cb) s.cb(port);
  st = hxk_NCSDataUnset(ncs, gPortClient);
  if (st != HXK_OK) CORE_FAIL(st, "Unable to clean NCS data on port %x", port);
}

HXK_ReturnStatus PortRecordFor(hxk_SwitchPortID port, bool create, PortRecord** out) {
  hxk_NCSHandle ncs = nullptr;
  HXK_ReturnStatus st = hxk_PortGetNCS(port, &ncs);
  if (st != HXK_OK && st != HXK_NOT_FOUND) {
    CORE_FAIL(st, "Unable to get port NCS handle");
    return st;
  }
  hxk_uint64 data = 0;
  if (st == HXK_OK) st = hxk_NCSDataGet(ncs, gPortClient, &data);
  if (st == HXK_OK) {
    *out = reinterpret_cast<PortRecord*>(data);
    return HXK_OK;
  }
  if (st != HXK_NOT_FOUND || !create) return st;
  auto* rec = static_cast<PortRecord*>(Alloc(gHeap, sizeof(PortRecord)));
  if (rec == nullptr) {
    CORE_FAIL(HXK_NO_MEMORY, "Fail to allocate %d bytes", static_cast<int>(sizeof(PortRecord)));
    return HXK_NO_MEMORY;
  }
  if ((st = hxk_PortGetNCS(port, &ncs)) != HXK_OK) {
    CORE_FAIL(st, "Unable to get port NCS handle %x", port);
    Free(gHeap, rec);
    return st;
  }
  if ((st = hxk_NCSDataSet(ncs, gPortClient, reinterpret_cast<hxk_uint64>(rec))) != HXK_OK) {
    CORE_FAIL(st, "Unable to set NCS data on port %x", port);
    Free(gHeap, rec);
    return st;
  }
  *out = rec;
  return HXK_OK;
}

HXK_ReturnStatus PortsetRecordFor(hxk_Portset* ps, bool create, PortsetRecord** out) {
  hxk_NCSHandle ncs = nullptr;
  HXK_ReturnStatus st = hxk_PortsetGetNCS(ps, &ncs);
  if (st != HXK_OK && st != HXK_NOT_FOUND) {
    CORE_FAIL(st, "Unable to get portset NCS handle");
    return st;
  }
  hxk_uint64 data = 0;
  if (st == HXK_OK) st = hxk_NCSDataGet(ncs, gPortsetClient, &data);
  if (st == HXK_OK) {
    *out = reinterpret_cast<PortsetRecord*>(data);
    return HXK_OK;
  }
  if (st != HXK_NOT_FOUND || !create) return st;
  auto* rec = static_cast<PortsetRecord*>(Alloc(gHeap, sizeof(PortsetRecord)));
  if (rec == nullptr) {
    CORE_FAIL(HXK_NO_MEMORY, "Fail to allocate %d bytes", static_cast<int>(sizeof(PortsetRecord)));
    return HXK_NO_MEMORY;
  }
  if ((st = hxk_PortsetGetNCS(ps, &ncs)) != HXK_OK) {
    CORE_FAIL(st, "Unable to get portset NCS handle %s", hxk_PortsetName(ps));
    Free(gHeap, rec);
    return st;
  }
  if ((st = hxk_NCSDataSet(ncs, gPortsetClient, reinterpret_cast<hxk_uint64>(rec))) != HXK_OK) {
    CORE_FAIL(st, "Unable to set NCS data on portset %s", hxk_PortsetName(ps));
    Free(gHeap, rec);
    return st;
  }
  *out = rec;
  return HXK_OK;
}

/* ---- helper queues ---- */

struct StaticHelper {
  const char* name;
  hxk_uint32 requests;
};
constexpr StaticHelper kStaticHelpers[3] = {
    {"OZN_HELPER_GNL2_QUEUE", 4096}, {"OZN_HELPER_KCP_QUEUE", 4096}, {"OZN_HELPER_QUILLAN_QUEUE", 32}};
hxk_Helper gHelpers[3] = {nullptr, nullptr, nullptr};

HXK_ReturnStatus HelperFor(ozn_HelperQueue queue, hxk_Helper* out) {
  if (queue == OZN_HELPER_QUEUE_NONE) return HXK_BAD_PARAM;
  if (queue < 3) {
    if (gHelpers[queue] == nullptr) return HXK_BAD_PARAM;
    *out = gHelpers[queue];
    return HXK_OK;
  }
  *out = reinterpret_cast<hxk_Helper>(queue);
  return HXK_OK;
}

HXK_ReturnStatus CreateHelper(const char* name, hxk_uint32 worlds, hxk_uint32 requests, hxk_uint32 flags,
                              hxk_Helper* out) {
  hxk_HelperCreateProps p{};
  std::snprintf(p.name.string, sizeof p.name.string, "%s", name);
  p.moduleID = gModuleID;
  p.heapID = gHeap;
  p.maxRequests = requests;
  p.maxWorlds = worlds;
  p.keepIdleWorld = (flags & 1) ? HXK_TRUE : HXK_FALSE;
  p.preemptible = (flags & 2) ? HXK_TRUE : HXK_FALSE;
  return hxk_HelperCreate(&p, out);
}

/* ---- timers ---- */

hxk_TimerQueue gTimerQueues[8] = {};

HXK_ReturnStatus TimerQueueFor(ozn_TimerQueue queue, hxk_TimerQueue* out) {
  if (queue == OZN_TIMER_QUEUE_NONE) return HXK_BAD_PARAM;
  if (queue < 8) {
    if (gTimerQueues[queue] == nullptr) return HXK_BAD_PARAM;
    *out = gTimerQueues[queue];
    return HXK_OK;
  }
  *out = reinterpret_cast<hxk_TimerQueue>(queue);
  return HXK_OK;
}

HXK_ReturnStatus CreateTimerQueue(const char* name, hxk_uint32 flags, hxk_TimerQueue* out) {
  hxk_TimerQueueCreateProps p{};
  std::snprintf(p.name.string, sizeof p.name.string, "%s", name);
  p.moduleID = gModuleID;
  p.heapID = gHeap;
  p.attributes = flags & 1;
  HXK_ReturnStatus st = hxk_TimerQueueCreate(&p, out);
  if (st != HXK_OK) CORE_FAIL(st, "failed to create timer queue name: %s, flags %d", name, static_cast<int>(flags));
  return st;
}

HXK_ReturnStatus Schedule(const ozn_TimerRecord* r, hxk_Timer* out, bool periodic) {
  if (r == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_TimerQueue q;
  if (HXK_ReturnStatus st = TimerQueueFor(r->queue, &q); st != HXK_OK) return st;
  return hxk_TimerSchedule(q, r->callback, reinterpret_cast<void*>(r->arg), r->timeoutUs,
                           HXK_TIMER_TOLERANCE_DEFAULT, periodic ? HXK_TRUE : HXK_FALSE, r->domain, r->rank, out);
}

/* ---- deferred calls ---- */

constexpr int kCalls = 32;
constexpr hxk_uint32 kBarrierWaiting = 0xD15AB1ED;
constexpr hxk_uint32 kBarrierPassed = 0xACCE55ED;

struct CallEntry {
  hxk_ModuleID module;
  ozn_RCUDeferredCB cb;
};
CallEntry gCalls[kCalls] = {};
ozn_Spinlock gDeferredLock = OZN_INVALID_LOCK;
hxk_RCUDomain gRCU = nullptr;
hxk_WorldID gDeferredWorld = HXK_INVALID_WORLD_ID;
hxk_uint64* gPendingHead = nullptr;
hxk_uint64* gPendingTail = nullptr;
ozn_RCUCallID gBarrierCall = OZN_RCU_CALL_NONE;

struct BarrierNode {
  hxk_uint64 link;
  volatile hxk_uint32 state;
};

hxk_uint64* NextOf(hxk_uint64 link) { return reinterpret_cast<hxk_uint64*>(link >> 16); }

void DeferredWorld(void*) {
  for (;;) {
    hxk_SpinlockLock(L(gDeferredLock));
    while (gPendingHead == nullptr) {
      if (hxk_WorldWait(hxk_WorldGetOwnEvent(), L(gDeferredLock), HXK_TIMEOUT_INFINITE, "Wait for deferred work") ==
          HXK_DEATH_PENDING) {
        hxk_SpinlockUnlock(L(gDeferredLock));
        hxk_WorldExit(HXK_OK);
        return;
      }
    }
    hxk_uint64* node = gPendingHead;
    gPendingHead = gPendingTail = nullptr;
    hxk_SpinlockUnlock(L(gDeferredLock));
    hxk_RCUDomainBarrier(gRCU);
    while (node) {
      hxk_uint64 link = *node;  // read before the callback may free the node
      const CallEntry& e = gCalls[link & 0xffff];
      if (e.cb) {
        hxk_ModulePushId(e.module, reinterpret_cast<const void*>(e.cb), nullptr);
        e.cb(node);
        hxk_ModulePopId();
      }
      node = NextOf(link);
    }
  }
}

void BarrierCallback(hxk_uint64* node) {
  auto* b = reinterpret_cast<BarrierNode*>(node);
  hxk_SpinlockLock(L(gDeferredLock));
  __atomic_store_n(&b->state, kBarrierPassed, __ATOMIC_SEQ_CST);
  hxk_WorldWakeup(reinterpret_cast<hxk_WorldEventID>(&b->state));
  hxk_SpinlockUnlock(L(gDeferredLock));
}

}  // namespace

HXK_ReturnStatus PortDataInit() {
  char name[64];
  hxk_NCSClientProps p{};
  p.moduleID = gModuleID;
  p.remove = RemoveRecord;
  std::snprintf(name, sizeof name, "ozn-core-port.%u", OZN_BUILD_NUMBER);
  p.name = name;
  p.type = HXK_NCS_TYPE_PORT;
  HXK_ReturnStatus st = hxk_NCSRegisterClient(&p, &gPortClient);
  if (st != HXK_OK) {
    CORE_FAIL(st, "Unable to register port client with NCS");
    gPortClient = 0;
    return st;
  }
  std::snprintf(name, sizeof name, "ozn-core-portset.%u", OZN_BUILD_NUMBER);
  p.type = HXK_NCS_TYPE_PORTSET;
  if ((st = hxk_NCSRegisterClient(&p, &gPortsetClient)) != HXK_OK) {
    CORE_FAIL(st, "Unable to register portset client with NCS");
    gPortsetClient = 0;
    PortDataCleanup();
    return st;
  }
  if ((st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_DISCONNECT, OnDisconnect, nullptr, &gDisconnectSub)) !=
      HXK_OK) {
    CORE_FAIL(st, "Failed to subscribe to port disconnect events");
    gDisconnectSub = nullptr;
    PortDataCleanup();
    return st;
  }
  return HXK_OK;
}

void PortDataCleanup() {
  if (gDisconnectSub) hxk_NetEventPortEventUnsubscribe(gDisconnectSub);
  gDisconnectSub = nullptr;
  if (gPortsetClient) hxk_NCSUnregisterClient(gPortsetClient);
  gPortsetClient = 0;
  if (gPortClient) hxk_NCSUnregisterClient(gPortClient);
  gPortClient = 0;
}

void HelpersInit() {
  for (int i = 0; i < 3; ++i) {
    if (CreateHelper(kStaticHelpers[i].name, 1, kStaticHelpers[i].requests, 0, &gHelpers[i]) != HXK_OK)
      gHelpers[i] = nullptr;
  }
}

void HelpersCleanup() {
  for (auto& h : gHelpers) {
    if (h) hxk_HelperDestroy(h);
    h = nullptr;
  }
}

HXK_ReturnStatus DeferredInit() {
  HXK_ReturnStatus st = CreateSPLock("oznCoreRCUDeferred", 32767, &gDeferredLock);
  if (st != HXK_OK) {
    CORE_FAIL(st, "Failed to create RCU deferred lock: %s", hxk_StatusToString(st));
    return st;
  }
  hxk_RCUDomainCreateProps rp{};
  std::snprintf(rp.name.string, sizeof rp.name.string, "ozn");
  rp.moduleID = gModuleID;
  rp.heapID = gHeap;
  if ((st = hxk_RCUDomainCreate(&rp, &gRCU)) != HXK_OK) {
    gRCU = nullptr;
    CORE_FAIL(st, "Failed to create OZN RCU domain: %s", hxk_StatusToString(st));
    return st;
  }
  hxk_WorldCreateProps wp{};
  std::snprintf(wp.name.string, sizeof wp.name.string, "oznRCUDeferredWorld");
  wp.moduleID = gModuleID;
  wp.startFunc = DeferredWorld;
  wp.heapID = gHeap;
  if ((st = hxk_WorldCreate(&wp, &gDeferredWorld)) != HXK_OK) {
    gDeferredWorld = HXK_INVALID_WORLD_ID;
    CORE_FAIL(st, "Failed to create RCU deferred world: %s", hxk_StatusToString(st));
    return st;
  }
  if ((st = OZN_RCUDeferredCallRegister(gModuleID, BarrierCallback, &gBarrierCall)) != HXK_OK) {
    CORE_FAIL(st, "Failed to register domain barrier deferred callID: %s", hxk_StatusToString(st));
    return st;
  }
  return HXK_OK;
}

void DeferredCleanup() {
  if (gBarrierCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gBarrierCall);
  gBarrierCall = OZN_RCU_CALL_NONE;
  if (gDeferredWorld != HXK_INVALID_WORLD_ID && hxk_WorldDestroy(gDeferredWorld) == HXK_OK) {
    HXK_ReturnStatus st;
    do {
      st = hxk_WorldWaitForDeath(gDeferredWorld);
    } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  }
  gDeferredWorld = HXK_INVALID_WORLD_ID;
  if (gRCU) hxk_RCUDomainDestroy(gRCU);
  gRCU = nullptr;
  DestroyLock(&gDeferredLock);
  gPendingHead = gPendingTail = nullptr;
  for (auto& c : gCalls) c = CallEntry{};
}

}  // namespace ozn::core

using namespace ozn::core;

extern "C" {

HXK_ReturnStatus ozn_PortVoltaliteDataSet(hxk_SwitchPortID port, hxk_uint32 slot, hxk_uint64 value,
                                          ozn_PortDisconnectCB cb) {
  if (slot >= OZN_PORT_DATA_SLOTS) return HXK_BAD_PARAM;
  PortRecord* rec = nullptr;
  HXK_ReturnStatus st = PortRecordFor(port, true, &rec);
  if (st != HXK_OK) return st;
  rec->slots[slot].value = value;
  rec->slots[slot].cb = cb;
  rec->mask |= 1ull << slot;
  return HXK_OK;
}

HXK_ReturnStatus ozn_PortVoltaliteDataGet(hxk_SwitchPortID port, hxk_uint32 slot, hxk_uint64* out) {
  if (slot >= OZN_PORT_DATA_SLOTS || out == nullptr) return HXK_BAD_PARAM;
  PortRecord* rec = nullptr;
  HXK_ReturnStatus st = PortRecordFor(port, false, &rec);
  if (st != HXK_OK) return st;
  if (!(rec->mask & (1ull << slot))) return HXK_NOT_FOUND;
  *out = rec->slots[slot].value;
  return HXK_OK;
}

HXK_ReturnStatus ozn_PortVoltaliteDataUnset(hxk_SwitchPortID port, hxk_uint32 slot) {
  if (slot >= OZN_PORT_DATA_SLOTS) return HXK_BAD_PARAM;
  PortRecord* rec = nullptr;
  HXK_ReturnStatus st = PortRecordFor(port, false, &rec);
  if (st != HXK_OK) return st;
  if (!(rec->mask & (1ull << slot))) return HXK_NOT_FOUND;
  rec->mask &= ~(1ull << slot);
  rec->slots[slot].cb = nullptr;
  return HXK_OK;
}

HXK_ReturnStatus ozn_PortsetVolatileDataSet(hxk_Portset* ps, hxk_uint32 slot, hxk_uint64 value) {
  if (slot >= OZN_PORTSET_DATA_SLOTS || ps == nullptr) return HXK_BAD_PARAM;
  PortsetRecord* rec = nullptr;
  HXK_ReturnStatus st = PortsetRecordFor(ps, true, &rec);
  if (st != HXK_OK) return st;
  rec->slots[slot] = value;
  rec->mask |= 1ull << slot;
  return HXK_OK;
}

HXK_ReturnStatus ozn_PortsetVolatileDataGet(hxk_Portset* ps, hxk_uint32 slot, hxk_uint64* out) {
  if (slot >= OZN_PORTSET_DATA_SLOTS || ps == nullptr || out == nullptr) return HXK_BAD_PARAM;
  PortsetRecord* rec = nullptr;
  HXK_ReturnStatus st = PortsetRecordFor(ps, false, &rec);
  if (st != HXK_OK) return st;
  if (!(rec->mask & (1ull << slot))) return HXK_NOT_FOUND;
  *out = rec->slots[slot];
  return HXK_OK;
}

HXK_ReturnStatus ozn_PortsetVolatileDataUnset(hxk_Portset* ps, hxk_uint32 slot) {
  if (slot >= OZN_PORTSET_DATA_SLOTS || ps == nullptr) return HXK_BAD_PARAM;
  PortsetRecord* rec = nullptr;
  HXK_ReturnStatus st = PortsetRecordFor(ps, false, &rec);
  if (st != HXK_OK) return st;
  if (!(rec->mask & (1ull << slot))) return HXK_NOT_FOUND;
  rec->mask &= ~(1ull << slot);
  rec->slots[slot] = 0;
  return HXK_OK;
}

HXK_ReturnStatus ozn_PortsetVolatileClear(hxk_Portset* ps) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  hxk_NCSHandle ncs;
  HXK_ReturnStatus st = hxk_PortsetGetNCS(ps, &ncs);
  if (st != HXK_OK) return st;
  return hxk_NCSDataUnset(ncs, gPortsetClient);
}

HXK_ReturnStatus ozn_HelperPostTask(ozn_HelperQueue queue, const ozn_HelperTask* task) {
  if (task == nullptr || task->fn == nullptr) return HXK_BAD_PARAM;
  hxk_Helper h;
  if (HXK_ReturnStatus st = HelperFor(queue, &h); st != HXK_OK) return st;
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  props.requestKey = task->tag;
  props.flags = task->props;
  void* arg = reinterpret_cast<void*>(task->arg);
  if (task->delayMs != 0)
    return hxk_HelperSubmitDelayedRequest(h, task->fn, arg, static_cast<hxk_uint64>(task->delayMs) * 1000, &props);
  return hxk_HelperSubmitRequest(h, task->fn, arg, &props);
}

HXK_ReturnStatus ozn_HelperCancelTask(ozn_HelperQueue queue, hxk_uint64 tag, hxk_uint32* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  hxk_Helper h;
  if (HXK_ReturnStatus st = HelperFor(queue, &h); st != HXK_OK) return st;
  return hxk_HelperCancelRequest(h, tag, count);
}

HXK_ReturnStatus ozn_HelperGetRequestCount(ozn_HelperQueue queue, hxk_uint32* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  hxk_Helper h;
  if (HXK_ReturnStatus st = HelperFor(queue, &h); st != HXK_OK) return st;
  return hxk_HelperGetRequestCount(h, count);
}

hxk_uint32 ozn_HelperGetWorldsLimit(void) { return hxk_HelperMaxWorlds(); }

HXK_ReturnStatus ozn_HelperDynQueueCreate(const char* name, hxk_uint32 worlds, hxk_uint32 requests, hxk_uint32 flags,
                                          ozn_HelperQueue* out) {
  if (name == nullptr || out == nullptr) return HXK_BAD_PARAM;
  *out = OZN_HELPER_QUEUE_NONE;
  if (flags > 3) {
    CORE_FAIL(HXK_BAD_PARAM, "Please create valid helper queue. : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  hxk_Helper h = nullptr;
  HXK_ReturnStatus st = CreateHelper(name, worlds, requests, flags, &h);
  if (st == HXK_OK) *out = reinterpret_cast<ozn_HelperQueue>(h);
  return st;
}

HXK_ReturnStatus ozn_HelperDynQueueDestroy(ozn_HelperQueue queue) {
  if (queue < 3 || queue == OZN_HELPER_QUEUE_NONE) return HXK_BAD_PARAM;
  return hxk_HelperDestroy(reinterpret_cast<hxk_Helper>(queue));
}

HXK_ReturnStatus ozn_HelperClearPendingTasks(hxk_uint32 index) {
  if (index >= 3 || gHelpers[index] == nullptr) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = hxk_HelperDestroy(gHelpers[index]);
  gHelpers[index] = nullptr;
  return st;
}

HXK_ReturnStatus ozn_TimerStaticQueueCreate(const char* name, hxk_uint32 flags, hxk_uint32 index) {
  if (name == nullptr || index >= 8 || gTimerQueues[index] != nullptr) return HXK_BAD_PARAM;
  hxk_TimerQueue q = nullptr;
  HXK_ReturnStatus st = CreateTimerQueue(name, flags, &q);
  if (st == HXK_OK) gTimerQueues[index] = q;
  return st;
}

void ozn_TimerStaticQueueDestroy(hxk_uint32 index) {
  if (index >= 8 || gTimerQueues[index] == nullptr) return;
  hxk_TimerQueueDestroy(gTimerQueues[index]);
  gTimerQueues[index] = nullptr;
}

HXK_ReturnStatus ozn_TimerDynQueueCreate(const char* name, hxk_uint32 flags, ozn_TimerQueue* out) {
  if (name == nullptr || out == nullptr || flags > 1) return HXK_BAD_PARAM;
  hxk_TimerQueue q = nullptr;
  HXK_ReturnStatus st = CreateTimerQueue(name, flags, &q);
  *out = st == HXK_OK ? reinterpret_cast<ozn_TimerQueue>(q) : OZN_TIMER_QUEUE_NONE;
  return st;
}

HXK_ReturnStatus ozn_TimerDynQueueDestroy(ozn_TimerQueue queue) {
  if (queue < 8 || queue == OZN_TIMER_QUEUE_NONE) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = hxk_TimerQueueDestroy(reinterpret_cast<hxk_TimerQueue>(queue));
  if (st != HXK_OK) CORE_FAIL(st, "failed to destroy timer queue %#lx", static_cast<unsigned long>(queue));
  return st;
}

HXK_ReturnStatus ozn_TimerScheduleOneShot(const ozn_TimerRecord* record, hxk_Timer* out) {
  return Schedule(record, out, false);
}

HXK_ReturnStatus ozn_TimerSchedulePeriodic(const ozn_TimerRecord* record, hxk_Timer* out) {
  return Schedule(record, out, true);
}

hxk_uint32 ozn_TimerIsPending(hxk_Timer timer) {
  if (timer == 0) return HXK_BAD_PARAM;
  return hxk_TimerIsPending(timer) ? 1u : 0u;
}

HXK_ReturnStatus ozn_TimerCancel(hxk_Timer timer, hxk_Bool wait) {
  if (timer == 0) return HXK_BAD_PARAM;
  return hxk_TimerCancel(timer, wait);
}

hxk_RCUDomain OZN_RCUGetDomainHandle(void) { return gRCU; }

HXK_ReturnStatus OZN_RCUDeferredCallRegister(hxk_ModuleID module, ozn_RCUDeferredCB cb, ozn_RCUCallID* out) {
  if (cb == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_SpinlockLock(L(gDeferredLock));
  for (int i = 0; i < kCalls; ++i) {
    if (gCalls[i].cb == nullptr) {
      gCalls[i] = CallEntry{module, cb};
      hxk_SpinlockUnlock(L(gDeferredLock));
      *out = static_cast<ozn_RCUCallID>(i);
      return HXK_OK;
    }
  }
  hxk_SpinlockUnlock(L(gDeferredLock));
  return HXK_NO_MEMORY;
}

void OZN_RCUCallAfterGracePeriod(ozn_RCUCallID id, hxk_uint64* node) {
  if (node == nullptr || id >= kCalls) return;
  if (reinterpret_cast<hxk_uint64>(node) >> 48)
    hxk_Panic("deferred-call node %p does not fit in 48 bits", static_cast<void*>(node));
  *node = id;
  hxk_SpinlockLock(L(gDeferredLock));
  bool wake = gPendingHead == nullptr;
  if (gPendingTail) *gPendingTail = (*gPendingTail & 0xffff) | (reinterpret_cast<hxk_uint64>(node) << 16);
  else gPendingHead = node;
  gPendingTail = node;
  hxk_SpinlockUnlock(L(gDeferredLock));
  if (wake) hxk_WorldForceWakeup(gDeferredWorld);
}

void OZN_RCUDomainBarrier(void) {
  BarrierNode b{0, kBarrierWaiting};
  OZN_RCUCallAfterGracePeriod(gBarrierCall, &b.link);
  hxk_SpinlockLock(L(gDeferredLock));
  while (__atomic_load_n(&b.state, __ATOMIC_SEQ_CST) != kBarrierPassed)
    hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(&b.state), L(gDeferredLock), HXK_TIMEOUT_INFINITE,
                  "Wait for OZN RCU Domain Barrier");
  hxk_SpinlockUnlock(L(gDeferredLock));
}

void OZN_RCUDeferredCallUnregister(ozn_RCUCallID id) {
  if (id >= kCalls) return;
  OZN_RCUDomainBarrier();
  hxk_SpinlockLock(L(gDeferredLock));
  gCalls[id] = CallEntry{};
  hxk_SpinlockUnlock(L(gDeferredLock));
}

}  // extern "C"
