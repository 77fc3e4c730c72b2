// Bridge HA over BFD: the BFD port on the bridged switch, the BFD sessions
// from the local cluster node to its peers, the HA frame around each BFD
// control packet, and the decision which host forwards for an instance.
// Map:
//   gnr_bridge_bfd_port     the BFD port connection
//   gnr_bridge_ha_session   sessions, their hash and the BFD callbacks
//   gnr_bridge_ha_msg       the HA frame out and in
//   gnr_bridge_ha_decide    aggregate state, the per-instance decision,
//                           the admin state and the timers
//   gnr_bridge_ha_endpoint  bridge LIFs that joined a cluster
#pragma once

#include "gnr_bridge_ha.h"
#include "gnr_bridge_sync.h"
#include "hxk/port.h"
#include "ozn_bfd.h"

// The port list ranks before the cluster list, the session hash between
// the cluster and the label table.
constexpr hxk_LockRank kRankBridgeBfdConnList = 12284, kRankBridgeBfdSessionHash = 12287;

constexpr uint16_t kEthTypeBridgeHa = 0x8922;
constexpr uint16_t kHaMsgType = 1, kHaTlvSeq = 2, kHaTlvNode = 3, kHaTlvCp = 4;
constexpr uint16_t kHaMsgLen = 69, kHaMsgMaxLen = 72;
constexpr uint16_t kHaSeqTlvLen = 13, kHaNodeTlvLen = 44, kHaCpTlvLen = 8, kHaTlvHdrLen = 4;
constexpr uint8_t kHaVersion = 1;
constexpr uint32_t kHaMaxTlvs = 6;
constexpr uint32_t kHaLabelShift = 27, kHaLabelMask = (1u << kHaLabelShift) - 1;
constexpr uint32_t kBridgeMaxBfdSessions = 350000;
constexpr uint32_t kBfdSessionBuckets = 128, kBfdSessionKeyLen = 16;
constexpr uint32_t kBfdDetectMultiplier = 3;
constexpr uint64_t kHoldTimerSec = 3, kRarpFloodSec = 120;

// The HA message, big-endian:
//  0        2        4        6        8  9         13        17
// +--------+--------+--------+--------+--+---------+---------+
// | type 1 | length | TLV 2  | 13     |v | seq     | time ms |
// +--------+--------+--------+--------+--+---------+---------+
// 17       19       21             37             53      57      61
// +--------+--------+--------------+--------------+-------+-------+
// | TLV 3  | 44     | cluster UUID | node UUID    | label | agg   |
// +--------+--------+--------------+--------------+-------+-------+
// 61       63       65          69      72
// +--------+--------+-----------+-------+
// | TLV 4  | 8      | cp address| zero  |
// +--------+--------+-----------+-------+
struct __attribute__((packed)) BridgeHaTlvHdr {
  uint16_t type;
  uint16_t len;
};
struct __attribute__((packed)) BridgeHaSeqTlv {
  BridgeHaTlvHdr h;
  uint8_t version;
  uint32_t seq;
  uint32_t timeMs;
};
struct __attribute__((packed)) BridgeHaNodeTlv {
  BridgeHaTlvHdr h;
  uint8_t cluster[16];
  uint8_t node[16];
  uint32_t label;  // index in bits 31..27
  uint32_t aggState;
};
struct __attribute__((packed)) BridgeHaCpTlv {
  BridgeHaTlvHdr h;
  uint8_t addr[4];  // last octet first
};
struct __attribute__((packed)) BridgeHaMsg {
  BridgeHaTlvHdr h;
  BridgeHaSeqTlv seq;
  BridgeHaNodeTlv node;
  BridgeHaCpTlv cp;
  uint8_t pad[3];
};
static_assert(sizeof(BridgeHaMsg) == kHaMsgMaxLen);
static_assert(offsetof(BridgeHaMsg, node) == 17 && offsetof(BridgeHaMsg, cp) == 61);

// The frame: Ethernet, the HA message, then the BFD control packet.
struct __attribute__((packed)) BridgeHaFrame {
  uint8_t dst[6];
  uint8_t src[6];
  uint16_t type;
  BridgeHaMsg msg;
};
constexpr uint32_t kHaBfdOffset = sizeof(BridgeHaFrame);
constexpr uint32_t kHaFrameLen = kHaBfdOffset + BFD_PACKET_LEN;
static_assert(kHaBfdOffset == 86 && kHaFrameLen == 110);

// A bridge LIF that joined a cluster.
struct BridgeHaEndpoint {
  ozn_ListLink link;  // in its cluster
  const GnrLif* lif;
  char instance[kBridgeNameLen];
  char name[kBridgeNameLen];
  uint16_t vlan;
  uint8_t bfd;
  BridgeCluster* cluster;
};
inline BridgeHaEndpoint* BridgeHaEndpointOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgeHaEndpoint*>(reinterpret_cast<char*>(l) - offsetof(BridgeHaEndpoint, link));
}

