// Bridge clusters and their nodes. A cluster is made explicitly or by the
// first node or profile that names it, and goes only when nothing uses it;
// a flush marks its nodes stale so that those not configured again go.
#include <cstdio>

#include "gnr_bridge_bfd.h"

// Guards the cluster list; a cluster's own contents have c->lock. Locks are taken in the order
// BFD_GlobalWriteLock, gnrConnectionLock, gnrVniLifHashLock, this lock, c->lock, and a path that
// skips some keeps the order of the rest. kNoLock means BridgeHaInit has not run, and
// BridgeHAClearClusters and BridgeHaUninit then return at once.
GnrLock bridgeClusterListLock = kNoLock;
// Has no links until BridgeHaInit sets them, so it must not be walked before that.
ozn_ListLink bridgeClusterList;
// Atomic because BridgeCreateClusterNode reads the node count before it holds a lock.
std::atomic<uint32_t> bridgeClusterCount{0}, bridgeClusterNodeCount{0};

namespace {

constexpr uint32_t kDefaultProbeIntervalMs = 1000;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool SameId(const char* a, const char* b) { return std::strncmp(a, b, kClusterIdLen) == 0; }
// Zeroes the whole field and copies at most kClusterIdLen - 1 characters, so the result ends in a
// zero and can be copied as a block.
void CopyId(char out[kClusterIdLen], const char* in) {
  std::memset(out, 0, kClusterIdLen);
  std::memcpy(out, in, strnlen(in, kClusterIdLen - 1));
}

// Reserves one slot by compare-and-swap, so racing callers cannot push the count past the limit.
// With a limit of 8 and a count of 7, one of two callers gets the slot; the other's exchange
// fails, reloads n as 8 and returns false. Whoever takes a slot gives it back with fetch_sub if
// the object is not made.
bool TakeOne(std::atomic<uint32_t>& count, uint32_t limit) {
  uint32_t n = count.load();
  do {
    if (n >= limit) return false;
  } while (!count.compare_exchange_weak(n, n + 1));
  return true;
}

// The caller holds the cluster list lock for writing.
HXK_ReturnStatus CreateLocked(const char* clusterId) {
  if (BridgeGetCluster(clusterId) != nullptr) {
    GNR_LOG(2, "Bridge cluster %s exists", clusterId);
    return HXK_EADDRINUSE;
  }
  // The slot is taken before the allocation, so both failures below have to give it back.
  if (!TakeOne(bridgeClusterCount, kBridgeMaxClusters)) {
    GNR_LOG(2, "SYS:Bridge cluster number %d already reaches the max", static_cast<int>(kBridgeMaxClusters));
    return HXK_NO_RESOURCES;
  }
  auto* c = static_cast<BridgeCluster*>(GNR_Alloc(sizeof(BridgeCluster)));
  if (c == nullptr) {
    bridgeClusterCount.fetch_sub(1);
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Failed to allocate memory for bridge cluster status: %s", St(HXK_NO_MEMORY));
    return HXK_NO_RESOURCES;
  }
  ozn_ListInit(&c->nodes);
  ozn_ListInit(&c->endpoints);
  ozn_ListInit(&c->sessions);
  CopyId(c->id, clusterId);
  BridgeParseUuid(c->id, c->uuid);
  c->probeIntervalMs = kDefaultProbeIntervalMs;
  c->bfdEnabled = 1;
  c->created = BridgeNow();
  BridgeSetAggBFDState(c, kAggInit);
  // The last step that can fail, done before the cluster is linked, so a cluster found on the list
  // has its lock.
  if (HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_cluster", kRankBridgeCluster, &c->lock); st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Cluster failed to allocate lock status: %s", St(st));
    GNR_Free(c);
    bridgeClusterCount.fetch_sub(1);
    return HXK_NO_RESOURCES;
  }
  // Added at the tail, so walks meet the clusters in the order they were made.
  c->link.next = &bridgeClusterList;
  c->link.prev = bridgeClusterList.prev;
  bridgeClusterList.prev->next = &c->link;
  bridgeClusterList.prev = &c->link;
  GNR_LOG(1, "[Cluster: %s] Cluster created", c->id);
  return HXK_OK;
}

