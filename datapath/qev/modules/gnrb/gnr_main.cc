// The router module's identity and parameters, the order in which it starts
// at load and stops at unload, its packet attributes and the flow cache's
// statistics callbacks.
#include <cstdio>

#include "gnr_int.h"
#include "ozn_fc.h"
#include "ozn_gnl2.h"

// Brings the router up in stages and takes it down again. init_module makes the heap and log, the
// flow-cache client, lock domain, timer queue and helper, then two tables of parts with the packet
// attributes between them, and last the update locks and event subscription. A failed stage leaves
// nothing of its own behind, and Unwind takes back the earlier ones. cleanup_module uses neither
// Unwind nor the part tables but names its calls itself, so a new part has to be added there too.
// The flow-cache callbacks run apart from this and touch only LIF counters and references.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "com.talvor.ozn.gnrb#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.vswitch#1.0.6.7.15945993,com.talvor.ozn.fc#1.1.6.7.15945993,"
                HXK_KERNEL_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.ozn.l2#1.1.6.7.15945993,"
                "com.talvor.traceflow#1.0.6.7.15945993,com.talvor.bfd#1.0.6.7.15945993");
HXK_PARAM(GNR_LOG_LEVEL, int, 3, "Default ozn_gnrb log level");
HXK_PARAM(trimPacket, int, 0, "Trim RX packets before bridging them");
HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if gnr is loaded for live upgrade");
// Sizes are kept as 32-bit byte counts: 4096 MB and above would wrap, so
// the loader refuses them.
HXK_PARAM_RANGE(heapSizeMin, int, 16, 0, 4095, "GNR Heap Minimum size in MB");
// When this is set below heapSizeMin, SizeHeap raises it to the minimum instead of failing the
// load.
HXK_PARAM_RANGE(heapSizeMax, int, 2048, 0, 4095, "GNR Heap Maximum size in MB");


// The router's client handle with the flow cache (gnr_fc_actions).
FC_ClientHandle fcHdl = ~0ull;

