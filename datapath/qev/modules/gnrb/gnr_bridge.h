// The L2 bridge: bridging instances that join VLANs to an overlay network
// through bridge LIFs, their networks and ports, and the forwarding
// database each instance and network keeps. Map:
//   gnr_bridge_obj   start-up, instances, networks, ports
//   gnr_bridge_fdb   forwarding tables: learning, ageing, the move hold
//   gnr_bridge_fwd   frames the router port receives, bridged between
//                    the instance's networks
//   gnr_bridge_lif   bridge LIFs and their pairing with router LIFs
//   gnr_bridge_liftbl  the endpoints' bridge LIFs by name
//   gnr_dev_bridge   the device's bridge commands
//   gnr_cp_bridge    the agent's BRIDGE FDB UPDATE
//   gnr_bridge_ha.h  clusters, nodes and the local transport node
//   gnr_bridge_filter.h  the packet filter, switch instances, saved state
#pragma once

#include "gnr_int.h"

struct GnrPktCtx;
struct GnrDevCall;
struct BridgeHaPending;

// An instance's scope lock ranks after the router instance lock (router
// LIFs pair under it) and before a LIF's tables and the dispatch queues
// (bridge LIFs are freed and their operations queued under it); the other
// bridge locks rank after every router lock, in this order.
constexpr hxk_LockRank kRankBridgeScope = 12269;
constexpr hxk_LockRank kRankBridgeModule = 12282, kRankBridgeInstance = 12283,
                       kRankBridgeLifTable = 12289, kRankBridgeNetwork = 12290, kRankBridgePort = 12291,
                       kRankBridgeFdb = 12292;

constexpr uint32_t kBridgeMaxInstances = 500, kBridgeMaxNetworks = 4000, kBridgeMaxPorts = 4000;
constexpr uint32_t kBridgeNameLen = 64, kBridgeSwitchNameLen = 128, kBridgeSwitchIdLen = 81;

// ---- forwarding database (gnr_bridge_fdb) ----
constexpr uint8_t kFdbStatic = 0x02, kFdbUplink = 0x04, kFdbPeer = 0x08, kFdbLifMac = 0x10;
constexpr uint32_t kFdbChunkEntries = 512, kFdbMaxChunks = 8, kFdbMaxEntries = kFdbChunkEntries * kFdbMaxChunks;
constexpr uint32_t kFdbBuckets = 1024;
constexpr uint64_t kFdbDefaultAgeingSec = 300, kBridgeAgeingPeriodSec = 30;

struct BridgeNetwork;
struct BridgeFdbEntry {
  BridgeFdbEntry* next;
  uint8_t mac[6];
  uint16_t vlan;
  uint32_t vniFlags;  // VNI in the low 24 bits, flags in the top byte
  uint64_t lastSeen;  // monotonic counter
  uint32_t portId;
  BridgeNetwork* network;  // instance tables only
};
inline uint32_t FdbVni(const BridgeFdbEntry* e) { return e->vniFlags & 0xffffffu; }
inline uint8_t FdbFlags(const BridgeFdbEntry* e) { return static_cast<uint8_t>(e->vniFlags >> 24); }
inline void FdbSet(BridgeFdbEntry* e, uint32_t vni, uint8_t flags) {
  e->vniFlags = (vni & 0xffffffu) | (static_cast<uint32_t>(flags) << 24);
}

enum BridgeFdbStat : uint32_t {
  kFdbLookupHits = 0, kFdbAdded, kFdbUncounted, kFdbAllocFail, kFdbChainSteps, kFdbAged, kFdbMoved, kFdbByMacHits,
  kFdbSameNetHoldDrops, kFdbMovedHoldDrops, kFdbUplinkFilterDrops, kFdbUnicastFwd, kFdbUnknownFlood, kFdbStats
};

