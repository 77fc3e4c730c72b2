// Trunks: a trunk's frames go through the reference port of their network.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

// The replication lab with two router ports, rtr1 and rtr2, that can become
// the overlay's trunks.
class Gnl2TrunkTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Routers().Uplink().GeneveVtep().SttVtep().Replicate()); }

  // The endpoint ID of `port`'s record in network `vni` (127: none), -1
  // when the network does not list the port.
  int Endpoint(uint32_t vni, hxk_PortID port) {
    Bytes q(GNL2_IOCTL_IN_MAX);
    std::memcpy(q.data() + GNL2_Q_NETWORK_ID, &vni, 4);
    const Bytes net = Device(GNL2_IOC_GET_NETWORK, q);
    for (size_t at = GNL2_NETWORK_REC_LEN; at + GNL2_PORT_REC_LEN <= net.size(); at += GNL2_PORT_REC_LEN) {
      uint32_t id = 0;
      uint16_t ep = 0;
      std::memcpy(&id, net.data() + at, 4);
      std::memcpy(&ep, net.data() + at + 4, 2);
      if (id == port) return int(ep);
    }
    return -1;
  }
};

// The routers made trunks before the hxknic comes up.
class Gnl2EarlyTrunkTest : public Gnl2TrunkTest {
 protected:
  void SetUp() override { Build(Lab().Routers().TrunksFirst().Uplink()); }
};

// A trunk's frame of a network it carries goes through that network's
// reference port: an ARP request there is held and asked of the controller
// as a VM port's is, and its answer comes back to the trunk. A frame of a
// network the trunk does not carry is dropped; one of no network, or of a
// network not here, goes on untouched.
TEST_F(Gnl2TrunkTest, ATrunksFramesGoThroughTheReferencePortOfTheirNetwork) {
  ASSERT_NO_FATAL_FAILURE(Trunks());
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0102 000d ffffffff 00001389 01")));  // ARP proxy on for 5001
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // The controller's next query, for `addr` (hex) of VNI 5001; queries leave
  // in the order they are made, so one made in between would come first.
  auto expectQuery = [&](const std::string& addr) {
    const Bytes q = agent_.NextOf(GNL2_MSG_QUERY);
    ASSERT_GE(q.size(), 16u);
    EXPECT_EQ(ToHex(q).substr(24), "00001389" + addr) << ToHex(q);
  };
  auto send = [&](hxk_PortID from, const Bytes& frame, uint32_t vni) {
    InputWith(from, frame, [&](hxk_Pkt* pkt) { hxk_PktVNISet(pkt, vni); });
  };
  struct Case {
    const char* what;
    hxk_PortID from, to;
    uint32_t vni;
    bool delivered;
  } cases[] = {
      {"its network", rtr1_, rtr2_, 5001, true},
      {"a network it does not carry", rtr2_, rtr1_, 5001, false},
      {"no network", rtr1_, rtr2_, 0, true},
      {"a network not here", rtr1_, rtr2_, 5099, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes frame = InnerFrame(c.to == rtr2_ ? kRtr2Mac : kRtr1Mac, c.from == rtr1_ ? kRtr1Mac : kRtr2Mac);
    send(c.from, frame, c.vni);
    std::vector<Bytes> got = Take(c.to);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(got[0], frame);
    }
    EXPECT_TRUE(Take(uplink_).empty());
  }

  // Only a network the trunk carries asks the controller.
  send(rtr1_, ArpRequest(kRtr1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}), 5001);
  EXPECT_TRUE(Take(rtr2_).empty()) << "held";
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_TRUE(Take(vm1_).empty());
  ASSERT_NO_FATAL_FAILURE(expectQuery("0a000009"));
  send(rtr2_, ArpRequest(kRtr2Mac, {10, 0, 0, 3}, {10, 0, 0, 6}), 5001);
  EXPECT_TRUE(Take(rtr1_).empty()) << "dropped";
  EXPECT_TRUE(Take(vm1_).empty());
  for (uint32_t vni : {0u, 5099u}) send(rtr1_, ArpRequest(kRtr1Mac, {10, 0, 0, 2}, {10, 0, 0, 8}), vni);
  Take(rtr2_);
  send(rtr1_, ArpRequest(kRtr1Mac, {10, 0, 0, 2}, {10, 0, 0, 7}), 5001);
  ASSERT_NO_FATAL_FAILURE(expectQuery("0a000007")) << "none of the others asked";
  ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389 0a000009 0a090002 020000002001"
                              " 020000000b01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  std::vector<Bytes> answers = Take(rtr1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ArpReply(kRtr1Mac, kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 2}));
  Take(rtr2_);
  Take(uplink_);
}

