// Frames through the switch on memory ports: unicast by the ports' own
// addresses, unknown destinations to the uplink, broadcast, receive
// filters, learning and moves, the forged-source filter, short frames.
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

class ForwardingTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    for (int i = 1; i <= 3; ++i) vm_.push_back(AddVm(ps_, i));
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
  }
  // Frames each port got since the last call: vm1, vm2, vm3, uplink.
  std::vector<size_t> Counts() {
    std::vector<size_t> n;
    for (auto& p : vm_) n.push_back(Got(p).size());
    n.push_back(Got(up_).size());
    return n;
  }
  hxk_Portset* ps_ = nullptr;
  std::vector<Port> vm_;
  Port up_;
};

TEST_F(ForwardingTest, DestinationDecidesWhoGetsTheFrame) {
  const Mac kUnknown{0x02, 0xaa, 0, 0, 0, 1}, kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const Mac kGroup{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  struct Case {
    const char* what;
    int from;  // 0..2 a VM, 3 the uplink
    Mac dst;
    std::vector<size_t> want;
  } cases[] = {
      {"vm to vm", 0, MacOf(2), {0, 1, 0, 0}},
      {"vm to an unknown address goes out", 0, kUnknown, {0, 0, 0, 1}},
      {"vm broadcast: everyone else", 1, kBroadcast, {1, 0, 1, 1}},
      {"uplink broadcast: every vm", 3, kBroadcast, {1, 1, 1, 0}},
      {"uplink to a vm", 3, MacOf(3), {0, 0, 1, 0}},
      {"uplink to an unknown address: dropped", 3, kUnknown, {0, 0, 0, 0}},
      // A vNIC's default filter asks for its neighbour protocols' groups only.
      {"group: no vm's default filter takes it", 0, kGroup, {0, 0, 0, 1}},
      {"all hosts: every vm's default filter takes it", 0, Mac{0x01, 0x00, 0x5e, 0, 0, 1}, {0, 1, 1, 1}},
      {"all nodes: every vm's default filter takes it", 0, Mac{0x33, 0x33, 0, 0, 0, 1}, {0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hxk_PortID from = c.from == 3 ? up_.id : vm_[c.from].id;
    Mac src = c.from == 3 ? Mac{0x02, 0xbb, 0, 0, 0, 9} : vm_[c.from].mac;
    Send(from, EthFrame(c.dst, src));
    EXPECT_EQ(Counts(), c.want);
  }
}

TEST_F(ForwardingTest, FrameArrivesUnchanged) {
  Bytes f = EthFrame(MacOf(2), MacOf(1), -1, 0x0800, 300);
  Send(vm_[0].id, f);
  auto got = Got(vm_[1]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f);
}

TEST_F(ForwardingTest, ReceiveFilterDecidesGroupsAndPromiscuity) {
  const Mac kGroup{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}, kOther{0x01, 0x00, 0x5e, 0x09, 0x09, 0x09};
  hxk_EthFRP frp{};
  frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_MULTICAST;
  hxk_EthFRP none{};
  none.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
  std::copy(vm_[1].mac.begin(), vm_[1].mac.end(), none.unicastAddr);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[1].id, none), HXK_OK);
  std::copy(vm_[2].mac.begin(), vm_[2].mac.end(), frp.unicastAddr);
  frp.multicastCount = 1;
  std::copy(kGroup.begin(), kGroup.end(), frp.multicastAddrs[0]);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[2].id, frp), HXK_OK);
  host().drainEvents();
  Send(vm_[0].id, EthFrame(kGroup, MacOf(1)));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 1, 1}));
  Send(vm_[0].id, EthFrame(kOther, MacOf(1)));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 0, 1}));

  // Promiscuous mode is refused by the default security policy...
  frp.flags |= HXK_ETH_FILTER_PROMISC;
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[2].id, frp), HXK_OK);
  host().drainEvents();
  hxk_EthFRP answer{};
  ASSERT_TRUE(hxk::net::Switch::Get().GetPortFRPAnswer(vm_[2].id, &answer));
  EXPECT_FALSE(answer.flags & HXK_ETH_FILTER_PROMISC);
  Send(vm_[0].id, EthFrame(MacOf(2), MacOf(1)));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  // ...and granted once the port's policy allows it (delivery of others'
  // frames to it is the mirroring's promiscuous session).
  uint32_t allowAll = 0;
  ASSERT_EQ(PortProp(vm_[2].id, "com.talvor.vswitch.port.security", AsBytes(allowAll)), HXK_OK);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[2].id, frp), HXK_OK);
  host().drainEvents();
  ASSERT_TRUE(hxk::net::Switch::Get().GetPortFRPAnswer(vm_[2].id, &answer));
  EXPECT_TRUE(answer.flags & HXK_ETH_FILTER_PROMISC);
}