// The named cluster, made when missing; the list lock is held for reading
// on entry and on return.
BridgeCluster* FindOrCreate(const char* clusterId, HXK_ReturnStatus* st) {
  *st = HXK_OK;
  BridgeCluster* c = BridgeGetCluster(clusterId);
  if (c != nullptr) return c;
  // The read lock is dropped and the lock taken again for writing, so the list may change in
  // between. BridgeCreateClusterNode holds gnrConnectionLock meanwhile, which BridgeDeleteCluster
  // needs, so no delete slips in there; BridgeClusterSetBfdHAProfile does not hold it.
  GnrReadUnlock(bridgeClusterListLock);
  GnrWriteLock(bridgeClusterListLock);
  // Another caller may have made it meanwhile.
  if (BridgeGetCluster(clusterId) == nullptr) *st = CreateLocked(clusterId);
  GnrWriteUnlock(bridgeClusterListLock);
  GnrReadLock(bridgeClusterListLock);
  // A delete between the two locks leaves nothing to use: a failure.
  c = BridgeGetCluster(clusterId);
  if (c == nullptr) {
    // Creation worked or was not needed, yet the cluster is gone again; the null still has to come
    // with an error.
    if (*st == HXK_OK) *st = HXK_NOT_FOUND;
    GNR_LOGST(2, *st, "SYS:Failed to create bridge cluster %s", clusterId);
  }
  return c;
}

// The caller holds the cluster's lock for writing; whether the cluster is
// to be assessed once the bridge locks are let go.
bool RemoveNode(BridgeCluster* c, BridgeClusterNode* n) {
  // Told first, while the node is still linked and its memory valid.
  BridgeHaNodeRemoved(c, n);
  ozn_ListUnlink(&n->link);
  c->nodeCount--;
  bridgeClusterNodeCount.fetch_sub(1);
  if (c->localNode == n) c->localNode = nullptr;
  GNR_Free(n);
  // With a hold timer in place no assessment is asked for.
  return c->holdTimer == nullptr;
}

// Under the cluster list lock for writing.
void UnlinkCluster(BridgeCluster* c) {
  ozn_ListUnlink(&c->link);
  // The slot is free from here on, though the memory goes later in FreeCluster.
  bridgeClusterCount.fetch_sub(1);
}

// Once unlinked, with gnrConnectionLock held and no bridge lock: the timers
// rank before the bridge's locks.
void FreeCluster(BridgeCluster* c) {
  BridgeHaStopClusterTimers(c);
  GnrDestroyRWLock(&c->lock);
  GNR_Free(c);
}

// The outer locks of every change that may make or end sessions.
void LockOuter() {
  BFD_GlobalWriteLock();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
}
void UnlockOuter() {
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  BFD_GlobalWriteUnlock();
}

template <class Fn>
void ForNamedOrAll(const char* clusterId, Fn fn) {
  // Reads l->next after fn has run, so fn may change the cluster's contents but must not unlink or
  // free the cluster. An empty id selects the whole list.
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList; l = l->next) {
    BridgeCluster* c = BridgeClusterOf(l);
    if (clusterId[0] == '\0' || SameId(c->id, clusterId)) fn(c);
  }
}

}  // namespace

// Stores the state and records it with the time in a ring: slot kClusterHistory - 1 is followed by
// slot 0, and the oldest record is overwritten. Setting the same state again takes a slot too.
void BridgeSetAggBFDState(BridgeCluster* c, uint32_t state) {
  c->aggState = state;
  c->history[c->historyNext] = {GnrNowSec(), state};
  c->historyNext = static_cast<uint8_t>((c->historyNext + 1) % kClusterHistory);
}

