// Module start and stop of the engine.
#include "lumo_init.h"

#include <cstring>

#include "lumo_filters.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pfvar.h"

namespace lumo {

void uma_reset_zones();

namespace {

struct Throttle {
  uint32_t budget;
  uint64_t windowCycles;
  uint64_t windowEnd;  // atomic
  uint32_t used;       // atomic
};

// A fixed window with a message budget: what exceeds it is dropped until
// the window ends.
hxk_Bool ThrottleAllows(void* arg) {
  auto* t = static_cast<Throttle*>(arg);
  uint64_t now = hxk_GetTimerCycles();
  uint64_t end = __atomic_load_n(&t->windowEnd, __ATOMIC_ACQUIRE);
  if (now >= end && __atomic_compare_exchange_n(&t->windowEnd, &end, now + t->windowCycles, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) {
    __atomic_store_n(&t->used, 0, __ATOMIC_SEQ_CST);
  }
  return __atomic_add_fetch(&t->used, 1, __ATOMIC_SEQ_CST) <= t->budget ? HXK_TRUE : HXK_FALSE;
}

Throttle gDpThrottle;
hxk_LogThrottleProps gDpThrottleProps;
char gModuleName[33] = "ozn-lumo";
hxk_WorldID gPurgeWorld = HXK_INVALID_WORLD_ID;
bool gPurgeExit = false;
bool gEngineUp = false;
bool gRadixUp = false;

struct HeapSlot {
  hxk_HeapID* id;
  const char* name;
  uint32_t max;
};

HXK_ReturnStatus MakeHeap(hxk_HeapID* out, const char* name, uint32_t min, uint32_t max) {
  hxk_HeapCreateProps props{};
  hxk_NameInitialize(&props.name, name);
  props.moduleID = gLumo.module;
  props.initial = min < max ? min : max;
  props.max = max;
  return hxk_HeapCreate(&props, out);
}

HXK_ReturnStatus MakeLog(hxk_LogHandle* out, const char* name, const hxk_LogThrottleProps* throttle) {
  hxk_LogProps props{};
  hxk_NameInitialize(&props.name, name);
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  props.defaultLevel = 5;
  props.throttle = throttle;
  return hxk_LogRegister(&props, out);
}

void DestroyHeap(hxk_HeapID* heap) {
  if (*heap) hxk_HeapDestroy(*heap);
  *heap = nullptr;
}

void DestroyLog(hxk_LogHandle* log) {
  if (*log) hxk_LogUnregister(*log);
  *log = nullptr;
}

void PurgeWorld(void*) {
  hxk_LogLevel(gLumo.log, 4, "Started purge thread\n");
  while (!__atomic_load_n(&gPurgeExit, __ATOMIC_ACQUIRE)) {
    if (hxk_WorldSleep(1000000) != HXK_OK) break;
    LumoPurgeAllFilters();
  }
  hxk_LogLevel(gLumo.log, 4, "Exiting purge thread\n");
}

void Teardown() {
  if (gPurgeWorld != HXK_INVALID_WORLD_ID) {
    __atomic_store_n(&gPurgeExit, true, __ATOMIC_RELEASE);
    hxk_WorldDestroy(gPurgeWorld);
    hxk_WorldWaitForDeath(gPurgeWorld);
    gPurgeWorld = HXK_INVALID_WORLD_ID;
  }
  if (gEngineUp) pf_modevent(nullptr, 1);
  gEngineUp = false;
  if (gRadixUp) rn_exit();
  gRadixUp = false;
  uma_check_empty();
  DestroyHeap(&gLumo.fprulesHeap);
  DestroyHeap(&gLumo.attrHeap);
  DestroyHeap(&gLumo.rulesHeap);
  DestroyHeap(&gLumo.stateHeap);
  DestroyLog(&gLumo.logDatapathThr);
  DestroyLog(&gLumo.logDatapath);
  DestroyLog(&gLumo.log);
  if (gLumo.domain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(gLumo.domain);
  gLumo.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  DestroyHeap(&gLumo.moduleHeap);
}

void StopEngine(bool drain);

}  // namespace

HXK_ReturnStatus LumoStart(const LumoStartParams& p) {
  gLumo = LumoContext{};
  gLumo.module = hxk_ModuleCurrentID();
  if (gLumo.module == HXK_INVALID_MODULE_ID ||
      hxk_ModuleGetName(gLumo.module, gModuleName, sizeof gModuleName) != HXK_OK) {
    hxk_Strlcpy(gModuleName, "ozn-lumo", sizeof gModuleName);
  }
  HXK_ReturnStatus st = MakeHeap(&gLumo.moduleHeap, "lumo-module", p.heapMin, p.heapMax);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "hxk_HeapCreate failed: %s\n\n", hxk_StatusToString(st));
    return st;
  }
  if (gLumo.module != HXK_INVALID_MODULE_ID) hxk_ModuleSetHeapID(gLumo.module, gLumo.moduleHeap);
  hxk_Name domain;
  hxk_NameInitialize(&domain, gModuleName);
  st = hxk_LockDomainCreate(gLumo.module, gLumo.moduleHeap, &domain, &gLumo.domain);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to create lock domain: %s\n\n", hxk_StatusToString(st));
    Teardown();
    return st;
  }
  char name[40];
  gDpThrottle = {20, uint64_t(3) * hxk_TimerCyclesPerSecond(), 0, 0};
  gDpThrottleProps = {HXK_LOG_THROTTLE_CUSTOM, ThrottleAllows, &gDpThrottle};
  if ((st = MakeLog(&gLumo.log, gModuleName, nullptr)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to register lumo logger: %s\n\n", hxk_StatusToString(st));
    Teardown();
    return st;
  }
  snprintf(name, sizeof name, "Dp.%s", gModuleName);
  if ((st = MakeLog(&gLumo.logDatapath, name, nullptr)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to register lumo datapath logger: %s\n\n", hxk_StatusToString(st));
    Teardown();
    return st;
  }
  snprintf(name, sizeof name, "DpThrot.%s", gModuleName);
  if ((st = MakeLog(&gLumo.logDatapathThr, name, &gDpThrottleProps)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to register datapath throttled logger: %s\n\n",
                   hxk_StatusToString(st));
    Teardown();
    return st;
  }
  const HeapSlot heaps[] = {{&gLumo.stateHeap, "lumo-state", p.stateHeapMax},
                            {&gLumo.rulesHeap, "lumo-rules", p.rulesHeapMax},
                            {&gLumo.attrHeap, "lumo-attr", p.attrHeapMax},
                            {&gLumo.fprulesHeap, "lumo-fprules", p.fprulesHeapMax}};
  for (const HeapSlot& h : heaps) {
    if ((st = MakeHeap(h.id, h.name, p.heapMin, h.max)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "failed to create %s heap: %s\n", h.name, hxk_StatusToString(st));
      Teardown();
      return st;
    }
  }
  pf_link_domains();
  if (int err = rn_init()) {
    printf("init_radix failed: %d\n", err);
    rn_exit();
    Teardown();
    return HXK_FAILURE;
  }
  gRadixUp = true;
  if (int err = pf_modevent(nullptr, 0)) {
    printf("pf_modevent failed: %d\n", err);
    Teardown();
    return HXK_FAILURE;
  }
  gEngineUp = true;
  LumoGlueReset();
  if (log_channels_create_all(p.liveUpgrade) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create dfw log channel\n");
    Teardown();
    return HXK_FAILURE;
  }
  if (p.purgeWorld) {
    gPurgeExit = false;
    hxk_WorldCreateProps props{};
    hxk_NameInitialize(&props.name, "LUMO PF Purge Thread");
    props.moduleID = gLumo.module;
    props.startFunc = PurgeWorld;
    props.heapID = gLumo.moduleHeap;
    if ((st = hxk_WorldCreate(&props, &gPurgeWorld)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "World Create failed : %s\n", hxk_StatusToString(st));
      gPurgeWorld = HXK_INVALID_WORLD_ID;
      log_channelscleanup(0);
      Teardown();
      return st;
    }
  }
  if ((st = LumoFiltersStart(p.liveUpgrade)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to Initialize Pktfil Layer: %s\n", hxk_StatusToString(st));
    StopEngine(false);
    return st;
  }
  return HXK_OK;
}

namespace {

void StopEngine(bool drain) {
  if (gPurgeWorld != HXK_INVALID_WORLD_ID) {
    __atomic_store_n(&gPurgeExit, true, __ATOMIC_RELEASE);
    hxk_WorldDestroy(gPurgeWorld);
    hxk_WorldWaitForDeath(gPurgeWorld);
    gPurgeWorld = HXK_INVALID_WORLD_ID;
  }
  log_channelscleanup(drain ? 1 : 0);
  Teardown();
}

}  // namespace

void LumoStop(bool drain) {
  LumoFiltersStop();
  StopEngine(drain);
}

}  // namespace lumo
