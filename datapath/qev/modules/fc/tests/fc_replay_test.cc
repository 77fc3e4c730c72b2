// Actions replayed on hits: routing, traffic marking, Geneve encapsulation
// (read back by tshark) and decapsulation, guest tags.
#include <arpa/inet.h>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/fc/tests/fc_fixture.h"
#include "ozn_geneve_opts.h"

namespace ozn::fc::testing {
namespace {

using hxk::testing::InetChecksum;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class ReplayTest : public FcTest {
 protected:
  // Sends the frame once (slow path) and `hits` times more; returns what the
  // destination MemPort received.
  std::vector<Bytes> Run(hxk_PortID from, const Bytes& frame, int hits, std::shared_ptr<hxk::net::MemPort> to) {
    Send(from, {frame});
    for (int i = 0; i < hits; ++i) Send(from, {frame});
    return to->Take();
  }
  // Two VMs whose slow path records a DSCP mark.
  void MarkingSwitch(uint8_t dscp) {
    MakeSwitch(2);
    EnableCache();
    recorder_ = [dscp](hxk_Pkt* p, hxk_PortID, hxk_PortID) {
      FC_GNL2TrafficMarkActionData m{dscp, 0};
      FC_AddFastPathAction(p, FC_ACTION_GNL2_TRAFFICMARK_DSCP, &m, sizeof m, nullptr);
    };
  }
  // An IPv6 TCP frame from VM 1 to VM 2, between fd00::a and fd00::b.
  static Bytes Tcp6(uint8_t a, uint8_t b) {
    hxk::testing::Ip6Header h{MacOf(1), MacOf(2), {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, a},
                              {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b}, 6};
    Bytes tcp(20, 0);
    tcp[12] = 0x50;
    return hxk::testing::Ip6Frame(h, tcp);
  }
};

// The router decrements the TTL and rewrites the MAC addresses; a hit gets
// the same bytes as the slow path made, with a valid checksum.
TEST_F(ReplayTest, RoutingOnHits) {
  MakeSwitch(2);
  EnableCache();
  const Mac routerMac = {2, 0, 0, 0, 0, 0x99};
  route_ = [&](hxk_Pkt*, hxk_PortID) { return vms_[1].id; };
  recorder_ = [&](hxk_Pkt* p, hxk_PortID, hxk_PortID) {
    FC_GNRActionData g{};
    std::memcpy(g.daddr, vms_[1].mac.data(), 6);
    std::memcpy(g.saddr, routerMac.data(), 6);
    g.gnrActions[0].info.decrTTL = 1;
    g.gnrActions[0].info.gnrId = 7001;
    g.gnrActions[0].actCtx.clientHdl = 9;  // no client
    FC_AddFastPathAction(p, FC_ACTION_GNR_ROUTE, &g, sizeof g, nullptr);
    uint8_t* f = hxk_PktFrameMappedPointerGet(p);
    std::memcpy(f, g.daddr, 12);
    f[22] = static_cast<uint8_t>(f[22] - 1);
    f[24] = f[25] = 0;
    uint16_t c = InetChecksum({f + 14, 20});
    f[24] = static_cast<uint8_t>(c >> 8);
    f[25] = static_cast<uint8_t>(c);
  };
  Ip4Header h{MacOf(1), routerMac, -1, {10, 1, 0, 1}, {10, 2, 0, 2}};
  h.ttl = 5;
  Bytes frame = hxk::testing::TcpFrame(h, 1, 2, 1, 0, Bytes(20, 1));
  auto out = Run(vms_[0].id, frame, 2, vms_[1].mem);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(dispatched_, 1);
  EXPECT_EQ(out[1], out[0]) << "a hit gets what the slow path made";
  EXPECT_EQ(out[2], out[0]);
  EXPECT_EQ(out[1][22], 4);
  EXPECT_EQ(InetChecksum({out[1].data() + 14, 20}), 0);
  EXPECT_EQ(Stat(FC_STAT_GNR_COMPLETED_V4), 2u);

  // A TTL that routing would take to 0 leaves the packet to the slow path.
  Ip4Header last = h;
  last.ttl = 1;
  Send(vms_[0].id, {hxk::testing::TcpFrame(last, 1, 2, 1, 0, Bytes(20, 1))});
  EXPECT_EQ(dispatched_, 2);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_ACTION_HANDLE_ERR), 1u);
  vms_[1].mem->Take();

