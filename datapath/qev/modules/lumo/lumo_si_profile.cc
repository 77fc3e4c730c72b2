// The service profile of every filter: which profile applies, which
// instance serves it, that instance's tunnel (the control block) and the
// vendor template ids. Keyed by filter name.
//
// The control block holds its tunnel, and a tunnel destroyed since it was
// copied is never handed out again.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

constexpr hxk_LockRank kProfileMapRank = 7;
constexpr uint32_t kProfileBuckets = 2048;

LumoHashTable* filterProfileMap;
hxk_Spinlock filterProfileSpinLock;
uint64_t profileCount;

// Under the lock: the profile with one more reference, or null.
SPProfile* TakeLocked(const char* filterName) {
  auto* p = static_cast<SPProfile*>(LumoStrTableFind(filterProfileMap, filterName));
  if (p) __atomic_add_fetch(&p->refCount, 1, __ATOMIC_RELAXED);
  return p;
}

SPProfile* Take(const char* filterName) {
  hxk_SpinlockLock(filterProfileSpinLock);
  SPProfile* p = TakeLocked(filterName);
  hxk_SpinlockUnlock(filterProfileSpinLock);
  return p;
}

void FreeProfile(SPProfile* p) {
  LUMOGRERelease(p->controlBlock);
  LUMOFree(p);
}

// Under the lock; the caller frees it unless a holder still has it.
bool UnlinkLocked(SPProfile* p) {
  LumoStrTableUnlink(filterProfileMap, p);
  p->unlinked = 1;
  __atomic_sub_fetch(&profileCount, 1, __ATOMIC_RELAXED);
  return __atomic_load_n(&p->refCount, __ATOMIC_RELAXED) == 0;
}

// Under the lock: the control block becomes `tunnel` (already held).
void SetControlBlock(SPProfile* p, LumoGreTunnel* tunnel) {
  LumoGreTunnel* old = p->controlBlock;
  p->controlBlock = tunnel;
  LUMOGRERelease(old);
}

template <typename F>
HXK_ReturnStatus WithProfile(const char* filterName, const char* unknown, F f) {
  hxk_SpinlockLock(filterProfileSpinLock);
  SPProfile* p = TakeLocked(filterName);
  if (!p) {
    hxk_SpinlockUnlock(filterProfileSpinLock);
    hxk_LogLevel(gLumo.log, 4, unknown, filterName);
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = f(p);
  __atomic_sub_fetch(&p->refCount, 1, __ATOMIC_RELAXED);
  hxk_SpinlockUnlock(filterProfileSpinLock);
  return st;
}

const char kNoSuchProfile[] = "No such profile\n";
const char kNoProfileEntry[] = "No profile entry for %s\n";

bool FreeAll(LumoHashTable*, void* entry, void*) {
  auto* p = static_cast<SPProfile*>(entry);
  if (UnlinkLocked(p)) FreeProfile(p);
  return true;
}

bool RefreshOne(LumoHashTable*, void* entry, void*) {
  auto* p = static_cast<SPProfile*>(entry);
  SIInstance* inst = nullptr;
  if (LUMOSIExists(p->instanceId, &inst) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Instance (%s) doesn't exist yet.\n", p->instanceId);
    return true;
  }
  SetControlBlock(p, LUMOSIHoldTunnel(inst));
  LUMOSIDecrRefCntInObj(inst);
  return true;
}

}  // namespace

bool LumoSpReady() { return __atomic_load_n(&filterProfileMap, __ATOMIC_ACQUIRE) != nullptr; }

HXK_ReturnStatus LUMOSPInit() {
  HXK_ReturnStatus st = LumoCreateSPLock(kProfileMapRank, "lumo.pspmaplock", nullptr, &filterProfileSpinLock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create filterProfileSpinLock\n");
    return st;
  }
  st = LUMOHashAllocWithStrKeys(gLumo.moduleHeap, kSpFilterNameLen, kProfileBuckets, offsetof(SPProfile, filterName),
                                offsetof(SPProfile, link), &filterProfileMap);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate port service profile hash table\n");
    LumoDestroySPLock(&filterProfileSpinLock);
    return HXK_NO_MEMORY;
  }
  profileCount = 0;
  return HXK_OK;
}