// A reference port stands for the trunk's VMs in its network while the
// network has VM ports: it takes the trunk's tunnel endpoint then, as the
// overlay's device shows, and gives it back when the last VM port goes.
TEST_F(Gnl2TrunkTest, AReferenceTakesTheTrunksEndpointWhileItsNetworkHasVmPorts) {
  host().clearLog();
  ASSERT_NO_FATAL_FAILURE(Trunks());  // rtr1 refers to 5001, where vm1 is
  auto ref = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, uint32_t)>("OZNL2_PortRefNetwork");
  auto unref = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, uint32_t)>("OZNL2_PortUnrefNetwork");
  ASSERT_TRUE(ref && unref);
  auto said = [&](const char* what, hxk_PortID port) {
    char line[64];
    std::snprintf(line, sizeof line, "[port:0x%x] %s BUM traffic", unsigned(port), what);
    return LogCount(line);
  };
  const int vtep = Endpoint(5001, vm1_);
  ASSERT_GE(vtep, 0);
  ASSERT_NE(vtep, 127);
  EXPECT_EQ(Endpoint(5001, rtr1_), vtep);
  EXPECT_EQ(said("Enabling", rtr1_), 1u);

  // rtr2's network has no VM port until one joins it, and none after it goes.
  ASSERT_EQ(ref(ps_, rtr2_, 5002, 1), HXK_OK);
  EXPECT_EQ(Endpoint(5002, rtr2_), 127);
  EXPECT_EQ(said("Enabling", rtr2_), 0u);
  hxk_PortID vm = Connect("vm9", {0x02, 0, 0, 0, 0x10, 0x09});
  ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.id", 5002), HXK_OK);
  EXPECT_EQ(Endpoint(5002, rtr2_), vtep);
  EXPECT_EQ(said("Enabling", rtr2_), 1u);
  hxk::net::Switch::Get().DisconnectPort(vm);
  mems_.erase(vm);
  host().drainEvents();
  EXPECT_EQ(Endpoint(5002, rtr2_), 127);
  EXPECT_EQ(said("Disabling", rtr2_), 1u);

  // A reference that goes leaves no record behind in its network.
  ASSERT_EQ(unref(ps_, rtr1_, 5001, 0), HXK_OK);
  EXPECT_EQ(Endpoint(5001, rtr1_), -1);
  EXPECT_EQ(Endpoint(5001, vm1_), vtep);
  ASSERT_EQ(unref(ps_, rtr2_, 5002, 1), HXK_OK);
}

// A trunk enabled before the switch's hxknic came up becomes the tunnel's
// client when it comes, as a trunk enabled after it does: its reference in
// vm1's network stands on vm1's endpoint.
TEST_F(Gnl2EarlyTrunkTest, ATrunkEnabledBeforeTheHxknicTakesItsEndpoint) {
  host().drainEvents();
  const int vtep = Endpoint(5001, vm1_);
  ASSERT_GE(vtep, 0);
  ASSERT_NE(vtep, 127);
  EXPECT_EQ(Endpoint(5001, rtr1_), vtep);
}

}  // namespace
}  // namespace gnl2test
