// Virtual-function ports in the switch: their MAC entries follow enable and
// disable, and a switch destroyed with entries left frees them.
#include "vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

using SriovTest = VSwitchTest;

// Every round uses a new switch under a new name, and the leak check comes after the last one: the
// module's use count must fall to zero and the module must unload.
TEST_F(SriovTest, VirtualFunctionPortsComeAndGoWithoutLeaks) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    hxk_Portset* ps = MakeSwitch("vs" + std::to_string(round));
    hxk::net::PortOptions vf;
    vf.flags = HXK_PORT_FLAG_SRIOV_VF;
    Port a = AddVm(ps, 1, vf), b = AddVm(ps, 2, vf);
    AddVm(ps, 3);
    // Disabling and enabling twice takes a's entry out and puts it back. Port a ends enabled and b
    // disabled, so the switch is destroyed with one function of each kind.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(a.id, false), HXK_OK);
      ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(a.id, true), HXK_OK);
    }
    ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(b.id, false), HXK_OK);
    host().drainEvents();
    EXPECT_EQ(LogCount("SRIOV MAC table"), 0u);
    DestroySwitch(ps);  // a's entry is still in the tables
  }
  // Polled because the count may still be above zero when the last DestroySwitch returns; the
  // unload has to come after it.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount("ozn-vswitch") == 0; }));
  std::string error;
  EXPECT_EQ(host().unload("ozn-vswitch", &error), HXK_OK) << error;
}

