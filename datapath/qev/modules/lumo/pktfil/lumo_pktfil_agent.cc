// Agents: the module's named clients of the platform's per-vNIC filters,
// their registration, and the slow paths that register with them.
#include <cstring>

#include "hxk/timer.h"
#include "hxk/world.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_flow.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pktfil.h"

namespace lumo {

hxk_Spinlock gAgentsListSpinLock = nullptr;
LumoListLink gAgentsList = {&gAgentsList, &gAgentsList};

namespace {

constexpr hxk_LockRank kAgentsListRank = 3;
constexpr hxk_LockRank kAgentRank = 4;
constexpr hxk_LockRank kSlowPathRank = 6;
// Below the agent lock, which the pass takes.
constexpr hxk_LockRank kAttachTimerRank = 2;
constexpr uint32_t kFastPathVersion = 0x1010000;
constexpr int64_t kAttachAfterSlowPathUs = 2000000;
constexpr int64_t kAttachRetryUs = 500000;
constexpr int kDeInitTries = 11;

hxk_TimerQueue gLumoTimerQueue = nullptr;

HXK_ReturnStatus RegisterSlowPathCb(void* agent, hxk_PktfilSlowPathID id, void** out) {
  return LUMOPktfilRegisterSlowPath(agent, id, out);
}
HXK_ReturnStatus UnregisterSlowPathCb(void* sp, uint32_t reason) { return LUMOPktfilUnregisterSlowPath(sp, reason); }
HXK_ReturnStatus DestroyFilterCb(void* f) { return LUMOPktfilDestroyFilter(f); }
HXK_ReturnStatus PrefetchCb(void* f, const void*, uint32_t) { return LUMOPktfilPrefetchSavedState(f); }
HXK_ReturnStatus SavedStateLenCb(void* f, uint32_t* len) {
  uint64_t n = 0;
  HXK_ReturnStatus st = LUMOPktfilGetSavedStateLen(f, len ? &n : nullptr);
  if (st == HXK_OK && n > UINT32_MAX) return HXK_LIMIT_EXCEEDED;
  if (st == HXK_OK && len) *len = uint32_t(n);
  return st;
}
HXK_ReturnStatus SaveStateCb(void* f, void* buf, uint32_t* len) {
  uint64_t in = len ? *len : 0;
  return LUMOPktfilSaveState(f, buf, len ? &in : nullptr);
}
HXK_ReturnStatus RestoreStateCb(void* f, const void* buf, uint32_t len) { return LUMOPktfilRestoreState(f, buf, len); }
HXK_ReturnStatus SiPrefetchCb(void* f, const void*, uint32_t) { return LUMOSIPrefetchSavedState(f); }
HXK_ReturnStatus SiSavedStateLenCb(void* f, uint32_t* len) {
  uint64_t n = 0;
  HXK_ReturnStatus st = LUMOSIGetSavedStateLen(f, len ? &n : nullptr);
  if (st == HXK_OK && n > UINT32_MAX) return HXK_LIMIT_EXCEEDED;
  if (st == HXK_OK && len) *len = uint32_t(n);
  return st;
}
HXK_ReturnStatus SiSaveStateCb(void* f, void* buf, uint32_t* len) {
  uint64_t in = len ? *len : 0;
  return LUMOSISaveState(f, buf, len ? &in : nullptr);
}
HXK_ReturnStatus SiRestoreStateCb(void* f, const void* buf, uint32_t len) { return LUMOSIRestoreState(f, buf, len); }

hxk_PktfilFastPathOps FastPathOps(bool serviceInsertion) {
  hxk_PktfilFastPathOps ops{};
  ops.registerSlowPath = RegisterSlowPathCb;
  ops.unregisterSlowPath = UnregisterSlowPathCb;
  ops.createFilter = LUMOPktfilCreateFilter;
  ops.destroyFilter = DestroyFilterCb;
  ops.prefetchSavedState = serviceInsertion ? SiPrefetchCb : PrefetchCb;
  ops.getSavedStateLen = serviceInsertion ? SiSavedStateLenCb : SavedStateLenCb;
  ops.saveState = serviceInsertion ? SiSaveStateCb : SaveStateCb;
  ops.restoreState = serviceInsertion ? SiRestoreStateCb : RestoreStateCb;
  ops.processPackets = serviceInsertion ? LUMOPktfilPelixProcessPackets : LUMOPktfilProcessPackets;
  ops.processSlowPathPackets =
      serviceInsertion ? LUMOPktfilPelixProcessSlowPathPackets : LUMOPktfilProcessSlowPathPackets;
  ops.filterIoctl = serviceInsertion ? LUMOPktfilPelixFilterIoctl : LUMOPktfilFilterIoctl;
  ops.slowPathIoctl = serviceInsertion ? LUMOPktfilPelixSlowPathIoctl : LUMOPktfilSlowPathIoctl;
  ops.configurationChanged = LUMOPktfilConfigurationChanged;
  return ops;
}

struct AgentRow {
  const char* name;
  uint32_t solution;
  bool serviceInsertion;
  bool hasOps;
};
// The last match wins; a name matching none runs solution 0 without callbacks.
constexpr AgentRow LUMOPktfilAgentSolutionMap[] = {
    {kLumoAgentFirewall, kLumoSolutionFirewall, false, true},
    {kLumoAgentServiceInsertion, kLumoSolutionServiceInsertion, true, true},
    {"", 4, false, false},
};

LumoPktfilAgent* AgentAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilAgent*>(l); }
LumoPktfilFilter* FilterAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilFilter*>(l); }
LumoPktfilSlowPath* SlowPathAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilSlowPath*>(l); }