// The caller holds bridgeClusterListLock for reading. It may be let go and taken again inside, so
// cluster pointers found before the call can be stale after it unless gnrConnectionLock is held.
BridgeCluster* BridgeGetOrCreateCluster(const char* clusterId, HXK_ReturnStatus* st) {
  return FindOrCreate(clusterId, st);
}

void BridgeParseUuid(const char* text, uint8_t u[16]) {
  // Zeroed and one byte longer than the id field, so sscanf meets an end even when the text fills
  // kClusterIdLen.
  char t[kClusterIdLen + 1] = {};
  std::memcpy(t, text, strnlen(text, kClusterIdLen));
  const int n = std::sscanf(t, "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &u[0],
                            &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &u[9], &u[10], &u[11], &u[12],
                            &u[13], &u[14], &u[15]);
  // sscanf may have stored some leading bytes before it stopped; a text that does not give 16
  // leaves zeros, not part of an id.
  if (n != 16) std::memset(u, 0, 16);
}

// The result stays valid while the caller holds the list lock or gnrConnectionLock, since
// BridgeDeleteCluster and BridgeHAClearClusters take both for writing before a listed cluster
// goes.
BridgeCluster* BridgeGetCluster(const char* clusterId) {
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList; l = l->next)
    if (SameId(BridgeClusterOf(l)->id, clusterId)) return BridgeClusterOf(l);
  return nullptr;
}

BridgeClusterNode* BridgeGetClusterNode(const char* nodeId, BridgeCluster* c) {
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
    if (SameId(BridgeClusterNodeOf(l)->id, nodeId)) return BridgeClusterNodeOf(l);
  return nullptr;
}

// Stops at the first false from cb. The list lock is held for reading throughout, so cb must not
// create or delete clusters, which takes it for writing.
void BridgeClusterForEach(BridgeClusterCB cb, void* arg) {
  GnrReadLock(bridgeClusterListLock);
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList; l = l->next)
    if (!cb(BridgeClusterOf(l), arg)) break;
  GnrReadUnlock(bridgeClusterListLock);
}

// Takes no lock itself, unlike BridgeClusterForEach; nodes are added and removed under c->lock. cb
// must not free the node it is given, because its link is read afterwards.
void BridgeClusterNodeForEach(BridgeCluster* c, BridgeClusterNodeCB cb, void* arg) {
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
    if (!cb(BridgeClusterNodeOf(l), arg)) break;
}

HXK_ReturnStatus BridgeCreateCluster(const char* clusterId) {
  GnrWriteLock(bridgeClusterListLock);
  const HXK_ReturnStatus st = CreateLocked(clusterId);
  GnrWriteUnlock(bridgeClusterListLock);
  return st;
}

// Succeeds only for a cluster without nodes, endpoints and sessions; HXK_EADDRINUSE says it is
// still used, HXK_FAILURE that there is none by that id. gnrConnectionLock is held to the end,
// which keeps its users off the cluster between the unlinking and the freeing.
HXK_ReturnStatus BridgeDeleteCluster(const char* clusterId) {
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(bridgeClusterListLock);
  BridgeCluster* c = BridgeGetCluster(clusterId);
  HXK_ReturnStatus st = HXK_OK;
  if (c == nullptr) {
    GNR_LOG(2, "bridge cluster %s does not exist", clusterId);
    st = HXK_FAILURE;
  } else if (c->nodeCount != 0) {
    GNR_LOG(1,
            "[Cluster: %s] Cannot delete bridge cluster It still has %d cluster nodes. Need to delete all cluster "
            "nodes before deleting cluster",
            c->id, c->nodeCount);
    st = HXK_EADDRINUSE;
  } else if (c->endpointCount != 0) {
    GNR_LOG(1,
            "[Cluster: %s] Cannot delete bridge cluster It still has %d endpoints. Need to delete all endpoints "
            "before deleting cluster",
            c->id, c->endpointCount);
    st = HXK_EADDRINUSE;
  } else if (c->sessionCount != 0) {
    GNR_LOG(1,
            "[Cluster: %s] Cannot delete bridge cluster It still has %d BFD sessions. Need to delete all BFD "
            "sessions before deleting cluster",
            c->id, c->sessionCount);
    st = HXK_EADDRINUSE;
  } else {
    UnlinkCluster(c);
  }
  GnrWriteUnlock(bridgeClusterListLock);
  if (st == HXK_OK) FreeCluster(c);
  GnrWriteUnlock(gnrConnectionLock);
  return st;
}