namespace {

// Only printed in the sizing log line; SizeHeap takes no limit from it.
constexpr uint64_t kStaticMax = 1294112000ull;
constexpr uint64_t kMB = 1ull << 20;

// Packet attributes: the core's static slots, and the forward type.
constexpr uint64_t kAttrSlot = OZN_PKT_ATTR_SLOT_BASE;
struct PktAttr {
  uint64_t slot;
  uint64_t handle, regHandle;
};
// Both handles are filled at load with OZN_PKT_ATTR_SLOT_BASE plus the slot, so {4, 0, 0} ends up
// holding base + 4 twice. These slots are not registered here, which is why unloading just zeroes
// them.
PktAttr gAttrs[] = {{1, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {9, 0, 0}, {10, 0, 0}, {11, 0, 0}};
// The registration handle is the one to deregister. The other is set only after the version check
// has passed, so it stays zero while the attribute cannot be used.
hxk_PktAttrHandle forwardTypePktAttrHandle = 0, forwardTypePktAttrRegHandle = 0;

}  // namespace

// ---- flow-cache statistics: the client data is {handle, ingress LIF, egress LIF} ----
namespace {
// DataOf lays this over the raw ctx of the flow cache's action context, so whoever fills ctx must
// keep this layout. Either pointer may be null, and each callback tests for that.
struct FCClientData {
  GnrLif* in;
  GnrLif* out;
};
FCClientData* DataOf(void* actCtx) {
  return reinterpret_cast<FCClientData*>(static_cast<FC_GNRActionContext*>(actCtx)->ctx);
}

// Takes a reference on each LIF so that the pointers in ctx stay valid for later updates.
// GNR_FCStatsCleanupCB has to give back the same two.
void GNR_FCStatsInitCB(void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  if (d->in) d->in->refCount.fetch_add(1);
  if (d->out) d->out->refCount.fetch_add(1);
}

// The high nibble of cls is 1 for policy traffic and the low nibble is the IP version. With 0x14
// the egress LIF counts policy packets and bytes and both LIFs add to their IPv4 counters; 0x06
// counts as unicast and IPv6.
void GNR_FCStatsUpdateCB(hxk_uint8 cls, hxk_uint64 pkts, hxk_uint64 bytes, void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  if (d->in) {
    d->in->counter[kLifRxUcastPkts] += pkts;
    d->in->counter[kLifRxUcastBytes] += bytes;
  }
  // Only the egress side splits policy from unicast traffic; the ingress side above counts both as
  // unicast.
  if (d->out) {
    bool policy = (cls >> 4) == 1;
    d->out->counter[policy ? kLifTxPolicyPkts : kLifTxUcastPkts] += pkts;
    d->out->counter[policy ? kLifTxPolicyBytes : kLifTxUcastBytes] += bytes;
  }
  uint8_t version = cls & 0xf;
  // A packet class with another version is still in the totals above but in no per-protocol
  // counter.
  if (version == 4 || version == 6) {
    if (d->in) d->in->counter[version == 4 ? kLifIpRx : kLifIpv6Rx] += pkts;
    if (d->out) d->out->counter[version == 4 ? kLifIpFwd : kLifIpv6Fwd] += pkts;
  }
}

void GNR_FCStatsCleanupCB(void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  if (d->in) GnrLifUnref(d->in);
  if (d->out) GnrLifUnref(d->out);
}

const FC_ClientActions kClientActions = {GNR_FCStatsInitCB, GNR_FCStatsUpdateCB, nullptr, GNR_FCStatsCleanupCB};

// Forgets the handles without deregistering anything, so a live registration has to be given back
// before this runs.
void GNRPktAttrCleanup() {
  for (PktAttr& a : gAttrs) a.handle = a.regHandle = 0;
  forwardTypePktAttrHandle = forwardTypePktAttrRegHandle = 0;
}

HXK_ReturnStatus GNRPktAttrInit() {
  for (PktAttr& a : gAttrs) a.handle = a.regHandle = kAttrSlot + a.slot;
  HXK_ReturnStatus st = hxk_PktAttrRegister("com.talvor.net.gnr.forwardtype", 1, 8, &forwardTypePktAttrRegHandle);
  uint32_t version = 0;
  // The version read back must be 1, and a failed read counts as a mismatch. The registration is
  // undone here because the caller then unwinds from kMadeTables and does not reach
  // GNRPktAttrDeregister.
  if (st == HXK_OK && (hxk_PktAttrGetVersion(forwardTypePktAttrRegHandle, &version) != HXK_OK || version != 1)) {
    hxk_PktAttrDeregister(forwardTypePktAttrRegHandle);
    st = HXK_FAILURE;
  }
  if (st != HXK_OK) {
    hxk_LogNoLevel(2, "Failed to register forward type packet attaribute\n");
    GNRPktAttrCleanup();
    return st;
  }
  forwardTypePktAttrHandle = forwardTypePktAttrRegHandle;
  return HXK_OK;
}

void GNRPktAttrDeregister() {
  // The zero test lets this run again, or after a failed start, without deregistering a handle
  // that is not held.
  if (forwardTypePktAttrRegHandle != 0) hxk_PktAttrDeregister(forwardTypePktAttrRegHandle);
  GNRPktAttrCleanup();
}

// The start functions of the module's parts, in start order; each one's
// stop runs when a later one fails and at teardown.
struct Part {
  // A start that fails must clean up after itself, as StartParts does not run the stop of the part
  // that failed.
  HXK_ReturnStatus (*start)();
  void (*stop)();
};
// The radix globals that instance start made outlive the policy tables,
// whose trees use them: unwinding stops policies before instances.
void GnrInstanceStop() {
  GnrInstanceCleanUp();
  GnrRouteGlobalCleanup();
}
// Rows are started top to bottom and unwound bottom to top, so a row may rely only on what the
// rows above it have made.
const Part kTablesParts[] = {
    {GnrTimerListInit, GnrTimerListDestroy}, {GnrDIInit, GnrDICleanup},
    {GnrFLInit, GnrFLCleanup},               {GNRInstanceInit, GnrInstanceStop},
    {GNRPolicyInit, GnrPolicyCleanUp},       {GNRConnectionListInit, GNRConnectionListDestroy},
    {GnrPmacListInit, GnrPmacListDestroy},   {GnrVniLifHashInit, GnrVniLifHashFree},
};
HXK_ReturnStatus CharDevStart() { return GNR_CharDevActivate(0); }
HXK_ReturnStatus BridgeStart() {
  HXK_ReturnStatus st = BridgeInit();
  if (st != HXK_OK) GNR_LOGST(2, st, "CP:Failed to init bridge status: %s", hxk_StatusToString(st));
  return st;
}
// GnrCpActivate stands last so that agent messages come in only once the other parts are up, and
// unwinding shuts that channel first.
const Part kServiceParts[] = {
    {CharDevStart, GNR_CharDevDeactivate},         {GnrProxyArpRtrModeInit, GnrProxyArpRtrModeCleanup},
    {GnrRemoteRtrModeInit, GnrRemoteRtrModeCleanup}, {GnrGnsClientActivate, GnrGnsClientDeactivate},
    {BridgeStart, BridgeCleanup},                   {GnrCpActivate, GnrCpDeactivate},
};

template <size_t N>
HXK_ReturnStatus StartParts(const Part (&parts)[N]) {
  // When part i fails, parts i-1 down to 0 are stopped: a failure at 2 stops 1, then 0. Nothing
  // from the table is left running, so the caller unwinds from the stage before the table.
  for (size_t i = 0; i < N; ++i) {
    HXK_ReturnStatus st = parts[i].start();
    if (st != HXK_OK) {
      while (i-- > 0) parts[i].stop();
      return st;
    }
  }
  return HXK_OK;
}

template <size_t N>
void StopParts(const Part (&parts)[N]) {
  // The test comes before the decrement, so the unsigned index visits N-1 down to 0 and the loop
  // ends before a wrapped value could be used.
  for (size_t i = N; i-- > 0;) parts[i].stop();
}

// What start-up has made so far, undone in reverse.
enum Made { kMadeNone, kMadeHeap, kMadeLog, kMadeFC, kMadeDomain, kMadeTimerQueue, kMadeHelper, kMadeTables, kMadeAttrs, kMadeServices };

// The argument names the last completed stage; the switch enters there and falls through to the
// heap. Unwind(kMadeFC) unregisters the flow-cache actions, then the log, then destroys the heap.
// A new stage needs its enumerator and its case at matching places.
void Unwind(Made made) {
  switch (made) {
    case kMadeServices:
      StopParts(kServiceParts);
      [[fallthrough]];
    case kMadeAttrs:
      GNRPktAttrDeregister();
      [[fallthrough]];
    case kMadeTables:
      StopParts(kTablesParts);
      [[fallthrough]];
    case kMadeHelper:
      hxk_HelperDestroy(gnrHelper);
      gnrHelper = nullptr;
      [[fallthrough]];
    case kMadeTimerQueue:
      ozn_TimerStaticQueueDestroy(kTimerQueue);
      [[fallthrough]];
    case kMadeDomain:
      hxk_LockDomainDestroy(gnrLockDomain);
      gnrLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
      [[fallthrough]];
    case kMadeFC:
      // The handle is kept in 64 bits but passed on in 32. The value ~0 set afterwards marks that
      // no client is registered.
      FC_UnregisterClientActions(static_cast<hxk_uint32>(fcHdl));
      fcHdl = ~0ull;
      [[fallthrough]];
    case kMadeLog:
      hxk_LogUnregister(gnrLogHandle);
      gnrLogHandle = nullptr;
      [[fallthrough]];
    // The heap goes last because the log, the lock domain and the helper were created on it.
    case kMadeHeap:
      hxk_HeapDestroy(gnrHeapID);
      gnrHeapID = HXK_INVALID_HEAP_ID;
      [[fallthrough]];
    case kMadeNone:
      break;
  }
}

// Heap sizes in bytes; the maximum also holds four world creations.
bool SizeHeap(uint64_t* minBytes, uint64_t* maxBytes) {
  *minBytes = static_cast<uint64_t>(heapSizeMin) * kMB;
  *maxBytes = static_cast<uint64_t>(heapSizeMax) * kMB;
  // With heapSizeMin 16 and heapSizeMax 8, the minimum is 16777216 bytes and the maximum is raised
  // from 8388608 to the same value.
  if (*minBytes > *maxBytes) {
    hxk_LogNoLevel(1, "Overruling module parameter heapSizeMax with maxHeapSize = %u bytes\n",
                   static_cast<uint32_t>(*minBytes));
    *maxBytes = *minBytes;
  }
  // Entry 0 is the wanted maximum and entries 1 to 4 are one world creation each. The size worked
  // out from the five replaces maxBytes, so the heap's limit can differ from the parameter.
  hxk_HeapAllocDesc desc[5] = {{*maxBytes, 0, 1}};
  for (int i = 1; i < 5; ++i) desc[i] = {hxk_WorldCreateAllocSize(), 0, 1};
  hxk_uint64 max = 0;
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(desc, 5, &max);
  if (st != HXK_OK) {
    hxk_LogNoLevel(2, "hxk_HeapDetermineMaxSize failed: %s\n", hxk_StatusToString(st));
    return false;
  }
  *maxBytes = max;
  hxk_LogNoLevel(1, "GNR minHeapSize = %u, maxHeapSize = %u, static max = %lu\n", static_cast<uint32_t>(*minBytes),
                 static_cast<uint32_t>(*maxBytes), static_cast<unsigned long>(kStaticMax));
  return true;
}

// Takes back its own work on failure, as CreateServices does, so init_module can simply return.
// Messages go through hxk_LogNoLevel because the module's log handle does not exist yet.
HXK_ReturnStatus CreateHeapAndLog() {
  uint64_t minBytes = 0, maxBytes = 0;
  if (!SizeHeap(&minBytes, &maxBytes)) return HXK_FAILURE;
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "ozn_gnrb");
  hp.moduleID = gnrModuleID;
  hp.initial = minBytes;
  hp.max = maxBytes;
  HXK_ReturnStatus st = hxk_HeapCreate(&hp, &gnrHeapID);
  if (st != HXK_OK) {
    gnrHeapID = HXK_INVALID_HEAP_ID;
    hxk_LogNoLevel(2, "GNR - failed to create heap : %s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_ModuleSetHeapID(gnrModuleID, gnrHeapID);
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, "ozn_gnrb");
  lp.moduleID = gnrModuleID;
  lp.heapID = gnrHeapID;
  lp.defaultLevel = GNR_LOG_LEVEL;
  if ((st = hxk_LogRegister(&lp, &gnrLogHandle)) != HXK_OK) {
    gnrLogHandle = nullptr;
    hxk_LogNoLevel(2, "GNR - failed to register log handle : %s\n", hxk_StatusToString(st));
    Unwind(kMadeHeap);
  }
  return st;
}

// Flow-cache actions, lock domain, timer queue 3 and the helper queue.
HXK_ReturnStatus CreateServices() {
  HXK_ReturnStatus st = FC_RegisterClientActions(&kClientActions, &fcHdl);
  if (st != HXK_OK) {
    fcHdl = ~0ull;
    GNR_LOGST(2, st, "CP:Failed to register actions with FC status: %s", hxk_StatusToString(st));
    // The registration that failed is not a made stage, so unwinding starts at the log. Each later
    // failure in this function likewise names the stage just before it.
    Unwind(kMadeLog);
    return st;
  }
  hxk_Name dn;
  hxk_NameInitialize(&dn, "gnr");
  if ((st = hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain)) != HXK_OK) {
    gnrLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    GNR_LOGST(2, st, "CP:Failed to create lock domain status: %s", hxk_StatusToString(st));
    Unwind(kMadeFC);
    return st;
  }
  if ((st = ozn_TimerStaticQueueCreate("TIMER_GNR_QUEUE", 0, kTimerQueue)) != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to create timer queue status: %s", hxk_StatusToString(st));
    Unwind(kMadeDomain);
    return st;
  }
  hxk_HelperCreateProps hp{};
  hxk_NameInitialize(&hp.name, "ozn_gnrb");
  hp.moduleID = gnrModuleID;
  hp.heapID = gnrHeapID;
  hp.maxRequests = 1000;
  hp.maxWorlds = 1;
  hp.keepIdleWorld = HXK_FALSE;
  if ((st = hxk_HelperCreate(&hp, &gnrHelper)) != HXK_OK) {
    gnrHelper = nullptr;
    GNR_LOGST(2, st, "CP:Failed to create helper status: %s", hxk_StatusToString(st));
    Unwind(kMadeTimerQueue);
  }
  return st;
}

// These three steps have no Made value. Each failure therefore undoes the earlier ones by hand,
// newest first, and init_module then unwinds from kMadeServices.
HXK_ReturnStatus StartLocksAndUpgrade() {
  HXK_ReturnStatus st = GnrCreateLock(kRankLifUpdate, "gnrInst", "listLock", &gnrLifUpdateLock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:Error in creating GNR list update lock status: %s", hxk_StatusToString(st));
    return st;
  }
  if ((st = GnrRtmSubscribe()) != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to subscribe to RTM event status: %s", hxk_StatusToString(st));
    GnrDestroyLock(&gnrLifUpdateLock);
    return st;
  }
  if ((st = GnrCreateSPLock(kRankConfig, "gnrCfgLock", "", &gnrConfigLock)) != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to create gnr cfg lock status: %s", hxk_StatusToString(st));
    GnrRtmUnsubscribe();
    GnrDestroyLock(&gnrLifUpdateLock);
  }
  return st;
}

}  // namespace