void FreeAgent(LumoPktfilAgent* a) {
  if (a->lock) hxk_SpinlockDestroy(a->lock);
  LUMOFree(a);
}

void AttachTimer(void* data);

// Cancels the agent's pending attach pass, or waits for the running one.
void SettleAttachTimer(LumoPktfilAgent* a) {
  hxk_SpinlockLock(a->lock);
  hxk_Timer timer = a->attachTimer;
  hxk_SpinlockUnlock(a->lock);
  if (!timer) return;
  HXK_ReturnStatus st = hxk_TimerCancel(timer, HXK_TRUE);
  hxk_SpinlockLock(a->lock);
  if (a->attachTimer == timer) {
    a->attachTimer = 0;
    if (st == HXK_OK) --a->useCount;
  }
  hxk_SpinlockUnlock(a->lock);
}

}  // namespace

void LumoListInit(LumoListLink* head) { head->next = head->prev = head; }
void LumoListPushFront(LumoListLink* head, LumoListLink* e) {
  e->next = head->next;
  e->prev = head;
  head->next->prev = e;
  head->next = e;
}
void LumoListRemove(LumoListLink* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
}

HXK_ReturnStatus LUMOPktfilAgentCreate(const char* name) {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Creating agent %s\n", name);
  auto* a = static_cast<LumoPktfilAgent*>(LUMOAlloc(sizeof(LumoPktfilAgent)));
  if (!a) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory for fastpath agent\n");
    return HXK_NO_MEMORY;
  }
  hxk_Strlcpy(a->name, name, kLumoNameLen);
  LumoListInit(&a->slowPaths);
  LumoListInit(&a->filters);
  a->state = kLumoAgentInactive;
  a->useCount = 1;
  HXK_ReturnStatus st = LumoCreateSPLock(kAgentRank, "lumo.pktfil.fastlock", nullptr, &a->lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create lock : %s\n", hxk_StatusToString(st));
    FreeAgent(a);
    return st;
  }
  uint32_t solution = kLumoSolutionFirewall;
  const AgentRow* row = nullptr;
  for (const AgentRow& r : LUMOPktfilAgentSolutionMap) {
    if (strncmp(r.name, a->name, kLumoNameLen) == 0) row = &r;
  }
  if (row) solution = row->solution;
  hxk_PktfilFastPathOps ops = row && row->hasOps ? FastPathOps(row->serviceInsertion) : hxk_PktfilFastPathOps{};
  st = hxk_PktfilRegisterFastPath(a->name, kFastPathVersion, kFastPathVersion, gLumo.module, &ops, a->name,
                                  &a->fastPath);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create a fastpath agent %s : error(%s)\n", name, hxk_StatusToString(st));
    FreeAgent(a);
    return st;
  }
  hxk_SpinlockLock(a->lock);
  st = LUMOFWCreateSolutionInstance(&a->solution, solution, LUMOPktfilFilterIteratorForPurgeThread);
  if (st == HXK_OK) a->state = kLumoAgentActive;
  hxk_SpinlockUnlock(a->lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create packet filter solution for fastpath (%s) : %s\n", name,
                 hxk_StatusToString(st));
    if (hxk_PktfilUnregisterFastPath(a->fastPath) != HXK_OK) return HXK_FAILURE;
    FreeAgent(a);
    return HXK_FAILURE;
  }
  if ((st = LUMOFlowAgentInit(a->name)) != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to initialize Flow module for agent (%s): err %s\n", a->name,
                 hxk_StatusToString(st));
  hxk_SpinlockLock(gAgentsListSpinLock);
  LumoListPushFront(&gAgentsList, &a->link);
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  hxk_LogLevel(gLumo.log, 5, "Created agent %s\n", name);
  return HXK_OK;
}

