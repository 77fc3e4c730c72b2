// Invalidation: a generation counter and reference-counted entities for
// the ports and router instances flows depend on.
#include "fc_int.h"
#include "ozn_heap.h"

namespace ozn::fc {
namespace {

alignas(64) unsigned char invalArea[OZN_HASH_RCU_TABLE_SIZE(kInvalBuckets)];

hxk_uint32 InvalHashCB(const void* key) {
  FC_InvalHashKey k;
  std::memcpy(&k, key, sizeof k);
  return k.type == FC_INVAL_HASH_KEY_TYPE_GNRID ? k.val : k.val + 2048;
}

ozn_HashTable* Table() { return fcCtx.invalTable.load(std::memory_order_acquire); }

FC_InvalEntity* EntityOf(ozn_HashRcuLink* l) { return reinterpret_cast<FC_InvalEntity*>(l); }

void Release(FC_InvalEntity* e) {
  if (e == nullptr) return;
  hxk_uint64 before = __atomic_fetch_sub(&e->refCount, 1, __ATOMIC_ACQ_REL);
  if (before != 1) FC_LOG(4, "Ref decrement :%lu\n", static_cast<unsigned long>(before - 1));
}

void Hold(FC_InvalEntity* e) { __atomic_add_fetch(&e->refCount, 1, __ATOMIC_ACQ_REL); }

void Stamp(FC_InvalEntity* e, hxk_uint64 gen) { __atomic_store_n(&e->confGen, gen, __ATOMIC_RELEASE); }

hxk_uint64 Advance() { return globalConfGen.fetch_add(1, std::memory_order_acq_rel) + 1; }

HXK_ReturnStatus Lookup(hxk_uint32 val, hxk_uint8 type, FC_InvalEntity** out) {
  FC_InvalHashKey k{val, type};
  return FC_InvalEntityGet(&k, out);
}

HXK_ReturnStatus AllocAndInsert(const FC_InvalHashKey* key, FC_InvalEntity** out, bool uplink, bool latency,
                                hxk_uint8 dir) {
  ozn_HashTable* t = Table();
  if (t == nullptr) return HXK_NO_MEMORY;
  auto* e = static_cast<FC_InvalEntity*>(hxk_SlabAlloc(fcCtx.slabInval));
  if (e == nullptr) {
    FC_TERR(HXK_NO_MEMORY, "Unble to alloc inval entity from Slab\n");
    return HXK_NO_MEMORY;
  }
  std::memset(e, 0, sizeof *e);
  e->ikey = *key;
  e->flags = FC_INVAL_FLAG_IN_USE | (uplink ? FC_INVAL_FLAG_UPLINK : 0) | (latency ? FC_INVAL_FLAG_LATENCY : 0);
  e->refCount = 1;
  e->dir = dir;
  ozn_HashRcuInsertTail(t, reinterpret_cast<ozn_HashRcuLink*>(e));
  *out = e;
  FC_LOG(3, "Added hash inval entity of type :%d, Id :%u\n", key->type, key->val);
  return HXK_OK;
}

// Every entity the walk removes waits for a grace period, then goes back to
// the slab. Timer mode keeps entities still referenced.
void DelWalk(bool timer) {
  ozn_HashTable* t = Table();
  if (t == nullptr) return;
  FC_InvalEntity* freeList = nullptr;
  hxk_RCUCookie c = RCUEnter();
  ozn_HashRcuBucket* b = ozn_HashRcuBuckets(t);
  hxk_uint32 total = ozn_HashCount(t), seen = 0;
  for (hxk_uint32 i = 0; i < kInvalBuckets && seen < total; ++i) {
    seen += b[i].count;
    for (ozn_HashRcuLink *l = __atomic_load_n(&b[i].head, __ATOMIC_ACQUIRE), *next; l != nullptr; l = next) {
      next = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE);
      FC_InvalEntity* e = EntityOf(l);
      bool gnr = e->ikey.type == FC_INVAL_HASH_KEY_TYPE_GNRID;
      if (gnr) hxk_SpinlockLock(fcGNRInvalLock);
      bool keep = timer && __atomic_load_n(&e->refCount, __ATOMIC_ACQUIRE) != 0;
      if (!keep) ozn_HashRcuRemove(t, l);
      if (gnr) hxk_SpinlockUnlock(fcGNRInvalLock);
      if (keep) continue;
      e->hashLink = freeList;
      freeList = e;
      FC_LOG(3, "Remove Inval entity of type %d from %s val:%u\n", e->ikey.type, timer ? "Timer" : "Cleanup",
             e->ikey.val);
    }
  }
  RCUExit(c);
  if (timer) FC_LOG(3, "Inval TimerCB\n");
  if (freeList == nullptr) return;
  hxk_RCUDomainBarrier(OZN_RCUGetDomainHandle());
  while (freeList) {
    FC_InvalEntity* n = freeList->hashLink;
    hxk_SlabFree(fcCtx.slabInval, freeList);
    freeList = n;
  }
}

bool HasGnr(const FC_ActionEntity* a) { return (a->actionsBitMap & (1u << FC_ACTION_GNR_ROUTE)) != 0; }

}  // namespace

