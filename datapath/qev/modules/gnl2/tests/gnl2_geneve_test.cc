// Geneve through the uplink: its options, mirror copies, service paths,
// marked packets, hostile packets and VTEP group activeness.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

class Gnl2GeneveTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Uplink().GeneveVtep()); }
};

TEST_F(Gnl2GeneveTest, GeneveBothWaysWithOptionsAsTsharkAndScapyReadThem) {
  // A remote VM behind the Geneve VTEP: its frame is delivered and its MAC
  // learnt behind the VTEP the label names.
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Input(uplink_, Geneve(inner, LabelOption(8)));
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], inner);

  // The answer leaves as Geneve with our label (1) as its only option.
  Bytes reply = InnerFrame(kRemoteVmMac, kVm1Mac, 100);
  Input(vm1_, reply);
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), reply.size() + 58);
  EXPECT_EQ(Bytes(out[0].begin() + 42, out[0].begin() + 58),
            (Bytes{0x02, 0x40, 0x65, 0x58, 0x00, 0x13, 0x89, 0x00, 0x01, 0x04, 0x80, 0x01, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(Bytes(out[0].begin() + 58, out[0].end()), reply);

  // A service-path packet with both latency flags: label, service path,
  // remote vNIC latency, in that order (the remote one only).
  Bytes spfReply = InnerFrame(kRemoteVmMac, kVm1Mac, 60);
  InputWith(vm1_, spfReply, [](hxk_Pkt* pkt) {
    uint8_t* spf = nullptr;
    ASSERT_EQ(ozn_PktSetSpfData(pkt, &spf), HXK_OK);
    std::memset(spf, 0x5a, 36);
    spf[20] = 0xc0;  // not ours to relabel
    spf[36] = 1;
    ASSERT_EQ(ozn_PktSetLatLocalVnicData(pkt, 1234), HXK_OK);
    const uint8_t remote[28] = {1, 2, 3};
    ASSERT_EQ(ozn_PktSetLatRemoteVnicData(pkt, remote), HXK_OK);
  });
  std::vector<Bytes> spf = GenevePackets();
  ASSERT_EQ(spf.size(), 1u);
  EXPECT_EQ(spf[0].size(), spfReply.size() + 50 + 8 + 40 + 32);

  ozn::testing::TempDir dir("gnl2-geneve");
  std::string pcap = (dir.path() / "geneve.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {out[0], spf[0]}));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields", "-E",
       "separator=;", "-e", "geneve.vni", "-e", "geneve.flags.critical", "-e", "geneve.option.class", "-e",
       "geneve.option.type", "-e", "geneve.option.length", "-e", "ip.checksum.status", "-e", "udp.dstport", "-e",
       "udp.checksum.status", "-e", "eth.dst"});
  // Options length, then each option's; the outer UDP checksum good (the
  // NIC's), the inner one absent.
  EXPECT_EQ(fields,
            "0x001389;1;0x0104;0x80;8,8;1,1;6081,7001;1,3;02:00:00:00:0b:02,02:00:00:00:20:01\n"
            "0x001389;1;0x0104,0x0104,0x0104;0x80,0x83,0x07;80,8,40,32;1,1;6081,7001;1,3;02:00:00:00:0b:02,"
            "02:00:00:00:20:01\n");
  std::string verbose = ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-V", "-c", "1"});
  EXPECT_NE(verbose.find("Generic Network Virtualization Encapsulation, VNI: 0x001389"), std::string::npos) << verbose;
  std::string sc = Scapy(pcap);
  if (sc != "no scapy") {
    EXPECT_EQ(sc,
              "5001;1;2;0104/80/1;02:00:00:00:20:01;02:00:00:00:10:01\n"
              "5001;1;20;0104/80/1,0104/83/9,0104/07/7;02:00:00:00:20:01;02:00:00:00:10:01\n");
  }
}

TEST_F(Gnl2GeneveTest, AMirrorCopyGoesToTheVTEPBehindTheMirrorMac) {
  // The mirror destination is known behind the Geneve VTEP; the inner
  // destination is not known at all.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), LabelOption(8)));
  Take(vm1_);
  const Mac unknown = {0x02, 0, 0, 0, 0x30, 0x01};
  InputWith(vm1_, InnerFrame(unknown, kVm1Mac), [](hxk_Pkt* pkt) {
    uint8_t v[8] = {0x82};
    std::memcpy(v + 1, kRemoteVmMac.data(), 6);
    uint64_t value;
    std::memcpy(&value, v, 8);
    ASSERT_EQ(ozn_PktSetGeneveHeaderData(pkt, value), HXK_OK);
  });
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), Bytes(kGeneveVtepMac.begin(), kGeneveVtepMac.end()));
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{10, 9, 0, 3}));
  // Label first, mirror last, its data the mirror MAC.
  ASSERT_GE(out[0].size(), 70u);
  EXPECT_EQ(out[0][42], 5) << "options of 20 bytes";
  EXPECT_EQ(Bytes(out[0].begin() + 58, out[0].begin() + 70),
            (Bytes{0x01, 0x04, 0x82, 0x02, 0x02, 0, 0, 0, 0x20, 0x01, 0, 0}));
}

