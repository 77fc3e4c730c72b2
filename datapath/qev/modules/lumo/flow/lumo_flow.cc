// The flow-record layer's life: its locks and world, each agent's filter
// table and each filter's two tables of records.
#include <cstring>

#include "flow/lumo_flow_internal.h"
#include "hxk/util.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

LumoFlowState gFlow;

namespace {

constexpr hxk_LockRank kAgentsRank = 37, kAgentRank = 38, kStateTableRank = 39, kDropTableRank = 40;
constexpr hxk_LockRank kDropQueueRank = 62, kStateQueueRank = 63;
constexpr uint32_t kSleepsBeforeMove = 10;
constexpr uint64_t kSecondUs = 1000000;

bool Stopping() { return __atomic_load_n(&gFlow.stop, __ATOMIC_ACQUIRE); }

void QueueInit(LumoFlowQueue* q) {
  q->head = nullptr;
  q->tail = &q->head;
  q->added = q->taken = 0;
}

// Sleeps a second ten times, moving both queues after the tenth and
// sleeping once more: a move every 11 seconds.
void World(void*) {
  while (!Stopping()) {
    for (uint32_t i = 0; i < kSleepsBeforeMove && !Stopping(); ++i) {
      if (hxk_WorldSleep(kSecondUs) != HXK_OK && Stopping()) break;
    }
    if (Stopping()) break;
    LUMOFlowProcessQueueRecords();
    LUMOFlowProcessDropQueueRecords();
    hxk_WorldSleep(kSecondUs);
  }
  LumoFlowQueueDrain(&gFlow.stateQueue);
  LumoFlowQueueDrain(&gFlow.dropQueue);
}

void DestroyLocks() {
  LumoDestroySPLock(&gFlow.dropQueue.lock);
  LumoDestroySPLock(&gFlow.stateQueue.lock);
  LumoDestroySPLock(&gFlow.agentsLock);
}

HXK_ReturnStatus TableInit(LumoFlowTable* t, hxk_LockRank rank, const char* name) {
  memset(&t->counts, 0, sizeof t->counts);
  memset(t->buckets, 0, sizeof t->buckets);
  return LumoCreateSPLock(rank, name, nullptr, &t->lock);
}

void TableEnd(LumoFlowTable* t) {
  if (!t->lock) return;
  hxk_SpinlockLock(t->lock);
  LumoFlowTableClear(t);
  hxk_SpinlockUnlock(t->lock);
  LumoDestroySPLock(&t->lock);
}

void FilterFree(LumoFlowFilterData* f) {
  TableEnd(&f->drop);
  TableEnd(&f->state);
  LUMOFree(f);
}

void AgentFree(LumoFlowAgentData* a) {
  hxk_LogLevel(gLumo.log, 5, "Cleaning up flow data table for agent %s\n", a->name);
  for (LumoFlowFilterData*& head : a->filters) {
    while (LumoFlowFilterData* f = head) {
      head = f->next;
      FilterFree(f);
    }
  }
  LumoDestroySPLock(&a->lock);
  LUMOFree(a);
}

// Unlinks the agent of that name from the list (null: none).
LumoFlowAgentData* AgentUnlink(const char* name) {
  hxk_SpinlockLock(gFlow.agentsLock);
  LumoFlowAgentData* found = nullptr;
  for (LumoFlowAgentData** p = &gFlow.agents; *p; p = &(*p)->next) {
    if (strncmp((*p)->name, name, kFlowNameLen) == 0) {
      found = *p;
      *p = found->next;
      break;
    }
  }
  hxk_SpinlockUnlock(gFlow.agentsLock);
  return found;
}

}  // namespace

hxk_HeapID LumoFlowHeap() { return LUMODropHeapID ? LUMODropHeapID : gLumo.moduleHeap; }

void LumoFlowCopyText(char* to, size_t room, const char* from) {
  size_t n = strnlen(from, room - 1);
  memcpy(to, from, n);
  memset(to + n, 0, room - n);
}

uint32_t LumoFlowNameBucket(const char* name) {
  return uint32_t(hxk_HashBytes(name, strnlen(name, kFlowNameLen))) & (kFlowBuckets - 1);
}

