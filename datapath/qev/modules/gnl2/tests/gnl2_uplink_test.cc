// VXLAN between a VM port and the uplink, with tshark reading what leaves,
// hostile tunnel packets arriving, and what the module reports to the agent.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

class Gnl2UplinkTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Uplink()); }
};

TEST_F(Gnl2UplinkTest, VxlanBothWaysThroughTheUplink) {
  // A remote VM's frame arrives in a tunnel: the VM gets the inner frame.
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Input(uplink_, Vxlan(inner, 5001));
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], inner);
  // The answer goes back in a tunnel to where the sender was learnt.
  Bytes reply = InnerFrame(kRemoteVmMac, kVm1Mac, 100);
  Input(vm1_, reply);
  std::vector<Bytes> out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), reply.size() + 50);
  EXPECT_EQ(Bytes(out[0].begin() + 50, out[0].end()), reply);
  ozn::testing::TempDir dir("gnl2-uplink");
  std::string pcap = (dir.path() / "out.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, out));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e", "eth.src",
       "-e", "eth.dst", "-e", "vxlan.vni", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.checksum.status", "-e",
       "udp.dstport"});
  EXPECT_EQ(fields,
            "02:00:00:00:0a:01,02:00:00:00:10:01;02:00:00:00:0b:01,02:00:00:00:20:01;5001;10.9.0.1,10.0.0.2;"
            "10.9.0.2,10.0.0.1;1,1;4789,7001\n");

  // The controller's tables: an ARP entry makes a MAC known without
  // learning; a VM MAC delete forgets one (a frame to it is then flooded,
  // and floods to endpoints of unknown encapsulation are not sent).
  const Mac other = {0x02, 0, 0, 0, 0x20, 0x02};
  ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389"
                              " c0a83202 0a090002 020000002002 020000000b01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  Input(vm1_, InnerFrame(other, kVm1Mac));
  out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), Bytes(kRemoteVtepMac.begin(), kRemoteVtepMac.end()));
  ASSERT_TRUE(agent_.Send(Hex("0005 0026 0004 0022 ffffffff 00001389 0001"
                              " 020000002002 020000000b01 0a090002 00000000")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  Input(vm1_, InnerFrame(other, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());

  // A tunnel packet to the network's group is taken once the network has it.
  EXPECT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
  EXPECT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0x0a000001u), HXK_BAD_PARAM);
  Input(uplink_, Vxlan(InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac), 5001, {10, 9, 0, 2},
                       {239, 1, 1, 1}));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip"), HXK_OK);

  // Without an address the endpoint sends nothing.
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  Tick();
  Input(vm1_, reply);
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
}

// The portset's MTU bounds what a VM's frame may be with the tunnel's 50
// bytes around it: one byte more is dropped, said on the throttled log and
// counted in the switch's statistics (counter 9, encapsulation drops).
TEST_F(Gnl2UplinkTest, AFrameOverTheEncapsulationLimitIsDroppedSaidAndCounted) {
  Input(uplink_, Vxlan(InnerFrame(kVm1Mac, kRemoteVmMac), 5001));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  auto drops = [&] {
    Bytes stats = Device(GNL2_IOC_GET_SWITCH_STATS, {}, 376);
    uint64_t n = 0;
    if (stats.size() >= 8 + 8 * 10) std::memcpy(&n, stats.data() + 8 + 8 * 9, 8);
    return n;
  };
  const uint64_t before = drops();
  const size_t udpAndIp = 14 + 20 + 8;
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac, 1464 - udpAndIp));
  std::vector<Bytes> out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1514u) << "the largest frame of MTU 1500";
  EXPECT_EQ(drops(), before);
  host().clearLog();
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac, 1465 - udpAndIp));  // inner IP 1451 bytes
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
  EXPECT_EQ(drops(), before + 1);
  EXPECT_EQ(LogCount("MTU[1500] too small"), 1u);
}