// A service-path packet names its service's MAC, which is learnt behind the
// VTEP of the packet's label, even when its inner source was learnt by an
// earlier packet of the same burst.
TEST_F(Gnl2GeneveTest, AServicePathPacketTeachesItsServiceMacBehindTheLabelsVtep) {
  const Mac kServiceMac = {0x02, 0, 0, 0, 0x5c, 0x01};
  Bytes spf = {0x01, 0x04, 0x83, 36 / 4};
  spf.resize(4 + 36, 0);
  std::copy(kServiceMac.begin(), kServiceMac.end(), spf.begin() + 4 + 24);
  const Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(Geneve(inner, LabelOption(8))));
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(Geneve(inner, Cat({LabelOption(8), spf}))));
  ASSERT_EQ(hxk_PortInput(uplink_, &l), HXK_OK);
  hxk::net::Switch::Get().DrainDeferredInput();
  EXPECT_EQ(Take(vm1_).size(), 2u);
  Drain(agent_);

  // The VM's frame to the service goes to that VTEP without asking the
  // controller where the MAC is.
  Input(vm1_, InnerFrame(kServiceMac, kVm1Mac));
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{10, 9, 0, 3}));
  for (const std::string& m : Drain(agent_))
    EXPECT_FALSE(m.rfind("0006", 0) == 0 && m.find("02000000" "5c01") != std::string::npos) << m;
}

TEST_F(Gnl2GeneveTest, HostileOrControlOnlyGenevePacketsDeliverNothing) {
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Bytes lengthPast = Geneve(inner, LabelOption(8));
  lengthPast[42] = 0x3f;  // options running past the frame
  Bytes version1 = Geneve(inner, LabelOption(8));
  version1[42] |= 0x40;
  const Bytes unknownCritical = {0x01, 0x04, 0x8f, 0x01, 0, 0, 0, 0};
  const Bytes otherClassCritical = {0x01, 0x05, 0x80, 0x01, 0, 0, 8, 0};
  const Bytes optionPastArea = {0x01, 0x04, 0x80, 0x02, 0, 0, 8, 0};
  struct Case {
    const char* what;
    Bytes frame;
    const char* log;
  } cases[] = {
      {"no options", Geneve(inner, {}, false), "Geneve Options does not have all the data."},
      {"critical bit and no options", Geneve(inner, {}, true), "Outer headers failed validation"},
      {"options past the frame", lengthPast, "Outer headers failed validation"},
      {"version 1 (not recognised as Geneve)", version1, nullptr},
      {"label type 2", Geneve(inner, LabelOption(8 | 0x40000)), "Unsupported label type 2"},
      {"unknown critical option", Geneve(inner, Cat({LabelOption(8), unknownCritical})),
       "Geneve Options failed validation"},
      {"critical option of another class", Geneve(inner, otherClassCritical), "Geneve Options failed validation"},
      {"option longer than the area", Geneve(inner, optionPastArea), "Geneve Options failed validation"},
      {"active-member notice only", Geneve(inner, Cat({LabelOption(8), {0x01, 0x04, 0x84, 0x01, 0, 0, 0, 5}})),
       nullptr},
  };
  for (const Case& c : cases) {
    size_t before = c.log ? LogCount(c.log) : 0;
    Input(uplink_, c.frame);
    EXPECT_TRUE(Take(vm1_).empty()) << c.what;
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    }
  }
  // Nothing was learnt from them: the reply is flooded, and the network has
  // no group to flood to.
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_TRUE(GenevePackets().empty());

  // An unknown source label delivers but teaches nothing.
  Input(uplink_, Geneve(inner, LabelOption(99)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_TRUE(GenevePackets().empty());

  // Learnt behind label 8, then a MAC flush naming label 8 makes the host
  // forget it; the flush packet itself is not delivered.
  Input(uplink_, Geneve(inner, LabelOption(8)));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  ASSERT_EQ(GenevePackets().size(), 1u);
  Input(uplink_, Geneve(inner, Cat({LabelOption(8), {0x01, 0x04, 0x81, 0x01, 0, 0, 0, 8}})));
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_TRUE(WaitLog("Flush label: 8, source label: 8, VNI: 5001"));
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    host().drainEvents();
    Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
    return GenevePackets().empty();
  }));
}