struct BridgeFdbTable {
  BridgeFdbEntry* chunk[kFdbMaxChunks];
  uint32_t chunks;
  GnrLock lock;
  BridgeFdbEntry* freeHead;
  uint32_t freeCount;
  struct Bucket {
    BridgeFdbEntry *head, *tail;
  } bucket[kFdbBuckets];
  uint64_t ageing;  // monotonic counter units
  GnrCounter stat[kFdbStats];
  // One more at every exclusive hold: a learner that finds it unchanged
  // after retaking the lock knows its shared-lock search still holds.
  uint64_t writes;
};

// ---- objects (gnr_bridge_obj) ----
constexpr uint32_t kBridgeOverlayReady = 0x1;
constexpr uint32_t kHaNone = 0, kHaDefault = 1;  // admin HA states
constexpr uint32_t kHaInit = 1, kHaActive = 2, kHaStandby = 3, kHaWaitActive = 4;
constexpr uint32_t kPortCounters = 16;
enum BridgePortCounter : uint32_t {
  kPortTxPkts = 0, kPortTxBytes, kPortTxMcast, kPortTxBcast, kPortRxPkts, kPortRxBytes, kPortRxMcast, kPortRxBcast,
  kPortForwarded = 11, kPortAlreadyBridged = 12
};

struct BridgeInstance;
struct BridgePort {
  ozn_ListLink link;
  GnrLock lock;
  std::atomic<uint64_t> refCount;
  uint32_t portId;
  uint16_t vlan;
  BridgeNetwork* network;
  // A filter's port: its elements on the port (gnr_bridge_filter).
  uint32_t iocCount;
  struct hxk_IOChainElem *iocIn, *iocOut;
  GnrCounter counter[kPortCounters];
};

struct BridgeNetwork {
  ozn_ListLink link;
  GnrLock lock;
  std::atomic<uint64_t> refCount;
  uint32_t origin;  // 1 made by a bridge LIF
  uint16_t vlan;
  uint32_t vni;
  BridgeInstance* inst;
  GnrLif* lif;
  uint32_t portCount;
  ozn_ListLink ports;
  BridgeFdbTable fdb;
  uint8_t holdEnabled;
  uint64_t holdTime;  // monotonic counter units
};

struct BridgeInstance {
  ozn_ListLink link;
  GnrLock lock;   // the network list
  GnrLock scope;  // shared for one bridged frame, exclusive for changes
  std::atomic<uint64_t> refCount;
  uint32_t networkCount;
  ozn_ListLink networks;  // newest first
  GnrTimerEntry* ageingTimer;
  std::atomic<uint32_t> flags;
  BridgeFdbTable fdb;
  char name[kBridgeNameLen];
  uint32_t bridgeId;
  // The router instance whose state changes and FDB uploads select it.
  uint32_t routerInstId;
  uint8_t enabled;
  char switchName[kBridgeSwitchNameLen];
  char switchId[kBridgeSwitchIdLen];
  GnrCounter noPortDrops;
  uint32_t uplinkCount;
  ozn_ListLink uplinks;  // a switch instance's BridgeUplinks
  uint32_t adminHaState, haState;
  // HA (gnr_bridge_ha_decide): the last states and the pending wait.
  uint8_t haHistoryNext;
  struct {
    uint64_t sec;
    uint32_t state;
  } haHistory[8];
  GnrTimerEntry* waitActiveTimer;
  uint32_t waitActiveGen;
};

extern GnrLock bridgeModuleLock;
extern ozn_ListLink bridgeInstanceList;
extern std::atomic<uint32_t> bridgeInstanceCount, bridgeNetworkCount, bridgePortCount;
extern uint8_t bridgeUplinkFilterEnable;

