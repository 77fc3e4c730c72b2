// The overlay module's identity, parameters, heap, log handles, flow-cache
// clients, and the order in which its parts start at load and stop at
// unload.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gnl2_int.h"
#include "ozn_heap.h"

HXK_MODULE_INFO("Version 2.0.0-0 RELEASEbuild-15945993", "release", "Proprietary",
                "com.talvor.ozn.l2#1.1.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.vswitch#1.0.6.7.15945993,"
                                  "com.talvor.switchsecurity#1.0.6.7.15945993,com.talvor.traceflow#1.0.6.7.15945993,"
                                  "com.talvor.bfd#1.0.6.7.15945993,com.talvor.ozn.fc#1.1.6.7.15945993," HXK_KERNEL_NAMESPACE);
HXK_PARAM(GNL2_LOG_LEVEL, int, 0, "Default gnl2 log level");
HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if gnl2 is loaded for live upgrade");
HXK_PARAM(netstackName, charp, "vxlan", "Name of the TCP/IP Netstack Instance used by module");
HXK_PARAM(trimPacket, int, 0, "Trim VXLAN packets before forwarding to other VTEP");

hxk_ModuleID gnl2ModuleID = HXK_INVALID_MODULE_ID;
hxk_HeapID gnl2HeapID = HXK_INVALID_HEAP_ID;
hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
FC_ClientHandle fcInHdl = ~0ull, fcOutHdl = ~0ull;
ozn_LockCreateRecord gnl2ModLockProp = {HXK_INVALID_LOCK_DOMAIN_ID, ~0u, HXK_INVALID_HEAP_ID};
ozn_Spinlock gnl2ModuleLock = OZN_INVALID_LOCK;
hxk_TcpipInstance gnl2Netstack = nullptr;
char gnl2NetstackName[128];
uint16_t NETSCHED_QUELLON_RESPOOL_TAG = GNL2_RESPOOL_NONE, NETSCHED_VM_RESPOOL_TAG = GNL2_RESPOOL_NONE;
std::atomic<uint64_t> gnl2ObjectCount{0};
uint32_t gnl2StatsLevel = 1;
uint8_t isLiveUpgradeFromMod = 0;

namespace {

constexpr hxk_uint32 kTimerQueue = 2;

// ---- flow-cache clients: the client data of a cached flow is
// {network, hxknic, word} behind the slot ----
struct FCClientData {
  GNL2_Network* network;
  GNL2_Hxknic* hxknic;
  uint64_t word;
};
static_assert(sizeof(FCClientData) <= sizeof(FC_GNL2ActionContext::ctx));

FCClientData* DataOf(void* actCtx) {
  return reinterpret_cast<FCClientData*>(static_cast<FC_GNL2ActionContext*>(actCtx)->ctx);
}

void GNL2_FCStatsInitCB(void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  if (d->network) GNL2_RefNetwork(d->network);
  if (d->hxknic) GNL2_RefHxknic(d->hxknic);
  GNL2_LOG(3, "Init Stats Data network ID:(%d)%lu, hxknic portID:(%d)%lu", d->network ? int(d->network->networkID) : -1,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->network)), d->hxknic ? int(d->hxknic->portID) : -1,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->hxknic)));
}

void GNL2_FCStatsCleanupCB(void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  GNL2_LOG(3, "Freeing Stats Data network ID:(%d)%lu, hxknic ID:(%d)%lu", d->network ? int(d->network->networkID) : -1,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->network)), d->hxknic ? int(d->hxknic->endpointID) : -1,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->hxknic)));
  if (d->network) GNL2_UnrefNetwork(d->network);
  if (d->hxknic) GNL2_UnrefHxknic(d->hxknic);
}

void GNL2_FCInputStatsUpdateCB(hxk_uint8, hxk_uint64 pkts, hxk_uint64, void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  if (d->network) d->network->stats.fcDecapPkts += pkts;
  if (d->hxknic) d->hxknic->stats.fcDecapPkts += pkts;
  GNL2_LOG(3, "Updating input stats for gnl2Network ");
}