// Adds a node, making its cluster when missing. A node that is already there answers HXK_OK and
// loses its stale mark, which is what lets it outlive BridgeClusterFlushComplete.
HXK_ReturnStatus BridgeCreateClusterNode(const char* nodeId, const char* clusterId, const uint8_t haMac[6]) {
  // A quick refusal before the locks are taken; the slot itself is reserved further down by
  // TakeOne.
  if (bridgeClusterNodeCount.load() >= kBridgeMaxClusterNodes) {
    GNR_LOG(2, "SYS:Bridge cluster node already reached the max number: %d", static_cast<int>(kBridgeMaxClusterNodes));
    return HXK_NO_RESOURCES;
  }
  // The HA parse walks node lists under gnrConnectionLock.
  LockOuter();
  GnrReadLock(bridgeClusterListLock);
  HXK_ReturnStatus st;
  BridgeCluster* c = FindOrCreate(clusterId, &st);
  if (c == nullptr) {
    GnrReadUnlock(bridgeClusterListLock);
    UnlockOuter();
    return st;
  }
  GnrWriteLock(c->lock);
  bool undoCluster = false;
  if (BridgeClusterNode* old = BridgeGetClusterNode(nodeId, c); old != nullptr) {
    GNR_LOG(2, "SYS:Bridge cluster node [%s] exists in cluster [%s]", old->id, c->id);
    old->flags &= static_cast<uint8_t>(~kNodeStale);
  } else if (!TakeOne(bridgeClusterNodeCount, kBridgeMaxClusterNodes)) {
    GNR_LOG(2, "SYS:Bridge cluster node already reached the max number: %d", static_cast<int>(kBridgeMaxClusterNodes));
    st = HXK_NO_RESOURCES;
    undoCluster = true;
  } else if (auto* n = static_cast<BridgeClusterNode*>(GNR_Alloc(sizeof(BridgeClusterNode))); n == nullptr) {
    bridgeClusterNodeCount.fetch_sub(1);
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Failed to allocate memory for bridge cluster node status: %s", St(HXK_NO_MEMORY));
    st = HXK_NO_RESOURCES;
    undoCluster = true;
  } else {
    std::memcpy(n->haMac, haMac, 6);
    CopyId(n->id, nodeId);
    BridgeParseUuid(n->id, n->uuid);
    n->cluster = c;
    n->link.next = &c->nodes;
    n->link.prev = c->nodes.prev;
    c->nodes.prev->next = &n->link;
    c->nodes.prev = &n->link;
    c->nodeCount++;
    BridgeMarkLocalNode(c, n);
    GNR_LOG(1, "[Cluster: %s, node: %s, HA Mac: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx]Created bridge cluster node",
            c->id, n->id, haMac[0], haMac[1], haMac[2], haMac[3], haMac[4], haMac[5]);
    // A new node puts the aggregate state back to its initial value before BridgeHaNodeAdded runs.
    BridgeSetAggBFDState(c, kAggInit);
    BridgeHaNodeAdded(c, n);
  }
  // Copied because c may be deleted by another caller once the locks are let go.
  char id[kClusterIdLen];
  std::memcpy(id, c->id, kClusterIdLen);
  GnrWriteUnlock(c->lock);
  GnrReadUnlock(bridgeClusterListLock);
  // Released before the undo, because BridgeDeleteCluster takes gnrConnectionLock itself.
  UnlockOuter();
  // A cluster this call made for nothing goes again; one in use stays.
  if (undoCluster) BridgeDeleteCluster(id);
  return st;
}

