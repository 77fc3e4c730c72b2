// The load balancer of a switch: its state, the pass that measures cores and
// port traffic every period and the placement that picks new cores.
//
// Concurrency contract:
// - `lock` (rank 4104) serialises the world's pass with attach, detach,
//   policy, settings and dump calls; every field of the state below it is
//   guarded by it, except what the snapshot fills (port list, matrices, core
//   counters, node core masks), which only the balancer's world writes.
// - The snapshot takes the switch's lock, then the fast-path read lock, and
//   never while holding `lock`. The moves take the switch's reconfiguration
//   gate and the fast-path write lock after `lock` was released.
// - The eight weights are module-wide plain values read without a lock.
#ifndef OZN_QUILLAN_LB_H
#define OZN_QUILLAN_LB_H

#include <atomic>
#include <cstdint>

#include "quillan_int.h"

namespace ozn::quillan {

constexpr uint32_t kLBNoCore = 0xFFFFFFFFu;
constexpr uint32_t kLBMaxPorts = QUILLAN_MAX_PORTS;
constexpr uint32_t kLBMaxCores = QUILLAN_MAX_FASTPATHS;
constexpr uint32_t kLBEdgeThreshold = 3999;  // packets a period above which a pair counts

// Vertex flags.
enum : uint8_t {
  kLBUplink = 1u << 0,
  kLBTrafficChanged = 1u << 1,
  kLBSplit = 1u << 2,
  kLBTxVisited = 1u << 3,
  kLBRxVisited = 1u << 4,
  kLBDevAffinity = 1u << 5,
};
// Placement states of a side.
enum : uint32_t { kLBNotPlaced = 0, kLBQueued = 1, kLBPlaced = 2 };
// Policies.
enum : uint32_t { kLBByTraffic = 0, kLBByLoad = 1, kLBByUser = 2 };

struct QuillanLBEdge {
  uint32_t peer;
  uint32_t weight;
  uint64_t avg8;
  QuillanLBEdge* next;
  QuillanLBEdge* prev;
};
static_assert(sizeof(QuillanLBEdge) == 32);

struct QuillanLBDir {
  uint32_t stability;
  uint32_t demand;
  uint64_t avg8;
  uint64_t uplinkPkts;
  uint64_t vnicPkts;
  uint64_t weighted;
  uint64_t weightedAvg;
};
static_assert(sizeof(QuillanLBDir) == 48);

struct alignas(64) QuillanLBVM {
  QuillanLBVM* next;
  QuillanLBVM* prev;
  uint32_t worldID;
  uint16_t numPorts;
  uint16_t numHomeNodes;
  uint32_t defaultPolicy;
  uint64_t ports[2];
  uint64_t homeNodes;
};

struct QuillanLBState;
struct alignas(64) QuillanLBGroup {
  uint64_t txMembers[2];
  uint64_t rxMembers[2];
  uint64_t txPlaced[2];
  uint64_t rxPlaced[2];
  uint16_t demand;
  uint16_t members;
  uint8_t bothSides;
  QuillanLBState* lb;
};

// Bit-field word of a vertex: receive placement state (bits 0-1), effective
// transmit and receive policy (2-5, 6-9), configured transmit and receive
// policy (10-13, 14-17). The transmit placement state is in flags bits 6-7.
struct QuillanLBPort {
  uint8_t index;
  uint8_t numTxEdges;
  uint8_t numRxEdges;
  uint8_t devNode;
  uint8_t flags;
  uint32_t bits;
  QuillanLBVM* vm;
  uint32_t worldID;
  uint32_t curRx, curTx, newRx, newTx;
  QuillanLBDir* tx;
  QuillanLBDir* rx;
  QuillanLBGroup* txGroup;
  QuillanLBGroup* rxGroup;
  QuillanLBEdge* txEdges;  // to the receive sides of peers
  QuillanLBEdge* rxEdges;  // to the transmit sides of peers
};

struct QuillanLBCore {
  uint16_t core;
  uint16_t dirs;
  uint8_t saturated;
  uint16_t load;
  uint32_t node;
  uint64_t busy[2];   // previous, current
  uint64_t total[2];
  uint64_t pkts[2];
};
static_assert(sizeof(QuillanLBCore) <= 64);

struct QuillanLBNode {
  uint64_t coreMask;
  uint32_t active;
  uint32_t spare;
  uint32_t share;
  uint32_t rr;
};

struct alignas(64) QuillanLBState {
  QuillanSwitch* sw;
  hxk_Spinlock lock;
  uint8_t running, placementChanged, topologyChanged, numGroups, bufIndex, numPorts;
  uint32_t mode, lcoreCapacity, overloadPct, imbalancePct, trafficStability;
  uint32_t numVMs, numNodes;
  uint64_t overloadedNodes;
  uint64_t eligibleCores;
  uint16_t coreUsage[kLBMaxCores];
  uint8_t rxPortsOnCore[kLBMaxCores];
  uint8_t txPortsOnCore[kLBMaxCores];
  QuillanLBCore cores[kLBMaxCores];
  QuillanLBGroup* groups[128];
  struct {
    uint8_t port, side;
  } bfsQueue[256];
  uint8_t portList[kLBMaxPorts];
  QuillanLBVM* vmBuckets[32];
  QuillanLBPort ports[kLBMaxPorts];
  uint64_t traffic[2][kLBMaxPorts][kLBMaxPorts];
  uint64_t pairTraffic[kLBMaxPorts][kLBMaxPorts];
  uint64_t coreMask;
  uint64_t activePorts[2];
  QuillanLBNode* nodes[64];
};

// The module-wide weights, in their device-record order.
struct QuillanLBWeights {
  uint32_t crossNumaCommWeight, crossNumaMigWeight, crossLcoreCommWeight, crossLcoreMigWeight, vmAffinityWeight,
      devAffinityWeight, stabilityDecayRate, portCountWeight;
};
static_assert(sizeof(QuillanLBWeights) == 32);
extern HXK_EXPORT QuillanLBWeights quillanLBWeights;
// The pause between passes; 4 s.
extern HXK_EXPORT std::atomic<uint64_t> quillanLBPeriodUs;

// Exported where the tests reach in.

// Side accessors (direction 1 transmit, otherwise receive).
inline uint32_t LBPlaceState(const QuillanLBPort& p, uint32_t dir) {
  return dir == 1 ? (p.flags >> 6) & 3u : p.bits & 3u;
}
inline void LBSetPlaceState(QuillanLBPort& p, uint32_t dir, uint32_t s) {
  if (dir == 1)
    p.flags = static_cast<uint8_t>((p.flags & 0x3Fu) | (s << 6));
  else
    p.bits = (p.bits & ~3u) | (s & 3u);
}
inline uint32_t LBEffPolicy(const QuillanLBPort& p, uint32_t dir) { return (p.bits >> (dir == 1 ? 2 : 6)) & 0xFu; }
inline void LBSetEffPolicy(QuillanLBPort& p, uint32_t dir, uint32_t v) {
  uint32_t sh = dir == 1 ? 2 : 6;
  p.bits = (p.bits & ~(0xFu << sh)) | ((v & 0xFu) << sh);
}
inline uint32_t LBCfgPolicy(const QuillanLBPort& p, uint32_t dir) { return (p.bits >> (dir == 1 ? 10 : 14)) & 0xFu; }
inline void LBSetCfgPolicy(QuillanLBPort& p, uint32_t dir, uint32_t v) {
  uint32_t sh = dir == 1 ? 10 : 14;
  p.bits = (p.bits & ~(0xFu << sh)) | ((v & 0xFu) << sh);
}
inline bool LBBit(const uint64_t* m, uint32_t i) { return (m[i / 64] >> (i % 64)) & 1u; }
inline void LBSetBit(uint64_t* m, uint32_t i) { m[i / 64] |= 1ull << (i % 64); }

// The balancer (quillan_lb.cc).
HXK_ReturnStatus Quillan_StartLoadBalancer(QuillanSwitch* sw);
// Ends the world (which frees the state) and waits for it.
HXK_EXPORT void Quillan_StopLoadBalancer(QuillanSwitch* sw);
void QuillanLBPass(QuillanSwitch* sw);
uint32_t Quillan_GetVNicInitialPlacement(QuillanSwitch* sw, QuillanPort* port);
HXK_ReturnStatus Quillan_LBAttachVNIC(QuillanPort* port);
HXK_ReturnStatus Quillan_LBDetachVNIC(QuillanPort* port);
HXK_ReturnStatus Quillan_LBAttachUplink(QuillanPort* port);
void Quillan_LBDetachUplink(QuillanPort* port);
HXK_EXPORT HXK_ReturnStatus Quillan_SetLBPolicyOnPort(QuillanSwitch* sw, uint32_t portIndex, uint32_t direction,
                                           uint32_t policy);
HXK_EXPORT uint32_t Quillan_GetLBWeight(QuillanLBWeights* out);
HXK_EXPORT uint32_t Quillan_SetLBWeight(const QuillanLBWeights* in);
HXK_EXPORT uint32_t Quillan_ResetLBWeight();
// The five settings of the portset property (mode, capacity, overload,
// imbalance, traffic stability), stored under the lock.
// Null restores the defaults.
void Quillan_LBSetSettings(QuillanSwitch* sw, const uint32_t v[5]);
// The portset's stored settings at switch creation (quillan_props.cc).
void Quillan_LBSyncGNSPropLocked(hxk_Portset* ps, QuillanSwitch* sw);
constexpr uint32_t kLBPortStatsDumpLen = 9224;
HXK_EXPORT HXK_ReturnStatus Quillan_LBDumpPortStats(QuillanLBState* lb, uint8_t* out);
HXK_EXPORT HXK_ReturnStatus Quillan_LBDumpTopoSnap(QuillanSwitch* sw, uint8_t* out, uint32_t* outLen);
void Quillan_LBWatchDogCallBack(QuillanSwitch* sw);
// Load percent of `traffic` packets on a core of this pass.
uint32_t QuillanLBCalculateCPUPct(const QuillanLBState* lb, uint32_t core, uint64_t traffic);

// Core selection (quillan_lbsel.cc), all under `lock`.
HXK_EXPORT uint32_t QuillanLBFindMostLoadedPortWithPolicy(QuillanLBState* lb, QuillanLBGroup* g, uint32_t policy,
                                               uint32_t* isTransmit);
HXK_EXPORT void QuillanLBPlacement(QuillanLBState* lb);
void QuillanLBPlaceByBFS(QuillanLBState* lb, uint32_t policy);
HXK_EXPORT void QuillanLBSelectBestLCore(QuillanLBState* lb, QuillanLBGroup* g, uint32_t port, uint32_t dir);
uint32_t QuillanLBPlaceFirstPort(QuillanLBState* lb, uint32_t port, uint64_t candidates, uint32_t dir);
HXK_EXPORT uint32_t QuillanLBLCoreAffinityCost(QuillanLBState* lb, uint32_t port, uint32_t core, uint32_t demand,
                                    uint32_t dir);
void QuillanLBUpdatePortPlaced(QuillanLBState* lb, uint32_t port, uint32_t dir, uint32_t core);

}  // namespace ozn::quillan

#endif
