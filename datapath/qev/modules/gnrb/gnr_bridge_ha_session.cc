// BFD sessions from the local cluster node to each other node, one per
// BFD-enabled endpoint VLAN, kept in their cluster and in a global hash by
// their addresses; and what the BFD module calls back for them.
#include <cstdio>

#include "gnr_bridge_bfd.h"

// Keeps a record for each BFD session, linked both on its cluster's list and in a global hash with
// its own lock. Creation checks the cluster's list for the same key and the global count against
// the limit, hands the record to the BFD module as user data, then links it in both places;
// deletion undoes this and frees the record. State changes come back through
// BridgeBfdStateChangeCB, which stores the new state and has the cluster assessed again.
// BridgeBFDSessionHashInit must run before the first session is created, because insertion and
// removal expect the table to exist.
std::atomic<uint32_t> bridgeBFDSessionCount{0};
uint32_t numBFDSessionHashEntries = 0;

namespace {

// The mask can reach every bucket only while kBfdSessionBuckets is a power of two: with 64 buckets
// it would be 63, the low six bits of the hash.
constexpr uint32_t kBucketMask = kBfdSessionBuckets - 1;
constexpr const char* kSessionName = "gnr_bridge";

GnrLock bfdSessionHashTableLock = kNoLock;
BridgeBFDSession** bfdSessionHash = nullptr;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

uint32_t BucketOf(const uint8_t key[kBfdSessionKeyLen]) {
  return static_cast<uint32_t>(hxk_HashBytes(key, kBfdSessionKeyLen)) & kBucketMask;
}

uint64_t Addr(const uint8_t* half) {
  uint64_t a;
  std::memcpy(&a, half, sizeof a);
  return a;
}

#define SESSION_FMT "[BFD: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx -> %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx, VLAN ID: %u]"
#define SESSION_ARGS(l, p, v) (l)[0], (l)[1], (l)[2], (l)[3], (l)[4], (l)[5], (p)[0], (p)[1], (p)[2], (p)[3], (p)[4], (p)[5], \
                              static_cast<unsigned>(v)

void HashInsert(BridgeBFDSession* s) {
  GnrWriteLock(bfdSessionHashTableLock);
  BridgeBFDSession*& head = bfdSessionHash[BucketOf(s->key)];
  s->hashNext = head;
  head = s;
  numBFDSessionHashEntries++;
  GnrWriteUnlock(bfdSessionHashTableLock);
}

// An unlinked session is left alone.
void HashRemove(BridgeBFDSession* s) {
  GnrWriteLock(bfdSessionHashTableLock);
  for (BridgeBFDSession** p = &bfdSessionHash[BucketOf(s->key)]; *p != nullptr; p = &(*p)->hashNext) {
    if (*p != s) continue;
    *p = s->hashNext;
    s->hashNext = nullptr;
    numBFDSessionHashEntries--;
    break;
  }
  GnrWriteUnlock(bfdSessionHashTableLock);
}

// The hash goes first, so that later lookups by address miss the session before its BFD side is
// torn down. A failed BFD delete is logged and does not stop the rest. The closing log line reads
// the key inside the session, so the free must stay last.
void Unlink(BridgeCluster* c, BridgeBFDSession* s) {
  HashRemove(s);
  if (s->handle != nullptr) {
    if (HXK_ReturnStatus st = BFD_DeleteSession(s->handle); st != HXK_OK)
      GNR_LOGST(2, st, SESSION_FMT "Failed tearing down BFD session status: %s",
                SESSION_ARGS(BridgeBFDSessionLocalMac(s), BridgeBFDSessionPeerMac(s), BridgeBFDSessionVlan(s)), St(st));
  }
  ozn_ListUnlink(&s->clusterLink);
  c->sessionCount--;
  bridgeBFDSessionCount.fetch_sub(1);
  GNR_LOG(1, SESSION_FMT "Bridge bfd session deleted",
          SESSION_ARGS(BridgeBFDSessionLocalMac(s), BridgeBFDSessionPeerMac(s), BridgeBFDSessionVlan(s)));
  GNR_Free(s);
}

// fn returns false to stop the walk. The next link is read after fn returns, so fn must not unlink
// or free the endpoint it was given.
template <class Fn>
void ForEachEndpoint(BridgeCluster* c, Fn fn) {
  for (ozn_ListLink* l = c->endpoints.next; l != &c->endpoints; l = l->next)
    if (!fn(BridgeHaEndpointOf(l))) return;
}

}  // namespace