// A node or cluster that is not there is a success, so a delete can be repeated.
HXK_ReturnStatus BridgeDeleteClusterNode(const char* nodeId, const char* clusterId) {
  LockOuter();
  GnrReadLock(bridgeClusterListLock);
  BridgeCluster* assess = nullptr;
  if (BridgeCluster* c = BridgeGetCluster(clusterId); c != nullptr) {
    GnrWriteLock(c->lock);
    if (BridgeClusterNode* n = BridgeGetClusterNode(nodeId, c); n != nullptr && RemoveNode(c, n)) assess = c;
    GnrWriteUnlock(c->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
  // The decision takes the instances' locks, which rank before the
  // bridge's; the cluster stays while gnrConnectionLock is held.
  if (assess != nullptr) BridgeHaAssess(assess);
  UnlockOuter();
  return HXK_OK;
}

// First half of a resync. With nodes A and B, this marks both; BridgeCreateClusterNode for A
// clears A's mark; BridgeClusterFlushComplete then removes B.
HXK_ReturnStatus BridgeClusterFlushStart(const char* clusterId) {
  GnrReadLock(bridgeClusterListLock);
  ForNamedOrAll(clusterId, [](BridgeCluster* c) {
    GnrWriteLock(c->lock);
    for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next) BridgeClusterNodeOf(l)->flags |= kNodeStale;
    GnrWriteUnlock(c->lock);
  });
  GnrReadUnlock(bridgeClusterListLock);
  return HXK_OK;
}

HXK_ReturnStatus BridgeClusterFlushComplete(const char* clusterId) {
  LockOuter();
  GnrReadLock(bridgeClusterListLock);
  // Large enough for the whole list, since CreateLocked keeps the number of clusters at or below
  // kBridgeMaxClusters.
  BridgeCluster* assess[kBridgeMaxClusters];
  uint32_t count = 0;
  ForNamedOrAll(clusterId, [&](BridgeCluster* c) {
    GnrWriteLock(c->lock);
    bool again = false;
    for (ozn_ListLink* l = c->nodes.next; l != &c->nodes;) {
      BridgeClusterNode* n = BridgeClusterNodeOf(l);
      // Read before RemoveNode frees n and the link inside it.
      l = l->next;
      // RemoveNode stands left of the || so that it runs for each stale node; the other way round,
      // the first true would skip the removals after it.
      if (n->flags & kNodeStale) again = RemoveNode(c, n) || again;
    }
    GnrWriteUnlock(c->lock);
    if (again && count < kBridgeMaxClusters) assess[count++] = c;
  });
  GnrReadUnlock(bridgeClusterListLock);
  // These pointers outlive the list lock because gnrConnectionLock, held until UnlockOuter, keeps
  // the clusters from being deleted.
  for (uint32_t i = 0; i < count; ++i) BridgeHaAssess(assess[i]);
  UnlockOuter();
  return HXK_OK;
}

// An unknown cluster is passed over and still answers HXK_OK.
HXK_ReturnStatus BridgeClusterSetDebug(const char* clusterId, uint8_t debug) {
  GnrReadLock(bridgeClusterListLock);
  if (BridgeCluster* c = BridgeGetCluster(clusterId); c != nullptr) {
    GnrWriteLock(c->lock);
    c->debug = debug;
    GnrWriteUnlock(c->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
  return HXK_OK;
}

HXK_ReturnStatus BridgeClusterSetBfdHAProfile(const char* clusterId, uint8_t enabled, uint32_t probeIntervalMs,
                                              uint32_t allowedHops) {
  BFD_GlobalWriteLock();
  GnrReadLock(bridgeClusterListLock);
  HXK_ReturnStatus st;
  BridgeCluster* c = FindOrCreate(clusterId, &st);
  if (c != nullptr) {
    GnrWriteLock(c->lock);
    // Called before the new interval is stored, so the old one can still be read from c.
    if (c->probeIntervalMs != probeIntervalMs) BridgeHaProbeIntervalChanged(c, probeIntervalMs);
    c->bfdEnabled = enabled;
    c->probeIntervalMs = probeIntervalMs;
    c->allowedHops = allowedHops;
    GnrWriteUnlock(c->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
  BFD_GlobalWriteUnlock();
  return st;
}

// Works in two passes. Under the list lock the clusters are emptied and moved to a local list;
// once that lock is released they are freed, because FreeCluster must run without a bridge lock.
// The outer locks are held across both passes.
void BridgeHAClearClusters() {
  if (bridgeClusterListLock == kNoLock) return;
  LockOuter();
  GnrWriteLock(bridgeClusterListLock);
  ozn_ListLink gone;
  ozn_ListInit(&gone);
  while (!ozn_ListEmpty(&bridgeClusterList)) {
    BridgeCluster* c = BridgeClusterOf(bridgeClusterList.next);
    // The sessions go before the endpoints and nodes are freed.
    BridgeDeleteAllBFDSessions(c);
    while (!ozn_ListEmpty(&c->endpoints)) {
      ozn_ListLink* e = c->endpoints.next;
      ozn_ListUnlink(e);
      c->endpointCount--;
      GNR_Free(BridgeHaEndpointOf(e));
    }
    while (!ozn_ListEmpty(&c->nodes)) {
      BridgeClusterNode* n = BridgeClusterNodeOf(c->nodes.next);
      ozn_ListUnlink(&n->link);
      bridgeClusterNodeCount.fetch_sub(1);
      GNR_Free(n);
    }
    UnlinkCluster(c);
    // UnlinkCluster has just freed the link, so it can serve the local list.
    ozn_ListAppend(&gone, &c->link);
  }
  GnrWriteUnlock(bridgeClusterListLock);
  while (!ozn_ListEmpty(&gone)) {
    BridgeCluster* c = BridgeClusterOf(gone.next);
    ozn_ListUnlink(&c->link);
    FreeCluster(c);
  }
  UnlockOuter();
}

// Sets up the list lock, the session hash, the BFD connections and the local info in turn. A
// failing step undoes the ones before it in reverse, so the caller has nothing to clean up after
// an error.
HXK_ReturnStatus BridgeHaInit() {
  HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_cluster", kRankBridgeClusterList, &bridgeClusterListLock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "bridge - failed to create bridge cluster lock : %s\n", St(st));
    return st;
  }
  ozn_ListInit(&bridgeClusterList);
  bridgeClusterCount = bridgeClusterNodeCount = 0;
  if ((st = BridgeBFDSessionHashInit()) != HXK_OK) {
    GnrDestroyRWLock(&bridgeClusterListLock);
    return st;
  }
  if ((st = BridgeBFDConnectionInit()) != HXK_OK) {
    BridgeBFDSessionHashFree();
    GnrDestroyRWLock(&bridgeClusterListLock);
    return st;
  }
  if ((st = BridgeLocalInfoInit()) != HXK_OK) {
    BridgeBFDConnectionListDestroy();
    BridgeBFDSessionHashFree();
    GnrDestroyRWLock(&bridgeClusterListLock);
    return st;
  }
  GNR_LOG(1, "CP:Bridge HA init successfully");
  return HXK_OK;
}

// The instance timers stop first. The clusters go before the BFD connections and the session hash,
// since clearing them deletes their sessions. The list lock is destroyed last because
// BridgeHAClearClusters uses it.
void BridgeHaUninit() {
  if (bridgeClusterListLock == kNoLock) return;
  BridgeHaStopAllInstanceTimers();
  BridgeHAClearClusters();
  BridgeBFDConnectionInfoCleanUp(true);
  BridgeBFDConnectionListDestroy();
  BridgeBFDSessionHashFree();
  BridgeLocalInfoFree();
  GnrDestroyRWLock(&bridgeClusterListLock);
}
