// The core module: identity, heap, log form, lock domain and helpers, build
// number, CRC32-C tables, the core's events, load and unload.
#include <cpuid.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core_int.h"
#include "ozn_heap.h"

// Load brings the module up in dependency order and leaves each result in the globals below, which
// the later steps and the other services read. Unload walks the same order backwards and also
// cleans up after a Load that stopped half way, so the sentinel values in those globals decide
// what it destroys. Log and LogShort share WriteLine, which falls back to an unlevelled line while
// there is no log handle. Internal and exported lock calls both end in CreateLock and DestroyLock.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary",
                "com.talvor.ozn.core#1.0.6.7.15945993", HXK_API_NAMESPACE);
HXK_PARAM(LogLevel, int, 3, "Initial log level (Default: coreLogLevel)");

extern "C" {
HXK_EXPORT hxk_uint32 OZN_BUILD_NUMBER = 15945993;
HXK_EXPORT hxk_uint64 oznMonotonicCounterFrequency = 0;
// Entry [k][i] is the CRC state for byte i followed by k zero bytes, so eight lookups can be XORed
// to take in eight bytes at once.
HXK_EXPORT hxk_uint32 gCrc32SlicingTable[8][256];
// This table and crc32Shift170 stay all zero on a CPU without SSE4.2, so they may be used only
// when ozn_Crc32InstructionsSupported is 1.
HXK_EXPORT hxk_uint32 crc32Shift21[4][256];
HXK_EXPORT hxk_uint32 crc32Shift170[4][256];
HXK_EXPORT hxk_uint8 ozn_Crc32InstructionsSupported = 0;
HXK_EXPORT hxk_uint8 ozn_Crc32IsInitialized = 0;
}

namespace ozn::core {

hxk_ModuleID gModuleID = 0;
char gModuleName[33] = "oznt-core";
hxk_HeapID gHeap = HXK_INVALID_HEAP_ID;
hxk_LogHandle gLog = nullptr;
int gLogLevel = 3;
hxk_LockDomainID gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;

namespace {

// Built by RegisterEvents, because the name ends in the build number, and read again by
// UnregisterEvents. The longer prefix has 34 characters, so with up to 10 digits and the
// terminator it needs 45 of the 64 bytes.
char gEventVswitchActivate[64];
char gEventVswitchDeactivate[64];
constexpr const char* kEventRtmClient = "com.talvor.ozn.rtm.client";
constexpr const char* kEventSpfConnect = "com.talvor.ozn.spf.spfport.connect";
constexpr const char* kEventPreDualLoad = "com.talvor.ozn.rtm.predualload";

hxk_Name MakeName(const char* text) {
  hxk_Name n{};
  hxk_NameInitialize(&n, text);
  return n;
}

// Writes out only on success, so after a failure the caller's handle keeps the value it had.
HXK_ReturnStatus CreateLock(const char* name, hxk_LockRank rank, hxk_uint32 type, const ozn_LockCreateRecord& r,
                            ozn_Spinlock* out) {
  hxk_Spinlock lock = nullptr;
  HXK_ReturnStatus st = ozn_HeapLockCreate({r.moduleID, r.heap, r.domain}, name, type, rank, &lock);
  if (st == HXK_OK) *out = reinterpret_cast<ozn_Spinlock>(lock);
  return st;
}

}  // namespace

namespace {

// The full form names the log handle and writes failures at the handle's
// current level (so always); the short form of the multicast service drops
// the name and the blank before the bracket and writes failures at level 0.
void WriteLine(bool short_form, int level, bool failure, HXK_ReturnStatus status, const char* func, int line,
               const char* fmt, va_list ap) {
  char msg[1024];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (gLog == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "oznt-core: %s:%d: %s", func, line, msg);
    return;
  }
  char code[32] = "";
  if (failure) {
    // The low 16 bits make the number: a status of 0x10007 gives errorCode="QEV7". The generic
    // Linux error is given 65535 instead, and a status whose low half is 0 gets no errorCode.
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  if (short_form) {
    hxk_LogLevel(gLog, failure ? 0 : level, "%s:%d:[ozn@32473 comp=\"ozn-qev\" subcomp=\"core\"%s]%s\n", func,
                 line, code, msg);
  } else {
    int at = failure ? hxk_LogGetCurrentLogLevel(gLog) : level;
    hxk_LogLevel(gLog, at, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"core\"%s]%s\n",
                 hxk_LogGetName(gLog), func, line, code, msg);
  }
}

}  // namespace

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLine(false, level, failure, status, func, line, fmt, ap);
  va_end(ap);
}

