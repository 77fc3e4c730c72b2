// A flow's life through the cache on MemPorts: miss, insertion at output,
// replayed hits, invalidation by reason, ageing, per-CPU tables.
#include <set>
#include <thread>

#include "common/testing/wait.h"
#include "datapath/qev/modules/fc/tests/fc_fixture.h"

namespace ozn::fc::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(FcTest, LoadingCreatesNoTable) {
  EXPECT_EQ(Flows(), 0u);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NMISSES), 0u);
  uint8_t enabled = 9;
  ASSERT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_ENABLE, nullptr, 0, &enabled, 1), HXK_OK);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(LogCount("FC module init succeeded"), 1u);
}

TEST_F(FcTest, MissInsertThenReplayedHits) {
  MakeSwitch(2);
  EnableCache();
  // The switch tags the flow's packets; the cache must do it on hits.
  recorder_ = [](hxk_Pkt* p, hxk_PortID, hxk_PortID) {
    FC_VSwitchVlanActionData v{0, 0, 42};
    FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v, sizeof v, nullptr);
    hxk_PktVlanIDSet(p, 42);
  };
  const Bytes frame = Tcp(1, 2);
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 1);
  EXPECT_EQ(Flows(), 1u);
  Send(vms_[0].id, {frame, frame, frame});
  EXPECT_EQ(dispatched_, 1) << "hits bypass the switch";
  auto got = vms_[1].mem->Take();
  ASSERT_EQ(got.size(), 4u);
  for (auto& f : got) EXPECT_EQ(f, frame);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NMISSES), 1u);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NHITS), 3u);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_FP_RESUMED), 3u);
  EXPECT_EQ(Stat(FC_STAT_VLAN_COMPLETED), 3u);
  FC_PortStats ps{};
  ASSERT_EQ(FC_GetAndClearPortStats(vms_[0].id, &ps), HXK_OK);
  EXPECT_EQ(ps.pktsInUnicast, 3u);
  EXPECT_EQ(ps.bytesInUnicast, 3 * frame.size());
  ASSERT_EQ(FC_GetAndClearPortStats(vms_[0].id, &ps), HXK_OK);
  EXPECT_EQ(ps.pktsInUnicast, 0u) << "cleared by the first read";
}

// Each reason retires only the flows that depend on what it names.
TEST_F(FcTest, InvalidationRetiresJustItsFlows) {
  MakeSwitch(3);
  EnableCache();
  std::map<uint8_t, int> slow;  // network of the flow -> slow-path packets
  recorder_ = [&](hxk_Pkt* p, hxk_PortID, hxk_PortID) { slow[hxk::net::PacketBytes(p)[28]]++; };
  struct Flow {
    int from, to;
  };
  const Flow flows[3] = {{1, 2}, {1, 3}, {2, 3}};  // A->B, A->C, B->C
  struct Case {
    const char* name;
    std::function<void()> invalidate;
    std::vector<bool> stale;
  };
  const hxk_PortID b = vms_[1].id, c = vms_[2].id;
  const Case cases[] = {
      {"port B", [&] { EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_PORT_VLAN, b), HXK_OK); }, {true, false, true}},
      {"uplink flows", [&] { EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_UPLINK_CHANGE, 0), HXK_OK); }, {false, false, false}},
      {"all flows", [&] { EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_ALL, 0), HXK_OK); }, {true, true, true}},
      {"multi-port flows", [&] { EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_MULTI_DEST_DISABLED, 0), HXK_OK); },
       {false, false, false}},
      {"refused reason", [&] { EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_REFUSED, b), HXK_NOT_FOUND); },
       {false, false, false}},
      {"port C by the device",
       [&] {
         FC_InvalHashKey k{c, FC_INVAL_HASH_KEY_TYPE_PORTID};
         EXPECT_EQ(Ioctl(FC_IOCMD_INVALIDATE_ENTRY, &k, sizeof k, nullptr, 0), HXK_OK);
       },
       {false, true, true}},
      {"all flows by the device",
       [&] { EXPECT_EQ(Ioctl(FC_IOCMD_SET_INVAL_FLOWS, nullptr, 0, nullptr, 0), HXK_OK); }, {true, true, true}},
  };
  uint8_t net = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++net;
    slow.clear();
    for (const Flow& f : flows) Send(vms_[f.from - 1].id, {Tcp(f.from, f.to, net)});
    for (const Flow& f : flows) Send(vms_[f.from - 1].id, {Tcp(f.from, f.to, net)});
    EXPECT_EQ(slow[net], 3) << "only the first packet of each flow";
    k.invalidate();
    for (size_t i = 0; i < 3; ++i) {
      slow.clear();
      Send(vms_[flows[i].from - 1].id, {Tcp(flows[i].from, flows[i].to, net)});
      EXPECT_EQ(slow[net], k.stale[i] ? 1 : 0) << "flow " << i;
    }
  }
  for (auto& v : vms_) v.mem->Take();
}

TEST_F(FcTest, FlowsAgeOnTheManualClock) {
  MakeSwitch(2);
  EnableCache();
  const Bytes frame = Tcp(1, 2);
  Send(vms_[0].id, {frame});
  host().advance(179s);
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 1) << "179 s old: still valid";
  host().advance(2s);
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 2) << "181 s old: replaced on its next packet";
  // An expired flow nobody sends to goes with the next pass of the world.
  Send(vms_[0].id, {Tcp(1, 2, 7)});
  EXPECT_EQ(Flows(), 2u);
  // The world may not be waiting yet when the clock moves: move it a pass
  // further until it has run.
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    host().advance(360s);
    return Flows() == 0u;
  }));
  vms_[1].mem->Take();
}

// Each CPU keeps its own table: the same flow sent from threads on
// different PCPUs is cached once per PCPU, and the counters add up.
TEST_F(FcTest, PerCpuTablesAddUp) {
  MakeSwitch(2);
  EnableCache();
  const Bytes frame = Tcp(1, 2);
  std::set<hxk_PCPU> pcpus;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      hxk::Host::Scope s(host());
      {
        std::lock_guard<std::mutex> g(mu);
        pcpus.insert(hxk_PCPUGet());
      }
      for (int k = 0; k < 5; ++k) Send(vms_[0].id, {frame});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Flows(), pcpus.size());
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NMISSES) + Stat(FC_STAT_LOOKUP_NHITS), 30u);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NMISSES), static_cast<uint64_t>(dispatched_.load()));
  EXPECT_EQ(vms_[1].mem->Take().size(), 30u);
}

}  // namespace
}  // namespace ozn::fc::testing