  // Adding the router instance again makes its flows stale.
  ASSERT_EQ(FC_GNRInstanceAdd(7001), HXK_OK);
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 3);
  const hxk_uint32 ids[3] = {7001, 4242, 7001};
  EXPECT_EQ(FC_GNRInstanceRemove(ids, 3), HXK_NOT_FOUND) << "stops at the unknown one";
  vms_[1].mem->Take();
}

// DSCP marking edits the traffic class of IPv4 (with its checksum) and of
// IPv6, and nothing else.
TEST_F(ReplayTest, DscpOnBothFamilies) {
  const uint8_t dscp = 46;
  MarkingSwitch(dscp);
  Bytes v4 = Tcp(1, 2);
  v4[15] = 0x01;  // ECN bits stay
  v4[24] = v4[25] = 0;
  uint16_t fixed = InetChecksum({v4.data() + 14, 20});
  v4[24] = static_cast<uint8_t>(fixed >> 8);
  v4[25] = static_cast<uint8_t>(fixed);
  auto out = Run(vms_[0].id, v4, 1, vms_[1].mem);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1][15], (dscp << 2) | 1);
  EXPECT_EQ(InetChecksum({out[1].data() + 14, 20}), 0);
  Bytes rest4(out[1]);
  rest4[15] = v4[15];
  rest4[24] = v4[24];
  rest4[25] = v4[25];
  EXPECT_EQ(rest4, v4);

  Bytes v6 = Tcp6(1, 2);
  v6[15] = 0x0a;  // flow label bits beside the traffic class
  out = Run(vms_[0].id, v6, 1, vms_[1].mem);
  ASSERT_EQ(out.size(), 2u);
  uint8_t tc = static_cast<uint8_t>((out[1][14] & 0x0f) << 4 | out[1][15] >> 4);
  EXPECT_EQ(tc, dscp << 2);
  EXPECT_EQ(out[1][14] >> 4, 6) << "the version stays";
  EXPECT_EQ(out[1][15] & 0x0f, 0x0a) << "the flow label stays";
  EXPECT_EQ(Bytes(out[1].begin() + 16, out[1].end()), Bytes(v6.begin() + 16, v6.end()));
}

// One batch of hits of both families with a frame the cache does not key and
// a new flow between them: each hit is marked by its own header, as a
// batch of one marks it, and only the two others reach the slow path.
TEST_F(ReplayTest, MixedBatchMarksEachPacketByItsOwnHeader) {
  MarkingSwitch(46);
  const Bytes v4 = Tcp(1, 2), v6 = Tcp6(1, 2), fresh = Tcp(1, 2, 7);
  Bytes arp(42, 0);
  std::fill(arp.begin(), arp.begin() + 6, 0xff);
  const Mac from = MacOf(1);
  std::copy(from.begin(), from.end(), arp.begin() + 6);
  arp[12] = 0x08, arp[13] = 0x06;
  const Bytes marked4 = Run(vms_[0].id, v4, 1, vms_[1].mem).at(1);
  const Bytes marked6 = Run(vms_[0].id, v6, 1, vms_[1].mem).at(1);
  ASSERT_NE(marked4, v4);
  ASSERT_NE(marked6, v6);
  const int slow = dispatched_;
  const uint64_t hits = Stat(FC_STAT_LOOKUP_NHITS);
  Send(vms_[0].id, {v4, v6, arp, v6, fresh, v4, v6, v6});
  EXPECT_EQ(dispatched_ - slow, 2);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NHITS) - hits, 6u);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_UNSUPPORTED), 1u);
  const std::vector<Bytes> got = vms_[1].mem->Take();
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(std::count(got.begin(), got.end(), marked4), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), marked6), 4);
  EXPECT_EQ(std::count(got.begin(), got.end(), fresh), 1) << "the new flow as the slow path sent it";
}