// The VLAN is stored twice so that the 16 bytes split into two equal addresses: bytes 0 to 7 are
// VLAN and local MAC, bytes 8 to 15 VLAN and peer MAC. Creation passes these halves to the BFD
// module as local and remote.
void BridgeCopyBFDSessionKey(uint8_t key[kBfdSessionKeyLen], uint16_t vlan, const uint8_t localMac[6],
                             const uint8_t peerMac[6]) {
  std::memcpy(key, &vlan, 2);
  std::memcpy(key + 2, localMac, 6);
  std::memcpy(key + 8, &vlan, 2);
  std::memcpy(key + 10, peerMac, 6);
}

BridgeBFDSession* BridgeGetBFDSessionConfig(BridgeCluster* c, uint16_t vlan, const uint8_t localMac[6],
                                            const uint8_t peerMac[6]) {
  uint8_t key[kBfdSessionKeyLen];
  BridgeCopyBFDSessionKey(key, vlan, localMac, peerMac);
  for (ozn_ListLink* l = c->sessions.next; l != &c->sessions; l = l->next)
    if (std::memcmp(BridgeBFDSessionOf(l)->key, key, sizeof key) == 0) return BridgeBFDSessionOf(l);
  return nullptr;
}

// HXK_EXISTS has two meanings here: the cluster already has this key and nothing was made, or the
// BFD module reported the session as existing and a record was still created and linked, without a
// handle.
HXK_ReturnStatus BridgeCreateBFDSession(BridgeCluster* c, uint16_t vlan, const uint8_t localMac[6],
                                        const uint8_t peerMac[6], BridgeHaEndpoint* ep) {
  if (BridgeGetBFDSessionConfig(c, vlan, localMac, peerMac) != nullptr) {
    GNR_LOG(1, SESSION_FMT "BFD session exists", SESSION_ARGS(localMac, peerMac, vlan));
    return HXK_EXISTS;
  }
  if (bridgeBFDSessionCount.load() >= kBridgeMaxBfdSessions) {
    GNR_LOG(2, "Bridge BFD sessions already reached the max number: %d", static_cast<int>(kBridgeMaxBfdSessions));
    return HXK_NO_RESOURCES;
  }
  auto* s = static_cast<BridgeBFDSession*>(GNR_Alloc(sizeof(BridgeBFDSession)));
  if (s == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Failed to allocate memory for bridge BFD session status: %s", St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  BridgeCopyBFDSessionKey(s->key, vlan, localMac, peerMac);
  s->state.store(BFD_STATE_INIT);
  s->probeIntervalMs = c->probeIntervalMs;
  BFD_SessionConfig cfg{};
  cfg.owner = gnrModuleID;
  std::snprintf(cfg.name, sizeof cfg.name, "%s", kSessionName);
  cfg.encapLen = kHaBfdOffset;
  cfg.userData = reinterpret_cast<uint64_t>(s);
  cfg.local = Addr(s->key);
  cfg.remote = Addr(s->key + 8);
  cfg.tx = BridgeBFDPktPostAllocCB;
  cfg.status = BridgeBfdStateChangeCB;
  cfg.rxInterval = c->probeIntervalMs;
  cfg.multiplier = kBfdDetectMultiplier;
  cfg.addrText = BridgeBFDDisplayAddrCB;
  cfg.startUp = 0;
  const HXK_ReturnStatus st = BFD_CreateSession(&cfg, &s->handle);
  if (st != HXK_OK && st != HXK_EXISTS) {
    GNR_LOGST(2, st, SESSION_FMT "Error establishing BFD session status: %s", SESSION_ARGS(localMac, peerMac, vlan),
              St(st));
    GNR_Free(s);
    return st;
  }
  // A null handle marks a record with no BFD session of its own to manage; Unlink and the interval
  // change then skip the BFD module.
  if (st != HXK_OK) s->handle = nullptr;
  ozn_ListAppend(&c->sessions, &s->clusterLink);
  c->sessionCount++;
  s->cluster = c;
  s->endpoint = ep;
  bridgeBFDSessionCount.fetch_add(1);
  HashInsert(s);
  GNR_LOG(1, SESSION_FMT "Created bridge BFD session", SESSION_ARGS(localMac, peerMac, vlan));
  return st;
}

HXK_ReturnStatus BridgeDeleteBFDSession(BridgeCluster* c, uint16_t vlan, const uint8_t localMac[6],
                                        const uint8_t peerMac[6]) {
  if (BridgeBFDSession* s = BridgeGetBFDSessionConfig(c, vlan, localMac, peerMac); s != nullptr) Unlink(c, s);
  return HXK_OK;
}

void BridgeDeleteAllBFDSessions(BridgeCluster* c) {
  while (!ozn_ListEmpty(&c->sessions)) Unlink(c, BridgeBFDSessionOf(c->sessions.next));
}

// The results of the single creations are dropped, so one peer's failure does not keep the others
// from getting a session, and the return is HXK_OK. ep->bfd is not looked at here, so the caller
// decides whether the endpoint wants sessions.
HXK_ReturnStatus BridgeCreateBFDSessionOnVlan(BridgeCluster* c, BridgeHaEndpoint* ep) {
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next) {
    BridgeClusterNode* n = BridgeClusterNodeOf(l);
    if (n->local) {
      GNR_LOG(1, "[Cluster: %s, node: %s, HA Mac: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx]Skip local cluster node",
              c->id, n->id, n->haMac[0], n->haMac[1], n->haMac[2], n->haMac[3], n->haMac[4], n->haMac[5]);
      continue;
    }
    if (c->localNode == nullptr) {
      GNR_LOG(1, "[Cluster: %s] Local cluster node does not exist", c->id);
      continue;
    }
    BridgeCreateBFDSession(c, ep->vlan, c->localNode->haMac, n->haMac, ep);
  }
  return HXK_OK;
}

