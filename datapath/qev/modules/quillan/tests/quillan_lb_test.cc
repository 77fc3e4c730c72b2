// The load balancer: core selection over a hand-built state (costs, ties,
// full cores, sides without a core), and in a host its settings, dumps,
// first cores of new vNICs by home node, and ports moved between lcores
// while a numbered stream runs through them.
#include <thread>

#include "hxk/gns.h"
#include "quillan_host.h"
#include "quillan_lb.h"

namespace {

using namespace quillan_test;
using namespace ozn::quillan;

// ---- core selection on a state of our own ----

struct Lab {
  std::unique_ptr<QuillanLBState> lb{new QuillanLBState{}};
  QuillanLBDir dirs[8][2]{};
  QuillanLBGroup g{};
  std::vector<std::unique_ptr<QuillanLBEdge>> edges;

  Lab(uint32_t mode, uint64_t coreMask) {
    lb->mode = mode;
    lb->lcoreCapacity = 100;
    lb->coreMask = coreMask;
    lb->eligibleCores = ~0ull;
    for (uint32_t c = 0; c < kLBMaxCores; ++c) lb->cores[c].core = static_cast<uint16_t>(c);
    for (uint32_t i = 0; i < kLBMaxPorts; ++i) {
      QuillanLBPort& p = lb->ports[i];
      p.index = static_cast<uint8_t>(i);
      p.curRx = p.curTx = p.newRx = p.newTx = kLBNoCore;
      if (i < 8) {
        p.rx = &dirs[i][0];
        p.tx = &dirs[i][1];
      }
    }
    lb->groups[0] = &g;
    lb->numGroups = 1;
  }
  QuillanLBPort& P(uint32_t i) { return lb->ports[i]; }
  // A transmit side of `from` with its edge to the receive side of `to`.
  void Edge(uint32_t from, uint32_t to, uint32_t weight) {
    auto tx = std::make_unique<QuillanLBEdge>(QuillanLBEdge{to, weight, 8ull * weight, P(from).txEdges, nullptr});
    P(from).txEdges = tx.get();
    auto rx = std::make_unique<QuillanLBEdge>(QuillanLBEdge{from, weight, 8ull * weight, P(to).rxEdges, nullptr});
    P(to).rxEdges = rx.get();
    edges.push_back(std::move(tx));
    edges.push_back(std::move(rx));
  }
  // The receive side of `port` already placed on `core` in the group.
  void PeerPlacedOn(uint32_t port, uint32_t core) {
    LBSetBit(g.rxMembers, port);
    LBSetBit(g.rxPlaced, port);
    P(port).newRx = core;
    LBSetPlaceState(P(port), 0, kLBPlaced);
  }
};

TEST(LoadBalancerCoreSelection, ChoosesTheCheapestCoreForOneSide) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint64_t cores;
    uint32_t cur, demand;
    std::function<void(Lab&)> setup;
    uint32_t want;
  } cases[] = {
      {"one candidate is taken as it is", 1, 1ull << 3, 0, 10, nullptr, 3},
      {"first side, equal costs: the lower core", 1, (1ull << 2) | (1ull << 5), kLBNoCore, 10, nullptr, 2},
      {"first side stays: moving costs", 1, 3, 1, 10, nullptr, 1},
      {"mode 2 first side stays too", 2, 3, 1, 10, nullptr, 1},
      {"next to its placed peer", 1, 3, kLBNoCore, 10,
       [](Lab& l) {
         l.Edge(1, 2, 10);
         l.PeerPlacedOn(2, 1);
       },
       1},
      {"a full core is never chosen", 1, 3, kLBNoCore, 10,
       [](Lab& l) {
         l.Edge(1, 2, 10);
         l.PeerPlacedOn(2, 0);
         l.lb->coreUsage[0] = 100;
       },
       1},
      {"every candidate full: keeps its core", 1, 3, 0, 10,
       [](Lab& l) {
         l.Edge(1, 2, 10);
         l.PeerPlacedOn(2, 1);
         l.lb->coreUsage[0] = l.lb->coreUsage[1] = 100;
       },
       0},
      {"every candidate full, no current core: stays without one", 1, 3, kLBNoCore, 10,
       [](Lab& l) {
         l.Edge(1, 2, 10);
         l.PeerPlacedOn(2, 1);
         l.lb->coreUsage[0] = l.lb->coreUsage[1] = 100;
       },
       kLBNoCore},
      {"fits nowhere: still the cheapest", 1, 3, kLBNoCore, 80,
       [](Lab& l) {
         l.Edge(1, 2, 10);
         l.PeerPlacedOn(2, 1);
         l.lb->coreUsage[0] = 50;
         l.lb->coreUsage[1] = 60;
       },
       1},
      {"peer's core full: its node before the other node", 1, 7, kLBNoCore, 10,
       [](Lab& l) {
         l.lb->cores[1].node = l.lb->cores[2].node = 1;
         l.Edge(1, 2, 10);
         l.PeerPlacedOn(2, 1);
         l.lb->coreUsage[1] = 100;
       },
       2},
      {"load-placed VM side: only its home node's cores", 1, 7, 0, 10,
       [](Lab& l) {
         static QuillanLBVM vm{};
         vm.homeNodes = 1ull << 1;
         l.lb->cores[2].node = 1;
         l.P(1).vm = &vm;
         LBSetEffPolicy(l.P(1), 1, kLBByLoad);
       },
       2},
  };
  for (const Case& c : cases) {
    Lab l(c.mode, c.cores);
    LBSetBit(l.g.txMembers, 1);
    l.P(1).curTx = c.cur;
    l.dirs[1][1].demand = c.demand;
    if (c.setup) c.setup(l);
    QuillanLBSelectBestLCore(l.lb.get(), &l.g, 1, 1);
    EXPECT_EQ(l.P(1).newTx, c.want) << c.name;
    EXPECT_EQ(LBPlaceState(l.P(1), 1), kLBPlaced) << c.name;
    EXPECT_TRUE(LBBit(l.g.txPlaced, 1)) << c.name;
    if (c.want < kLBMaxCores) {
      EXPECT_EQ(l.lb->txPortsOnCore[c.want], 1u) << c.name;
      EXPECT_GE(l.lb->coreUsage[c.want], c.demand) << c.name;
    }
  }
}