// ---- VTEP group activeness ----
TEST_F(Gnl2GeneveTest, AnActiveMemberNoticeMakesTheSenderItsGroupsActiveMember) {
  // Group 0x30 (data-plane updates on) of VTEPs 10.9.0.2 (label 7, active)
  // and 10.9.0.3 (label 8), referred to by network 5001.
  auto update = [&](uint16_t tlv, const std::string& hex) {
    ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(tlv, Hex(hex)))));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  };
  update(GNL2_TLV_VTEP_GROUPS, "ffffffff 0000 0001 00000030 01 01 00 02"
                               " 00000007 0a090002 020000000b01 00 01 00000008 0a090003 020000000b02 00 02");
  update(GNL2_TLV_VTEP_GROUP_REFS, "ffffffff 00001389 0000 00000030");
  int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
  ASSERT_GE(fd, 0);
  auto active = [&] {
    Bytes q(GNL2_IOCTL_IN_MAX), out(3287044);
    std::memcpy(q.data(), "vs0", 3);
    const uint32_t network = 5001;
    std::memcpy(q.data() + GNL2_Q_NETWORK_ID, &network, 4);
    GnrIoctlData d{uint32_t(q.size()), uint64_t(q.data()), uint32_t(out.size()), uint64_t(out.data())};
    EXPECT_EQ(hxku_ioctl(fd, GNL2_IOC_GET_VTEP_GROUP_TABLE, &d), 0);
    EXPECT_EQ(d.dataOutLen, 4u + GNL2_VTEP_GROUP_REC_LEN);
    return std::make_pair(out[4 + 8], out[4 + 17 + 19 + 18]);  // active index, state of member 2
  };
  ASSERT_EQ(active(), std::make_pair(uint8_t(0), uint8_t(2)));
  const Bytes notice = {0x01, 0x04, 0x84, 0x01, 0x00, 0x00, 0x00, 0x30};
  // The notice of 10.9.0.3 (label 8) is taken, not delivered.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), Cat({LabelOption(8), notice})));
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(active(), std::make_pair(uint8_t(1), uint8_t(1)));
  EXPECT_EQ(LogCount("Received VTEP Group (48) mbr(8) activeness notification: 0"), 1u);
  // Again: nothing changes; a sender that is no member leaves none active.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), Cat({LabelOption(8), notice})));
  EXPECT_EQ(LogCount("Received VTEP Group (48) mbr(8) activeness notification: " +
                     std::to_string(uint32_t(HXK_EXISTS))),
            1u);
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), Cat({LabelOption(9), notice})));
  EXPECT_EQ(active(), std::make_pair(uint8_t(16), uint8_t(2)));
  EXPECT_EQ(LogCount("VTEP Group state update, no mbr found (48/9)"), 1u);
  hxku_close(fd);
}

}  // namespace
}  // namespace gnl2test
