// The instances' IPv4 route tables: the shared radix state and each
// instance's table head. Every change of a tree takes the radix update lock,
// since all tables share the mask tree.
#include "gnr_int.h"

GnrLock gnrRadixTreeUpdateLock = kNoLock;

namespace {
// Keys and masks: {8, 0, 0, 0, IPv4 address}; trees compare from bit 32.
constexpr int kKeyLen = 8;
constexpr int kKeyOffsetBits = 32;
}  // namespace

HXK_ReturnStatus GnrRouteGlobalInit() {
  if (GnrCreateSPLock(kRankRadix, "gnrRadix", "update", &gnrRadixTreeUpdateLock) != HXK_OK) return HXK_FAILURE;
  GnrSpLock(gnrRadixTreeUpdateLock);
  int made = rn_init(kKeyLen);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  if (made == 0) {
    GnrDestroySPLock(&gnrRadixTreeUpdateLock);
    return HXK_NO_MEMORY;
  }
  return HXK_OK;
}

void GnrRouteGlobalCleanup() {
  if (gnrRadixTreeUpdateLock == kNoLock) return;
  GnrSpLock(gnrRadixTreeUpdateLock);
  rn_destroy();
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  GnrDestroySPLock(&gnrRadixTreeUpdateLock);
}

HXK_ReturnStatus GnrRouteInit(GnrInstance* inst) {
  if (inst->routeTableCreated) return HXK_OK;
  GnrSpLock(gnrRadixTreeUpdateLock);
  int made = rn_inithead(reinterpret_cast<void**>(&inst->routeTable), kKeyOffsetBits);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  if (made == 0) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Routing Table initialization failed status: %s",
              hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_FAILURE;
  }
  inst->routeTableCreated = 1;
  return HXK_OK;
}

void GnrRouteRemoveAll(GnrInstance* inst) {
  GnrWriteLock(inst->lock);
  // Routes come with their add and delete; an instance has none before.
  GnrWriteUnlock(inst->lock);
}

void GnrRouteCleanup(GnrInstance* inst) {
  if (!inst->routeTableCreated) return;
  GnrWriteLock(inst->lock);
  GnrSpLock(gnrRadixTreeUpdateLock);
  rn_destroyhead(inst->routeTable);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  inst->routeTable = nullptr;
  inst->routeTableCreated = 0;
  GnrWriteUnlock(inst->lock);
}
