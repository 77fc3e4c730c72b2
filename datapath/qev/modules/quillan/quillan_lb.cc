// The load balancer of a switch: one world that every period measures how
// busy each lcore is and how much each port sends to each other port,
// estimates what each direction of each vNIC costs, groups ports that talk
// to each other and moves directions so that cores stay below their
// threshold and talking ports share a core or at least a node. It also
// picks the first core of a new vNIC and keeps the VMs behind the ports.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "hxk/world.h"
#include "quillan_lb.h"

namespace ozn::quillan {

// A world runs QuillanLBPass once a period. The pass snapshots cycle and packet counters without
// lb->lock, then under it turns their differences into core loads and a demand per vNIC direction,
// links directions by edges, gathers linked ones into groups, sorts these and has
// QuillanLBPlacement choose cores. The moves are copied out, the lock is dropped, and ApplyMoves
// carries them out behind the migration gate. Attach, detach, policy and dump calls work on the
// same state under lb->lock. The world itself frees that state on its way out.
QuillanLBWeights quillanLBWeights = {16, 20, 5, 1, 50, 5, 1, 50};
std::atomic<uint64_t> quillanLBPeriodUs{4000000};

namespace {

// Repeats the start-up values of quillanLBWeights; change both together, or a reset will not
// restore them.
constexpr QuillanLBWeights kDefaultWeights = {16, 20, 5, 1, 50, 5, 1, 50};
// In order: mode, lcoreCapacity, overloadPct, imbalancePct, trafficStability.
// Quillan_StartLoadBalancer and Quillan_LBSetSettings both read by position, so the order must
// match in both.
constexpr uint32_t kDefaults[5] = {2, 100, 70, 10, 900};

inline uint32_t Ctz(uint64_t m) { return static_cast<uint32_t>(__builtin_ctzll(m)); }
inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

bool IsVnic(const QuillanLBState* lb, uint32_t i) { return !(lb->ports[i].flags & kLBUplink); }

// ---- VMs ----

uint32_t Bucket(const QuillanLBState* lb, uint32_t world) {
  uint32_t h = Quillan_Crc32(world, lb->sw ? lb->sw->hashSeed : 0);
  // Folds the upper half of the checksum into the lower and keeps five bits, one of 32 buckets.
  // The seed must not change while VMs are listed, or FindVM would look in the wrong bucket.
  return (h ^ (h >> 16)) & 31u;
}

QuillanLBVM* FindVM(QuillanLBState* lb, uint32_t world) {
  for (QuillanLBVM* v = lb->vmBuckets[Bucket(lb, world)]; v; v = v->next)
    if (v->worldID == world) return v;
  return nullptr;
}

void RefreshVMAffinity(QuillanLBVM* vm) {
  uint64_t mask = 0;
  uint32_t count = 0;
  if (Quillan_GetNUMAMaskByWorldID(vm->worldID, &mask, &count) != HXK_OK) return;
  vm->homeNodes = mask;
  vm->numHomeNodes = static_cast<uint16_t>(count);
}

void UnlinkVM(QuillanLBState* lb, QuillanLBVM* vm) {
  if (vm->prev)
    vm->prev->next = vm->next;
  else
    lb->vmBuckets[Bucket(lb, vm->worldID)] = vm->next;
  if (vm->next) vm->next->prev = vm->prev;
  --lb->numVMs;
}

// ---- edges ----

QuillanLBEdge*& EdgeList(QuillanLBPort& p, bool txSide) { return txSide ? p.txEdges : p.rxEdges; }
uint8_t& EdgeCount(QuillanLBPort& p, bool txSide) { return txSide ? p.numTxEdges : p.numRxEdges; }

// Unlinks the edge and hands it to the caller, who must list it again with PutEdge or free it.
// UpdateEdgePair does this to re-sort an edge after its weight changes.
QuillanLBEdge* TakeEdge(QuillanLBPort& p, bool txSide, uint32_t peer) {
  for (QuillanLBEdge* e = EdgeList(p, txSide); e; e = e->next) {
    if (e->peer != peer) continue;
    if (e->prev)
      e->prev->next = e->next;
    else
      EdgeList(p, txSide) = e->next;
    if (e->next) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
    --EdgeCount(p, txSide);
    return e;
  }
  return nullptr;
}

// By descending weight, after the edges of equal weight.
void PutEdge(QuillanLBPort& p, bool txSide, QuillanLBEdge* e) {
  QuillanLBEdge** link = &EdgeList(p, txSide);
  QuillanLBEdge* prev = nullptr;
  while (*link && (*link)->weight >= e->weight) {
    prev = *link;
    link = &(*link)->next;
  }
  e->next = *link;
  e->prev = prev;
  if (*link) (*link)->prev = e;
  *link = e;
  ++EdgeCount(p, txSide);
}

void FreeEdges(QuillanLBPort& p) {
  for (bool tx : {true, false}) {
    for (QuillanLBEdge* e = EdgeList(p, tx); e;) {
      QuillanLBEdge* n = e->next;
      Quillan_HeapFree(e);
      e = n;
    }
    EdgeList(p, tx) = nullptr;
    EdgeCount(p, tx) = 0;
  }
}

// avg8 is eight times a running average, so each sample counts one eighth: at avg8 80 a sample of
// 18 gives 80 - 10 + 18 = 88 and weight 11. A restart forgets the past and takes the sample as it
// is.
void Sample(QuillanLBEdge* e, uint32_t s, bool restart) {
  if (restart) {
    e->avg8 = 8ull * s;
    e->weight = s;
    return;
  }
  e->avg8 = e->avg8 - e->avg8 / 8 + s;
  if (e->avg8 == 0) e->avg8 = 7;
  e->weight = static_cast<uint32_t>(e->avg8 / 8);
}

// The pair i -> j: i's receive-side edge to j, j's transmit-side edge to i.
HXK_ReturnStatus UpdateEdgePair(QuillanLBState* lb, uint32_t i, uint32_t j, uint64_t traffic, bool restart) {
  QuillanLBPort& a = lb->ports[i];
  QuillanLBPort& b = lb->ports[j];
  bool aUp = a.flags & kLBUplink, bUp = b.flags & kLBUplink;
  // Without a known core there is nothing to cost the traffic against, so the pair's edges stay as
  // they are. BuildAdjacency carries on after this status.
  if ((!aUp && a.curRx == kLBNoCore) || (!bUp && b.curTx == kLBNoCore)) return HXK_NOT_FOUND;
  QuillanLBEdge* ea = TakeEdge(a, false, j);
  QuillanLBEdge* eb = TakeEdge(b, true, i);
  if (ea == nullptr && eb == nullptr && traffic == 0) return HXK_OK;
  auto fresh = [](QuillanLBEdge*& e, uint32_t peer) {
    if (e != nullptr) return true;
    e = static_cast<QuillanLBEdge*>(Quillan_HeapAlign(sizeof(QuillanLBEdge), 8));
    if (e == nullptr) return false;
    *e = QuillanLBEdge{peer, 0, 0, nullptr, nullptr};
    return true;
  };
  // an uplink end carries no edge of its own
  bool wantA = !aUp, wantB = !bUp;
  if (!wantA && ea) {
    Quillan_HeapFree(ea);
    ea = nullptr;
  }
  if (!wantB && eb) {
    Quillan_HeapFree(eb);
    eb = nullptr;
  }
  if ((wantA && !fresh(ea, j)) || (wantB && !fresh(eb, i))) {
    if (ea) Quillan_HeapFree(ea);
    if (eb) Quillan_HeapFree(eb);
    return HXK_NO_MEMORY;
  }
  if (aUp && eb) {
    Sample(eb, QuillanLBCalculateCPUPct(lb, b.curTx, 2 * traffic), restart);
  } else if (bUp && ea) {
    Sample(ea, QuillanLBCalculateCPUPct(lb, a.curRx, 2 * traffic), restart);
  } else if (ea && eb) {
    if (a.curRx == b.curTx) {
      // One core does both halves, so the cost is worked out once for twice the packets and split,
      // rounding up: 5 percent becomes 3 on each edge.
      uint32_t s = (QuillanLBCalculateCPUPct(lb, a.curRx, 2 * traffic) + 1) / 2;
      Sample(ea, s, restart);
      Sample(eb, s, restart);
    } else {
      Sample(ea, QuillanLBCalculateCPUPct(lb, a.curRx, traffic), restart);
      Sample(eb, QuillanLBCalculateCPUPct(lb, b.curTx, traffic), restart);
    }
  }
  // An edge to another vNIC marks the port as split, which later keeps BuildAdjacency from tying
  // the port's own two directions together. Edges of weight 0 are freed, and their average is lost
  // with them.
  bool distinct = i != j && !aUp && !bUp;
  if (ea) {
    if (ea->weight == 0) {
      Quillan_HeapFree(ea);
    } else {
      PutEdge(a, false, ea);
      if (distinct) a.flags |= kLBSplit;
    }
  }
  if (eb) {
    if (eb->weight == 0) {
      Quillan_HeapFree(eb);
    } else {
      PutEdge(b, true, eb);
      if (distinct) b.flags |= kLBSplit;
    }
  }
  return HXK_OK;
}

void RemovePair(QuillanLBState* lb, uint32_t i, uint32_t j) {
  if (QuillanLBEdge* e = TakeEdge(lb->ports[i], false, j)) Quillan_HeapFree(e);
  if (QuillanLBEdge* e = TakeEdge(lb->ports[j], true, i)) Quillan_HeapFree(e);
}

void FreeGroups(QuillanLBState* lb) {
  for (uint32_t g = 0; g < lb->numGroups; ++g) Quillan_HeapFree(lb->groups[g]);
  lb->numGroups = 0;
  for (QuillanLBPort& p : lb->ports) p.txGroup = p.rxGroup = nullptr;
}

// Frees what the state owns but not the state itself, which the callers free. During start-up it
// can run before lb->sw is set, hence the test at the end.
void CleanupLBStruct(QuillanLBState* lb) {
  for (uint32_t n = 0; n < 64; ++n) {
    Quillan_HeapFree(lb->nodes[n]);
    lb->nodes[n] = nullptr;
  }
  for (QuillanLBPort& p : lb->ports) {
    FreeEdges(p);
    Quillan_HeapFree(p.tx);
    Quillan_HeapFree(p.rx);
    p.tx = p.rx = nullptr;
  }
  FreeGroups(lb);
  for (QuillanLBVM*& b : lb->vmBuckets) {
    for (QuillanLBVM* v = b; v;) {
      QuillanLBVM* n = v->next;
      Quillan_HeapFree(v);
      v = n;
    }
    b = nullptr;
  }
  if (lb->lock) Quillan_DestroyLock(&lb->lock);
  if (lb->sw) lb->sw->lb = nullptr;
}

void FreeState(QuillanLBState* lb) {
  CleanupLBStruct(lb);
  Quillan_HeapFree(lb);
}

void ResetVertices(QuillanLBState* lb) {
  for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
    QuillanLBPort& p = lb->ports[i];
    FreeEdges(p);
    p.index = static_cast<uint8_t>(i);
    p.flags &= kLBDevAffinity;
    p.curRx = p.curTx = p.newRx = p.newTx = kLBNoCore;
  }
}

// ---- the pass ----

void SnapSwitchStats(QuillanLBState* lb) {
  QuillanSwitch* sw = lb->sw;
  for (uint32_t n = 0; n < lb->numNodes; ++n)
    if (lb->nodes[n]) {
      lb->nodes[n]->coreMask = 0;
      lb->nodes[n]->active = lb->nodes[n]->spare = lb->nodes[n]->share = 0;
    }
  hxk_SpinlockLock(sw->lock);
  if (sw->activePortMask[0] != lb->activePorts[0] || sw->activePortMask[1] != lb->activePorts[1])
    lb->topologyChanged = 1;
  lb->activePorts[0] = sw->activePortMask[0];
  lb->activePorts[1] = sw->activePortMask[1];
  lb->placementChanged = 0;
  lb->numPorts = 0;
  for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
    QuillanPort& port = sw->ports[i];
    if (port.state != PORT_ENABLED || port.kind == 0) continue;
    lb->portList[lb->numPorts++] = static_cast<uint8_t>(i);
    QuillanLBPort& v = lb->ports[i];
    if (port.kind == QUILLAN_PORT_UPLINK) {
      v.flags |= kLBUplink;
      continue;
    }
    v.flags &= static_cast<uint8_t>(~kLBUplink);
    rte_port_qlm q{};
    uint32_t tx = kLBNoCore, rx = kLBNoCore;
    port.writerOps->f_qlm_get(port.writer, &q);
    if (q.n > 0) tx = q.lcore[0];
    q = rte_port_qlm{};
    port.readerOps->f_qlm_get(port.reader, &q);
    if (q.n > 0) rx = q.lcore[0];
    if (tx >= kLBMaxCores) tx = kLBNoCore;
    if (rx >= kLBMaxCores) rx = kLBNoCore;
    if (tx != v.curTx || rx != v.curRx) lb->placementChanged = 1;
    v.curTx = tx;
    v.curRx = rx;
  }
  hxk_SpinlockUnlock(sw->lock);
  lb->bufIndex ^= 1u;
  uint64_t (*cur)[kLBMaxPorts] = lb->traffic[lb->bufIndex];
  Quillan_FastpathReadLock();
  lb->coreMask = sw->fastpathMask;
  bool first = true;
  for (uint64_t m = lb->coreMask; m; m &= m - 1) {
    uint32_t c = Ctz(m);
    QuillanFastpath* fp = sw->fastpaths[c];
    QuillanLBCore& rec = lb->cores[c];
    // The last readings become the baseline before new ones arrive, so [1] - [0] covers one
    // interval. If the fast path is missing, both stay equal and the core counts as having run no
    // cycles.
    rec.busy[0] = rec.busy[1];
    rec.total[0] = rec.total[1];
    rec.pkts[0] = rec.pkts[1];
    rec.node = Quillan_LcoreNodeIndex(c);
    if (fp == nullptr) continue;
    rec.busy[1] = fp->busyCycles;
    rec.total[1] = fp->totalCycles;
    rec.pkts[1] = fp->processedPkts;
    if (first) {
      std::memcpy(cur, fp->matrix, sizeof fp->matrix);
      first = false;
    } else {
      for (uint32_t a = 0; a < lb->numPorts; ++a)
        for (uint32_t b = 0; b < lb->numPorts; ++b) {
          uint32_t i = lb->portList[a], j = lb->portList[b];
          cur[i][j] += fp->matrix[i][j];
        }
    }
  }
  Quillan_FastpathReadUnlock();
  if (first) std::memset(cur, 0, sizeof lb->traffic[0]);
  for (uint64_t m = lb->coreMask; m; m &= m - 1) {
    uint32_t c = Ctz(m);
    uint32_t n = lb->cores[c].node;
    if (n < lb->numNodes && lb->nodes[n]) lb->nodes[n]->coreMask |= 1ull << c;
  }
}