// Newest first: instances and networks are walked from the front.
inline void BridgeListPush(ozn_ListLink* head, ozn_ListLink* l) {
  l->next = head->next;
  l->prev = head;
  head->next->prev = l;
  head->next = l;
}
inline BridgeNetwork* BridgeNetworkOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgeNetwork*>(reinterpret_cast<char*>(l) - offsetof(BridgeNetwork, link));
}
inline BridgePort* BridgePortOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgePort*>(reinterpret_cast<char*>(l) - offsetof(BridgePort, link));
}
inline BridgeInstance* BridgeInstanceOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgeInstance*>(reinterpret_cast<char*>(l) - offsetof(BridgeInstance, link));
}

// Lookup kinds of BridgeGetInstanceByName.
constexpr uint32_t kBridgeBySwitchName = 0, kBridgeBySwitchId = 1, kBridgeByName = 2, kBridgeById = 3;

HXK_ReturnStatus BridgeCreateBridgingInstance(const char* name, uint32_t bridgeId, uint32_t routerInstId,
                                              BridgeInstance** out = nullptr);
// HXK_BUSY while the instance has networks.
HXK_ReturnStatus BridgeDestroyBridgingInstance(BridgeInstance* inst);
// key: a text of the kind's width, or a uint32_t for kBridgeById. Referenced.
BridgeInstance* BridgeGetInstanceByName(const void* key, uint32_t kind);
void BridgeRefInstance(BridgeInstance* inst);
void BridgeUnrefInstance(BridgeInstance* inst);
using BridgeInstanceCB = bool (*)(BridgeInstance* inst, void* arg);
void BridgeInstanceForEach(BridgeInstanceCB cb, void* arg);
bool BridgingConfigured();

HXK_ReturnStatus BridgeCreateNetwork(BridgeInstance* inst, uint16_t vlan, uint32_t vni, uint32_t origin,
                                     BridgeNetwork** out);
// Referenced; the instance lock is taken shared.
BridgeNetwork* BridgeGetNetwork(BridgeInstance* inst, uint16_t vlan, uint32_t vni);
// Neither locked nor referenced: the caller holds the scope lock.
BridgeNetwork* BridgeGetNetworkInt(BridgeInstance* inst, uint16_t vlan, uint32_t vni);
void BridgeRefNetwork(BridgeNetwork* net);
void BridgeUnrefNetwork(BridgeNetwork* net);
void BridgeDestroyNetwork(BridgeNetwork* net);
void BridgeDestroyNetworkLocked(BridgeNetwork* net);
using BridgeNetworkCB = bool (*)(BridgeNetwork* net, void* arg);
void BridgeNetworkForEach(BridgeInstance* inst, BridgeNetworkCB cb, void* arg);

HXK_ReturnStatus BridgeCreateBridgingPort(BridgeInstance* inst, uint32_t portId, uint16_t vlan, uint32_t vni,
                                          uint32_t origin, BridgePort** out = nullptr);
void BridgeDestroyBridgingPort(BridgePort* port);
void BridgeUnrefPort(BridgePort* port);
// Referenced.
BridgePort* BridgeGetPortFromNetworkByPortID(BridgeNetwork* net, uint32_t portId);
BridgePort* BridgeGetNetworkBridgingPort(BridgeNetwork* net);
using BridgePortCB = bool (*)(BridgePort* port, void* arg);
void BridgePortForEach(BridgeNetwork* net, BridgePortCB cb, void* arg);

void BridgeSetInstanceState(BridgeInstance* inst, uint8_t enabled);
// The same with gnrConnectionLock and gnrVniLifHashLock held for writing.
void BridgeSetInstanceStateLocked(BridgeInstance* inst, uint8_t enabled);
// The router instance's bridges: reported when its state changed, and
// their tables sent to the control plane.
void BridgeUploadFdbTable(uint32_t routerInstId);

// ---- forwarding tables (gnr_bridge_fdb) ----
HXK_ReturnStatus BridgeFdbInfoInit(BridgeFdbTable* t);
void BridgeFdbInfoDestroy(BridgeFdbTable* t);
uint64_t BridgeNow();
uint64_t BridgeCyclesPerSec();
// The caller holds the table lock.
BridgeFdbEntry* BridgeLookupFdbEntryByMac(BridgeFdbTable* t, const uint8_t mac[6]);
HXK_ReturnStatus BridgeLearnFdbEntryByMac(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6],
                                          uint16_t vlan, uint32_t portId, uint32_t vni, uint8_t flags,
                                          BridgeNetwork* net);
