// Which host forwards for a bridge instance: the cluster's session states
// folded into an aggregate, the per-instance decision from it (a name-hash
// tie-break between two nodes whose sessions are up), the administrative
// override, and the hold, wait-active and RARP flood timers.
#include "gnr_bridge_bfd.h"

uint8_t dropPeerVTEPLabelEnable = 1;

namespace {

constexpr uint32_t kHaHistory = 8;
constexpr uint32_t kMinWaitActiveSec = 2;

const char* Name(const char* const* names, uint32_t n, uint32_t v) { return v < n ? names[v] : "Unknown"; }

// The timers carry the cluster and its creation stamp: one that fires after
// its cluster went finds nothing (the caller holds gnrConnectionLock).
BridgeCluster* Listed(uint64_t cluster, uint64_t created) {
  BridgeCluster* hit = nullptr;
  GnrReadLock(bridgeClusterListLock);
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList && hit == nullptr; l = l->next)
    if (reinterpret_cast<uint64_t>(BridgeClusterOf(l)) == cluster && BridgeClusterOf(l)->created == created)
      hit = BridgeClusterOf(l);
  GnrReadUnlock(bridgeClusterListLock);
  return hit;
}

bool StillListed(const BridgeInstance* inst) {
  GnrSpLock(bridgeModuleLock);
  const bool listed = inst->link.next != nullptr;
  GnrSpUnlock(bridgeModuleLock);
  return listed;
}

// An instance deleted while this fired is left as it was: nothing is sent
// for a bridge that is gone.
void WaitActiveTimeout(uint64_t instArg, uint64_t gen, uint64_t) {
  auto* inst = reinterpret_cast<BridgeInstance*>(instArg);
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  if (inst->waitActiveGen == gen && StillListed(inst)) {
    inst->waitActiveTimer = nullptr;
    if (inst->haState == kHaWaitActive) {
      BridgeSetInstanceHAState(inst, kHaActive);
      BridgeSetInstanceStateLocked(inst, 1);
      BridgeSyncSendFdbRequest(inst);
      BridgeSyncRequestSendRARP(inst);
    }
  }
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  // The reference the timer held.
  BridgeUnrefInstance(inst);
}

void StartWaitActive(BridgeInstance* inst, uint32_t probeIntervalMs) {
  BridgeHaStopInstanceTimer(inst);
  uint64_t sec = probeIntervalMs / 1000 + 1;
  if (sec < kMinWaitActiveSec) sec = kMinWaitActiveSec;
  BridgeRefInstance(inst);
  inst->waitActiveTimer = GnrTimerCreate(WaitActiveTimeout, sec, reinterpret_cast<uint64_t>(inst), ++inst->waitActiveGen, 0);
  if (inst->waitActiveTimer == nullptr) BridgeUnrefInstance(inst);
}

struct Forwarding {
  BridgeInstance* inst[kBridgeMaxInstances];
  uint32_t count;
};

bool TakeForwarding(BridgeInstance* inst, void* arg) {
  auto* f = static_cast<Forwarding*>(arg);
  if (inst->enabled && f->count < kBridgeMaxInstances) {
    BridgeRefInstance(inst);
    f->inst[f->count++] = inst;
  }
  return true;
}

// The instances are taken first: their scope locks rank before the
// module lock the walk holds.
void SendRarps() {
  auto* f = static_cast<Forwarding*>(GNR_Alloc(sizeof(Forwarding)));
  if (f == nullptr) return;
  f->count = 0;
  BridgeInstanceForEach(TakeForwarding, f);
  for (uint32_t i = 0; i < f->count; ++i) {
    GnrReadLock(f->inst[i]->scope);
    BridgeSyncSendRARP(f->inst[i], 0, 0);
    GnrReadUnlock(f->inst[i]->scope);
    BridgeUnrefInstance(f->inst[i]);
  }
  GNR_Free(f);
}

void RARPFloodTimeout(uint64_t cluster, uint64_t created, uint64_t) {
  GnrReadLock(gnrConnectionLock);
  if (BridgingConfigured()) SendRarps();
  if (BridgeCluster* c = Listed(cluster, created); c != nullptr) c->rarpTimer = nullptr;
  GnrReadUnlock(gnrConnectionLock);
}

void HoldTimeout(uint64_t cluster, uint64_t created, uint64_t) {
  BFD_GlobalWriteLock();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  if (BridgeCluster* c = Listed(cluster, created); c != nullptr) {
    GNR_LOG(1, "[Cluster: %s] Hold timeout callback", c->id);
    c->holdTimer = nullptr;
    BridgeAssessAggregateBFDSessionState(c);
  }
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  BFD_GlobalWriteUnlock();
}