TEST(LoadBalancerCoreSelection, StabilityGrowsWhileASideStays) {
  Lab l(1, 3);
  LBSetBit(l.g.txMembers, 1);
  l.P(1).curTx = 1;
  l.dirs[1][1].demand = 10;
  quillanLBWeights.stabilityDecayRate = 3;
  for (uint32_t pass = 1; pass <= 2; ++pass) {
    LBSetPlaceState(l.P(1), 1, kLBNotPlaced);
    l.g.txPlaced[0] = 0;
    std::memset(l.lb->coreUsage, 0, sizeof l.lb->coreUsage);  // what each pass starts from
    std::memset(l.lb->txPortsOnCore, 0, sizeof l.lb->txPortsOnCore);
    QuillanLBSelectBestLCore(l.lb.get(), &l.g, 1, 1);
    EXPECT_EQ(l.P(1).newTx, 1u);
    EXPECT_EQ(l.dirs[1][1].stability, 3 * pass);
  }
  // next to a peer on core 0, it moves and starts over
  l.Edge(1, 2, 50);
  l.PeerPlacedOn(2, 0);
  LBSetPlaceState(l.P(1), 1, kLBNotPlaced);
  std::memset(l.lb->coreUsage, 0, sizeof l.lb->coreUsage);
  std::memset(l.lb->txPortsOnCore, 0, sizeof l.lb->txPortsOnCore);
  QuillanLBSelectBestLCore(l.lb.get(), &l.g, 1, 1);
  EXPECT_EQ(l.P(1).newTx, 0u);
  EXPECT_EQ(l.dirs[1][1].stability, 0u);
  Quillan_ResetLBWeight();
  EXPECT_EQ(quillanLBWeights.stabilityDecayRate, 1u);
}

