// Module start-up and unload, parameters, logs and the module-wide objects.
#include <cstdio>

#include "vswitch_int.h"
#include "ozn_heap.h"

// Starts and stops the vswitch module and holds its module-wide handles, along with small helpers
// for logging, memory, time and port lookup. init_module checks the parameters, makes the heap and
// logs, and then StartParts brings up the remaining phases in a fixed order. The phase it has
// reached tells Teardown how much to undo after a failure, and unload passes the highest one.
// Flags and empty marker values record what was really made here, so that Teardown leaves alone
// what another module had registered before.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary",
                "com.talvor.vswitch#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.ozn.fc#1.1.6.7.15945993");
HXK_PARAM(className, charp, "vswitch", "which portset class to register as");
HXK_PARAM(heapMax, int, 512, "Maximum size (in MB) the vswitch module heap can grow to. (default: 512)");
HXK_PARAM(hashExponent, int, 1,
          "number of ports on the vswitch x 2^N is the size of the hash table for looking up MACs. (default: 1)");
HXK_PARAM(perPCPUDispatchDataCount, int, 3,
          "The dispatch data count in the per-PCPU dispatch data cache. (default: 3)");

hxk_ModuleID vswitchModID;
hxk_HeapID vswitchHeap;
hxk_LogHandle vswitchLog;
hxk_LogHandle vswitchLogThrottled;
uint64_t fcHdl;
hxk_Spinlock vswitchInstanceListLock = kNoLock;
VSwitch* vswitchInstanceList;
VSwitch* vswitchInstanceTail;
// OZN_RCU_CALL_NONE marks a deferred call that is not registered: Teardown then skips it, and
// VSwitchFreePortData frees a port record directly instead of queueing it.
uint16_t vswitchLookupEntryRcuCallID = OZN_RCU_CALL_NONE;
uint16_t vswitchPortDataRcuCallID = OZN_RCU_CALL_NONE;
hxk_Helper vswitchHelper = reinterpret_cast<hxk_Helper>(-1);
uint32_t vswitchMaxActivePorts;
hxk_Slab vswitchDispatchDataSlab;
// Byte offsets and sizes within one dispatch block, worked out in MakeHeapAndLogs. The slab takes
// its object size from dispatchDataTotalSize, so they must be set before
// VSwitchDispatchDataSlabInit runs.
uint64_t dispatchDataCoalescedPktListBaseOffset, dispatchDataCoalescedPktListSize,
    dispatchDataCoalescedQuickPktListBaseOffset, dispatchDataCoalescedQuickPktListSize, dispatchDataTotalSize;
hxk_NCSClient ncsUplinkClientHandle;
uint64_t svcTxPktAttrHandle, svcTxPktRegHandle, tunnelFRPOverridePktAttrHandle, tunnelFRPOverridePktRegHandle,
    teamPktAttrHandle, teamPktAttrRegHandle;
std::atomic<uint32_t> vsStatsFlags{0};
std::atomic<uint64_t> vsRarpTime{0}, vsMaxRARPTime{0};
const uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

const hxk_LogThrottleProps vswitchThrottleProperties = {HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
const char* const kVniChangeEvent = "portset.vni.change";

// Events the switch posts for other modules and the managers; registered
// here unless the platform or an earlier module did.
char gActivateEvent[64], gDeactivateEvent[64];
// The order matters: RegisterOwnEvents treats index 0, the VNI event, more strictly than the rest.
// The activate and deactivate entries point at buffers that stay empty until RegisterOwnEvents
// formats the names into them.
const char* const kOwnEvents[] = {kVniChangeEvent, gActivateEvent, gDeactivateEvent,
                                  "vswitch.team.uplink.transition", "vswitch.vlan.invalidid",
                                  "vswitch.team.policy.invalid.uplink"};
// One flag per kOwnEvents entry, set for the events registered by this module itself, so that
// unloading leaves in place those that existed already.
bool gOwnEventRegistered[sizeof kOwnEvents / sizeof kOwnEvents[0]];
bool gClassRegistered;
bool gNcsRegistered;
bool gFcRegistered;

// The deferred call hands over the address of the rcu member, so the start of the record is found
// by subtracting that member's offset: with rcu at offset 0x40, a pointer of 0x1040 gives a record
// at 0x1000.
void FreePortDataRCU(hxk_uint64* rcu) {
  auto* port = reinterpret_cast<VSwitchPortData*>(reinterpret_cast<uint8_t*>(rcu) - offsetof(VSwitchPortData, rcu));
  VSFree(port);
}

void Plain(int urgency, const char* fmt, ...) HXK_PRINTF(2, 3);
void Plain(int urgency, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hxk_vLogNoLevel(static_cast<hxk_uint32>(urgency), fmt, ap);
  va_end(ap);
}

HXK_ReturnStatus RegisterLog(const char* name, const hxk_LogThrottleProps* throttle, hxk_LogHandle* out) {
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, name);
  lp.moduleID = vswitchModID;
  lp.heapID = vswitchHeap;
  lp.defaultLevel = 0;
  lp.throttle = throttle;
  return hxk_LogRegister(&lp, out);
}