// Works on the interval between two snapshots: 1,500,000 busy of 2,000,000 cycles is a load of 75,
// which exceeds an overloadPct of 70 and marks the core's whole node as overloaded. No cycles give
// 0; more busy than total cycles give 100.
void CoreLoads(QuillanLBState* lb) {
  lb->overloadedNodes = 0;
  for (uint64_t m = lb->coreMask; m; m &= m - 1) {
    QuillanLBCore& c = lb->cores[Ctz(m)];
    c.dirs = 0;
    uint64_t T = c.total[1] - c.total[0], B = c.busy[1] - c.busy[0];
    c.saturated = T != 0 && B <= T && T - B <= 1023;
    c.load = static_cast<uint16_t>(T == 0 ? 0 : (B > T ? 100 : B * 100 / T));
    if (c.load > lb->overloadPct) lb->overloadedNodes |= 1ull << (c.node & 63);
  }
}

// What port i sent to port j counts for i's receive side and j's transmit side. Uplink traffic
// weighs double: if above kLBEdgeThreshold, 10,000 packets to an uplink add 20,000 to i's rx,
// while 10,000 to another vNIC add 10,000 at each end.
void UpdateSwitchStats(QuillanLBState* lb) {
  const auto& cur = lb->traffic[lb->bufIndex];
  const auto& prev = lb->traffic[lb->bufIndex ^ 1u];
  for (uint32_t a = 0; a < lb->numPorts; ++a)
    for (uint32_t b = 0; b < lb->numPorts; ++b) {
      uint32_t i = lb->portList[a], j = lb->portList[b];
      if (i == j) continue;
      uint64_t d = cur[i][j] - prev[i][j];
      if (d <= kLBEdgeThreshold) {
        lb->pairTraffic[i][j] = 0;
        continue;
      }
      lb->pairTraffic[i][j] = d;
      bool iv = IsVnic(lb, i), jv = IsVnic(lb, j);
      if (!iv && !jv) {
        QLOG("uplink %d to uplink %d traffic observed\n", i, j);
      } else if (iv && !jv) {
        lb->ports[i].rx->uplinkPkts += d;
        lb->ports[i].rx->weighted += 2 * d;
      } else if (!iv && jv) {
        lb->ports[j].tx->uplinkPkts += d;
        lb->ports[j].tx->weighted += 2 * d;
      } else {
        lb->ports[i].rx->vnicPkts += d;
        lb->ports[i].rx->weighted += d;
        lb->ports[j].tx->vnicPkts += d;
        lb->ports[j].tx->weighted += d;
      }
    }
}

