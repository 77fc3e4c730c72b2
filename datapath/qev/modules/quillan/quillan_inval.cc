// Keeping the fast paths consistent with configuration: the flow-cache
// module's invalidations turned into generation bumps, the table of router
// instance entities whose generations make routed flows stale, and the
// synchronisation objects whose items are released only after every fast
// path of the switch has passed a quiescent point.
#include "hxk/port.h"
#include "hxk/slab.h"
#include "hxk/world.h"
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

// Routed flows hold pointers to reference-counted entities, one per router instance id, in a hash
// table guarded by gTableLock. A flow is stale once an entity of its hops is marked stale or has a
// newer generation than the flow stored, so a configuration change touches the entity and need not
// search for flows. A timer frees entities that are both stale and unreferenced. Other changes
// arrive through Quillan_InvalidateFlows and bump generations of ports or switches. Separately,
// sync objects pass freed items from a pending list to a grace list, wait, then recycle or free
// them.
constexpr uint32_t kGnrBuckets = 1024;
constexpr uint32_t kTimerQueue = 6;
constexpr int64_t kReclaimUs = 600000000;
constexpr uint32_t kMaxReuse = 256;

struct GnrBucket {
  QuillanGnrInvalEntity* head;
  QuillanGnrInvalEntity* tail;
  uint32_t count;
};

struct GnrTable {
  GnrBucket buckets[kGnrBuckets];
  std::atomic<uint32_t> total;
};

GnrTable* gTable = nullptr;
hxk_Slab gInvalSlab = nullptr;
hxk_Spinlock gTableLock = nullptr;
hxk_Timer gTimer = 0;
bool gQueueCreated = false;
uint64_t quillanGnrConfGen = 1;

// The mask replaces a modulo and works only while kGnrBuckets is a power of two: id 1030 & 1023
// gives bucket 6.
inline GnrBucket& BucketOf(uint32_t id) { return gTable->buckets[id & (kGnrBuckets - 1)]; }

QuillanGnrInvalEntity* Find(uint32_t id) {
  for (QuillanGnrInvalEntity* e = BucketOf(id).head; e != nullptr; e = e->next)
    if (e->instanceID == id) return e;
  return nullptr;
}

// Caller holds the table's lock.
QuillanGnrInvalEntity* Insert(uint32_t id) {
  auto* e = static_cast<QuillanGnrInvalEntity*>(hxk_SlabAlloc(gInvalSlab));
  if (e == nullptr) return nullptr;
  e->prev = e->next = nullptr;
  e->instanceID = id;
  e->refCount.store(0);
  // Each new entity uses up a generation. With the counter at 5 the entity gets 5 and the counter
  // becomes 6; Quillan_GnrActionsInvalInit then stores 6 - 1 = 5 in the flow, so the flow starts
  // out fresh.
  e->gen = quillanGnrConfGen++;
  e->stale = 0;
  GnrBucket& b = BucketOf(id);
  e->prev = b.tail;
  if (b.tail != nullptr) b.tail->next = e;
  else b.head = e;
  b.tail = e;
  ++b.count;
  gTable->total.fetch_add(1);
  return e;
}

void Unlink(QuillanGnrInvalEntity* e) {
  GnrBucket& b = BucketOf(e->instanceID);
  if (e->prev != nullptr) e->prev->next = e->next;
  else b.head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  else b.tail = e->prev;
  --b.count;
  gTable->total.fetch_sub(1);
}

void DestroyTable() {
  if (gTableLock != nullptr) Quillan_DestroyLock(&gTableLock);
  if (gInvalSlab != nullptr) hxk_SlabDestroy(gInvalSlab);
  gInvalSlab = nullptr;
  if (gTable != nullptr) Quillan_HeapFree(gTable);
  gTable = nullptr;
}

void ReclaimCB(void*) { Quillan_GnrInvalTimerCB(); }

// Hops lie 32 bytes apart from byte 14 of router, at 14, 46 and 78. No pointer alignment is
// assumed there, so entity pointers go in and out by memcpy.
inline uint8_t* Hop(QuillanActionObject* a, uint32_t i) { return a->router + 14 + 32 * i; }
inline uint32_t HopCount(const QuillanActionObject* a) {
  uint32_t n = a->router[0];
  return n > 3 ? 3 : n;
}
QuillanGnrInvalEntity* HopEntity(QuillanActionObject* a, uint32_t i) {
  QuillanGnrInvalEntity* e;
  std::memcpy(&e, Hop(a, i), sizeof e);
  return e;
}