TEST_F(Gnl2UplinkTest, LocalVtepAndVmMacAreReportedAndLeaveWithThePort) {
  // SetUp: the hxknic's address joins it to the controller-disconnected
  // global domain (all-zero ID); vm1's binding then brings the VNI join, the
  // hxknic as the network's VTEP and vm1's MAC behind it.
  std::vector<std::string> msgs;
  for (const std::string& m : Drain(agent_, 6))
    if (m.rfind("0003", 0) == 0 || m.rfind("0005", 0) == 0) msgs.push_back(m);
  const std::string in = Instance(msgs);
  ASSERT_EQ(in.size(), 8u) << ::testing::PrintToString(msgs);
  const std::string seg = "0a090000";  // the hxknic's subnet
  const std::string vtepJoin = "00050025" "00050021" + in + "00001389" "0000" "0a090001" "00000001" + seg +
                               "020000000a01" "00";
  const std::string macAdd = "00050026" "00040022" + in + "00001389" "0000" "020000001001" "020000000a01"
                             "0a090001" "00000000";
  const std::string globalJoin = "00050032" "0009002e" + std::string(32, '0') + in + "01" "0000" "0a090001"
                                 "00000001" + seg + "020000000a01" "00";
  EXPECT_EQ(msgs, (std::vector<std::string>{globalJoin, "0003000d" + in + "0000138901", vtepJoin, macAdd}));

  // A second VM on the same hxknic and network: its MAC only.
  const Mac vm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
  hxk_PortID vm2 = Connect("vm2", vm2Mac);
  EnableOverlay();  // hooks the new port, as the hypervisor's enable would
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  msgs = Drain(agent_, 1);
  EXPECT_EQ(msgs, (std::vector<std::string>{"00050026" "00040022" + in + "00001389" "0000" "020000001002"
                                            "020000000a01" "0a090001" "00000000"}));
  // vm1 leaves: its MAC goes; the VTEP stays while vm2 uses it.
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 0), HXK_OK);
  msgs = Drain(agent_, 1);
  EXPECT_EQ(msgs, (std::vector<std::string>{"00050026" "00040022" + in + "00001389" "0001" "020000001001"
                                            "020000000a01" "0a090001" "00000000"}));
  vm1_ = 0;
  // The last port leaves: its MAC is forgotten first, then the VTEP leaves
  // with the port and the VNI with the network.
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
  msgs = Drain(agent_, 3);
  std::string vtepLeave = vtepJoin;
  vtepLeave.replace(32, 4, "0001");
  EXPECT_EQ(msgs, (std::vector<std::string>{"00050026" "00040022" + in + "00001389" "0001" "020000001002"
                                            "020000000a01" "0a090001" "00000000",
                                            vtepLeave, "0003000d" + in + "0000138900"}));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

// The guest's MAC changes: the old one is withdrawn behind the hxknic and
// the new one reported, whether the switch's address-change message tells of
// it or the port's network ID is set again.
TEST_F(Gnl2UplinkTest, AMacChangeWithdrawsTheOldMacAndReportsTheNew) {
  const std::vector<std::string> joined = Drain(agent_, 5);
  std::vector<std::string> macs;
  for (const std::string& m : joined)
    if (m.rfind("00050026" "00040022", 0) == 0) macs.push_back(m);
  ASSERT_EQ(macs.size(), 1u) << ::testing::PrintToString(joined);
  const std::string in = macs[0].substr(16, 8);
  auto macMsg = [&](const char* op, const std::string& mac) {
    return "00050026" "00040022" + in + "00001389" + op + mac + "020000000a01" "0a090001" "00000000";
  };
  struct Case {
    const char* what;
    std::string mac;
    std::function<HXK_ReturnStatus()> tell;
  };
  const Case cases[] = {
      {"address-change message", "020000002001", [&] { return hxk_PortsetPostMessage(ps_, vm1_, 16, nullptr); }},
      {"network ID set again", "020000002002", [&] { return PortProp(vm1_, "com.talvor.net.vxlan.id", 5001); }},
  };
  std::string old = "020000001001";
  for (const Case& c : cases) {
    hxk_EthFRP frp{};
    frp.flags = HXK_ETH_FILTER_UNICAST;
    const Bytes mac = Hex(c.mac);
    std::memcpy(frp.unicastAddr, mac.data(), 6);
    ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm1_, frp), HXK_OK) << c.what;
    ASSERT_EQ(c.tell(), HXK_OK) << c.what;
    EXPECT_EQ(Drain(agent_, 2), (std::vector<std::string>{macMsg("0001", old), macMsg("0000", c.mac)})) << c.what;
    old = c.mac;
  }
  // Told again without a change: nothing goes.
  ASSERT_EQ(hxk_PortsetPostMessage(ps_, vm1_, 16, nullptr), HXK_OK);
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_TRUE(Drain(agent_).empty());
}

