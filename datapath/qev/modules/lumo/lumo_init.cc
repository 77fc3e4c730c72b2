// Module start and stop as one table of steps: start runs them in order
// and a failure undoes the steps before it in reverse; stop undoes them all.
#include "lumo_init.h"

#include <cstring>

#include "lumo_cpworld.h"
#include "lumo_device.h"
#include "lumo_filters.h"
#include "lumo_flow.h"
#include "lumo_log.h"
#include "lumo_logchannel.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/radix.h"
#include "lumo_si.h"
#include "lumo_si_class.h"
#include "lumo_si_device.h"
#include "lumo_si_proxy.h"
#include "lumo_thresh.h"

namespace lumo {

// Runs the module's life cycle from the table kSteps. The steps take no arguments: LumoStart
// copies its parameters into gParams, CheckHeaps turns the requested sizes into gSizes, and later
// steps read both along with the handles in gLumo. Undo covers only completed steps, so a step
// that fails halfway must clean up after itself. Table order carries the dependencies: heap sizes
// are settled before heaps are made, the module heap precedes the lock domain and loggers, and the
// engine comes up before the filters and the world that purges them.
void uma_reset_zones();

namespace {

LumoStartParams gParams;
// Working copy of the sizes, filled by CheckHeaps and used by MakeModuleHeap and Heaps, so that
// adjusting a size leaves gParams as the caller gave it.
LumoHeapSize gSizes[LUMO_NUM_HEAPS];
char gModuleName[33] = "ozn-lumo";
// The invalid ID means no purge world is running, which is how EndPurgeWorld knows there is
// nothing to stop.
hxk_WorldID gPurgeWorld = HXK_INVALID_WORLD_ID;
bool gPurgeExit = false;
// Set from LumoStop's argument and read by EndEngine; it stays false while a failed start is being
// undone.
bool gDrain = false;

// ---- heaps, domain and loggers ----------------------------------------------------

struct HeapCheck {
  uint32_t type;
  const char* progress;
  const char* failure;
};
// One failed check ends the start before any heap exists. The messages are printed through "%s",
// so they must not rely on format arguments.
const HeapCheck kHeapChecks[] = {
    {LUMO_HEAP_MODULE, "Checking for heap constraints...\n\n", "Module heap memory constraints failure\n\n"},
    {LUMO_HEAP_STATE, "Checking for state heap constraints...\n\n", "Module state heap memory constraints failure\n\n"},
    {LUMO_HEAP_PELIX_STATE, "Checking for Pelix state heap constraints...\n\n",
     "Module Pelix state heap memory constraints failure\n"},
    {LUMO_HEAP_RULES, "Checking for rules heap constraints...\n\n", "Module rules heap memory constraints failure\n\n"},
    {LUMO_HEAP_PELIX_RULES, "Checking for Pelix rules heap constraints...\n\n",
     "Module Pelix rules heap memory constraints failure\n"},
    {LUMO_HEAP_FLOW, "Checking for drop heap constraints...\n\n", "Module flow heap memory constraints failure\n\n"},
    {LUMO_HEAP_ATTR, "Checking for attr heap constraints...\n\n", "Module attr heap memory constraints failure\n\n"},
    {LUMO_HEAP_FQDN, "Checking for fqdn heap constraints...\n\n", "Module fqdn heap memory constraints failure\n\n"},
    {LUMO_HEAP_FPRULES, "Checking for fprules heap constraints...\n\n",
     "Module fprules heap memory constraints failure\n\n"},
};

HXK_ReturnStatus CheckHeaps() {
  // Shifting down and back up by 12 rounds the top address down to a 4 KiB boundary, and the heap
  // sizes are compared against that figure.
  uint64_t maxPfn = hxk_MachMemMaxAddr() >> 12;
  uint64_t phys = maxPfn << 12;
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "maxPfn = 0x%lx\n\n", (unsigned long)maxPfn);
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "maxPhysMemory = 0x%lx, %lu MB\n\n", (unsigned long)phys,
                 (unsigned long)(phys >> 20));
  for (uint32_t t = 0; t < LUMO_NUM_HEAPS; ++t) gSizes[t] = gParams.heaps[t];
  // The service-insertion heap keeps its sizes unchecked.
  for (const HeapCheck& c : kHeapChecks) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "%s", c.progress);
    if (LUMOCheckAdjustHeapValues(&gSizes[c.type].min, &gSizes[c.type].max, phys, c.type) != HXK_OK) {
      hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "%s", c.failure);
      return HXK_FAILURE;
    }
  }
  return HXK_OK;
}

