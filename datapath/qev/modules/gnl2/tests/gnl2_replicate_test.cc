// Replication: a flood to every VTEP in its encapsulation, and MTEPs
// copying a replicate request into their segment.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

// The network of VM 1 replicates what it floods itself (multicast proxy on)
// to the VTEPs of the lab: VXLAN 10.9.0.2, Geneve 10.9.0.3, STT 10.9.0.4, all
// in the hxknic's segment 10.9.0.0.
class Gnl2ReplicateTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Uplink().GeneveVtep().SttVtep().Replicate()); }
};

TEST_F(Gnl2ReplicateTest, AFloodReachesEveryVtepOnceInItsEncapsulation) {
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kVm1Mac);
  for (uint32_t mode : {2u, 1u}) {
    Mode(mode);
    Input(vm1_, bcast);
    std::vector<Bytes> out = Take(uplink_);
    ASSERT_EQ(out.size(), 3u) << "mode " << mode;
    EXPECT_EQ(Decode(out), (std::vector<std::string>{"10.9.0.2 vxlan", "10.9.0.3 geneve", "10.9.0.4 stt"}))
        << "mode " << mode;
    for (const Bytes& f : out) {
      const size_t at = f[23] == 6 ? 72 : f[36] == 0x12 ? 50 : 50 + 4u * (f[42] & 0x3f);
      EXPECT_EQ(Bytes(f.begin() + at, f.end()), bcast) << "the inner frame as sent";
    }
  }
  // A VTEP in another subnet is reached by the gateway, whose MAC is not
  // known here: the flood is dropped whole.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                              " 0a080005 0000000a 0a080000 020000000b05 02")));
  ASSERT_TRUE(WaitLog("Global VTEP 10.8.0.5 added"));
  Mode(2);
  Input(vm1_, bcast);
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_EQ(LogCount("Gateway MAC not resolved"), 1u);
}

TEST_F(Gnl2ReplicateTest, AnMtepSendsAReplicateRequestOnIntoItsSegment) {
  Mode(1);
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac);
  // Without the request only the VM gets the frame.
  Input(uplink_, Vxlan(bcast, 5001));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  // With it each VTEP of our segment gets a copy back out of the uplink, the
  // request cleared, and the VM still gets the frame.
  Input(uplink_, Vxlan(bcast, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  std::vector<Bytes> out = Take(uplink_);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Decode(out), (std::vector<std::string>{"10.9.0.2 vxlan", "10.9.0.3 vxlan", "10.9.0.4 vxlan"}));
  for (const Bytes& f : out) {
    EXPECT_EQ(f[42], 0x08) << "request cleared";
    EXPECT_EQ(f[40] | f[41], 0) << "UDP checksum 0";
    EXPECT_EQ(f[22], 64);
    EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 30), (Bytes{10, 9, 0, 1}));
    EXPECT_EQ(Bytes(f.begin() + 50, f.end()), bcast);
  }
  // Hybrid: one copy to the group, staying in the segment.
  Mode(0xef010101u);
  Input(uplink_, Vxlan(bcast, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  out = Take(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), (Bytes{0x01, 0x00, 0x5e, 0x01, 0x01, 0x01}));
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{239, 1, 1, 1}));
  EXPECT_EQ(out[0][22], 1);
}

// Without a controller an MTEP sends what hosts need to find each other on
// to the local segment of the global routing domain, which knows every
// transport node, instead of the network's.
TEST_F(Gnl2ReplicateTest, WithoutAControllerAnMtepCopiesToTheGlobalDomainsSegment) {
  Mode(1);
  // 10.9.0.7 is known to the global routing domain only.
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(GNL2_TLV_RD_VTEP_MEMBERS,
                                                   Hex(std::string(32, '0') + " ffffffff 01 0000"
                                                       " 0a090007 0000000b 0a090000 020000000b07 02")))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // A broadcast ARP request of a remote VM, with the replicate request.
  Bytes arp = Hex("ffffffffffff 020000002001 0806 0001 0800 06 04 0001 020000002001 0a000002 000000000000 0a000001");
  arp.resize(60, 0);
  const Bytes in = Vxlan(arp, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a);
  auto copies = [&] {
    Input(uplink_, in);
    EXPECT_EQ(Take(vm1_).size(), 1u);
    std::vector<std::string> to;
    for (const Bytes& f : Take(uplink_)) {
      char t[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, f.data() + 30, t, sizeof t);
      to.push_back(t);
    }
    std::sort(to.begin(), to.end());
    return to;
  };
  EXPECT_EQ(copies(), (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.0.4"}));
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_GLOBAL_REPLICATION, Hex("ffffffff 01"))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{"10.9.0.7"}));
  EXPECT_EQ(LogCount("Successfully getting global routingdomain for matched rx pkt "
                     "00000000-0000-0000-0000-000000000000"),
            1u);
  // What it does not let through takes the network's road.
  Bytes unicast = arp;
  std::fill(unicast.begin(), unicast.begin() + 6, 0x02);
  Input(uplink_, Vxlan(unicast, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a));
  Take(vm1_);
  EXPECT_EQ(Take(uplink_).size(), 3u);
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_GLOBAL_REPLICATION, Hex("ffffffff 00"))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.0.4"}));
}

}  // namespace
}  // namespace gnl2test