TEST(LoadBalancerCoreSelection, MostLoadedSideAndAffinityCost) {
  Lab l(1, 3);
  struct {
    uint32_t port, dir, demand;
  } sides[] = {{1, 1, 5}, {3, 1, 9}, {2, 0, 9}, {4, 0, 12}, {5, 0, 50}, {6, 1, 60}};
  for (auto s : sides) {
    LBSetBit(s.dir == 1 ? l.g.txMembers : l.g.rxMembers, s.port);
    l.dirs[s.port][s.dir].demand = s.demand;
  }
  l.P(5).flags |= kLBUplink;          // uplinks are never taken
  LBSetEffPolicy(l.P(6), 1, kLBByUser);  // nor sides of another policy
  uint32_t tx = 9;
  EXPECT_EQ(QuillanLBFindMostLoadedPortWithPolicy(l.lb.get(), &l.g, 0, &tx), 4u);
  EXPECT_EQ(tx, 0u);
  LBSetPlaceState(l.P(4), 0, kLBPlaced);
  // equal demands: the transmit side, scanned first, stays the choice
  EXPECT_EQ(QuillanLBFindMostLoadedPortWithPolicy(l.lb.get(), &l.g, 0, &tx), 3u);
  EXPECT_EQ(tx, 1u);
  EXPECT_EQ(QuillanLBFindMostLoadedPortWithPolicy(l.lb.get(), &l.g, 1, &tx), kLBNoCore);

  QuillanLBVM vm{};
  vm.homeNodes = 1ull << 1;
  l.lb->cores[1].node = 1;
  EXPECT_EQ(QuillanLBLCoreAffinityCost(l.lb.get(), 1, 1, 10, 1), 0u) << "no VM";
  l.P(1).vm = &vm;
  EXPECT_EQ(QuillanLBLCoreAffinityCost(l.lb.get(), 1, 1, 10, 1), 10u) << "home node";
  EXPECT_EQ(QuillanLBLCoreAffinityCost(l.lb.get(), 1, 0, 10, 1), 500u) << "vmAffinityWeight 50";
  LBSetEffPolicy(l.P(1), 1, kLBByLoad);
  EXPECT_EQ(QuillanLBLCoreAffinityCost(l.lb.get(), 1, 0, 10, 1), 2560u) << "latency-sensitive: 256";
  l.lb->mode = 2;
  LBSetPlaceState(l.P(1), 0, kLBPlaced);
  l.P(1).newRx = 1;
  EXPECT_EQ(QuillanLBLCoreAffinityCost(l.lb.get(), 1, 0, 10, 1), 2562u) << "other direction elsewhere";
}

TEST(LoadBalancerCoreSelection, PlacementKeepsTalkersTogetherAndLeavesUserSides) {
  // p1 sends to p2; p1 transmits from core 0, p2 receives on core 1
  Lab l(1, 3);
  LBSetBit(l.g.txMembers, 1);
  LBSetBit(l.g.rxMembers, 2);
  l.P(1).curTx = 0;
  l.P(2).curRx = 1;
  l.dirs[1][1].demand = l.dirs[2][0].demand = 10;
  l.Edge(1, 2, 10);
  QuillanLBPlacement(l.lb.get());
  EXPECT_EQ(l.P(1).newTx, 0u);
  EXPECT_EQ(l.P(2).newRx, 0u) << "joins its peer";

  // the same group pinned by the user: nothing new is placed
  Lab u(1, 3);
  LBSetBit(u.g.txMembers, 1);
  LBSetBit(u.g.rxMembers, 2);
  u.P(1).curTx = 0;
  u.P(2).curRx = 1;
  u.dirs[1][1].demand = u.dirs[2][0].demand = 10;
  u.Edge(1, 2, 10);
  LBSetEffPolicy(u.P(1), 1, kLBByUser);
  LBSetEffPolicy(u.P(2), 0, kLBByUser);
  for (uint32_t mode : {1u, 2u}) {
    u.lb->mode = mode;
    QuillanLBPlacement(u.lb.get());
    EXPECT_EQ(LBPlaceState(u.P(1), 1), kLBNotPlaced);
    EXPECT_EQ(LBPlaceState(u.P(2), 0), kLBNotPlaced);
    EXPECT_EQ(u.P(1).newTx, kLBNoCore);
  }
}

