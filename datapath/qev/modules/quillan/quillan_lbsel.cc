// Core selection of a balancer pass: the order in which the sides of a
// group are taken, the breadth-first spreading along traffic edges and the
// cost that picks one core for one side. Everything runs under the
// balancer's lock; nothing here moves a port.
#include "quillan_lb.h"

namespace ozn::quillan {

namespace {

// Added to a core's cost, not used to bar it: a core that is too full loses to one that fits, yet
// can still win when the others overflow too. Costs are summed in 64 bits, so this term cannot
// wrap them.
constexpr uint32_t kOverflow = 0x80000000u;

// The builtin is undefined for zero, so callers must pass a mask with at least one bit set.
inline uint32_t Ctz(uint64_t m) { return static_cast<uint32_t>(__builtin_ctzll(m)); }

// A core's node; a side without a core (none) has no node of its own and
// counts on node 0, like the share computation does.
uint32_t NodeOf(const QuillanLBState* lb, uint32_t core) { return core < kLBMaxCores ? lb->cores[core].node : 0; }

// Direction 1 is transmit and anything else receive. The reference lets the caller assign through
// NewCore.
uint32_t& CurCore(QuillanLBPort& p, uint32_t dir) { return dir == 1 ? p.curTx : p.curRx; }
uint32_t& NewCore(QuillanLBPort& p, uint32_t dir) { return dir == 1 ? p.newTx : p.newRx; }
QuillanLBDir* DirRec(QuillanLBPort& p, uint32_t dir) { return dir == 1 ? p.tx : p.rx; }
uint32_t Demand(QuillanLBPort& p, uint32_t dir) {
  QuillanLBDir* d = DirRec(p, dir);
  return d ? d->demand : 0;
}
// Stops at zero instead of wrapping, because placement may book a core beyond its capacity.
uint32_t Room(const QuillanLBState* lb, uint32_t core) {
  return lb->coreUsage[core] >= lb->lcoreCapacity ? 0 : lb->lcoreCapacity - lb->coreUsage[core];
}

// m: the price of moving a side from its current core to c.
uint32_t MigWeight(const QuillanLBState* lb, uint32_t cur, uint32_t c) {
  if (cur == c) return 0;
  if (cur >= kLBMaxCores) return 0;  // nothing to move from
  return NodeOf(lb, cur) != NodeOf(lb, c) ? quillanLBWeights.crossNumaMigWeight
                                          : quillanLBWeights.crossLcoreMigWeight;
}

uint8_t* PortsOnCore(QuillanLBState* lb, uint32_t dir) { return dir == 1 ? lb->txPortsOnCore : lb->rxPortsOnCore; }

// The switch cores on the VM's home nodes, within the eligible cores.
uint64_t HomeCores(const QuillanLBState* lb, const QuillanLBVM* vm) {
  uint64_t m = 0;
  for (uint64_t c = lb->coreMask; c; c &= c - 1) {
    uint32_t core = Ctz(c);
    // The shift count is masked to stay below 64, since a larger shift would be undefined.
    if ((vm->homeNodes >> (NodeOf(lb, core) & 63)) & 1u) m |= 1ull << core;
  }
  return m & lb->eligibleCores;
}

}  // namespace

// Books a decision: later cost computations see the new core, its port count and its usage at
// once, so the order in which sides are placed shapes the result.
void QuillanLBUpdatePortPlaced(QuillanLBState* lb, uint32_t port, uint32_t dir, uint32_t core) {
  QuillanLBPort& p = lb->ports[port];
  NewCore(p, dir) = core;
  LBSetPlaceState(p, dir, kLBPlaced);
  // A side without a core still counts as placed, or the search would find it again; only the
  // per-core tables must not be indexed with it.
  if (core >= kLBMaxCores) return;
  ++PortsOnCore(lb, dir)[core];
  // An uplink raises the port count of its core but not its usage.
  if (!(p.flags & kLBUplink)) lb->coreUsage[core] = static_cast<uint16_t>(lb->coreUsage[core] + Demand(p, dir));
}

// Returns a port index, or kLBNoCore when no side is left, in which case isTransmit is not
// written. Transmit sides are scanned first and only a larger demand replaces the best, so ties go
// to transmit and then to the lowest index.
uint32_t QuillanLBFindMostLoadedPortWithPolicy(QuillanLBState* lb, QuillanLBGroup* g, uint32_t policy,
                                               uint32_t* isTransmit) {
  uint32_t best = kLBNoCore, bestDemand = 0;
  for (uint32_t dir : {1u, 0u}) {
    const uint64_t* members = dir == 1 ? g->txMembers : g->rxMembers;
    for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
      if (!LBBit(members, i)) continue;
      QuillanLBPort& p = lb->ports[i];
      // Queued sides are passed over like placed ones. Callers loop until nothing is found, so a
      // side they take must leave the not-placed state.
      if ((p.flags & kLBUplink) || LBEffPolicy(p, dir) != policy || LBPlaceState(p, dir) != kLBNotPlaced) continue;
      uint32_t d = Demand(p, dir);
      // The first test lets a side with zero demand be picked as well.
      if (best == kLBNoCore || d > bestDemand) {
        best = i;
        bestDemand = d;
        *isTransmit = dir;
      }
    }
  }
  return best;
}