void LogShort(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLine(true, level, failure, status, func, line, fmt, ap);
  va_end(ap);
}

// Hands on its own caller's return address, so the heap sees the service that asked and not this
// wrapper.
void* Alloc(hxk_HeapID heap, size_t size) { return ozn_HeapZallocWithRA(heap, size, __builtin_return_address(0)); }

void* Align(hxk_HeapID heap, size_t size) {
  return hxk_HeapAlignWithRA(heap, size, 64, __builtin_return_address(0));
}

void Free(hxk_HeapID heap, void* block) { ozn_HeapFree(heap, block); }

HXK_ReturnStatus CreateSPLock(const char* name, hxk_LockRank rank, ozn_Spinlock* out) {
  return CreateLock(name, rank, HXK_SPINLOCK, {gLockDomain, gModuleID, gHeap}, out);
}

HXK_ReturnStatus CreateRWLock(const char* name, hxk_LockRank rank, ozn_Spinlock* out) {
  return CreateLock(name, rank, HXK_SPINLOCK_RW, {gLockDomain, gModuleID, gHeap}, out);
}

// Resetting the handle makes a second call do nothing. A clean-up may therefore run on a lock that
// was never created, as long as its handle started as OZN_INVALID_LOCK.
void DestroyLock(ozn_Spinlock* lock) {
  if (lock == nullptr || *lock == OZN_INVALID_LOCK) return;
  hxk_SpinlockDestroy(L(*lock));
  *lock = OZN_INVALID_LOCK;
}

namespace {

void BuildCrcTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shifts, lowest bit first, with the bit-reversed CRC32-C polynomial. For i = 128 seven
    // shifts leave 1 and the eighth yields the polynomial itself, so entry 128 is 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    gCrc32SlicingTable[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t prev = gCrc32SlicingTable[k - 1][i];
      // One more table step with a zero byte: the low byte picks the correction and the rest moves
      // down.
      gCrc32SlicingTable[k][i] = (prev >> 8) ^ gCrc32SlicingTable[0][prev & 0xff];
    }
  unsigned a, b, c, d;
  // Bit 20 of ECX in CPUID leaf 1 reports SSE4.2, which brings the crc32 instruction. __get_cpuid
  // returns 0 when the leaf is missing, and c is then not read.
  bool sse42 = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 20));
  if (sse42) {
    // The state after n zero quadwords, computed bytewise: the 64-bit crc32
    // instruction over a zero quadword equals eight table steps.
    auto zeros = [](uint32_t state, int quads) {
      for (int q = 0; q < quads * 8; ++q) state = gCrc32SlicingTable[0][state & 0xff] ^ (state >> 8);
      return state;
    };
    for (int k = 0; k < 4; ++k)
      for (uint32_t n = 0; n < 256; ++n) {
        // A CRC state advances linearly over zeros, so XORing one lookup for each of its four
        // bytes moves a whole state on. The first table skips 21 quadwords, or 168 bytes, and the
        // second 170 quadwords, or 1360 bytes.
        crc32Shift21[k][n] = zeros(n << (8 * k), 21);
        crc32Shift170[k][n] = zeros(n << (8 * k), 170);
      }
    ozn_Crc32InstructionsSupported = 1;
  }
  ozn_Crc32IsInitialized = 1;
}

// Stops at the first failure and leaves the events registered so far in place; Load passes the
// status up and Unload takes them out.
HXK_ReturnStatus RegisterEvents() {
  HXK_ReturnStatus st;
  std::snprintf(gEventVswitchActivate, sizeof gEventVswitchActivate, "com.talvor.ozn.vswitch.activate.%u",
                OZN_BUILD_NUMBER);
  std::snprintf(gEventVswitchDeactivate, sizeof gEventVswitchDeactivate, "com.talvor.ozn.vswitch.deactivate.%u",
                OZN_BUILD_NUMBER);
  if ((st = hxk_NetEventRegister(kEventRtmClient)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to register event com.talvor.ozn.rtm.client: %s\n",
                   hxk_StatusToString(st));
    return st;
  }
  if ((st = hxk_NetEventRegister(kEventSpfConnect)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to register event com.talvor.ozn.spf.spfport.connect: %s\n",
                   hxk_StatusToString(st));
    return st;
  }
  for (const char* name : {gEventVswitchActivate, gEventVswitchDeactivate}) {
    if ((st = hxk_NetEventRegister(name)) != HXK_OK) {
      hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to register event %s : %s\n", name, hxk_StatusToString(st));
      return st;
    }
  }
  if ((st = hxk_NetEventRegister(kEventPreDualLoad)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to register event %s: %s\n", kEventPreDualLoad,
                   hxk_StatusToString(st));
    return st;
  }
  return HXK_OK;
}

