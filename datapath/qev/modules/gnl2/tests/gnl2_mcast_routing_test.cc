// Multicast routing and IGMP: queries answered, remote receivers learnt
// and left.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

class Gnl2McastRoutingTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Uplink().GeneveVtep().McastRouting()); }
};

TEST_F(Gnl2McastRoutingTest, AnIgmpv3ReportOfAVmIsAnsweredWithOneV2GeneralQuery) {
  const Bytes v3 = IgmpFrame(kVm1Mac, {224, 0, 0, 22}, Igmp(0x22, {0, 0, 0, 1}));
  // Without multicast routing nothing answers.
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
  // An unknown domain leaves the network without one.
  EXPECT_EQ(Routing(true, 0x77).first, HXK_NOT_FOUND);
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(Routing(true), (std::pair<HXK_ReturnStatus, uint8_t>{HXK_OK, 1}));
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Enabled multicast routing on VNI[5001], Domain "
                     "[5d5d5d5d-5d5d-5d5d-5d5d-5d5d5d5d5d5d], networkHasVMs"),
            1u);
  Input(vm1_, v3);
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  const Bytes query = Hex(
      "01005e000001 020000000a01 0800"
      " 46 00 0020 0000 0000 01 02 44d7 00000000 e0000001 94040000"
      " 11 0a eef5 00000000 0000000000000000000000000000");
  EXPECT_EQ(ToHex(got[0]), ToHex(query));
  // tshark agrees on the checksums and reads a v2 general query.
  ozn::testing::TempDir dir("gnl2-igmp");
  std::string pcap = (dir.path() / "q.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, got));
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields",
                                        "-E", "separator=;", "-e", "ip.ttl", "-e", "ip.checksum.status", "-e",
                                        "igmp.version", "-e", "igmp.type", "-e", "igmp.max_resp", "-e",
                                        "igmp.checksum.status"}),
            "1;1;2;0x11;10;1\n");
  // A v2 report gets none.
  Input(vm1_, IgmpFrame(kVm1Mac, {239, 1, 1, 1}, Igmp(0x16, {239, 1, 1, 1})));
  EXPECT_TRUE(Take(vm1_).empty());
  // Switched off again, and cleared for the whole switch.
  EXPECT_EQ(Routing(false).first, HXK_OK);
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(Routing(true).first, HXK_OK);
  const size_t cleared = LogCount("[network:5001 switch:vs0] Disabled multicast routing on VNI[5001]");
  ASSERT_EQ(Export<HXK_ReturnStatus (*)(hxk_Portset*)>("OZNL2_ClearMcastRoutingNetworks")(ps_), HXK_OK);
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Disabled multicast routing on VNI[5001]"), cleared + 1);
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
}