// ---- in a host ----


Bytes LBProp(uint32_t version, uint32_t mode, uint32_t cap, uint32_t over, uint32_t imb, uint32_t stab) {
  Bytes v(24);
  uint32_t w[6] = {version, mode, cap, over, imb, stab};
  std::memcpy(v.data(), w, 24);
  return v;
}
constexpr const char* kLBKey = "com.talvor.ozn.quillan.loadbal";

class LoadBalancerHost : public QuillanHost {
 protected:
  void SetUp() override {
    QuillanHost::SetUp();
    quillanLBPeriodUs = 200000;
  }
  static uint32_t RxCore(Port& p) { return p.out.port->readerOps->f_lcore_get(p.out.port->reader, 0); }
  static uint32_t TxCore(Port& p) { return p.out.port->writerOps->f_lcore_get(p.out.port->writer, 0); }
  static uint32_t Mode(QuillanSwitch* sw) {
    hxk_SpinlockLock(sw->lb->lock);
    uint32_t m = sw->lb->mode;
    hxk_SpinlockUnlock(sw->lb->lock);
    return m;
  }
};

TEST_F(LoadBalancerHost, SettingsWeightsAndDumps) {
  hxk_Portset* ps = MakePortset("ps1");
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  ASSERT_NE(sw->lb, nullptr);
  EXPECT_EQ(Mode(sw), 2u);
  struct {
    const char* name;
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
    uint32_t modeAfter;
  } cases[] = {
      {"mode 3", kLBKey, LBProp(0, 3, 100, 70, 10, 900), HXK_BAD_PARAM, 2},
      {"overload above capacity", kLBKey, LBProp(0, 1, 70, 80, 10, 900), HXK_BAD_PARAM, 2},
      {"capacity 101", kLBKey, LBProp(0, 1, 101, 70, 10, 900), HXK_BAD_PARAM, 2},
      {"imbalance 101", kLBKey, LBProp(0, 1, 100, 70, 101, 900), HXK_BAD_PARAM, 2},
      {"stability 1001", kLBKey, LBProp(0, 1, 100, 70, 10, 1001), HXK_BAD_PARAM, 2},
      {"version 1", kLBKey, LBProp(1, 1, 100, 70, 10, 900), HXK_BAD_PARAM, 2},
      {"short", kLBKey, Bytes(20, 0), HXK_BAD_PARAM, 2},
      {"stability 1000", kLBKey, LBProp(0, 1, 100, 70, 10, 1000), HXK_OK, 1},
      {"mode 0", kLBKey, LBProp(0, 0, 90, 90, 0, 0), HXK_OK, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hxk_GNSHostPropSet("ps1", c.key, c.value.data(), static_cast<uint32_t>(c.value.size())), c.want)
        << c.name;
    EXPECT_EQ(Mode(sw), c.modeAfter) << c.name;
  }
  EXPECT_EQ(sw->lb->lcoreCapacity, 90u);
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", kLBKey), HXK_OK);
  EXPECT_EQ(Mode(sw), 2u);
  EXPECT_EQ(sw->lb->lcoreCapacity, 100u);
  EXPECT_EQ(sw->lb->trafficStability, 900u);
  EXPECT_GE(LogCount("Invalid value is set for prop com.talvor.ozn.quillan.loadbal switch ps1"), 5u);
  EXPECT_GE(LogCount("Invalid length or version for prop com.talvor.ozn.quillan.loadbal switch ps1"), 2u);

  QuillanLBWeights w{};
  EXPECT_EQ(Quillan_GetLBWeight(&w), 0u);
  EXPECT_EQ(w.crossNumaCommWeight, 16u);
  EXPECT_EQ(w.portCountWeight, 50u);
  w.vmAffinityWeight = 7;
  Quillan_SetLBWeight(&w);
  EXPECT_EQ(quillanLBWeights.vmAffinityWeight, 7u);
  Quillan_ResetLBWeight();
  EXPECT_EQ(quillanLBWeights.vmAffinityWeight, 50u);

  EXPECT_EQ(Quillan_SetLBPolicyOnPort(nullptr, 1, 1, 2), HXK_BAD_PARAM);
  EXPECT_EQ(Quillan_SetLBPolicyOnPort(sw, 1, 1, 0), HXK_NOT_FOUND);
  EXPECT_GE(LogCount("Failed to find the VM for port 1"), 1u);

  // a switch without ports
  std::vector<uint8_t> dump(kLBPortStatsDumpLen, 0xEE);
  ASSERT_EQ(Quillan_LBDumpPortStats(sw->lb, dump.data()), HXK_OK);
  EXPECT_EQ(dump, std::vector<uint8_t>(kLBPortStatsDumpLen, 0)) << "count 0, every entry zero";
  uint8_t topo[64];
  uint32_t len = 8;
  EXPECT_EQ(Quillan_LBDumpTopoSnap(sw, topo, &len), HXK_BAD_PARAM);
  EXPECT_GE(LogCount("Not enough space to dump LB topology"), 1u);
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// Two guests on two lcores: guest 1 is read on lcore 0, guest 2 served on
// lcore 1. Switched off or pinned the balancer moves nothing; on, it brings
// the talking directions onto one core, and the stream arrives whole and in
// order across the moves.
TEST_F(LoadBalancerHost, QueuesMoveUnderANumberedStream) {
  // The balancer counts a pair only above 4,000 frames a pass (a longer pass
  // leaves a machine slowed by other work room to reach that), and ties its
  // two sides only once the pair took 8% of a core in one pass: the stream
  // is fast enough for that where a frame costs little, as in the plain
  // build.
  constexpr int kPassMs = 400;
  quillanLBPeriodUs = kPassMs * 1000;
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "v1", kMac1), p2 = Connect(ps, "v2", kMac2);
  Bytes off = LBProp(0, 0, 100, 70, 10, 900);
  ASSERT_EQ(hxk_GNSHostPropSet("ps1", kLBKey, off.data(), 24), HXK_OK);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  StartLcore(sw, 1);
  EXPECT_EQ(Mode(sw), 0u) << "read from the portset at creation";
  // one VM behind both ports, so that policy 0 restores its default
  hxk::quillan::SetVM(3001, {1}, false);
  hxk::quillan::SetPortVM(p1.id, 3001);
  hxk::quillan::SetPortVM(p2.id, 3001);
  VnicBackend &g1 = Guest(), &g2 = Guest();
  QuillanVnicAttach a1 = VnicRecord(g1, p1.id), a2 = VnicRecord(g2, p2.id);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a1, &p1.out), HXK_OK);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a2, &p2.out), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);
  ASSERT_EQ(RxCore(p1), 0u);
  Quillan_FastpathWriteLock();
  p2.out.port->writerOps->f_migrate_set(p2.out.port->writer, Quillan_FastpathOf(sw, 1), 0, 1);
  Quillan_FastpathWriteUnlock();
  ASSERT_TRUE(Eventually([&] { return TxCore(p2) == 1u; }));

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  // A batch of 1,000 every 1 ms by the clock, not a sleep after each batch,
  // which a busy machine stretches: where frames cost least (the plain build)
  // the pair must still take 8% of a core. What is in flight, a batch
  // included, stays within the ring between the two lcores (2,048), so an
  // lcore held off its CPU drops nothing and a slower build sends slower.
  constexpr uint32_t kMaxInFlight = 1024;
  std::thread sender([&] {
    auto due = std::chrono::steady_clock::now();
    while (!stop) {
      if (std::chrono::steady_clock::now() < due || hxk_QuillanMbufInUse() > kMaxInFlight) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (int k = 0; k < 1000; ++k) g1.Send(p1.id, NumberedUdp(sent++));
      due += std::chrono::milliseconds(1);
    }
  });
  auto passes = [&](int n) { std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs * n + kPassMs / 2)); };

  passes(4);
  EXPECT_EQ(RxCore(p1), 0u) << "mode 0 moves nothing";
  EXPECT_EQ(TxCore(p2), 1u);
  for (uint16_t c : sw->lb->coreUsage) EXPECT_EQ(c, 0u);

  ASSERT_EQ(Quillan_SetLBPolicyOnPort(sw, p1.out.port->index, 0, kLBByUser), HXK_OK);
  ASSERT_EQ(Quillan_SetLBPolicyOnPort(sw, p2.out.port->index, 1, kLBByUser), HXK_OK);
  Bytes on = LBProp(0, 1, 100, 70, 10, 900);
  ASSERT_EQ(hxk_GNSHostPropSet("ps1", kLBKey, on.data(), 24), HXK_OK);
  passes(5);
  EXPECT_EQ(RxCore(p1), 0u) << "pinned by the user";
  EXPECT_EQ(TxCore(p2), 1u);

  ASSERT_EQ(Quillan_SetLBPolicyOnPort(sw, p1.out.port->index, 0, 0), HXK_OK);
  ASSERT_EQ(Quillan_SetLBPolicyOnPort(sw, p2.out.port->index, 1, 0), HXK_OK);
  EXPECT_TRUE(Eventually([&] { return RxCore(p1) == TxCore(p2); }, std::chrono::seconds(15)))
      << "reader of the sender on " << RxCore(p1) << ", writer of the receiver on " << TxCore(p2) << " after "
      << sent.load() << " frames, " << sw->lb->pairTraffic[p1.out.port->index][p2.out.port->index]
      << " in the last pass";
  passes(2);
  uint8_t topo[4096];
  uint32_t len = 44;
  ASSERT_EQ(Quillan_LBDumpTopoSnap(sw, topo, &len), HXK_OK);
  uint32_t counts[2];
  std::memcpy(counts, topo, 8);
  EXPECT_EQ(counts[0], 0u) << "groups exist but no record fits";
  EXPECT_EQ(counts[1], 0u);
  len = sizeof topo;
  ASSERT_EQ(Quillan_LBDumpTopoSnap(sw, topo, &len), HXK_OK);
  std::memcpy(counts, topo, 8);
  EXPECT_GE(counts[0], 1u);
  EXPECT_EQ(counts[1], 2u);
  stop = true;
  sender.join();

  EXPECT_TRUE(Eventually([&] { return g2.Got().size() == sent.load(); }, std::chrono::seconds(10)))
      << g2.Got().size() << " of " << sent.load();
  std::vector<Bytes> got = g2.Got();
  uint32_t outOfOrder = 0;
  for (uint32_t i = 0; i < got.size(); ++i)
    if (SeqOf(got[i]) != i) ++outOfOrder;
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(FastStats(p2.out.port).txDrops, 0u);

  for (Port* p : {&p1, &p2}) hxk::quillan::SetPortVM(p->id, 0);
  Dismantle(ps, sw, {p1.out.port, p2.out.port});
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
}