bool HomeOverloaded(const QuillanLBState* lb, const QuillanLBPort& p) {
  return p.vm == nullptr || (p.vm->homeNodes & lb->overloadedNodes) != 0;
}

// With trafficStability 900, a direction has changed when it is more than (1000 - 900) * 8000 =
// 800,000 from its average, and only then does the average move, halfway. From 0, a steady
// 2,000,000 is reported twice, as the average goes to 1,000,000 and 1,500,000, and then counts as
// normal. The directions per core counted here are needed by EligibleCores.
bool TrafficChange(QuillanLBState* lb) {
  uint64_t X = static_cast<uint64_t>(1000 - lb->trafficStability) * 8000;
  bool changed = false;
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    QuillanLBPort& p = lb->ports[lb->portList[a]];
    if (p.flags & kLBUplink) continue;
    if (p.curRx < kLBMaxCores) ++lb->cores[p.curRx].dirs;
    if (p.curTx < kLBMaxCores) ++lb->cores[p.curTx].dirs;
    p.flags &= static_cast<uint8_t>(~kLBTrafficChanged);
    if (!lb->placementChanged) {
      for (QuillanLBDir* d : {p.tx, p.rx}) {
        uint64_t diff = d->weighted > d->weightedAvg ? d->weighted - d->weightedAvg : d->weightedAvg - d->weighted;
        if (diff > X) {
          d->weightedAvg = (d->weighted + d->weightedAvg) / 2;
          p.flags |= kLBTrafficChanged;
          changed = true;
        }
      }
    }
    if (lb->mode == 2) {
      p.flags &= static_cast<uint8_t>(~kLBSplit);
    } else if (HomeOverloaded(lb, p)) {
      p.flags |= kLBSplit;
    } else if ((p.flags & kLBSplit) && (p.flags & kLBTrafficChanged)) {
      p.flags &= static_cast<uint8_t>(~kLBSplit);
    }
  }
  return changed;
}

// Only mode 1 with steady traffic narrows the mask. A node is left out when a core is over
// overloadPct yet all are about equally busy, as moves among them would gain little. A saturated
// core cannot show how much more work waits, so its directions add to its load: with imbalancePct
// 10, load 99 and 8 directions count as 99 + 5 = 104, and a neighbour at 94 makes the node
// eligible.
void EligibleCores(QuillanLBState* lb, bool trafficChanged) {
  lb->eligibleCores = ~0ull;
  if (lb->mode != 1 || trafficChanged) return;
  uint64_t eligible = 0;
  for (uint32_t n = 0; n < lb->numNodes; ++n) {
    if (lb->nodes[n] == nullptr) continue;
    uint64_t cores = lb->nodes[n]->coreMask & lb->coreMask;
    if (cores == 0) continue;
    uint32_t hi = 0, lo = ~0u;
    for (uint64_t m = cores; m; m &= m - 1) {
      const QuillanLBCore& c = lb->cores[Ctz(m)];
      uint32_t adj = c.load;
      if (c.saturated && c.dirs > 0) adj += std::min<uint32_t>(c.dirs - 1u, lb->imbalancePct / 2);
      hi = std::max(hi, adj);
      lo = std::min(lo, adj);
    }
    if (hi <= lb->overloadPct || hi - lo >= lb->imbalancePct) eligible |= cores;
  }
  lb->eligibleCores = eligible;
}

// Estimates the percentage of a core each direction needs, smoothed as in Sample unless the
// traffic has just changed. An average that falls to 0 is held at 7, so the next sample of 1
// already gives 8 and a demand of 1. Directions that together exceed overloadPct, say 40 + 35
// against 70, mark the port as split.
void Demands(QuillanLBState* lb) {
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    QuillanLBPort& p = lb->ports[lb->portList[a]];
    if (p.flags & kLBUplink) continue;
    for (uint32_t dir : {1u, 0u}) {
      QuillanLBDir* d = dir == 1 ? p.tx : p.rx;
      uint32_t core = dir == 1 ? p.curTx : p.curRx;
      // The cores were just re-read, but the interval's packets may have been handled on the old
      // ones, so the past average serves instead.
      if (lb->placementChanged) {
        d->demand = static_cast<uint32_t>(d->avg8 / 8);
        continue;
      }
      if (core >= kLBMaxCores) {
        d->demand = 0;
        continue;
      }
      uint32_t s = QuillanLBCalculateCPUPct(lb, core, d->weighted);
      if (p.flags & kLBTrafficChanged) {
        d->avg8 = 8ull * s;
        d->demand = s;
      } else {
        d->avg8 = d->avg8 - d->avg8 / 8 + s;
        if (d->avg8 == 0) d->avg8 = 7;
        d->demand = static_cast<uint32_t>(d->avg8 / 8);
      }
    }
    if (p.tx->demand + p.rx->demand > lb->overloadPct) p.flags |= kLBSplit;
  }
}

// In mode 2 each active direction gets an equal share of its node instead of a measured demand.
// Seven active on three cores make at most 3 per core, so capacity 100 gives a share of 33 and a
// spare of (9 - 7) * 33 = 66. The loops cannot be merged: all directions must be counted before a
// share is known, and until then demand is just a mark of 1 or 0.
void Shares(QuillanLBState* lb) {
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    QuillanLBPort& p = lb->ports[lb->portList[a]];
    if (p.flags & kLBUplink) continue;
    for (uint32_t dir : {1u, 0u}) {
      QuillanLBDir* d = dir == 1 ? p.tx : p.rx;
      uint32_t core = dir == 1 ? p.curTx : p.curRx;
      bool active = lb->trafficStability == 0 || (d->demand != 0 && d->weighted > 8000);
      d->demand = active ? 1 : 0;
      uint32_t n = core < kLBMaxCores ? lb->cores[core].node : 0;
      if (active && n < lb->numNodes && lb->nodes[n]) ++lb->nodes[n]->active;
    }
  }
  for (uint32_t n = 0; n < lb->numNodes; ++n) {
    QuillanLBNode* node = lb->nodes[n];
    if (node == nullptr) continue;
    uint32_t k = static_cast<uint32_t>(__builtin_popcountll(node->coreMask & lb->coreMask));
    node->share = node->spare = 0;
    // Directions counted on a node without switch cores (those without a
    // core count on node 0) get no share: nothing to divide by.
    if (node->active == 0 || k == 0) continue;
    uint32_t per = (node->active + k - 1) / k;
    node->share = lb->lcoreCapacity / per;
    node->spare = (per * k - node->active) * node->share;
  }
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    QuillanLBPort& p = lb->ports[lb->portList[a]];
    if (p.flags & kLBUplink) continue;
    for (uint32_t dir : {1u, 0u}) {
      QuillanLBDir* d = dir == 1 ? p.tx : p.rx;
      if (d->demand == 0) continue;
      uint32_t core = dir == 1 ? p.curTx : p.curRx;
      uint32_t n = core < kLBMaxCores ? lb->cores[core].node : 0;
      d->demand = n < lb->numNodes && lb->nodes[n] ? lb->nodes[n]->share : 0;
    }
  }
}