HXK_ReturnStatus BridgeLearnFdbEntry(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                     uint32_t portId, uint32_t vni, uint8_t flags);
// The same with the time of learning given: one clock reading for a list
// of frames. Network tables are neither aged nor held.
HXK_ReturnStatus BridgeLearnFdbEntryAt(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                       uint32_t portId, uint32_t vni, uint8_t flags, uint64_t now);
HXK_ReturnStatus BridgeLearnRemoteFdbEntryByMac(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6],
                                                uint16_t vlan, uint32_t portId, uint32_t vni, BridgeNetwork* net);
HXK_ReturnStatus BridgeDeleteFdbEntry(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                      uint32_t vni, uint8_t keepStatic, uint8_t sync);
void BridgeDeleteFdbOnNetwork(BridgeInstance* inst, BridgeFdbTable* t, BridgeNetwork* net);
void BridgeResetInstanceMacHashTable(BridgeInstance* inst);
void BridgeResetInstanceMacHashTableOnNetwork(BridgeInstance* inst, BridgeNetwork* net);
// Copies up to max entries; the count copied.
uint32_t BridgeDumpFdb(BridgeFdbTable* t, BridgeFdbEntry* out, uint32_t max);
void BridgeAgeingTimerCB(BridgeInstance* inst);
// 1: the frame is held back by the move hold.
int BridgeFRPFilter(BridgeInstance* inst, const uint8_t src[6], uint16_t vlan, uint32_t vni, bool fromUplink);
void BridgeSetUplinkFilterEnable(uint8_t on);

// ---- the LIF bridge path (gnr_bridge_fwd) ----
// 0: the bridge took the received packet; 1: the caller keeps it.
int BridgeForwardOnePkt(hxk_PortID portId, GnrPktCtx* ctx);
// The router's unicast frame about to leave an uplink: 1 drops it, while
// the filter is on and its destination is known on another network.
int BridgeUplinkFilter(const GnrPktCtx* ctx);

// ---- bridge LIFs (gnr_bridge_lif) ----
constexpr uint32_t kBridgeLifPaired = kLifBridged;
HXK_ReturnStatus BridgeLifAdd(const char* bridgeName, const char* switchId, const char* lifName,
                              const char* endpointName, uint32_t type, uint32_t id, uint32_t flags,
                              uint32_t repMode, uint8_t state, uint8_t insertInTable);
HXK_ReturnStatus BridgeLifDelete(const char* lifName, const char* bridgeName);
// The LIF, its network and the instance entries on it go; the BFD module's
// lock, the change locks and the instance's scope lock are held for
// writing. A VLAN LIF's HA endpoint goes with it, its cluster added to
// assess.
HXK_ReturnStatus BridgeLifDeleteLocked(GnrLif* lif, BridgeInstance* inst, BridgeHaPending* assess);
// Every LIF and network of the instance goes; the change locks are held.
// At unload the connections' dispatchers have stopped: the LIFs are freed
// at once rather than by operations nobody would run. With assess, the
// BFD module's lock is held too and the LIFs' HA endpoints go as in
// BridgeLifDeleteLocked.
void BridgeLifCleanUpLocked(BridgeInstance* inst, bool unload = false, BridgeHaPending* assess = nullptr);
HXK_ReturnStatus BridgeEnableLif(GnrLif* lif);
void BridgeDisableLif(GnrLif* lif);
// The bridge LIF of the segment, with its instance referenced and its
// scope lock held shared; BridgeReleaseLif lets both go.
GnrLif* BridgeGetLifByVniAndType(uint32_t lifId, uint32_t type, BridgeInstance** inst);
void BridgeReleaseLif(BridgeInstance* inst);
// The network a bridge LIF is on (its instance through it).
BridgeNetwork* BridgeLifNetwork(const GnrLif* lif);