void BumpUplinkPorts(QuillanSwitch* sw) {
  for (uint32_t i = 0; i < sw->numUplinks; ++i) {
    uint32_t s = sw->uplinkIdx[i];
    if (s < QUILLAN_MAX_PORTS && sw->ports[s].state == PORT_ENABLED) Quillan_BumpGen(sw, s, false);
  }
}

void InvalidatePort(uint32_t portID) {
  uint32_t type = 0;
  if (hxk_PortGetClientType(portID, &type) != HXK_OK) return;
  if (type == 1000) {
    hxk_PortID assoc = 0;
    if (hxk_PortGetAssociatedPort(portID, &assoc) != HXK_OK) return;
    portID = assoc;
  }
  uint32_t swID = 0, slot = 0;
  if (Quillan_SwitchPortID2FCID(portID, &swID, &slot) != HXK_OK) return;
  QuillanSwitch* sw = nullptr;
  if (Quillan_FindByIDAndLockSW(swID, &sw) != HXK_OK) return;
  if (slot < QUILLAN_MAX_PORTS && sw->ports[slot].state == PORT_ENABLED) Quillan_BumpGen(sw, slot, false);
  Quillan_UnlockSW(sw);
}

void FreeSyncItems(void* head) {
  while (head != nullptr) {
    void* next;
    std::memcpy(&next, head, sizeof next);
    Quillan_HeapFree(head);
    head = next;
  }
}

// Moves the grace list onto the reuse list (up to its limit) and hands back
// what is to be freed once the lock is dropped.
void* FinishLocked(QuillanSyncObj* o) {
  void* release = nullptr;
  void* item = o->graceHead;
  uint32_t keep = 0;
  // Room left on the reuse list. With reuseCount 250 and ten grace items, six are recycled and
  // four released; with noRecycle set, all ten are released.
  if (!o->noRecycle) keep = o->reuseCount >= kMaxReuse ? 0 : kMaxReuse - o->reuseCount;
  while (item != nullptr) {
    void* next;
    std::memcpy(&next, item, sizeof next);
    void** list = keep > 0 ? &o->reuseHead : &release;
    std::memcpy(item, list, sizeof(void*));
    *list = item;
    if (keep > 0) {
      --keep;
      ++o->reuseCount;
    }
    item = next;
  }
  o->graceHead = o->graceTail = nullptr;
  o->graceCount = 0;
  return release;
}

}  // namespace

// A null entity counts as stale, so a flow whose hops were released is not used again. If a flow
// stored generation 5 and an update gives its entity 6, then 6 > 5 makes it stale. With no hops
// the answer is false.
bool Quillan_GnrActionStale(QuillanActionObject* a) {
  for (uint32_t i = 0; i < HopCount(a); ++i) {
    QuillanGnrInvalEntity* e = HopEntity(a, i);
    if (e == nullptr || e->stale || e->gen > a->gnrGen) return true;
  }
  return false;
}