// The module ID read here is needed by the heap, lock domain and logger steps, so this must come
// before them.
HXK_ReturnStatus ReadName() {
  gLumo.module = hxk_ModuleCurrentID();
  // Started in a test's own process there is no module: the name stays.
  if (gLumo.module == HXK_INVALID_MODULE_ID) return HXK_OK;
  HXK_ReturnStatus st = hxk_ModuleGetName(gLumo.module, gModuleName, sizeof gModuleName);
  if (st != HXK_OK) hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to retrieve LUMO module name\n\n");
  return st;
}

// Logs without a logger handle, because none is registered until a later step.
HXK_ReturnStatus MakeModuleHeap() {
  HXK_ReturnStatus st = LumoHeapCreate(LUMO_HEAP_MODULE, gSizes[LUMO_HEAP_MODULE]);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "hxk_HeapCreate failed: %s\n\n", hxk_StatusToString(st));
    return st;
  }
  // Outside a real module there is no module record to attach the heap to.
  if (gLumo.module != HXK_INVALID_MODULE_ID) hxk_ModuleSetHeapID(gLumo.module, gLumo.moduleHeap);
  return HXK_OK;
}

// Also passes over the other heaps; after EndHeaps their handles are already null and are skipped.
void DestroyModuleHeap() { LumoHeapsDestroy(true); }

HXK_ReturnStatus MakeDomain() {
  hxk_Name name;
  hxk_NameInitialize(&name, gModuleName);
  HXK_ReturnStatus st = hxk_LockDomainCreate(gLumo.module, gLumo.moduleHeap, &name, &gLumo.domain);
  if (st != HXK_OK) {
    // Restores the invalid marker so that DestroyDomain cannot act on whatever the failed call
    // left behind.
    gLumo.domain = HXK_INVALID_LOCK_DOMAIN_ID;
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to create lock domain: %s\n\n", hxk_StatusToString(st));
  }
  return st;
}