void RestartRarpFlood(BridgeCluster* c) {
  if (c->rarpTimer != nullptr && GnrTimerRemove(c->rarpTimer) == HXK_OK) {
    c->rarpTimer = nullptr;
    GNR_LOG(1, "Cancel RARP flood timer");
  }
  GNR_LOG(1, "Start RARP flood timer (%p)", static_cast<void*>(c->rarpTimer));
  if (c->rarpTimer == nullptr)
    c->rarpTimer = GnrTimerCreate(RARPFloodTimeout, kRarpFloodSec, reinterpret_cast<uint64_t>(c), c->created, 0);
}

uint32_t Target(const BridgeCluster* c, const BridgeHaEndpoint* ep, uint32_t aggregate) {
  if (aggregate == kAggDown) return kHaWaitActive;
  if (aggregate == kAggNone || aggregate == kAggInit) return kHaStandby;
  const bool odd = (hxk_HashBytes(ep->instance, kBridgeNameLen) & 1) != 0;
  return odd == BridgeIsLocalClusterNodeHAMacLess(c) ? kHaWaitActive : kHaStandby;
}

}  // namespace

const char* BridgeHaStateName(uint32_t state) {
  static const char* const kNames[] = {"None", "Init", "Active", "Standby", "Wait_Active"};
  return Name(kNames, 5, state);
}

const char* BridgeAggStateName(uint32_t state) {
  static const char* const kNames[] = {"None", "Init", "Down", "Degraded", "Up"};
  return Name(kNames, 5, state);
}

void BridgeSetInstanceHAState(BridgeInstance* inst, uint32_t state) {
  inst->haState = state;
  inst->haHistory[inst->haHistoryNext] = {BridgeNow() / BridgeCyclesPerSec(), state};
  inst->haHistoryNext = static_cast<uint8_t>((inst->haHistoryNext + 1) % kHaHistory);
}

uint64_t BridgeGetInstanceHAStateTimestamp(const BridgeInstance* inst) {
  return inst->haHistory[(inst->haHistoryNext + kHaHistory - 1) % kHaHistory].sec;
}

bool BridgeIsLocalClusterNodeHAMacLess(const BridgeCluster* c) {
  if (c->localNode == nullptr) return false;
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next) {
    const BridgeClusterNode* n = BridgeClusterNodeOf(l);
    if (n != c->localNode) return std::memcmp(c->localNode->haMac, n->haMac, 6) < 0;
  }
  return false;
}

void BridgeHaStopInstanceTimer(BridgeInstance* inst) {
  if (inst->waitActiveTimer == nullptr) return;
  // A timer already firing finds another generation and lets its
  // reference go itself.
  if (GnrTimerRemove(inst->waitActiveTimer) == HXK_OK) BridgeUnrefInstance(inst);
  inst->waitActiveTimer = nullptr;
  inst->waitActiveGen++;
}

void BridgeChangeBridgeEndpointHAState(BridgeCluster* c, uint32_t aggregate, bool force) {
  for (ozn_ListLink* l = c->endpoints.next; l != &c->endpoints; l = l->next) {
    BridgeHaEndpoint* ep = BridgeHaEndpointOf(l);
    BridgeInstance* inst = BridgeGetInstanceByName(ep->instance, kBridgeByName);
    if (inst == nullptr) continue;
    const uint32_t target = Target(c, ep, aggregate), old = inst->haState;
    // An Active instance the tie-break picks again goes on forwarding: only
    // a forced assessment sends it through the wait (and its traffic off).
    const bool kept = !force && target == kHaWaitActive && old == kHaActive;
    if (inst->adminHaState == kHaDefault && !kept && (target != old || force)) {
      BridgeSetInstanceStateLocked(inst, 0);
      if (target == kHaWaitActive) {
        StartWaitActive(inst, c->probeIntervalMs);
      } else {
        BridgeSyncSendFdbRequest(inst);
        BridgeHaStopInstanceTimer(inst);
      }
      GNR_LOG(1, "[Cluster: %s, EP: %s, VLAN ID: %d]HA state change from %s to %s", c->id, ep->name, ep->vlan,
              BridgeHaStateName(old), BridgeHaStateName(target));
      BridgeSetInstanceHAState(inst, target);
    }
    BridgeUnrefInstance(inst);
  }
}

void BridgeAssessAggregateBFDSessionState(BridgeCluster* c) {
  int n = 0, up = 0;
  for (ozn_ListLink* l = c->sessions.next; l != &c->sessions; l = l->next) {
    n++;
    up += BridgeBFDSessionOf(l)->state.load() == BFD_STATE_UP;
  }
  const uint32_t old = c->aggState;
  uint32_t now;
  bool force;
  if (n > 0 && up > 0) {
    now = up == n ? kAggUp : kAggDegraded;
    force = old == kAggDown;
  } else {
    if (bridgeLocalClusterNodeInfo != nullptr) bridgeLocalClusterNodeInfo->remoteCpAddr = 0;
    BridgeSyncUpdateRemoteCpIp(0);
    now = kAggDown;
    force = old != kAggDown;
  }
  GNR_LOG(1, "[Cluster: %s] Aggregate BFD state: old %s, new %s, bfd session count %d, up count %d", c->id,
          BridgeAggStateName(old), BridgeAggStateName(now), n, up);
  BridgeChangeBridgeEndpointHAState(c, now, force);
  BridgeSetDropPeerVTEPLabelEnable(now == kAggDown ? 1 : 0);
  BridgeSetAggBFDState(c, now);
  if (force) RestartRarpFlood(c);
}