// The bridge LIF table (gnr_bridge_liftbl): the LIFs of the bridge's
// endpoints (not its overlay LIF nor those of command 56) by name. A LIF
// stays in it from its add until its delete.
HXK_ReturnStatus BridgeLifTblInit();
void BridgeLifTblDestroy();
void BridgeLifTblInsert(GnrLif* lif);
// A LIF not in the table is left alone.
void BridgeLifTblRemove(GnrLif* lif);
using BridgeLifTblCB = HXK_ReturnStatus (*)(GnrLif* lif, void* arg);
struct BridgeLifTblWalk {
  BridgeLifTblCB cb;
  void* arg;
};
// cb on every LIF under the table lock (exclusive) until one returns other
// than HXK_OK, which is returned.
HXK_ReturnStatus BridgeLifTblTraverse(const BridgeLifTblWalk& walk);
// cb's status on the LIF of that name under the table lock (shared);
// HXK_NOT_FOUND when there is none.
HXK_ReturnStatus BridgeGetInfoByLifName(const char* name, BridgeLifTblCB cb, void* arg);
uint64_t BridgeLifTblCount();

// Endpoints (gnr_bridge_be): a VLAN LIF of the bridge, whose first one
// brings the bridge and its overlay LIF "overlay-lif-<VNI>" with it.
HXK_ReturnStatus BridgeBeAdd(const char* bridgeName, uint32_t bridgeId, const char* lifName, uint32_t vni,
                             uint16_t vlan, const char* switchId);
HXK_ReturnStatus BridgeBeDelete(const char* lifName, const char* bridgeName);
HXK_ReturnStatus BridgeRepModeSet(const char* bridgeName, uint32_t mode);
// The agent's resend of every endpoint (gnr_bridge_flush): the start marks
// every VLAN LIF, a LIF added again keeps its place, the completion deletes
// the marked ones and each bridge left with one network or none.
void BridgeBeFlushAllStart();
void BridgeBeFlushAllComplete();
void BridgeInstanceFlush(BridgeInstance* inst);

// The bridge LIF of that name in any instance, with its network
// referenced; null when none.
GnrLif* BridgeFindLifByName(const char* lifName, BridgeNetwork** net);

// ---- commands (gnr_dev_bridge) ----
HXK_ReturnStatus GNRDevBeBridgeSet(GnrDevCall* c);
HXK_ReturnStatus GNRDevBeBridgeDel(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeRepModeSet(GnrDevCall* c);
HXK_ReturnStatus GNRDevBeFlushAllStart(GnrDevCall* c);
HXK_ReturnStatus GNRDevBeFlushAllComplete(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSetHAAdminState(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSet(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeDel(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeEnable(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeDisable(GnrDevCall* c);
HXK_ReturnStatus GNRDevLifBridgeSet(GnrDevCall* c);
HXK_ReturnStatus GNRDevLifBridgeDel(GnrDevCall* c);
HXK_ReturnStatus GNRDevBePortGet(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetBridgeLifs(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetInstances(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetInstance(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetNetworks(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetPorts(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetMacTable(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSetFdbEntry(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClearMacTable(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSetAgeingTime(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSetfdbHoldTime(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSetFRPFilterEnable(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeSetUplinkFilterEnable(GnrDevCall* c);
// Clusters, nodes and the local transport node (gnr_dev_bridge_ha).
HXK_ReturnStatus GNRDevBridgeGetClusters(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetClusterNodes(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterAdd(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterDel(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterNodeAdd(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterNodeDel(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeLocalClusterNodeSet(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeLocalClusterNodeClear(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetLocalClusterNodeInfo(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterFlushStart(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterFlushComplete(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterBfdHAProfileSet(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeClusterSetDebug(GnrDevCall* c);