HXK_ReturnStatus RegisterOwnEvents() {
  // The names must be formatted before the loop, since kOwnEvents already points at these buffers.
  // The longer prefix has 34 characters, so even a ten-digit build number fits the 64 bytes with
  // its terminator.
  std::snprintf(gActivateEvent, sizeof gActivateEvent, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
  std::snprintf(gDeactivateEvent, sizeof gDeactivateEvent, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
  for (size_t i = 0; i < sizeof kOwnEvents / sizeof kOwnEvents[0]; ++i) {
    HXK_ReturnStatus st = hxk_NetEventRegister(kOwnEvents[i]);
    // The switch owns the VNI event; the others may be there already.
    if (st == HXK_EXISTS && i != 0) continue;
    if (st != HXK_OK) {
      VS_LOG_AS("init_module", 2, "Failed to register netevent: %s: %s\n", kOwnEvents[i], hxk_StatusToString(st));
      return st;
    }
    gOwnEventRegistered[i] = true;
  }
  return HXK_OK;
}

void UnregisterOwnEvents() {
  for (size_t i = 0; i < sizeof kOwnEvents / sizeof kOwnEvents[0]; ++i) {
    if (gOwnEventRegistered[i]) hxk_NetEventUnregister(kOwnEvents[i]);
    gOwnEventRegistered[i] = false;
  }
}

// Sizes the slab by the number of PCPUs. The magazine stays at 15 unless perPCPUDispatchDataCount
// is larger, so a setting of 10 still gives 15 while 20 gives 20. On a host with 8 PCPUs and the
// default setting, the slab keeps at least 3 * 8 = 24 objects and at most 68 * 15 * 8 = 8160.
HXK_ReturnStatus VSwitchDispatchDataSlabInit() {
  uint32_t magazine = 15;
  if (perPCPUDispatchDataCount > 15) {
    Plain(2, "Using magazine size %u from config options over calculated size of %u\n",
          static_cast<unsigned>(perPCPUDispatchDataCount), 15u);
    magazine = static_cast<uint32_t>(perPCPUDispatchDataCount);
  }
  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "vswitchDispatchDataSlab");
  sp.moduleID = vswitchModID;
  sp.heapID = vswitchHeap;
  sp.objSize = static_cast<uint32_t>(dispatchDataTotalSize);
  sp.minObjects = 3 * hxk_MaxSupportedPCPUs();
  sp.maxObjects = 68 * magazine * hxk_MaxSupportedPCPUs();
  sp.constructor = VSwitchDispatchDataInit;
  sp.destructor = VSwitchDispatchDataDestroy;
  HXK_ReturnStatus st = hxk_SlabCreate(&sp, &vswitchDispatchDataSlab);
  if (st == HXK_OK) {
    VS_LOG_AS("VSwitchDispatchDataSlabInit", 1, "Created dispatch data slab '%s' objSize %lu, minObj %u, maxObj %u\n",
              "vswitchDispatchDataSlab", static_cast<unsigned long>(dispatchDataTotalSize), sp.minObjects,
              sp.maxObjects);
  }
  return st;
}

// The switch's filters (reverse path, forged source, passthrough disable)
// run on the rank "FILTER", right after the platform's PRE_FILTER; another
// module may have made it already.
bool gFilterRankMade;
HXK_ReturnStatus FilterRankInit() {
  HXK_ReturnStatus st = hxk_IOChainRankCreate("FILTER", "PRE_FILTER", HXK_IOCHAIN_RANK_AFTER);
  // HXK_EXISTS counts as success below, but the rank is then not marked as made here, so
  // FilterRankCleanup leaves it to the module that created it.
  gFilterRankMade = st == HXK_OK;
  return st == HXK_EXISTS ? static_cast<HXK_ReturnStatus>(HXK_OK) : st;
}
void FilterRankCleanup() {
  if (gFilterRankMade) hxk_IOChainRankDestroy("FILTER");
  gFilterRankMade = false;
}

// The start-up's phases in their order; the teardown undoes the phases a
// failed start-up reached (all of them on unload).
enum Phase : int {
  // Teardown compares these values with >=, so a new phase has to stand here at the point where
  // StartParts brings it up; otherwise a failure would tear down the wrong set.
  kHeapAndLogs,     // the module heap and its logs
  kFcClient,        // the flow cache's client actions
  kInstanceList,    // the instance list and its lock
  kRcuCalls,        // the deferred frees of lookup entries and port records
  kRuntimeOptions,  // the runtime options
  kFilterAndVlans,  // the FILTER rank and VLAN support
  kTeaming,         // uplink teaming
  kMirroring,       // port mirroring
  kMcastFilter,     // multicast filtering
  kSriovRcu,        // the SR-IOV MAC table's deferred calls
  kSwitchEvents,    // the switch's own events
  kHelper,          // the helper queue (the packet attributes follow it)
  kDispatchSlab,    // the dispatch blocks' slab
  kNcsClient,       // the uplinks' client storage
  kCharDev,         // the device
  kStress,          // the stress options
  kRtm,             // the live-upgrade events
  kClass,           // the portset class, last: it activates existing portsets
};

// Undoes, newest first, what the start-up made so far (and is also unload).
void Teardown(Phase reached) {
  // The class goes first, so that no further portset is activated on parts that are about to
  // disappear.
  if (reached >= kClass && gClassRegistered) {
    hxk_PortsetClassUnregister(className);
    gClassRegistered = false;
    // Deactivation does not wait for the aging worlds; unload does.
    VSwitchReapAgingWorlds();
  }
  if (reached >= kRtm) VSwitch_RtmUnsubscribe();
  if (reached >= kStress) VSwitchStress_Cleanup();
  if (reached >= kCharDev) CharDev_Cleanup();
  if (reached >= kHelper && vswitchHelper != reinterpret_cast<hxk_Helper>(-1)) {
    hxk_HelperDestroy(vswitchHelper);
    vswitchHelper = reinterpret_cast<hxk_Helper>(-1);
  }
  if (reached >= kSwitchEvents) UnregisterOwnEvents();
  if (reached >= kSriovRcu) VSwitch_SriovMacTableRCUDeferredCallUnregister();
  if (reached >= kMcastFilter) McastFilter_Cleanup();
  if (reached >= kMirroring) Mirror_Cleanup();
  if (reached >= kTeaming) TeamVS_Cleanup();
  if (reached >= kFilterAndVlans) {
    VLAN_Cleanup();
    FilterRankCleanup();
  }
  if (reached >= kRuntimeOptions) Runtime_CleanupOptions();
  if (reached >= kRcuCalls) {
    if (vswitchLookupEntryRcuCallID != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(vswitchLookupEntryRcuCallID);
    vswitchLookupEntryRcuCallID = OZN_RCU_CALL_NONE;
    if (vswitchPortDataRcuCallID != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(vswitchPortDataRcuCallID);
    // With the ID back at its empty value, a later VSwitchFreePortData frees the record at once
    // rather than queueing it on a call that no longer exists.
    vswitchPortDataRcuCallID = OZN_RCU_CALL_NONE;
  }
  if (reached >= kInstanceList && VSLockValid(vswitchInstanceListLock)) {
    hxk_SpinlockDestroy(vswitchInstanceListLock);
    vswitchInstanceListLock = kNoLock;
  }
  if (reached >= kNcsClient && gNcsRegistered) {
    hxk_NCSUnregisterClient(ncsUplinkClientHandle);
    gNcsRegistered = false;
  }
  if (reached >= kFcClient && gFcRegistered) {
    FC_UnregisterClientActions(fcHdl);
    gFcRegistered = false;
  }
  // There is no phase test here because the heap and logs are phase 0, which every teardown
  // includes; the null tests cover a log that was not registered. The logs go this late so that
  // the cleanups above can still write to them.
  if (vswitchLog) hxk_LogUnregister(vswitchLog);
  vswitchLog = nullptr;
  if (vswitchLogThrottled) hxk_LogUnregister(vswitchLogThrottled);
  vswitchLogThrottled = nullptr;
  // The slab was created on vswitchHeap, like the logs and the helper queue, so it has to be gone
  // before the heap is destroyed below.
  if (reached >= kDispatchSlab && vswitchDispatchDataSlab) {
    hxk_SlabDestroy(vswitchDispatchDataSlab);
    vswitchDispatchDataSlab = nullptr;
  }
  if (vswitchHeap) {
    hxk_ModuleSetHeapID(vswitchModID, HXK_INVALID_HEAP_ID);
    hxk_HeapDestroy(vswitchHeap);
  }
  vswitchHeap = nullptr;
}

}  // namespace

// ---- shared helpers ----

void VSLogLine(hxk_LogHandle log, int urgency, HXK_ReturnStatus status, const char* func, int line, const char* fmt,
               ...) {
  // A message longer than 1023 characters is cut. Trailing newlines are stripped afterwards, so
  // callers may end their format with none, one or several.
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(msg);
  while (n > 0 && msg[n - 1] == '\n') msg[--n] = '\0';
  if (log == nullptr) {
    hxk_LogNoLevel(static_cast<hxk_uint32>(urgency), "%s", msg);
    return;
  }
  char code[32] = "";
  if (status != HXK_OK) {
    // The code is the low 16 bits of the status, so 0x10005 gives QEV5. HXK_GENERIC_LINUX_ERROR is
    // written as 65535, and a status whose low half is zero adds no code.
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  // Notices and failures are written whatever the log's level.
  hxk_LogLevel(log, hxk_LogGetCurrentLogLevel(log), "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"vswitch\"%s]%s",
               hxk_LogGetName(log), func, line, code, msg);
}

void* VSAlloc(uint64_t size, const void* ra) { return ozn_HeapZallocWithRA(vswitchHeap, size, ra); }

void VSFree(void* p) { ozn_HeapFree(vswitchHeap, p); }

// Whole seconds of the monotonic counter, cut to 32 bits: 25,000,000 ticks at 10,000,000 per
// second give 2. A frequency of zero gives 0 instead of a division by zero. The result suits
// measuring intervals, not telling the time of day.
uint32_t VSNowSeconds() {
  uint64_t freq = hxk_GetMonotonicCounterFrequency();
  return freq ? static_cast<uint32_t>(hxk_TimerMonotonicCounter() / freq) : 0;
}

uint64_t VSNowMicros() { return hxk_TimerUnsignedTCToUS(hxk_GetTimerCycles()); }

HXK_ReturnStatus VSCreateLock(const char* name, uint32_t type, hxk_LockDomainID domain, hxk_LockRank rank,
                              hxk_Spinlock* out) {
  HXK_ReturnStatus st = ozn_HeapLockCreate({vswitchModID, vswitchHeap, domain}, name, type, rank, out);
  // A failed creation leaves kNoLock in the caller's variable whatever the call wrote there, so
  // that later VSLockValid checks can tell there is no lock.
  if (st != HXK_OK) *out = kNoLock;
  return st;
}

VSwitchPortData* VSPort(uint32_t portID) {
  if (portID == VS_PORT_ID_NONE) return nullptr;
  void* p = nullptr;
  if (hxk_PortPrivDataGet(portID, &p) != HXK_OK) return nullptr;
  return static_cast<VSwitchPortData*>(p);
}

// Takes the learning lock if learning is on or always is set, and does nothing if the switch has
// no valid lock. held records the choice made here, so the destructor unlocks exactly what was
// locked, even if learning is switched on or off in between.
LearnGuard::LearnGuard(VSwitch* v, bool always) : vs(v), held(false) {
  if ((always || VSLearningOn(vs)) && VSLockValid(vs->learningLock)) {
    hxk_SpinlockLock(vs->learningLock);
    held = true;
  }
}

LearnGuard::~LearnGuard() {
  if (held) hxk_SpinlockUnlock(vs->learningLock);
}

int VSwitchStress_Init() { return 0; }
void VSwitchStress_Cleanup() {}

// The port record goes after a grace period: frames being switched may still
// read it through a table entry.
void VSwitchFreePortData(VSwitchPortData* port) {
  if (vswitchPortDataRcuCallID != OZN_RCU_CALL_NONE)
    OZN_RCUCallAfterGracePeriod(vswitchPortDataRcuCallID, &port->rcu);
  else
    VSFree(port);
}

// ---- start-up ----

namespace {

// The module parameters within their ranges.
bool ParamsValid() {
  if (perPCPUDispatchDataCount < 3 || perPCPUDispatchDataCount > 63) {
    Plain(2, "Invalid perPCPUDispatchDataCount (%d) needs to be between %d and %d\n", perPCPUDispatchDataCount, 3, 63);
    return false;
  }
  if (hashExponent < 0 || hashExponent > 4) {
    Plain(2, "Invalid hashExponent (%d) needs to be between %d and %d\n", hashExponent, 0, 4);
    return false;
  }
  // The upper bound keeps the byte count within the 32 bits used by MakeHeapAndLogs: 2047 MB is
  // 2,146,435,072 bytes.
  if (heapMax < 86 || heapMax > 2047) {
    Plain(2, "Invalid heapMax (%d) needs to be between %d and %d\n", heapMax, 86, 2047);
    return false;
  }
  return true;
}

// The module heap, sized for the ports the host allows and the dispatch
// blocks, and the module's logs.
bool MakeHeapAndLogs() {
  const uint64_t M = vswitchMaxActivePorts, P = sizeof(hxk_PktList);
  uint32_t S = 10;
  Runtime_GetIntOption(VS_RT_OPT_MLD_V2_MAX_SRC_IP_NUM, &S);
  const hxk_HeapAllocDesc descs[8] = {{3208, 0, M},
                                      {2 * P + 94729, 0, 256},
                                      {104, 0, 257 * M + 1048576},
                                      {(S + 6ull) * 16, 0, 256 * M},
                                      {176, 0, 16384},
                                      {92784, 0, 2048},
                                      {P + 116, 0, 2048},
                                      {1048576, 0, 1}};
  uint64_t computed = 0;
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(descs, 8, &computed);
  if (st != HXK_OK) {
    Plain(2, "vswitch - heap size caculation failed: %s\n", hxk_StatusToString(st));
    return false;
  }
  // A dispatch block is 304 bytes followed by room for 16 packet lists and then 16 quick lists. If
  // a list took 16 bytes, the first group would start at 304, the second at 560, and the whole
  // block would be 816 bytes long.
  dispatchDataCoalescedPktListBaseOffset = 304;
  dispatchDataCoalescedPktListSize = dispatchDataCoalescedQuickPktListSize = 16 * P;
  dispatchDataCoalescedQuickPktListBaseOffset = 304 + 16 * P;
  dispatchDataTotalSize = 304 + 32 * P;
  // Both sizes are 32-bit byte counts.
  uint32_t computed32 = static_cast<uint32_t>(computed);
  uint32_t configured = static_cast<uint32_t>(static_cast<uint64_t>(heapMax) * 1048576u);
  // heapMax can raise the limit but not lower it. The default of 512 MB, or 536,870,912 bytes, is
  // used if the computed size is smaller; otherwise the computed size stands.
  uint32_t max = computed32;
  if (configured > computed32) {
    Plain(1, "Using heapsize %u bytes from config options over calculated heap size of %u bytes\n", configured,
          computed32);
    max = configured;
  }
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, className);
  hp.moduleID = vswitchModID;
  hp.initial = 0x100000;
  hp.max = max;
  if ((st = hxk_HeapCreate(&hp, &vswitchHeap)) != HXK_OK) {
    Plain(2, "Failed to create vswitch module heap (%s)\n", hxk_StatusToString(st));
    vswitchHeap = nullptr;
    return false;
  }
  hxk_ModuleSetHeapID(vswitchModID, vswitchHeap);
  char throttledName[HXK_NAME_MAX];
  std::snprintf(throttledName, sizeof throttledName, "Throttled.%s", className);
  if ((st = RegisterLog(className, nullptr, &vswitchLog)) != HXK_OK ||
      (st = RegisterLog(throttledName, &vswitchThrottleProperties, &vswitchLogThrottled)) != HXK_OK) {
    Plain(2, "hxk_LogRegister failed: %s\n", hxk_StatusToString(st));
    if (vswitchLog && !vswitchLogThrottled) {
      hxk_LogUnregister(vswitchLog);
      vswitchLog = nullptr;
    }
    Teardown(kHeapAndLogs);
    return false;
  }
  return true;
}

// The phases after the heap, in their order; a failure undoes the phases
// before the one that failed.
int StartParts() {
  HXK_ReturnStatus st = HXK_OK;
  // reached names the phase being tried, not the last one finished, which is why fail passes
  // reached - 1. If TeamVS_Init fails, reached is kTeaming, 6, and Teardown works down from
  // kFilterAndVlans, 5.
  Phase reached = kFcClient;
  auto fail = [&](const char* fmt, HXK_ReturnStatus status) {
    // The message has to come before Teardown, which unregisters the module's logs.
    VS_LOG_AS("init_module", 2, fmt, hxk_StatusToString(status));
    Teardown(static_cast<Phase>(reached - 1));
    return -1;
  };
  FC_ClientActions actions{VSwitch_FCLookupEntryInitCB, nullptr, VSwitch_FCLookupEntryActionCB,
                           VSwitch_FCLookupEntryCleanupCB};
  if ((st = FC_RegisterClientActions(&actions, &fcHdl)) != HXK_OK) {
    VS_LOG_AS("init_module", 2, "Failed to register actions with FC\n");
    Teardown(kHeapAndLogs);
    return -1;
  }
  gFcRegistered = true;
  reached = kInstanceList;
  if ((st = VSCreateLock("vswitch_instance_list_lock", HXK_SPINLOCK_RW, HXK_INVALID_LOCK_DOMAIN_ID, 0xffff,
                         &vswitchInstanceListLock)) != HXK_OK)
    return fail("Failed to create RW lock for vswitchInstanceListLock: %s\n", st);
  vswitchInstanceList = vswitchInstanceTail = nullptr;
  reached = kRcuCalls;
  if ((st = OZN_RCUDeferredCallRegister(vswitchModID, VSwitchFreeLookupEntryRCU, &vswitchLookupEntryRcuCallID)) !=
          HXK_OK ||
      (st = OZN_RCUDeferredCallRegister(vswitchModID, FreePortDataRCU, &vswitchPortDataRcuCallID)) != HXK_OK)
    return fail("Can't register lookup entry RCU: %s\n", st);
  reached = kRuntimeOptions;
  if ((st = Runtime_InitOptions()) != HXK_OK) return fail("Failed to init runtime options, status: %s\n", st);
  reached = kFilterAndVlans;
  if ((st = FilterRankInit()) != HXK_OK) return fail("Failed to create the FILTER rank: %s\n", st);
  if ((st = VLAN_Init(className)) != HXK_OK) return fail("Failed to initialize VLAN support: %s\n", st);
  reached = kTeaming;
  if ((st = TeamVS_Init(className)) != HXK_OK) return fail("Failed to initialize uplink teaming: %s\n", st);
  reached = kMirroring;
  if ((st = Mirror_Init(className)) != HXK_OK) return fail("Failed to initialize port mirroring: %s\n", st);
  reached = kMcastFilter;
  if ((st = McastFilter_Init(className)) != HXK_OK) return fail("Failed to initialize McastFilter: %s\n\n", st);
  reached = kSriovRcu;
  if ((st = VSwitch_SriovMacTableRCUDeferredCallRegister()) != HXK_OK)
    return fail("Failed to register SRIOV RCU deferred callback: %s\n\n", st);
  reached = kSwitchEvents;
  if ((st = RegisterOwnEvents()) != HXK_OK) {
    Teardown(kSriovRcu);
    return -1;
  }
  reached = kHelper;
  hxk_HelperCreateProps hcp{};
  hxk_NameInitialize(&hcp.name, "vswitchHelper");
  hcp.moduleID = vswitchModID;
  hcp.heapID = vswitchHeap;
  hcp.maxRequests = 4096;
  if ((st = hxk_HelperCreate(&hcp, &vswitchHelper)) != HXK_OK) {
    vswitchHelper = reinterpret_cast<hxk_Helper>(-1);
    return fail("Unable to create Helper queue for vswitch: %s\n", st);
  }
  // The packet attributes shared through the core's block.
  svcTxPktAttrHandle = svcTxPktRegHandle = OZN_PKT_ATTR_SLOT_BASE + 1;
  teamPktAttrHandle = teamPktAttrRegHandle = OZN_PKT_ATTR_SLOT_BASE + 10;
  tunnelFRPOverridePktAttrHandle = tunnelFRPOverridePktRegHandle = OZN_PKT_ATTR_SLOT_BASE + 2;
  reached = kDispatchSlab;
  if ((st = VSwitchDispatchDataSlabInit()) != HXK_OK) {
    vswitchDispatchDataSlab = nullptr;
    return fail("Failed to init dispatchdata slab with status %s\n", st);
  }
  reached = kNcsClient;
  char ncsName[64];
  std::snprintf(ncsName, sizeof ncsName, "VSwitch_Uplink_NCS.%u", OZN_BUILD_NUMBER);
  hxk_NCSClientProps np{};
  np.moduleID = vswitchModID;
  np.name = ncsName;
  np.type = HXK_NCS_TYPE_UPLINK;
  if ((st = hxk_NCSRegisterClient(&np, &ncsUplinkClientHandle)) != HXK_OK) {
    Plain(2, "Failed to register the VSwitch NCS client: %s\n", hxk_StatusToString(st));
    Teardown(kDispatchSlab);
    return -1;
  }
  gNcsRegistered = true;
  reached = kCharDev;
  if ((st = CharDev_Init()) != HXK_OK) {
    Plain(2, "Failed to init character device. status: %s\n", hxk_StatusToString(st));
    Teardown(kNcsClient);
    return -1;
  }
  reached = kStress;
  if ((st = VSwitchStress_Init()) != HXK_OK) {
    Plain(2, "Failed to init stress options. status: %s\n", hxk_StatusToString(st));
    Teardown(kCharDev);
    return -1;
  }
  reached = kRtm;
  if ((st = VSwitch_RtmSubscribe()) != HXK_OK) return fail("Failed to subscribe to RTM events %s\n", st);
  // The class comes last: registering it activates the portsets of the
  // class that exist already, and their ports need everything above.
  reached = kClass;
  if ((st = hxk_PortsetClassRegister(className, VSwitchActivate)) != HXK_OK)
    return fail("Failed to register portset ops: %s\n", st);
  gClassRegistered = true;
  return 0;
}

}  // namespace

// The module ID is needed by everything registered later, and the port maximum has to be read
// before MakeHeapAndLogs sizes the heap with it. The two start-up steps call Teardown themselves
// where a failure needs it, so this function just returns -1.
HXK_EXPORT int init_module(void) {
  vswitchModID = hxk_ModuleCurrentID();
  hxk_PortsetGetMaxTotalPorts(&vswitchMaxActivePorts);
  if (!ParamsValid() || !MakeHeapAndLogs()) return -1;
  return StartParts();
}

// kClass is the highest phase, so each phase test in Teardown passes; the flags and handle checks
// still skip what was not made.
HXK_EXPORT void cleanup_module(void) { Teardown(kClass); }
