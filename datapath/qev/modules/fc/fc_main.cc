// The flow cache's frame: identity, heap, logs, locks, helper, events,
// start-up and unload, the per-portset and per-port records.
#include <cstdarg>
#include <cstdio>

#include "fc_int.h"
#include "ozn_heap.h"
#include "ozn_geneve_opts.h"
#include "ozn_traceflow.h"

// Brings the flow cache module up and down in a fixed sequence, and supplies its logging,
// allocation, counting and lookup of port and portset records. init_module works through the steps
// in Step order, and a failure hands the step reached to Undo, which takes down what came before
// it; cleanup_module runs the same Undo from the far end. Later steps lean on earlier ones: logs,
// locks and helper are all created with the heap from CreateHeap. Log and GeneveLog meet in VLine,
// while LogNoHandle needs no registered handle. Port and portset records are reached through
// pointers kept in volatile data slots.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "com.talvor.ozn.fc#1.1.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.traceflow#1.0.6.7.15945993");

extern "C" {
HXK_EXPORT FC_Module fcMod;
}

namespace ozn::fc {

FC_Ctx fcCtx;
std::atomic<hxk_uint64> globalConfGen{0};
hxk_HeapID fcHeap = HXK_INVALID_HEAP_ID;
hxk_ModuleID fcModID = 0;
// Null until CreateLogs registers it and again once Undo has unregistered it. VLine then falls
// back to the call that needs no handle, so messages at either end of the module's life still have
// a way out.
hxk_LogHandle fcLog = nullptr;
hxk_LogHandle fcLogThrottled = nullptr;
// Highest level that GeneveLog lets through: with the initial 2, levels 0, 1 and 2 are logged and
// 3 is dropped.
hxk_uint8 fcLogLevel = 2;
hxk_Spinlock fcPortSetLock = nullptr;
hxk_Spinlock fcGNRInvalLock = nullptr;
hxk_Spinlock fcSpoofguardHashLock = nullptr;
// Kept in an hxk_Spinlock handle like the others, but CreateLocks creates this one and
// fcPortDataMutex with type HXK_MUTEX.
hxk_Spinlock fcGlobalMutex = nullptr;
hxk_Spinlock fcPortDataMutex = nullptr;
hxk_Helper FC_Helper = nullptr;
std::atomic<hxk_uint8> fcDestroyActive{0};
std::atomic<hxk_uint64> numPsFcEnabled{0};
std::atomic<hxk_uint8> multipleDestsEnabled{0};
hxk_PktAttrHandle fcPktAttrHandle = 0;
hxk_uint64 vxlanPktAttrHandle = 0;
hxk_uint64 tfPktAttrHandle = 0;
hxk_uint32 maxGeneveOptionsLength = 0;

namespace {

// Slot that holds a port's FC_PortData pointer as a 64-bit value. Reading and unsetting must use
// the same index, or a freed record would stay reachable.
constexpr hxk_uint32 kPortVolatileSlot = 9;
[[maybe_unused]] constexpr hxk_uint32 kPortsetVolatileSlot = 0;
constexpr hxk_uint32 kCoreOverlaySlot = 11;
constexpr hxk_uint32 kCoreTraceflowSlot = 7;

// Null means not subscribed, which is what Undo tests before it unsubscribes each one.
hxk_NetEventHandle gPortEnableSub, gRespoolApplySub, gRespoolDisableSub, gActivateSub, gDeactivateSub;
hxk_UplinkEventHandle gUplinkSub;
hxk_Timer fcTimer = 0;
char gActivateEvent[64], gDeactivateEvent[64];

hxk_Name Name(const char* text) {
  hxk_Name n{};
  hxk_NameInitialize(&n, text);
  return n;
}

// Shared end of Log and GeneveLog. The message is formatted first and cut at 1023 characters, then
// placed after a structured prefix; the optional error code goes inside the brackets of that
// prefix, which is why it is built separately with a leading space.
void VLine(hxk_LogHandle handle, bool error, HXK_ReturnStatus status, const char* func, int line, const char* fmt,
           va_list ap) {
  char msg[1024];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  char code[32] = "";
  if (error) {
    // Only the low 16 bits of the status are printed, so 0x12340005 would show as QEV5.
    // HXK_GENERIC_LINUX_ERROR is shown as QEV65535, and a status whose low half is zero adds no
    // code.
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 0xffffu : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  if (handle == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"\"%s]%s", func, line, code, msg);
    return;
  }
  hxk_LogLevel(handle, error ? 2 : 1, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"\"%s]%s", hxk_LogGetName(handle),
               func, line, code, msg);
}

// Reads fcModID and fcHeap, so both must be set before the call. The type argument decides between
// spinlock and mutex.
HXK_ReturnStatus CreateSpin(const char* name, hxk_LockRank rank, hxk_uint32 type, hxk_Spinlock* out) {
  return ozn_HeapLockCreate({fcModID, fcHeap, OZN_LockGetDomainID()}, name, type, rank, out);
}

// Accepts a lock that was never created, and clears the handle so that a second call does nothing.
void DestroyLock(hxk_Spinlock* l) {
  if (*l) hxk_SpinlockDestroy(*l);
  *l = nullptr;
}

// The steps of start-up, undone in reverse from the one that failed.
enum Step {
  kHeap,
  kLogs,
  kLocks,
  kHelper,
  kUplinkEvent,
  kPortEvents,
  kSwitchEvents,
  kPktAttr,
  kCharDev,
  kWorld,
  kTimer,
  kRtm,
  // Not a step that is attempted: it compares greater than all the others, so Undo(kDone) covers
  // the whole list. A new step belongs before it, at the position where init_module runs it,
  // because Undo relies on the numeric order.
  kDone
};

// A step is undone only if reached lies beyond it, so the step named by reached is itself left
// alone. For example, Undo(kHelper) destroys the locks, logs and heap but touches no helper, as
// CreateHelper has just failed. The blocks must stay in the reverse of Step order.
void Undo(int reached) {
  if (reached > kRtm) FC_RtmUnsubscribe();
  if (reached > kTimer) {
    // The timer is cancelled before the queue it was scheduled on is destroyed.
    if (fcTimer) ozn_TimerCancel(fcTimer, HXK_TRUE);
    fcTimer = 0;
    ozn_TimerStaticQueueDestroy(0);
  }
  if (reached > kWorld) FC_AgeingWorldTerminate();
  if (reached > kCharDev) CharDev_Cleanup();
  if (reached > kPktAttr) FC_PktAttrDeregister();
  if (reached > kSwitchEvents) {
    if (gDeactivateSub) hxk_NetEventPortsetEventUnsubscribe(gDeactivateSub);
    if (gActivateSub) hxk_NetEventPortsetEventUnsubscribe(gActivateSub);
  }
  if (reached > kPortEvents) {
    if (gRespoolDisableSub) hxk_NetEventPortEventUnsubscribe(gRespoolDisableSub);
    if (gRespoolApplySub) hxk_NetEventPortEventUnsubscribe(gRespoolApplySub);
    if (gPortEnableSub) hxk_NetEventPortEventUnsubscribe(gPortEnableSub);
  }
  if (reached > kUplinkEvent && gUplinkSub) hxk_UplinkEventCBUnregister(gUplinkSub);
  gDeactivateSub = gActivateSub = gRespoolDisableSub = gRespoolApplySub = gPortEnableSub = nullptr;
  gUplinkSub = nullptr;
  if (reached > kHelper) {
    // Comes after the event subscriptions, device, ageing world and timer have been taken down,
    // and before the locks and the heap go.
    FCCacheResourcesDestroy();
    if (FC_Helper) hxk_HelperDestroy(FC_Helper);
    FC_Helper = nullptr;
  }
  if (reached > kLocks) {
    DestroyLock(&fcPortDataMutex);
    DestroyLock(&fcGlobalMutex);
    DestroyLock(&fcSpoofguardHashLock);
    DestroyLock(&fcGNRInvalLock);
    DestroyLock(&fcPortSetLock);
  }
  if (reached > kLogs) {
    if (fcLogThrottled) hxk_LogUnregister(fcLogThrottled);
    if (fcLog) hxk_LogUnregister(fcLog);
    fcLog = fcLogThrottled = nullptr;
  }
  // Last of all, since the logs, helper and locks above were created with this heap.
  if (reached > kHeap && fcHeap) {
    hxk_HeapDestroy(fcHeap);
    fcHeap = HXK_INVALID_HEAP_ID;
  }
}

// Sizes the heap from descriptors of what will be allocated from it, then creates it. It reports
// through LogNoHandle because no log is registered yet.
HXK_ReturnStatus CreateHeap() {
  hxk_uint32 maxPorts = 0;
  hxk_PortsetGetMaxTotalPorts(&maxPorts);
  hxk_uint32 cpus = hxk_MaxSupportedPCPUs();
  // One bit per port, rounded up to whole 32-bit words, plus 8 bytes: 100 ports give 4 words, so
  // 16 + 8 = 24 bytes.
  hxk_uint64 bv = (maxPorts + 31) / 32 * 4 + 8;
  size_t spin = hxk_SpinlockAllocSize(HXK_SPINLOCK);
  size_t mutex = hxk_MutexAllocSize();
  if (mutex == 0) {
    LogNoHandle("Failed to get the allocSize for fc mutex: %s\n", hxk_StatusToString(HXK_FAILURE));
    return HXK_FAILURE;
  }
  // The frame's own records, then every slab at its largest, the per-CPU
  // tables, the invalidation table's locks, the device's largest reply and
  // the dispatch records the slab starts with.
  const hxk_HeapAllocDesc descs[] = {
      {sizeof(FC_PortData), 64, maxPorts},
      {sizeof(FC_PortsetData), 0, 128},
      {spin, 0, 2},
      {mutex, hxk_MutexAlignment(), 1},
      {256, 0, 2},
      {sizeof(FC_FlowEntry), 64, 65536},
      {sizeof(FC_ActionEntity), 64, 262144},
      {bv, 64, 262144},
      {sizeof(FC_GNL2EncapActionData), 64, 65536},
      {sizeof(FC_GNRActionData), 64, 262144},
      {sizeof(FC_InvalEntity), 64, 131072},
      {sizeof(FC_FlowCache), 64, 2ull * cpus},
      {spin, 0, kInvalBuckets},
      {137957384, 0, 1},
      {sizeof(FC_DispatchData), 64, 1024},
  };
  // The maximum reflects only the descriptors listed above, so a new kind of allocation, or a
  // larger count, needs its entry changed there too.
  hxk_uint64 max = 0;
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(descs, sizeof descs / sizeof descs[0], &max);
  if (st != HXK_OK) {
    LogNoHandle("heap size calculation failed: %s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_HeapCreateProps hp{};
  hp.name = Name("fcHeap");
  hp.moduleID = fcModID;
  hp.initial = kInvalBuckets * spin + mutex + 36912 + 2 * (spin + 256) + 65184;
  // Keeps the starting size within the limit computed from the descriptors.
  if (hp.initial > max) hp.initial = max;
  hp.max = max;
  st = hxk_HeapCreate(&hp, &fcHeap);
  if (st != HXK_OK) {
    LogNoHandle("Failed to create fc module heap (%s)\n", hxk_StatusToString(st));
    return st;
  }
  hxk_ModuleSetHeapID(fcModID, fcHeap);
  LogNoHandle("heap of size created min: %lu, max: %lu\n", static_cast<unsigned long>(hp.initial),
              static_cast<unsigned long>(max));
  return HXK_OK;
}

HXK_ReturnStatus CreateLogs() {
  hxk_LogProps lp{};
  lp.name = Name("FlowCache.fc");
  lp.moduleID = fcModID;
  lp.heapID = fcHeap;
  lp.defaultLevel = 2;
  HXK_ReturnStatus st = hxk_LogRegister(&lp, &fcLog);
  if (st != HXK_OK) {
    LogNoHandle("hxk_LogRegister failed: %s: %s\n", "FlowCache.fc", hxk_StatusToString(st));
    return st;
  }
  // The same properties are reused for the second log. The throttle is attached only now, so that
  // the first registration stays unthrottled.
  hxk_LogThrottleProps tp{HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
  lp.name = Name("Throttle.fc");
  lp.throttle = &tp;
  st = hxk_LogRegister(&lp, &fcLogThrottled);
  if (st != HXK_OK) LogNoHandle("hxk_LogRegister failed: %s: %s\n", "Throttle.fc", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus CreateLocks() {
  HXK_ReturnStatus st = CreateSpin("FC_PortSetLock", 0x7fff, HXK_SPINLOCK, &fcPortSetLock);
  if (st == HXK_OK) st = CreateSpin("FC_GNRInvalLock", 21, HXK_SPINLOCK, &fcGNRInvalLock);
  if (st != HXK_OK) {
    FC_ERR(st, "Unable to create FC PortSet spinlock : %s\n", hxk_StatusToString(st));
    return st;
  }
  if ((st = CreateSpin("FC_SpoofguardHashLock", 0x7fff, HXK_SPINLOCK, &fcSpoofguardHashLock)) != HXK_OK) {
    FC_ERR(st, "Unable to create FC_SpoofguardHashLock spinlock : %s\n", hxk_StatusToString(st));
    return st;
  }
  if ((st = CreateSpin("FC_GlobalMutexLock", 0x8001, HXK_MUTEX, &fcGlobalMutex)) != HXK_OK) {
    FC_ERR(st, "Unable to create FC PCPU mutex : %s\n", hxk_StatusToString(st));
    return st;
  }
  if ((st = CreateSpin("FC_PortDataMutex", 0x8000, HXK_MUTEX, &fcPortDataMutex)) != HXK_OK)
    FC_ERR(st, "Unable to create FC port data mutex : %s\n", hxk_StatusToString(st));
  return st;
}

// The helper is given fcHeap, so it has to be created after the heap and destroyed before it. It
// is limited to one world and ten requests.
HXK_ReturnStatus CreateHelper() {
  hxk_HelperCreateProps hp{};
  hp.name = Name("Flow cache Heap Helper");
  hp.moduleID = fcModID;
  hp.heapID = fcHeap;
  hp.maxRequests = 10;
  hp.maxWorlds = 1;
  HXK_ReturnStatus st = hxk_HelperCreate(&hp, &FC_Helper);
  if (st != HXK_OK) LogNoHandle("Failed to create helper: %s: %s\n", "Flow cache Heap Helper", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus Subscribe() {
  HXK_ReturnStatus st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_ENABLE, FC_PortEventEnableCB, nullptr,
                                                       &gPortEnableSub);
  if (st != HXK_OK) {
    FC_ERR(st, "Port Enable event resgistration failed :%s\n", hxk_StatusToString(st));
    return st;
  }
  st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_RESPOOL_APPLY, FC_SIBRELApplyEventCB, nullptr,
                                      &gRespoolApplySub);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to subscribe to respool apply event : %s\n", hxk_StatusToString(st));
    return st;
  }
  st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_NETSCHED_DISABLE, FC_SIBRELDisableEventCB, nullptr,
                                      &gRespoolDisableSub);
  if (st != HXK_OK) FC_ERR(st, "Failed to subscribe to respool disable event : %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus SubscribeSwitches() {
  // The build number is part of the event name, so only events published under the same number
  // reach these callbacks. The longer prefix has 34 characters; with at most 10 digits and the
  // terminator that makes 45, which fits the 64-byte buffers.
  std::snprintf(gActivateEvent, sizeof gActivateEvent, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
  std::snprintf(gDeactivateEvent, sizeof gDeactivateEvent, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, gActivateEvent, FCVSwitchActivateEventCB, nullptr, &gActivateSub);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to subscribe to vswitch activate event : %s\n", hxk_StatusToString(st));
    return st;
  }
  st = hxk_NetEventPortsetEventSubscribe(nullptr, gDeactivateEvent, FCVSwitchDeactivateEventCB, nullptr,
                                         &gDeactivateSub);
  if (st != HXK_OK) FC_ERR(st, "Failed to subscribe to vswitch deactivate event : %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus StartTimer() {
  HXK_ReturnStatus st = ozn_TimerStaticQueueCreate("TIMER_FC_QUEUE", 0, 0);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to create timer queue : %s\n", hxk_StatusToString(st));
    return st;
  }
  ozn_TimerRecord r{};
  r.queue = 0;
  r.callback = FC_InvalTimerCB;
  // In microseconds, as the field name says: 600 seconds, or ten minutes between runs of
  // FC_InvalTimerCB.
  r.timeoutUs = 600000000;
  r.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  r.rank = HXK_LOCK_RANK_NONE;
  st = ozn_TimerSchedulePeriodic(&r, &fcTimer);
  if (st != HXK_OK) {
    FC_ERR(st, "Unable Schedule FC_Timer : %s\n", hxk_StatusToString(st));
    // The queue has to be removed here, because Undo(kTimer) skips the timer step when this
    // function fails.
    ozn_TimerStaticQueueDestroy(0);
  }
  return st;
}

// Installed as oznGeneveLog by init_module. Level 0 counts as an error and goes to the throttled
// log; other levels that pass the threshold go to fcLog.
void GeneveLog(int level, const char* fmt, ...) {
  if (fcLogLevel < level) return;
  va_list ap;
  va_start(ap, fmt);
  VLine(level == 0 ? fcLogThrottled : fcLog, level == 0, HXK_OK, "OZN_Geneve", 0, fmt, ap);
  va_end(ap);
}

}  // namespace

// Variadic front for VLine, which takes a va_list so that GeneveLog can share it.
void Log(hxk_LogHandle handle, int level, bool error, HXK_ReturnStatus status, const char* func, int line,
         const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLine(handle, error, status, func, line, fmt, ap);
  va_end(ap);
}

void LogNoHandle(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
  // format again. Text beyond 511 characters is cut off.
  hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s", msg);
}

// Passes on the address HeapAlloc returns to, so that the allocation is tied to the caller and not
// to this wrapper.
void* HeapAlloc(size_t size) { return ozn_HeapZallocWithRA(fcHeap, size, __builtin_return_address(0)); }
void HeapFree(void* p) { ozn_HeapFree(fcHeap, p); }

// Adds n to a counter in the current per-CPU table. Nothing is counted at statsLevel 0 or 1, while
// the cache is disabled, or when no table can be acquired. The index is not checked, so it must
// lie within the counters array.
void CountHere(int index, hxk_uint64 n) {
  if (fcCtx.statsLevel <= 1 || !fcCtx.enabled.load(std::memory_order_acquire)) return;
  void* slot = nullptr;
  FC_FlowCache* t = FC_AcquirePCPUTable(&slot);
  if (t == nullptr) return;
  t->counters[index] += n;
  // Must be given the same slot value that the acquire call filled in; each successful acquire is
  // paired with this release.
  FC_ReleasePCPUTable(t, slot);
}

// Returns HXK_OK for a vswitch, HXK_NOT_SUPPORTED for another class, and the lookup's own status
// if the name cannot be read.
HXK_ReturnStatus PortsetClassIsVswitch(hxk_Portset* ps, const char** cls) {
  const char* name = nullptr;
  HXK_ReturnStatus st = hxk_PortsetGetClassName(ps, &name);
  // Stored before the status check, so the caller's pointer is written even when the lookup fails.
  if (cls) *cls = name;
  if (st != HXK_OK) return st;
  return std::strcmp(name, "vswitch") == 0 ? HXK_OK : HXK_NOT_SUPPORTED;
}

// Gives nullptr both when the slot cannot be read and when it holds zero, so callers need a single
// test.
FC_PortData* FC_GetPortData(hxk_uint32 portID) {
  hxk_uint64 v = 0;
  if (ozn_PortVoltaliteDataGet(portID, kPortVolatileSlot, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<FC_PortData*>(v);
}

void FC_ClearPortData(hxk_uint32 portID) {
  FC_PortData* pd = FC_GetPortData(portID);
  if (pd == nullptr) return;
  // The slot is emptied before the record is freed, so that later lookups no longer find it.
  ozn_PortVoltaliteDataUnset(portID, kPortVolatileSlot);
  // A null next means the record was never linked, and a next pointing to itself means it stands
  // alone. In both cases there are no neighbours to join.
  if (pd->links.next != nullptr && pd->links.next != &pd->links) {
    pd->links.prev->next = pd->links.next;
    pd->links.next->prev = pd->links.prev;
  }
  HeapFree(pd);
  FC_LOG(2, "Cleared portData on port 0x%x, portData :%p\n", portID, static_cast<void*>(pd));
}

}  // namespace ozn::fc

using namespace ozn::fc;

extern "C" {

// Tolerates a null portset, and returns nullptr for it as for a slot that cannot be read.
FC_PortsetData* FC_GetPortsetData(hxk_Portset* ps) {
  hxk_uint64 v = 0;
  if (ps == nullptr || ozn_PortsetVolatileDataGet(ps, 0, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<FC_PortsetData*>(v);
}

FC_SpoofguardHash* FC_PortsetSpoofguardHash(FC_PortsetData* data) { return data ? data->spoofguard : nullptr; }

int init_module(void) {
  // Set first, because the heap, logs, locks and helper are all created with this ID.
  fcModID = hxk_ModuleCurrentID();
  FC_DispatchInit();
  // Advanced before each step is tried, so on failure it names the step that failed and Undo
  // starts with the one before.
  int reached = kHeap;
  HXK_ReturnStatus st = CreateHeap();
  // Returns directly, as no earlier step exists to undo.
  if (st != HXK_OK) return -1;
  reached = kLogs;
  if ((st = CreateLogs()) != HXK_OK) goto fail;
  reached = kLocks;
  if ((st = CreateLocks()) != HXK_OK) goto fail;
  reached = kHelper;
  if ((st = CreateHelper()) != HXK_OK) goto fail;
  reached = kUplinkEvent;
  if ((st = hxk_UplinkEventCBRegister(HXK_UPLINK_EVENT_CONNECT | HXK_UPLINK_EVENT_DISCONNECT, FC_UplinkEventCB,
                                      nullptr, &gUplinkSub)) != HXK_OK) {
    FC_ERR(st, "Failed to register uplink event callback: %s\n", hxk_StatusToString(st));
    goto fail;
  }
  reached = kPortEvents;
  if ((st = Subscribe()) != HXK_OK) goto fail;
  reached = kSwitchEvents;
  if ((st = SubscribeSwitches()) != HXK_OK) goto fail;
  reached = kPktAttr;
  if ((st = FC_PktAttrRegister()) != HXK_OK) goto fail;
  // These two handles are computed from fixed slot numbers, not registered here, so Undo has
  // nothing to release for them.
  vxlanPktAttrHandle = OZN_PKT_ATTR_SLOT_BASE + kCoreOverlaySlot;
  tfPktAttrHandle = OZN_PKT_ATTR_SLOT_BASE + kCoreTraceflowSlot;
  reached = kCharDev;
  if ((st = CharDev_Init()) != HXK_OK) {
    FC_ERR(st, "Char Dev init failed :%s\n", hxk_StatusToString(st));
    goto fail;
  }
  reached = kWorld;
  if ((st = FC_AgeingWorldCreate()) != HXK_OK) {
    FC_ERR(st, "PCPU World Create failed :%s\n", hxk_StatusToString(st));
    goto fail;
  }
  reached = kTimer;
  if ((st = StartTimer()) != HXK_OK) goto fail;
  reached = kRtm;
  if ((st = FC_RtmSubscribe()) != HXK_OK) {
    FC_ERR(st, "Failed to subscribe to RTM events\n");
    goto fail;
  }
  FC_DispatchInit();
  // Hooked up before OZN_GeneveInit, so that anything logged through the hook during that call
  // reaches this module's logs. The options length is read only after it.
  oznGeneveLog = GeneveLog;
  OZN_GeneveInit();
  maxGeneveOptionsLength = OZN_GeneveGetTlrAllOptionsLength();
  FC_LOG(2, "FC module init succeeded\n");
  return 0;
fail:
  Undo(reached);
  return -1;
}

void cleanup_module(void) { Undo(kDone); }

}  // extern "C"
