// Ageing of cached flows and the statistics flush for the router.
#include "fc_int.h"

namespace ozn::fc {
namespace {

// Six minutes. The wait below takes microseconds, hence the factor of 1000 there.
constexpr hxk_uint64 kAgeingPeriodMs = 360000;
// HXK_INVALID_WORLD_ID means no world is running; FC_AgeingWorldTerminate relies on it to do
// nothing in that case.
hxk_WorldID gWorld = HXK_INVALID_WORLD_ID;
char gEvent;  // the world waits on it; nobody wakes it

// A missing entity counts as generation 0. No entry can be older than that, so an absent entity
// never makes a flow invalid.
hxk_uint64 GenOf(const FC_InvalEntity* e) { return e ? __atomic_load_n(&e->confGen, __ATOMIC_ACQUIRE) : 0; }

void LogFlow(const FC_FlowEntry* e) {
  if (fcLogLevel <= 2) return;
  char key[256], flags[64];
  FC_GetFlowKeyStr(&e->key, key, sizeof key);
  FC_GetFlowActionsStr(e->actionEntity.actionsBitMap, flags, sizeof flags);
  FC_LOG(3, "%s-%s\n", key, flags);
}

// Removes the entry if it has expired or been invalidated, and adds to the counter behind data. It
// returns 1 whether or not it deleted anything, so the walk goes on.
int AgeingCB(FC_FlowCache* t, FC_FlowEntry* e, void* data) {
  hxk_RCUCookie c = RCUEnter();
  if (!FC_EntryIsValid(e, NowMs())) {
    LogFlow(e);
    FC_PCPUFlowEntryDeleteAndFree(t, e, true);
    ++*static_cast<hxk_uint64*>(data);
  }
  RCUExit(c);
  return 1;
}

// Only entries that are still valid pass their counts on; the others are deleted on the spot,
// without waiting for the ageing pass.
int StatsUpdateCB(FC_FlowCache* t, FC_FlowEntry* e, void*) {
  if (fcLogLevel > 3) {
    char key[256];
    FC_GetFlowKeyStr(&e->key, key, sizeof key);
    FC_LOG(4, "Stats updateCB for Flow :%s\n", key);
  }
  hxk_RCUCookie c = RCUEnter();
  if (FC_EntryIsValid(e, NowMs())) {
    ForEachEntity(e, [&](FC_ActionEntity* a) { FC_FlushEntityStats(e, a); });
  } else {
    LogFlow(e);
    FC_PCPUFlowEntryDeleteAndFree(t, e, true);
  }
  RCUExit(c);
  return 1;
}

void AgeingWorld(void*) {
  hxk_uint64 deleted = 0;
  for (;;) {
    HXK_ReturnStatus st = hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(&gEvent), nullptr, kAgeingPeriodMs * 1000,
                                        "FlowCache World");
    // A request to quit still lets one more pass run. The world returns only after it, or at once
    // if the cache is disabled.
    bool last = false;
    if (st == HXK_DEATH_PENDING) {
      FC_LOG(2, "FC World Quitting! Will destroy tables\n");
      last = true;
    } else if (st != HXK_TIMEOUT) {
      FC_ERR(st, "FC_World wait failed %s\n", hxk_StatusToString(st));
    }
    hxk_MutexLock(fcGlobalMutex);
    // The flag is read under the mutex and the mutex is held through the walk. This early way out
    // has to release it as well.
    if (!fcCtx.enabled.load()) {
      hxk_MutexUnlock(fcGlobalMutex);
      FC_LOG(4, "Flowcache disabled, going back to wait\n");
      if (last) return;
      continue;
    }
    hxk_uint64 start = NowMs();
    FC_PCPUIterateAllPCPUS(AgeingCB, &deleted);
    hxk_uint64 end = NowMs();
    hxk_MutexUnlock(fcGlobalMutex);
    if (end - start > 500)
      FC_LOG(2, "hxk_PCPUExecuteOnAll start:%lu, end:%lu, delta:(%lu) msecs\n", static_cast<unsigned long>(start),
             static_cast<unsigned long>(end), static_cast<unsigned long>(end - start));
    FC_LOG(3, "Deleted %lu flows in this iteration of FC_AgeingWorld\n", static_cast<unsigned long>(deleted));
    deleted = 0;
    if (last) return;
  }
}

}  // namespace