// A pass that waits for the reconfiguration gate held by someone else and
// dies waiting leaves the gate to its holder.
TEST_F(LoadBalancerHost, ADyingPassReleasesNoGateItDoesNotHold) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "v1", kMac1);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  StartLcore(sw, 1);
  VnicBackend& g1 = Guest();
  QuillanVnicAttach a1 = VnicRecord(g1, p1.id);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a1, &p1.out), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Quillan_PortMigrateStart(sw), HXK_OK);
  auto waiters = [&] {
    hxk_SpinlockLock(sw->lock);
    uint32_t w = sw->migrationWaiters;
    hxk_SpinlockUnlock(sw->lock);
    return w;
  };
  ASSERT_TRUE(Eventually([&] { return waiters() == 2; })) << "the balancer waits for the gate";
  Quillan_StopLoadBalancer(sw);
  EXPECT_EQ(sw->lb, nullptr);
  hxk_SpinlockLock(sw->lock);
  EXPECT_EQ(sw->migrationActive, 1u) << "still ours";
  EXPECT_EQ(sw->migrationWaiters, 1u);
  hxk_SpinlockUnlock(sw->lock);
  Quillan_PortMigrateEnd(sw);
  Dismantle(ps, sw, {p1.out.port});
}

// Two memory nodes; lcores alternate between them (even on node 0).
using LoadBalancerTwoNodes = OnTwoNodes<LoadBalancerHost>;