// A hit marks the network header the packet's header index names: behind
// IPv4 options too, and not at all where the index finds none (an IPv6
// EtherType over a header of another version), which fails the action and
// leaves the packet to the slow path as it came.
TEST_F(ReplayTest, DscpWhereTheHeaderIndexFindsTheNetworkHeader) {
  const uint8_t dscp = 10;
  MarkingSwitch(dscp);
  auto checksum = [](Bytes& f, size_t ihl) {
    f[24] = f[25] = 0;
    uint16_t c = InetChecksum({f.data() + 14, ihl});
    f[24] = static_cast<uint8_t>(c >> 8);
    f[25] = static_cast<uint8_t>(c);
  };
  Bytes options = Tcp(1, 2, 1);
  options.insert(options.begin() + 34, {1, 1, 1, 1});  // four no-op options
  options[14] = 0x46;
  const uint16_t total = static_cast<uint16_t>(Be16(options.data() + 16) + 4);
  options[16] = static_cast<uint8_t>(total >> 8);
  options[17] = static_cast<uint8_t>(total);
  checksum(options, 24);
  Bytes wrongVersion = Tcp6(3, 4);
  wrongVersion[14] = static_cast<uint8_t>(0x40 | (wrongVersion[14] & 0x0f));
  struct Case {
    const char* name;
    Bytes frame;
    bool marked;
  } cases[] = {{"IPv4 with options", options, true}, {"IPv6 EtherType, version 4 header", wrongVersion, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t done = Stat(FC_STAT_TRAFFICMARK_DSCP_COMPLETED), failed = Stat(FC_STAT_LOOKUP_ACTION_HANDLE_ERR);
    const int slow = dispatched_;
    auto out = Run(vms_[0].id, c.frame, 1, vms_[1].mem);
    ASSERT_EQ(out.size(), 2u);
    if (c.marked) {
      EXPECT_EQ(dispatched_, slow + 1);
      EXPECT_EQ(Stat(FC_STAT_TRAFFICMARK_DSCP_COMPLETED), done + 1);
      Bytes want = c.frame;
      want[15] = static_cast<uint8_t>(dscp << 2);
      checksum(want, 24);
      EXPECT_EQ(out[1], want);
    } else {
      EXPECT_EQ(dispatched_, slow + 2) << "the hit's packet went to the slow path";
      EXPECT_EQ(Stat(FC_STAT_TRAFFICMARK_DSCP_COMPLETED), done);
      EXPECT_EQ(Stat(FC_STAT_LOOKUP_ACTION_HANDLE_ERR), failed + 1);
      EXPECT_EQ(out[1], c.frame);
    }
  }
}

FC_GNL2EncapActionDataAttr EncapData(bool portsInHash) {
  FC_GNL2EncapActionDataAttr a{};
  a.mtu = 1500;
  a.sPort = htons(0xc000);
  a.actCtx.clientHdl = 9;
  std::memcpy(a.daddr, "\x02\x00\x00\x00\x00\xee", 6);
  std::memcpy(a.saddr, "\x02\x00\x00\x00\x00\xdd", 6);
  a.labelBytes[0] = 0x21;
  a.sip = htonl(0xc0a80a01);
  a.dip = htonl(0xc0a80a02);
  a.udpPortsInHash = portsInHash;
  return a;
}

// Hits towards the uplink leave Geneve-encapsulated; tshark checks every
// header and checksum; the outer source port follows the inner ports.
TEST_F(ReplayTest, GeneveEncapsulationReadByTshark) {
  MakeSwitch(1, true);
  EnableCache();
  bool portsInHash = false;
  recorder_ = [&](hxk_Pkt* p, hxk_PortID, hxk_PortID) {
    FC_GNL2EncapActionDataAttr a = EncapData(portsInHash);
    FC_OverlayVNIActionData v{5001};
    FC_AddFastPathAction(p, FC_ACTION_OVERLAY_VNI_SET, &v, sizeof v, nullptr);
    FC_AddFastPathAction(p, FC_ACTION_GNL2_ENCAP_GENEVE, &a, sizeof a, nullptr);
  };
  // Remote MACs: the switch sends them to the uplink.
  Ip4Header h{MacOf(1), MacOf(50), -1, {10, 0, 0, 1}, {10, 0, 9, 9}};
  Bytes t1 = hxk::testing::TcpFrame(h, 30001, 80, 1, 0, Bytes(40, 1));
  Bytes t2 = hxk::testing::TcpFrame(h, 30002, 80, 1, 0, Bytes(40, 1));
  Ip4Header hu = h;
  hu.to = {10, 0, 9, 10};
  Bytes u1 = hxk::testing::UdpFrame(hu, 4001, 53, Bytes(40, 2));
  Bytes u2 = hxk::testing::UdpFrame(hu, 4002, 53, Bytes(40, 2));
  // A marked inner TOS is the outer one too; the outer checksum follows it.
  for (Bytes* u : {&u1, &u2}) {
    (*u)[15] = 0xb8;
    (*u)[24] = (*u)[25] = 0;
    const uint16_t c = hxk::testing::InetChecksum({u->data() + 14, 20});
    (*u)[24] = static_cast<uint8_t>(c >> 8);
    (*u)[25] = static_cast<uint8_t>(c);
  }
  Send(vms_[0].id, {t1});
  Send(vms_[0].id, {u1});
  Send(vms_[0].id, {t1, t2, u1, u2});
  auto out = uplinkMem_->Take();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], t1) << "the slow path did not encapsulate";
  ozn::testing::TempDir dir("fc-encap");
  std::string pcap = (dir.path() / "encap.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {out.begin() + 2, out.end()}));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-o",
       "tcp.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e", "geneve.vni", "-e",
       "geneve.option.class", "-e", "geneve.option.type", "-e", "ip.checksum.status", "-e", "udp.checksum.status",
       "-e", "ip.dst"});
  // The inner UDP datagrams carry no checksum (3: not present).
  EXPECT_EQ(fields,
            "0x001389;0x0104;0x80;1,1;1;192.168.10.2,10.0.9.9\n"
            "0x001389;0x0104;0x80;1,1;1;192.168.10.2,10.0.9.9\n"
            "0x001389;0x0104;0x80;1,1;1,3;192.168.10.2,10.0.9.10\n"
            "0x001389;0x0104;0x80;1,1;1,3;192.168.10.2,10.0.9.10\n");
  for (size_t i = 2; i < out.size(); ++i) {
    EXPECT_GE(Be16(&out[i][34]), 49152) << "source port in the dynamic range";
    EXPECT_EQ(out[i][15], i < 4 ? 0 : 0xb8) << "outer TOS";
    EXPECT_EQ(Bytes(out[i].begin() + 58, out[i].end()), i < 4 ? (i == 2 ? t1 : t2) : (i == 4 ? u1 : u2));
  }
  EXPECT_NE(Be16(&out[2][34]), Be16(&out[3][34])) << "TCP ports go into the hash";
  EXPECT_EQ(Be16(&out[4][34]), Be16(&out[5][34])) << "UDP ports do not, unless asked";
  EXPECT_EQ(Stat(FC_STAT_ENCAP_COMPLETED), 4u);

  // Too large for the uplink's MTU: dropped.
  Ip4Header hb = h;
  hb.to = {10, 0, 9, 11};
  Bytes big = hxk::testing::TcpFrame(hb, 30001, 80, 1, 0, Bytes(9000, 1));
  Send(vms_[0].id, {big});
  Send(vms_[0].id, {big});
  EXPECT_EQ(uplinkMem_->Take().size(), 1u) << "only the slow path's copy left";
  EXPECT_EQ(Stat(FC_STAT_ENCAP_DROP_INVALID_FRAME), 1u);
}

