// The IPFIX module's frame: parameters and sizes, start-up and unload, the
// module-wide objects, logging, flow records and the per-switch flow table.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ipfix_int.h"
#include "ozn_fc.h"
#include "ozn_heap.h"

HXK_MODULE_INFO("Version 2.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "com.talvor.net.ipfix#1.0.6.7",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.ozn.fc#1.1.6.7.15945993");
// The default 0xffffffff means not set, and ComputeSizes then picks the limit from the machine's
// memory. Another value replaces that limit and so also sizes the heap and the flow slab in Init.
HXK_PARAM(ipfixFlowCount, uint, 0xffffffffu, "Count of the Ipfix flows");
// The default 0xffffffff means not set. ComputeSizes writes the size in effect back here, so after
// loading the parameter shows the real bucket count even when the user's value was refused.
HXK_PARAM(ipfixHashTableSize, uint, 0xffffffffu, "Size of the per-vSwitch hash table");
HXK_PARAM(ipfixSenderPreemptInterval, uint, 10, "Time interval (in msec) to add preemption for IPFIX send world");

namespace ozn::ipfix {

hxk_ModuleID gModuleID = 0;
hxk_HeapID gHeap = HXK_INVALID_HEAP_ID;
hxk_Slab gFlowSlab = nullptr;
hxk_LogHandle gLog = nullptr;
hxk_LogHandle gLogThrottled = nullptr;
hxk_TimerQueue gTimerQueue[3] = {};
hxk_Helper gHelper = nullptr;
hxk_LockDomainID gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
// Filled in by Init once the lock domain exists and reset by Teardown. LockCreate hands it to both
// kinds of lock, so no lock may be created through LockCreate before Init has set it.
ozn_LockCreateRecord gLockProps = {HXK_INVALID_LOCK_DOMAIN_ID, 0, HXK_INVALID_HEAP_ID};
hxk_NCSClient gNcs = 0;
ozn_RCUCallID gRecordFreeCall = OZN_RCU_CALL_NONE;
hxk_uint64 gSrcPortAttr = 0;
hxk_PktAttrHandle gFlowAttr = 0;
// Bucket count of each switch's flow table. It has to be a power of two: ComputeSizes refuses
// other user values and FlowTableCreate checks again.
uint32_t gHashTableSize = 0;
// Upper bound on flow records for the whole module, not per switch, since the one slab serves all
// the tables.
uint32_t gFlowMaxCount = 0;
// Wall clock in milliseconds, read next to gStartCycles at start-up. The two form one reference
// point for CyclesToEpochMs, so they must be set together.
uint64_t gStartMs = 0;
uint64_t gStartCycles = 0;

namespace {

constexpr uint32_t kExportWorldCount = 32;
constexpr uint32_t kMaxHashTableSize = 0x100000;

// One row of the sizing table: the largest memory size the row covers and the defaults that go
// with it.
struct Scale {
  uint64_t memGB;
  uint32_t hashSize;
  uint32_t flowMax;
};
// Rows must stay in ascending order of memory, because the first one that fits is taken. The last
// limit is the largest 64-bit value, so some row always matches.
const Scale kScales[] = {{32, 8192, 262144}, {64, 32768, 1048576}, {256, 65536, 2097152}, {~0ull, 131072, 4194304}};

// One flag per start-up step that has a cleanup but no handle to test. Init sets a flag only after
// its step succeeds, and Teardown clears it after undoing the step.
bool gPortPropDone = false, gMsgDone = false, gDevDone = false, gSendDone = false, gGnsDone = false,
     gAttrDone = false, gFcDone = false;
FC_ClientHandle gFcClient = 0;

// A cached flow whose actions point at a record holds a reference of it.
IpfixFlowRecord_* RecordOfAction(void* actCtx) {
  // The pointer's bytes are copied out of ctx instead of being read through a cast, which assumes
  // nothing about alignment. Null means the action has no record, and both callers then leave the
  // count alone.
  IpfixFlowRecord_* r = nullptr;
  std::memcpy(&r, static_cast<FC_IPFIXActionContext*>(actCtx)->ctx, sizeof r);
  return r;
}
// Takes the reference that FcEntryCleanup drops again, so the two must stay paired: a missing
// cleanup keeps the record for good, a missing init frees it too early.
void FcEntryInit(void* actCtx) {
  if (IpfixFlowRecord_* r = RecordOfAction(actCtx)) RecordIncRef(r);
}
void FcEntryCleanup(void* actCtx) {
  if (IpfixFlowRecord_* r = RecordOfAction(actCtx)) RecordDecRef(r);
}

// Logging that needs no log handle, for messages before gLog is registered. The format attribute
// lets the compiler check the arguments. Text beyond 511 characters is cut off.
void Unlevelled(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Unlevelled(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s: %s", kModuleName, msg);
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass that test too, so it is excluded first.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Settles gHashTableSize and gFlowMaxCount: defaults by memory size first, then the user's
// parameters on top. The highest machine address stands in for the amount of memory. A refused
// hash table size is logged and the default stays, so start-up goes on.
void ComputeSizes() {
  uint64_t gb = hxk_MachMemMaxAddr() >> 30;
  Unlevelled("maxPfn = 0x%lx\n\n", static_cast<unsigned long>(hxk_MachMemMaxAddr() >> 12));
  Unlevelled("sysMemGB = %lu GB\n\n", static_cast<unsigned long>(gb));
  const Scale* row = &kScales[0];
  // With 100 GB the rows for 32 and 64 are passed over and the loop stops at 256, giving 65536
  // buckets and 2097152 flows. A limit is inclusive: exactly 32 GB still takes the first row.
  for (const Scale& s : kScales) {
    row = &s;
    if (gb <= s.memGB) break;
  }
  gHashTableSize = row->hashSize;
  gFlowMaxCount = row->flowMax;
  Unlevelled("oznt-ipfix: ipfixFlowMaxCount: %u, ipfixHashTableSize: %u.\n", gFlowMaxCount, gHashTableSize);
  if (ipfixFlowCount != 0xffffffffu) {
    gFlowMaxCount = ipfixFlowCount;
    Unlevelled("User specified ipfixFlowCount is %u, \n", ipfixFlowCount);
  }
  if (ipfixHashTableSize != 0xffffffffu) {
    // This also turns down 0, which is not a power of two.
    if (!IsPowerOfTwo(ipfixHashTableSize)) {
      Unlevelled("Invalid hash table size for oznt-ipfix: %uIt must be power of 2.\n", ipfixHashTableSize);
    } else if (ipfixHashTableSize > kMaxHashTableSize) {
      Unlevelled("User specified ipfixHashTableSize(%u) is too large,it should be not more than %u\n",
                 ipfixHashTableSize, kMaxHashTableSize);
    } else {
      gHashTableSize = ipfixHashTableSize;
      Unlevelled("Use user specified ipfixHashTableSize: %u.\n", ipfixHashTableSize);
    }
  }
  ipfixHashTableSize = gHashTableSize;
  Unlevelled("Ipfix hashTableSize:%u\n", ipfixHashTableSize);
}

uint64_t NowMsOfDay() {
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  return static_cast<uint64_t>(tv.sec) * 1000 + static_cast<uint64_t>(tv.usec) / 1000;
}

void DestroyTimerQueues() {
  for (auto& q : gTimerQueue) {
    if (q) hxk_TimerQueueDestroy(q);
    q = nullptr;
  }
}

// Undoes whatever part of Init has been done. Each step is guarded by a flag or by its handle and
// marked as gone afterwards, so it serves a start-up that failed halfway as well as an unload, and
// a second call finds nothing to do.
void Teardown() {
  if (gGnsDone) GnsCleanup();
  gGnsDone = false;
  // This has to come before the deferred free call is unregistered: FcEntryCleanup may drop the
  // last reference of a record, and RecordDecRef then queues that call.
  if (gFcDone) FC_UnregisterClientActions(static_cast<hxk_uint32>(gFcClient));
  gFcDone = false;
  if (gMsgDone) PortsetMsgCleanup();
  gMsgDone = false;
  if (gSendDone) SendWorldDestroy();
  gSendDone = false;
  if (gDevDone) DevCleanup();
  gDevDone = false;
  if (gAttrDone) FlowAttrCleanup();
  gAttrDone = false;
  if (gPortPropDone) GranularClientCleanup();
  gPortPropDone = false;
  if (gRecordFreeCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gRecordFreeCall);
  gRecordFreeCall = OZN_RCU_CALL_NONE;
  if (gLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(gLockDomain);
  gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  gLockProps = {HXK_INVALID_LOCK_DOMAIN_ID, 0, HXK_INVALID_HEAP_ID};
  if (gHelper) hxk_HelperDestroy(gHelper);
  gHelper = nullptr;
  DestroyTimerQueues();
  if (gLogThrottled) hxk_LogUnregister(gLogThrottled);
  gLogThrottled = nullptr;
  if (gLog) hxk_LogUnregister(gLog);
  gLog = nullptr;
  OZN_RCUDomainBarrier();
  // The slab was created on gHeap, so it must be destroyed before the heap.
  if (gFlowSlab) hxk_SlabDestroy(gFlowSlab);
  gFlowSlab = nullptr;
  if (gHeap != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(gHeap);
  gHeap = HXK_INVALID_HEAP_ID;
  if (gNcs) hxk_NCSUnregisterClient(gNcs);
  gNcs = 0;
}

// Builds the module's objects in order of dependence: sizes, heap, slab, logs, timer queues,
// helper, lock domain, then the parts that use them. Returns 0, or -1 after Teardown has undone
// the steps already taken.
int Init() {
  HXK_ReturnStatus st;
  gModuleID = hxk_ModuleCurrentID();
  gStartMs = NowMsOfDay();
  gStartCycles = hxk_GetTimerCycles();

  // The first object to be made, so a failure here can return without Teardown.
  hxk_NCSClientProps ncs{gModuleID, kModuleName, HXK_NCS_TYPE_PORTSET, nullptr};
  if ((st = hxk_NCSRegisterClient(&ncs, &gNcs)) != HXK_OK) {
    Unlevelled("Failed to register NCS client for the oznt-ipfix module : %s\n", IPFIX_STATUS(st));
    return -1;
  }
  // This must run before the descriptors below, which use both sizes.
  ComputeSizes();

  const uint64_t hash = gHashTableSize;
  // Each row gives size, alignment and largest count of one kind of allocation, and together they
  // fix the heap's upper limit. A new kind of allocation from gHeap, or a higher count, needs its
  // row here, or the heap can run out before the module's own limits are reached. The table row
  // grows with the bucket count: 8192 buckets take 262192 bytes plus 8192 spinlocks.
  const hxk_HeapAllocDesc descs[] = {
      {16776, 0, 32},
      {sizeof(IpfixSampling), 64, 4096},
      {sizeof(IpfixPortData), 0, 4096},
      {192, 64, 32},
      {hash * 32 + 48 + hash * hxk_SpinlockAllocSize(HXK_SPINLOCK), 0, 32},
      {1504, 0, 8192},
      {sizeof(IpfixATStorage), 0, 4096},
      {16, 0, kExportWorldCount},
      {4ull << 20, 0, 3},
      // the flow records' slab draws from this heap too
      {kFlowRecordSize, 64, gFlowMaxCount},
  };
  uint64_t max = 0;
  if ((st = hxk_HeapDetermineMaxSize(descs, sizeof descs / sizeof descs[0], &max)) != HXK_OK) {
    Unlevelled("hxk_HeapDetermineMaxSize failed: %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, kModuleName);
  hp.moduleID = gModuleID;
  hp.initial = 4096;
  hp.max = max;
  if ((st = hxk_HeapCreate(&hp, &gHeap)) != HXK_OK) {
    Unlevelled("Failed to create heap for the oznt-ipfix module : %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  hxk_ModuleSetHeapID(gModuleID, gHeap);

  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "oznt-ipfix-flow");
  sp.moduleID = gModuleID;
  sp.heapID = gHeap;
  sp.objSize = kFlowRecordSize;
  sp.alignment = 64;
  // The same count as in the heap descriptors; raising only this one would promise more records
  // than the heap was sized for.
  sp.maxObjects = gFlowMaxCount;
  if ((st = hxk_SlabCreate(&sp, &gFlowSlab)) != HXK_OK) {
    Unlevelled("Failed to create flow slab for the ipfix module : %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }

  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, kModuleName);
  lp.moduleID = gModuleID;
  lp.heapID = gHeap;
  lp.defaultLevel = 0;
  if ((st = hxk_LogRegister(&lp, &gLog)) != HXK_OK) {
    Unlevelled("Failed to register log for oznt-ipfix module : %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  // The properties of the first log are reused, with only the name and the throttle changed. The
  // throttle settings live on the stack until Init returns.
  hxk_NameFormat(&lp.name, "Throttled.%s", kModuleName);
  const hxk_LogThrottleProps throttle{HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
  lp.throttle = &throttle;
  if ((st = hxk_LogRegister(&lp, &gLogThrottled)) != HXK_OK) {
    Unlevelled("Failed to register throttled log for oznt-ipfix : %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }

  for (uint32_t i = 0; i < 3; ++i) {
    hxk_TimerQueueCreateProps tp{};
    hxk_NameFormat(&tp.name, "oznt-ipfix_timer_%d", static_cast<int>(i));
    tp.moduleID = gModuleID;
    tp.heapID = gHeap;
    if ((st = hxk_TimerQueueCreate(&tp, &gTimerQueue[i])) != HXK_OK) {
      IPFIX_FAIL(st, "Failed to create timer queue[%u] : %s\n", i, IPFIX_STATUS(st));
      Teardown();
      return -1;
    }
  }

  hxk_HelperCreateProps hcp{};
  hxk_NameInitialize(&hcp.name, "IpfixOZNHelper");
  hcp.moduleID = gModuleID;
  hcp.heapID = gHeap;
  hcp.maxWorlds = 1;
  if ((st = hxk_HelperCreate(&hcp, &gHelper)) != HXK_OK) {
    IPFIX_FAIL(st, "Creating ipfix helper error: %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }

  hxk_Name dn;
  hxk_NameInitialize(&dn, kModuleName);
  if ((st = hxk_LockDomainCreate(gModuleID, gHeap, &dn, &gLockDomain)) != HXK_OK) {
    IPFIX_FAIL(st, "Fail to create lock domain with status %s\n", IPFIX_STATUS(st));
    // Put back to the invalid value so that Teardown does not try to destroy a domain that was
    // never created.
    gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    Teardown();
    return -1;
  }
  // From here on LockCreate has a valid domain, which is why this comes before the subsystem
  // initialisers.
  gLockProps = {gLockDomain, gModuleID, gHeap};

  if ((st = OZN_RCUDeferredCallRegister(gModuleID, RecordFreeRcuCB, &gRecordFreeCall)) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to register the record free call : %s\n", IPFIX_STATUS(st));
    // Reset for the same reason as the lock domain: Teardown unregisters anything other than
    // OZN_RCU_CALL_NONE.
    gRecordFreeCall = OZN_RCU_CALL_NONE;
    Teardown();
    return -1;
  }

  if ((st = GranularClientInit()) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to register port client for %s: %s\n", IPFIX_PORT_PROP_KEY, IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  // Set only on success, here and for the steps below. Teardown therefore skips the cleanup of a
  // step that failed, and that step must itself undo whatever it had begun.
  gPortPropDone = true;

  // A fixed slot worked out by addition, so unlike the flow attribute it cannot fail and has
  // nothing to release in Teardown.
  gSrcPortAttr = OZN_PKT_ATTR_SLOT_BASE + kSrcPortAttrSlot;
  IPFIX_LOG(2, "Acquired ipfixSrcportPktAttr :%p\n", reinterpret_cast<void*>(gSrcPortAttr));
  if ((st = FlowAttrInit()) != HXK_OK) {
    IPFIX_FAIL(st, "ipfixFlowPktAttr acquire failed :%s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  gAttrDone = true;
  IPFIX_LOG(2, "Acquired ipfixFlowPktAttr :%p\n", reinterpret_cast<void*>(gFlowAttr));

  if ((st = DevInit()) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to init character device. status: %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  gDevDone = true;
  if ((st = SendWorldInit()) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to create the sending world: %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  gSendDone = true;
  if ((st = PortsetMsgInit()) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to register event CB error: %s\n", IPFIX_STATUS(st));
    Teardown();
    return -1;
  }
  gMsgDone = true;
  // Only the first and last hooks are given, the pair that takes and drops a record's reference
  // for a cached flow.
  const FC_ClientActions actions = {FcEntryInit, nullptr, nullptr, FcEntryCleanup};
  if ((st = FC_RegisterClientActions(&actions, &gFcClient)) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to register actions with FC\n");
    Teardown();
    return -1;
  }
  gFcDone = true;
  if ((st = GnsInit()) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to init OZNTonGNS related data\n");
    Teardown();
    return -1;
  }
  gGnsDone = true;
  return 0;
}

}  // namespace

// Formats the message first and then wraps it in the module's prefix. Until gLog exists the text
// goes out without a level, so early failures are not lost.
void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(msg);
  // The wrapper's format ends the line itself, so a newline from the caller would leave a blank
  // line.
  if (n > 0 && msg[n - 1] == '\n') msg[n - 1] = '\0';
  if (gLog == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s: %s:%d: %s", kModuleName, func, line, msg);
    return;
  }
  char code[32] = "";
  if (failure) {
    // Only the low 16 bits go into the code: a status of 0x10014 would appear as QEV20. The
    // generic Linux error is shown as 65535, and a low half of zero leaves the code out.
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  // Failures are logged at whatever level the handle is set to now, so the setting does not filter
  // them out; other messages keep their own level.
  int at = failure ? hxk_LogGetCurrentLogLevel(gLog) : level;
  hxk_LogLevel(gLog, at, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"ipfix\"%s]%s\n", hxk_LogGetName(gLog), func,
               line, code, msg);
}

void LogThrottled(HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  // Unlike Log there is no fallback here: without the throttled handle the message is dropped,
  // since unthrottled output could flood the log.
  if (gLogThrottled == nullptr) return;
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
  hxk_LogLevel(gLogThrottled, hxk_LogGetCurrentLogLevel(gLogThrottled),
               "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"ipfix\"%s]%s\n", hxk_LogGetName(gLogThrottled), func,
               line, code, msg);
}

// Passes on the return address of this function's caller, so the heap is told who really asked for
// the block and not this wrapper.
void* Alloc(size_t size) { return ozn_HeapZallocWithRA(gHeap, size, __builtin_return_address(0)); }

void* AllocAligned(size_t size) { return ozn_HeapZalignWithRA(gHeap, size, 64, __builtin_return_address(0)); }

void Free(void* block) { ozn_HeapFree(gHeap, block); }

HXK_ReturnStatus LockCreate(const char* name, hxk_LockRank rank, bool rw, ozn_Spinlock* out) {
  return rw ? ozn_SpinlockCreateRW(name, rank, &gLockProps, out) : ozn_SpinlockCreate(name, rank, &gLockProps, out);
}

// Turns a cycle count into wall-clock milliseconds by its distance from the start-up reference
// point. At 2,000,000,000 cycles a second, a count 3,000,000,000 past gStartCycles gives gStartMs
// + 1500. If the rate is unknown the start time is returned, which avoids dividing by zero.
uint64_t CyclesToEpochMs(uint64_t cycles) {
  uint64_t rate = hxk_TimerCyclesPerSecond();
  if (rate == 0) return gStartMs;
  // Signed, so that a count taken before start-up gives an earlier time. The product below needs
  // 128 bits: at 2 GHz, delta * 1000 would overflow 64 bits after about 53 days.
  int64_t delta = static_cast<int64_t>(cycles - gStartCycles);
  return gStartMs + static_cast<uint64_t>(static_cast<__int128>(delta) * 1000 / static_cast<__int128>(rate));
}

void UseInc() { hxk_ModuleIncUseCount(gModuleID); }
void UseDec() { hxk_ModuleDecUseCount(gModuleID); }

// ---- records ----

void RecordIncRef(IpfixFlowRecord_* r, uint64_t n) { __atomic_add_fetch(&r->refs, n, __ATOMIC_ACQ_REL); }

// The last reference does not free the record at once. A reader inside an RCU section may still
// hold a pointer found in the table, so the free waits for a grace period.
void RecordDecRef(IpfixFlowRecord_* r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) == 0) OZN_RCUCallAfterGracePeriod(gRecordFreeCall, &r->rcuHead);
}

// The callback gets only the address of the embedded rcuHead and steps back by its offset to reach
// the record that the slab handed out.
void RecordFreeRcuCB(hxk_uint64* head) {
  auto* r = reinterpret_cast<IpfixFlowRecord_*>(reinterpret_cast<char*>(head) - offsetof(IpfixFlowRecord_, rcuHead));
  hxk_SlabFree(gFlowSlab, r);
}

// ---- flow table ----

namespace {
// Byte-wise like the table's own compare, a word at a time.
int KeyCompare(const void* stored, const void* key, hxk_uint32 length) { return std::memcmp(stored, key, length); }
}  // namespace

uint32_t FlowHash(const void* key) {
  // The key folded to 16 bytes first: equal keys fold alike, and the byte
  // hash then walks an eighth of the bytes.
  uint64_t words[kFlowKeyLen / 8];
  std::memcpy(words, key, sizeof words);
  uint64_t fold[2] = {0, 0};
  // Even words go into fold[0] and odd words into fold[1]. Each word has its own odd multiplier,
  // so a multiplication loses no bits and two words that trade places normally change the result.
  for (size_t i = 0; i < kFlowKeyLen / 8; ++i) fold[i & 1] ^= words[i] * (0x9e3779b97f4a7c15ull + 2 * i);
  uint64_t h = hxk_HashBytes(fold, sizeof fold);
  // Folds the upper bits down, so that the low bits, which matter most with a power-of-two table,
  // depend on the whole hash.
  h ^= h >> 32;
  h ^= h >> 16;
  return static_cast<uint32_t>(h);
}

// Builds the switch's table and sets sw->table only when everything worked; on failure the memory
// is given back and sw is untouched.
HXK_ReturnStatus FlowTableCreate(IpfixSwitchData* sw) {
  uint32_t n = gHashTableSize;
  if (n == 0 || (n & (n - 1)) != 0) return HXK_BAD_PARAM;
  auto* t = static_cast<ozn_HashTable*>(Alloc(OZN_HASH_RCU_TABLE_SIZE(n)));
  if (t == nullptr) return HXK_NO_MEMORY;
  const hxk_SpinlockCreateProps lp =
      ozn_HeapLockProps({gModuleID, gHeap, OZN_LockGetDomainID()}, "ozn_HashBucketRcuLock", HXK_SPINLOCK, kRankBucket);
  // The key is the first kFlowKeyLen bytes of fd inside the record. Those bytes must not change
  // while the record is linked, or it could no longer be found under its hash.
  HXK_ReturnStatus st = ozn_HashRcuInit(t, reinterpret_cast<hxk_uint64>(gHeap), n, kFlowKeyLen,
                                        offsetof(IpfixFlowRecord_, fd), offsetof(IpfixFlowRecord_, hashLink),
                                        OZN_HASH_KEY_BYTES, FlowHash, KeyCompare, &lp);
  if (st != HXK_OK) {
    Free(t);
    return st;
  }
  sw->table = t;
  return HXK_OK;
}

// May be called more than once for a record, also at the same time: the atomic exchange lets just
// the first caller through, so the table's reference is dropped at most once.
void FlowTableRemove(IpfixSwitchData* sw, IpfixFlowRecord_* r) {
  if (__atomic_exchange_n(&r->removed, 1, __ATOMIC_ACQ_REL)) return;
  if (ozn_HashRcuRemove(sw->table, &r->hashLink) == HXK_OK) RecordDecRef(r);
}

namespace {
int ReleaseOne(ozn_HashTable*, ozn_HashRcuLink* link, void* data) {
  auto* r = reinterpret_cast<IpfixFlowRecord_*>(reinterpret_cast<char*>(link) - offsetof(IpfixFlowRecord_, hashLink));
  FlowTableRemove(static_cast<IpfixSwitchData*>(data), r);
  return 1;
}
}  // namespace

// Unlinks every record the iteration visits, then frees the table. Lookups must have ended by now,
// because the table's memory goes back without a grace period. A switch with no table is left
// alone.
void FlowTableDestroy(IpfixSwitchData* sw) {
  if (sw->table == nullptr) return;
  hxk_RCUCookie cookie;
  // The RCU section keeps a removed record's memory in place while ReleaseOne and the iteration
  // still touch its link, even if its last reference has just gone.
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &cookie);
  ozn_HashRcuIterate(sw->table, ReleaseOne, sw);
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), cookie);
  ozn_HashRcuDestroyLocks(sw->table);
  Free(sw->table);
  sw->table = nullptr;
}

void StatsAdd(IpfixStats* to, const LocalStats& from) {
  // Treats the statistics as a plain array of 64-bit counters, so IpfixStats must hold nothing
  // else, in the same order as LocalStats. Zero entries are skipped to spare needless atomic
  // writes to shared memory.
  auto* c = reinterpret_cast<uint64_t*>(to);
  for (size_t i = 0; i < sizeof(IpfixStats) / 8; ++i)
    if (from.c[i]) __atomic_add_fetch(&c[i], from.c[i], __ATOMIC_RELAXED);
}

}  // namespace ozn::ipfix

using namespace ozn::ipfix;

extern "C" {

HXK_EXPORT int init_module(void) {
  // Init has already undone its own steps when it fails, so there is nothing to clean up here.
  if (Init() != 0) {
    Unlevelled("oznt-ipfix module initialization failed\n");
    return 1;
  }
  return 0;
}

HXK_EXPORT void cleanup_module(void) { Teardown(); }

HXK_EXPORT void IpfixOZNIncRefRecord(IpfixFlowRecord* record) { RecordIncRef(Rec(record)); }
HXK_EXPORT void IpfixOZNAddRefRecord(IpfixFlowRecord* record, hxk_uint64 n) { RecordIncRef(Rec(record), n); }
HXK_EXPORT hxk_uint64 IpfixOZNReadIncRefRecord(IpfixFlowRecord* record) {
  // Returns the count as it was before the increment: a record with 3 references yields 3 and then
  // has 4.
  return __atomic_fetch_add(&Rec(record)->refs, 1, __ATOMIC_ACQ_REL);
}
HXK_EXPORT void IpfixOZNDecRefRecord(IpfixFlowRecord* record) { RecordDecRef(Rec(record)); }

HXK_EXPORT void Ipfix_QuillanAction(void*, void* actionData, hxk_uint64 packets, hxk_uint64 octets) {
  auto* r = static_cast<IpfixFlowRecord_*>(actionData);
  if (r == nullptr) return;
  IpfixFlowData& fd = r->fd;
  // An exported record starts a new interval in place. The counters restart at zero and the
  // interval begins where the last one ended, so a record with 10 packets already exported that
  // now gets 3 shows 3, with firstSeen at the old lastSeen.
  if (fd.exported) {
    fd.exported = 0;
    fd.packets = 0;
    fd.octets = 0;
    fd.firstSeen = fd.lastSeen;
  }
  fd.packets += packets;
  fd.octets += octets;
  fd.lastSeen = hxk_GetTimerCycles();
}

}  // extern "C"
