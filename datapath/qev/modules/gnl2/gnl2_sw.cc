// The logical switch table of a network: its block, locks and entry pool.
#include "gnl2_int.h"

namespace {

constexpr uint32_t kUnitBytes = 4096;

HXK_ReturnStatus AddUnit(GNL2_Switch* sw) {
  if (sw->unitCount >= GNL2_SW_MAX_UNITS) return HXK_NO_MEMORY;
  auto* unit = static_cast<GNL2_BridgeEntry*>(GNL2_Align(kUnitBytes));
  if (unit == nullptr) return HXK_NO_MEMORY;
  static_assert(sizeof(GNL2_BridgeEntry) * GNL2_SW_ENTRIES_PER_UNIT <= kUnitBytes);
  sw->units[sw->unitCount++] = unit;
  for (uint32_t i = 0; i < GNL2_SW_ENTRIES_PER_UNIT; ++i) {
    unit[i].next = sw->freeHead;
    if (sw->freeHead == nullptr) sw->freeTail = &unit[i];
    sw->freeHead = &unit[i];
  }
  sw->freeCount += GNL2_SW_ENTRIES_PER_UNIT;
  return HXK_OK;
}

void FreeSwitch(GNL2_Switch* sw) {
  for (uint32_t i = 0; i < sw->unitCount; ++i) GNL2_Free(sw->units[i]);
  GNL2_DestroyLock(&sw->ndLock);
  GNL2_DestroyLock(&sw->arpLock);
  GNL2_DestroyLock(&sw->bridgeLock);
  GNL2_Free(sw);
}

}  // namespace

uint32_t GNL2_SwitchAllocSize() {
  return static_cast<uint32_t>(76416 + 2 * hxk_SpinlockAllocSize(HXK_SPINLOCK_RW));
}

HXK_ReturnStatus GNL2_SwInit(GNL2_Network* network) {
  GNL2_LOG(3, "Initializing GNL2 switch");
  auto* sw = GNL2_New<GNL2_Switch>();
  if (sw == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate switch");
    return HXK_NO_MEMORY;
  }
  sw->bridgeLock = sw->arpLock = sw->ndLock = OZN_INVALID_LOCK;
  HXK_ReturnStatus st;
  if ((st = GNL2_CreateRWLock("gnl2BridgeLock", GNL2_RANK_SW, &sw->bridgeLock)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create bridge table lock");
  } else if ((st = GNL2_CreateRWLock("gnl2ArpLock", GNL2_RANK_SW, &sw->arpLock)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create ARP table lock");
  } else if ((st = GNL2_CreateRWLock("gnl2NdLock", GNL2_RANK_SW, &sw->ndLock)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create ND table lock");
  } else if ((st = AddUnit(sw)) != HXK_OK) {
    GNL2_ERR(st, "Failed to allocate a new mapping pool unit");
    GNL2_ERR(st, "Failed to allocate bridge table");
  }
  if (st != HXK_OK) {
    FreeSwitch(sw);
    return st;
  }
  sw->macLimit = GNL2_SW_DEFAULT_LIMIT;
  network->sw = sw;
  return HXK_OK;
}

void GNL2_SwDestroy(GNL2_Network* network) {
  if (network->sw == nullptr) return;
  FreeSwitch(network->sw);
  network->sw = nullptr;
}

void GNL2_SwSetMacTableLimit(GNL2_Network* network, uint16_t limit) {
  hxk_SpinlockWriteLock(GNL2_L(network->sw->bridgeLock));
  network->sw->macLimit = limit;
  hxk_SpinlockWriteUnlock(GNL2_L(network->sw->bridgeLock));
}

uint16_t GNL2_SwGetMacTableLimit(GNL2_Network* network) { return network->sw->macLimit; }