// Scales the demand by distance from the VM's home nodes. With demand 10 a home core costs 10, and
// another core costs 2560 if the transmit policy is by load. A port without a VM costs nothing
// here.
uint32_t QuillanLBLCoreAffinityCost(QuillanLBState* lb, uint32_t port, uint32_t core, uint32_t demand,
                                    uint32_t dir) {
  QuillanLBPort& p = lb->ports[port];
  if (p.vm == nullptr) return 0;
  uint32_t f;
  if ((p.vm->homeNodes >> (NodeOf(lb, core) & 63)) & 1u)
    f = 1;
  else
    f = LBEffPolicy(p, 1) == kLBByLoad ? 256 : quillanLBWeights.vmAffinityWeight;
  uint32_t cost = f * demand;
  uint32_t other = dir == 1 ? 0 : 1;
  // In mode 2 this draws both sides of a port onto one core, once the first of them is placed.
  if (lb->mode == 2 && LBPlaceState(p, other) == kLBPlaced && NewCore(p, other) != core)
    cost += quillanLBWeights.crossLcoreMigWeight + 1;
  return cost;
}

// Prices a side with no placed peer, so traffic plays no part. The result is kLBNoCore only for an
// empty candidate mask; on equal cost the lowest core wins.
uint32_t QuillanLBPlaceFirstPort(QuillanLBState* lb, uint32_t port, uint64_t candidates, uint32_t dir) {
  QuillanLBPort& p = lb->ports[port];
  uint32_t demand = Demand(p, dir), cur = CurCore(p, dir);
  QuillanLBDir* rec = DirRec(p, dir);
  uint32_t stability = lb->mode == 2 ? 0xFFFFFFFFu : (rec ? rec->stability : 0);
  uint32_t best = kLBNoCore;
  uint64_t bestCost = 0;
  for (uint64_t m = candidates; m; m &= m - 1) {
    uint32_t c = Ctz(m);
    uint32_t room = Room(lb, c);
    uint64_t cost = lb->mode == 2 && room < demand ? kOverflow : 0;
    uint64_t mw = MigWeight(lb, cur, c);
    uint64_t M = mw * demand;
    // Stability is a discount on the move. With weight 4 and demand 100 the price is 400:
    // stability 150 leaves 250, and stability 400 or more leaves the flat weight 4. Mode 2 sets
    // the discount to its maximum, so there a move normally costs just the weight.
    cost += M > stability ? M - stability : (M != 0 ? mw : 0);
    if (lb->mode != 2) cost += static_cast<uint64_t>(PortsOnCore(lb, dir)[c]) * quillanLBWeights.portCountWeight;
    cost += QuillanLBLCoreAffinityCost(lb, port, c, demand, dir);
    cost += static_cast<uint64_t>(demand) * (NodeOf(lb, c) == p.devNode ? 1 : quillanLBWeights.devAffinityWeight);
    // This is the usage capped at capacity, which favours emptier cores: with capacity 100, usage
    // 30 adds 30 and usage 130 adds 100.
    cost += lb->lcoreCapacity - room;
    if (best == kLBNoCore || cost < bestCost) {
      best = c;
      bestCost = cost;
    }
  }
  return best;
}