void DestroyDomain() {
  if (gLumo.domain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(gLumo.domain);
  gLumo.domain = HXK_INVALID_LOCK_DOMAIN_ID;
}

// For steps that may run before gLumo.log exists; later layers use Logged. The failure text is
// itself the format and must contain exactly one %s, for the status.
HXK_ReturnStatus Reported(HXK_ReturnStatus st, const char* failure) {
  if (st != HXK_OK) hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, failure, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus LogLocks() { return Reported(LUMOLogLockInit(), "Failed to Initialize Throttle Log Lock: %s\n\n"); }
void EndLogLocks() { LUMOLogLockDeInit(); }
HXK_ReturnStatus PortsetLock() {
  return Reported(LUMOPortsetLockInit(), "Failed to Initialize Portset Log Lock: %s\n\n");
}
void EndPortsetLock() { LUMOPortsetLockDeInit(); }

// Builds the logger's name from the module's, so ReadName must have run. The longest prefix,
// "PelixDpThrot.", is 13 characters; with a 32-character module name and the terminator that makes
// 46 of the 48 bytes.
HXK_ReturnStatus MakeLog(hxk_LogHandle* out, const char* format, hxk_LogThrottleFunc throttle, const char* failure) {
  // Static so that the properties passed by pointer outlive this call. A start registers three
  // throttled loggers, and with four slots taken in rotation each of them gets its own.
  static hxk_LogThrottleProps props[4];
  static unsigned next;
  char name[48];
  snprintf(name, sizeof name, format, gModuleName);
  hxk_LogProps p{};
  hxk_NameInitialize(&p.name, name);
  p.moduleID = gLumo.module;
  p.heapID = gLumo.moduleHeap;
  p.defaultLevel = 5;
  if (throttle) {
    hxk_LogThrottleProps& t = props[next++ % 4];
    t = {HXK_LOG_THROTTLE_CUSTOM, throttle, nullptr};
    p.throttle = &t;
  }
  HXK_ReturnStatus st = hxk_LogRegister(&p, out);
  // A null handle tells DropLog that there is nothing to unregister.
  if (st != HXK_OK) *out = nullptr;
  return Reported(st, failure);
}

void DropLog(hxk_LogHandle* log) {
  if (*log) hxk_LogUnregister(*log);
  *log = nullptr;
}

HXK_ReturnStatus MainLog() { return MakeLog(&gLumo.log, "%s", nullptr, "Failed to register lumo logger: %s\n\n"); }
void EndMainLog() { DropLog(&gLumo.log); }
HXK_ReturnStatus DpLog() {
  return MakeLog(&gLumo.logDatapath, "Dp.%s", nullptr, "Failed to register lumo datapath logger: %s\n\n");
}
void EndDpLog() { DropLog(&gLumo.logDatapath); }
HXK_ReturnStatus DpThrLog() {
  return MakeLog(&gLumo.logDatapathThr, "DpThrot.%s", lumoDPLoggingThrottleCustom,
                 "Failed to register datapath throttled logger: %s\n\n");
}
void EndDpThrLog() { DropLog(&gLumo.logDatapathThr); }
HXK_ReturnStatus PelixLog() {
  return MakeLog(&LUMOPelixLogDatapathThrottled, "PelixDpThrot.%s", lumoPelixDPLoggingThrottleCustom,
                 "Failed to register Pelix datapath throttled logger: %s\n\n");
}
void EndPelixLog() { DropLog(&LUMOPelixLogDatapathThrottled); }
HXK_ReturnStatus ThrLog() {
  return MakeLog(&LUMOLogThrottled, "Throt.%s", lumoLoggingThrottleCustom,
                 "Failed to register throttled logger: %s\n\n");
}
void EndThrLog() { DropLog(&LUMOLogThrottled); }

// Creates every heap but the module's, which already exists and has its own step.
HXK_ReturnStatus Heaps() {
  static const struct {
    uint32_t type;
    const char* failure;
  } kOrder[] = {{LUMO_HEAP_STATE, "failed to create state heap: %s\n"},
                {LUMO_HEAP_PELIX_STATE, "hxk_HeapCreate failed: %s\n"},
                {LUMO_HEAP_RULES, "failed to create rule heap: %s\n"},
                {LUMO_HEAP_PELIX_RULES, "hxk_HeapCreate failed: %s\n"},
                {LUMO_HEAP_FLOW, "failed to create flow heap: %s\n"},
                {LUMO_HEAP_ATTR, "failed to create attribute heap: %s\n"},
                {LUMO_HEAP_FQDN, "failed to create fqdn heap: %s\n"},
                {LUMO_HEAP_SI, "hxk_HeapCreate failed: %s\n"},
                {LUMO_HEAP_FPRULES, "failed to create fprules heap: %s\n"}};
  for (const auto& h : kOrder) {
    if (HXK_ReturnStatus st = LumoHeapCreate(h.type, gSizes[h.type]); st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, h.failure, hxk_StatusToString(st));
      // Undo does not call the stop of the step that failed, so the heaps made so far are released
      // here. The module heap is kept, as its own step removes it.
      LumoHeapsDestroy(false);
      return st;
    }
  }
  return HXK_OK;
}
void EndHeaps() { LumoHeapsDestroy(false); }

// ---- layers --------------------------------------------------------------------------

HXK_ReturnStatus Logged(HXK_ReturnStatus st, const char* failure) {
  // Needs the main logger, so only steps after "logger" may use it. As in Reported, the text is a
  // format with one %s.
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, failure, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus Memtrack() {
  // The call reports failure as nonzero, which is mapped to a status here.
  return Logged(lumo_memtrack_init(LUMO_NUM_HEAPS) ? HXK_FAILURE : HXK_OK, "Failed to init memory accounting: %s\n");
}
// The checks come before the cleanup, which takes down the accounting they look at. Being a later
// step than the heaps, this runs while they still exist.
void EndMemtrack() {
  lumo_memtrack_check_empty(LUMO_NUM_HEAPS);
  uma_check_empty();
  lumo_memtrack_cleanup(LUMO_NUM_HEAPS);
}

HXK_ReturnStatus Thresholds() { return Logged(LUMOThreshUtilInit(), "Failed to initialize threshold utility: %s\n"); }
void EndThresholds() { LUMOThreshUtilDeInit(); }

HXK_ReturnStatus ServiceInstances() {
  return Logged(LUMOSIInit(), "Failed to Initialize Service Instance Layer: %s\n");
}
void EndServiceInstances() { LUMOSIDeInit(); }
HXK_ReturnStatus ServiceProfiles() {
  return Logged(LUMOSPInit(), "Failed to Initialize Service Profile Layer: %s\n");
}
void EndServiceProfiles() { LUMOSPDeInit(); }

// Says whether rn_exit is still owed, so that EndEngine calls it at most once for each successful
// rn_init.
bool gRadixUp;

// Takes things down in the reverse of Engine's order: log channels, then the packet filter, then
// the radix code. Engine also calls it when the channels cannot be created.
void EndEngine() {
  LumoLogChannelsCleanup(gDrain);
  pf_modevent(nullptr, 1);
  if (gRadixUp) rn_exit();
  gRadixUp = false;
}

// Each failure exit undoes just what was set up by then: the radix code alone if pf_modevent
// fails, everything through EndEngine after that.
HXK_ReturnStatus Engine() {
  pf_link_domains();
  if (int err = rn_init()) {
    printf("init_radix failed: %d\n", err);
    rn_exit();
    return HXK_FAILURE;
  }
  gRadixUp = true;
  if (int err = pf_modevent(nullptr, 0)) {
    printf("pf_modevent failed: %d\n", err);
    rn_exit();
    gRadixUp = false;
    return HXK_FAILURE;
  }
  LumoGlueReset();
  // A live upgrade is passed on to the channels here, and to the filters in their own step.
  if (LumoLogChannelsCreate(gParams.liveUpgrade) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create dfw log channel\n");
    EndEngine();
    return HXK_FAILURE;
  }
  return HXK_OK;
}

HXK_ReturnStatus CpWorld() { return Logged(LumoCpWorldInit(), "Failed to Initialize HXKLink : %s\n"); }
void EndCpWorld() { LumoCpWorldDestroy(); }

// Passes the status on without a message of its own, as do the read-section and table steps.
HXK_ReturnStatus FlowRecords() { return LUMOFlowInit(); }
void EndFlowRecords() { LUMOFlowDeInit(); }

HXK_ReturnStatus Filters() {
  return Logged(LumoFiltersStart(gParams.liveUpgrade), "Failed to Initialize Pktfil Layer: %s\n");
}
void EndFilters() { LumoFiltersStop(); }

// Sleeps before each pass, so the first purge comes one interval after the start. A sleep that
// returns anything but HXK_OK ends the world at once, without another pass over the filters.
void PurgeWorldFunc(void*) {
  hxk_LogLevel(gLumo.log, 4, "Started purge thread\n");
  while (!__atomic_load_n(&gPurgeExit, __ATOMIC_ACQUIRE)) {
    if (hxk_WorldSleep(1000000) != HXK_OK) break;
    LumoPurgeAllFilters();
  }
  hxk_LogLevel(gLumo.log, 4, "Exiting purge thread\n");
}

// Optional: without the purgeWorld parameter the step succeeds and leaves gPurgeWorld invalid.
HXK_ReturnStatus PurgeWorld() {
  if (!gParams.purgeWorld) return HXK_OK;
  // An earlier stop leaves the flag true, and a new world would then exit at once. It is cleared
  // before the world exists, so nothing reads it concurrently.
  gPurgeExit = false;
  HXK_ReturnStatus st = LUMOWorldCreate("LUMO PF Purge Thread", PurgeWorldFunc, nullptr, &gPurgeWorld);
  if (st != HXK_OK) {
    gPurgeWorld = HXK_INVALID_WORLD_ID;
    hxk_LogLevel(gLumo.log, 3, "World Create failed : %s\n", hxk_StatusToString(st));
  }
  return st;
}
void EndPurgeWorld() {
  if (gPurgeWorld == HXK_INVALID_WORLD_ID) return;
  // The flag goes first so that the loop ends on its next test. Waiting for the world's death then
  // guarantees that no purge is running when the filters, the previous step, are taken down.
  __atomic_store_n(&gPurgeExit, true, __ATOMIC_RELEASE);
  hxk_WorldDestroy(gPurgeWorld);
  hxk_WorldWaitForDeath(gPurgeWorld);
  gPurgeWorld = HXK_INVALID_WORLD_ID;
}

HXK_ReturnStatus SiReadSections() { return LumoSiRcuInit(); }
void EndSiReadSections() { LumoSiRcuFini(); }

HXK_ReturnStatus SiClassifier() {
  return Logged(LUMOPelixClassifierGlobalInit(), "Failed to Start Pelix SI classifier: %s\n");
}
void EndSiClassifier() { LUMOPelixClassifierGlobalFini(); }

// The service-insertion device comes just before its tables and goes just
// after them; its commands find no table in between and change nothing.
HXK_ReturnStatus SiDevice() {
  // Returns success without the device, so EndSiDevice is still called later although nothing was
  // created.
  if (!gParams.device) return HXK_OK;
  return Logged(LUMOSICharDevCreate(), "Pelix Global: Failed to register SI char dev: %s\n");
}
void EndSiDevice() { LUMOSICharDevDelete(); }

HXK_ReturnStatus SiTables() { return LUMOSImodInitCreateResource(); }
void EndSiTables() { LUMOSIDestroyResource(); }

// The proxies first: ports that already carry a key get theirs when the
// keys register. Removing the port records (IOChain deactivation) takes the
// proxies out of the proxy table before it goes, and the keys last.
void EndSiPorts() {
  // The same test as in SiPorts, so a start without ports also skips their removal.
  if (!gParams.siPorts) return;
  LUMOPelixIocDeactivate();
  LUMOPelixProxyGlobalFini();
  LUMOGnsPropDeactivate();
}
// Each stage runs only if the one before it succeeded. On any failure EndSiPorts runs all three
// removals, so each of them gets called even when its own stage never started.
HXK_ReturnStatus SiPorts() {
  if (!gParams.siPorts) return HXK_OK;
  HXK_ReturnStatus st = Logged(LUMOPelixProxyGlobalInit(), "Failed to Initialize Pelix proxy: %s\n");
  if (st == HXK_OK) st = Logged(LUMOPelixIocActivate(), "Failed to activate Pelix IOChains: %s\n");
  if (st == HXK_OK) st = Logged(LUMOGnsPropActivate(), "Failed to register Pelix port properties: %s\n");
  if (st != HXK_OK) EndSiPorts();
  return st;
}

HXK_ReturnStatus Device() {
  if (!gParams.device) return HXK_OK;
  return Logged(LUMOCharDevCreate(), "Failed to register LUMO char dev: %s\n");
}
void EndDevice() { LUMOCharDevDelete(); }

// ---- the table -------------------------------------------------------------------------

struct Step {
  // Matched against failStep and listed by LumoStartSteps, so renaming a step changes what callers
  // see.
  const char* name;
  HXK_ReturnStatus (*start)();
  // Null where the step leaves nothing to undo; Undo tests for that.
  void (*stop)();
};

// The position of an entry is its place in the start order, and the constants below index into it.
// Being constexpr lets the static_assert look inside.
constexpr Step kSteps[] = {
    {"heap checks", CheckHeaps, nullptr},
    {"module name", ReadName, nullptr},
    {"module heap", MakeModuleHeap, DestroyModuleHeap},
    {"lock domain", MakeDomain, DestroyDomain},
    {"log locks", LogLocks, EndLogLocks},
    {"logger", MainLog, EndMainLog},
    {"portset lock", PortsetLock, EndPortsetLock},
    {"datapath logger", DpLog, EndDpLog},
    {"datapath throttled logger", DpThrLog, EndDpThrLog},
    {"service-insertion datapath logger", PelixLog, EndPelixLog},
    {"throttled logger", ThrLog, EndThrLog},
    {"heaps", Heaps, EndHeaps},
    {"memory accounting", Memtrack, EndMemtrack},
    {"threshold utility", Thresholds, EndThresholds},
    {"service instances", ServiceInstances, EndServiceInstances},
    {"service profiles", ServiceProfiles, EndServiceProfiles},
    {"engine", Engine, EndEngine},
    {"control-plane world", CpWorld, EndCpWorld},
    {"flow records", FlowRecords, EndFlowRecords},
    {"filters", Filters, EndFilters},
    {"purge world", PurgeWorld, EndPurgeWorld},
    {"service-insertion read sections", SiReadSections, EndSiReadSections},
    {"service-insertion classifier", SiClassifier, EndSiClassifier},
    {"service-insertion device", SiDevice, EndSiDevice},
    {"service-insertion tables", SiTables, EndSiTables},
    {"service-insertion ports", SiPorts, EndSiPorts},
    {"device", Device, EndDevice},
};
constexpr size_t kNumSteps = sizeof kSteps / sizeof kSteps[0];
// The last step whose failure LumoStart reports as -1; it must be kept in step with the table by
// hand.
constexpr size_t kModuleHeapStep = 2;
// Relies on the device being the last entry, as nothing checks it.
constexpr size_t kDeviceStep = kNumSteps - 1;
constexpr size_t kThresholdStep = 13;
// Breaks the build if a step is added or removed ahead of the threshold utility without updating
// the index.
static_assert(kSteps[kThresholdStep].start == Thresholds);

// Takes the number of completed steps, not the index of the last one. Undo(3) destroys the module
// heap, then passes over the module name and heap checks, which have no stop.
void Undo(size_t done) {
  while (done > 0) {
    const Step& s = kSteps[--done];
    if (s.stop) s.stop();
  }
}

}  // namespace

// Removes the port records and the port properties but, unlike EndSiPorts, leaves the proxy table
// in place and does not look at gParams.siPorts.
void LumoSiPortsGiveUp() {
  LUMOPelixIocDeactivate();
  LUMOGnsPropDeactivate();
}

// The array is static, so the returned pointer stays valid after the call. Names come in start
// order, each usable as failStep.
const char* const* LumoStartSteps(size_t* count) {
  static const char* names[kNumSteps];
  for (size_t i = 0; i < kNumSteps; ++i) names[i] = kSteps[i].name;
  *count = kNumSteps;
  return names;
}

// On failure everything completed is undone before returning, so the caller must not follow it
// with LumoStop.
HXK_ReturnStatus LumoStart(const LumoStartParams& p, int* loadResult) {
  // Clears handles left from an earlier run before any step tests or fills them.
  gLumo = LumoContext{};
  gParams = p;
  gDrain = false;
  // Puts the default name back, since a previous start may have replaced it and ReadName leaves it
  // alone when there is no module.
  hxk_Strlcpy(gModuleName, "ozn-lumo", sizeof gModuleName);
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "Using hxkapi version %s\n", "v2_5_0_0");
  for (size_t i = 0; i < kNumSteps; ++i) {
    const Step& s = kSteps[i];
    // A step named by failStep is treated as failed without being run, which exercises the undo
    // path at that point.
    bool refused = p.failStep && strcmp(p.failStep, s.name) == 0;
    HXK_ReturnStatus st = refused ? HXK_ReturnStatus(HXK_FAILURE) : s.start();
    if (st == HXK_OK) continue;
    // Passing i leaves out the failed step itself and undoes i - 1 down to 0.
    Undo(i);
    // A failure up to and including the module heap gives -1, any later one gives 1. The lock
    // domain, at index 3, is the first to give 1.
    if (loadResult) *loadResult = i <= size_t(kModuleHeapStep) ? -1 : 1;
    return st;
  }
  if (loadResult) *loadResult = 0;
  return HXK_OK;
}

// Expects a start that completed, because it calls the stops without knowing which steps ran.
void LumoStop(bool drain) {
  // Must be set before the layers go down, since EndEngine passes it to the log channels.
  gDrain = drain;
  // The layers go first; the device is removed once they are down.
  for (size_t i = kDeviceStep; i > kThresholdStep; --i) kSteps[i - 1].stop();
  kSteps[kThresholdStep].stop();
  EndDevice();
  // Covers the steps below the threshold utility, from memory accounting at index 12 down to the
  // heap checks at 0, so the loggers last until the layers using them are gone.
  Undo(kThresholdStep);
}

}  // namespace lumo