extern "C" HXK_EXPORT int init_module(void) {
  hxk_LogNoLevel(1, "GNR  Module initialization started\n");
  gnrModuleID = hxk_ModuleCurrentID();
  GnrSeedRandom(hxk_GetRandSeed());
  // The mode stays 0 through start-up and is set to 1 only when the last stage has succeeded.
  gnrglobalCfg.l3ForwardingMode.store(0);
  gnrglobalCfg.secondMode = 0;
  if (CreateHeapAndLog() != HXK_OK) return -1;
  if (CreateServices() != HXK_OK) return -1;
  if (StartParts(kTablesParts) != HXK_OK) {
    Unwind(kMadeHelper);
    return -1;
  }
  if (GNRPktAttrInit() != HXK_OK) {
    Unwind(kMadeTables);
    return -1;
  }
  if (StartParts(kServiceParts) != HXK_OK) {
    Unwind(kMadeAttrs);
    return -1;
  }
  if (StartLocksAndUpgrade() != HXK_OK) {
    Unwind(kMadeServices);
    return -1;
  }
  // Placed after the last step that can fail, since Unwind has no case that takes these callbacks
  // back.
  GnrMcastRegisterCallbacks();
  gnrglobalCfg.l3ForwardingMode = 1;
  GNR_LOG(1, "CP:GNR module initialized, Module ID %d, isLiveUpgrade %s", static_cast<int>(gnrModuleID),
          isLiveUpgrade ? "true" : "false");
  return 0;
}

