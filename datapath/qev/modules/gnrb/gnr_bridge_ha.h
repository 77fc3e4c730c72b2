// The configuration side of bridge high availability: clusters of hosts
// that bridge the same segments, their nodes with the MACs they use for
// HA, what this transport node is, and the VTEP labels learnt from the
// peer. Map:
//   gnr_bridge_cluster   clusters, nodes, their flush and profile
//   gnr_bridge_local     the local transport node, its report and the
//                        peer's VTEP labels
//   gnr_dev_bridge_ha    the device's cluster and local-node commands
//   gnr_bridge_bfd.h     BFD port, sessions, HA frames and the decision
#pragma once

#include "gnr_bridge.h"

// After the instance lock, before the bridge LIF table.
constexpr hxk_LockRank kRankBridgeClusterList = 12285, kRankBridgeCluster = 12286, kRankBridgeVtepLabel = 12288;

constexpr uint32_t kBridgeMaxClusters = 10, kBridgeMaxClusterNodes = 100;
constexpr uint32_t kClusterIdLen = 64, kBfdPortIdTextLen = 16, kVtepLabels = 16;
constexpr uint32_t kClusterHistory = 8;
constexpr uint8_t kNodeStale = 0x1;
// Aggregate BFD states of a cluster.
constexpr uint32_t kAggNone = 0, kAggInit = 1, kAggDown = 2, kAggDegraded = 3, kAggUp = 4;

struct BridgeCluster;
struct BridgeClusterNode {
  ozn_ListLink link;
  char id[kClusterIdLen];
  uint8_t uuid[16];
  uint8_t haMac[6];
  uint8_t local;
  uint8_t flags;
  BridgeCluster* cluster;
};

struct BridgeCluster {
  ozn_ListLink link;
  GnrLock lock;  // nodes, endpoints, profile
  char id[kClusterIdLen];
  uint8_t uuid[16];
  uint64_t created;  // monotonic counter
  ozn_ListLink nodes;
  uint16_t nodeCount, endpointCount, sessionCount;
  uint32_t probeIntervalMs, allowedHops;
  uint8_t bfdEnabled, debug;
  uint32_t aggState;
  uint8_t historyNext;
  struct {
    uint64_t sec;
    uint32_t state;
  } history[kClusterHistory];
  BridgeClusterNode* localNode;
  GnrTimerEntry* holdTimer;
  GnrTimerEntry* rarpTimer;
  ozn_ListLink endpoints;  // BridgeHaEndpoint
  ozn_ListLink sessions;   // BridgeBFDSession
};

struct BridgeVtepLabel {
  BridgeVtepLabel* next;  // in its bucket
  uint32_t label;
};

struct BridgeLocalClusterNodeInfo {
  char transportNode[kClusterIdLen];
  char hostSwitch[kClusterIdLen];
  char bfdPortText[kBfdPortIdTextLen];
  uint32_t bfdPortId;
  uint32_t cpAddr;  // network order
  uint32_t labels[kVtepLabels];
  uint32_t remoteCpAddr;  // network order
  BridgeVtepLabel remote[kVtepLabels];
  uint32_t haMsgErrors, haVersionErrors, foreignClusterErrors, foreignNodeErrors;
  char lastForeignCluster[kClusterIdLen];
  char lastForeignNode[kClusterIdLen];
  uint32_t labelDrops;
};

extern GnrLock bridgeClusterListLock;
extern ozn_ListLink bridgeClusterList;
extern std::atomic<uint32_t> bridgeClusterCount, bridgeClusterNodeCount;
extern BridgeLocalClusterNodeInfo* bridgeLocalClusterNodeInfo;

inline BridgeCluster* BridgeClusterOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgeCluster*>(reinterpret_cast<char*>(l) - offsetof(BridgeCluster, link));
}
inline BridgeClusterNode* BridgeClusterNodeOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgeClusterNode*>(reinterpret_cast<char*>(l) - offsetof(BridgeClusterNode, link));
}

