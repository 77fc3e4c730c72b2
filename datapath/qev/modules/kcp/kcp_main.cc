// The port-control module's frame: parameters, heap, logs, lock domain and
// global lock, the timer queue and its tick, start-up and unload, and the
// liveness of the local control plane.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kcp_int.h"
#include "ozn_heap.h"

// Brings the module up and down and holds the state that its other parts share. Init creates the
// heap, logs, lock domain, global lock and timer queue, then activates the parts built on them; on
// a failure it hands Undo the last step reached. Cleanup first stops the sources of new work and
// then frees what they used. In between, a periodic tick under the global lock ages the liveness
// of the control plane and starts the out-of-sync check, and KCP_HelperPost passes work to a
// helper through a list from which unload can free jobs that did not run.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "",
                HXK_API_NAMESPACE ",com.talvor.switchsecurity#1.0.6.7.15945993,com.talvor.ozn.fc#1.1.6.7.15945993,"
                                  "com.talvor.ozn.core#1.0.6.7.15945993");

namespace ozn::kcp {
HXK_PARAM(KCP_LOG_LEVEL, int, 3, "Default kcp log level");
HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if kcp is loaded for live upgrade");

// Init fills these, and Undo and Cleanup put the invalid or null values back. Both test for those
// values before a destroy, so after a failed create the variable must be reset, as Init does, and
// not keep what the call left in it.
hxk_ModuleID kcpModuleID = 0;
hxk_HeapID kcpHeapID = HXK_INVALID_HEAP_ID;
hxk_LogHandle kcpLogHandle = nullptr;
hxk_LogHandle kcpLogThrotHandle = nullptr;
hxk_LockDomainID kcpLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
hxk_Spinlock kcpGlobalLock = nullptr;

namespace {

constexpr hxk_uint32 kTimerQueue = 1;
// In microseconds: one tick every 5 seconds, the unit behind the tick counts in KCPTimerCB.
constexpr hxk_int64 kTickUs = 5000000;
constexpr hxk_uint32 kMessageQueueAllocSize = 4112;

hxk_Timer kcpTimer = 0;
hxk_uint32 kcpTimerCounter = 0;
hxk_uint32 kcpLCPLiveCounter = 0;
hxk_uint8 kcpLCPLiveState = 0;

// One posted job, linked from before the post until it runs or is dropped. fn does the work on
// arg; drop disposes of arg when fn will not run. Nothing here frees arg otherwise, so fn has to
// deal with it too.
struct HelperJob {
  HelperJob* prev;
  HelperJob* next;
  void (*fn)(void*);
  void (*drop)(void*);
  void* arg;
};
std::mutex helperJobsMu;
// Sentinel of a circular list: it points to itself when the list is empty, so linking and
// unlinking need no null checks. helperJobsMu guards the links.
HelperJob helperJobs{&helperJobs, &helperJobs, nullptr, nullptr, nullptr};

void RunHelperJob(void* a) {
  auto* job = static_cast<HelperJob*>(a);
  {
    // Unlinked before fn runs, so that KCP_HelperDropPending cannot find a job that has already
    // started. The mutex is released before the call, so fn may itself post another job.
    std::lock_guard<std::mutex> lk(helperJobsMu);
    job->prev->next = job->next;
    job->next->prev = job->prev;
  }
  job->fn(job->arg);
  KCP_Free(job);
}

hxk_Name Name(const char* text) {
  hxk_Name n{};
  hxk_NameInitialize(&n, text);
  return n;
}

}  // namespace

// Falls back to the load parameter until Init has registered the log, and again once the handle is
// cleared.
int LogLevel() { return kcpLogHandle ? hxk_LogGetCurrentLogLevel(kcpLogHandle) : KCP_LOG_LEVEL; }

void Log(bool always, bool withCode, HXK_ReturnStatus status, int level, const char* func, int line, const char* fmt,
         ...) {
  char msg[1200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char code[32] = "";
  if (withCode) {
    // The code is the low 16 bits of the status, or 65535 for the generic Linux error. A status of
    // 0xbad0007 gives errorCode="QEV7"; one whose low bits are 0 gets no code text.
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 0xffffu : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  const char* tag = "[ozn@32473 comp=\"ozn-qev\" subcomp=\"kcp\"";
  // Without a handle, before registration or after teardown, the line still goes out through the
  // call that needs no log component.
  if (kcpLogHandle == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s:%d: %s%s]%s", func, line, tag, code, msg);
    return;
  }
  if (always)
    hxk_LogLevel(kcpLogHandle, 0, "%s: %s:%d: %s%s]%s", hxk_LogGetName(kcpLogHandle), func, line, tag, code, msg);
  else
    hxk_LogLevel(kcpLogHandle, level, "%s:%d: %s]%s", func, line, tag, msg);
}

// Runs fn(arg) later on a helper. On success the job belongs to the list and to RunHelperJob, and
// the caller must let go of arg. On a failed allocation or post neither fn nor drop is called, so
// arg stays with the caller.
HXK_ReturnStatus KCP_HelperPost(void (*fn)(void*), void (*drop)(void*), void* arg) {
  auto* job = static_cast<HelperJob*>(KCP_Alloc(sizeof(HelperJob)));
  if (job == nullptr) return HXK_NO_MEMORY;
  job->fn = fn;
  job->drop = drop;
  job->arg = arg;
  {
    // Linked before the post, because the helper may run the job, unlink it and free it before
    // ozn_HelperPostTask returns. For the same reason job is not touched after a successful post.
    std::lock_guard<std::mutex> lk(helperJobsMu);
    job->next = &helperJobs;
    job->prev = helperJobs.prev;
    helperJobs.prev->next = job;
    helperJobs.prev = job;
  }
  ozn_HelperTask task{};
  task.fn = RunHelperJob;
  task.arg = reinterpret_cast<hxk_uint64>(job);
  HXK_ReturnStatus st = ozn_HelperPostTask(1, &task);
  if (st != HXK_OK) {
    {
      std::lock_guard<std::mutex> lk(helperJobsMu);
      job->prev->next = job->next;
      job->next->prev = job->prev;
    }
    KCP_Free(job);
  }
  return st;
}

// Frees the jobs still linked, calling drop in place of fn. drop runs with helperJobsMu held, so
// it must not post a job or otherwise come back to this list.
void KCP_HelperDropPending() {
  std::lock_guard<std::mutex> lk(helperJobsMu);
  for (HelperJob* j = helperJobs.next; j != &helperJobs;) {
    // Read now, because j is freed before the loop moves on.
    HelperJob* next = j->next;
    j->drop(j->arg);
    KCP_Free(j);
    j = next;
  }
  helperJobs.next = helperJobs.prev = &helperJobs;
}

// Passes the return address of its own caller, so that the allocation is attributed to the code
// that asked for it and not to this wrapper.
void* KCP_Alloc(size_t size) { return ozn_HeapZallocWithRA(kcpHeapID, size, __builtin_return_address(0)); }

void KCP_Free(void* p) { ozn_HeapFree(kcpHeapID, p); }

HXK_ReturnStatus KCP_CreateSPLock(const char* name, hxk_LockRank rank, hxk_Spinlock* out) {
  return ozn_HeapLockCreate({kcpModuleID, kcpHeapID, kcpLockDomain}, name, HXK_SPINLOCK, rank, out);
}

// Takes the address of the handle so that it can be nulled: a lock that was not created, or a
// second call, is then a no-op.
void KCP_DestroySPLock(hxk_Spinlock* lock) {
  if (*lock) hxk_SpinlockDestroy(*lock);
  *lock = nullptr;
}

void KCP_ResetLCPLiveCounter() { kcpLCPLiveCounter = 0; }
void KCP_SetLCPLive(hxk_uint8 live) { kcpLCPLiveState = live; }
hxk_uint8 KCP_GetLCPLive() { return kcpLCPLiveState; }

// Milliseconds since the epoch. The widening comes before the multiplication, so the product is
// formed in 64 bits; 12 s and 345678 us give 12345.
hxk_uint64 NowEpochMs() {
  hxk_TimeVal tv{};
  hxk_GetTimeOfDay(&tv);
  return static_cast<hxk_uint64>(tv.sec) * 1000 + static_cast<hxk_uint64>(tv.usec) / 1000;
}

// Copies text that may lack a terminator and fills the rest of dst with zeros, so no old bytes
// remain. width must be at least 1. With width 8, "abc" gives 3 bytes and 5 zeros, and a
// ten-letter text is cut to 7 letters and one zero.
void CopyText(char* dst, const void* src, size_t width) {
  size_t n = strnlen(static_cast<const char*>(src), width);
  if (n >= width) n = width - 1;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, width - n);
}

void KCPTimerCB(void*) {
  GlobalLock();
  // No message from the agent for 15 ticks: the local control plane is gone.
  if (++kcpLCPLiveCounter > 14 && KCP_GetLCPLive()) KCP_SetPSLCPLiveStatus("down");
  // Every twelfth tick, which is once a minute at 5 seconds a tick. The liveness limit above is
  // reached on the fifteenth tick without a reset, after about 75 seconds.
  if (++kcpTimerCounter % 12 == 0) KCP_CPCheckOutOfSync();
  GlobalUnlock();
}

namespace {

// Works out the heap limit from the largest number of objects expected of each size. A new kind of
// object, or a higher count, needs its share here, or allocations may fail once the heap reaches
// its maximum.
HXK_ReturnStatus HeapMaxSize(hxk_uint64* out) {
  // The three record types share one budget of 4096 objects, so it is sized for the largest of
  // them.
  hxk_uint64 records = KCP_VIFAllocSize();
  if (KCP_CIFAllocSize() > records) records = KCP_CIFAllocSize();
  if (sizeof(KCPHxknic) > records) records = sizeof(KCPHxknic);
  const hxk_HeapAllocDesc descs[] = {
      {records, 0, 4096},
      {KCP_ContainerHashTableAllocSize(), 0, 1},
      {kMessageQueueAllocSize, 0, 8192},
      {sizeof(KCPPortset), 0, 16},
      {sizeof(KCPPortsetProp), 0, 16ull * KCP_GetPortsetPropSize()},
      {kMessageQueueAllocSize, 0, 1024},
  };
  return hxk_HeapDetermineMaxSize(descs, sizeof descs / sizeof descs[0], out);
}

// The values follow the order of Init. Undo compares them with >=, so a new step must be inserted
// at the place where Init performs it.
enum Step {
  kStepHeap = 1,
  kStepLogs,
  kStepDomain,
  kStepLock,
  kStepTimerQueue,
  kStepVIF,
  kStepVSwitch,
  kStepContainer,
  kStepCP,
  kStepSHA,
  kStepCharDev,
  kStepTimer,
  kStepRtm,
};

// Takes back the steps up to and including reached, newest first, so that nothing is destroyed
// while a later step still depends on it. The timer goes first because its callback uses the lists
// and the lock released below.
void Undo(int reached) {
  if (reached >= kStepTimer && kcpTimer) {
    ozn_TimerCancel(kcpTimer, HXK_TRUE);
    kcpTimer = 0;
  }
  if (reached >= kStepCharDev) KCP_CharDevCleanup();
  if (reached >= kStepSHA) KCP_SHADeactivate();
  if (reached >= kStepCP) KCP_CPDeactivate();
  if (reached >= kStepContainer) KCP_ContainerDeactivate();
  if (reached >= kStepVSwitch) KCP_UnregisterVSwitchEvent();
  if (reached >= kStepVIF) KCP_VIFDeactivate();
  if (reached >= kStepTimerQueue) ozn_TimerStaticQueueDestroy(kTimerQueue);
  if (reached >= kStepLock) KCP_DestroySPLock(&kcpGlobalLock);
  if (reached >= kStepDomain && kcpLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) {
    hxk_LockDomainDestroy(kcpLockDomain);
    kcpLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  }
  if (reached >= kStepLogs) {
    if (kcpLogThrotHandle) hxk_LogUnregister(kcpLogThrotHandle);
    if (kcpLogHandle) hxk_LogUnregister(kcpLogHandle);
    kcpLogThrotHandle = kcpLogHandle = nullptr;
  }
  if (reached >= kStepHeap && kcpHeapID) {
    hxk_HeapDestroy(kcpHeapID);
    kcpHeapID = HXK_INVALID_HEAP_ID;
  }
}

int Init() {
  kcpModuleID = hxk_ModuleCurrentID();
  hxk_uint64 max = 0;
  HXK_ReturnStatus st = HeapMaxSize(&max);
  if (st != HXK_OK) {
    KCP_ERR(st, "KCP - heap size calculation failed: %s", hxk_StatusToString(st));
    return -1;
  }
  KCP_INFO("KCP Build: %u - heap max size: %lu", OZN_BUILD_NUMBER, static_cast<unsigned long>(max));
  hxk_HeapCreateProps hp{};
  hp.name = Name("kcp");
  hp.moduleID = kcpModuleID;
  hp.initial = 0x20000;
  hp.max = max;
  if ((st = hxk_HeapCreate(&hp, &kcpHeapID)) != HXK_OK) {
    KCP_ERR(st, "KCP - failed to create heap : %s", hxk_StatusToString(st));
    kcpHeapID = HXK_INVALID_HEAP_ID;
    return -1;
  }
  hxk_ModuleSetHeapID(kcpModuleID, kcpHeapID);

  hxk_LogProps lp{};
  lp.name = Name("kcp");
  lp.moduleID = kcpModuleID;
  lp.heapID = kcpHeapID;
  lp.defaultLevel = KCP_LOG_LEVEL;
  if (hxk_LogRegister(&lp, &kcpLogHandle) != HXK_OK) {
    kcpLogHandle = nullptr;
    Undo(kStepHeap);
    return -1;
  }
  hxk_LogThrottleProps throttle{HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
  lp.name = Name("kcp_throt");
  lp.throttle = &throttle;
  if (hxk_LogRegister(&lp, &kcpLogThrotHandle) != HXK_OK) {
    kcpLogThrotHandle = nullptr;
    // The first log is registered and the second is not; kStepLogs covers both cases, since Undo
    // skips a null handle.
    Undo(kStepLogs);
    return -1;
  }
  hxk_Name domain = Name("kcp_throt");
  if ((st = hxk_LockDomainCreate(kcpModuleID, kcpHeapID, &domain, &kcpLockDomain)) != HXK_OK) {
    KCP_ERR(st, "Failed to allocate module lock class : %s", hxk_StatusToString(st));
    kcpLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    Undo(kStepLogs);
    return -1;
  }
  if ((st = KCP_CreateSPLock("kcp", 2, &kcpGlobalLock)) != HXK_OK) {
    KCP_ERR(st, "Failed to create module lock : %s", hxk_StatusToString(st));
    kcpGlobalLock = nullptr;
    Undo(kStepDomain);
    return -1;
  }
  if ((st = ozn_TimerStaticQueueCreate("TIMER_KCP_QUEUE", 0, kTimerQueue)) != HXK_OK) {
    KCP_ERR(st, "Failed to create timer queue : %s", hxk_StatusToString(st));
    Undo(kStepLock);
    return -1;
  }
  if (KCP_VIFActivate() != HXK_OK) {
    Undo(kStepTimerQueue);
    return -1;
  }
  if (KCP_RegisterVSwitchEvent() != HXK_OK) {
    Undo(kStepVIF);
    return -1;
  }
  if (KCP_ContainerActivate() != HXK_OK) {
    Undo(kStepVSwitch);
    return -1;
  }
  if (KCP_CPActivate() != HXK_OK) {
    Undo(kStepContainer);
    return -1;
  }
  if (KCP_SHAActivate() != HXK_OK) {
    Undo(kStepCP);
    return -1;
  }
  if ((st = KCP_CharDevInit()) != HXK_OK) {
    KCP_ERR(st, "Failed to initialize char dev : %s", hxk_StatusToString(st));
    Undo(kStepSHA);
    return -1;
  }
  // Scheduled after the activations above, since a tick may call into them. The record names no
  // lock domain or rank, and KCPTimerCB takes the global lock itself.
  ozn_TimerRecord tr{};
  tr.queue = kTimerQueue;
  tr.callback = KCPTimerCB;
  tr.arg = 0;
  tr.timeoutUs = kTickUs;
  tr.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  tr.rank = HXK_LOCK_RANK_NONE;
  if ((st = ozn_TimerSchedulePeriodic(&tr, &kcpTimer)) != HXK_OK) {
    KCP_ERR(st, "Failed to add timer : %s", hxk_StatusToString(st));
    kcpTimer = 0;
    Undo(kStepCharDev);
    return -1;
  }
  if ((st = KCP_RtmSubscribe()) != HXK_OK) {
    KCP_ERR(st, "Failed to subscribe to RTM events : %s", hxk_StatusToString(st));
    Undo(kStepTimer);
    return -1;
  }
  KCP_INFO("KCP isLiveUpgrade %s", isLiveUpgrade ? "true" : "false");
  return 0;
}

// Unload cannot be refused, so a failing step is logged and the teardown goes on. Events, timer
// and char device are stopped first so that they bring in no new work while the lists are being
// freed.
void Cleanup() {
  KCP_INFO("Starting cleanup");
  KCP_RtmUnsubscribe();
  if (kcpTimer) {
    // Waits for a tick still running: it walks the lists freed below.
    HXK_ReturnStatus st = ozn_TimerCancel(kcpTimer, HXK_TRUE);
    if (st != HXK_OK) KCP_ERR(st, "Failed to cancel timer callback : %s", hxk_StatusToString(st));
    kcpTimer = 0;
  }
  HXK_ReturnStatus st = KCP_CharDevCleanup();
  if (st != HXK_OK) KCP_ERR(st, "Failed to unregister char dev : %s", hxk_StatusToString(st));
  // The deferred switch property writes of this module run there; what
  // never ran is freed here.
  ozn_HelperClearPendingTasks(1);
  // Comes after the helper queue has been cleared, because RunHelperJob would otherwise use job
  // records freed here.
  KCP_HelperDropPending();
  KCP_CPDeactivate();
  KCP_SHADeactivate();
  KCP_UnregisterVSwitchEvent();
  KCP_ContainerDeactivate();
  KCP_VIFDeactivate();
  ozn_TimerStaticQueueDestroy(kTimerQueue);
  KCP_DestroySPLock(&kcpGlobalLock);
  if (kcpLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) {
    hxk_LockDomainDestroy(kcpLockDomain);
    kcpLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  }
  if (kcpLogHandle && (st = hxk_LogUnregister(kcpLogHandle)) != HXK_OK)
    KCP_ERR(st, "KCP - failed to unregister log handle : %s", hxk_StatusToString(st));
  kcpLogHandle = nullptr;
  if (kcpLogThrotHandle && (st = hxk_LogUnregister(kcpLogThrotHandle)) != HXK_OK)
    KCP_ERR(st, "KCP - failed to unregister throttle log handle : %s", hxk_StatusToString(st));
  kcpLogThrotHandle = nullptr;
  // Deferred frees of container entries run before their heap goes.
  OZN_RCUDomainBarrier();
  // The heap goes last, as job records, the lock, the lock domain and the logs were all created
  // with it.
  if (kcpHeapID) hxk_HeapDestroy(kcpHeapID);
  kcpHeapID = HXK_INVALID_HEAP_ID;
}

}  // namespace
}  // namespace ozn::kcp

extern "C" {
int init_module(void) { return ozn::kcp::Init(); }
void cleanup_module(void) { ozn::kcp::Cleanup(); }
}
