// The enhanced datapath module's base: start-up and unload, the general
// heap, lock domain, action slab and log, the buffer pool, the packet-type
// table and the operations record handed to the host.
#include <cstdio>

#include "hxk/config.h"
#include "quillan_int.h"
#include "ozn_heap.h"

// Pasted into the version and both namespace strings by literal concatenation, so the three always
// carry the same build.
#define QUILLAN_BUILD "15945993"
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-" QUILLAN_BUILD, "release", "Proprietary", "",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7." QUILLAN_BUILD ",com.talvor.ozn.fc#1.1.6.7." QUILLAN_BUILD);

HXK_PARAM(fpo, int, 1, "Enable FPO Globally. (default: 1)");

namespace ozn::quillan {

hxk_ModuleID qModuleID = 0;
// The invalid values here and the null handles below tell Cleanup what was created, so a new
// global resource needs such an empty state too.
hxk_HeapID qHeap = HXK_INVALID_HEAP_ID;
hxk_LockDomainID qLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
hxk_LogHandle qLog = nullptr;
hxk_Slab qActionSlab = nullptr;
uint32_t quillanFastSlabActionType = 0;

namespace {

// Static because its address is given to the host at registration and also returned by
// Quillan_GetModOps.
QuillanModOps gOps;
hxk_QuillanOpsHandle gOpsHandle = 0;
bool gOpsRegistered = false;
FC_FastpathOps* gFcHandle = nullptr;
hxk_Spinlock gMbufMutex = nullptr;
bool gMbufPool = false;

void Cleanup();

}  // namespace

// Needs no log handle, so it works before the log is registered. Text beyond 511 characters is cut
// off.
void QAlert(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign in it is not read as a format
  // again.
  hxk_LogNoLevel(HXK_LOG_URGENCY_ALERT, "%s", msg);
}

void QLog(const char* fn, int line, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // Before registration and after Cleanup has dropped the handle, messages go out under a fixed
  // prefix.
  if (qLog != nullptr)
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "%s: %s:%d: %s", hxk_LogGetName(qLog), fn, line, msg);
  else
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "QUILLAN: %s:%d: %s", fn, line, msg);
}

// Needs the heap and lock domain, so it can be used only after Init has made both. On failure the
// output is null, which Quillan_DestroyLock accepts.
HXK_ReturnStatus Quillan_CreateLock(const char* name, uint16_t rank, uint32_t kind, hxk_Spinlock* out) {
  HXK_ReturnStatus st = ozn_HeapLockCreate({qModuleID, qHeap, qLockDomain}, name, kind, rank, out);
  if (st != HXK_OK) {
    QAlert(kind == HXK_MUTEX ? "Failed to create mutex %s, status: %s\n" : "Failed to init lock %s, status: %s\n",
           name, QSTATUS(st));
    *out = nullptr;
  }
  return st;
}

void Quillan_DestroyLock(hxk_Spinlock* lock) {
  if (*lock != nullptr) hxk_SpinlockDestroy(*lock);
  *lock = nullptr;
}

HXK_ReturnStatus Quillan_CreateBufring(uint32_t count, uint32_t, uint64_t, struct rte_ring** ring) {
  // Gives each ring its own name, since DPDK refuses a second ring with a name in use; the atomic
  // counter keeps concurrent callers apart. The exact-size flag lets count be any number, such as
  // 1000, without rounding by the caller.
  static std::atomic<uint32_t> serial{0};
  *ring = nullptr;
  char name[RTE_RING_NAMESIZE];
  std::snprintf(name, sizeof name, "qr-%u", serial.fetch_add(1));
  *ring = rte_ring_create(name, count, SOCKET_ID_ANY, RING_F_EXACT_SZ);
  return *ring ? HXK_OK : HXK_NO_MEMORY;
}

void Quillan_DestroyBufring(struct rte_ring* ring) {
  if (ring != nullptr) rte_ring_free(ring);
}