FC_InvalEntity* FC_GnrEntityOf(const FC_GNRActionData* g, int i) {
  FC_InvalEntity* e = nullptr;
  std::memcpy(&e, &g->gnrActions[i].info, sizeof e);
  return e;
}

void FC_SetGnrEntity(FC_GNRActionData* g, int i, FC_InvalEntity* e) {
  std::memcpy(&g->gnrActions[i].info, &e, sizeof e);
}

HXK_ReturnStatus FC_InvalTblInit() {
  auto* t = reinterpret_cast<ozn_HashTable*>(invalArea);
  const hxk_SpinlockCreateProps lp =
      ozn_HeapLockProps({fcModID, fcHeap, OZN_LockGetDomainID()}, "ozn_HashBucketRcuLock", HXK_SPINLOCK, 0x7fff);
  HXK_ReturnStatus st = ozn_HashRcuInit(t, 0, kInvalBuckets, sizeof(FC_InvalHashKey), offsetof(FC_InvalEntity, ikey),
                                        0, OZN_HASH_KEY_BYTES, InvalHashCB, nullptr, &lp);
  if (st != HXK_OK) return st;
  fcCtx.invalTable.store(t, std::memory_order_release);
  return HXK_OK;
}

void FC_InvalTblCleanup() {
  ozn_HashTable* t = Table();
  if (t == nullptr) return;
  DelWalk(false);
  fcCtx.invalTable.store(nullptr, std::memory_order_release);
  // Readers inside a section may still be walking the buckets.
  hxk_RCUDomainBarrier(OZN_RCUGetDomainHandle());
  ozn_HashRcuDestroyLocks(t);
  FC_LOG(2, "Cleaned up Inval Table\n");
}

namespace {
void TimerWalk(void*) {
  hxk_MutexLock(fcGlobalMutex);
  DelWalk(true);
  hxk_MutexUnlock(fcGlobalMutex);
}
}  // namespace

// The reclaim waits for a grace period, which a timer callback may not: the
// walk runs on the helper world, serialised with resource destruction.
void FC_InvalTimerCB(void*) {
  if (Table() == nullptr || FC_Helper == nullptr) return;
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  HXK_ReturnStatus st = hxk_HelperSubmitRequest(FC_Helper, TimerWalk, nullptr, &props);
  if (st != HXK_OK) FC_ERR(st, "Failed to submit helper world for inval entity reclaim\n");
}

HXK_ReturnStatus FC_InvalEntityGet(const FC_InvalHashKey* key, FC_InvalEntity** out) {
  ozn_HashTable* t = Table();
  *out = nullptr;
  if (t == nullptr) return HXK_NO_MEMORY;
  ozn_HashRcuLink* l = ozn_HashFindRcu(t, key);
  if (l == nullptr) return HXK_NOT_FOUND;
  *out = EntityOf(l);
  return HXK_OK;
}

HXK_ReturnStatus FC_PortInvalEntityGet(hxk_uint32 port, FC_InvalEntity** out) {
  return Lookup(port, FC_INVAL_HASH_KEY_TYPE_PORTID, out);
}

HXK_ReturnStatus FC_PortInvalEntityInit(hxk_uint32 port, FC_InvalEntity** out, hxk_uint8 dir) {
  int uplink = 0;
  HXK_ReturnStatus st = hxk_PortIsUplink(port, &uplink);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to know if port[#0x%x] is uplink\n", port);
    return st;
  }
  bool latency = false;
  hxk_uint64 v = 0;
  if (!uplink && ozn_PortVoltaliteDataGet(port, 12, &v) == HXK_OK) latency = true;
  FC_InvalHashKey key{port, FC_INVAL_HASH_KEY_TYPE_PORTID};
  FC_InvalEntity* e = nullptr;
  if ((st = AllocAndInsert(&key, &e, uplink != 0, latency, dir)) != HXK_OK) {
    FC_ERR(st, "Unable to Alloc port invalEntity for port :0x%x\n", port);
    return st;
  }
  st = FC_InvalEntityGet(&key, out);
  if (st == HXK_NOT_FOUND) {
    FC_ERR(HXK_NOT_FOUND, "unable to find port invalEntity we just inserted, port :0x%x\n", port);
    return HXK_NOT_FOUND;
  }
  return st;
}

