// Bridge endpoints: a VLAN LIF of a bridge whose overlay LIF comes with the
// bridge's first endpoint; the bridge goes with its last.
#include "gnr_bridge.h"
#include "gnr_bridge_ha.h"
#include "ozn_bfd.h"

namespace {

constexpr uint32_t kEndpointLifFlags = 0x201;

// A bridge left without networks goes.
HXK_ReturnStatus DestroyIfEmpty(BridgeInstance* inst) {
  GnrReadLock(inst->lock);
  const bool empty = inst->networkCount == 0;
  GnrReadUnlock(inst->lock);
  if (!empty) return HXK_OK;
  GnrWriteLock(gnrListLock);
  HXK_ReturnStatus st = BridgeDestroyBridgingInstance(inst);
  GnrWriteUnlock(gnrListLock);
  if (st != HXK_OK) {
    GNR_LOG(2, "Failed to delete bridge instance %s", inst->name);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus BridgeBeAdd(const char* bridgeName, uint32_t bridgeId, const char* lifName, uint32_t vni,
                             uint16_t vlan, const char* switchId) {
  BridgeInstance* inst = BridgeGetInstanceByName(bridgeName, kBridgeByName);
  if (inst != nullptr) {
    HXK_ReturnStatus st = BridgeLifAdd(bridgeName, switchId, lifName, nullptr, kLifTypeVlan, vlan, kEndpointLifFlags,
                                       0, kLifStateEnabled, 1);
    BridgeUnrefInstance(inst);
    return st;
  }
  if (BridgeCreateBridgingInstance(bridgeName, bridgeId, 0, &inst) != HXK_OK) {
    GNR_LOG(2, "Failed to add bridge instance bridge:%s:%d", bridgeName, static_cast<int>(bridgeId));
    return HXK_FAILURE;
  }
  snprintf(inst->switchId, sizeof inst->switchId, "%s", switchId);
  char overlay[GNR_NAME_LEN] = {};
  snprintf(overlay, sizeof overlay, "overlay-lif-%d", static_cast<int>(vni));
  HXK_ReturnStatus st =
      BridgeLifAdd(bridgeName, switchId, overlay, nullptr, kLifTypeOverlay, vni, kEndpointLifFlags, 0, kLifStateEnabled, 0);
  if (st == HXK_OK) {
    st = BridgeLifAdd(bridgeName, switchId, lifName, nullptr, kLifTypeVlan, vlan, kEndpointLifFlags, 0, kLifStateEnabled,
                      1);
    if (st != HXK_OK && st != HXK_EXISTS) BridgeLifDelete(overlay, bridgeName);
  }
  HXK_ReturnStatus gone = DestroyIfEmpty(inst);
  BridgeUnrefInstance(inst);
  return gone != HXK_OK ? gone : st;
}

HXK_ReturnStatus BridgeBeDelete(const char* lifName, const char* bridgeName) {
  BridgeInstance* inst = BridgeGetInstanceByName(bridgeName, kBridgeByName);
  if (inst == nullptr) {
    GNR_LOG(2, "Bridge instance (%s) does not exist.", bridgeName);
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = BridgeLifDelete(lifName, bridgeName);
  GnrReadLock(inst->lock);
  const bool lastOne = inst->networkCount == 1;
  GnrReadUnlock(inst->lock);
  if (lastOne) {
    // The overlay LIF alone joins nothing.
    BridgeHaPending assess{};
    BFD_GlobalWriteLock();
    GnrWriteLock(gnrConnectionLock);
    GnrWriteLock(gnrVniLifHashLock);
    GnrWriteLock(inst->scope);
    BridgeLifCleanUpLocked(inst, false, &assess);
    GnrWriteUnlock(inst->scope);
    BridgeHaAssessPending(&assess);
    GnrWriteUnlock(gnrVniLifHashLock);
    GnrWriteUnlock(gnrConnectionLock);
    BFD_GlobalWriteUnlock();
  }
  HXK_ReturnStatus gone = DestroyIfEmpty(inst);
  BridgeUnrefInstance(inst);
  return gone != HXK_OK ? gone : st;
}

HXK_ReturnStatus BridgeRepModeSet(const char* bridgeName, uint32_t mode) {
  BridgeInstance* inst = BridgeGetInstanceByName(bridgeName, kBridgeByName);
  if (inst == nullptr) {
    GNR_LOG(2, "Failed to find instance bridge:%s", bridgeName);
    return HXK_FAILURE;
  }
  GnrLif* overlay = nullptr;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && overlay == nullptr; l = l->next) {
    GnrLif* lif = BridgeNetworkOf(l)->lif;
    if (lif != nullptr && lif->type == kLifTypeOverlay) overlay = lif;
  }
  char name[GNR_NAME_LEN] = {};
  uint32_t vni = 0, flags = 0;
  if (overlay != nullptr) {
    std::memcpy(name, overlay->name, sizeof name);
    vni = overlay->lifId;
    flags = overlay->flags;
  }
  GnrReadUnlock(inst->lock);
  HXK_ReturnStatus st = HXK_FAILURE;
  if (overlay == nullptr) {
    GNR_LOG(2, "Failed to find overlay lif on bridge:%s", bridgeName);
  } else {
    // The add of an existing overlay LIF takes its new mode.
    st = BridgeLifAdd(bridgeName, "", name, nullptr, kLifTypeOverlay, vni, flags, mode, kLifStateEnabled, 0);
    if (st == HXK_EXISTS) st = HXK_OK;
  }
  BridgeUnrefInstance(inst);
  return st;
}