void QuillanLBSelectBestLCore(QuillanLBState* lb, QuillanLBGroup* g, uint32_t port, uint32_t dir) {
  QuillanLBPort& p = lb->ports[port];
  uint32_t cur = CurCore(p, dir);
  // The current core is the fallback, kept if there are no candidates or if the loop below skips
  // them all as full.
  uint32_t chosen = cur;
  if (p.flags & kLBUplink) {
    QuillanLBUpdatePortPlaced(lb, port, dir, chosen);
    return;
  }
  uint64_t candidates = lb->coreMask;
  if (LBEffPolicy(p, dir) == kLBByLoad && p.vm != nullptr) {
    uint64_t home = HomeCores(lb, p.vm);
    if (home != 0) candidates = home;
  }
  uint32_t demand = Demand(p, dir);
  // Traffic runs between opposite directions, so a transmit side is priced against placed receive
  // sides and the reverse.
  const uint64_t* peerPlaced = dir == 1 ? g->rxPlaced : g->txPlaced;
  if (candidates == 0) {
    // keeps its core
  } else if ((candidates & (candidates - 1)) == 0) {
    chosen = Ctz(candidates);
  } else if (peerPlaced[0] == 0 && peerPlaced[1] == 0) {
    chosen = QuillanLBPlaceFirstPort(lb, port, candidates, dir);
  } else {
    uint32_t peerDir = dir == 1 ? 0 : 1;
    bool found = false;
    uint64_t bestCost = 0;
    for (uint64_t m = candidates; m; m &= m - 1) {
      uint32_t c = Ctz(m);
      // A full core is skipped outright, while one with some room but less than the demand stays
      // in the race with the overflow penalty.
      if (lb->coreUsage[c] >= lb->lcoreCapacity) continue;
      uint32_t room = lb->lcoreCapacity - lb->coreUsage[c];
      uint64_t cost = room < demand ? kOverflow : 0;
      for (QuillanLBEdge* e = dir == 1 ? p.txEdges : p.rxEdges; e; e = e->next) {
        QuillanLBPort& q = lb->ports[e->peer];
        // Such an uplink pulls by the node of its device, whether or not it has been placed.
        if ((q.flags & kLBUplink) && (q.flags & kLBDevAffinity)) {
          cost += static_cast<uint64_t>(e->weight) *
                  (q.devNode == NodeOf(lb, c) ? 1 : quillanLBWeights.devAffinityWeight);
          continue;
        }
        if (!LBBit(peerPlaced, e->peer)) continue;
        // The peer's new core is meaningful because its placed bit was just checked; its current
        // core may be about to change.
        uint32_t pc = NewCore(q, peerDir);
        uint32_t w = pc == c ? 1
                     : NodeOf(lb, pc) != NodeOf(lb, c) ? quillanLBWeights.crossNumaCommWeight
                                                       : quillanLBWeights.crossLcoreCommWeight;
        cost += static_cast<uint64_t>(e->weight) * w;
      }
      uint64_t mw = MigWeight(lb, cur, c);
      // Mode 2 charges a move once, however large the demand: weight 4 with demand 25 costs 4 here
      // and 100 in the other modes. A side without demand moves free in both.
      if (lb->mode == 2)
        cost += mw * demand != 0 ? mw : 0;
      else
        cost += mw * demand;
      if (lb->mode != 2) cost += static_cast<uint64_t>(PortsOnCore(lb, dir)[c]) * quillanLBWeights.portCountWeight;
      cost += QuillanLBLCoreAffinityCost(lb, port, c, demand, dir);
      if (!found || cost < bestCost) {
        found = true;
        chosen = c;
        bestCost = cost;
      }
    }
  }
  // Staying builds up the discount that QuillanLBPlaceFirstPort applies, and moving starts it
  // again from zero.
  if (QuillanLBDir* rec = DirRec(p, dir)) {
    if (chosen == cur)
      rec->stability += quillanLBWeights.stabilityDecayRate;
    else
      rec->stability = 0;
  }
  // From here on, peers in the group count their edges to this side, so its new core has to be
  // booked before the next side is priced.
  LBSetBit(dir == 1 ? g->txPlaced : g->rxPlaced, port);
  QuillanLBUpdatePortPlaced(lb, port, dir, chosen);
}

