// The device's cluster, node and local transport-node commands. A cluster
// is named by the 64-byte text at the request's start.
#include "gnr_bridge_ha.h"
#include "gnr_dev.h"

namespace {

// Request fields.
constexpr uint32_t kReqCluster = 0, kReqNode = 64, kReqNodeMac = 128, kReqDebug = 64;
constexpr uint32_t kReqProfileEnabled = 64, kReqProfileInterval = 68, kReqProfileHops = 72;
constexpr uint32_t kReqTransportNode = 64, kReqHostSwitch = 128, kReqBfdPort = 192, kReqCpAddr = 208,
                   kReqLabels = 212, kReqVerbose = 276;

const char* Cluster(const GnrDevCall& c) { return GnrDevText(c, kReqCluster, kClusterIdLen); }

//  0    64       72    76: 8 x {u64 s, u32 state}, newest first
//  | id | created | agg | history ... |
//  172     174         176        178      179
//  | nodes | endpoints | sessions | enabled | probe ms |
struct __attribute__((packed)) ClusterRecord {
  char id[kClusterIdLen];
  uint64_t created;
  uint32_t aggState;
  struct __attribute__((packed)) {
    uint64_t sec;
    uint32_t state;
  } history[kClusterHistory];
  uint16_t nodes, endpoints, sessions;
  uint8_t bfdEnabled;
  uint32_t probeIntervalMs;
};
static_assert(sizeof(ClusterRecord) == 183);

//  0    64       70
//  | id | HA MAC | local |
struct __attribute__((packed)) NodeRecord {
  char id[kClusterIdLen];
  uint8_t haMac[6];
  uint8_t local;
};
static_assert(sizeof(NodeRecord) == 71);

template <typename R>
HXK_ReturnStatus Put(GnrDevCall* c, const R& r) {
  if (c->out == nullptr || c->produced + sizeof r > c->outLen) return HXK_LIMIT_EXCEEDED;
  std::memcpy(c->out + c->produced, &r, sizeof r);
  c->produced += sizeof r;
  return HXK_OK;
}

ClusterRecord RecordOf(const BridgeCluster& cl) {
  ClusterRecord r{};
  std::memcpy(r.id, cl.id, sizeof r.id);
  r.created = cl.created;
  r.aggState = cl.aggState;
  for (uint32_t i = 0; i < kClusterHistory; ++i) {
    const auto& h = cl.history[(cl.historyNext + kClusterHistory - 1 - i) % kClusterHistory];
    r.history[i].sec = h.sec;
    r.history[i].state = h.state;
  }
  r.nodes = cl.nodeCount;
  r.endpoints = cl.endpointCount;
  r.sessions = cl.sessionCount;
  r.bfdEnabled = cl.bfdEnabled;
  r.probeIntervalMs = cl.probeIntervalMs;
  return r;
}

struct ClusterWalk {
  GnrDevCall* c;
  const char* filter;  // empty: every cluster
  HXK_ReturnStatus st;
};

bool PutCluster(BridgeCluster* cl, void* arg) {
  auto* w = static_cast<ClusterWalk*>(arg);
  if (w->filter[0] != '\0' && std::strncmp(cl->id, w->filter, kClusterIdLen) != 0) return true;
  GnrReadLock(cl->lock);
  w->st = Put(w->c, RecordOf(*cl));
  GnrReadUnlock(cl->lock);
  return w->st == HXK_OK;
}

bool PutNode(BridgeClusterNode* n, void* arg) {
  auto* w = static_cast<ClusterWalk*>(arg);
  NodeRecord r{};
  std::memcpy(r.id, n->id, sizeof r.id);
  std::memcpy(r.haMac, n->haMac, sizeof r.haMac);
  r.local = n->local;
  w->st = Put(w->c, r);
  return w->st == HXK_OK;
}

HXK_ReturnStatus NodeSet(GnrDevCall* c, bool add) {
  const char* cluster = Cluster(*c);
  const char* node = GnrDevText(*c, kReqNode, kClusterIdLen);
  if (cluster == nullptr || node == nullptr) return HXK_BAD_PARAM;
  return add ? BridgeCreateClusterNode(node, cluster, c->in + kReqNodeMac) : BridgeDeleteClusterNode(node, cluster);
}

HXK_ReturnStatus LocalSet(GnrDevCall* c, bool set) {
  const char* node = GnrDevText(*c, kReqTransportNode, kClusterIdLen);
  const char* hostSwitch = GnrDevText(*c, kReqHostSwitch, kClusterIdLen);
  const char* bfdPort = GnrDevText(*c, kReqBfdPort, kBfdPortIdTextLen);
  if (node == nullptr || hostSwitch == nullptr || bfdPort == nullptr) return HXK_BAD_PARAM;
  uint32_t cpAddr, labels[kVtepLabels];
  std::memcpy(&cpAddr, c->in + kReqCpAddr, 4);
  std::memcpy(labels, c->in + kReqLabels, sizeof labels);
  return BridgeSetLocalClusterNode(node, hostSwitch, bfdPort, cpAddr, labels, set);
}

}  // namespace