// Clears the visited marks, without which ExploreNeighbors would skip ports. Configured policies
// become effective here, so a change by Quillan_SetLBPolicyOnPort shows from the next full pass.
void ResetPassVertices(QuillanLBState* lb) {
  for (QuillanLBPort& p : lb->ports) {
    p.flags &= kLBUplink | kLBTrafficChanged | kLBSplit | kLBDevAffinity;
    LBSetPlaceState(p, 0, kLBNotPlaced);
    p.txGroup = p.rxGroup = nullptr;
    p.newRx = p.newTx = kLBNoCore;
    LBSetEffPolicy(p, 1, LBCfgPolicy(p, 1));
    LBSetEffPolicy(p, 0, LBCfgPolicy(p, 0));
  }
}

bool Enabled(const QuillanLBState* lb, uint32_t i) { return LBBit(lb->activePorts, i); }

// Also removes the edges that active ports hold to inactive ones, since detaching a port frees
// only its own lists.
void PruneTopology(QuillanLBState* lb) {
  for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
    QuillanLBPort& p = lb->ports[i];
    if (!Enabled(lb, i)) {
      FreeEdges(p);
      for (uint32_t j = 0; j < kLBMaxPorts; ++j) lb->pairTraffic[i][j] = lb->pairTraffic[j][i] = 0;
      continue;
    }
    for (bool tx : {true, false}) {
      for (QuillanLBEdge* e = EdgeList(p, tx); e;) {
        QuillanLBEdge* n = e->next;
        if (!Enabled(lb, e->peer)) {
          Quillan_HeapFree(TakeEdge(p, tx, e->peer));
        }
        e = n;
      }
    }
  }
  lb->topologyChanged = 0;
}

bool SameVM(const QuillanLBPort& a, const QuillanLBPort& b) { return a.vm != nullptr && a.vm == b.vm; }

void BuildAdjacency(QuillanLBState* lb) {
  // Pairs come first and each port's edge to itself second, because the split flags set by the
  // pairs decide the second part. When memory runs out both loops stop, and the pass goes on with
  // the edges it has.
  bool stop = false;
  for (uint32_t a = 0; a < lb->numPorts && !stop; ++a)
    for (uint32_t b = 0; b < lb->numPorts && !stop; ++b) {
      uint32_t i = lb->portList[a], j = lb->portList[b];
      if (i == j) continue;
      QuillanLBPort& pi = lb->ports[i];
      QuillanLBPort& pj = lb->ports[j];
      if ((pi.flags & kLBUplink) && (pj.flags & kLBUplink)) {
        RemovePair(lb, i, j);
        continue;
      }
      // An edge would draw two ports together although their VMs have no home node in common, so
      // there is none when either direction of i is placed by load.
      if ((LBEffPolicy(pi, 0) == kLBByLoad || LBEffPolicy(pi, 1) == kLBByLoad) && pi.vm && pj.vm &&
          (pi.vm->homeNodes & pj.vm->homeNodes) == 0) {
        RemovePair(lb, i, j);
        continue;
      }
      HXK_ReturnStatus st;
      // In mode 2, ports of one VM are linked by this interval's traffic alone. With
      // trafficStability 0, other pairs get a restart with no traffic, which gives weight 0, and
      // such edges are freed. The remaining cases are smoothed.
      if (lb->mode == 2 && SameVM(pi, pj))
        st = UpdateEdgePair(lb, i, j, lb->pairTraffic[i][j], true);
      else if (lb->mode == 2 && lb->trafficStability == 0)
        st = UpdateEdgePair(lb, i, j, 0, true);
      else
        st = UpdateEdgePair(lb, i, j, lb->pairTraffic[i][j], false);
      if (st == HXK_NO_MEMORY) {
        QLOG("No memory for Edge(%u %u)\n", i, j);
        stop = true;
      }
    }
  for (uint32_t a = 0; a < lb->numPorts && !stop; ++a) {
    uint32_t i = lb->portList[a];
    QuillanLBPort& p = lb->ports[i];
    if (p.flags & kLBUplink) continue;
    uint64_t t = std::min(p.tx->weighted, p.rx->weighted);
    uint64_t traffic;
    // The edge from a port to itself keeps its two directions in one group. A split port gets
    // traffic 0, which removes that edge. In mode 1 an idle port gets a token demand and traffic
    // of 1, so that it still forms a group in one piece.
    if (p.flags & kLBSplit) {
      traffic = 0;
    } else if (lb->mode == 1) {
      if (t > kLBEdgeThreshold) {
        traffic = t;
      } else if (p.tx->demand != 0 || p.rx->demand != 0) {
        traffic = 0;
      } else {
        p.tx->demand = p.rx->demand = 1;
        traffic = 1;
      }
    } else {
      traffic = t > kLBEdgeThreshold || p.tx->demand != 0 || p.rx->demand != 0 ? 1 : 0;
    }
    if (UpdateEdgePair(lb, i, i, traffic, true) == HXK_NO_MEMORY) {
      QLOG("No memory for Edge(%u %u)\n", i, i);
      stop = true;
    }
  }
  // In mode 2 the direction's share is then divided evenly over its edges: a demand of 33 with 3
  // edges gives 11 each. Equal weights keep the lists in order.
  if (lb->mode != 2) return;
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    QuillanLBPort& p = lb->ports[lb->portList[a]];
    for (bool tx : {true, false}) {
      QuillanLBDir* d = tx ? p.tx : p.rx;
      uint32_t n = EdgeCount(p, tx);
      if (d == nullptr || n == 0) continue;
      for (QuillanLBEdge* e = EdgeList(p, tx); e; e = e->next) e->weight = d->demand / n;
    }
  }
}

// Walks breadth first over pairs of port and side. A transmit side leads to its peers' receive
// sides and the other way round, so a port's two sides meet only through its edge to itself or a
// longer chain. Sides are marked when queued, so none is queued twice. head and tail only grow:
// their difference is the fill level, and modulo 256 gives the slot.
void ExploreNeighbors(QuillanLBState* lb, QuillanLBGroup* g, uint32_t start, uint32_t side) {
  uint32_t head = 0, tail = 0;
  lb->bfsQueue[tail++] = {static_cast<uint8_t>(start), static_cast<uint8_t>(side)};
  lb->ports[start].flags |= side == 1 ? kLBTxVisited : kLBRxVisited;
  while (head != tail) {
    auto [port, s] = lb->bfsQueue[head++ % 256];
    QuillanLBPort& p = lb->ports[port];
    LBSetBit(s == 1 ? g->txMembers : g->rxMembers, port);
    (s == 1 ? p.txGroup : p.rxGroup) = g;
    // An uplink joins the group but leads no further; otherwise it would merge the vNICs that talk
    // to the network into one group.
    if (p.flags & kLBUplink) continue;
    uint8_t peerVisit = s == 1 ? kLBRxVisited : kLBTxVisited;
    for (QuillanLBEdge* e = s == 1 ? p.txEdges : p.rxEdges; e; e = e->next) {
      if (e->peer == port) g->bothSides = 1;
      QuillanLBPort& q = lb->ports[e->peer];
      if ((q.flags & peerVisit) || tail - head >= 256) continue;
      q.flags |= peerVisit;
      lb->bfsQueue[tail++ % 256] = {static_cast<uint8_t>(e->peer), static_cast<uint8_t>(s == 1 ? 0 : 1)};
    }
  }
}