TEST_F(Gnl2UplinkTest, ANewSessionResyncsTheVtepAndTheMacs) {
  const Mac vm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
  hxk_PortID vm2 = Connect("vm2", vm2Mac);
  EnableOverlay();
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  const std::string in = Instance(Drain(agent_, 6));
  ASSERT_EQ(in.size(), 8u);
  const std::string vtep = "0a090001" "00000001" "0a090000" "020000000a01" "00";
  const std::string mac1 = "020000001001" "020000000a01" "0a090001" "00000000";
  const std::string mac2 = "020000001002" "020000000a01" "0a090001" "00000000";
  auto session = [&](uint32_t id, size_t count) {
    EXPECT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, id)));
    std::vector<std::string> got = Drain(agent_, count);
    // The MACs' order is the network's port order; compare as a set.
    std::sort(got.begin(), got.end());
    return got;
  };
  // One VTEP for both ports, also in the controller-disconnected global
  // domain (all-zero ID); both MACs in one message.
  std::vector<std::string> got = session(2, 7);
  std::vector<std::string> want = {
      "000d000d0001000902" "00000002", "000d000d0001000903" "00000002", "000f0009" + in + "01",
      "0003000d" + in + "0000138901", "00050025" "00050021" + in + "00001389" "0000" + vtep,
      "00050032" "0009002e" + std::string(32, '0') + in + "01" "0000" + vtep};
  std::vector<std::string> bothOrders = {"0005003a" "00040036" + in + "00001389" "0000" + mac1 + mac2,
                                         "0005003a" "00040036" + in + "00001389" "0000" + mac2 + mac1};
  ASSERT_EQ(got.size(), want.size() + 1) << ::testing::PrintToString(got);
  bool macsFound = false;
  for (const std::string& m : got) {
    if (m == bothOrders[0] || m == bothOrders[1]) macsFound = true;
    else EXPECT_NE(std::find(want.begin(), want.end(), m), want.end()) << m;
  }
  EXPECT_TRUE(macsFound) << ::testing::PrintToString(got);
  // Messages no longer than the agent's limit: one MAC each.
  ASSERT_TRUE(agent_.Send(Hex("0002 000a 0001 0006 0026")));
  got = session(3, 8);
  EXPECT_NE(std::find(got.begin(), got.end(), "00050026" "00040022" + in + "00001389" "0000" + mac1), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "00050026" "00040022" + in + "00001389" "0000" + mac2), got.end());
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
}

// The hxknic's address moves: its place in the global domain, vm1's MAC and
// the network's VTEP leave under the old address and join under the new
// one; a move of the segment alone moves the VTEPs only.
TEST_F(Gnl2UplinkTest, AnAddressChangeMovesTheVtepAndTheMacs) {
  const std::string in = Instance(Drain(agent_, 5));
  ASSERT_EQ(in.size(), 8u);
  auto mac = [&](const char* numDel, const char* ip) {
    return "00050026" "00040022" + in + "00001389" + numDel + "020000001001" "020000000a01" + ip + "00000000";
  };
  auto vtep = [&](const char* numDel, const char* ip, const char* seg) {
    return "00050025" "00050021" + in + "00001389" + numDel + ip + "00000001" + seg + "020000000a01" "00";
  };
  // The controller-disconnected global domain (all-zero ID) moves first.
  auto global = [&](const char* numDel, const char* ip, const char* seg) {
    return "00050032" "0009002e" + std::string(32, '0') + in + "01" + numDel + ip + "00000001" + seg +
           "020000000a01" "00";
  };
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.1.1/24", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(Drain(agent_, 6), (std::vector<std::string>{global("0001", "0a090001", "0a090000"),
                                                        global("0000", "0a090101", "0a090100"),
                                                        mac("0001", "0a090001"), mac("0000", "0a090101"),
                                                        vtep("0001", "0a090001", "0a090000"),
                                                        vtep("0000", "0a090101", "0a090100")}));
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.1.1/16", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(Drain(agent_, 4), (std::vector<std::string>{global("0001", "0a090101", "0a090100"),
                                                        global("0000", "0a090101", "0a090000"),
                                                        vtep("0001", "0a090101", "0a090100"),
                                                        vtep("0000", "0a090101", "0a090000")}));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