HXK_ReturnStatus FC_FlowEntryInvalInit(FC_FlowEntry* e, FC_ActionEntity* a) {
  HXK_ReturnStatus st = Lookup(e->key.portID, FC_INVAL_HASH_KEY_TYPE_PORTID, &e->sPortEntity);
  if (st != HXK_OK) {
    FC_TERR(st, "Unable to find sport inval during flow create [0x%x]\n", e->key.portID);
    return st;
  }
  Hold(e->sPortEntity);
  if (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) return HXK_OK;
  st = Lookup(a->dest.dport, FC_INVAL_HASH_KEY_TYPE_PORTID, &e->dportEntity);
  if (st != HXK_OK) {
    FC_TERR(st, "Unable to find dport inval during flow create [0x%x]\n", a->dest.dport);
    Release(e->sPortEntity);
    e->sPortEntity = nullptr;
    return st;
  }
  Hold(e->dportEntity);
  if (!HasGnr(a)) return HXK_OK;
  FC_GNRActionData* g = a->clientData.gnrData;
  auto undo = [&](int taken) {
    for (int j = 0; j < taken; ++j) Release(FC_GnrEntityOf(g, j));
    Release(e->dportEntity);
    Release(e->sPortEntity);
    e->dportEntity = e->sPortEntity = nullptr;
  };
  if (g == nullptr) {
    undo(0);
    return HXK_NOT_FOUND;
  }
  int n = g->curInst > FC_GNR_MAX_ACTION_INSTANCES ? FC_GNR_MAX_ACTION_INSTANCES : g->curInst;
  for (int i = 0; i < n; ++i) {
    hxk_uint32 id = g->gnrActions[i].info.gnrId;
    FC_InvalEntity* ent = nullptr;
    st = Lookup(id, FC_INVAL_HASH_KEY_TYPE_GNRID, &ent);
    if (st == HXK_NOT_FOUND) {
      FC_LOG(2, "Unable to find gnr entity during flow create [%u]\n", id);
      st = FC_GNRInstanceAdd(id);
      if (st == HXK_OK) st = Lookup(id, FC_INVAL_HASH_KEY_TYPE_GNRID, &ent);
    }
    if (st != HXK_OK) {
      undo(i);
      return st;
    }
    Hold(ent);
    FC_SetGnrEntity(g, i, ent);
  }
  return HXK_OK;
}

void FC_FlowEntryInvalCleanupLocked(FC_FlowEntry* e, FC_ActionEntity* a) {
  if (Table() == nullptr) return;
  Release(e->sPortEntity);
  e->sPortEntity = nullptr;
  if (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) return;
  Release(e->dportEntity);
  e->dportEntity = nullptr;
  if (HasGnr(a) && a->clientData.gnrData) {
    FC_GNRActionData* g = a->clientData.gnrData;
    int n = g->curInst > FC_GNR_MAX_ACTION_INSTANCES ? FC_GNR_MAX_ACTION_INSTANCES : g->curInst;
    for (int i = 0; i < n; ++i) Release(FC_GnrEntityOf(g, i));
  }
}

void FC_FlowEntryInvalCleanup(FC_FlowEntry* e, FC_ActionEntity* a) {
  hxk_RCUCookie c = RCUEnter();
  FC_FlowEntryInvalCleanupLocked(e, a);
  RCUExit(c);
}

HXK_ReturnStatus FC_HandleDestPortFCDisabled(FC_FlowEntry* e, FC_ActionEntity* a, hxk_uint32 port, bool* isUplink,
                                            bool* disabled) {
  FC_InvalEntity* ent = nullptr;
  HXK_ReturnStatus st = Lookup(port, FC_INVAL_HASH_KEY_TYPE_PORTID, &ent);
  if (st != HXK_OK) {
    FC_TERR(st, "Unable to find dport inval entity [0x%x]\n", port);
    return st;
  }
  bool off = (ent->dir & FC_PORT_ENABLE_DIR_INGRESS) == 0;
  if (off) {
    if (a) a->actionsBitMap |= 1u << FC_ACTION_SLOWPATH;
    e->flags |= FC_FLOW_ENTRY_FLAG_SLOWPATH;
  }
  if (isUplink) *isUplink = (ent->flags & FC_INVAL_FLAG_UPLINK) != 0;
  if (disabled) *disabled = off;
  return HXK_OK;
}