// Each unvisited direction with demand starts a group; one without demand comes in only through an
// edge. When memory runs out all groups are dropped, and the pass goes on but finds no moves. The
// demand is capped at 65535 to fit its 16 bits.
bool Groups(QuillanLBState* lb) {
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    uint32_t i = lb->portList[a];
    QuillanLBPort& p = lb->ports[i];
    if (p.flags & kLBUplink) continue;
    for (uint32_t side : {1u, 0u}) {
      uint8_t visit = side == 1 ? kLBTxVisited : kLBRxVisited;
      QuillanLBDir* d = side == 1 ? p.tx : p.rx;
      if ((p.flags & visit) || d->demand == 0 || lb->numGroups >= 128) continue;
      auto* g = static_cast<QuillanLBGroup*>(Quillan_HeapAlign(sizeof(QuillanLBGroup), 64));
      if (g == nullptr) {
        FreeGroups(lb);
        return false;
      }
      std::memset(static_cast<void*>(g), 0, sizeof *g);
      g->lb = lb;
      lb->groups[lb->numGroups++] = g;
      ExploreNeighbors(lb, g, i, side);
    }
  }
  for (uint32_t gi = 0; gi < lb->numGroups; ++gi) {
    QuillanLBGroup* g = lb->groups[gi];
    uint32_t members = 0, demand = 0;
    for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
      QuillanLBPort& p = lb->ports[i];
      if (LBBit(g->txMembers, i)) {
        ++members;
        if (p.tx) demand += p.tx->demand;
      }
      if (LBBit(g->rxMembers, i)) {
        ++members;
        if (p.rx) demand += p.rx->demand;
      }
    }
    g->members = static_cast<uint16_t>(members);
    g->demand = static_cast<uint16_t>(std::min<uint32_t>(demand, 0xFFFF));
  }
  return true;
}

// Larger demand first, then groups without bothSides, then by member masks. Two groups share no
// direction, so their masks differ and settle every tie, and the same groups sort the same way
// each pass.
bool GroupBefore(const QuillanLBGroup* a, const QuillanLBGroup* b) {
  if (a->demand != b->demand) return a->demand > b->demand;
  if (a->bothSides != b->bothSides) return !a->bothSides;
  const uint64_t wa[4] = {a->txMembers[0], a->txMembers[1], a->rxMembers[0], a->rxMembers[1]};
  const uint64_t wb[4] = {b->txMembers[0], b->txMembers[1], b->rxMembers[0], b->rxMembers[1]};
  for (int k = 0; k < 4; ++k)
    if (wa[k] != wb[k]) return wa[k] > wb[k];
  return false;
}

void SortGroups(QuillanLBState* lb) {
  for (uint32_t i = 1; i < lb->numGroups; ++i)
    for (uint32_t k = i; k > 0 && GroupBefore(lb->groups[k], lb->groups[k - 1]); --k)
      std::swap(lb->groups[k], lb->groups[k - 1]);
}

// Runs before QuillanLBPlacement, so that directions fixed by the user are already marked as
// placed on their current cores when the rest are dealt with.
void PinUserPlaced(QuillanLBState* lb) {
  for (uint32_t gi = 0; gi < lb->numGroups; ++gi) {
    QuillanLBGroup* g = lb->groups[gi];
    for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
      QuillanLBPort& p = lb->ports[i];
      if (p.flags & kLBUplink) continue;
      if (LBBit(g->txMembers, i) && LBEffPolicy(p, 1) == kLBByUser && p.curTx != kLBNoCore) {
        LBSetBit(g->txPlaced, i);
        QuillanLBUpdatePortPlaced(lb, i, 1, p.curTx);
      }
      if (LBBit(g->rxMembers, i) && LBEffPolicy(p, 0) == kLBByUser && p.curRx != kLBNoCore) {
        LBSetBit(g->rxPlaced, i);
        QuillanLBUpdatePortPlaced(lb, i, 0, p.curRx);
      }
    }
  }
}

struct Move {
  uint8_t port, dir;
  uint32_t core;
};

// The moves the placement chose, collected under `lock`.
uint32_t CollectMoves(QuillanLBState* lb, Move* moves) {
  uint32_t n = 0;
  for (uint32_t gi = 0; gi < lb->numGroups; ++gi) {
    QuillanLBGroup* g = lb->groups[gi];
    for (uint32_t dir : {1u, 0u})
      for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
        QuillanLBPort& p = lb->ports[i];
        if (!LBBit(dir == 1 ? g->txMembers : g->rxMembers, i) || (p.flags & kLBUplink)) continue;
        uint32_t nc = dir == 1 ? p.newTx : p.newRx, cc = dir == 1 ? p.curTx : p.curRx;
        if (nc >= kLBMaxCores || LBEffPolicy(p, dir) == kLBByUser || LBPlaceState(p, dir) == kLBNotPlaced ||
            nc == cc)
          continue;
        moves[n++] = Move{static_cast<uint8_t>(i), static_cast<uint8_t>(dir), nc};
      }
  }
  return n;
}

// The write lock is taken anew for each move, so that it is held only briefly. One commit at the
// end covers the whole batch, even an empty one.
void ApplyMoves(QuillanSwitch* sw, const Move* moves, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    Quillan_FastpathWriteLock();
    QuillanPort* port = &sw->ports[moves[k].port];
    QuillanFastpath* fp = Quillan_FastpathOf(sw, moves[k].core);
    // the port may have left since the pass looked at it
    bool txMoved = false;
    if (fp != nullptr && port->state == PORT_ENABLED && port->kind != QUILLAN_PORT_UPLINK) {
      if (moves[k].dir == 1) {
        port->writerOps->f_migrate_set(port->writer, fp, 0, moves[k].core);
        txMoved = true;
      } else {
        port->readerOps->f_migrate_set(port->reader, fp, 0, moves[k].core);
      }
    }
    Quillan_FastpathWriteUnlock();
    // what the network sends to the port arrives where it is now sent from
    if (txMoved) (void)Quillan_TesQPortMigrate(sw, moves[k].port, moves[k].core, false);
  }
  (void)Quillan_TesQPortMigrateCommit(sw);
}

}  // namespace

// Charges the traffic its part of the core's busy time, rounded up. With 1,024,000 cycles, 512,000
// of them busy, and 10,000 packets handled, 2,500 packets cost 2500 * 500 * 100 / (1000 * 10000) =
// 12.5, so 13. Traffic above the packets handled is cut to that number. Any traffic costs at least
// 1 if the core ran, which the token traffic of 1 in BuildAdjacency relies on.
uint32_t QuillanLBCalculateCPUPct(const QuillanLBState* lb, uint32_t core, uint64_t traffic) {
  if (core >= kLBMaxCores) return 0;
  const QuillanLBCore& c = lb->cores[core];
  uint64_t dT = c.total[1] - c.total[0], dB = c.busy[1] - c.busy[0], P = c.pkts[1] - c.pkts[0];
  uint64_t T = CeilDiv(dT, 1024), K = CeilDiv(dB, 1024);
  if (T == 0 || traffic == 0) return 0;
  if (dB == 0 || P == 0) return 1;
  // in floating point: the product overflows 64 bits for long periods
  long double v = static_cast<long double>(std::min(P, traffic)) * K * 100 / (static_cast<long double>(T) * P);
  auto r = static_cast<uint64_t>(v);
  if (static_cast<long double>(r) < v) ++r;
  return static_cast<uint32_t>(std::min<uint64_t>(r, 100));
}