TEST_F(ForwardingTest, ForgedSourceIsDroppedUntilAllowed) {
  const Mac kForged{0x02, 0xcc, 0, 0, 0, 7};
  Send(vm_[0].id, EthFrame(MacOf(2), kForged));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 0, 0}));
  uint32_t allowForged = 1;  // promiscuous mode still refused
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.security", AsBytes(allowForged)), HXK_OK);
  Send(vm_[0].id, EthFrame(MacOf(2), kForged));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
}

TEST_F(ForwardingTest, LearnedAddressesFollowTheirPortAndMove) {
  // vm1 and vm3 carry containers whose addresses the switch learns.
  for (int i : {0, 2}) {
    ASSERT_EQ(SetLearning(vm_[i].id, true), HXK_OK);
    uint32_t security = 0;
    ASSERT_EQ(PortProp(vm_[i].id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
  }
  const Mac kContainer{0x02, 0xdd, 0, 0, 0, 1};
  Send(vm_[0].id, EthFrame(MacOf(2), kContainer));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  Send(vm_[1].id, EthFrame(kContainer, MacOf(2)));
  EXPECT_EQ(Counts(), (std::vector<size_t>{1, 0, 0, 0})) << "learned behind vm1";
  Send(up_.id, EthFrame(kContainer, Mac{0x02, 0xbb, 0, 0, 0, 9}));
  EXPECT_EQ(Counts(), (std::vector<size_t>{1, 0, 0, 0})) << "from outside too";

  // The container moves to vm3.
  Send(vm_[2].id, EthFrame(MacOf(2), kContainer));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  Send(vm_[1].id, EthFrame(kContainer, MacOf(2)));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 1, 0})) << "moved to vm3";
}

// Unicast addresses that hash to the broadcast address's bucket whatever
// the table's size: the 16 bits of the hash are those of ff:ff:ff:ff:ff:ff.
std::vector<Mac> SharingTheBroadcastBucket(size_t n) {
  auto hash = [](const Mac& m) {
    uint32_t h = 0;
    for (uint8_t b : m) h = (h * 2) ^ b;
    return h & 0xffff;
  };
  const uint32_t want = hash(Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  std::vector<Mac> out;
  for (uint32_t b2 = 0; b2 < 256 && out.size() < n; ++b2)
    for (uint32_t b3 = 0; b3 < 256 && out.size() < n; ++b3) {
      Mac m{0xfe, 0xdd, static_cast<uint8_t>(b2), static_cast<uint8_t>(b3), 0, 0};
      const uint32_t last = hash(m) ^ want;  // the last byte goes into the hash as it is
      if (last < 256) {
        m[5] = static_cast<uint8_t>(last);
        out.push_back(m);
      }
    }
  return out;
}

// Learned addresses go in front of the broadcast entries of their bucket;
// the broadcast entries come and go in front of and behind them.
TEST_F(ForwardingTest, BroadcastReachesItsPortsWhateverItsBucketHolds) {
  const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(SetLearning(vm_[0].id, true), HXK_OK);
  uint32_t security = 0;
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
  const std::vector<Mac> shared = SharingTheBroadcastBucket(16);
  ASSERT_EQ(shared.size(), 16u);
  auto learn = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) Send(vm_[0].id, EthFrame(MacOf(2), shared[i]));
    Counts();
  };
  auto broadcast = [&](int from) {
    Send(vm_[from].id, EthFrame(kBroadcast, vm_[from].mac));
    return Counts();
  };
  auto filter = [&](int vm, uint32_t flags) {
    hxk_EthFRP frp{};
    frp.flags = flags;
    std::copy(vm_[vm].mac.begin(), vm_[vm].mac.end(), frp.unicastAddr);
    ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[vm].id, frp), HXK_OK);
    host().drainEvents();
  };
  const uint32_t kTakesBroadcast = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
  using Want = std::vector<size_t>;

  learn(0, 8);
  EXPECT_EQ(broadcast(1), (Want{1, 0, 1, 1}));
  // vm2's entry comes back in front of the learned addresses, more of them in front of it.
  filter(1, kTakesBroadcast);
  learn(8, 16);
  EXPECT_EQ(broadcast(0), (Want{0, 1, 1, 1}));
  Send(vm_[1].id, EthFrame(shared[12], vm_[1].mac));
  EXPECT_EQ(Counts(), (Want{1, 0, 0, 0})) << "a learned address of the bucket";
  // The first broadcast entry of the bucket goes, the others stay found.
  filter(1, HXK_ETH_FILTER_UNICAST);
  EXPECT_EQ(broadcast(0), (Want{0, 0, 1, 1}));
  EXPECT_EQ(broadcast(2), (Want{1, 0, 0, 1}));
  filter(1, kTakesBroadcast);
  EXPECT_EQ(broadcast(0), (Want{0, 1, 1, 1}));
  // The learned addresses go with vm1's learning, then vm3 and vm1 leave.
  ASSERT_EQ(SetLearning(vm_[0].id, false), HXK_OK);
  EXPECT_EQ(broadcast(1), (Want{1, 0, 1, 1}));
  hxk::net::Switch::Get().DisconnectPort(vm_[2].id);
  host().drainEvents();
  EXPECT_EQ(broadcast(0), (Want{0, 1, 0, 1}));
  hxk::net::Switch::Get().DisconnectPort(vm_[0].id);
  host().drainEvents();
  EXPECT_EQ(broadcast(1), (Want{0, 0, 0, 1}));
}