HXK_ReturnStatus FC_InvalidateEntitiesUsingId(hxk_uint8 type, hxk_uint32 id) {
  hxk_uint64 g = Advance();
  HXK_ReturnStatus st = HXK_OK;
  hxk_RCUCookie c = RCUEnter();
  if (fcCtx.enabled.load()) {
    FC_InvalEntity* e = nullptr;
    st = Lookup(id, type, &e);
    if (st == HXK_OK) Stamp(e, g);
  }
  RCUExit(c);
  if (type == FC_INVAL_HASH_KEY_TYPE_GNRID) {
    FC_LOG(3, "[%lu]:  Invalidating GNR instance %u. Reason = CLI\n", static_cast<unsigned long>(g), id);
    FC_FastpathNotify(4, id);
  } else if (type == FC_INVAL_HASH_KEY_TYPE_PORTID) {
    FC_LOG(3, "[%lu]:  Invalidating Port 0x%x. Reason = CLI\n", static_cast<unsigned long>(g), id);
    FC_FastpathNotify(3, id);
  }
  return st;
}

HXK_ReturnStatus FC_InvalTableIterate(FC_InvalIterFn fn, void* data) {
  ozn_HashTable* t = Table();
  if (t == nullptr) return HXK_NOT_FOUND;
  struct Args {
    FC_InvalIterFn fn;
    void* data;
  } a{fn, data};
  hxk_RCUCookie c = RCUEnter();
  ozn_HashRcuIterate(
      t,
      [](ozn_HashTable*, ozn_HashRcuLink* l, void* d) {
        auto* a = static_cast<Args*>(d);
        return a->fn(EntityOf(l), a->data) ? 1 : 0;
      },
      &a);
  RCUExit(c);
  return HXK_OK;
}

HXK_ReturnStatus FC_InvalTableCount(hxk_uint64* out) {
  ozn_HashTable* t = Table();
  if (t != nullptr) *out = ozn_HashCount(t);
  return HXK_OK;
}

}  // namespace ozn::fc

using namespace ozn::fc;