// Geneve from the uplink, its outer IPv4 header carrying options: keyed by
// the real offsets, and decapsulated on hits.
TEST_F(ReplayTest, GeneveDecapsulationWithOuterOptions) {
  MakeSwitch(2, true);
  EnableCache();
  auto outerLen = [](const uint8_t* f) { return 14u + (f[14] & 0xfu) * 4 + 8 + 8 + (f[14 + (f[14] & 0xfu) * 4 + 8] & 0x3fu) * 4; };
  recorder_ = [&](hxk_Pkt* p, hxk_PortID src, hxk_PortID) {
    if (src != uplink_) return;
    FC_GNL2DecapActionData d{};
    d.vtepPortID = uplink_;
    d.actCtx.clientHdl = 9;
    FC_AddFastPathAction(p, FC_ACTION_GNL2_DECAP_GENEVE, &d, sizeof d, nullptr);
    uint32_t n = outerLen(hxk_PktFrameMappedPointerGet(p));
    hxk_PktPushHeadroom(p, n);
    hxk_PktHeaderInvalidateIndex(p, 0);
  };
  route_ = [&](hxk_Pkt* p, hxk_PortID) { return PortOfMac(hxk_PktFrameMappedPointerGet(p)); };
  auto geneve = [&](int toVm, uint8_t version) {
    Bytes inner = Tcp(9, toVm);
    Bytes opts = {0x01, 0x04, 0x80, 0x01, 0x00, 0x00, 0x21, 0x00};
    Ip4Header o{{2, 0, 0, 0, 0, 0x77}, {2, 0, 0, 0, 0, 0x78}, -1, {192, 168, 10, 2}, {192, 168, 10, 1}};
    Bytes f = hxk::testing::GeneveFrame(o, 50000, 5001, opts, inner);
    // Four bytes of IPv4 options (NOPs) in the outer header.
    f.insert(f.begin() + 34, {1, 1, 1, 1});
    f[14] = 0x46;
    uint16_t total = static_cast<uint16_t>(Be16(&f[16]) + 4);
    f[16] = static_cast<uint8_t>(total >> 8);
    f[17] = static_cast<uint8_t>(total);
    f[24] = f[25] = 0;
    uint16_t c = InetChecksum({f.data() + 14, 24});
    f[24] = static_cast<uint8_t>(c >> 8);
    f[25] = static_cast<uint8_t>(c);
    f[46] = static_cast<uint8_t>((version << 6) | (f[46] & 0x3f));
    return f;
  };
  Send(uplink_, {geneve(1, 0)});
  Send(uplink_, {geneve(2, 0)});
  EXPECT_EQ(Flows(), 2u) << "one flow per inner destination";
  Send(uplink_, {geneve(1, 0), geneve(2, 0)});
  EXPECT_EQ(dispatched_, 2);
  auto a = vms_[0].mem->Take(), b = vms_[1].mem->Take();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[1], Tcp(9, 1)) << "decapsulated on the hit";
  EXPECT_EQ(b[1], Tcp(9, 2));
  EXPECT_EQ(Stat(FC_STAT_DECAP_COMPLETED), 2u);
  // A version-1 header fails validation on the hit and goes the slow path.
  Send(uplink_, {geneve(1, 1)});
  EXPECT_EQ(dispatched_, 3);
  EXPECT_EQ(Stat(FC_STAT_DECAP_DROP_INVALID_ENCAP), 1u);
  vms_[0].mem->Take();
}

TEST_F(ReplayTest, GuestTagRemovalNeedsATag) {
  MakeSwitch(2);
  EnableCache();
  recorder_ = [&](hxk_Pkt* p, hxk_PortID, hxk_PortID) {
    FC_AddFastPathAction(p, FC_ACTION_GNL2_GUEST_VLAN_REMOVE, nullptr, 0, nullptr);
  };
  Send(vms_[0].id, {Tcp(1, 2)});
  Send(vms_[0].id, {Tcp(1, 2)});
  EXPECT_EQ(dispatched_, 2) << "an untagged frame has no tag to remove";
  EXPECT_EQ(Stat(FC_STAT_GUEST_VLAN_REMOVE_ERROR_ACTION_HANDLE), 1u);
  vms_[1].mem->Take();
}

}  // namespace
}  // namespace ozn::fc::testing