// The keys are rebuilt from the current MACs, so this has to run while the local node and the
// peers are still in the cluster with the addresses the sessions were made with.
void BridgeDeleteBFDSessionOnVlan(BridgeCluster* c, uint16_t vlan) {
  if (c->localNode == nullptr) return;
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
    if (!BridgeClusterNodeOf(l)->local) BridgeDeleteBFDSession(c, vlan, c->localNode->haMac, BridgeClusterNodeOf(l)->haMac);
}

// A remote node gets one session per BFD endpoint, from the local node; a local node gets one per
// BFD endpoint and other node. With two such endpoints and three other nodes, adding the local
// node makes up to six sessions, adding a remote one up to two. The walk stops at the first status
// other than HXK_OK, HXK_EXISTS included; a missing local node ends it with HXK_OK.
HXK_ReturnStatus BridgeCreateBFDSessionOnClusterNode(BridgeCluster* c, BridgeClusterNode* n) {
  HXK_ReturnStatus st = HXK_OK;
  ForEachEndpoint(c, [&](BridgeHaEndpoint* ep) {
    if (!ep->bfd) return true;
    if (!n->local) {
      if (c->localNode == nullptr) {
        GNR_LOG(1, "[Cluster: %s] Local cluster node does not exist", c->id);
        return false;
      }
      st = BridgeCreateBFDSession(c, ep->vlan, c->localNode->haMac, n->haMac, ep);
      return st == HXK_OK;
    }
    // Uses n->haMac rather than c->localNode, so it works before the cluster points at its new
    // local node.
    for (ozn_ListLink* l = c->nodes.next; l != &c->nodes && st == HXK_OK; l = l->next)
      if (BridgeClusterNodeOf(l) != n) st = BridgeCreateBFDSession(c, ep->vlan, n->haMac, BridgeClusterNodeOf(l)->haMac, ep);
    return st == HXK_OK;
  });
  return st;
}

void BridgeDeleteBFDSessionOnClusterNode(BridgeCluster* c, BridgeClusterNode* n) {
  ForEachEndpoint(c, [&](BridgeHaEndpoint* ep) {
    if (!ep->bfd) return true;
    if (!n->local) {
      if (c->localNode == nullptr) return false;
      BridgeDeleteBFDSession(c, ep->vlan, c->localNode->haMac, n->haMac);
      return true;
    }
    for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
      if (BridgeClusterNodeOf(l) != n) BridgeDeleteBFDSession(c, ep->vlan, n->haMac, BridgeClusterNodeOf(l)->haMac);
    return true;
  });
}

void BridgeModifyAllBFDSessionProbeInterval(BridgeCluster* c, uint32_t intervalMs) {
  for (ozn_ListLink* l = c->sessions.next; l != &c->sessions; l = l->next) {
    BridgeBFDSession* s = BridgeBFDSessionOf(l);
    const BFD_SessionParams p{intervalMs, 0};
    if (s->handle != nullptr) {
      if (HXK_ReturnStatus st = BFD_ConfigSession(s->handle, &p); st != HXK_OK)
        GNR_LOGST(2, st, SESSION_FMT "Failed to set mixRx to %d",
                  SESSION_ARGS(BridgeBFDSessionLocalMac(s), BridgeBFDSessionPeerMac(s), BridgeBFDSessionVlan(s)),
                  static_cast<int>(intervalMs));
    }
    s->probeIntervalMs = intervalMs;
  }
}