// Without a name every agent goes, its filters and slow paths or not.
HXK_ReturnStatus LUMOPktfilAgentDestroy(const char* name) {
  hxk_LogLevel(gLumo.log, 5, name ? "Destroying agent %s\n" : "Destroying all agents\n", name);
  hxk_SpinlockLock(gAgentsListSpinLock);
  LumoListLink* l = gAgentsList.prev;
  while (l != &gAgentsList) {
    LumoPktfilAgent* a = AgentAt(l);
    LumoListLink* prev = l->prev;
    hxk_SpinlockLock(a->lock);
    if (name && strncmp(a->name, name, kLumoNameLen) != 0) {
      hxk_SpinlockUnlock(a->lock);
      l = prev;
      continue;
    }
    // One that another destroy holds between its unregistration and its
    // unlink is in use as well.
    const bool leaving = a->state == kLumoAgentInactive;
    if (!leaving) hxk_LogLevel(gLumo.log, 4, "Starting destroying agent %s\n", a->name);
    a->rtmHandle = nullptr;
    bool busy = !leaving && (!LumoListEmpty(&a->slowPaths) || !LumoListEmpty(&a->filters));
    if (busy) a->state = kLumoAgentActive;
    if (busy && name) {
      hxk_SpinlockUnlock(a->lock);
      hxk_SpinlockUnlock(gAgentsListSpinLock);
      return HXK_ETOOMANYREFS;
    }
    if (leaving || a->useCount > 1) {
      if (!leaving) hxk_LogLevel(gLumo.log, 4, "Can't delete as fastpath is in use, count(%d)\n", int(a->useCount));
      hxk_SpinlockUnlock(a->lock);
      if (name) {
        hxk_SpinlockUnlock(gAgentsListSpinLock);
        return HXK_BUSY;
      }
      l = prev;
      continue;
    }
    uint32_t was = a->state;
    a->state = kLumoAgentInactive;
    hxk_SpinlockUnlock(a->lock);
    hxk_SpinlockUnlock(gAgentsListSpinLock);
    HXK_ReturnStatus st = hxk_PktfilUnregisterFastPath(a->fastPath);
    if (st != HXK_OK) {
      hxk_SpinlockLock(a->lock);
      a->state = was;
      hxk_SpinlockUnlock(a->lock);
      hxk_LogLevel(gLumo.log, 4, "Failed to unregister fastpath agent : %s\n", hxk_StatusToString(st));
      return st;
    }
    hxk_LogLevel(gLumo.log, 5, "Unregistered agent %s\n", a->name);
    // Its filters and slow paths ended with it, each asking for a pass.
    SettleAttachTimer(a);
    hxk_SpinlockLock(gAgentsListSpinLock);
    prev = l->prev;
    LumoListRemove(&a->link);
    if ((st = LUMOFlowAgentDeInit(a->name)) != HXK_OK)
      hxk_LogLevel(gLumo.log, 4, "Failed to clear flow module for agent(%s):error %s\n", a->name, hxk_StatusToString(st));
    if (LUMOFWDestroySolutionInstance(a->solution) != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to destroy pf solution\n");
    FreeAgent(a);
    l = prev;
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilGetAgent(const char* name, LumoPktfilAgent** out) {
  if (!name) {
    hxk_LogLevel(gLumo.log, 4, "Invalid argument for agent\n");
    return HXK_FAILURE;
  }
  HXK_ReturnStatus st = HXK_FAILURE;
  hxk_SpinlockLock(gAgentsListSpinLock);
  for (LumoListLink* l = gAgentsList.prev; l != &gAgentsList; l = l->prev) {
    LumoPktfilAgent* a = AgentAt(l);
    if (strncmp(a->name, name, kLumoNameLen) != 0) continue;
    hxk_SpinlockLock(a->lock);
    ++a->useCount;
    hxk_SpinlockUnlock(a->lock);
    *out = a;
    st = HXK_OK;
    break;
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  return st;
}

HXK_ReturnStatus LUMOPktfilReleaseAgent(const char* name) {
  if (!name) {
    hxk_LogLevel(gLumo.log, 4, "Invalid arguments for agent\n");
    return HXK_FAILURE;
  }
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  hxk_SpinlockLock(gAgentsListSpinLock);
  for (LumoListLink* l = gAgentsList.prev; l != &gAgentsList; l = l->prev) {
    LumoPktfilAgent* a = AgentAt(l);
    if (strncmp(a->name, name, kLumoNameLen) != 0) continue;
    hxk_SpinlockLock(a->lock);
    if (a->useCount) --a->useCount;
    hxk_SpinlockUnlock(a->lock);
    st = HXK_OK;
    break;
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  return st;
}

namespace {

// The last step of start-up; a failure takes back what it made.
HXK_ReturnStatus SubscribeEvents(bool agents) {
  if (LumoQuillanSubscribe() == HXK_OK) return HXK_OK;
  for (const char* name : {kLumoAgentServiceInsertion, kLumoAgentFirewall}) {
    if (!agents) continue;
    HXK_ReturnStatus st = LUMOPktfilAgentDestroy(name);
    if (st != HXK_OK)
      hxk_LogLevel(gLumo.log, 4, "LUMOPktfilAgentDestroy failed for agent %s : %s\n", name, hxk_StatusToString(st));
  }
  hxk_TimerQueueDestroy(gLumoTimerQueue);
  gLumoTimerQueue = nullptr;
  hxk_SpinlockDestroy(gAgentsListSpinLock);
  gAgentsListSpinLock = nullptr;
  return HXK_FAILURE;
}

}  // namespace

HXK_ReturnStatus LUMOPktfilInit(bool skipAgents) {
  HXK_ReturnStatus st = LumoCreateSPLock(kAgentsListRank, "lumo.pktfil.agentslock", nullptr, &gAgentsListSpinLock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Spin lock creation failed: %s\n", hxk_StatusToString(st));
    return HXK_FAILURE;
  }
  LumoListInit(&gAgentsList);
  hxk_TimerQueueCreateProps props{};
  hxk_NameInitialize(&props.name, "TIMER_LUMO_QUEUE");
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  if (hxk_TimerQueueCreate(&props, &gLumoTimerQueue) != HXK_OK) {
    hxk_SpinlockDestroy(gAgentsListSpinLock);
    gAgentsListSpinLock = nullptr;
    return HXK_FAILURE;
  }
  if (skipAgents) return SubscribeEvents(false);
  for (const char* name : {kLumoAgentFirewall, kLumoAgentServiceInsertion}) {
    hxk_LogLevel(gLumo.log, 5, "Creating agent %s.\n", name);
    st = LUMOPktfilAgentCreate(name);
    if (st == HXK_OK) continue;
    hxk_LogLevel(gLumo.log, 4, "Failed to create default LUMO agent %s : %s\n", name, hxk_StatusToString(st));
    if (name != kLumoAgentFirewall) LUMOPktfilAgentDestroy(kLumoAgentFirewall);
    hxk_TimerQueueDestroy(gLumoTimerQueue);
    gLumoTimerQueue = nullptr;
    hxk_SpinlockDestroy(gAgentsListSpinLock);
    gAgentsListSpinLock = nullptr;
    return HXK_FAILURE;
  }
  return SubscribeEvents(true);
}

namespace {

// A pending attach pass holds its agent: cancelled here, or waited for
// while it runs, so that no agent is left in use at unload.
void SettleAttachTimers() {
  for (;;) {
    hxk_Timer timer = 0;
    LumoPktfilAgent* held = nullptr;
    hxk_SpinlockLock(gAgentsListSpinLock);
    for (LumoListLink* l = gAgentsList.prev; l != &gAgentsList && !held; l = l->prev) {
      LumoPktfilAgent* a = AgentAt(l);
      hxk_SpinlockLock(a->lock);
      if (a->attachTimer) {
        timer = a->attachTimer;
        held = a;
      }
      hxk_SpinlockUnlock(a->lock);
    }
    hxk_SpinlockUnlock(gAgentsListSpinLock);
    if (!held) return;
    HXK_ReturnStatus st = hxk_TimerCancel(timer, HXK_TRUE);
    hxk_SpinlockLock(held->lock);
    if (held->attachTimer == timer) {
      held->attachTimer = 0;
      if (st == HXK_OK) --held->useCount;
    }
    hxk_SpinlockUnlock(held->lock);
  }
}

}  // namespace

HXK_ReturnStatus LUMOPktfilDeInit() {
  if (!gAgentsListSpinLock) return HXK_OK;
  LumoQuillanUnsubscribe();
  SettleAttachTimers();
  hxk_LogLevel(gLumo.log, 5, "Destroying all fast path agents\n");
  for (int tries = 1; LUMOPktfilAgentDestroy(nullptr) != HXK_OK; ++tries) {
    hxk_LogLevel(gLumo.log, 4, "Failed to destroy all agents\n");
    if (tries == kDeInitTries) {
      hxk_LogLevel(gLumo.log, 4, "giving up after %d tries\n", kDeInitTries);
      break;
    }
    hxk_WorldSleep(1000000);
  }
  // Cancels what is pending and waits for a running pass.
  if (gLumoTimerQueue) hxk_TimerQueueDestroy(gLumoTimerQueue);
  gLumoTimerQueue = nullptr;
  hxk_LogLevel(gLumo.log, 5, "Destroying agent list spin lock\n");
  hxk_SpinlockDestroy(gAgentsListSpinLock);
  gAgentsListSpinLock = nullptr;
  return HXK_OK;
}

// ---- slow paths ---------------------------------------------------------------

HXK_ReturnStatus LUMOPktfilRegisterSlowPath(void* agent, hxk_PktfilSlowPathID id, void** out) {
  LumoPktfilAgent* a = AgentOf(agent);
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Registering slow path\n");
  auto* sp = static_cast<LumoPktfilSlowPath*>(LUMOAlloc(sizeof(LumoPktfilSlowPath)));
  if (!sp) {
    hxk_LogLevel(gLumo.log, 4, "No memory to create slow path\n");
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st = LumoCreateSPLock(kSlowPathRank, "lumo.pktfil.slowlock", nullptr, &sp->lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create spin lock for slow path: %s\n", hxk_StatusToString(st));
    LUMOFree(sp);
    return st;
  }
  sp->id = id;
  sp->agent = a;
  sp->state = 1;
  sp->useCount = 1;
  hxk_SpinlockLock(a->lock);
  LumoListPushFront(&a->slowPaths, &sp->link);
  *out = sp;
  hxk_LogLevel(gLumo.log, 5, "Scheduling slow path filter attachment...\n");
  LUMOPktfilRequestAttach(a, kAttachAfterSlowPathUs);
  hxk_SpinlockUnlock(a->lock);
  hxk_LogLevel(gLumo.log, 5, "Registered slow path\n");
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilUnregisterSlowPath(void* slowPath, uint32_t reason) {
  auto* sp = static_cast<LumoPktfilSlowPath*>(slowPath);
  LumoPktfilAgent* a = sp->agent;
  hxk_LogLevel(gLumo.log, 5, "Unregistering slow path, reason: %d\n", int(reason));
  hxk_SpinlockLock(a->lock);
  LumoListRemove(&sp->link);
  hxk_SpinlockLock(sp->lock);
  sp->state = 2;
  hxk_SpinlockUnlock(sp->lock);
  LUMOPktfilRequestAttach(a, 0);
  hxk_SpinlockUnlock(a->lock);
  LUMOPktfilSlowPathRelease(sp);
  return HXK_OK;
}

void LUMOPktfilSlowPathRelease(LumoPktfilSlowPath* sp) {
  hxk_SpinlockLock(sp->lock);
  uint32_t left = --sp->useCount;
  hxk_SpinlockUnlock(sp->lock);
  if (left) return;
  hxk_SpinlockDestroy(sp->lock);
  LUMOFree(sp);
  hxk_LogLevel(gLumo.log, 5, "Destroyed slowpath\n");
}

void LUMOPktfilRequestAttach(LumoPktfilAgent* a, int64_t delayUs) {
  if (a->attachTimer) {
    a->attachAgain = 1;
    return;
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Scheduling timer to attach all the filters...\n");
  ++a->useCount;
  HXK_ReturnStatus st = HXK_NOT_INITIALIZED;
  if (gLumoTimerQueue)
    st = hxk_TimerSchedule(gLumoTimerQueue, AttachTimer, a, delayUs, HXK_TIMER_TOLERANCE_DEFAULT, HXK_FALSE,
                           gLumo.domain, kAttachTimerRank, &a->attachTimer);
  if (st != HXK_OK) {
    --a->useCount;
    a->attachTimer = 0;
    hxk_LogLevel(gLumo.log, 4, "Failed to schedule callback : %s\n", hxk_StatusToString(st));
  }
}

namespace {

void SetSlowPathReply(void* filter, void* slowPath, HXK_ReturnStatus status) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  auto* sp = static_cast<LumoPktfilSlowPath*>(slowPath);
  LumoPktfilAgent* a = f->agent;
  hxk_SpinlockLock(a->lock);
  hxk_SpinlockLock(f->lock);
  hxk_LogLevel(gLumo.log, 4, "Slow path reply for filter attach : %s\n", hxk_StatusToString(status));
  --f->refCount;
  if (status != HXK_OK) {
    hxk_SpinlockLock(sp->lock);
    --sp->numFilters;
    hxk_SpinlockUnlock(sp->lock);
    f->slowPath = nullptr;
    f->slowPathState = kSlowPathClearNeeded;
    LUMOPktfilSetFilterState(f, kSlowPathClearNeeded);
    hxk_SpinlockUnlock(f->lock);
    LUMOPktfilSlowPathRelease(sp);
    LUMOPktfilRequestAttach(a, kAttachRetryUs);
  } else {
    hxk_LogLevel(gLumo.log, 5, "Successfully attached filter %s to slowpath\n", f->name);
    f->slowPathState = kSlowPathAttached;
    LUMOPktfilSetFilterState(f, kSlowPathAttached);
    hxk_SpinlockUnlock(f->lock);
  }
  hxk_SpinlockUnlock(a->lock);
}

// Under the agent lock: the live slow path with the fewest filters, the
// oldest on a tie.
LumoPktfilSlowPath* LeastLoaded(LumoPktfilAgent* a) {
  LumoPktfilSlowPath* best = nullptr;
  uint32_t fewest = UINT32_MAX;
  for (LumoListLink* l = a->slowPaths.prev; l != &a->slowPaths; l = l->prev) {
    LumoPktfilSlowPath* sp = SlowPathAt(l);
    if (sp->state == 1 && sp->numFilters < fewest) {
      best = sp;
      fewest = sp->numFilters;
    }
  }
  return best;
}

// One filter's step of the pass, under the agent and filter locks (both
// dropped around the platform's calls); false when a clear failed.
bool AttachOne(LumoPktfilAgent* a, LumoPktfilFilter* f) {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "attaching slowpath to filter : %s\n", f->name);
  if (f->slowPathState == kSlowPathAttached) {
    LumoPktfilSlowPath* sp = f->slowPath;
    if (sp && sp->state == 1) return true;
    if (sp) {
      hxk_SpinlockLock(sp->lock);
      --sp->numFilters;
      hxk_SpinlockUnlock(sp->lock);
      LUMOPktfilSlowPathRelease(sp);
    }
    f->slowPath = nullptr;
    f->slowPathState = kSlowPathClearNeeded;
    LUMOPktfilSetFilterState(f, kSlowPathClearNeeded);
  }
  if (f->slowPathState == kSlowPathClearNeeded) {
    hxk_SpinlockUnlock(f->lock);
    hxk_SpinlockUnlock(a->lock);
    HXK_ReturnStatus st = hxk_PktfilClearSlowPath(f->handle);
    hxk_SpinlockLock(a->lock);
    hxk_SpinlockLock(f->lock);
    if (st != HXK_OK) return false;
    f->slowPathState = kSlowPathDetached;
    LUMOPktfilSetFilterState(f, kSlowPathDetached);
  }
  if (f->slowPathState != kSlowPathDetached || f->vifId[0] == '\0') return true;
  LumoPktfilSlowPath* sp = LeastLoaded(a);
  if (!sp) {
    hxk_LogLevel(gLumo.log, 5, "There is no slow path to attach for now for filter %s\n", f->name);
    return true;
  }
  hxk_LogLevel(gLumo.log, 5, "selected slowpath with numFilters: %d\n", int(sp->numFilters));
  hxk_SpinlockLock(sp->lock);
  ++sp->useCount;
  ++sp->numFilters;
  hxk_SpinlockUnlock(sp->lock);
  f->slowPath = sp;
  f->slowPathState = kSlowPathAttachRequested;
  LUMOPktfilSetFilterState(f, kSlowPathAttachRequested);
  ++f->refCount;  // for the reply
  hxk_SpinlockUnlock(f->lock);
  hxk_SpinlockUnlock(a->lock);
  HXK_ReturnStatus st = hxk_PktfilSetSlowPath(f->handle, sp->id, SetSlowPathReply, sp, 10000);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Request to set slowpath failed : %s\n", hxk_StatusToString(st));
    hxk_PktfilClearSlowPath(f->handle);
  }
  hxk_SpinlockLock(a->lock);
  hxk_SpinlockLock(f->lock);
  if (st != HXK_OK) {
    f->slowPath = nullptr;
    hxk_SpinlockLock(sp->lock);
    --sp->numFilters;
    hxk_SpinlockUnlock(sp->lock);
    LUMOPktfilSlowPathRelease(sp);
    --f->refCount;
    f->slowPathState = kSlowPathDetached;
    LUMOPktfilSetFilterState(f, kSlowPathDetached);
  }
  return true;
}

void AttachTimer(void* data) {
  auto* a = static_cast<LumoPktfilAgent*>(data);
  hxk_SpinlockLock(a->lock);
  bool failed = false;
  do {
    a->attachAgain = 0;
    for (LumoListLink* l = a->filters.prev; l != &a->filters;) {
      LumoPktfilFilter* f = FilterAt(l);
      hxk_SpinlockLock(f->lock);
      ++f->refCount;
      if (!AttachOne(a, f)) failed = true;
      --f->refCount;
      l = l->prev;  // the reference kept f in the list
      hxk_SpinlockUnlock(f->lock);
    }
  } while (a->attachAgain);
  a->attachTimer = 0;
  if (failed) {
    hxk_LogLevel(gLumo.log, 4, "fastpath (%s): setting slowpath failed for at least one filter.  Rescheduling...\n",
                 a->name);
    LUMOPktfilRequestAttach(a, kAttachRetryUs);
  }
  --a->useCount;
  hxk_SpinlockUnlock(a->lock);
}

}  // namespace

}  // namespace lumo
