// The service-instance table: creation, destruction (with the deletion
// sweep for instances a destroy could only mark), and the table's life.
//
// An instance leaves the table when it is destroyed and its memory goes
// with its last reference, so a holder never reads a freed instance.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

LumoHashTable* gSiTable;
hxk_Spinlock gSiTableSpinLock;
uint64_t gInstanceCount;

namespace {

constexpr hxk_LockRank kSiTableRank = 8;
constexpr uint32_t kSiBuckets = 32;
constexpr uint32_t kSiKeySize = kSiIdLen - 1;
uint32_t gSweepNumber;

void FreeInstance(SIInstance* e) {
  if (e->transport.tunnel) LUMOGREDestroy(e->transport.tunnel);
  LUMOFree(e);
}

// Under the lock.
void Unlink(SIInstance* e) {
  LumoStrTableUnlink(gSiTable, e);
  e->unlinked = 1;
  __atomic_sub_fetch(&gInstanceCount, 1, __ATOMIC_RELAXED);
}

// Under the lock: the instance's tunnel, taken out of it.
LumoGreTunnel* TakeTunnel(SIInstance* e) {
  LumoGreTunnel* t = e->transport.tunnel;
  e->transport.tunnel = nullptr;
  return t;
}

void DestroyTunnel(LumoGreTunnel* t, int level) {
  if (!t) return;
  hxk_LogLevel(gLumo.log, level, "Destroying transport data ...\n");
  HXK_ReturnStatus st = LUMOGREDestroy(t);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to destroy GRE v4 tunnel : %s\n", hxk_StatusToString(st));
}

HXK_ReturnStatus DestroyAgent(const char* id) {
  HXK_ReturnStatus st = LUMOPktfilAgentDestroy(id);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to destroy fastpath agent (%s) : %s\n", id, hxk_StatusToString(st));
  }
  return st;
}

// Under the lock: marks the instance and gives the caller's reference back.
HXK_ReturnStatus MarkAndPut(SIInstance* e) {
  hxk_SpinlockLock(gSiTableSpinLock);
  e->marked = 1;
  hxk_SpinlockUnlock(gSiTableSpinLock);
  LumoSiPut(e);
  return HXK_OK;
}

// The last step of a destroy. An unforced destroy looks at the holders once
// more under the lock: one that arrived since the first test keeps the
// instance (marked) rather than losing it under its feet.
HXK_ReturnStatus Release(SIInstance* e, bool force) {
  hxk_SpinlockLock(gSiTableSpinLock);
  if (!e->unlinked) {
    if (!force && __atomic_load_n(&e->refCount, __ATOMIC_RELAXED) != 1) {
      e->marked = 1;
      hxk_SpinlockUnlock(gSiTableSpinLock);
      LumoSiPut(e);
      return HXK_OK;
    }
    Unlink(e);
  }
  hxk_LogLevel(LUMOLogThrottled, 6, "Releasing heap memory...\n");
  hxk_SpinlockUnlock(gSiTableSpinLock);
  LumoSiPut(e);
  return HXK_OK;
}

// ---- walks that release the lock around each instance ----------------------

struct Pick {
  uint32_t sweep;
  bool markedOnly;
  SIInstance* found;
};

// The next instance this walk has not looked at; in-use marked ones are
// passed over (and reported).
bool PickNext(LumoHashTable*, void* entry, void* ctx) {
  auto* e = static_cast<SIInstance*>(entry);
  auto* p = static_cast<Pick*>(ctx);
  if (e->sweep == p->sweep) return true;
  e->sweep = p->sweep;
  if (!p->markedOnly) {
    p->found = e;
    return false;
  }
  if (!e->marked) return true;
  uint64_t refs = __atomic_load_n(&e->refCount, __ATOMIC_RELAXED);
  if (refs != 0) {
    hxk_LogLevel(gLumo.log, 4, "Instance %s in use, ref cnt %lu, already marked for deletion\n", e->id,
                 (unsigned long)refs);
    return true;
  }
  p->found = e;
  return false;
}