// ---- clusters and nodes (gnr_bridge_cluster) ----
// Ids are NUL-padded 64-byte texts, the UUID in its 8-4-4-4-12 form.
HXK_ReturnStatus BridgeCreateCluster(const char* clusterId);
HXK_ReturnStatus BridgeDeleteCluster(const char* clusterId);
HXK_ReturnStatus BridgeCreateClusterNode(const char* nodeId, const char* clusterId, const uint8_t haMac[6]);
HXK_ReturnStatus BridgeDeleteClusterNode(const char* nodeId, const char* clusterId);
// An empty id (first byte 0) means every cluster.
HXK_ReturnStatus BridgeClusterFlushStart(const char* clusterId);
HXK_ReturnStatus BridgeClusterFlushComplete(const char* clusterId);
HXK_ReturnStatus BridgeClusterSetDebug(const char* clusterId, uint8_t debug);
HXK_ReturnStatus BridgeClusterSetBfdHAProfile(const char* clusterId, uint8_t enabled, uint32_t probeIntervalMs,
                                              uint32_t allowedHops);
// The caller holds the cluster list lock.
BridgeCluster* BridgeGetCluster(const char* clusterId);
// Made when missing; the list lock is held for reading on entry and return.
BridgeCluster* BridgeGetOrCreateCluster(const char* clusterId, HXK_ReturnStatus* st);
void BridgeSetAggBFDState(BridgeCluster* c, uint32_t state);
// The caller holds the cluster's lock.
BridgeClusterNode* BridgeGetClusterNode(const char* nodeId, BridgeCluster* cluster);
using BridgeClusterCB = bool (*)(BridgeCluster* cluster, void* arg);
// Under the cluster list lock (read), until the callback returns false.
void BridgeClusterForEach(BridgeClusterCB cb, void* arg);
using BridgeClusterNodeCB = bool (*)(BridgeClusterNode* node, void* arg);
// The caller holds the cluster's lock for writing; until the callback
// returns false.
void BridgeClusterNodeForEach(BridgeCluster* cluster, BridgeClusterNodeCB cb, void* arg);
void BridgeHAClearClusters();
HXK_ReturnStatus BridgeHaInit();
void BridgeHaUninit();
// A deleted instance's wait-active timer goes with it (the caller holds
// no lock after gnrListLock).
void BridgeHaForgetInstance(BridgeInstance* inst);
// The UUID of an 8-4-4-4-12 text; zero when the text is not one.
void BridgeParseUuid(const char* text, uint8_t uuid[16]);

// What the HA decision hears of node changes (gnr_bridge_ha_endpoint): the
// node's sessions made or gone, and the cluster assessed again.
void BridgeHaNodeAdded(BridgeCluster* cluster, BridgeClusterNode* node);
void BridgeHaNodeRemoved(BridgeCluster* cluster, BridgeClusterNode* node);
void BridgeHaProbeIntervalChanged(BridgeCluster* cluster, uint32_t probeIntervalMs);
void BridgeHaAssess(BridgeCluster* cluster);
// The endpoint of a bridge LIF that goes, with its sessions; its cluster
// when it is to be assessed again, else null. The caller holds the BFD
// module's global lock, gnrConnectionLock and gnrVniLifHashLock for
// writing, and may hold the LIF's instance.
BridgeCluster* BridgeHATakeEndpointOfLif(const GnrLif* lif);
// Clusters that lost an endpoint while an instance's scope lock was held:
// assessed once it is let go, gnrConnectionLock still held (which keeps
// them from going).
struct BridgeHaPending {
  BridgeCluster* cluster[kBridgeMaxClusters];
  uint32_t n;
};
void BridgeHaPendingAdd(BridgeHaPending* p, BridgeCluster* c);
void BridgeHaAssessPending(BridgeHaPending* p);
// A bridge LIF that goes with its clusters (its connection's end, unload):
// its endpoint no longer answers for it, so a LIF made later at the same
// address is not taken for it. gnrConnectionLock held for writing.
void BridgeHAForgetEndpointLif(const GnrLif* lif);

// ---- the local transport node (gnr_bridge_local) ----
HXK_ReturnStatus BridgeSetLocalClusterNode(const char* transportNode, const char* hostSwitch, const char* bfdPortText,
                                           uint32_t cpAddr, const uint32_t labels[kVtepLabels], bool set);
// The text report into buf (never past size); its length in *length.
void BridgeGetLocalClusterNodeInfo(char* buf, uint32_t size, uint32_t* length, bool verbose);
// The node becomes its cluster's local one when its id is this node's:
// true when it just did.
bool BridgeMarkLocalNode(BridgeCluster* cluster, BridgeClusterNode* node);
void BridgeCheckVTEPLabelHashTable(const uint32_t labels[kVtepLabels]);
// 1 when a non-zero label is one of the peer's.
int BridgeDropPeerVTEPLabel(uint32_t label);
HXK_ReturnStatus BridgeLocalInfoInit();
void BridgeLocalInfoFree();