void LumoFlowFreeItem(LumoFlowItem* item) { LUMOFreeFromHeap(LumoFlowHeap(), item); }

void LumoFlowFreeEntry(LumoFlowEntry* e) {
  if (e->record) LUMOFreeFromHeap(LumoFlowHeap(), e->record);
  LUMOFree(e);
}

void LumoFlowTableClear(LumoFlowTable* t) {
  for (LumoFlowEntry*& head : t->buckets) {
    while (LumoFlowEntry* e = head) {
      head = e->next;
      LumoFlowFreeEntry(e);
    }
  }
  memset(&t->counts, 0, sizeof t->counts);
}

void LumoFlowQueueDrain(LumoFlowQueue* q) {
  if (!q->lock) return;
  hxk_SpinlockLock(q->lock);
  LumoFlowItem* list = q->head;
  q->head = nullptr;
  q->tail = &q->head;
  hxk_SpinlockUnlock(q->lock);
  while (LumoFlowItem* item = list) {
    list = item->next;
    // A given-back block was never counted; one still being built was.
    if (__atomic_load_n(&item->state, __ATOMIC_ACQUIRE) != kFlowItemVoid) {
      __atomic_add_fetch(&q->taken, 1, __ATOMIC_RELAXED);
    }
    LumoFlowFreeItem(item);
  }
  hxk_SpinlockLock(q->lock);
  LumoFlowItem* spare = q->spare;
  q->spare = nullptr;
  q->spareCount = 0;
  if (LumoFlowItem* ready = __atomic_exchange_n(&q->ready, nullptr, __ATOMIC_ACQUIRE)) {
    ready->next = spare;
    spare = ready;
  }
  hxk_SpinlockUnlock(q->lock);
  while (LumoFlowItem* item = spare) {
    spare = item->next;
    LumoFlowFreeItem(item);
  }
}

HXK_ReturnStatus LUMOFlowInit(bool world) {
  memset(&gFlow, 0, sizeof gFlow);
  gFlow.world = HXK_INVALID_WORLD_ID;
  static const struct {
    hxk_Spinlock* lock;
    hxk_LockRank rank;
    const char* name;
    const char* failure;
  } kLocks[] = {
      {&gFlow.agentsLock, kAgentsRank, "lumo.flowlistlock", "Failed to create agent list spinlock: %s\n"},
      {&gFlow.stateQueue.lock, kStateQueueRank, "lumo.statelistlock", "Failed to create state list spinlock: %s\n"},
      {&gFlow.dropQueue.lock, kDropQueueRank, "lumo.dropstatelistlock",
       "Failed to create drop state list spinlock: %s\n"},
  };
  for (const auto& l : kLocks) {
    if (HXK_ReturnStatus st = LumoCreateSPLock(l.rank, l.name, nullptr, l.lock); st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, l.failure, hxk_StatusToString(st));
      DestroyLocks();
      return st;
    }
  }
  QueueInit(&gFlow.stateQueue);
  QueueInit(&gFlow.dropQueue);
  gFlow.up = true;
  if (!world) return HXK_OK;
  HXK_ReturnStatus st = LUMOWorldCreate(kLumoFlowWorldName, World, nullptr, &gFlow.world);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create flow processing thread: %s\n", hxk_StatusToString(st));
    gFlow.up = false;
    gFlow.world = HXK_INVALID_WORLD_ID;
    DestroyLocks();
  }
  return st;
}