// The first successful call creates the pool and later ones get HXK_EXISTS, so callers must not
// take that status for a failure. After a failed attempt the flag stays false and the next call
// tries again.
HXK_ReturnStatus Quillan_AllocateMbufMem() {
  hxk_MutexLock(gMbufMutex);
  if (gMbufPool) {
    hxk_MutexUnlock(gMbufMutex);
    return HXK_EXISTS;
  }
  uint32_t minMB = 10, maxMB = 200;
  // Leaves the default in place if the option cannot be opened or read, and closes the handle in
  // either case once it is open.
  auto read = [](const char* name, uint32_t* v) {
    hxk_ConfigParamHandle h = nullptr;
    if (hxk_ConfigParamOpen("Net", name, &h) != HXK_OK) return;
    uint32_t x = 0;
    if (hxk_ConfigParamGetUint(h, &x) == HXK_OK) *v = x;
    hxk_ConfigParamClose(h);
  };
  read("QuillanMbufpoolMinMBPerGB", &minMB);
  read("QuillanMbufpoolMaxMBPerGB", &maxMB);
  HXK_ReturnStatus st = hxk_QuillanMbufPoolCreate(minMB, maxMB, 128, 128);
  // A pool the host already has is adopted: the caller gets HXK_OK, and Cleanup will destroy it
  // like one created here.
  if (st == HXK_OK || st == HXK_EXISTS)
    gMbufPool = true;
  else
    QAlert("Fail to allocate the mbuf pool, status=%#x\n", st);
  hxk_MutexUnlock(gMbufMutex);
  return gMbufPool ? static_cast<HXK_ReturnStatus>(HXK_OK) : st;
}