// Goes through the events in the reverse of their registration order and carries on after a
// failure, so one that cannot be unregistered does not hold up the others.
void UnregisterEvents() {
  HXK_ReturnStatus st;
  for (const char* name : {kEventPreDualLoad, static_cast<const char*>(gEventVswitchDeactivate),
                           static_cast<const char*>(gEventVswitchActivate)}) {
    if ((st = hxk_NetEventUnregister(name)) != HXK_OK)
      hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to unregister event %s : %s\n", name, hxk_StatusToString(st));
  }
  if ((st = hxk_NetEventUnregister(kEventSpfConnect)) != HXK_OK)
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to unregister event com.talvor.ozn.spf.spfport.connect: %s\n",
                   hxk_StatusToString(st));
  if ((st = hxk_NetEventUnregister(kEventRtmClient)) != HXK_OK)
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to unregister event com.talvor.ozn.rtm.client: %s\n",
                   hxk_StatusToString(st));
}

// The services go before the lock domain that their locks belong to, and the heap goes last
// because the lock domain and the log handle were created with it. After a failed Load this also
// calls clean-ups whose set-up never ran, so each of them must accept that.
void Unload() {
  ChannelsCleanup();
  UnregisterEvents();
  HelpersCleanup();
  AttrCleanup();
  RanksCleanup();
  McastCleanup();
  DeferredCleanup();
  PortDataCleanup();
  if (gLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) {
    hxk_LockDomainDestroy(gLockDomain);
    gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  }
  if (gLog != nullptr) {
    std::string name = hxk_LogGetName(gLog);
    hxk_LogHandle log = gLog;
    gLog = nullptr;  // lines from here on go out unlevelled
    HXK_ReturnStatus st = hxk_LogUnregister(log);
    if (st != HXK_OK) {
      // Put back only while CORE_FAIL writes its levelled line, then cleared so that later lines
      // take the plain path.
      gLog = log;
      CORE_FAIL(st, "Failed to unregister log handle '%s': %s", name.c_str(), hxk_StatusToString(st));
      gLog = nullptr;
    }
  }
  if (gHeap != HXK_INVALID_HEAP_ID) {
    // The module must let go of the heap before the heap is destroyed.
    hxk_ModuleSetHeapID(gModuleID, HXK_INVALID_HEAP_ID);
    hxk_HeapDestroy(gHeap);
    gHeap = HXK_INVALID_HEAP_ID;
  }
}