HXK_ReturnStatus LUMOSPDeInit() {
  if (!filterProfileMap) return HXK_OK;
  LUMOSPMapDestroyAllProfiles();
  LumoHashTable* m = filterProfileMap;
  __atomic_store_n(&filterProfileMap, nullptr, __ATOMIC_RELEASE);
  LUMOHashRelease(m);
  LumoDestroySPLock(&filterProfileSpinLock);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSPMapDestroyAllProfiles() {
  hxk_SpinlockLock(filterProfileSpinLock);
  if (filterProfileMap->count) LumoStrTableWalk(filterProfileMap, FreeAll, nullptr);
  hxk_SpinlockUnlock(filterProfileSpinLock);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSPExists(const char* filterName, SPProfile** out) {
  hxk_SpinlockLock(filterProfileSpinLock);
  SPProfile* p = static_cast<SPProfile*>(LumoStrTableFind(filterProfileMap, filterName));
  if (p && out) {
    __atomic_add_fetch(&p->refCount, 1, __ATOMIC_RELAXED);
    *out = p;
  }
  hxk_SpinlockUnlock(filterProfileSpinLock);
  return p ? HXK_OK : HXK_NOT_FOUND;
}

HXK_ReturnStatus LUMOSPDecrRefCnt(SPProfile* p) {
  hxk_SpinlockLock(filterProfileSpinLock);
  bool last = __atomic_sub_fetch(&p->refCount, 1, __ATOMIC_RELAXED) == 0 && p->unlinked;
  hxk_SpinlockUnlock(filterProfileSpinLock);
  if (last) FreeProfile(p);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSPMapCreate(const char* filterName, const char* profileId, const char* instanceId) {
  if (LUMOSPExists(filterName, nullptr) == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Found the map entry for key %s\n", filterName);
    return HXK_EXISTS;
  }
  auto* p = static_cast<SPProfile*>(LUMOAlloc(sizeof(SPProfile)));
  if (!p) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory for new profile (%s:%s)\n", filterName, profileId);
    return HXK_NO_MEMORY;
  }
  memset(p, 0, sizeof *p);
  memcpy(p->filterName, filterName, hxk_Strnlen(filterName, kSpFilterNameLen));
  LumoSiCopyText(p->profileId, sizeof p->profileId, profileId, kSiIdLen - 1);
  if (instanceId) {
    SIInstance* inst = nullptr;
    if (HXK_ReturnStatus st = LUMOSIExists(instanceId, &inst); st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Instance (%s) doesn't exist yet.\n", instanceId);
      LUMOFree(p);
      return st;
    }
    LumoSiCopyText(p->instanceId, sizeof p->instanceId, instanceId, kSiIdLen - 1);
    p->controlBlock = LUMOSIHoldTunnel(inst);
    LUMOSIDecrRefCntInObj(inst);
  }
  // A create of the same name that came first wins; this one reports it.
  hxk_SpinlockLock(filterProfileSpinLock);
  bool raced = LumoStrTableFind(filterProfileMap, p->filterName) != nullptr;
  if (!raced) {
    LumoStrTableAppend(filterProfileMap, p);
    __atomic_add_fetch(&profileCount, 1, __ATOMIC_RELAXED);
  }
  hxk_SpinlockUnlock(filterProfileSpinLock);
  if (raced) {
    hxk_LogLevel(gLumo.log, 5, "Found the map entry for key %s\n", filterName);
    FreeProfile(p);
    return HXK_EXISTS;
  }
  hxk_LogLevel(LUMOLogThrottled, 6, "Inserted (%s:%s) in portprofile map\n", p->filterName, p->profileId);
  return HXK_OK;
}

// Held elsewhere, the profile stays; the test and the unlink are one step
// under the lock so a holder arriving in between is not lost.
HXK_ReturnStatus LUMOSPMapDestroy(const char* filterName) {
  hxk_SpinlockLock(filterProfileSpinLock);
  auto* p = static_cast<SPProfile*>(LumoStrTableFind(filterProfileMap, filterName));
  if (!p) {
    hxk_SpinlockUnlock(filterProfileSpinLock);
    hxk_LogLevel(gLumo.log, 5, "No entry (%s) in portprofile map\n", filterName);
    return HXK_NOT_FOUND;
  }
  hxk_LogLevel(LUMOLogThrottled, 6, "Found entry (%s) in portprofile map\n", filterName);
  bool freed = __atomic_load_n(&p->refCount, __ATOMIC_RELAXED) == 0 && UnlinkLocked(p);
  if (!freed) hxk_LogLevel(gLumo.log, 4, "Profile (%s) is in use\n", p->profileId);
  hxk_SpinlockUnlock(filterProfileSpinLock);
  if (freed) FreeProfile(p);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSPSetProfileId(const char* filterName, const char* profileId) {
  return WithProfile(filterName, kNoSuchProfile, [&](SPProfile* p) {
    LumoSiCopyText(p->profileId, sizeof p->profileId, profileId, kSiIdLen - 1);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSPGetProfileId(const char* filterName, char* buffer, uint32_t length) {
  return WithProfile(filterName, kNoSuchProfile, [&](SPProfile* p) {
    if (length) LumoSiCopyText(buffer, length, p->profileId, sizeof p->profileId);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSPGetInstanceId(const char* filterName, char* buffer, uint32_t length) {
  return WithProfile(filterName, kNoSuchProfile, [&](SPProfile* p) {
    if (length) LumoSiCopyText(buffer, length, p->instanceId, sizeof p->instanceId);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSPGetServiceInfo(const char* filterName, uint8_t* info) {
  if (!info) {
    hxk_LogLevel(gLumo.log, 4, "GetServiceInfo called with NULL argument\n");
    return HXK_FAILURE;
  }
  return WithProfile(filterName, kNoProfileEntry, [&](SPProfile* p) {
    memcpy(info, p->serviceInfo, kSpServiceInfoLen);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSPSetServiceInfo(const char* filterName, const uint8_t* info) {
  if (!info) {
    hxk_LogLevel(gLumo.log, 4, "SetServiceInfo called with NULL argument\n");
    return HXK_FAILURE;
  }
  return WithProfile(filterName, kNoProfileEntry, [&](SPProfile* p) {
    memcpy(p->serviceInfo, info, kSpServiceInfoLen);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSPSetInstanceId(const char* filterName, const char* instanceId) {
  SPProfile* p = Take(filterName);
  if (!p) {
    hxk_LogLevel(gLumo.log, 4, kNoProfileEntry, filterName);
    return HXK_NOT_FOUND;
  }
  SIInstance* inst = nullptr;
  if (HXK_ReturnStatus st = LUMOSIExists(instanceId, &inst); st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Instance (%s) doesn't exist yet.\n", instanceId);
    LUMOSPDecrRefCnt(p);
    return st;
  }
  hxk_SpinlockLock(filterProfileSpinLock);
  LumoSiCopyText(p->instanceId, sizeof p->instanceId, instanceId, kSiIdLen - 1);
  SetControlBlock(p, LUMOSIHoldTunnel(inst));
  hxk_SpinlockUnlock(filterProfileSpinLock);
  LUMOSPDecrRefCnt(p);
  LUMOSIDecrRefCntInObj(inst);
  return HXK_OK;
}

LumoGreTunnel* LUMOSPGetInstanceControlBlock(const char* filterName) {
  hxk_SpinlockLock(filterProfileSpinLock);
  auto* p = static_cast<SPProfile*>(LumoStrTableFind(filterProfileMap, filterName));
  LumoGreTunnel* t = p ? p->controlBlock : nullptr;
  if (t && LUMOGREIsRetired(t)) {
    SetControlBlock(p, nullptr);
    t = nullptr;
  }
  LUMOGREHold(t);
  hxk_SpinlockUnlock(filterProfileSpinLock);
  return t;
}

void LUMOSPRefreshAllControlBlocks() {
  hxk_SpinlockLock(filterProfileSpinLock);
  if (filterProfileMap->count) LumoStrTableWalk(filterProfileMap, RefreshOne, nullptr);
  hxk_SpinlockUnlock(filterProfileSpinLock);
}

uint64_t LUMOSPGetProfileCount() { return __atomic_load_n(&profileCount, __ATOMIC_RELAXED); }

HXK_ReturnStatus LUMOSPMapGet(SPProfileCallback callback, void* ctx) {
  hxk_SpinlockLock(filterProfileSpinLock);
  LumoStrTableWalkAs(filterProfileMap, callback, ctx);
  hxk_SpinlockUnlock(filterProfileSpinLock);
  return HXK_OK;
}

}  // namespace lumo