struct BridgeBFDSession {
  ozn_ListLink clusterLink;
  BridgeBFDSession* hashNext;
  BFD_Session* handle;  // null when the BFD module had the pair already
  std::atomic<uint32_t> state;
  // VLAN, local HA MAC, VLAN, peer HA MAC: the local then the remote
  // address the BFD module knows the session by.
  uint8_t key[kBfdSessionKeyLen];
  uint32_t probeIntervalMs;
  BridgeCluster* cluster;
  BridgeHaEndpoint* endpoint;
  std::atomic<uint64_t> rx, tx;
  uint32_t txSeq, lastTxMs;
  uint32_t lastRxSeq, lastRxMs, lastPeerMs;
};
inline BridgeBFDSession* BridgeBFDSessionOf(ozn_ListLink* l) {
  return reinterpret_cast<BridgeBFDSession*>(reinterpret_cast<char*>(l) - offsetof(BridgeBFDSession, clusterLink));
}
inline uint16_t BridgeBFDSessionVlan(const BridgeBFDSession* s) {
  uint16_t v;
  std::memcpy(&v, s->key, 2);
  return v;
}
inline const uint8_t* BridgeBFDSessionLocalMac(const BridgeBFDSession* s) { return s->key + 2; }
inline const uint8_t* BridgeBFDSessionPeerMac(const BridgeBFDSession* s) { return s->key + 10; }

// One per distributed switch; one is served at a time.
struct alignas(64) BridgeBFDConnectionInfo {
  ozn_ListLink link;
  GnrPortDesc desc;
  uint8_t haMac[6];
  hxk_PortID portId;
  uint32_t state;  // kBfdConnDisabled once disabled
  uint32_t useCount;
  char switchName[kBridgeSwitchNameLen];
  uint8_t switchId[kSwitchIdLen];
  hxk_IOChainElem* terminal;
};
constexpr uint32_t kBfdConnDisabled = 0x3;

extern std::atomic<uint32_t> bridgeBFDSessionCount;
extern uint32_t numBFDSessionHashEntries;
extern uint8_t dropPeerVTEPLabelEnable;

// ---- the BFD port (gnr_bridge_bfd_port) ----
HXK_ReturnStatus BridgePlumbBFDPortConnection(const char* switchUuid, const char* portIdText, const char* haMacText);
HXK_ReturnStatus BridgeBFDConnectionInfoSet(const GnrPortDesc* desc, const uint8_t haMac[6]);
HXK_ReturnStatus BridgeBFDConnectionInfoDelete(const char* switchId);
// The caller holds the connection list lock.
BridgeBFDConnectionInfo* BridgeBFDFindConnectionInfoByMarrowId(const char* switchId);
HXK_ReturnStatus BridgeBFDConnectionInit();
void BridgeBFDConnectionListDestroy();
void BridgeBFDConnectionInfoCleanUp(bool del);
using BridgeBFDConnectionCB = void (*)(const BridgeBFDConnectionInfo* conn, void* arg);
// Under the list lock (read).
void BridgeBFDConnectionForEach(BridgeBFDConnectionCB cb, void* arg);

// ---- sessions (gnr_bridge_ha_session) ----
// Callers hold the BFD module's global lock, gnrConnectionLock and
// gnrVniLifHashLock for writing, the cluster list lock for reading and the
// cluster's lock for writing.
HXK_ReturnStatus BridgeCreateBFDSession(BridgeCluster* c, uint16_t vlan, const uint8_t localMac[6],
                                        const uint8_t peerMac[6], BridgeHaEndpoint* ep);
HXK_ReturnStatus BridgeDeleteBFDSession(BridgeCluster* c, uint16_t vlan, const uint8_t localMac[6],
                                        const uint8_t peerMac[6]);
BridgeBFDSession* BridgeGetBFDSessionConfig(BridgeCluster* c, uint16_t vlan, const uint8_t localMac[6],
                                            const uint8_t peerMac[6]);