// lb->lock is not held around SnapSwitchStats, which takes the switch lock and the fast path read
// lock itself. The order of steps matters: loads and weights feed TrafficChange, its result feeds
// EligibleCores and Demands, and demands are needed for edges and groups.
void QuillanLBPass(QuillanSwitch* sw) {
  QuillanLBState* lb = sw->lb;
  hxk_SpinlockLock(lb->lock);
  uint32_t mode = lb->mode;
  if (mode == 0) {
    if (lb->running) {
      std::memset(lb->coreUsage, 0, sizeof lb->coreUsage);
      lb->running = 0;
      lb->placementChanged = 0;
    }
    hxk_SpinlockUnlock(lb->lock);
    return;
  }
  bool baseline = !lb->running;
  hxk_SpinlockUnlock(lb->lock);
  if (baseline) {
    // Balancing resumes after mode 0, so the old readings are out of date. An extra snapshot sets
    // a new baseline, and topologyChanged has old edges checked against the active ports.
    lb->bufIndex = 1;  // the snapshot flips to buffer 0
    SnapSwitchStats(lb);
    hxk_SpinlockLock(lb->lock);
    lb->running = 1;
    lb->topologyChanged = 1;
    lb->placementChanged = 0;
    hxk_SpinlockUnlock(lb->lock);
  }
  if (__builtin_popcountll(sw->fastpathMask) <= 1) {
    // With one core there is nothing to balance, but the counters are still read so that a later
    // pass measures one interval and not all the time since.
    if (sw->fastpathMask != 0) SnapSwitchStats(lb);
    (void)Quillan_TesQPortMigrateCommit(sw);
    return;
  }
  SnapSwitchStats(lb);
  hxk_SpinlockLock(lb->lock);
  for (QuillanLBVM* b : lb->vmBuckets)
    for (QuillanLBVM* v = b; v; v = v->next) RefreshVMAffinity(v);
  if (lb->mode == 0) {
    hxk_SpinlockUnlock(lb->lock);
    return;
  }
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    QuillanLBPort& p = lb->ports[lb->portList[a]];
    if (p.flags & kLBUplink) continue;
    // The steps below dereference both records, so the whole pass is put off while an enabled vNIC
    // lacks one.
    if (p.tx == nullptr || p.rx == nullptr) {
      hxk_SpinlockUnlock(lb->lock);
      return;
    }
    // Looked up anew each pass, as detaching the last port of a VM frees its record.
    p.vm = p.worldID ? FindVM(lb, p.worldID) : nullptr;
    for (QuillanLBDir* d : {p.tx, p.rx}) d->uplinkPkts = d->vnicPkts = d->weighted = d->demand = 0;
  }
  CoreLoads(lb);
  UpdateSwitchStats(lb);
  bool changed = TrafficChange(lb);
  EligibleCores(lb, changed);
  Demands(lb);
  if (lb->mode == 2) Shares(lb);
  ResetPassVertices(lb);
  if (lb->topologyChanged) PruneTopology(lb);
  FreeGroups(lb);
  BuildAdjacency(lb);
  Groups(lb);
  std::memset(lb->coreUsage, 0, sizeof lb->coreUsage);
  std::memset(lb->rxPortsOnCore, 0, sizeof lb->rxPortsOnCore);
  std::memset(lb->txPortsOnCore, 0, sizeof lb->txPortsOnCore);
  SortGroups(lb);
  PinUserPlaced(lb);
  QuillanLBPlacement(lb);
  // Copied out so that lb->lock is not held while the gate and the fast path write lock are taken.
  // Ports can change in between, so ApplyMoves checks each one again.
  Move moves[2 * kLBMaxPorts];
  uint32_t n = CollectMoves(lb, moves);
  hxk_SpinlockUnlock(lb->lock);
  // Taking the gate fails only when the world is dying; then nothing is
  // moved and no gate is released.
  if (Quillan_PortMigrateStart(sw) != HXK_OK) return;
  ApplyMoves(sw, moves, n);
  Quillan_PortMigrateEnd(sw);
}

namespace {

// Sleeps through SW_INIT, then runs one pass per period until the switch is being deleted or the
// world is told to die. Each way out frees the state and then ends the world; nothing may touch lb
// in between.
void LBMain(void* data) {
  auto* sw = static_cast<QuillanSwitch*>(data);
  QuillanLBState* lb = sw->lb;
  for (;;) {
    uint32_t s = sw->state.load();
    if (s != SW_INIT) break;
    if (hxk_WorldSleep(10000) == HXK_DEATH_PENDING) {
      FreeState(lb);
      hxk_WorldExit(HXK_DEATH_PENDING);
    }
  }
  if (sw->state.load() != SW_ACTIVE) {
    FreeState(lb);
    hxk_WorldExit(HXK_OK);
  }
  hxk_SpinlockLock(lb->lock);
  lb->running = 1;
  ResetVertices(lb);
  hxk_SpinlockUnlock(lb->lock);
  for (;;) {
    if (sw->state.load() == SW_DELETING) break;
    QuillanLBPass(sw);
    if (hxk_WorldSleep(quillanLBPeriodUs.load()) == HXK_DEATH_PENDING) {
      QLOG("Exiting QuillanLBMain, clean up data structure...\n");
      FreeState(lb);
      hxk_WorldExit(HXK_DEATH_PENDING);
    }
  }
  FreeState(lb);
  hxk_WorldExit(HXK_OK);
}

}  // namespace

// Until hxk_WorldCreate succeeds, each failure exit frees the state; from then on the world owns
// it. sw->lb is set before that call because LBMain reads it first thing.
HXK_ReturnStatus Quillan_StartLoadBalancer(QuillanSwitch* sw) {
  char name[64];
  std::snprintf(name, sizeof name, "Quillan-loadbalancer-%u", sw->swID);
  auto* lb = static_cast<QuillanLBState*>(Quillan_HeapAlign(sizeof(QuillanLBState), 64));
  if (lb == nullptr) return HXK_NO_MEMORY;
  std::memset(static_cast<void*>(lb), 0, sizeof *lb);
  HXK_ReturnStatus st = Quillan_CreateLock("quillanLBLock", 4104, HXK_SPINLOCK, &lb->lock);
  if (st != HXK_OK) {
    QLOG("Fail to create lb lock, status: %x\n", st);
    QLOG("Fail to initialize LB structure, status: %x\n", st);
    Quillan_HeapFree(lb);
    return st;
  }
  lb->numNodes = std::min<uint32_t>(Quillan_NumNodes(), 64);
  for (uint32_t n = 0; n < lb->numNodes; ++n) {
    lb->nodes[n] = static_cast<QuillanLBNode*>(Quillan_HeapAlign(sizeof(QuillanLBNode), 8));
    if (lb->nodes[n] == nullptr) {
      CleanupLBStruct(lb);
      Quillan_HeapFree(lb);
      return HXK_NO_MEMORY;
    }
    *lb->nodes[n] = QuillanLBNode{};
  }
  for (uint32_t c = 0; c < kLBMaxCores; ++c) lb->cores[c].core = static_cast<uint16_t>(c);
  for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
    lb->ports[i].index = static_cast<uint8_t>(i);
    lb->ports[i].curRx = lb->ports[i].curTx = lb->ports[i].newRx = lb->ports[i].newTx = kLBNoCore;
  }
  lb->mode = kDefaults[0];
  lb->lcoreCapacity = kDefaults[1];
  lb->overloadPct = kDefaults[2];
  lb->imbalancePct = kDefaults[3];
  lb->trafficStability = kDefaults[4];
  lb->sw = sw;
  sw->lb = lb;
  hxk_WorldCreateProps p{};
  hxk_NameInitialize(&p.name, name);
  p.moduleID = qModuleID;
  p.startFunc = LBMain;
  p.data = sw;
  p.heapID = qHeap;
  if ((st = hxk_WorldCreate(&p, &sw->lbWorld)) != HXK_OK) {
    CleanupLBStruct(lb);
    Quillan_HeapFree(lb);
    sw->lbWorld = 0;
    return st;
  }
  return HXK_OK;
}

// Waits for the world to end, so LBMain is done with the switch on return. The state is not freed
// here, as LBMain does that.
void Quillan_StopLoadBalancer(QuillanSwitch* sw) {
  if (sw->lbWorld == 0) return;
  hxk_WorldDestroy(sw->lbWorld);
  hxk_WorldWaitForDeath(sw->lbWorld);
  sw->lbWorld = 0;
}