TEST_F(Gnl2McastRoutingTest, RemoteIgmpMakesTheSendingVtepAReceiver) {
  ASSERT_EQ(Routing(true).first, HXK_OK);
  const hxk::testing::Ip4 group = {239, 1, 1, 1};
  auto report = [&](uint32_t label, const Bytes& igmp, uint8_t flags = 0) {
    Input(uplink_, Geneve(IgmpFrame(kRemoteVmMac, group, igmp), LabelOption(label, flags)));
    Take(vm1_);
  };
  const std::string added = "[switch:vs0] VTEP[IP:10.9.0.3, MAC: 02:00:00:00:0b:02] added to mcast group[239.1.1.1]";
  Bytes badSum = Igmp(0x16, group);
  badSum[3] ^= 1;
  // What does not register.
  struct Case {
    const char* what;
    uint32_t label;
    Bytes igmp;
    std::string log;
  } refused[] = {
      {"an unknown label", 9, Igmp(0x16, group), "with label 0x9 not adding to mRoutingDomain remote table"},
      {"a bad IGMP checksum", 8, badSum, "errorCode=\"QEV58\""},
  };
  for (const Case& c : refused) {
    const size_t before = LogCount(c.log);
    report(c.label, c.igmp);
    EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    EXPECT_FALSE(HasReceivers(group)) << c.what;
  }
  // Hostile lengths in the inner IPv4 header: a total length past the
  // frame, a header length past it, one shorter than a header.
  struct Hostile {
    const char* what;
    size_t offset;
    uint8_t value;
  } hostile[] = {{"total length 0xff..", 16, 0xff}, {"header length 60", 14, 0x4f}, {"header length 8", 14, 0x42}};
  for (const Hostile& h : hostile) {
    Bytes f = IgmpFrame(kRemoteVmMac, group, Igmp(0x16, group));
    f[h.offset] = h.value;
    Input(uplink_, Geneve(f, LabelOption(8)));
    Take(vm1_);
    EXPECT_FALSE(HasReceivers(group)) << h.what;
  }
  // A v2 report: VTEP 10.9.0.3 receives 239.1.1.1; again: refreshed.
  report(8, Igmp(0x16, group));
  EXPECT_EQ(LogCount(added + "'s VTEP List "), 1u);
  EXPECT_TRUE(HasReceivers(group));
  report(8, Igmp(0x16, group));
  EXPECT_EQ(LogCount("[switch:vs0] VTEP[IP:10.9.0.3, MAC: 02:00:00:00:0b:02] updated in mcast group[239.1.1.1]"), 1u);
  // A query with the edge-offload request: a receiver of every group.
  report(8, Igmp(0x11, {0, 0, 0, 0}, 100), 0x40);
  EXPECT_EQ(LogCount("Edge requesting Mcast offload"), 1u);
  EXPECT_EQ(LogCount("added to mcast group[0.0.0.0]'s VTEP List with edge offload"), 1u);
  EXPECT_TRUE(HasReceivers({0, 0, 0, 0}));

  // The core deletes one receiver, then finds it gone.
  auto del = CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t, void*)>(
      "OZN_MRoutingDomainDeleteRemoteRcvrs");
  uint32_t g, vtep = htonl(0x0a090003), other = htonl(0x0a090009);
  std::memcpy(&g, group.data(), 4);
  EXPECT_EQ(del(domain_, g, &other), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("VTEP[10.9.0.9] not found in mcast group[239.1.1.1]'s VTEP List"), 1u);
  EXPECT_EQ(del(domain_, g, &vtep), HXK_OK);
  EXPECT_FALSE(HasReceivers(group));

  // Receivers with no report for the hold time (5 s) go at the next ageing
  // pass (30 s).
  report(8, Igmp(0x16, group));
  EXPECT_TRUE(HasReceivers(group));
  for (int i = 0; i < 31 * 4; ++i) host().advance(std::chrono::milliseconds(250));
  EXPECT_FALSE(HasReceivers(group));
  EXPECT_FALSE(HasReceivers({0, 0, 0, 0}));
  EXPECT_EQ(LogCount("All remote mcast receivers for 239.1.1.1 deleted"), 1u);

  // A network that is not the domain's querier ignores remote IGMP.
  CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(domain_, 5002);
  report(8, Igmp(0x16, group));
  EXPECT_FALSE(HasReceivers(group));
}

// VTEPs that leave a routing domain leave the receivers of the multicast
// routing domain of the same ID, later, in the helper world.
TEST_F(Gnl2McastRoutingTest, AVtepLeavingTheRoutingDomainLeavesEveryGroup) {
  // The instance's global routing domain has the all-zero ID.
  auto create = CoreExport<HXK_ReturnStatus (*)(const OZN_MRoutingDomainCreateRecord*, OZN_MRoutingDomain**)>(
      "OZN_CreateMRoutingDomain");
  OZN_MRoutingDomainCreateRecord r{};
  OZN_MRoutingDomain* zero = nullptr;
  ASSERT_EQ(create(&r, &zero), HXK_OK);
  CoreExport<void (*)(OZN_MRoutingDomain*, uint64_t)>("OZN_MRoutingDomainSetRcvrExpireTimeMS")(zero, 60000);
  CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(zero, 5001);
  ASSERT_EQ(Routing(true, 0).first, HXK_OK);
  for (hxk::testing::Ip4 g : {hxk::testing::Ip4{239, 1, 1, 1}, hxk::testing::Ip4{239, 1, 1, 2}})
    Input(uplink_, Geneve(IgmpFrame(kRemoteVmMac, g, Igmp(0x16, g)), LabelOption(8)));
  Take(vm1_);
  auto remote = CoreExport<OZNL2_VTEPInfo* (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_MRoutingDomainFindRemoteRcvrs");
  ASSERT_NE(remote(zero, htonl(0xef010101)), nullptr);
  ASSERT_NE(remote(zero, htonl(0xef010102)), nullptr);
  // The agent's delete of 10.9.0.3 from the global routing domain.
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(GNL2_TLV_RD_VTEP_MEMBERS,
                                                   Hex(std::string(32, '0') + " ffffffff 01 0001"
                                                       " 0a090003 00000008 0a090000 020000000b02 02")))));
  EXPECT_TRUE(WaitLog("VTEP[10.9.0.3] deleted from mcast group [239.1.1.1]'s VTEP List"));
  EXPECT_TRUE(WaitLog("VTEP[10.9.0.3] deleted from mcast group [239.1.1.2]'s VTEP List"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return remote(zero, htonl(0xef010101)) == nullptr; }));
  EXPECT_EQ(remote(zero, htonl(0xef010102)), nullptr);
  Routing(false);
  CoreExport<HXK_ReturnStatus (*)(const uint8_t*)>("OZN_DestroyMRoutingDomain")(r.uuid);
  host().advance(std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace gnl2test