// The distributed router's port stands for the routing domain's VTEP: a
// new session reports the hxknic in it again, the routing domain's ID all
// zero.
TEST_F(Gnl2UplinkTest, ANewSessionReportsTheRoutersVtep) {
  const std::string in = Instance(Drain(agent_, 5));
  ASSERT_EQ(in.size(), 8u);
  auto enable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, int32_t)>("OZNL2_PortEnableTrunking");
  auto disable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t)>("OZNL2_PortDisableTrunking");
  ASSERT_NE(enable, nullptr);
  hxk_PortID dr = Connect("dr0", {0x02, 0, 0, 0, 0x30, 0x01});
  const std::string rdVtep = "00050032" "0009002e" + std::string(32, '0') + in + "00" "0000"
                             "0a090001" "00000001" "0a090000" "020000000a01" "00";
  // Its joining the hxknic already said so.
  ASSERT_EQ(enable(ps_, dr, 1), HXK_OK);
  EXPECT_EQ(Drain(agent_, 1), std::vector<std::string>{rdVtep});
  ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, 9)));
  std::vector<std::string> got = Drain(agent_, 7);
  EXPECT_EQ(std::count(got.begin(), got.end(), rdVtep), 1) << ::testing::PrintToString(got);
  EXPECT_EQ(got.back(), "000d000d000100090300000009");
  ASSERT_EQ(disable(ps_, dr), HXK_OK);
}

TEST_F(Gnl2UplinkTest, UnknownDestinationsAreQueriedWithinThePortsLimit) {
  Drain(agent_, 5);
  // At most 2 queries a second per port (the limit is 3), 8 in ten seconds.
  ASSERT_TRUE(agent_.Send(Hex("0002 000a 0004 0006 0003")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  auto toUnknown = [&](uint8_t last) {
    Input(vm1_, InnerFrame({0x02, 0, 0, 0, 0x30, last}, kVm1Mac));
    Take(uplink_);
  };
  auto queries = [&](size_t expected) {
    std::vector<std::string> got;
    for (const std::string& m : Drain(agent_, expected))
      if (m.rfind("0006", 0) == 0) got.push_back(m);
    return got;
  };
  for (uint8_t i = 1; i <= 5; ++i) toUnknown(i);
  std::vector<std::string> got = queries(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 16), "0006" "0016" "0004" "0012");
  EXPECT_EQ(got[0].substr(24), "00001389" "020000003001");
  EXPECT_EQ(got[1].substr(24), "00001389" "020000003002");
  // A MAC already queried waits for its answer: no second query.
  host().advance(std::chrono::milliseconds(1100));
  toUnknown(1);
  EXPECT_TRUE(queries(0).empty());
  // A new second: two more, then the ten-second window (9 asks) holds.
  for (uint8_t i = 6; i <= 9; ++i) toUnknown(i);
  got = queries(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(24), "00001389" "020000003006");
  host().advance(std::chrono::milliseconds(1100));
  for (uint8_t i = 10; i <= 12; ++i) toUnknown(i);
  EXPECT_EQ(queries(0), std::vector<std::string>{}) << "the ten-second window is full";
  // Out of sync: no query at all.
  host().advance(std::chrono::seconds(11));
  ASSERT_TRUE(agent_.Send(Hex("0005 000c 0005 0040 ffffffff")));  // a TLV past its message
  ASSERT_EQ(agent_.AskOutOfSync(), 1);
  toUnknown(13);
  EXPECT_TRUE(queries(0).empty());
}

TEST_F(Gnl2UplinkTest, HostileTunnelPacketsAreDroppedAndNothingIsLearnt) {
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Bytes good = Vxlan(inner, 5001);
  Bytes badSum = good;
  badSum[24] ^= 0xff;
  Bytes lengthPast = good;
  lengthPast[17] = static_cast<uint8_t>(lengthPast[17] + 40);
  Bytes fragment = good;
  fragment[20] = 0x20;  // more fragments
  Bytes truncated(good.begin(), good.begin() + 56);
  truncated[16] = 0;
  truncated[17] = 42;
  truncated[38] = 0;
  truncated[39] = 22;
  struct Case {
    const char* what;
    Bytes frame;
    const char* log;  // what the module says of it; null: not a tunnel packet here
  } cases[] = {
      {"13 bytes", Bytes(good.begin(), good.begin() + 13), "Drop frame mapped len too short:13"},
      {"a VNI not here", Vxlan(inner, 5009), "VNI 5009 not applicable on this instance"},
      {"from our own endpoint", Vxlan(inner, 5001, {10, 9, 0, 1}), nullptr},
      {"to another address", Vxlan(inner, 5001, {10, 9, 0, 2}, {10, 9, 0, 7}), "No VTEP with IP address[10.9.0.7]"},
      {"to a group not the network's", Vxlan(inner, 5001, {10, 9, 0, 2}, {239, 1, 1, 1}),
       "Wrong multicast IP address[239.1.1.1]"},
      {"bad outer checksum", badSum, "Outer headers failed validation"},
      {"lengths past the frame", lengthPast, nullptr},
      {"flags without the VNI bit", Vxlan(inner, 5001, {10, 9, 0, 2}, {10, 9, 0, 1}, 0x00), nullptr},
      {"an outer fragment", fragment, nullptr},
      {"outer headers and no inner frame", truncated, nullptr},
  };
  for (const Case& c : cases) {
    size_t before = c.log ? LogCount(c.log) : 0;
    Input(uplink_, c.frame);
    EXPECT_TRUE(Take(vm1_).empty()) << c.what;
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    }
  }
  // Nothing was learnt from them: a frame to the remote VM is flooded, and
  // the network has no group to flood to.
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
  // The good packet still goes through.
  Input(uplink_, good);
  EXPECT_EQ(Take(vm1_).size(), 1u);
}