// A null v restores the defaults. The five values change together under the lock, so the
// calculations of a pass see one set.
void Quillan_LBSetSettings(QuillanSwitch* sw, const uint32_t v[5]) {
  QuillanLBState* lb = sw->lb;
  if (lb == nullptr) return;
  const uint32_t* s = v ? v : kDefaults;
  hxk_SpinlockLock(lb->lock);
  lb->mode = s[0];
  lb->lcoreCapacity = s[1];
  lb->overloadPct = s[2];
  lb->imbalancePct = s[3];
  lb->trafficStability = s[4];
  hxk_SpinlockUnlock(lb->lock);
}

// Takes the lowest home node of the VM that has switch cores and uses those in turn. With cores 2,
// 5 and 9 and rr at 4, r is 4 % 3 = 1, so one low bit is cleared and core 5 is picked. Without a
// balancer, a VM or such a node, the switch's lowest core is used.
uint32_t Quillan_GetVNicInitialPlacement(QuillanSwitch* sw, QuillanPort* port) {
  uint64_t mask = sw->fastpathMask;
  if (mask == 0) {
    QLOG("No LCore is found for port %u\n", port->portID);
    return kLBNoCore;
  }
  uint32_t lowest = Ctz(mask);
  QuillanLBState* lb = sw->lb;
  if (lb == nullptr) return lowest;
  hxk_SpinlockLock(lb->lock);
  uint32_t world = lb->ports[port->index].worldID;
  QuillanLBVM* vm = world ? FindVM(lb, world) : nullptr;
  uint32_t pick = lowest;
  if (vm != nullptr) {
    if (vm->numHomeNodes > 1) QLOG("World %d has multiple home NUMA nodes.\n", vm->worldID);
    bool found = false;
    for (uint32_t n = 0; n < lb->numNodes && !found; ++n) {
      if (!((vm->homeNodes >> n) & 1u) || lb->nodes[n] == nullptr) continue;
      uint64_t cores = 0;
      for (uint64_t m = mask; m; m &= m - 1)
        if (Quillan_LcoreNodeIndex(Ctz(m)) == n) cores |= 1ull << Ctz(m);
      uint32_t k = static_cast<uint32_t>(__builtin_popcountll(cores));
      if (k == 0) continue;
      uint32_t r = lb->nodes[n]->rr++ % k;
      while (r--) cores &= cores - 1;
      pick = Ctz(cores);
      found = true;
    }
    if (!found) QLOG("Failed to find an LCore at home NUMA node of world %d\n", vm->worldID);
  }
  hxk_SpinlockUnlock(lb->lock);
  return pick;
}

// The first port of a VM creates its record, and the record's default policy becomes the port's in
// both directions. If that fails, the port is left without records, and tx and rx are freed once
// the lock is dropped. A port without a world id is attached without a VM.
HXK_ReturnStatus Quillan_LBAttachVNIC(QuillanPort* port) {
  QuillanLBState* lb = port->sw->lb;
  if (lb == nullptr) return HXK_OK;
  auto* tx = static_cast<QuillanLBDir*>(Quillan_HeapAlign(sizeof(QuillanLBDir), 8));
  auto* rx = static_cast<QuillanLBDir*>(Quillan_HeapAlign(sizeof(QuillanLBDir), 8));
  if (tx == nullptr || rx == nullptr) {
    Quillan_HeapFree(tx);
    Quillan_HeapFree(rx);
    return HXK_NO_MEMORY;
  }
  *tx = QuillanLBDir{};
  *rx = QuillanLBDir{};
  uint32_t world = 0;
  if (hxk_QuillanPortGetVMWorldID(port->portID, &world) != HXK_OK) world = 0;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockLock(lb->lock);
  QuillanLBPort& v = lb->ports[port->index];
  v.tx = tx;
  v.rx = rx;
  v.worldID = world;
  v.vm = nullptr;
  if (world != 0) {
    QuillanLBVM* vm = FindVM(lb, world);
    if (vm == nullptr) {
      bool ll = false;
      vm = static_cast<QuillanLBVM*>(Quillan_HeapAlign(sizeof(QuillanLBVM), 64));
      if (vm == nullptr) {
        st = HXK_NO_MEMORY;
      } else if ((st = Quillan_IsLLVM(world, &ll)) != HXK_OK) {
        Quillan_HeapFree(vm);
        vm = nullptr;
      } else {
        std::memset(static_cast<void*>(vm), 0, sizeof *vm);
        vm->worldID = world;
        vm->defaultPolicy = ll ? kLBByLoad : kLBByTraffic;
        RefreshVMAffinity(vm);
        uint32_t b = Bucket(lb, world);
        vm->next = lb->vmBuckets[b];
        if (vm->next) vm->next->prev = vm;
        lb->vmBuckets[b] = vm;
        ++lb->numVMs;
      }
    }
    if (vm != nullptr) {
      LBSetCfgPolicy(v, 1, vm->defaultPolicy);
      LBSetCfgPolicy(v, 0, vm->defaultPolicy);
      LBSetBit(vm->ports, port->index);
      ++vm->numPorts;
      v.vm = vm;
    }
  }
  if (st != HXK_OK) {
    v.tx = v.rx = nullptr;
    v.worldID = 0;
  }
  hxk_SpinlockUnlock(lb->lock);
  if (st != HXK_OK) {
    Quillan_HeapFree(tx);
    Quillan_HeapFree(rx);
  }
  return st;
}

// The records are unhooked under the lock and freed after it, when a pass can no longer reach them
// through the port. The VM's record goes with its last port. A missing VM gives HXK_NOT_FOUND, but
// the detach is completed all the same.
HXK_ReturnStatus Quillan_LBDetachVNIC(QuillanPort* port) {
  QuillanLBState* lb = port->sw->lb;
  if (lb == nullptr) return HXK_OK;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockLock(lb->lock);
  QuillanLBPort& v = lb->ports[port->index];
  QuillanLBDir* tx = v.tx;
  QuillanLBDir* rx = v.rx;
  v.tx = v.rx = nullptr;
  if (v.worldID != 0) {
    QuillanLBVM* vm = FindVM(lb, v.worldID);
    if (vm == nullptr) {
      st = HXK_NOT_FOUND;
    } else {
      LBSetCfgPolicy(v, 1, 0);
      LBSetCfgPolicy(v, 0, 0);
      if (LBBit(vm->ports, port->index)) {
        vm->ports[port->index / 64] &= ~(1ull << (port->index % 64));
        --vm->numPorts;
      }
      if (vm->numPorts == 0) {
        UnlinkVM(lb, vm);
        Quillan_HeapFree(vm);
      }
    }
  }
  v.vm = nullptr;
  v.worldID = 0;
  FreeEdges(v);
  hxk_SpinlockUnlock(lb->lock);
  Quillan_HeapFree(tx);
  Quillan_HeapFree(rx);
  return st;
}

HXK_ReturnStatus Quillan_LBAttachUplink(QuillanPort* port) {
  QuillanLBState* lb = port->sw->lb;
  if (lb == nullptr) return HXK_OK;
  uint64_t mask = 0;
  char device[32];
  if (Quillan_UplinkDevName(port->portID, device) != HXK_OK || Quillan_GetDevAffinity(device, &mask) != HXK_OK)
    return HXK_NOT_FOUND;
  int32_t node = Quillan_NodeIndexOfAffinity(mask);
  hxk_SpinlockLock(lb->lock);
  // A negative node means the mask maps to none; the port then gets no affinity, and the call
  // still succeeds.
  if (node >= 0) {
    lb->ports[port->index].flags |= kLBDevAffinity;
    lb->ports[port->index].devNode = static_cast<uint8_t>(node);
  }
  hxk_SpinlockUnlock(lb->lock);
  return HXK_OK;
}