namespace {

void InvalidateCB(hxk_uint32 kind, hxk_uint64 arg) { Quillan_InvalidateFlows(kind, arg); }
void GnrCB(hxk_uint32 id, hxk_Bool create) { Quillan_GnrInstanceOps(id, create != HXK_FALSE); }

// Fills the whole table before registering it, so the host does not get a partly set record.
HXK_ReturnStatus ModOpsInit() {
  gOps.revision = 1;
  gOps.size = sizeof gOps;
  gOps.moduleID = qModuleID;
  gOps.maxFastpaths = QUILLAN_MAX_FASTPATHS;
  gOps.maxSwitches = QUILLAN_MAX_SWITCHES;
  gOps.maxPorts = QUILLAN_MAX_PORTS;
  gOps.activateSW = Quillan_ActivateSW;
  gOps.deactivateSW = Quillan_DeactivateSW;
  gOps.commandSW = Quillan_CommandSW;
  gOps.fastpathRun = Quillan_FastpathRun;
  gOps.attachPort = Quillan_AttachPort;
  gOps.detachPort = Quillan_DetachPort;
  gOps.enablePort = Quillan_EnablePort;
  gOps.disablePort = Quillan_DisablePort;
  gOps.commandPort = Quillan_CommandPort;
  HXK_ReturnStatus st = hxk_QuillanModOpsRegister(&gOps, &gOpsHandle);
  if (st != HXK_OK) {
    QLOG("Fail to register QUILLAN ops, status: %s\n", QSTATUS(st));
    // Marks the record as belonging to no module, as Quillan_GetModOps can still return it.
    gOps.moduleID = 0xFFFFFFFFu;
    return st;
  }
  gOpsRegistered = true;
  // The result is ignored on purpose of flow: loading goes on without these callbacks, and
  // Quillan_FCOpsRegistered reports by the handle whether they are in place.
  static const FC_FastpathOps fcOps = {InvalidateCB, GnrCB};
  (void)FC_RegisterFastpathOps(&fcOps, &gFcHandle);
  return HXK_OK;
}

void ModOpsCleanup() {
  // Makes the call harmless when Init stopped before registration, and when it is repeated.
  if (!gOpsRegistered) return;
  if (gFcHandle != nullptr) (void)FC_UnregisterFastpathOps(&gFcHandle);
  gFcHandle = nullptr;
  (void)hxk_QuillanModOpsUnregister(gOpsHandle);
  gOpsRegistered = false;
}

// Runs at unload and also after an Init that stopped halfway, so each step must cope with a part
// that was never set up. Entry points go first, then the subsystems behind them, and last the
// resources those were built on.
void Cleanup() {
  Quillan_CharDevCleanup();
  ModOpsCleanup();
  Quillan_GnrInvalTblCleanup();
  Quillan_FastpathCleanup();
  Quillan_CleanupSlowpath();
  Quillan_SwitchCleanup();
  if (gMbufPool) {
    (void)hxk_QuillanMbufPoolDestroy();
    gMbufPool = false;
  }
  // Has to come before the lock domain and heap are destroyed, as the lock was made from both.
  Quillan_DestroyLock(&gMbufMutex);
  if (qLog != nullptr) hxk_LogUnregister(qLog);
  qLog = nullptr;
  if (qActionSlab != nullptr) hxk_SlabDestroy(qActionSlab);
  qActionSlab = nullptr;
  Quillan_AffinityCleanup();
  if (qLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(qLockDomain);
  qLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  // The heap goes last because the lock domain, slab and log were all created with it.
  if (qHeap != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(qHeap);
  qHeap = HXK_INVALID_HEAP_ID;
}

// Builds from the bottom up and returns at the first failure without undoing anything; init_module
// then calls Cleanup.
HXK_ReturnStatus Init() {
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "QUILLAN");
  hp.moduleID = qModuleID;
  hxk_HeapAllocDesc initial{1024, 8, 0}, maximum{1024, 8, 131072};
  (void)hxk_HeapDetermineMaxSize(&initial, 1, &hp.initial);
  (void)hxk_HeapDetermineMaxSize(&maximum, 1, &hp.max);
  HXK_ReturnStatus st = hxk_HeapCreate(&hp, &qHeap);
  if (st != HXK_OK) {
    QAlert("Failed to create heap (%#x): %s\n", st, QSTATUS(st));
    return st;
  }
  hxk_Name dn;
  hxk_NameInitialize(&dn, "quillan-lock-domain");
  if ((st = hxk_LockDomainCreate(qModuleID, qHeap, &dn, &qLockDomain)) != HXK_OK) {
    QAlert("Fail to create Lock domain for Quillan module, status: %s.\n", QSTATUS(st));
    return st;
  }
  if ((st = Quillan_AffinityInit()) != HXK_OK) return st;
  quillanFastSlabActionType = 5;
  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "QUILLAN");
  sp.moduleID = qModuleID;
  sp.heapID = qHeap;
  // 384 is six times the 64-byte alignment, so objects can lie back to back without padding.
  sp.objSize = 384;
  sp.alignment = 64;
  sp.minObjects = 256;  // grown on demand; the host's slabs are not preallocated
  // At 384 bytes each, this many objects would take 1.5 GiB, so the limit is a ceiling and not an
  // expected size.
  sp.maxObjects = 4194304;
  if ((st = hxk_SlabCreate(&sp, &qActionSlab)) != HXK_OK) {
    QAlert("Failed to create action slab (%#x): %s\n", st, QSTATUS(st));
    return st;
  }
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, "QUILLAN");
  lp.moduleID = qModuleID;
  lp.heapID = qHeap;
  if ((st = hxk_LogRegister(&lp, &qLog)) != HXK_OK) {
    QAlert("Failed to register log handle (%#x): %s\n", st, QSTATUS(st));
    return st;
  }
  // From this step on failures are reported through QLOG, as the log handle now exists.
  if ((st = hxk_QuillanEnvInit()) != HXK_OK) {
    QLOG("Fail to start the packet environment, status: %s\n", QSTATUS(st));
    return st;
  }
  if ((st = Quillan_SwitchInit()) != HXK_OK) return st;
  if ((st = Quillan_FastpathInit()) != HXK_OK) return st;
  if ((st = Quillan_InitSlowpath()) != HXK_OK) return st;
  if ((st = Quillan_GnrInvalTblInit()) != HXK_OK) return st;
  // Comes after the switch, fastpath, slowpath and invalidation table set-up, since the registered
  // callbacks lead into those parts.
  if ((st = ModOpsInit()) != HXK_OK) return st;
  if ((st = Quillan_CreateLock("QuillanMbufPoolMutex", 32768, HXK_MUTEX, &gMbufMutex)) != HXK_OK) {
    QLOG("Fail to create quillanMbufMemMutex, status: %x\n", st);
    return st;
  }
  // The character device comes up last, and Cleanup takes it down first.
  if ((st = Quillan_CharDevInit()) != HXK_OK) return st;
  return HXK_OK;
}

}  // namespace

bool Quillan_FCOpsRegistered() { return gFcHandle != nullptr; }

}  // namespace ozn::quillan

using namespace ozn::quillan;

extern "C" {

HXK_EXPORT int init_module(void) {
  // Must precede Init, which stamps this ID on the heap, lock domain, slab and log.
  qModuleID = hxk_ModuleCurrentID();
  // The flow tables hash with the CRC32 instruction; no fallback is offered
  // for the whole module.
  if (!hxk_CpuHasSSE42()) {
    // Nothing has been created yet, so this path returns without Cleanup.
    QAlert("SSE 4.2 is not supported.\n");
    QAlert("SSE version is not matched.\n");
    return -1;
  }
  Quillan_CrcInit();
  if (Init() != HXK_OK) {
    Cleanup();
    return -1;
  }
  return 0;
}

HXK_EXPORT void cleanup_module(void) { Cleanup(); }

const QuillanModOps* Quillan_GetModOps(void) { return &gOps; }

}  // extern "C"