void GNL2_FCOutputStatsUpdateCB(hxk_uint8, hxk_uint64 pkts, hxk_uint64, void* actCtx) {
  FCClientData* d = DataOf(actCtx);
  if (d->network) d->network->stats.fcEncapPkts += pkts;
  if (d->hxknic) d->hxknic->stats.fcEncapPkts += pkts;
  GNL2_LOG(3, "Updating output stats for gnl2Network ");
}

// A cached flow's replay of the post-encapsulation step on its first packet.
HXK_ReturnStatus GNL2_FCOutputActionCB(FC_FlowEntry*, FC_PktCtx** ctx, void* actCtx, hxk_uint64, void*) {
  FCClientData* d = DataOf(actCtx);
  hxk_Pkt* pkt = ctx && *ctx ? *reinterpret_cast<hxk_Pkt**>(*ctx) : nullptr;
  bool consumed = false;
  bool ok = pkt != nullptr && GNL2_CPPostEncapPkt(d->network, d->hxknic, 0, pkt, nullptr, 2, &consumed);
  if (ok && !consumed) return HXK_OK;
  return GNL2_STATUS_FC_REPLAY;
}

const FC_ClientActions kInputClient = {GNL2_FCStatsInitCB, GNL2_FCInputStatsUpdateCB, nullptr, GNL2_FCStatsCleanupCB};
const FC_ClientActions kOutputClient = {GNL2_FCStatsInitCB, GNL2_FCOutputStatsUpdateCB, GNL2_FCOutputActionCB,
                                        GNL2_FCStatsCleanupCB};

void GNL2CleanupLogHandle() {
  if (gnl2LogThrotHandle) {
    HXK_ReturnStatus st = hxk_LogUnregister(gnl2LogThrotHandle);
    if (st != HXK_OK) GNL2_LogNoHandle("GNL2 - failed to unregister throttle log handle : %s", hxk_StatusToString(st));
    gnl2LogThrotHandle = nullptr;
  }
  if (gnl2LogHandle) {
    HXK_ReturnStatus st = hxk_LogUnregister(gnl2LogHandle);
    if (st != HXK_OK) GNL2_LogNoHandle("GNL2 - failed to unregister log handle : %s", hxk_StatusToString(st));
    gnl2LogHandle = nullptr;
  }
}

void UnregisterFC() {
  if (fcOutHdl != ~0ull) FC_UnregisterClientActions(static_cast<hxk_uint32>(fcOutHdl));
  if (fcInHdl != ~0ull) FC_UnregisterClientActions(static_cast<hxk_uint32>(fcInHdl));
  fcOutHdl = fcInHdl = ~0ull;
}

// The tag of a static pool, which the module only names.
uint16_t StaticPoolTag(const char* name) {
  uint16_t tag = hxk_PortsetGetResPoolTag(name);
  if (tag != GNL2_RESPOOL_NONE) hxk_PortsetPutResPoolTag(tag);
  return tag;
}

// The module's parts in order, undone in reverse on a failure.
HXK_ReturnStatus ActivateParts() {
  HXK_ReturnStatus st = GNL2_MainActivate();
  if (st != HXK_OK) return st;
  if ((st = GNL2_VgModuleInit()) != HXK_OK) {
    GNL2_VgModuleCleanup();
    GNL2_MainDeactivate();
    return st;
  }
  GNL2_MRoutingRegisterCallbacks(true);
  if ((st = GNL2_IFMgmtActivate()) != HXK_OK) goto vg;
  if ((st = GNL2_OverlayActivate()) != HXK_OK) goto ifm;
  if ((st = GNL2_CharDevActivate(0)) != HXK_OK) goto overlay;
  if ((st = GNL2_GnsClientActivate()) != HXK_OK) goto chardev;
  if ((st = GNL2_CPActivate()) != HXK_OK) goto gns;
  if ((st = GNL2RtmSubscribe()) != HXK_OK) goto cp;
  if ((st = GNL2_TeamingActivate()) != HXK_OK) goto rtm;
  return HXK_OK;
rtm:
  GNL2RtmUnsubscribe();
cp:
  GNL2_CPDeactivate();
gns:
  GNL2_GnsClientDeactivate();
chardev:
  GNL2_CharDevDeactivate(0);
overlay:
  GNL2_OverlayDeactivate();
ifm:
  GNL2_IFMgmtDeactivate();
vg:
  GNL2_MRoutingRegisterCallbacks(false);
  GNL2_VgModuleCleanup();
  GNL2_MainDeactivate();
  return st;
}