// Takes the next instance out of the table with its tunnel and a reference
// for the caller; null when the walk has seen them all.
SIInstance* PullNext(uint32_t sweep, bool markedOnly, LumoGreTunnel** tunnel) {
  Pick p{sweep, markedOnly, nullptr};
  hxk_SpinlockLock(gSiTableSpinLock);
  LumoStrTableWalk(gSiTable, PickNext, &p);
  if (p.found) {
    LumoStrTableUnlink(gSiTable, p.found);
    p.found->unlinked = 1;
    __atomic_add_fetch(&p.found->refCount, 1, __ATOMIC_RELAXED);
    *tunnel = TakeTunnel(p.found);
  }
  hxk_SpinlockUnlock(gSiTableSpinLock);
  return p.found;
}

uint32_t NextSweep() { return __atomic_add_fetch(&gSweepNumber, 1, __ATOMIC_RELAXED); }

// Frees every instance (one still held goes with its last reference).
void TeardownAll(bool destroyAgents) {
  const uint32_t sweep = NextSweep();
  LumoGreTunnel* t = nullptr;
  while (SIInstance* e = PullNext(sweep, false, &t)) {
    DestroyTunnel(t, 5);
    if (destroyAgents) DestroyAgent(e->id);
    __atomic_sub_fetch(&gInstanceCount, 1, __ATOMIC_RELAXED);
    LumoSiPut(e);
  }
}

}  // namespace