// Nothing is copied out when a record does not fit.
HXK_ReturnStatus GNRDevBridgeGetClusters(GnrDevCall* c) {
  ClusterWalk w{c, Cluster(*c), HXK_OK};
  if (w.filter == nullptr) return HXK_BAD_PARAM;
  BridgeClusterForEach(PutCluster, &w);
  if (w.st != HXK_OK) c->produced = 0;
  return w.st;
}

// An unknown cluster has no nodes to tell.
HXK_ReturnStatus GNRDevBridgeGetClusterNodes(GnrDevCall* c) {
  ClusterWalk w{c, Cluster(*c), HXK_OK};
  if (w.filter == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(bridgeClusterListLock);
  if (BridgeCluster* cl = BridgeGetCluster(w.filter); cl != nullptr) {
    GnrWriteLock(cl->lock);
    BridgeClusterNodeForEach(cl, PutNode, &w);
    GnrWriteUnlock(cl->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
  if (w.st != HXK_OK) c->produced = 0;
  return w.st;
}

HXK_ReturnStatus GNRDevBridgeClusterAdd(GnrDevCall* c) {
  const char* id = Cluster(*c);
  if (id == nullptr) return HXK_BAD_PARAM;
  return BridgeCreateCluster(id);
}
HXK_ReturnStatus GNRDevBridgeClusterDel(GnrDevCall* c) {
  const char* id = Cluster(*c);
  if (id == nullptr) return HXK_BAD_PARAM;
  return BridgeDeleteCluster(id);
}
HXK_ReturnStatus GNRDevBridgeClusterNodeAdd(GnrDevCall* c) { return NodeSet(c, true); }
HXK_ReturnStatus GNRDevBridgeClusterNodeDel(GnrDevCall* c) { return NodeSet(c, false); }
HXK_ReturnStatus GNRDevBridgeLocalClusterNodeSet(GnrDevCall* c) { return LocalSet(c, true); }
HXK_ReturnStatus GNRDevBridgeLocalClusterNodeClear(GnrDevCall* c) { return LocalSet(c, false); }

HXK_ReturnStatus GNRDevBridgeGetLocalClusterNodeInfo(GnrDevCall* c) {
  uint32_t len = 0;
  BridgeGetLocalClusterNodeInfo(reinterpret_cast<char*>(c->out), c->outLen, &len, GnrDevU32(*c, kReqVerbose) != 0);
  c->produced = len;
  return HXK_OK;
}

HXK_ReturnStatus GNRDevBridgeClusterFlushStart(GnrDevCall* c) {
  const char* id = Cluster(*c);
  if (id == nullptr) return HXK_BAD_PARAM;
  return BridgeClusterFlushStart(id);
}
HXK_ReturnStatus GNRDevBridgeClusterFlushComplete(GnrDevCall* c) {
  const char* id = Cluster(*c);
  if (id == nullptr) return HXK_BAD_PARAM;
  return BridgeClusterFlushComplete(id);
}

HXK_ReturnStatus GNRDevBridgeClusterBfdHAProfileSet(GnrDevCall* c) {
  const char* id = Cluster(*c);
  if (id == nullptr) return HXK_BAD_PARAM;
  return BridgeClusterSetBfdHAProfile(id, GnrDevU32(*c, kReqProfileEnabled) != 0, GnrDevU32(*c, kReqProfileInterval),
                                      GnrDevU32(*c, kReqProfileHops));
}

HXK_ReturnStatus GNRDevBridgeClusterSetDebug(GnrDevCall* c) {
  const char* id = Cluster(*c);
  if (id == nullptr) return HXK_BAD_PARAM;
  return BridgeClusterSetDebug(id, c->in[kReqDebug]);
}