// Each round starts from the most loaded unplaced side and follows its edges, so that peers are
// priced right after the side they talk to. The policy selects only the starting side; neighbours
// are taken whatever theirs is.
void QuillanLBPlaceByBFS(QuillanLBState* lb, uint32_t policy) {
  for (uint32_t gi = 0; gi < lb->numGroups; ++gi) {
    QuillanLBGroup* g = lb->groups[gi];
    for (;;) {
      uint32_t dir = 0;
      uint32_t start = QuillanLBFindMostLoadedPortWithPolicy(lb, g, policy, &dir);
      if (start == kLBNoCore) break;
      uint32_t head = 0, tail = 0;
      lb->bfsQueue[tail++] = {static_cast<uint8_t>(start), static_cast<uint8_t>(dir)};
      // Marked on entry to the queue, not on placement, so a side reached over several edges is
      // queued once.
      LBSetPlaceState(lb->ports[start], dir, kLBQueued);
      while (head != tail) {
        auto [port, side] = lb->bfsQueue[head++ % 256];
        QuillanLBSelectBestLCore(lb, g, port, side);
        QuillanLBPort& p = lb->ports[port];
        uint32_t other = side == 1 ? 0 : 1;
        for (QuillanLBEdge* e = side == 1 ? p.txEdges : p.rxEdges; e; e = e->next) {
          QuillanLBPort& q = lb->ports[e->peer];
          if ((q.flags & kLBUplink) || LBPlaceState(q, other) != kLBNotPlaced) continue;
          // a side outside this group is placed with its own group
          if (!LBBit(other == 1 ? g->txMembers : g->rxMembers, e->peer)) continue;
          // Head and tail run freely and their difference is the fill level. Sides left out when
          // the ring is full remain not placed, and a later round of the outer loop picks them up.
          if (tail - head >= 256) break;
          LBSetPlaceState(q, other, kLBQueued);
          lb->bfsQueue[tail++ % 256] = {static_cast<uint8_t>(e->peer), static_cast<uint8_t>(other)};
        }
      }
    }
  }
}

void QuillanLBPlacement(QuillanLBState* lb) {
  if (lb->mode == 1) {
    for (uint32_t gi = 0; gi < lb->numGroups; ++gi) {
      QuillanLBGroup* g = lb->groups[gi];
      uint32_t dir = 0, port;
      // Ends because each selected side becomes placed. By-load sides go first, in falling order
      // of demand, so the traffic pass can then price edges to them.
      while ((port = QuillanLBFindMostLoadedPortWithPolicy(lb, g, kLBByLoad, &dir)) != kLBNoCore)
        QuillanLBSelectBestLCore(lb, g, port, dir);
    }
    QuillanLBPlaceByBFS(lb, kLBByTraffic);
    return;
  }
  for (uint32_t n = 0; n < lb->numNodes; ++n) {
    QuillanLBNode* node = lb->nodes[n];
    // A zero share would never reduce the spare amount, and the loop below would not end.
    if (node == nullptr || node->spare == 0 || node->share == 0) continue;
    uint32_t spare = node->spare;
    bool booked = true;
    while (spare >= node->share && booked) {
      booked = false;
      // Books the node's spare load in share-sized pieces, one per core and sweep, before any side
      // is priced. With spare 250, share 100 and two empty cores of enough capacity, each gets 100
      // and the remaining 50 is dropped. A sweep that books nothing ends the loop.
      for (uint64_t m = node->coreMask & lb->coreMask; m && spare >= node->share; m &= m - 1) {
        uint32_t c = Ctz(m);
        if (Room(lb, c) < node->share) continue;
        lb->coreUsage[c] = static_cast<uint16_t>(lb->coreUsage[c] + node->share);
        spare -= node->share;
        booked = true;
      }
    }
  }
  QuillanLBPlaceByBFS(lb, kLBByLoad);
  QuillanLBPlaceByBFS(lb, kLBByTraffic);
}

}  // namespace ozn::quillan