HXK_ReturnStatus GNL2Init() {
  gnl2ModuleID = hxk_ModuleCurrentID();
  hxk_uint64 max = 0;
  HXK_ReturnStatus st = GNL2_DetermineMaxHeapSize(&max);
  if (st != HXK_OK) return st;
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "gnl2");
  hp.moduleID = gnl2ModuleID;
  hp.max = max;
  hp.initial = max >> 6;
  if ((st = hxk_HeapCreate(&hp, &gnl2HeapID)) != HXK_OK) {
    GNL2_LogNoHandle("GNL2 - failed to create heap : %s", hxk_StatusToString(st));
    gnl2HeapID = HXK_INVALID_HEAP_ID;
    return st;
  }
  hxk_ModuleSetHeapID(gnl2ModuleID, gnl2HeapID);
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, "gnl2");
  lp.moduleID = gnl2ModuleID;
  lp.heapID = gnl2HeapID;
  lp.defaultLevel = GNL2_LOG_LEVEL;
  if ((st = hxk_LogRegister(&lp, &gnl2LogHandle)) == HXK_OK) {
    static const hxk_LogThrottleProps kThrottle = {HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
    hxk_NameInitialize(&lp.name, "gnl2_throt");
    lp.throttle = &kThrottle;
    if ((st = hxk_LogRegister(&lp, &gnl2LogThrotHandle)) != HXK_OK) {
      gnl2LogThrotHandle = nullptr;
      hxk_LogUnregister(gnl2LogHandle);
    }
  }
  if (st != HXK_OK) {
    gnl2LogHandle = nullptr;
    GNL2_LogNoHandle("GNL2 - failed to register log handle : %s", hxk_StatusToString(st));
    hxk_HeapDestroy(gnl2HeapID);
    gnl2HeapID = HXK_INVALID_HEAP_ID;
    return st;
  }
  {
    FC_ClientHandle h = 0;
    if ((st = FC_RegisterClientActions(&kInputClient, &h)) == HXK_OK) {
      fcInHdl = h;
      if ((st = FC_RegisterClientActions(&kOutputClient, &h)) == HXK_OK) fcOutHdl = h;
    }
  }
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to register actions with FC");
    UnregisterFC();
    GNL2CleanupLogHandle();
    hxk_HeapDestroy(gnl2HeapID);
    gnl2HeapID = HXK_INVALID_HEAP_ID;
    return st;
  }
  gnl2ModLockProp = {OZN_LockGetDomainID(), gnl2ModuleID, gnl2HeapID};
  if ((st = ozn_SpinlockCreate("gnl2", GNL2_RANK_MODULE, &gnl2ModLockProp, &gnl2ModuleLock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create module lock");
    goto fc;
  }
  hxk_Strlcpy(gnl2NetstackName, netstackName ? netstackName : "", sizeof gnl2NetstackName);
  if ((st = hxk_TcpipInstanceLookupByName(gnl2NetstackName, &gnl2Netstack)) != HXK_OK) {
    GNL2_ALWAYS("Failed to find netstack '%s'", gnl2NetstackName);
    gnl2Netstack = nullptr;
    goto lock;
  }
  GNL2_ALWAYS("Using netstack '%s'", gnl2NetstackName);
  if ((st = ozn_TimerStaticQueueCreate("TIMER_GNL2_QUEUE", 0, kTimerQueue)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create timer queue");
    goto netstack;
  }
  if ((st = ActivateParts()) != HXK_OK) goto timer;
  OZN_GeneveInit();
  NETSCHED_QUELLON_RESPOOL_TAG = StaticPoolTag("netsched.pools.persist.quellon");
  if (NETSCHED_QUELLON_RESPOOL_TAG == GNL2_RESPOOL_NONE) GNL2_ALWAYS("Failed to fetch maximum static Resource Pool Tag");
  NETSCHED_VM_RESPOOL_TAG = StaticPoolTag("netsched.pools.persist.vm");
  if (NETSCHED_VM_RESPOOL_TAG == GNL2_RESPOOL_NONE) GNL2_ALWAYS("Failed to fetch VM static Resource Pool Tag");
  GNL2_ALWAYS("GNL2 initialization succeeded.  Module ID:%d", static_cast<int>(gnl2ModuleID));
  GNL2_ALWAYS("GNL2 isLiveUpgrade %s", isLiveUpgrade ? "true" : "false");
  return HXK_OK;

timer:
  ozn_TimerStaticQueueDestroy(kTimerQueue);
netstack:
  hxk_TcpipInstanceRelease(gnl2Netstack);
  gnl2Netstack = nullptr;
lock:
  ozn_SpinlockDestroy(&gnl2ModuleLock);
fc:
  UnregisterFC();
  GNL2CleanupLogHandle();
  hxk_HeapDestroy(gnl2HeapID);
  gnl2HeapID = HXK_INVALID_HEAP_ID;
  return st;
}

}  // namespace

// ---- allocation ----
void* __GNL2_Alloc(hxk_HeapID heap, uint32_t size, const void* ra) { return ozn_HeapZallocWithRA(heap, size, ra); }

void* __GNL2_Align(hxk_HeapID heap, uint32_t size, const void* ra) {
  return ozn_HeapZalignWithRA(heap, size, 64, ra);
}

void __GNL2_Free(hxk_HeapID heap, void* block) { ozn_HeapFree(heap, block); }

// ---- log lines ----
int GNL2_LogLevel(hxk_LogHandle handle) { return handle ? hxk_LogGetCurrentLogLevel(handle) : 0; }

void GNL2_LogNoHandle(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "%s", msg);
}

