// The latency module's frame: sizes by host memory, start-up and unload of
// the module-wide objects, logging and heap helpers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lat_int.h"
#include "ozn_heap.h"

#define LAT_BUILD "15945993"
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-" LAT_BUILD, "release", "Proprietary", "",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7." LAT_BUILD ",com.talvor.ozn.fc#1.1.6.7." LAT_BUILD);

namespace ozn::latency {

hxk_ModuleID latModuleID = 0;
hxk_NCSClient latNcs = 0;
hxk_HeapID latHeap = HXK_INVALID_HEAP_ID;
hxk_Slab latSlab = nullptr;
hxk_LogHandle latLogHandle = nullptr;
hxk_LogHandle latLogThrottled = nullptr;
hxk_TimerQueue latTimerQueue = nullptr;
hxk_LockDomainID latLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
ozn_LockCreateRecord latLockModProp = {HXK_INVALID_LOCK_DOMAIN_ID, static_cast<hxk_ModuleID>(-1), HXK_INVALID_HEAP_ID};
ozn_RCUCallID latRcuDeferredCallID = OZN_RCU_CALL_NONE;
std::atomic<uint16_t> latActivatedPortset{0};
const LatScale* latScale = nullptr;

namespace {

constexpr const char* kName = "oznt-latency";
const LatScale kScales[] = {{32, 8192, 24576, 2048, 8192},
                            {64, 16384, 49152, 2048, 8192},
                            {256, 32768, 98304, 4096, 16384},
                            {~0ull, 65536, 196608, 8192, 32768}};

bool gEventRegistered = false, gPropDone = false, gDevDone = false;

void Unlevelled(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Unlevelled(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s", msg);
}

void LAT_LogUnregister(hxk_LogHandle* handle) {
  if (*handle == nullptr) return;
  char name[64];
  hxk_Strlcpy(name, hxk_LogGetName(*handle), sizeof name);
  HXK_ReturnStatus st = hxk_LogUnregister(*handle);
  if (st != HXK_OK) {
    if (latLogHandle && latLogHandle != *handle)
      hxk_LogLevel(latLogHandle, 1, "%s: Failed to unregister log handle '%s' : %s\n", hxk_LogGetName(latLogHandle),
                   name, LAT_STATUS(st));
    return;
  }
  *handle = nullptr;
}

void Stop() {
  LAT_DestroyLatencyData();
  if (gDevDone) LAT_DevCleanup();
  gDevDone = false;
  if (gPropDone) LAT_ZVPropCleanup();
  gPropDone = false;
  if (latRcuDeferredCallID != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(latRcuDeferredCallID);
  latRcuDeferredCallID = OZN_RCU_CALL_NONE;
  if (latLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(latLockDomain);
  latLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  latLockModProp = {HXK_INVALID_LOCK_DOMAIN_ID, static_cast<hxk_ModuleID>(-1), HXK_INVALID_HEAP_ID};
  if (latTimerQueue) hxk_TimerQueueDestroy(latTimerQueue);
  latTimerQueue = nullptr;
  LAT_LogUnregister(&latLogThrottled);
  LAT_LogUnregister(&latLogHandle);
  if (gEventRegistered) hxk_NetEventUnregister(LAT_VIF_UPDATE_EVENT);
  gEventRegistered = false;
  OZN_RCUDomainBarrier();
  if (latSlab) hxk_SlabDestroy(latSlab);
  latSlab = nullptr;
  if (latHeap != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(latHeap);
  latHeap = HXK_INVALID_HEAP_ID;
  if (latNcs) hxk_NCSUnregisterClient(latNcs);
  latNcs = 0;
}

HXK_ReturnStatus LATInit() {
  HXK_ReturnStatus st;
  latModuleID = hxk_ModuleCurrentID();
  uint64_t gib = hxk_MachMemMaxAddr() >> 30;
  for (const LatScale& s : kScales) {
    latScale = &s;
    if (s.memGiB >= gib) break;
  }
  auto fail = [&](const char* fmt, HXK_ReturnStatus s) {
    Unlevelled(fmt, LAT_STATUS(s));
    Stop();
    return HXK_ReturnStatus{HXK_FAILURE};
  };
  hxk_NCSClientProps ncs{latModuleID, kName, HXK_NCS_TYPE_PORTSET, nullptr};
  if ((st = hxk_NCSRegisterClient(&ncs, &latNcs)) != HXK_OK)
    return fail("oznt-latency: Failed to register NCS client [%s]\n", st);

  const uint64_t lock = hxk_SpinlockAllocSize(HXK_SPINLOCK);
  const hxk_HeapAllocDesc descs[] = {
      {sizeof(LatSwitchData) > 80 ? sizeof(LatSwitchData) : 80, 0, 32},
      {sizeof(LatPortData) > 96 ? sizeof(LatPortData) : 96, 0, 4096},
      {128, 64, 4096},
      {64, 64, 32},
      {17, 0, 4096},
      {48 + uint64_t{latScale->flowBuckets} * (32 + lock), 0, 32},
      {sizeof(LatAgingData) > 56 ? sizeof(LatAgingData) : 56, 0, 4096},
      {48 + uint64_t{latScale->dataBuckets} * 24, 0, hxk_MaxSupportedPCPUs()},
      {4ull << 20, 0, 1},
      // the two slabs draw from this heap too
      {sizeof(LatFlowRecord), 64, latScale->flowMax},
      {96, 64, latScale->dataMax},
  };
  uint64_t max = 0;
  if ((st = hxk_HeapDetermineMaxSize(descs, sizeof descs / sizeof descs[0], &max)) != HXK_OK)
    return fail("oznt-latency: Failed to determine max heap size [%s]\n", st);
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, kName);
  hp.moduleID = latModuleID;
  hp.initial = 4096;
  hp.max = max;
  if ((st = hxk_HeapCreate(&hp, &latHeap)) != HXK_OK) {
    latHeap = HXK_INVALID_HEAP_ID;
    return fail("oznt-latency: Failed to create heap [%s]\n", st);
  }
  hxk_ModuleSetHeapID(latModuleID, latHeap);

  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "oznt-latency_flow");
  sp.moduleID = latModuleID;
  sp.heapID = latHeap;
  sp.objSize = sizeof(LatFlowRecord);
  sp.alignment = 64;
  sp.minObjects = 32;
  sp.maxObjects = latScale->flowMax;
  if ((st = hxk_SlabCreate(&sp, &latSlab)) != HXK_OK) {
    latSlab = nullptr;
    return fail("oznt-latency: Failed to create fast slab [%s]\n", st);
  }

  st = hxk_NetEventRegister(LAT_VIF_UPDATE_EVENT);
  if (st != HXK_OK && st != HXK_EXISTS) return fail("oznt-latency: Failed to register event [%s]\n", st);
  gEventRegistered = st == HXK_OK;  // another module's registration stays its own

  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, kName);
  lp.moduleID = latModuleID;
  lp.heapID = latHeap;
  lp.defaultLevel = 1;  // failures are level 1
  if ((st = hxk_LogRegister(&lp, &latLogHandle)) != HXK_OK) {
    latLogHandle = nullptr;
    return fail("oznt-latency: Failed to register log handler [%s]\n", st);
  }
  hxk_NameInitialize(&lp.name, "oznt-latency_throt");
  const hxk_LogThrottleProps throttle{HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
  lp.throttle = &throttle;
  if ((st = hxk_LogRegister(&lp, &latLogThrottled)) != HXK_OK) {
    latLogThrottled = nullptr;
    return fail("oznt-latency: Failed to register throttle log handler[%s]\n", st);
  }

  hxk_TimerQueueCreateProps tp{};
  hxk_NameInitialize(&tp.name, "oznt-latency_timer");
  tp.moduleID = latModuleID;
  tp.heapID = latHeap;
  if ((st = hxk_TimerQueueCreate(&tp, &latTimerQueue)) != HXK_OK) {
    latTimerQueue = nullptr;
    return fail("oznt-latency: Failed to create timer queue [%s]\n", st);
  }

  hxk_Name dn;
  hxk_NameInitialize(&dn, "oznt-latency_domain");
  if ((st = hxk_LockDomainCreate(latModuleID, latHeap, &dn, &latLockDomain)) != HXK_OK) {
    latLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    return fail("oznt-latency: Failed to create lock domain [%s]\n", st);
  }
  latLockModProp = {latLockDomain, latModuleID, latHeap};

  if ((st = OZN_RCUDeferredCallRegister(latModuleID, LATFreeFlowRecordRcuCB, &latRcuDeferredCallID)) != HXK_OK) {
    latRcuDeferredCallID = OZN_RCU_CALL_NONE;
    return fail("oznt-latency: Failed to register the deferred call [%s]\n", st);
  }
  if ((st = LAT_ZVPropInit()) != HXK_OK) return fail("oznt-latency: Failed to initialize gNS properties [%s]\n", st);
  gPropDone = true;
  if ((st = LAT_DevInit()) != HXK_OK) return fail("oznt-latency: Failed to init character device [%s]\n", st);
  gDevDone = true;
  if ((st = LAT_InitLatencyData()) != HXK_OK) return fail("oznt-latency: Failed to init latency data [%s]\n", st);
  return HXK_OK;
}

}  // namespace

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(msg);
  if (n > 0 && msg[n - 1] == '\n') msg[n - 1] = '\0';
  if (latLogHandle == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s:%d: %s", func, line, msg);
    return;
  }
  char code[32] = "";
  if (failure) {
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
    if (low != 0) {
      std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
    } else if (hxk_LogGetCurrentLogLevel(latLogHandle) <= 0) {
      return;
    }
  }
  hxk_LogLevel(latLogHandle, failure ? 1 : level, "%s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"latency%s\"%s]%s\n",
               func, line, "", code, msg);
}

void LogThrottled(HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  if (latLogThrottled == nullptr) return;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(msg);
  if (n > 0 && msg[n - 1] == '\n') msg[n - 1] = '\0';
  char code[32] = "";
  unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
  if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  hxk_LogLevel(latLogThrottled, 1, "%s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"latency\"%s]%s\n", func, line, code,
               msg);
}

int LogLevel() { return latLogHandle ? hxk_LogGetCurrentLogLevel(latLogHandle) : 0; }

void* LAT_HeapAlloc(size_t size) { return ozn_HeapZallocWithRA(latHeap, size, __builtin_return_address(0)); }

void* LAT_HeapAlign(size_t size) { return ozn_HeapZalignWithRA(latHeap, size, 64, __builtin_return_address(0)); }

void LAT_HeapFree(void* block) { ozn_HeapFree(latHeap, block); }

HXK_ReturnStatus LockCreate(const char* name, hxk_LockRank rank, bool rw, ozn_Spinlock* out) {
  return rw ? ozn_SpinlockCreateRW(name, rank, &latLockModProp, out)
            : ozn_SpinlockCreate(name, rank, &latLockModProp, out);
}

void UseInc() { hxk_ModuleIncUseCount(latModuleID); }
void UseDec() { hxk_ModuleDecUseCount(latModuleID); }

}  // namespace ozn::latency

using namespace ozn::latency;

extern "C" {

HXK_EXPORT int init_module(void) {
  if (LATInit() != HXK_OK) {
    Unlevelled("oznt-latency: initialization failed\n");
    return -1;
  }
  return 0;
}

HXK_EXPORT void cleanup_module(void) { Stop(); }

}  // extern "C"