void BridgeChangeBridgeEndpointHAStatePerInstance(BridgeInstance* inst) {
  const uint32_t admin = inst->adminHaState;
  if ((admin == kHaActive || admin == kHaStandby) && admin == inst->haState) return;
  if (admin == kHaActive) {
    BridgeSetInstanceStateLocked(inst, 1);
    BridgeSyncSendFdbRequest(inst);
    BridgeSyncRequestSendRARP(inst);
    BridgeSetInstanceHAState(inst, kHaActive);
    return;
  }
  BridgeSetInstanceStateLocked(inst, 0);
  BridgeSyncSendFdbRequest(inst);
  BridgeHaStopInstanceTimer(inst);
  BridgeSetInstanceHAState(inst, kHaStandby);
}

HXK_ReturnStatus BridgeSetInstanceAdminHAState(BridgeInstance* inst, uint32_t admin) {
  inst->adminHaState = admin;
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  if (admin == kHaDefault) {
    BridgeCluster* cluster = nullptr;
    GnrReadLock(inst->lock);
    GnrReadLock(bridgeClusterListLock);
    for (ozn_ListLink* n = inst->networks.next; n != &inst->networks && cluster == nullptr; n = n->next) {
      const GnrLif* lif = BridgeNetworkOf(n)->lif;
      for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList && cluster == nullptr; l = l->next) {
        BridgeCluster* c = BridgeClusterOf(l);
        for (ozn_ListLink* e = c->endpoints.next; e != &c->endpoints; e = e->next)
          if (lif != nullptr && BridgeHaEndpointOf(e)->lif == lif) cluster = c;
      }
    }
    GnrReadUnlock(bridgeClusterListLock);
    GnrReadUnlock(inst->lock);
    // Clusters go only under gnrConnectionLock.
    if (cluster != nullptr) BridgeAssessAggregateBFDSessionState(cluster);
  } else {
    BridgeChangeBridgeEndpointHAStatePerInstance(inst);
  }
  BridgeSyncSendHAAdminState(inst);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  return HXK_OK;
}

void BridgeStartHoldTimer(BridgeCluster* c) {
  if (c->holdTimer != nullptr) return;
  c->holdTimer = GnrTimerCreate(HoldTimeout, kHoldTimerSec, reinterpret_cast<uint64_t>(c), c->created, 0);
  if (c->holdTimer != nullptr) {
    GNR_LOG(1, "[Cluster: %s] Created bridge cluster hold timer with %d seconds timeout", c->id,
            static_cast<int>(kHoldTimerSec));
    return;
  }
  GNR_LOG(1, "[Cluster: %s] Failed to create bridge cluster hold timer", c->id);
  BridgeAssessAggregateBFDSessionState(c);
}

void BridgeHaStopClusterTimers(BridgeCluster* c) {
  // One already firing finds its cluster gone.
  for (GnrTimerEntry** t : {&c->holdTimer, &c->rarpTimer}) {
    if (*t != nullptr) GnrTimerRemove(*t);
    *t = nullptr;
  }
}

void BridgeSetDropPeerVTEPLabelEnable(uint8_t on) { __atomic_store_n(&dropPeerVTEPLabelEnable, on, __ATOMIC_RELAXED); }
uint8_t BridgeIsDropPeerVTEPLabelEnable() { return __atomic_load_n(&dropPeerVTEPLabelEnable, __ATOMIC_RELAXED); }

void BridgeHaForgetInstance(BridgeInstance* inst) {
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  BridgeHaStopInstanceTimer(inst);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
}

void BridgeHaStopAllInstanceTimers() {
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  for (;;) {
    // One at a time: the timer list ranks before the module lock.
    BridgeInstance* inst = nullptr;
    GnrSpLock(bridgeModuleLock);
    for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList && inst == nullptr; l = l->next)
      if (BridgeInstanceOf(l)->waitActiveTimer != nullptr) inst = BridgeInstanceOf(l);
    if (inst != nullptr) BridgeRefInstance(inst);
    GnrSpUnlock(bridgeModuleLock);
    if (inst == nullptr) break;
    BridgeHaStopInstanceTimer(inst);
    BridgeUnrefInstance(inst);
  }
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
}