TEST_F(LoadBalancerTwoNodes, FirstCoresByHomeNodeAndANodeWithoutCores) {
  hxk_Portset* ps = MakePortset("ps1");
  QuillanSwitch* sw = Activate("ps1", nullptr, 4);
  ASSERT_NE(sw, nullptr);
  StartLcore(sw, 6);
  StartLcore(sw, 5);
  hxk::quillan::SetVM(4001, {1}, false);  // node 0: cores 4 and 6
  hxk::quillan::SetVM(4002, {3}, false);  // a node the host lacks
  struct {
    uint32_t world;
    uint32_t want;
  } ports[] = {{4001, 4}, {4001, 6}, {4001, 4}, {4002, 4}, {0, 4}};
  std::vector<Port> made;
  uint8_t n = 0;
  for (auto& want : ports) {
    Mac mac{0x02, 0, 0, 0, 1, ++n};
    Port p = Connect(ps, "v" + std::to_string(n), mac);
    if (want.world) hxk::quillan::SetPortVM(p.id, want.world);
    QuillanVnicAttach a = VnicRecord(Guest(), p.id);
    ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a, &p.out), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p.out.port), HXK_OK);
    EXPECT_EQ(RxCore(p), want.want) << "port " << int(n);
    EXPECT_EQ(TxCore(p), want.want) << "port " << int(n);
    made.push_back(p);
  }
  EXPECT_GE(LogCount("Failed to find an LCore at home NUMA node of world 4002"), 1u);

  // A second switch whose lcores are all on node 1, with a port whose two
  // directions were taken off their core: balancing with every direction
  // active counts them on node 0, which has no core of the switch.
  hxk_Portset* ps2 = MakePortset("ps2");
  Bytes all = LBProp(0, 2, 100, 70, 10, 0);
  ASSERT_EQ(hxk_GNSHostPropSet("ps2", kLBKey, all.data(), 24), HXK_OK);
  QuillanSwitch* sw2 = Activate("ps2", nullptr, 7);
  ASSERT_NE(sw2, nullptr);
  StartLcore(sw2, 9);
  Port q = Connect(ps2, "w1", Mac{0x02, 0, 0, 0, 2, 1});
  VnicBackend& gq = Guest();
  QuillanVnicAttach aq = VnicRecord(gq, q.id);
  ASSERT_EQ(Ops()->attachPort(sw2, QUILLAN_PORT_VNIC, &aq, &q.out), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(q.out.port), HXK_OK);
  Quillan_FastpathWriteLock();
  QuillanPort* qp = q.out.port;
  qp->readerOps->f_migrate_set(qp->reader, Quillan_FastpathOf(sw2, 7), 0, kLBNoCore);
  qp->writerOps->f_migrate_set(qp->writer, Quillan_FastpathOf(sw2, 7), 0, kLBNoCore);
  Quillan_FastpathWriteUnlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::vector<uint8_t> dump(kLBPortStatsDumpLen);
  ASSERT_EQ(Quillan_LBDumpPortStats(sw2->lb, dump.data()), HXK_OK);
  EXPECT_EQ(dump[0], 1u) << "the port is listed, passes ran";
  uint32_t cores[2];
  std::memcpy(cores, dump.data() + 8 + 48 * q.out.port->index + 8, 8);
  EXPECT_EQ(cores[0], kLBNoCore);
  EXPECT_EQ(cores[1], kLBNoCore);

  Dismantle(ps2, sw2, {q.out.port});
  for (Port& p : made) {
    ASSERT_EQ(Ops()->disablePort(p.out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p.out.port), HXK_OK);
    hxk::quillan::SetPortVM(p.id, 0);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

}  // namespace