// A batch mixing a unicast run, broadcasts and a group frame: each frame
// reaches its ports once (the source never) and is counted on the source by
// its destination type, frames and bytes.
TEST_F(ForwardingTest, MixedBatchIsDeliveredAndCountedPerFrame) {
  const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kAllHosts{0x01, 0x00, 0x5e, 0, 0, 1};
  const Mac& self = vm_[0].mac;
  const std::vector<Bytes> batch = {
      EthFrame(MacOf(2), self, -1, 0x0800, 100), EthFrame(MacOf(2), self, -1, 0x0800, 110),
      EthFrame(kBroadcast, self, -1, 0x0800, 120), EthFrame(kAllHosts, self, -1, 0x0800, 130),
      EthFrame(kBroadcast, self, -1, 0x0800, 140), EthFrame(MacOf(3), self, -1, 0x0800, 150)};
  // Selectors: unicast frames and bytes, multicast, broadcast, drops.
  const std::vector<uint64_t> want = {3, 360, 1, 130, 2, 260, 0};
  std::vector<uint64_t> before;
  for (uint32_t s = 0; s < want.size(); ++s) before.push_back(PortCounter(ps_, vm_[0].id, s));
  Send(vm_[0].id, batch);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 5, 4, 3}));
  for (uint32_t s = 0; s < want.size(); ++s)
    EXPECT_EQ(PortCounter(ps_, vm_[0].id, s) - before[s], want[s]) << "selector " << s;
}

// Frames of one batch whose destination sets are the same ports go out in
// one list per port, in the batch's order: a broadcast's set (the source
// reached through its own entry) and a group frame's (the source taken by
// its receive filter) are the same set. The source has an output chain of
// its own and still gets none of its frames.
HXK_ReturnStatus CountOutput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  *static_cast<uint32_t*>(priv) += hxk_PktListGetCount(list);
  return HXK_OK;
}

TEST_F(ForwardingTest, SameSetsOfABatchShareTheirOutputInOrder) {
  const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kAllHosts{0x01, 0x00, 0x5e, 0, 0, 1};
  const Mac& self = vm_[0].mac;
  uint32_t toSource = 0;
  hxk_IOChainInsertProps props{};
  props.portID = vm_[0].id;
  props.name = "count-output";
  props.chain = HXK_IOCHAIN_OUTPUT;
  props.rank = "FILTER";
  props.fn = CountOutput;
  props.priv = &toSource;
  hxk_IOChainHandle h = nullptr;
  ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK);
  const Bytes b1 = EthFrame(kBroadcast, self, -1, 0x0800, 100), group = EthFrame(kAllHosts, self, -1, 0x0800, 110),
              toVm2 = EthFrame(MacOf(2), self, -1, 0x0800, 120), b2 = EthFrame(kBroadcast, self, -1, 0x0800, 130);
  Send(vm_[0].id, std::vector<Bytes>{b1, group, toVm2, b2});
  // The single-port list goes before the sets.
  EXPECT_EQ(Got(vm_[1]), (std::vector<Bytes>{toVm2, b1, group, b2}));
  EXPECT_EQ(Got(vm_[2]), (std::vector<Bytes>{b1, group, b2}));
  EXPECT_EQ(Got(up_), (std::vector<Bytes>{b1, group, b2}));
  EXPECT_TRUE(Got(vm_[0]).empty());
  EXPECT_EQ(toSource, 0u);
  EXPECT_EQ(hxk_IOChainRemove(h), HXK_OK);
}

TEST_F(ForwardingTest, FramesTooShortToSwitchAreDroppedAndCounted) {
  // Without the forged-source filter (which drops them first) the frames
  // reach the switch itself.
  uint32_t promiscOff = 1;
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.security", AsBytes(promiscOff)), HXK_OK);
  // The switch announces vm1's address from its own world once the port is
  // up; an announcement made before the uplink was named had nowhere to go
  // and is a drop of vm1 already. From here on they leave by the uplink.
  const uint64_t before = PortCounter(ps_, vm_[0].id, 6);
  for (size_t len : {0u, 1u, 6u, 13u}) {
    SCOPED_TRACE(len);
    Bytes f = EthFrame(MacOf(2), MacOf(1));
    f.resize(len);
    Send(vm_[0].id, f);
    EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 0, 0}));
  }
  EXPECT_EQ(PortCounter(ps_, vm_[0].id, 6) - before, 4u);
  Send(vm_[0].id, EthFrame(MacOf(2), MacOf(1), -1, 0x0800, 14));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0})) << "a bare header is switched";
}

}  // namespace
}  // namespace ozn::vswitch::testing