// A VTEP off the endpoint's subnet is reached through the netstack's
// default gateway: a router namespace on vmk0's link answers ARP, and its
// MAC is the tunnel packet's outer destination while the route stands.
TEST_F(Gnl2UplinkTest, AVtepOffTheSubnetIsReachedThroughTheGatewaysMac) {
  std::string why;
  auto router = ozn::testing::NetNamespace::Create("gnl2gw", &why);
  ASSERT_TRUE(router) << why;
  ASSERT_TRUE(ns_->Ip({"link", "set", "vmk0p", "netns", router->name()}));
  ASSERT_TRUE(router->Ip({"link", "set", "vmk0p", "address", "02:00:00:00:0c:01", "up"}));
  ASSERT_TRUE(router->Ip({"addr", "add", "10.9.0.254/24", "dev", "vmk0p"}));
  // VTEP 10.20.0.2 on a segment of its own, and a remote VM behind it.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                              " 0a140002 00000008 0a140000 020000000b02 00")));
  ASSERT_TRUE(WaitLog("Global VTEP 10.20.0.2 added"));
  const Mac behind = {0x02, 0, 0, 0, 0x20, 0x03};
  ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389"
                              " c0a83203 0a140002 020000002003 020000000b02")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // No gateway yet: nothing leaves for it.
  Input(vm1_, InnerFrame(behind, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());

  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.9.0.254"}));
  ASSERT_TRUE(WaitLog("Gateway MAC changed [02:00:00:00:0c:01]"));
  Input(vm1_, InnerFrame(behind, kVm1Mac));
  std::vector<Bytes> out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), (Bytes{0x02, 0, 0, 0, 0x0c, 0x01}));
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{10, 20, 0, 2}));

  // The route goes: the gateway is forgotten and nothing is sent to it.
  ASSERT_TRUE(ns_->Ip({"route", "del", "default"}));
  ASSERT_TRUE(WaitLog("WARNING: No gateway configured"));
  Input(vm1_, InnerFrame(behind, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
  // The instance's timer asks the netstack for its default route once a minute.
  const size_t asked = LogCount("Received default gateway address update [ip: 0.0.0.0]");
  Tick(60);
  EXPECT_TRUE(WaitLog("Received default gateway address update [ip: 0.0.0.0]", asked + 1));
}

// The tunnel endpoint as the device describes it: the hxknic record found
// by each selector, its counters, its segment set by hand, and the VTEP the
// controller gave.
TEST_F(Gnl2UplinkTest, TheDeviceDescribesTheTunnelEndpoint) {
  int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
  ASSERT_GE(fd, 0);
  auto call = [fd](uint32_t cmd, const Bytes& in, uint32_t outLen, uint32_t* status) {
    Bytes out(outLen);
    GnrIoctlData d{uint32_t(in.size()), uint64_t(in.data()), outLen, outLen ? uint64_t(out.data()) : 0};
    *status = hxku_ioctl(fd, cmd, &d) < 0 ? hxku_last_status() : 0;
    out.resize(*status ? 0 : d.dataOutLen);
    return out;
  };
  auto u32 = [](const Bytes& b, size_t off) {
    uint32_t v = 0;
    if (b.size() >= off + 4) std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  uint32_t st = 0;
  Bytes all = call(GNL2_IOC_GET_SWITCHES, Bytes(GNL2_IOCTL_IN_MAX), 4096, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_GE(all.size(), size_t(GNL2_SWITCH_REC_LEN + GNL2_HXKNIC_REC_LEN));
  const std::string sw(reinterpret_cast<const char*>(all.data() + 64));
  EXPECT_EQ(u32(all, 165), 1u);  // hxknics
  EXPECT_EQ(u32(all, GNL2_SWITCH_REC_LEN), vmk_);
  auto query = [&sw](size_t off, const Bytes& v) {
    Bytes q(GNL2_IOCTL_IN_MAX);
    std::memcpy(q.data(), sw.data(), sw.size());
    q[GNL2_Q_ENDPOINT_ID] = 127;
    if (!v.empty()) std::memcpy(q.data() + off, v.data(), v.size());
    return q;
  };
  const uint32_t ip = inet_addr("10.9.0.1");
  Bytes byName = query(GNL2_Q_HXKNIC_NAME, {'v', 'm', 'k', '0'});
  Bytes rec = call(GNL2_IOC_GET_HXKNIC, byName, 4096, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(rec.size(), size_t(GNL2_HXKNIC_REC_LEN));  // no groups
  EXPECT_EQ(u32(rec, 0), vmk_);
  const uint16_t endpoint = uint16_t(u32(rec, 4));
  EXPECT_NE(endpoint, 127);
  EXPECT_EQ(u32(rec, 12), ip);
  EXPECT_EQ(u32(rec, 16), inet_addr("255.255.255.0"));
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 48), "vmk0");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 64), "zv-vmk0");
  // The teaming's uplink, as found now and as recorded, neither a LAG.
  EXPECT_EQ(u32(rec, 32), uplink_);
  EXPECT_EQ(u32(rec, 36), uplink_);
  EXPECT_EQ(u32(rec, 40), 1u);
  EXPECT_EQ(u32(rec, 44), 1u);
  EXPECT_EQ(call(GNL2_IOC_GET_HXKNIC, query(GNL2_Q_HXKNIC_IP, Bytes((const uint8_t*)&ip, (const uint8_t*)&ip + 4)),
                 4096, &st),
            rec);
  EXPECT_EQ(call(GNL2_IOC_GET_HXKNIC, query(GNL2_Q_ENDPOINT_ID, {uint8_t(endpoint), 0}), 4096, &st), rec);
  call(GNL2_IOC_GET_HXKNIC, byName, GNL2_HXKNIC_REC_LEN - 1, &st);
  EXPECT_EQ(st, uint32_t(HXK_LIMIT_EXCEEDED));

  Bytes stats = call(GNL2_IOC_GET_HXKNIC_STATS, byName, 56, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(u32(stats, 0), 3u);
  EXPECT_EQ(u32(stats, 4), 6u);
  call(GNL2_IOC_RESET_HXKNIC_STATS, byName, 0, &st);
  EXPECT_EQ(st, 0u);

  // A segment set by hand reaches the hxknic and the switch.
  Bytes seg = byName;
  const uint32_t segment = inet_addr("10.9.0.0");
  std::memcpy(seg.data() + GNL2_Q_SEGMENT_ID, &segment, 4);
  call(GNL2_IOC_SET_HXKNIC_SEG_ID, seg, 0, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(u32(call(GNL2_IOC_GET_HXKNIC, byName, 4096, &st), 20), segment);
  EXPECT_EQ(u32(call(GNL2_IOC_GET_SWITCH, query(0, {}), 4096, &st), 159), segment);

  Bytes vteps = call(GNL2_IOC_GET_VTEP_TABLE, query(GNL2_Q_NETWORK_ID, {0x89, 0x13, 0, 0}), 79876, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(u32(vteps, 0), 1u);
  EXPECT_EQ(u32(vteps, 4), 7u);
  EXPECT_EQ(u32(vteps, 8), inet_addr("10.9.0.2"));
  hxku_close(fd);
}

TEST_F(Gnl2UplinkTest, UnderlayGroupsAreSharedByAnHxknicsPortsAndLeftWithTheLast) {
  hxk_PortID vm2 = Connect("vm2", {0x02, 0, 0, 0, 0x10, 0x02});
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.1");
  EXPECT_EQ(LogCount("Joined mcast group[239.1.1.1]"), 1u) << "one join for both ports";
  // Another group: the old one is left once both ports moved off it.
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010102u), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.2");
  EXPECT_EQ(LogCount("Left mcast group[239.1.1.1]"), 1u);
  EXPECT_EQ(LogCount("Joined mcast group[239.1.1.2]"), 1u);
  // One port going keeps the group; the last one leaves it.
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.2");
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "");
  EXPECT_EQ(LogCount("Left mcast group[239.1.1.2]"), 1u);
  // Replication markers are no groups to join.
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 2), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "");
  EXPECT_TRUE(TakeEventLines().empty());
}