HXK_ReturnStatus LUMOFlowDeInit() {
  if (!gFlow.up) return HXK_OK;
  hxk_LogLevel(gLumo.log, 5, "Cleaning up flow data\n");
  __atomic_store_n(&gFlow.stop, true, __ATOMIC_RELEASE);
  if (gFlow.world != HXK_INVALID_WORLD_ID) {
    hxk_LogLevel(gLumo.log, 5, "Stopping flow processing thread\n");
    hxk_WorldDestroy(gFlow.world);
    HXK_ReturnStatus st = hxk_WorldWaitForDeath(gFlow.world);
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Failed to stop flow records queue thread : %s\n", hxk_StatusToString(st));
      return st;
    }
    gFlow.world = HXK_INVALID_WORLD_ID;
  }
  hxk_LogLevel(gLumo.log, 5, "Destroying flow state convert queue\n");
  LumoFlowQueueDrain(&gFlow.stateQueue);
  hxk_LogLevel(gLumo.log, 5, "Destroying drop flow state convert queue\n");
  LumoFlowQueueDrain(&gFlow.dropQueue);
  LumoFlowQueueCounts c = LUMOFlowQueueCounts();
  hxk_LogLevel(gLumo.log, 5, "Convert Queue addCount=%lx, delCount=%lx\n", (unsigned long)(c.added + c.addedDrop),
               (unsigned long)(c.taken + c.takenDrop));
  hxk_LogLevel(gLumo.log, 5, "Destroy Flow data tables\n");
  hxk_SpinlockLock(gFlow.agentsLock);
  LumoFlowAgentData* agents = gFlow.agents;
  gFlow.agents = nullptr;
  hxk_SpinlockUnlock(gFlow.agentsLock);
  while (LumoFlowAgentData* a = agents) {
    agents = a->next;
    LumoFlowAgentPut(a);
  }
  gFlow.up = false;
  DestroyLocks();
  return HXK_OK;
}

LumoFlowQueueCounts LUMOFlowQueueCounts() {
  return {__atomic_load_n(&gFlow.stateQueue.added, __ATOMIC_RELAXED),
          __atomic_load_n(&gFlow.stateQueue.taken, __ATOMIC_RELAXED),
          __atomic_load_n(&gFlow.dropQueue.added, __ATOMIC_RELAXED),
          __atomic_load_n(&gFlow.dropQueue.taken, __ATOMIC_RELAXED)};
}

// ---- agents ---------------------------------------------------------------------

HXK_ReturnStatus LUMOFlowAgentInit(const char* agent) {
  if (!agent || !agent[0]) {
    hxk_LogLevel(gLumo.log, 4, "Invalid fastpath agent argument\n");
    return HXK_FAILURE;
  }
  if (!gFlow.up) return HXK_NOT_INITIALIZED;
  hxk_LogLevel(gLumo.log, 5, "Initializing flow data for agent %s\n", agent);
  auto* a = static_cast<LumoFlowAgentData*>(LUMOAlloc(sizeof(LumoFlowAgentData)));
  if (!a) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory for flow agent data\n");
    return HXK_NO_MEMORY;
  }
  if (HXK_ReturnStatus st = LumoCreateSPLock(kAgentRank, "lumo.flowdatatablelock", nullptr, &a->lock);
      st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create flow data table spinlock: %s\n", hxk_StatusToString(st));
    LUMOFree(a);
    return st;
  }
  LumoFlowCopyText(a->name, sizeof a->name, agent);
  a->uses = 1;
  hxk_SpinlockLock(gFlow.agentsLock);
  a->next = gFlow.agents;
  gFlow.agents = a;
  hxk_SpinlockUnlock(gFlow.agentsLock);
  hxk_LogLevel(gLumo.log, 5, "Initialized flow data for agent %s\n", agent);
  return HXK_OK;
}

HXK_ReturnStatus LUMOFlowAgentDeInit(const char* agent) {
  if (!gFlow.up || !agent) return HXK_OK;
  hxk_LogLevel(gLumo.log, 5, "Cleaning up flow agents\n");
  // The collection world or a retrieval may hold a use: the last one out
  // frees the data.
  if (LumoFlowAgentData* a = AgentUnlink(agent)) LumoFlowAgentPut(a);
  return HXK_OK;
}

LumoFlowAgentData* LumoFlowAgentFind(const char* agent) {
  if (!gFlow.up || !agent) return nullptr;
  hxk_SpinlockLock(gFlow.agentsLock);
  LumoFlowAgentData* a = gFlow.agents;
  while (a && strncmp(a->name, agent, kFlowNameLen) != 0) a = a->next;
  if (a) __atomic_add_fetch(&a->uses, 1, __ATOMIC_ACQ_REL);
  hxk_SpinlockUnlock(gFlow.agentsLock);
  return a;
}

void LumoFlowAgentPut(LumoFlowAgentData* a) {
  if (a && __atomic_sub_fetch(&a->uses, 1, __ATOMIC_ACQ_REL) == 0) AgentFree(a);
}