HXK_ReturnStatus BridgeCreateBFDSessionOnVlan(BridgeCluster* c, BridgeHaEndpoint* ep);
void BridgeDeleteBFDSessionOnVlan(BridgeCluster* c, uint16_t vlan);
HXK_ReturnStatus BridgeCreateBFDSessionOnClusterNode(BridgeCluster* c, BridgeClusterNode* n);
void BridgeDeleteBFDSessionOnClusterNode(BridgeCluster* c, BridgeClusterNode* n);
void BridgeDeleteAllBFDSessions(BridgeCluster* c);
void BridgeModifyAllBFDSessionProbeInterval(BridgeCluster* c, uint32_t intervalMs);
// Under the hash lock; the caller keeps the session from going (it holds
// gnrConnectionLock, which every delete holds for writing).
BridgeBFDSession* BridgeGetBFDSession(uint16_t vlan, const uint8_t localMac[6], const uint8_t peerMac[6]);
using BridgeBFDSessionCB = bool (*)(BridgeBFDSession* s, void* arg);
void BridgeBFDSessionForEach(BridgeCluster* c, BridgeBFDSessionCB cb, void* arg);
void BridgeCopyBFDSessionKey(uint8_t key[kBfdSessionKeyLen], uint16_t vlan, const uint8_t localMac[6],
                             const uint8_t peerMac[6]);
HXK_ReturnStatus BridgeBFDSessionHashInit();
void BridgeBFDSessionHashFree();
// What the BFD module calls.
hxk_PortID BridgeBFDPktPostAllocCB(hxk_Pkt* pkt, uint64_t session);
HXK_ReturnStatus BridgeBfdStateChangeCB(uint32_t oldState, uint32_t newState, uint64_t session);
void BridgeBFDDisplayAddrCB(char local[32], char remote[32], uint64_t session);
const char* BridgeBfdStateName(uint32_t state);

// ---- the HA frame (gnr_bridge_ha_msg) ----
// Fills the HA message for the session; the caller holds the read locks.
void BridgeBuildHAMsg(BridgeHaMsg* msg, BridgeBFDSession* s);
// The message as it came, within the 72 bytes after the Ethernet header.
HXK_ReturnStatus BridgeProcessHAMsg(const uint8_t* msg, BridgeBFDSession* s);
// The BFD port's terminal element: consumes every packet of the list.
HXK_ReturnStatus BridgeBFDProcessPackets(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);

// ---- the decision (gnr_bridge_ha_decide) ----
// The caller holds gnrConnectionLock and gnrVniLifHashLock for writing and
// no bridge lock: everything the decision reads changes only under the
// first, and forwarding changes take the instance's own locks.
void BridgeAssessAggregateBFDSessionState(BridgeCluster* c);
void BridgeChangeBridgeEndpointHAState(BridgeCluster* c, uint32_t aggregate, bool force);
void BridgeChangeBridgeEndpointHAStatePerInstance(BridgeInstance* inst);
HXK_ReturnStatus BridgeSetInstanceAdminHAState(BridgeInstance* inst, uint32_t admin);
void BridgeSetInstanceHAState(BridgeInstance* inst, uint32_t state);
uint64_t BridgeGetInstanceHAStateTimestamp(const BridgeInstance* inst);
bool BridgeIsLocalClusterNodeHAMacLess(const BridgeCluster* c);
void BridgeSetAggBFDState(BridgeCluster* c, uint32_t state);
void BridgeStartHoldTimer(BridgeCluster* c);
// Removes the cluster's timers; gnrConnectionLock held, no bridge lock.
void BridgeHaStopClusterTimers(BridgeCluster* c);
void BridgeHaStopInstanceTimer(BridgeInstance* inst);
// At unload: no instance keeps a pending wait.
void BridgeHaStopAllInstanceTimers();
void BridgeSetDropPeerVTEPLabelEnable(uint8_t on);
uint8_t BridgeIsDropPeerVTEPLabelEnable();
const char* BridgeHaStateName(uint32_t state);
const char* BridgeAggStateName(uint32_t state);

// ---- endpoints (gnr_bridge_ha_endpoint) ----
// The caller holds the BFD module's global lock, gnrConnectionLock and
// gnrVniLifHashLock for writing.
HXK_ReturnStatus BridgeHAAddEndpoint(const GnrLif* lif, const char* instance, const char* name, uint16_t vlan,
                                     const char* clusterId, uint8_t bfd, uint16_t oldVlan, bool update);
void BridgeHADeleteEndpoint(const GnrLif* lif);
// The endpoint of the cluster with that name, or none.
BridgeHaEndpoint* BridgeGetEndpoint(const char* name, BridgeCluster* c);

// ---- commands (gnr_dev_bridge_bfd) ----
struct GnrDevCall;
HXK_ReturnStatus GNRDevBridgeGetBFDSessions(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgePlumbBFDPort(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeUnplumbBFDPort(GnrDevCall* c);
HXK_ReturnStatus GNRDevBridgeGetBFDPortConnections(GnrDevCall* c);
// The bridge LIFs' endpoints (gnr_dev_bridge_be).
HXK_ReturnStatus GNRDevBeStatusGet(GnrDevCall* c);
HXK_ReturnStatus GNRDevBeGetAll(GnrDevCall* c);