// Returns at the first failure without undoing the earlier steps; init_module does that through
// Unload.
HXK_ReturnStatus Load() {
  HXK_ReturnStatus st;
  gModuleID = hxk_ModuleCurrentID();
  hxk_ModuleGetName(gModuleID, gModuleName, sizeof gModuleName);
  gLogLevel = LogLevel;

  // 1. Heap, sized from the services' allocation descriptors.
  hxk_HeapAllocDesc descs[10] = {
      {hxk_RCUDomainAllocSize(), hxk_RCUDomainAlignment(), 1},
      {hxk_LockDomainAllocSize(), 0, 1},
      {hxk_WorldCreateAllocSize(), 0, 1},
      {hxk_SpinlockAllocSize(HXK_SPINLOCK), 0, 1},
      {208, 0, 1048576},
      {24, 0, 256},
      {ChannelAllocSize(), 0, 5},
      {17203, 0, 1},
      {hxk_SpinlockAllocSize(HXK_SPINLOCK_RW), 0, 1},
      {hxk_SpinlockAllocSize(HXK_SPINLOCK_RW) + 295112, 0, 16},
  };
  hxk_uint64 max = 0;
  // The count must match the rows above. A new allocation in a service needs its own row, or a
  // larger count in an existing one, or the heap's maximum will not allow for it.
  st = hxk_HeapDetermineMaxSize(descs, 10, &max);
  if (st == HXK_OK) {
    hxk_HeapCreateProps props{};
    props.name = MakeName(gModuleName);
    props.moduleID = gModuleID;
    props.max = max;
    st = hxk_HeapCreate(&props, &gHeap);
  }
  if (st != HXK_OK) {
    gHeap = HXK_INVALID_HEAP_ID;
    CORE_FAIL(st, "Failed to create heap: %s", hxk_StatusToString(st));
    return st;
  }
  // 2. Module heap and log handle.
  hxk_ModuleSetHeapID(gModuleID, gHeap);
  hxk_LogProps log{};
  log.name = MakeName(gModuleName);
  log.moduleID = gModuleID;
  log.heapID = gHeap;
  log.defaultLevel = gLogLevel;
  if ((st = hxk_LogRegister(&log, &gLog)) != HXK_OK) {
    gLog = nullptr;
    CORE_FAIL(st, "Failed to register log handle: %s", hxk_StatusToString(st));
    return st;
  }
  // 3. Lock domain.
  hxk_Name dn = MakeName("oznLockDomain");
  if ((st = hxk_LockDomainCreate(gModuleID, gHeap, &dn, &gLockDomain)) != HXK_OK) {
    gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    CORE_FAIL(st, "Failed to create lock domain: %s", hxk_StatusToString(st));
    return st;
  }
  // 4-9. Services.
  if ((st = PortDataInit()) != HXK_OK) return st;
  if ((st = DeferredInit()) != HXK_OK) return st;
  if ((st = McastInit()) != HXK_OK) return st;
  if ((st = RanksInit()) != HXK_OK) return st;
  if ((st = AttrInit()) != HXK_OK) return st;
  HelpersInit();
  // 10. Events the other modules post and subscribe to.
  if ((st = RegisterEvents()) != HXK_OK) return st;
  // 11-13.
  BuildCrcTables();
  if ((st = ChannelsInit()) != HXK_OK) return st;
  oznMonotonicCounterFrequency = hxk_GetMonotonicCounterFrequency();
  return HXK_OK;
}

}  // namespace
}  // namespace ozn::core

using namespace ozn::core;

extern "C" {

int init_module(void) {
  if (Load() == HXK_OK) return 0;
  Unload();
  return -1;
}

void cleanup_module(void) { Unload(); }

hxk_LockDomainID OZN_LockGetDomainID(void) { return gLockDomain; }

// Creates a spinlock for another module from that module's own record. A rank of 0 is refused like
// a null pointer, and out is untouched unless HXK_OK is returned.
HXK_ReturnStatus ozn_SpinlockCreate(const char* name, hxk_LockRank rank, const ozn_LockCreateRecord* record,
                                    ozn_Spinlock* out) {
  if (name == nullptr || rank == 0 || record == nullptr || out == nullptr) {
    CORE_FAIL(HXK_BAD_PARAM, "invalid spinlock parameters: %s", name ? name : "(null)");
    return HXK_BAD_PARAM;
  }
  HXK_ReturnStatus st = CreateLock(name, rank, HXK_SPINLOCK, *record, out);
  if (st != HXK_OK) CORE_FAIL(st, "falied creating spinlock %s", name);
  return st;
}

HXK_ReturnStatus ozn_SpinlockCreateRW(const char* name, hxk_LockRank rank, const ozn_LockCreateRecord* record,
                                      ozn_Spinlock* out) {
  if (name == nullptr || rank == 0 || record == nullptr || out == nullptr) {
    CORE_FAIL(HXK_BAD_PARAM, "invalid spinlock_rw parameters: %s", name ? name : "(null)");
    return HXK_BAD_PARAM;
  }
  HXK_ReturnStatus st = CreateLock(name, rank, HXK_SPINLOCK_RW, *record, out);
  if (st != HXK_OK) CORE_FAIL(st, "falied creating spinlock %s", name);
  return st;
}

// DestroyLock passes over an invalid handle in silence; here it is logged, so destroying the same
// variable twice leaves a line the second time.
void ozn_SpinlockDestroy(ozn_Spinlock* lock) {
  if (lock == nullptr || *lock == OZN_INVALID_LOCK) {
    CORE_LOG(0, "the spinklock is invalid");
    return;
  }
  DestroyLock(lock);
}

}  // extern "C"