void Quillan_LBDetachUplink(QuillanPort* port) {
  QuillanLBState* lb = port->sw->lb;
  if (lb == nullptr) return;
  hxk_SpinlockLock(lb->lock);
  lb->ports[port->index].flags &= static_cast<uint8_t>(~kLBDevAffinity);
  lb->ports[port->index].devNode = 0;
  FreeEdges(lb->ports[port->index]);
  hxk_SpinlockUnlock(lb->lock);
}

// Direction 1 is transmit, any other value receive. Policy 0 goes back to the default of the
// port's VM and fails without one; other values keep only their low four bits, so 0x12 is stored
// as 2.
HXK_ReturnStatus Quillan_SetLBPolicyOnPort(QuillanSwitch* sw, uint32_t portIndex, uint32_t direction,
                                           uint32_t policy) {
  if (sw == nullptr || sw->lb == nullptr || portIndex >= kLBMaxPorts) return HXK_BAD_PARAM;
  QuillanLBState* lb = sw->lb;
  uint32_t dir = direction == 1 ? 1 : 0;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockLock(lb->lock);
  QuillanLBPort& v = lb->ports[portIndex];
  if (policy == 0) {
    QuillanLBVM* vm = v.worldID ? FindVM(lb, v.worldID) : nullptr;
    if (vm == nullptr) {
      QLOG("Failed to find the VM for port %u\n", portIndex);
      st = HXK_NOT_FOUND;
    } else {
      LBSetCfgPolicy(v, dir, vm->defaultPolicy);
    }
  } else {
    LBSetCfgPolicy(v, dir, policy & 0xFu);
  }
  hxk_SpinlockUnlock(lb->lock);
  return st;
}

uint32_t Quillan_GetLBWeight(QuillanLBWeights* out) {
  *out = quillanLBWeights;
  return 0;
}
uint32_t Quillan_SetLBWeight(const QuillanLBWeights* in) {
  quillanLBWeights = *in;
  return 0;
}
uint32_t Quillan_ResetLBWeight() {
  quillanLBWeights = kDefaultWeights;
  return 0;
}

void Quillan_LBWatchDogCallBack(QuillanSwitch*) {}

namespace {
template <typename T>
void PutLE(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace

// Records lie at fixed places, by port index and core number: 48 bytes per port from byte 8, and
// 48 per core from 6152, which is 8 + 48 * 128. Port 3 is at 152 and core 2 at 6248. Skipped ports
// and absent cores read as zero. out must hold kLBPortStatsDumpLen bytes.
HXK_ReturnStatus Quillan_LBDumpPortStats(QuillanLBState* lb, uint8_t* out) {
  if (lb == nullptr || out == nullptr) return HXK_BAD_PARAM;
  std::memset(out, 0, kLBPortStatsDumpLen);
  hxk_SpinlockLock(lb->lock);
  PutLE<uint32_t>(out, lb->numPorts);
  for (uint32_t a = 0; a < lb->numPorts; ++a) {
    uint32_t i = lb->portList[a];
    const QuillanLBPort& p = lb->ports[i];
    if ((p.flags & kLBUplink) || p.tx == nullptr || p.rx == nullptr) continue;
    uint8_t* e = out + 8 + 48 * i;
    PutLE<uint32_t>(e, p.rx->demand);
    PutLE<uint32_t>(e + 4, p.tx->demand);
    PutLE<uint32_t>(e + 8, p.curRx);
    PutLE<uint32_t>(e + 12, p.curTx);
    PutLE<uint64_t>(e + 16, p.rx->uplinkPkts);
    PutLE<uint64_t>(e + 24, p.tx->uplinkPkts);
    PutLE<uint64_t>(e + 32, p.rx->vnicPkts);
    PutLE<uint64_t>(e + 40, p.tx->vnicPkts);
  }
  for (uint64_t m = lb->coreMask; m; m &= m - 1) {
    uint32_t c = Ctz(m);
    const QuillanLBCore& r = lb->cores[c];
    uint8_t* e = out + 6152 + 48 * c;
    PutLE<uint64_t>(e, r.busy[1]);
    PutLE<uint64_t>(e + 8, r.busy[0]);
    PutLE<uint64_t>(e + 16, r.total[1]);
    PutLE<uint64_t>(e + 24, r.total[0]);
    PutLE<uint64_t>(e + 32, r.pkts[1] - r.pkts[0]);
  }
  hxk_SpinlockUnlock(lb->lock);
  return HXK_OK;
}

// outLen brings the buffer size in and takes the bytes used out. An 8-byte header is followed by
// groups of 37 bytes, then vNICs of 20 bytes plus 12 per edge. In 100 bytes, groups sit at 8 and
// 45 and a third would end at 119, so two groups and no ports are written.
HXK_ReturnStatus Quillan_LBDumpTopoSnap(QuillanSwitch* sw, uint8_t* out, uint32_t* outLen) {
  if (sw == nullptr || sw->lb == nullptr || out == nullptr || outLen == nullptr || *outLen < 8) return HXK_BAD_PARAM;
  QuillanLBState* lb = sw->lb;
  uint32_t len = *outLen;
  if (len == 8) {
    QLOG("Not enough space to dump LB topology\n");
    return HXK_BAD_PARAM;
  }
  std::memset(out, 0, len);
  hxk_SpinlockLock(lb->lock);
  uint32_t groups = 0, ports = 0, off = 8;
  // Too small for one group, as 8 + 37 = 45: the caller gets a zeroed buffer, HXK_OK and an
  // unchanged outLen.
  if (lb->numGroups != 0 && len < 45) {
    hxk_SpinlockUnlock(lb->lock);
    return HXK_OK;
  }
  bool full = false;
  for (uint32_t gi = 0; gi < lb->numGroups && !full; ++gi) {
    if (off + 37 > len) {
      full = true;
      break;
    }
    const QuillanLBGroup* g = lb->groups[gi];
    uint8_t* r = out + off;
    PutLE<uint16_t>(r, g->demand);
    PutLE<uint16_t>(r + 2, g->members);
    r[4] = g->bothSides;
    uint64_t tx[2] = {g->txMembers[0], g->txMembers[1]}, rx[2] = {g->rxMembers[0], g->rxMembers[1]};
    // Uplinks leave only these copies of the masks; the members count written above still includes
    // them.
    for (uint32_t i = 0; i < kLBMaxPorts; ++i)
      if (lb->ports[i].flags & kLBUplink) {
        tx[i / 64] &= ~(1ull << (i % 64));
        rx[i / 64] &= ~(1ull << (i % 64));
      }
    std::memcpy(r + 5, tx, 16);
    std::memcpy(r + 21, rx, 16);
    off += 37;
    ++groups;
  }
  for (uint32_t a = 0; a < lb->numPorts && !full; ++a) {
    const QuillanLBPort& p = lb->ports[lb->portList[a]];
    if (p.flags & kLBUplink) continue;
    uint32_t need = 20 + 12u * (p.numRxEdges + p.numTxEdges);
    if (off + need > len) break;
    uint8_t* r = out + off;
    PutLE<uint32_t>(r, p.index);
    PutLE<uint32_t>(r + 4, p.worldID);
    PutLE<uint32_t>(r + 8, static_cast<uint32_t>(p.flags) | (p.bits << 8));
    PutLE<uint32_t>(r + 12, p.numRxEdges);
    PutLE<uint32_t>(r + 16, p.numTxEdges);
    uint8_t* e = r + 20;
    for (const QuillanLBEdge* list : {p.rxEdges, p.txEdges})
      for (const QuillanLBEdge* x = list; x; x = x->next) {
        PutLE<uint32_t>(e, x->peer);
        PutLE<uint32_t>(e + 4, x->weight);
        PutLE<uint32_t>(e + 8, static_cast<uint32_t>(x->avg8));
        e += 12;
      }
    off += need;
    ++ports;
  }
  PutLE<uint32_t>(out, groups);
  PutLE<uint32_t>(out + 4, ports);
  hxk_SpinlockUnlock(lb->lock);
  *outLen = off;
  return HXK_OK;
}

}  // namespace ozn::quillan