// Answers null before the table exists and after it is freed. The read lock covers the search
// alone, so the caller must have another way to keep the returned session from being deleted.
BridgeBFDSession* BridgeGetBFDSession(uint16_t vlan, const uint8_t localMac[6], const uint8_t peerMac[6]) {
  if (bfdSessionHash == nullptr) return nullptr;
  uint8_t key[kBfdSessionKeyLen];
  BridgeCopyBFDSessionKey(key, vlan, localMac, peerMac);
  GnrReadLock(bfdSessionHashTableLock);
  BridgeBFDSession* s = bfdSessionHash[BucketOf(key)];
  while (s != nullptr && std::memcmp(s->key, key, sizeof key) != 0) s = s->hashNext;
  GnrReadUnlock(bfdSessionHashTableLock);
  return s;
}

// cb runs with the cluster's lock held for writing and returns false to stop. It must not delete
// the session it is given, because the walk reads that session's link afterwards.
void BridgeBFDSessionForEach(BridgeCluster* c, BridgeBFDSessionCB cb, void* arg) {
  GnrWriteLock(c->lock);
  for (ozn_ListLink* l = c->sessions.next; l != &c->sessions; l = l->next)
    if (!cb(BridgeBFDSessionOf(l), arg)) break;
  GnrWriteUnlock(c->lock);
}

// The state sits in the top two bits of a byte, so dividing by 64 gives the index: 64 is Down, 192
// is Up. The mask keeps larger values inside the table, as 256 gives 4 and then 0, Off.
const char* BridgeBfdStateName(uint32_t state) {
  static const char* const kNames[] = {"Off", "Down", "Init", "Up"};
  return kNames[(state / 64) & 3];
}

HXK_ReturnStatus BridgeBfdStateChangeCB(uint32_t oldState, uint32_t newState, uint64_t session) {
  auto* s = reinterpret_cast<BridgeBFDSession*>(session);
  GNR_LOG(1, SESSION_FMT "BFD state change callback: old state %s, new state %s",
          SESSION_ARGS(BridgeBFDSessionLocalMac(s), BridgeBFDSessionPeerMac(s), BridgeBFDSessionVlan(s)),
          BridgeBfdStateName(oldState), BridgeBfdStateName(newState));
  // Stored ahead of the assessment, so that the new state is already in place when the cluster is
  // judged.
  s->state.store(newState);
  // The session lives while the BFD module calls back; its cluster while
  // it has the session.
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  BridgeAssessAggregateBFDSessionState(s->cluster);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  return HXK_OK;
}

void BridgeBFDDisplayAddrCB(char local[32], char remote[32], uint64_t session) {
  const auto* s = reinterpret_cast<const BridgeBFDSession*>(session);
  if (local == nullptr || remote == nullptr || s == nullptr) return;
  const uint8_t* l = BridgeBFDSessionLocalMac(s);
  const uint8_t* p = BridgeBFDSessionPeerMac(s);
  const unsigned vlan = BridgeBFDSessionVlan(s);
  // The longest text fits the 32 bytes: 17 characters of MAC, 6 for the word Vlan with its spaces
  // and at most 5 digits make 28, and the terminator 29.
  std::snprintf(local, 32, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx Vlan %u", l[0], l[1], l[2], l[3], l[4], l[5], vlan);
  std::snprintf(remote, 32, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx Vlan %u", p[0], p[1], p[2], p[3], p[4], p[5],
                vlan);
}

HXK_ReturnStatus BridgeBFDSessionHashInit() {
  HXK_ReturnStatus st =
      GnrCreateRWLock("gnr_bridge_bfd_session_hash", kRankBridgeBfdSessionHash, &bfdSessionHashTableLock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to create lock for bridge session hash status: %s", St(st));
    return HXK_NO_MEMORY;
  }
  bfdSessionHash = static_cast<BridgeBFDSession**>(GNR_Alloc(sizeof(BridgeBFDSession*) * kBfdSessionBuckets));
  if (bfdSessionHash == nullptr) {
    GnrDestroyRWLock(&bfdSessionHashTableLock);
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(bfdSessionHash), 0, sizeof(BridgeBFDSession*) * kBfdSessionBuckets);
  numBFDSessionHashEntries = 0;
  return HXK_OK;
}

// The sessions themselves are not freed here and must be deleted beforehand, since Unlink still
// walks the table.
void BridgeBFDSessionHashFree() {
  if (bfdSessionHash != nullptr) GNR_Free(bfdSessionHash);
  bfdSessionHash = nullptr;
  if (bfdSessionHashTableLock != kNoLock) GnrDestroyRWLock(&bfdSessionHashTableLock);
}