// The timeout comes first and applies to all flows, including those whose configuration is
// current.
bool FC_EntryIsValid(const FC_FlowEntry* e, hxk_uint64 now) {
  if (now - e->created >= fcCtx.flowTimeout) return false;
  hxk_uint64 g = globalConfGen.load(std::memory_order_acquire);
  // A flow at least as new as the last global change is valid without looking further. Otherwise
  // its own entities decide: with entry 7 and global 9, a source port at 8 makes it invalid, while
  // ports and routes at 7 or below keep it.
  if (e->confGen >= g) return true;
  // Such a flow has several destinations, which the single dportEntity can't stand for, so any
  // newer global generation ends it.
  if (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) return false;
  if (e->confGen < GenOf(e->dportEntity) || e->confGen < GenOf(e->sPortEntity)) return false;
  const FC_ActionEntity& a = e->actionEntity;
  if ((a.actionsBitMap & (1u << FC_ACTION_GNR_ROUTE)) && a.clientData.gnrData) {
    const FC_GNRActionData* r = a.clientData.gnrData;
    for (int i = 0; i < r->curInst && i < FC_GNR_MAX_ACTION_INSTANCES; ++i)
      if (e->confGen < GenOf(FC_GnrEntityOf(r, i))) return false;
  }
  return true;
}

HXK_ReturnStatus FC_AgeingWorldCreate() {
  hxk_WorldCreateProps p{};
  hxk_NameInitialize(&p.name, "fcWorld");
  p.moduleID = fcModID;
  p.startFunc = AgeingWorld;
  p.heapID = fcHeap;
  HXK_ReturnStatus st = hxk_WorldCreate(&p, &gWorld);
  if (st != HXK_OK) {
    FC_ERR(st, "World_New failed for FC_PCPU world: %s\n", hxk_StatusToString(st));
    gWorld = HXK_INVALID_WORLD_ID;
    return st;
  }
  fcMod.worldID = gWorld;
  FC_LOG(2, "Created FlowCache World \n");
  return HXK_OK;
}

// If the destroy call fails, gWorld is kept so that the call can be repeated. The last pass of the
// world takes fcGlobalMutex, so a caller that holds it would wait here forever.
HXK_ReturnStatus FC_AgeingWorldTerminate() {
  if (gWorld == HXK_INVALID_WORLD_ID) return HXK_OK;
  HXK_ReturnStatus st = hxk_WorldDestroy(gWorld);
  if (st != HXK_OK) {
    FC_ERR(st, "FC_FlowWorld failed to be destroyed\n");
    return st;
  }
  if ((st = hxk_WorldWaitForDeath(gWorld)) != HXK_OK) FC_ERR(st, "FC_FlowWorld failed to exit\n");
  gWorld = HXK_INVALID_WORLD_ID;
  fcMod.worldID = 0;
  return st;
}

}  // namespace ozn::fc

using namespace ozn::fc;

// Runs StatsUpdateCB over all tables under the same mutex as the ageing pass, so the two never
// walk the tables together.
extern "C" void FC_FlushModuleStats(void) {
  hxk_MutexLock(fcGlobalMutex);
  if (fcCtx.enabled.load()) {
    hxk_uint64 start = NowMs();
    FC_PCPUIterateAllPCPUS(StatsUpdateCB, nullptr);
    hxk_uint64 end = NowMs();
    if (end - start > 500)
      FC_LOG(3, "hxk_PCPUExecuteOnAll (Stats), start :%lu, end:%lu delta:(%lu) msecs\n",
             static_cast<unsigned long>(start), static_cast<unsigned long>(end), static_cast<unsigned long>(end - start));
  }
  hxk_MutexUnlock(fcGlobalMutex);
}