extern "C" HXK_EXPORT void cleanup_module(void) {
  GNR_LOG(1, "SYS:Starting cleanup");
  // Waits for connection deletions still under way, for at most 60 sleeps, and then goes on even
  // if the count has not reached zero. A count of zero on entry skips the wait.
  for (int i = 0; i < 60 && __atomic_load_n(&gnrConnBeingDeleted, __ATOMIC_ACQUIRE) != 0; ++i) {
    hxk_WorldSleep(1000000);
    if (__atomic_load_n(&gnrConnBeingDeleted, __ATOMIC_ACQUIRE) == 0) GNR_LOG(1, "SYS:gnrPorts being deleted already");
  }
  // No agent message may run while the tables and their locks go; what the
  // teardown would still post is dropped once the channel is down.
  GnrCpDeactivate();
  // These three calls undo StartLocksAndUpgrade in reverse order.
  GnrDestroySPLock(&gnrConfigLock);
  GnrRtmUnsubscribe();
  GnrDestroyLock(&gnrLifUpdateLock);
  GnrGnsClientDeactivate();
  GnrRemoteRtrModeCleanup();
  GnrProxyArpRtrModeCleanup();
  // Called twice: with 0 while the instances and the helper still exist, and with 1 once
  // instances, policies and the LIF hash are gone but before the connection list is destroyed.
  GnrConnectionInfoCleanUp(0);
  GNR_CharDevDeactivate();
  HXK_ReturnStatus st = hxk_HelperDestroy(gnrHelper);
  // A failure is only logged and the teardown goes on, as this function has no way to report it.
  if (st != HXK_OK) GNR_LOGST(2, st, "CP:Failed to destroy helper status: %s", hxk_StatusToString(st));
  gnrHelper = nullptr;
  GnrInstanceCleanUp();
  GnrPolicyCleanUp();
  // The trees of both instances and policies use the route globals, so these go after both.
  GnrRouteGlobalCleanup();
  BridgeCleanup();
  GnrVniLifHashFree();
  GnrFLCleanup();
  GnrConnectionInfoCleanUp(1);
  GnrPmacListDestroy();
  GNRConnectionListDestroy();
  GnrDICleanup();
  GnrTimerListDestroy();
  GNRPktAttrDeregister();
  ozn_TimerStaticQueueDestroy(kTimerQueue);
  hxk_LockDomainDestroy(gnrLockDomain);
  gnrLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  GnrMcastUnregisterCallbacks();
  FC_UnregisterClientActions(static_cast<hxk_uint32>(fcHdl));
  fcHdl = ~0ull;
  // Kept until near the end so that the steps above can still write to the log.
  hxk_LogUnregister(gnrLogHandle);
  gnrLogHandle = nullptr;
  GnrRtmFree();
  hxk_HeapDestroy(gnrHeapID);
  gnrHeapID = HXK_INVALID_HEAP_ID;
}