HXK_ReturnStatus LUMOSIInit() {
  HXK_ReturnStatus st = LumoCreateSPLock(kSiTableRank, "lumo.silock", nullptr, &gSiTableSpinLock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Spin lock creation failed: %s\n", hxk_StatusToString(st));
    return st;
  }
  st = LUMOHashAllocWithStrKeys(gLumo.moduleHeap, kSiKeySize, kSiBuckets, offsetof(SIInstance, id),
                                offsetof(SIInstance, link), &gSiTable);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate instance hash table: %s\n", hxk_StatusToString(st));
    LumoDestroySPLock(&gSiTableSpinLock);
    return st;
  }
  gInstanceCount = 0;
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIDeInit() {
  if (!gSiTable) return HXK_OK;
  if (gSiTable->count) TeardownAll(false);
  LumoHashTable* t = gSiTable;
  __atomic_store_n(&gSiTable, nullptr, __ATOMIC_RELEASE);
  LUMOHashRelease(t);
  LumoDestroySPLock(&gSiTableSpinLock);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIDestroyAllInstances(bool destroyAgents) {
  TeardownAll(destroyAgents);
  return HXK_OK;
}

bool LumoSiReady() { return __atomic_load_n(&gSiTable, __ATOMIC_ACQUIRE) != nullptr; }

SIInstance* LumoSiTake(const char* id) {
  hxk_SpinlockLock(gSiTableSpinLock);
  auto* e = static_cast<SIInstance*>(LumoStrTableFind(gSiTable, id));
  if (e) __atomic_add_fetch(&e->refCount, 1, __ATOMIC_RELAXED);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  return e;
}

void LumoSiPut(SIInstance* e) {
  hxk_SpinlockLock(gSiTableSpinLock);
  bool last = __atomic_sub_fetch(&e->refCount, 1, __ATOMIC_ACQ_REL) == 0 && e->unlinked;
  hxk_SpinlockUnlock(gSiTableSpinLock);
  if (last) FreeInstance(e);
}

HXK_ReturnStatus LUMOSIExists(const char* id, SIInstance** out) {
  if (!out) {
    hxk_SpinlockLock(gSiTableSpinLock);
    bool found = LumoStrTableFind(gSiTable, id) != nullptr;
    hxk_SpinlockUnlock(gSiTableSpinLock);
    return found ? HXK_OK : HXK_NOT_FOUND;
  }
  *out = LumoSiTake(id);
  return *out ? HXK_OK : HXK_NOT_FOUND;
}

void LUMOSIDecrRefCntInObj(SIInstance* instance) {
  if (instance) LumoSiPut(instance);
}

HXK_ReturnStatus LUMOSICreateInstance(const char* id) {
  if (SIInstance* old = LumoSiTake(id)) {
    hxk_SpinlockLock(gSiTableSpinLock);
    old->marked = 0;
    hxk_SpinlockUnlock(gSiTableSpinLock);
    LumoSiPut(old);
    hxk_LogLevel(gLumo.log, 4, "Service instance (%s) already exists\n", id);
    return HXK_EXISTS;
  }
  auto* e = static_cast<SIInstance*>(LUMOAlloc(sizeof(SIInstance)));
  if (!e) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate to store service instance\n");
    return HXK_NO_MEMORY;
  }
  memset(e, 0, sizeof *e);
  LumoSiCopyText(e->id, sizeof e->id, id, kSiKeySize);
  HXK_ReturnStatus st = LUMOPktfilAgentCreate(e->id);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create a pktfil agent (%s) : %s\n", e->id, hxk_StatusToString(st));
    LUMOFree(e);
    return st;
  }
  // Two creates of one id meet here: the agent's name lets only one through,
  // and the table is tested again before the insert.
  hxk_SpinlockLock(gSiTableSpinLock);
  bool raced = LumoStrTableFind(gSiTable, e->id) != nullptr;
  if (!raced) {
    LumoStrTableAppend(gSiTable, e);
    __atomic_add_fetch(&gInstanceCount, 1, __ATOMIC_RELAXED);
  }
  hxk_SpinlockUnlock(gSiTableSpinLock);
  if (raced) {
    DestroyAgent(e->id);
    LUMOFree(e);
    hxk_LogLevel(gLumo.log, 4, "Service instance (%s) already exists\n", id);
    return HXK_EXISTS;
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIDestroyInstance(const char* id, int32_t force) {
  hxk_LogLevel(gLumo.log, 5, "Destroy instance called : %s\n", id);
  SIInstance* e = LumoSiTake(id);
  if (!e) {
    hxk_LogLevel(gLumo.log, 4, "Service instance (%s) doesn't exist\n", id);
    return HXK_NOT_FOUND;
  }
  if (__atomic_load_n(&e->refCount, __ATOMIC_RELAXED) != 1 && !force) {
    hxk_LogLevel(gLumo.log, 4, "Instance %s cannot be deleted as it is in use, mark for deletion\n", e->id);
    return MarkAndPut(e);
  }
  hxk_SpinlockLock(gSiTableSpinLock);
  LumoGreTunnel* t = TakeTunnel(e);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  DestroyTunnel(t, 4);
  HXK_ReturnStatus st = DestroyAgent(e->id);
  if (st != HXK_OK && !force) {
    if (st == HXK_ETOOMANYREFS) return MarkAndPut(e);
    LumoSiPut(e);
    return st;
  }
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Please delete the agent %s manually\n", e->id);
  return Release(e, force != 0);
}

HXK_ReturnStatus LUMOSIDestroyDeletedInstances() {
  if (__atomic_load_n(&gSiTable->count, __ATOMIC_RELAXED) == 0) return HXK_OK;
  const uint32_t sweep = NextSweep();
  LumoGreTunnel* t = nullptr;
  while (SIInstance* e = PullNext(sweep, true, &t)) {
    DestroyTunnel(t, 5);
    if (DestroyAgent(e->id) == HXK_ETOOMANYREFS) {
      // Its filters keep it for a later sweep, marked as it was.
      hxk_SpinlockLock(gSiTableSpinLock);
      e->unlinked = 0;
      LumoStrTableAppend(gSiTable, e);
      hxk_SpinlockUnlock(gSiTableSpinLock);
      LumoSiPut(e);
      continue;
    }
    __atomic_sub_fetch(&gInstanceCount, 1, __ATOMIC_RELAXED);
    LumoSiPut(e);
  }
  return HXK_OK;
}

}  // namespace lumo