// ---- filters -------------------------------------------------------------------

LumoFlowFilterData* LumoFlowFilterFind(LumoFlowAgentData* a, const char* filter) {
  LumoFlowFilterData* f = a->filters[LumoFlowNameBucket(filter)];
  while (f && strncmp(f->name, filter, kFlowNameLen) != 0) f = f->next;
  return f;
}

HXK_ReturnStatus LUMOFlowFilterInit(const char* agent, const char* filter) {
  // Filters made before the layer starts (tests' own) keep no records.
  if (!gFlow.up) return HXK_OK;
  LumoFlowAgentData* a = LumoFlowAgentFind(agent);
  if (!a) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get the agent data for fp (%s) : err %s\n", agent,
                 hxk_StatusToString(HXK_FAILURE));
    return HXK_FAILURE;
  }
  auto* f = static_cast<LumoFlowFilterData*>(LUMOAlloc(sizeof(LumoFlowFilterData)));
  HXK_ReturnStatus st = f ? HXK_OK : HXK_NO_MEMORY;
  if (!f) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory to flow data queue : %s\n", hxk_StatusToString(st));
  } else if ((st = TableInit(&f->drop, kDropTableRank, "lumo.droppkttablelock")) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to initialize drop pkt table:%s\n", hxk_StatusToString(st));
  } else if ((st = TableInit(&f->state, kStateTableRank, "lumo.flowstatetablelock")) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to initialize inactive state table:%s\n", hxk_StatusToString(st));
  }
  if (st != HXK_OK) {
    if (f) FilterFree(f);
    LumoFlowAgentPut(a);
    return st;
  }
  LumoFlowCopyText(f->name, sizeof f->name, filter);
  hxk_SpinlockLock(a->lock);
  if (LumoFlowFilterFind(a, f->name)) {
    hxk_LogLevel(gLumo.log, 5, "Entry for filter %s already exists\n", f->name);
    st = HXK_EXISTS;
  } else if (a->filterCount >= kLumoFlowFiltersMax) {
    hxk_LogLevel(gLumo.log, 4, "Maximum filters (%d) reached for agent %s\n", int(kLumoFlowFiltersMax), a->name);
    st = HXK_FAILURE;
  } else {
    LumoFlowFilterData*& head = a->filters[LumoFlowNameBucket(f->name)];
    f->next = head;
    head = f;
    ++a->filterCount;
  }
  hxk_SpinlockUnlock(a->lock);
  if (st != HXK_OK) FilterFree(f);
  LumoFlowAgentPut(a);
  return st;
}

HXK_ReturnStatus LUMOFlowFilterDeInit(const char* agent, const char* filter) {
  LumoFlowAgentData* a = LumoFlowAgentFind(agent);
  if (!a) return HXK_OK;
  LumoFlowFilterData* found = nullptr;
  hxk_SpinlockLock(a->lock);
  for (LumoFlowFilterData** p = &a->filters[LumoFlowNameBucket(filter)]; *p; p = &(*p)->next) {
    if (strncmp((*p)->name, filter, kFlowNameLen) == 0) {
      found = *p;
      *p = found->next;
      --a->filterCount;
      break;
    }
  }
  hxk_SpinlockUnlock(a->lock);
  if (found) FilterFree(found);
  LumoFlowAgentPut(a);
  return HXK_OK;
}

HXK_ReturnStatus LUMOFlowTableCounts(const char* agent, const char* filter, LumoFlowTableCounts* state,
                                     LumoFlowTableCounts* drop) {
  LumoFlowAgentData* a = LumoFlowAgentFind(agent);
  if (!a) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  hxk_SpinlockLock(a->lock);
  if (LumoFlowFilterData* f = LumoFlowFilterFind(a, filter)) {
    hxk_SpinlockLock(f->state.lock);
    *state = f->state.counts;
    hxk_SpinlockUnlock(f->state.lock);
    hxk_SpinlockLock(f->drop.lock);
    *drop = f->drop.counts;
    hxk_SpinlockUnlock(f->drop.lock);
    st = HXK_OK;
  }
  hxk_SpinlockUnlock(a->lock);
  LumoFlowAgentPut(a);
  return st;
}

}  // namespace lumo