void GNL2_LogLine(hxk_LogHandle handle, int level, bool always, bool error, HXK_ReturnStatus status,
                  const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char code[32] = "";
  char tail[160] = "";
  if (error) {
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 0xffffu : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
    std::snprintf(tail, sizeof tail, " : %s", hxk_StatusToString(status));
  }
  if (handle == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "GNL2 - %s%s", msg, tail);
    return;
  }
  if (always) {
    hxk_LogLevel(handle, hxk_LogGetCurrentLogLevel(handle),
                 "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"gnl2-%u\"%s]%s%s", hxk_LogGetName(handle), func,
                 line, OZN_BUILD_NUMBER, code, msg, tail);
    return;
  }
  hxk_LogLevel(handle, level, "%s:%d:[ozn@32473 comp=\"ozn-qev\" subcomp=\"gnl2-%u\"%s]%s%s", func, line,
               OZN_BUILD_NUMBER, code, msg, tail);
}

// ---- locks ----
HXK_ReturnStatus GNL2_CreateRWLock(const char* name, hxk_LockRank rank, GNL2_Lock* out) {
  *out = OZN_INVALID_LOCK;
  HXK_ReturnStatus st = ozn_SpinlockCreateRW(name, rank, &gnl2ModLockProp, out);
  if (st != HXK_OK) *out = OZN_INVALID_LOCK;
  return st;
}

void GNL2_DestroyLock(GNL2_Lock* lock) {
  if (*lock != OZN_INVALID_LOCK) ozn_SpinlockDestroy(lock);
  *lock = OZN_INVALID_LOCK;
}

hxk_SpinlockCreateProps GNL2_SpinlockProps(const char* name, hxk_LockRank rank) {
  return ozn_HeapLockProps({gnl2ModuleID, gnl2HeapID, OZN_LockGetDomainID()}, name, HXK_SPINLOCK, rank);
}