// ---- traffic marking ----
TEST_F(Gnl2UplinkTest, TrafficMarkingSetsTheDscpOfWhatAVmSends) {
  constexpr const char* kMark = "com.talvor.net.vxlan.traffic.marking";
  auto mark = [&](hxk_PortID port, const Bytes& v) {
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, kMark, v.data(), uint32_t(v.size()), HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  };
  // The remote VM is learnt behind 10.9.0.2: what vm1 sends it leaves in VXLAN.
  Input(uplink_, Vxlan(InnerFrame(kVm1Mac, kRemoteVmMac), 5001));
  Take(vm1_);
  // An IPv4 frame with ECN bits 01, and an IPv6 one with traffic class 0x03.
  Bytes v4 = InnerFrame(kRemoteVmMac, kVm1Mac);
  v4[15] = 0x01;
  v4[24] = v4[25] = 0;
  const uint16_t sum = hxk::testing::InetChecksum(std::span<const uint8_t>(v4.data() + 14, 20));
  v4[24] = uint8_t(sum >> 8);
  v4[25] = uint8_t(sum);
  hxk::testing::Ip6Header h6{kVm1Mac, kRemoteVmMac, {0x20, 0x01, 0x0d, 0xb8}, {0x20, 0x01, 0x0d, 0xb8, 1}};
  Bytes v6 = hxk::testing::Ip6Frame(h6, Bytes(8 + 20, 0));
  v6[14] = 0x60;
  v6[15] = 0x30;
  auto sent = [&](const Bytes& frame) {
    Input(vm1_, frame);
    std::vector<Bytes> out = TunnelPackets(uplink_);
    return out.size() == 1 ? Bytes(out[0].begin() + 50, out[0].end()) : Bytes{};
  };

  ASSERT_EQ(mark(vm1_, {0, 46, 5, 0}), HXK_OK);
  Bytes got = sent(v4);
  ASSERT_EQ(got.size(), v4.size());
  EXPECT_EQ(got[15], 0xb9) << "DSCP 46 and the old ECN bits";
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(got.data() + 14, 20)), 0) << "header checksum";
  ASSERT_TRUE(mark(vm1_, {0, 10, 255, 0}) == HXK_OK);
  got = sent(v6);
  ASSERT_EQ(got.size(), v6.size());
  EXPECT_EQ(Bytes(got.begin() + 14, got.begin() + 16), (Bytes{0x62, 0xb0})) << "traffic class 0x2b";

  // Refused values leave the marking as it was.
  hxk_PortID vm2 = Connect("vm2", {0x02, 0, 0, 0, 0x10, 0x02});
  struct Case {
    const char* what;
    hxk_PortID port;
    Bytes value;
    HXK_ReturnStatus st;
  } cases[] = {
      {"a priority of 8", vm1_, {0, 10, 8, 0}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"a priority of 254", vm1_, {0, 10, 254, 0}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"a DSCP of 64", vm1_, {0, 64, 1, 0}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"three bytes", vm1_, {0, 10, 1}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"an uplink", uplink_, {0, 10, 1, 0}, static_cast<HXK_ReturnStatus>(0xbad0020)},
      {"a DSCP unchecked while marking is off", vm2, {1, 200, 3, 0}, HXK_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(mark(c.port, c.value), c.st) << c.what;
  EXPECT_EQ(sent(v6)[15], 0xb0);
  // Nothing to mark: the element goes and frames pass as sent.
  ASSERT_EQ(mark(vm1_, {1, 0, 255, 0}), HXK_OK);
  EXPECT_EQ(sent(v4), v4);
  ASSERT_EQ(mark(vm1_, {0, 46, 255, 0}), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_, kMark), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(sent(v4), v4);
  EXPECT_EQ(LogCount("Remove VXLAN Traffic Marking IOChain for port"), 3u);
}

}  // namespace
}  // namespace gnl2test