// Each failure undoes the steps before it. The timer comes last, because its callback can run as
// soon as it is scheduled and needs the table and the lock.
HXK_ReturnStatus Quillan_GnrInvalTblInit() {
  gTable = static_cast<GnrTable*>(Quillan_HeapAlign(sizeof(GnrTable), 64));
  if (gTable == nullptr) {
    QLOG("Failed to init quillan gnr inval table %s\n", QSTATUS(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(gTable), 0, sizeof(GnrTable));
  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "QuillanInvalSlab");
  sp.moduleID = qModuleID;
  sp.heapID = qHeap;
  sp.objSize = sizeof(QuillanGnrInvalEntity);
  sp.alignment = 8;
  sp.minObjects = 20;
  sp.maxObjects = 1024;
  HXK_ReturnStatus st = hxk_SlabCreate(&sp, &gInvalSlab);
  if (st != HXK_OK) {
    QLOG("Quillan inval slab creation failed: %s\n", QSTATUS(st));
    QLOG("Unable to alloc and init quillan gnr inval table %s\n", QSTATUS(st));
    gInvalSlab = nullptr;
    DestroyTable();
    return st;
  }
  if ((st = Quillan_CreateLock("QuillanGnrInvalLock", 32767, HXK_SPINLOCK, &gTableLock)) != HXK_OK) {
    DestroyTable();
    return st;
  }
  if ((st = ozn_TimerStaticQueueCreate("TIMER_QUILLAN_QUEUE", 0, kTimerQueue)) != HXK_OK) {
    QLOG("Quillan timer queue create failed %s\n", QSTATUS(st));
    DestroyTable();
    return st;
  }
  gQueueCreated = true;
  ozn_TimerRecord rec{kTimerQueue, ReclaimCB, 0, kReclaimUs, qLockDomain, 4096};
  if ((st = ozn_TimerSchedulePeriodic(&rec, &gTimer)) != HXK_OK) {
    QLOG("Quillan timer create failed %s\n", QSTATUS(st));
    gTimer = 0;
    ozn_TimerStaticQueueDestroy(kTimerQueue);
    gQueueCreated = false;
    DestroyTable();
    return st;
  }
  return HXK_OK;
}

// gTimer is nonzero only after a complete initialisation, so it guards the whole teardown. The
// timer is cancelled first because its callback walks the table. Entities are then deleted
// whatever their reference counts, so flows must no longer use them.
void Quillan_GnrInvalTblCleanup() {
  if (gTimer == 0) return;
  (void)ozn_TimerCancel(gTimer, HXK_TRUE);
  gTimer = 0;
  if (gQueueCreated) ozn_TimerStaticQueueDestroy(kTimerQueue);
  gQueueCreated = false;
  hxk_SpinlockLock(gTableLock);
  for (auto& b : gTable->buckets)
    while (b.head != nullptr) QuillanInvalEntityDelIterator(gTable, b.head, true);
  hxk_SpinlockUnlock(gTableLock);
  DestroyTable();
}

// Caller holds the table's lock.
bool QuillanInvalEntityDelIterator(void*, QuillanGnrInvalEntity* e, bool force) {
  if (!Quillan_FCOpsRegistered()) e->stale = 1;
  // Without force, an entity goes only when it is stale and unreferenced, since a flow that counts
  // a reference still holds its pointer.
  if (!force && (e->refCount.load() != 0 || !e->stale)) return false;
  Unlink(e);
  hxk_SlabFree(gInvalSlab, e);
  return true;
}

// A deleted instance keeps its entity, marked stale, because flows may still point at it; the
// timer frees it later. Creating the id again before that clears the mark and reuses the entity.
// Deleting an unknown id does nothing.
void Quillan_GnrInstanceOps(uint32_t id, bool create) {
  if (gTable == nullptr) return;
  hxk_SpinlockLock(gTableLock);
  QuillanGnrInvalEntity* e = Find(id);
  if (e != nullptr) e->stale = create ? 0 : 1;
  else if (create) (void)Insert(id);
  hxk_SpinlockUnlock(gTableLock);
}

void Quillan_UpdateGnrConfGen(uint32_t id) {
  if (gTable == nullptr) return;
  hxk_SpinlockLock(gTableLock);
  if (QuillanGnrInvalEntity* e = Find(id)) e->gen = quillanGnrConfGen++;
  hxk_SpinlockUnlock(gTableLock);
}

// arg depends on kind: unused for 1, a pointer to a switch name for 2, a port id for 3, a router
// instance id for 4. Kinds 1 and 2 lock the switch table before the switch itself, an order to be
// kept.
void Quillan_InvalidateFlows(uint32_t kind, uint64_t arg) {
  switch (kind) {
    case 1: {
      uint32_t count = 0;
      QuillanSwitch* const* t = Quillan_LockSwitchTable(&count);
      for (uint32_t i = 0; i < QUILLAN_MAX_SWITCHES; ++i) {
        QuillanSwitch* sw = t[i];
        if (sw == nullptr || sw->state.load() != SW_ACTIVE) continue;
        hxk_SpinlockLock(sw->lock);
        Quillan_BumpGen(sw, QUILLAN_MAX_PORTS, true);
        hxk_SpinlockUnlock(sw->lock);
      }
      Quillan_UnlockSwitchTable();
      break;
    }
    case 2: {
      const char* name = reinterpret_cast<const char*>(arg);
      if (name == nullptr) return;
      uint32_t count = 0;
      QuillanSwitch* const* t = Quillan_LockSwitchTable(&count);
      for (uint32_t i = 0; i < QUILLAN_MAX_SWITCHES; ++i) {
        QuillanSwitch* sw = t[i];
        if (sw == nullptr || std::strncmp(sw->name, name, 128) != 0) continue;
        hxk_SpinlockLock(sw->lock);
        if (sw->state.load() != SW_DELETING) BumpUplinkPorts(sw);
        hxk_SpinlockUnlock(sw->lock);
        break;
      }
      Quillan_UnlockSwitchTable();
      break;
    }
    case 3:
      InvalidatePort(static_cast<uint32_t>(arg));
      break;
    case 4:
      Quillan_UpdateGnrConfGen(static_cast<uint32_t>(arg));
      break;
    default:
      break;  // multi-port flows never reach the fast path
  }
}

extern "C" {

// Turns each hop's instance id into a counted entity pointer. The lock is tried, not waited for,
// so callers must expect HXK_BUSY, which leaves the hops untouched.
HXK_EXPORT HXK_ReturnStatus Quillan_GnrActionsInvalInit(void* actions) {
  auto* a = static_cast<QuillanActionObject*>(actions);
  if (gTable == nullptr || a == nullptr) return HXK_BAD_PARAM;
  if (!hxk_SpinlockTryLock(gTableLock)) return HXK_BUSY;
  uint32_t n = HopCount(a);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id;
    // Must be read before the pointer is stored below, because that pointer covers the first bytes
    // of the hop, this id included.
    std::memcpy(&id, Hop(a, i) + 4, sizeof id);
    QuillanGnrInvalEntity* e = Find(id);
    if (e != nullptr) {
      e->stale = 0;
    } else if ((e = Insert(id)) == nullptr) {
      QLOG("Failed to alloc and insert quillan inval entitry %s\n", QSTATUS(HXK_NO_MEMORY));
      // Only the hops before i hold references. Their ids have been overwritten, so another
      // attempt needs a freshly filled action.
      for (uint32_t j = 0; j < i; ++j) {
        HopEntity(a, j)->refCount.fetch_sub(1);
        std::memset(Hop(a, j), 0, sizeof(void*));
      }
      hxk_SpinlockUnlock(gTableLock);
      return HXK_NO_MEMORY;
    }
    e->refCount.fetch_add(1);
    std::memcpy(Hop(a, i), &e, sizeof e);
  }
  // The last generation handed out, Insert's included. Read under the lock, so any later update
  // gets a higher one.
  a->gnrGen = quillanGnrConfGen - 1;
  hxk_SpinlockUnlock(gTableLock);
  return HXK_OK;
}

HXK_EXPORT void Quillan_GnrActionsInvalRelease(void* actions) {
  auto* a = static_cast<QuillanActionObject*>(actions);
  if (a == nullptr || a->sizeClass != quillanFastSlabActionType) return;
  for (uint32_t i = 0; i < HopCount(a); ++i) {
    QuillanGnrInvalEntity* e = HopEntity(a, i);
    if (e == nullptr) continue;
    e->refCount.fetch_sub(1);
    std::memset(Hop(a, i), 0, sizeof(void*));
  }
}

// Takes the lock bucket by bucket so that others get in between. The total read at the start
// bounds the visits even while entities are being added; those not reached wait for the next run.
HXK_EXPORT void Quillan_GnrInvalTimerCB(void) {
  if (gTable == nullptr || gTable->total.load() == 0) return;
  uint32_t limit = gTable->total.load(), visited = 0;
  for (uint32_t i = 0; i < kGnrBuckets && visited < limit; ++i) {
    hxk_SpinlockLock(gTableLock);
    for (QuillanGnrInvalEntity* e = gTable->buckets[i].head; e != nullptr && visited < limit;) {
      QuillanGnrInvalEntity* next = e->next;
      (void)QuillanInvalEntityDelIterator(gTable, e, false);
      ++visited;
      e = next;
    }
    hxk_SpinlockUnlock(gTableLock);
  }
}

HXK_EXPORT HXK_ReturnStatus Quillan_GnrInvalLookup(uint32_t id, uint32_t* refs, uint64_t* gen, uint8_t* stale) {
  if (gTable == nullptr) return HXK_NOT_READY;
  hxk_SpinlockLock(gTableLock);
  QuillanGnrInvalEntity* e = Find(id);
  if (e != nullptr) {
    if (refs) *refs = e->refCount.load();
    if (gen) *gen = e->gen;
    if (stale) *stale = e->stale;
  }
  hxk_SpinlockUnlock(gTableLock);
  return e != nullptr ? static_cast<HXK_ReturnStatus>(HXK_OK) : static_cast<HXK_ReturnStatus>(HXK_NOT_FOUND);
}

HXK_EXPORT HXK_ReturnStatus Quillan_InitSyncObj(QuillanSyncObj* obj, const char* name, uint16_t rank, uint32_t objectSize,
                                     uint16_t threshold, uint8_t noRecycle) {
  std::memset(static_cast<void*>(obj), 0, sizeof *obj);
  obj->objectSize = objectSize;
  obj->threshold = threshold;
  obj->noRecycle = noRecycle;
  HXK_ReturnStatus st = Quillan_CreateLock(name, rank, HXK_SPINLOCK, &obj->lock);
  // Marks a lock that could not be created, so that Quillan_CleanupSyncObj does not destroy it.
  if (st != HXK_OK) obj->lock = reinterpret_cast<hxk_Spinlock>(-1);
  return st;
}

// A recycled item comes back uncleared, with an old list link in its first bytes, so the caller
// must initialise it. The heap is asked only when the reuse list is empty.
HXK_EXPORT void* Quillan_FCSyncObjAlloc(QuillanSyncObj* obj) {
  hxk_SpinlockLock(obj->lock);
  void* item = obj->reuseHead;
  if (item != nullptr) {
    std::memcpy(&obj->reuseHead, item, sizeof(void*));
    --obj->reuseCount;
  }
  hxk_SpinlockUnlock(obj->lock);
  if (item == nullptr) {
    // an item must at least hold its link
    size_t size = obj->objectSize < sizeof(void*) ? sizeof(void*) : obj->objectSize;
    item = Quillan_HeapAlign(size, 64);
  }
  return item;
}

// Only queues the item, as a fast path may still be reading it. With threshold 3 the third item
// sets flushNeeded, which then stays set until a flush clears it.
HXK_EXPORT uint8_t Quillan_FCSyncObjFree(QuillanSyncObj* obj, void* item) {
  if (item == nullptr) return obj->flushNeeded;
  hxk_SpinlockLock(obj->lock);
  std::memset(item, 0, sizeof(void*));
  if (obj->pendingTail != nullptr) std::memcpy(obj->pendingTail, &item, sizeof item);
  else obj->pendingHead = item;
  obj->pendingTail = item;
  ++obj->pendingCount;
  if (!obj->flushNeeded && obj->pendingCount >= obj->threshold) obj->flushNeeded = 1;
  uint8_t need = obj->flushNeeded;
  hxk_SpinlockUnlock(obj->lock);
  return need;
}

// Splices pending onto grace, waits with the lock dropped, then recycles or releases. Items freed
// during the wait go to the new pending list, for a later flush. Once force or flushNeeded lets
// the call through, it waits even with nothing pending.
HXK_EXPORT uint32_t Quillan_FlushSyncObj(QuillanSwitch* sw, uint8_t force) {
  QuillanSyncObj* o = &sw->sync;
  hxk_SpinlockLock(o->lock);
  if (!force && !o->flushNeeded) {
    hxk_SpinlockUnlock(o->lock);
    return 0;
  }
  if (o->pendingCount != 0) {
    if (o->graceTail != nullptr) std::memcpy(o->graceTail, &o->pendingHead, sizeof(void*));
    else o->graceHead = o->pendingHead;
    o->graceTail = o->pendingTail;
    o->graceCount += o->pendingCount;
    o->pendingHead = o->pendingTail = nullptr;
    o->pendingCount = 0;
  }
  o->flushNeeded = 0;
  hxk_SpinlockUnlock(o->lock);
  Quillan_WaitForGracePeriod(sw);
  hxk_SpinlockLock(o->lock);
  void* release = o->graceCount != 0 ? FinishLocked(o) : nullptr;
  hxk_SpinlockUnlock(o->lock);
  FreeSyncItems(release);
  return 1;
}

// Uses neither the lock nor a grace period, so the caller must see to it that nothing else uses
// the object. FinishLocked can refill the reuse list, which is why that list is freed after it.
HXK_EXPORT void Quillan_CleanupSyncObj(QuillanSyncObj* obj) {
  bool locked = obj->lock != nullptr && obj->lock != reinterpret_cast<hxk_Spinlock>(-1);
  if (obj->pendingCount != 0) {
    if (obj->graceTail != nullptr) std::memcpy(obj->graceTail, &obj->pendingHead, sizeof(void*));
    else obj->graceHead = obj->pendingHead;
    obj->graceTail = obj->pendingTail;
    obj->graceCount += obj->pendingCount;
    obj->pendingHead = obj->pendingTail = nullptr;
    obj->pendingCount = 0;
  }
  FreeSyncItems(FinishLocked(obj));
  FreeSyncItems(obj->reuseHead);
  obj->reuseHead = nullptr;
  obj->reuseCount = 0;
  if (locked) Quillan_DestroyLock(&obj->lock);
  obj->lock = nullptr;
}

HXK_EXPORT uint32_t Quillan_SyncObjCounts(QuillanSwitch* sw, uint32_t* pending, uint32_t* reuse) {
  if (sw == nullptr) return 0;
  hxk_SpinlockLock(sw->sync.lock);
  if (pending) *pending = sw->sync.pendingCount;
  if (reuse) *reuse = sw->sync.reuseCount;
  uint32_t flag = sw->sync.flushNeeded;
  hxk_SpinlockUnlock(sw->sync.lock);
  return flag;
}

}  // extern "C"

}  // namespace ozn::quillan