hxk_SpinlockCreateProps GNL2_BucketLockProps() { return GNL2_SpinlockProps("ozn_HashBucketRcuLock", GNL2_RANK_BUCKET); }

// ---- bit vectors ----
GNL2_BitVector* GNL2_BitVectorAlloc() {
  auto* bv = GNL2_New<GNL2_BitVector>();
  if (bv) {
    bv->nbits = 128;
    bv->nwords = 4;
  }
  return bv;
}

void GNL2_BitVectorFree(hxk_HeapID heap, GNL2_BitVector* bv) {
  if (bv) __GNL2_Free(heap, bv);
}

// ---- heap sizing ----
HXK_ReturnStatus GNL2_DetermineMaxHeapSize(hxk_uint64* size) {
  const hxk_HeapAllocDesc descs[13] = {
      {GNL2_InstanceAllocSize(), 0, GNL2_MAX_INSTANCES},
      {GNL2_NetworkAllocSize(), 0, GNL2_MAX_NETWORKS},
      {GNL2_RoutingDomainAllocSize(), 0, GNL2_MAX_ROUTING_DOMAINS},
      {32, 0, 10240},
      {GNL2_VTEPAllocSize(), 0, 10485760},
      {56, 0, 1024},
      {64, 0, 256},
      {128, 0, 6144},
      {45, 0, 6144},
      {40, 0, 24576},
      {GNL2_PortAllocSize(), 0, GNL2_MAX_PORTS},
      {GNL2_HxknicAllocSize(), 0, GNL2_MAX_HXKNICS},
      {4086, 0, 2},
  };
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(descs, 13, size);
  if (st != HXK_OK) GNL2_LogNoHandle("GNL2 - heap size calculation failed: %s", hxk_StatusToString(st));
  return st;
}

extern "C" {

int init_module(void) { return GNL2Init() == HXK_OK ? 0 : -1; }

void cleanup_module(void) {
  GNL2_ALWAYS("Starting cleanup");
  gnl2UnloadPending = true;
  // Frees already handed to the core run first, so that only objects still
  // held are waited for.
  OZN_RCUDomainBarrier();
  if (gnl2ObjectCount.load() != 0) {
    GNL2_ALWAYS("Waiting for %lu objects to be free'ed.", static_cast<unsigned long>(gnl2ObjectCount.load()));
    while (gnl2ObjectCount.load() != 0) {
      hxk_WorldSleep(100000);
      OZN_RCUDomainBarrier();
      GNL2_LOG(3, "%lu objects need to be free'ed after sleep.", static_cast<unsigned long>(gnl2ObjectCount.load()));
    }
  }
  GNL2RtmUnsubscribe();
  GNL2_GnsClientDeactivate();
  GNL2_CharDevDeactivate(0);
  GNL2_OverlayDeactivate();
  GNL2_CPDeactivate();
  ozn_HelperClearPendingTasks(0);
  GNL2_IFMgmtDeactivate();
  GNL2_MRoutingRegisterCallbacks(false);
  GNL2_VgModuleCleanup();
  GNL2_MainDeactivate();
  GNL2_TeamingDeactivate();
  ozn_TimerStaticQueueDestroy(kTimerQueue);
  hxk_TcpipInstanceRelease(gnl2Netstack);
  gnl2Netstack = nullptr;
  ozn_SpinlockDestroy(&gnl2ModuleLock);
  gnl2ModLockProp = {HXK_INVALID_LOCK_DOMAIN_ID, ~0u, HXK_INVALID_HEAP_ID};
  if (fcInHdl != ~0ull) FC_UnregisterClientActions(static_cast<hxk_uint32>(fcInHdl));
  if (fcOutHdl != ~0ull) FC_UnregisterClientActions(static_cast<hxk_uint32>(fcOutHdl));
  fcInHdl = fcOutHdl = ~0ull;
  GNL2CleanupLogHandle();
  OZN_RCUDomainBarrier();
  hxk_HeapDestroy(gnl2HeapID);
  gnl2HeapID = HXK_INVALID_HEAP_ID;
  gnl2UnloadPending = false;
}

}  // extern "C"