// A virtual function's receive filter goes to its physical function's
// uplink as passthrough operations: the unicast address, the exact
// multicast list, then the receive modes.
TEST_F(SriovTest, FiltersOfAVirtualFunctionAreProgrammedIntoItsPhysicalFunction) {
  hxk_Portset* ps = MakeSwitch();
  Port up = AddUplink(ps, "uplink0");
  hxk::net::PortOptions failing;
  failing.name = "uplink1";
  failing.uplink = true;
  failing.gnsPortId = "zv-uplink1";
  // Operation 13, the multicast list, fails on this uplink; the failure case near the end depends
  // on it.
  failing.failingPTOps = {13};
  hxk_PortID up1 = hxk::net::Switch::Get().ConnectPort(ps, failing);
  ASSERT_EQ(SetUplinkPorts(ps, {"uplink0", "uplink1"}), HXK_OK);
  auto& sw = hxk::net::Switch::Get();
  auto function = [&](int n, int32_t index, const char* pf) {
    hxk::net::PortOptions o;
    o.flags = HXK_PORT_FLAG_SRIOV_VF;
    o.vfIndex = index;
    o.pfUplink = pf;
    return AddVm(ps, n, o);
  };
  using Ops = std::vector<std::pair<uint32_t, Bytes>>;
  // The steps below count on each call returning just the operations recorded since the previous
  // one.
  auto taken = [&](hxk_PortID uplink) {
    Ops out;
    for (hxk::net::PTOp& op : sw.TakeUplinkPTOps(uplink)) out.emplace_back(op.op, op.argument);
    return out;
  };
  // Operation 12's argument is the function index in 4 bytes, then the 6 address bytes.
  auto unicast = [](uint32_t vf, const Mac& m) {
    Bytes b = AsBytes(vf);
    b.insert(b.end(), m.begin(), m.end());
    return std::make_pair(12u, b);
  };
  // The five flag bytes begin with unicast, multicast, broadcast and all-multicast; the fifth is 0
  // in every case here.
  auto modes = [](uint32_t vf, Bytes flags) {
    Bytes b = AsBytes(vf);
    b.insert(b.end(), flags.begin(), flags.end());
    return std::make_pair(14u, b);
  };
  const Mac g1{0x01, 0, 0x5e, 0, 0, 1}, g2{0x01, 0, 0x5e, 0, 0, 2};
  // The list is packed without padding: 4 bytes of index, a 64-bit count and two addresses make 24
  // bytes.
  auto multicast = [&](uint32_t vf) {
    Bytes b = AsBytes(vf);
    Bytes n = AsBytes(uint64_t{2});
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), g1.begin(), g1.end());
    b.insert(b.end(), g2.begin(), g2.end());
    return std::make_pair(13u, b);
  };
  // The two groups are filled in whatever the flags say, so a case without the multicast flag also
  // shows that the list is then ignored.
  auto filter = [&](uint32_t flags, const Mac& mac) {
    hxk_EthFRP f{};
    f.flags = flags;
    std::memcpy(f.unicastAddr, mac.data(), 6);
    f.multicastCount = 2;
    std::memcpy(f.multicastAddrs[0], g1.data(), 6);
    std::memcpy(f.multicastAddrs[1], g2.data(), 6);
    return f;
  };

  Port a = function(1, 3, "uplink0");
  // The client asks for its address, broadcast and its neighbour groups.
  auto neighbours = [&](uint32_t vf) {
    Bytes b = AsBytes(vf);
    Bytes n = AsBytes(uint64_t{3});
    b.insert(b.end(), n.begin(), n.end());
    const Bytes groups = {0x01, 0x00, 0x5e, 0, 0, 1, 0x33, 0x33, 0, 0, 0, 1, 0x33, 0x33, 0xff, a.mac[3], a.mac[4], a.mac[5]};
    b.insert(b.end(), groups.begin(), groups.end());
    return std::make_pair(13u, b);
  };
  // Connecting the port was enough to program the filter. Taking the operations here also leaves
  // none to mix with the first case below.
  EXPECT_EQ(taken(up.id), (Ops{unicast(3, a.mac), neighbours(3), modes(3, {1, 1, 1, 0, 0})})) << "at enable";
  constexpr uint32_t U = HXK_ETH_FILTER_UNICAST, M = HXK_ETH_FILTER_MULTICAST, B = HXK_ETH_FILTER_BROADCAST,
                     A = HXK_ETH_FILTER_ALLMULTI, L = HXK_ETH_FILTER_USE_LADRF;
  const Mac moved = MacOf(40);
  struct Case {
    const char* what;
    uint32_t flags;
    Mac mac;
    Ops ops;
  } cases[] = {
      {"exact list", U | M | B, a.mac, {unicast(3, a.mac), multicast(3), modes(3, {1, 1, 1, 0, 0})}},
      {"all groups: no list", U | M | A, a.mac, {unicast(3, a.mac), modes(3, {1, 1, 0, 1, 0})}},
      {"a hash filter takes all groups", U | M | L, a.mac, {unicast(3, a.mac), multicast(3), modes(3, {1, 1, 0, 1, 0})}},
      {"a new address", U | B, moved, {unicast(3, moved), modes(3, {1, 0, 1, 0, 0})}},
      {"nothing unicast", B, a.mac, {modes(3, {0, 0, 1, 0, 0})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw.SetPortFRP(a.id, filter(c.flags, c.mac)), HXK_OK);
    EXPECT_EQ(taken(up.id), c.ops);
  }
  // A failing operation ends the programming with its status.
  Port b = function(2, 5, "uplink1");
  // Discards what enabling b recorded, so that the comparison below sees the explicit filter's
  // operations alone.
  taken(up1);
  EXPECT_EQ(sw.SetPortFRP(b.id, filter(U | M, b.mac)), HXK_FAILURE);
  // The failed list is itself recorded, but no modes operation follows it.
  EXPECT_EQ(taken(up1), (Ops{unicast(5, b.mac), multicast(5)}));
  // A function the platform cannot place is not programmed at all.
  Port c = function(3, -1, "uplink0");
  // No port in this test is named uplink9, so the lookup of d's physical function fails.
  Port d = function(4, 7, "uplink9");
  char line[96];
  std::snprintf(line, sizeof line, "Failed to get virtual function index of port %#x", c.id);
  EXPECT_GE(LogCount(line), 1u);
  std::snprintf(line, sizeof line, "Failed to get physical fucntion of port %#x", d.id);
  EXPECT_GE(LogCount(line), 1u);
  EXPECT_EQ(sw.SetPortFRP(d.id, filter(U, d.mac)), HXK_NOT_FOUND);
  EXPECT_TRUE(taken(up.id).empty());
  DestroySwitch(ps);
}

}  // namespace
}  // namespace ozn::vswitch::testing
