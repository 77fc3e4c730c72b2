// Bridge LIFs that joined a cluster (its HA endpoints), and what node and
// profile changes of a cluster mean for its BFD sessions.
#include "gnr_bridge_bfd.h"

namespace {

BridgeHaEndpoint* OfLif(BridgeCluster* c, const GnrLif* lif) {
  for (ozn_ListLink* l = c->endpoints.next; l != &c->endpoints; l = l->next)
    if (BridgeHaEndpointOf(l)->lif == lif) return BridgeHaEndpointOf(l);
  return nullptr;
}

void CopyName(char out[kBridgeNameLen], const char* in) {
  std::memset(out, 0, kBridgeNameLen);
  std::memcpy(out, in, strnlen(in, kBridgeNameLen - 1));
}

}  // namespace

BridgeHaEndpoint* BridgeGetEndpoint(const char* name, BridgeCluster* c) {
  for (ozn_ListLink* l = c->endpoints.next; l != &c->endpoints; l = l->next)
    if (std::strncmp(BridgeHaEndpointOf(l)->name, name, kBridgeNameLen) == 0) return BridgeHaEndpointOf(l);
  return nullptr;
}

HXK_ReturnStatus BridgeHAAddEndpoint(const GnrLif* lif, const char* instance, const char* name, uint16_t vlan,
                                     const char* clusterId, uint8_t bfd, uint16_t oldVlan, bool update) {
  GnrReadLock(bridgeClusterListLock);
  HXK_ReturnStatus st;
  BridgeCluster* c = BridgeGetOrCreateCluster(clusterId, &st);
  if (c == nullptr) {
    GnrReadUnlock(bridgeClusterListLock);
    return st;
  }
  GnrWriteLock(c->lock);
  BridgeHaEndpoint* ep = OfLif(c, lif);
  if (ep != nullptr) {
    // Sent again: as it was, it keeps its sessions; moved to another VLAN
    // or with BFD off, those of the VLAN it was on go.
    if (ep->vlan == vlan && ep->bfd == bfd) {
      GnrWriteUnlock(c->lock);
      GnrReadUnlock(bridgeClusterListLock);
      return HXK_OK;
    }
    if (ep->bfd) BridgeDeleteBFDSessionOnVlan(c, update ? oldVlan : ep->vlan);
    GNR_LOG(1, "[Cluster: %s, EP: %s, VLAN ID: %d]Updated bridge HA endpoint", c->id, ep->name, vlan);
  } else {
    ep = static_cast<BridgeHaEndpoint*>(GNR_Alloc(sizeof(BridgeHaEndpoint)));
    if (ep == nullptr) {
      GnrWriteUnlock(c->lock);
      GnrReadUnlock(bridgeClusterListLock);
      return HXK_NO_MEMORY;
    }
    std::memset(static_cast<void*>(ep), 0, sizeof *ep);
    ep->lif = lif;
    CopyName(ep->instance, instance);
    CopyName(ep->name, name);
    ep->cluster = c;
    ozn_ListAppend(&c->endpoints, &ep->link);
    c->endpointCount++;
    GNR_LOG(1, "[Cluster: %s, EP: %s, VLAN ID: %d]Created bridge HA endpoint", c->id, ep->name, vlan);
  }
  ep->vlan = vlan;
  ep->bfd = bfd;
  if (bfd) BridgeCreateBFDSessionOnVlan(c, ep);
  GnrWriteUnlock(c->lock);
  GnrReadUnlock(bridgeClusterListLock);
  // Timers rank before the bridge's locks; the cluster stays while
  // gnrConnectionLock is held.
  BridgeStartHoldTimer(c);
  return HXK_OK;
}

BridgeCluster* BridgeHATakeEndpointOfLif(const GnrLif* lif) {
  BridgeCluster* assess = nullptr;
  GnrReadLock(bridgeClusterListLock);
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList; l = l->next) {
    BridgeCluster* c = BridgeClusterOf(l);
    GnrWriteLock(c->lock);
    if (BridgeHaEndpoint* ep = OfLif(c, lif); ep != nullptr) {
      if (ep->bfd) BridgeDeleteBFDSessionOnVlan(c, ep->vlan);
      // A running hold timer assesses the cluster when it fires.
      if (ep->bfd && c->holdTimer == nullptr) assess = c;
      ozn_ListUnlink(&ep->link);
      c->endpointCount--;
      GNR_Free(ep);
    }
    GnrWriteUnlock(c->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
  return assess;
}

void BridgeHADeleteEndpoint(const GnrLif* lif) {
  if (BridgeCluster* c = BridgeHATakeEndpointOfLif(lif)) BridgeAssessAggregateBFDSessionState(c);
}

void BridgeHaPendingAdd(BridgeHaPending* p, BridgeCluster* c) {
  if (c == nullptr) return;
  for (uint32_t i = 0; i < p->n; ++i)
    if (p->cluster[i] == c) return;
  if (p->n < kBridgeMaxClusters) p->cluster[p->n++] = c;
}

void BridgeHaAssessPending(BridgeHaPending* p) {
  for (uint32_t i = 0; i < p->n; ++i) BridgeAssessAggregateBFDSessionState(p->cluster[i]);
  p->n = 0;
}

void BridgeHAForgetEndpointLif(const GnrLif* lif) {
  if (bridgeClusterListLock == kNoLock) return;
  GnrReadLock(bridgeClusterListLock);
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList; l = l->next) {
    BridgeCluster* c = BridgeClusterOf(l);
    GnrWriteLock(c->lock);
    if (BridgeHaEndpoint* ep = OfLif(c, lif); ep != nullptr) ep->lif = nullptr;
    GnrWriteUnlock(c->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
}

void BridgeHaNodeAdded(BridgeCluster* c, BridgeClusterNode* n) { BridgeCreateBFDSessionOnClusterNode(c, n); }
void BridgeHaNodeRemoved(BridgeCluster* c, BridgeClusterNode* n) { BridgeDeleteBFDSessionOnClusterNode(c, n); }
void BridgeHaProbeIntervalChanged(BridgeCluster* c, uint32_t probeIntervalMs) {
  BridgeModifyAllBFDSessionProbeInterval(c, probeIntervalMs);
}
void BridgeHaAssess(BridgeCluster* c) { BridgeAssessAggregateBFDSessionState(c); }