extern "C" {

HXK_ReturnStatus FC_InvalidateFlows(hxk_uint32 reason, hxk_uint64 id) {
  hxk_uint64 g = Advance();
  hxk_RCUCookie c = RCUEnter();
  if (reason == 0 || reason == FC_INVAL_REFUSED || reason > FC_INVAL_MAX) {
    FC_ERR(HXK_NOT_FOUND, "Invalid InvalEntity Type %d\n", reason);
    RCUExit(c);
    return HXK_NOT_FOUND;
  }
  hxk_uint32 kind;
  ozn_HashTable* t = fcCtx.enabled.load() ? Table() : nullptr;
  auto stampAll = [&](bool uplinkOnly) {
    if (t == nullptr) return;
    hxk_RCUCookie inner = RCUEnter();
    ozn_HashRcuBucket* b = ozn_HashRcuBuckets(t);
    for (hxk_uint32 i = 0; i < kInvalBuckets; ++i) {
      for (ozn_HashRcuLink* l = __atomic_load_n(&b[i].head, __ATOMIC_ACQUIRE); l != nullptr;
           l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
        FC_InvalEntity* e = EntityOf(l);
        if (uplinkOnly && !(e->flags & FC_INVAL_FLAG_UPLINK)) continue;
        Stamp(e, g);
        if (uplinkOnly) FC_LOG(3, "[%lu] Invalidating Uplink 0x%x\n", static_cast<unsigned long>(g), e->ikey.val);
      }
    }
    RCUExit(inner);
  };
  if (reason == FC_INVAL_GNR_INSTANCE) {
    kind = 4;
    FC_LOG(3, "[%lu]:  Invalidating GNR instance %u\n", static_cast<unsigned long>(g), static_cast<hxk_uint32>(id));
    FC_InvalEntity* e = nullptr;
    if (t && Lookup(static_cast<hxk_uint32>(id), FC_INVAL_HASH_KEY_TYPE_GNRID, &e) == HXK_OK) Stamp(e, g);
  } else if ((reason >= FC_INVAL_TEAMING_POLICY && reason <= FC_INVAL_LAG_EVENT) ||
             reason == FC_INVAL_OVERLAY_NETWORK || reason == FC_INVAL_SWITCH_PORT_ENABLED) {
    kind = 2;
    FC_LOG(3, "[%lu]:  Invalidating all existing uplink flows.Reason = %d \n", static_cast<unsigned long>(g), reason);
    stampAll(true);
  } else if (reason == FC_INVAL_ALL) {
    kind = 1;
    FC_LOG(3, "[%lu]:  Invalidating all existing flows\n", static_cast<unsigned long>(g));
    stampAll(false);
  } else if (reason >= FC_INVAL_MCAST_FIRST && reason <= FC_INVAL_MULTI_DEST_DISABLED) {
    kind = 5;
    if (reason <= FC_INVAL_MULTIPORT_ETH_FILTER)
      FC_LOG(3, "[%lu]:  Invalidating multi-port flows due to Port:0x%x, Reason:%u\n", static_cast<unsigned long>(g),
             static_cast<hxk_uint32>(id), reason);
    else
      FC_LOG(3, "[%lu]:  Invalidating multi-port flows due to Reason:%u\n", static_cast<unsigned long>(g), reason);
  } else {
    kind = 3;
    FC_LOG(3, "[%lu]:  Invalidating Port 0x%x. Reason = %d\n", static_cast<unsigned long>(g),
           static_cast<hxk_uint32>(id), reason);
    FC_InvalEntity* e = nullptr;
    if (t && Lookup(static_cast<hxk_uint32>(id), FC_INVAL_HASH_KEY_TYPE_PORTID, &e) == HXK_OK) Stamp(e, g);
  }
  RCUExit(c);
  FC_FastpathNotify(kind, id);
  return HXK_OK;
}

HXK_ReturnStatus FC_HandleSourcePortLatencyConfigChanged(hxk_uint32 portID, hxk_Bool enabled) {
  hxk_RCUCookie c = RCUEnter();
  if (!fcCtx.enabled.load()) {
    RCUExit(c);
    return HXK_NOT_READY;
  }
  FC_InvalEntity* e = nullptr;
  HXK_ReturnStatus st = Lookup(portID, FC_INVAL_HASH_KEY_TYPE_PORTID, &e);
  if (st == HXK_OK) {
    if (enabled) __atomic_or_fetch(&e->flags, FC_INVAL_FLAG_LATENCY, __ATOMIC_RELAXED);
    else __atomic_and_fetch(&e->flags, static_cast<hxk_uint8>(~FC_INVAL_FLAG_LATENCY), __ATOMIC_RELAXED);
  }
  RCUExit(c);
  return st;
}

HXK_ReturnStatus FC_GNRInstanceAdd(hxk_uint32 id) {
  FC_FastpathGnrNotify(id, true);
  if (!fcCtx.enabled.load()) return HXK_OK;
  hxk_SpinlockLock(fcGNRInvalLock);
  hxk_RCUCookie c = RCUEnter();
  FC_InvalEntity* e = nullptr;
  HXK_ReturnStatus st = Lookup(id, FC_INVAL_HASH_KEY_TYPE_GNRID, &e);
  if (st == HXK_OK) {
    FC_LOG(2, "GNRID already present during gnrInstance add, probably reused or created from another flow\n");
    Hold(e);
    Stamp(e, Advance());
    RCUExit(c);
    hxk_SpinlockUnlock(fcGNRInvalLock);
    return HXK_OK;
  }
  if (st == HXK_NO_MEMORY) {
    RCUExit(c);
    hxk_SpinlockUnlock(fcGNRInvalLock);
    return HXK_NO_MEMORY;
  }
  FC_InvalHashKey key{id, FC_INVAL_HASH_KEY_TYPE_GNRID};
  st = AllocAndInsert(&key, &e, false, false, 0);
  if (st != HXK_OK) FC_ERR(st, "Unable to add gnrId Entity\n");
  RCUExit(c);
  hxk_SpinlockUnlock(fcGNRInvalLock);
  return st;
}

HXK_ReturnStatus FC_GNRInstanceRemove(const hxk_uint32* ids, hxk_uint32 count) {
  for (hxk_uint32 i = 0; ids && i < count; ++i) FC_FastpathGnrNotify(ids[i], false);
  if (!fcCtx.enabled.load()) return HXK_OK;
  if (ids == nullptr && count != 0) return HXK_BAD_PARAM;
  hxk_RCUCookie c = RCUEnter();
  for (hxk_uint32 i = 0; i < count; ++i) {
    FC_InvalEntity* e = nullptr;
    HXK_ReturnStatus st = Lookup(ids[i], FC_INVAL_HASH_KEY_TYPE_GNRID, &e);
    if (st != HXK_OK) {
      FC_ERR(st, "GNRID not present during gnrId remove\n");
      RCUExit(c);
      return st;
    }
    Release(e);
    Stamp(e, Advance());
  }
  RCUExit(c);
  return HXK_OK;
}

}  // extern "C"
