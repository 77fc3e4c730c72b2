// The wire header structs against frames scapy builds: every field read
// through a struct is what scapy put there, and headers written through the
// setters are scapy's bytes (checksums aside, which scapy computes).
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "common/testing/python.h"
#include "ozn_wire_tunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kScript = R"PY(
import struct, warnings
warnings.filterwarnings('ignore')
from scapy.all import *
from scapy.contrib.geneve import GENEVE, GeneveOptions
from scapy.contrib.erspan import ERSPAN_II, ERSPAN_III
from scapy.contrib.igmpv3 import IGMPv3, IGMPv3mr, IGMPv3gr
E = Ether(dst='02:00:00:00:00:02', src='02:00:00:00:00:01')
O = IP(src='10.0.0.1', dst='10.0.0.2', tos=0xb8, id=0x1234, flags='DF', ttl=63)
inner = Ether(dst='02:00:00:00:00:0b', src='02:00:00:00:00:0a')/IP(src='192.168.1.1', dst='192.168.1.2')/ICMP()
stt = struct.pack('!BBBBHH8sH', 0, 0x0c, 34, 0, 1448, 0x3064, bytes(range(1, 9)), 0)
frames = {
 'vxlan': E/Dot1Q(prio=5, id=1, vlan=100)/O/UDP(sport=49152, dport=4789)/VXLAN(flags=0x08, vni=0xabcdef)/inner,
 'geneve': E/O/UDP(sport=49153, dport=6081)/GENEVE(vni=0x123456, proto=0x6558, critical=1, options=[
     GeneveOptions(classid=0x0104, type=0x80, data=b'\x00\x01\x02\x03'),
     GeneveOptions(classid=0x0104, type=0x01, data=bytes(range(8)))])/inner,
 'stt': E/O/TCP(sport=50000, dport=7471, seq=(len(stt) + len(inner)) << 16, ack=0x2a, flags='PA',
                window=0xffff)/Raw(stt + bytes(inner)),
 'tcp6': E/IPv6(src='2001:db8::1', dst='2001:db8::2', tc=0x28, fl=0x12345, hlim=9)/TCP(
     sport=443, dport=51000, seq=1000, ack=2000, flags='SA', window=512, options=[('MSS', 1460)]),
 'fragment': E/IP(src='10.0.0.1', dst='10.0.0.2', flags='MF', frag=185, proto=17)/Raw(b'f' * 16),
 'filled': E/IP(src='10.0.0.1', dst='192.168.7.200', tos=0x2e, id=0, flags='DF', ttl=64, proto=17)/Raw(b'u' * 30),
 'gre': E/IP(src='10.0.0.1', dst='10.0.0.2')/GRE(key_present=1, key=0x01000064, proto=0x6558)/inner,
 'erspan2': E/IP(src='10.0.0.1', dst='10.0.0.2')/GRE(seqnum_present=1, seqence_number=7, proto=0x88be)/ERSPAN_II(
     ver=1, vlan=100, cos=5, en=2, t=1, session_id=0x3ff, index=1)/inner,
 'erspan3': E/IP(src='10.0.0.1', dst='10.0.0.2')/GRE(seqnum_present=1, seqence_number=9, proto=0x22eb)/ERSPAN_III(
     vlan=100, cos=3, bso=1, t=0, session_id=513, timestamp=0xdeadbeef, sgt_other=0x77, p=1, hw=3, d=1, gra=1)/inner,
 'arp': Ether(dst='ff:ff:ff:ff:ff:ff', src='02:00:00:00:00:01')/ARP(op=2, hwsrc='02:00:00:00:00:01',
     psrc='10.0.0.1', hwdst='02:00:00:00:00:02', pdst='10.0.0.2'),
 'na': E/IPv6(src='fe80::1', dst='fe80::2')/ICMPv6ND_NA(R=1, S=1, O=0, tgt='2001:db8::7')/ICMPv6NDOptDstLLAddr(
     lladdr='02:00:00:00:00:07'),
 'igmp3': E/IP(src='10.0.0.9', dst='224.0.0.22')/IGMPv3(type=0x22)/IGMPv3mr(records=[
     IGMPv3gr(rtype=4, maddr='239.1.1.1', srcaddrs=['10.0.0.9'])]),
}
for name, f in frames.items():
    print(name, bytes(f).hex())
)PY";

const std::map<std::string, Bytes>& Frames() {
  static const auto* frames = new std::map<std::string, Bytes>(ozn::testing::ScapyFrames(kScript));
  return *frames;
}

std::string Mac(const uint8_t* m) { return ozn::testing::ToHex(m, 6, ":"); }

class WireHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Frames().empty()) GTEST_SKIP() << "scapy is not installed";
  }
  static const Bytes& F(const std::string& name) { return Frames().at(name); }
  // The bytes [from, to) of frame `name`, against what the setters wrote.
  static void ExpectWritten(const std::string& name, size_t from, const uint8_t* written, size_t len) {
    const Bytes& f = F(name);
    ASSERT_LE(from + len, f.size());
    EXPECT_EQ(ozn::testing::ToHex(written, len, " "), ozn::testing::ToHex(f.data() + from, len, " ")) << name;
  }
};

TEST_F(WireHeadersTest, TaggedVxlanFrameReadsAndWritesAsScapyHasIt) {
  const Bytes& f = F("vxlan");
  const auto* eth = OZN_HdrAt<OZN_EthVlanHdr>(f.data());
  EXPECT_EQ(Mac(eth->dst), "02:00:00:00:00:02");
  EXPECT_EQ(Mac(eth->src), "02:00:00:00:00:01");
  EXPECT_EQ(eth->tag.tpid.Get(), OZN_ETHERTYPE_VLAN);
  EXPECT_TRUE(OZN_EthTypeIsTag(eth->tag.tpid.Get()));
  EXPECT_EQ(eth->tag.Vid(), 100);
  EXPECT_EQ(eth->tag.Pcp(), 5);
  EXPECT_TRUE(eth->tag.Dei());
  EXPECT_EQ(eth->type.Get(), OZN_ETHERTYPE_IPV4);

  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(f.data(), OZN_ETH_VLAN_HLEN);
  EXPECT_EQ(ip->Version(), 4);
  EXPECT_EQ(ip->HeaderLen(), OZN_IPV4_HLEN);
  EXPECT_EQ(ip->Dscp(), 46);
  EXPECT_EQ(ip->totalLen.Get(), f.size() - OZN_ETH_VLAN_HLEN);
  EXPECT_EQ(ip->id.Get(), 0x1234);
  EXPECT_EQ(ip->fragOff.Get(), OZN_IPV4_DF);
  EXPECT_FALSE(ip->IsFragment());
  EXPECT_EQ(ip->ttl, 63);
  EXPECT_EQ(ip->protocol, OZN_IPPROTO_UDP);
  EXPECT_EQ(ip->src.Get(), 0x0a000001u);
  EXPECT_EQ(ip->dst.Get(), 0x0a000002u);
  // Raw keeps the bytes in the order they travel.
  const uint32_t dstRaw = ip->dst.Raw();
  const uint8_t dstBytes[4] = {10, 0, 0, 2};
  EXPECT_EQ(std::memcmp(&dstRaw, dstBytes, 4), 0);

  const auto* udp = OZN_HdrAt<OZN_UdpHdr>(f.data(), OZN_ETH_VLAN_HLEN + OZN_IPV4_HLEN);
  EXPECT_EQ(udp->srcPort.Get(), 49152);
  EXPECT_EQ(udp->dstPort.Get(), OZN_UDP_PORT_VXLAN);
  EXPECT_EQ(udp->len.Get(), f.size() - OZN_ETH_VLAN_HLEN - OZN_IPV4_HLEN);
  const auto* vx = OZN_HdrAt<OZN_VxlanHdr>(f.data(), OZN_ETH_VLAN_HLEN + OZN_IPV4_HLEN + OZN_UDP_HLEN);
  EXPECT_EQ(vx->flags, OZN_VXLAN_FLAG_VNI);
  EXPECT_EQ(vx->vni.Get(), 0xabcdefu);
  const auto* in = OZN_HdrAt<OZN_EthHdr>(f.data(), OZN_ETH_VLAN_HLEN + sizeof(OZN_VxlanOuterHdrs) - OZN_ETH_HLEN);
  EXPECT_EQ(Mac(in->src), "02:00:00:00:00:0a");

  // The same 50 bytes written field by field.
  uint8_t w[OZN_ETH_VLAN_HLEN + sizeof(OZN_VxlanOuterHdrs) - OZN_ETH_HLEN] = {};
  auto* we = OZN_HdrAt<OZN_EthVlanHdr>(w);
  std::memcpy(we->dst, eth->dst, 6);
  std::memcpy(we->src, eth->src, 6);
  we->tag.tpid.Set(OZN_ETHERTYPE_VLAN);
  we->tag.tci.Set(OZN_VlanTci(100, 5) | OZN_VLAN_DEI);
  we->type.Set(OZN_ETHERTYPE_IPV4);
  auto* wi = OZN_HdrAt<OZN_IPv4Hdr>(w, OZN_ETH_VLAN_HLEN);
  wi->verIhl = OZN_IPV4_VERSION_IHL5;
  wi->tos = 0xb8;
  wi->totalLen.Set(ip->totalLen.Get());
  wi->id.Set(0x1234);
  wi->fragOff.Set(OZN_IPV4_DF);
  wi->ttl = 63;
  wi->protocol = OZN_IPPROTO_UDP;
  wi->checksum = ip->checksum;
  wi->src.Set(0x0a000001u);
  wi->dst.SetRaw(ip->dst.Raw());
  auto* wu = OZN_HdrAt<OZN_UdpHdr>(w, OZN_ETH_VLAN_HLEN + OZN_IPV4_HLEN);
  wu->srcPort.Set(49152);
  wu->dstPort.Set(OZN_UDP_PORT_VXLAN);
  wu->len.Set(udp->len.Get());
  wu->checksum = udp->checksum;
  auto* wv = OZN_HdrAt<OZN_VxlanHdr>(w, OZN_ETH_VLAN_HLEN + OZN_IPV4_HLEN + OZN_UDP_HLEN);
  wv->flags = OZN_VXLAN_FLAG_VNI;
  wv->vni.Set(0xabcdef);
  ExpectWritten("vxlan", 0, w, sizeof w);
}

TEST_F(WireHeadersTest, GeneveOptionsWalkAndWriteAsScapyHasThem) {
  const Bytes& f = F("geneve");
  const auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(f.data());
  EXPECT_EQ(o->eth.type.Get(), OZN_ETHERTYPE_IPV4);
  EXPECT_EQ(o->ip.protocol, OZN_IPPROTO_UDP);
  EXPECT_EQ(o->udp.dstPort.Get(), OZN_UDP_PORT_GENEVE);
  const OZN_GeneveHdr& g = o->geneve;
  EXPECT_EQ(g.Version(), 0);
  EXPECT_EQ(g.OptBytes(), 20u);
  EXPECT_TRUE(g.Critical());
  EXPECT_EQ(g.flags & OZN_GENEVE_FLAG_OAM, 0);
  EXPECT_EQ(g.protocol.Get(), OZN_ETHERTYPE_TEB);
  EXPECT_EQ(g.vni.Get(), 0x123456u);

  struct Seen {
    uint16_t cls;
    uint8_t type;
    bool critical;
    uint32_t bytes;
    uint8_t firstData;
  };
  std::vector<Seen> seen;
  for (uint32_t at = 0; at < g.OptBytes();) {
    const auto* opt = OZN_HdrAt<OZN_GeneveOptHdr>(g.Options(), at);
    seen.push_back({opt->optClass.Get(), opt->type, opt->Critical(), opt->DataBytes(), opt->Data()[1]});
    at += OZN_GENEVE_OPT_HLEN + opt->DataBytes();
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cls, 0x0104);
  EXPECT_EQ(seen[0].type, 0x80);
  EXPECT_TRUE(seen[0].critical);
  EXPECT_EQ(seen[0].bytes, 4u);
  EXPECT_EQ(seen[0].firstData, 1);
  EXPECT_EQ(seen[1].type, 0x01);
  EXPECT_FALSE(seen[1].critical);
  EXPECT_EQ(seen[1].bytes, 8u);
  const auto* in = OZN_HdrAt<OZN_EthHdr>(f.data(), sizeof(OZN_GeneveOuterHdrs) + g.OptBytes());
  EXPECT_EQ(Mac(in->dst), "02:00:00:00:00:0b");

  uint8_t w[OZN_GENEVE_HLEN + 20] = {};
  auto* wg = OZN_HdrAt<OZN_GeneveHdr>(w);
  wg->SetVersionOptBytes(20);
  wg->flags = OZN_GENEVE_FLAG_CRITICAL;
  wg->protocol.Set(OZN_ETHERTYPE_TEB);
  wg->vni.Set(0x123456);
  auto* o1 = OZN_HdrAt<OZN_GeneveOptHdr>(wg->Options());
  o1->optClass.Set(0x0104);
  o1->type = 0x80;
  o1->SetDataBytes(4);
  const uint8_t d1[4] = {0, 1, 2, 3};
  std::memcpy(o1->Data(), d1, 4);
  auto* o2 = OZN_HdrAt<OZN_GeneveOptHdr>(wg->Options(), 8);
  o2->optClass.Set(0x0104);
  o2->type = 0x01;
  o2->SetDataBytes(8);
  for (uint8_t i = 0; i < 8; ++i) o2->Data()[i] = i;
  ExpectWritten("geneve", offsetof(OZN_GeneveOuterHdrs, geneve), w, sizeof w);
}

TEST_F(WireHeadersTest, SttSegmentReadsThroughTheOuterHeaders) {
  const Bytes& f = F("stt");
  const auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(f.data());
  EXPECT_EQ(o->ip.protocol, OZN_IPPROTO_TCP);
  EXPECT_EQ(o->tcp.dstPort.Get(), OZN_TCP_PORT_STT);
  EXPECT_EQ(o->tcp.HeaderLen(), OZN_TCP_HLEN);
  EXPECT_EQ(o->tcp.flags, OZN_TCP_PSH | OZN_TCP_ACK);
  EXPECT_EQ(o->tcp.window.Get(), 0xffff);
  EXPECT_EQ(o->tcp.seq.Get() >> 16, f.size() - sizeof(OZN_OuterIPv4Hdrs) - OZN_TCP_HLEN);
  EXPECT_EQ(o->tcp.ack.Get(), 0x2au);
  const OZN_SttHdr& s = o->stt;
  EXPECT_EQ(s.version, 0);
  EXPECT_EQ(s.flags, OZN_STT_FLAG_IPV4 | OZN_STT_FLAG_TCP);
  EXPECT_EQ(s.l4Offset, 34);
  EXPECT_EQ(s.mss.Get(), 1448);
  EXPECT_EQ(s.vlanTci.Get(), OZN_VlanTci(100, 1) | OZN_STT_VLAN_VALID);
  EXPECT_EQ(s.context[0], 1);
  EXPECT_EQ(s.context[7], 8);
  const auto* in = OZN_HdrAt<OZN_EthHdr>(f.data(), sizeof(OZN_SttOuterHdrs));
  EXPECT_EQ(Mac(in->src), "02:00:00:00:00:0a");
}

TEST_F(WireHeadersTest, Ipv6TcpAndFragmentFieldsReadAsScapyHasThem) {
  const Bytes& f = F("tcp6");
  const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(f.data(), OZN_ETH_HLEN);
  EXPECT_EQ(OZN_HdrAt<OZN_EthHdr>(f.data())->type.Get(), OZN_ETHERTYPE_IPV6);
  EXPECT_EQ(ip6->Version(), 6);
  EXPECT_EQ(ip6->TrafficClass(), 0x28);
  EXPECT_EQ(ip6->FlowLabel(), 0x12345u);
  EXPECT_EQ(ip6->payloadLen.Get(), f.size() - OZN_ETH_HLEN - OZN_IPV6_HLEN);
  EXPECT_EQ(ip6->nextHeader, OZN_IPPROTO_TCP);
  EXPECT_EQ(ip6->hopLimit, 9);
  EXPECT_EQ(ip6->src[0], 0x20);
  EXPECT_EQ(ip6->dst[15], 2);
  const auto* tcp = OZN_HdrAt<OZN_TcpHdr>(f.data(), OZN_ETH_HLEN + OZN_IPV6_HLEN);
  EXPECT_EQ(tcp->srcPort.Get(), 443);
  EXPECT_EQ(tcp->dstPort.Get(), 51000);
  EXPECT_EQ(tcp->seq.Get(), 1000u);
  EXPECT_EQ(tcp->ack.Get(), 2000u);
  EXPECT_EQ(tcp->HeaderLen(), 24u);
  EXPECT_EQ(tcp->flags, OZN_TCP_SYN | OZN_TCP_ACK);
  EXPECT_EQ(tcp->window.Get(), 512);

  const auto* frag = OZN_HdrAt<OZN_IPv4Hdr>(F("fragment").data(), OZN_ETH_HLEN);
  EXPECT_TRUE(frag->IsFragment());
  EXPECT_TRUE(frag->IsLaterFragment());
  EXPECT_EQ(frag->fragOff.Get() & OZN_IPV4_OFFSET_MASK, 185);
  EXPECT_TRUE(frag->fragOff.Get() & OZN_IPV4_MF);

  // The filler's header, checksum included, is scapy's.
  const Bytes& filled = F("filled");
  const auto* want = OZN_HdrAt<OZN_IPv4Hdr>(filled.data(), OZN_ETH_HLEN);
  uint8_t w[OZN_IPV4_HLEN] = {};
  OZN_IPv4Fill(OZN_HdrAt<OZN_IPv4Hdr>(w), 0x2e, want->totalLen.Get(), OZN_IPV4_DF, OZN_IPV4_DEFAULT_TTL,
               OZN_IPPROTO_UDP, want->src.Raw(), want->dst.Raw());
  ExpectWritten("filled", OZN_ETH_HLEN, w, sizeof w);
}

TEST_F(WireHeadersTest, GreAndErspanHeadersReadAndWriteAsScapyHasThem) {
  constexpr size_t kGreAt = OZN_ETH_HLEN + OZN_IPV4_HLEN;
  const auto* gre = OZN_HdrAt<OZN_GreKeyHdr>(F("gre").data(), kGreAt);
  EXPECT_EQ(OZN_HdrAt<OZN_IPv4Hdr>(F("gre").data(), OZN_ETH_HLEN)->protocol, OZN_IPPROTO_GRE);
  EXPECT_EQ(gre->gre.flagsVer.Get(), OZN_GRE_FLAG_KEY);
  EXPECT_EQ(gre->gre.protocol.Get(), OZN_ETHERTYPE_TEB);
  EXPECT_EQ(gre->key.Get(), 0x01000064u);

  const auto* s2 = OZN_HdrAt<OZN_GreSeqHdr>(F("erspan2").data(), kGreAt);
  EXPECT_EQ(s2->gre.flagsVer.Get(), OZN_GRE_FLAG_SEQ);
  EXPECT_EQ(s2->gre.protocol.Get(), OZN_ETHERTYPE_ERSPAN_II);
  EXPECT_EQ(s2->seq.Get(), 7u);
  const auto* e2 = OZN_HdrAt<OZN_ErspanIIHdr>(F("erspan2").data(), kGreAt + sizeof(OZN_GreSeqHdr));
  EXPECT_EQ(e2->w0.Version(), OZN_ERSPAN_VERSION_II);
  EXPECT_EQ(e2->w0.Vlan(), 100);
  EXPECT_EQ(e2->w0.Cos(), 5);
  EXPECT_EQ(e2->w0.EnBso(), OZN_ERSPAN_EN_TAG_KEPT);
  EXPECT_TRUE(e2->w0.Truncated());
  EXPECT_EQ(e2->w0.Session(), 0x3ff);
  EXPECT_EQ(e2->Index(), 1u);

  const auto* e3 = OZN_HdrAt<OZN_ErspanIIIHdr>(F("erspan3").data(), kGreAt + sizeof(OZN_GreSeqHdr));
  EXPECT_EQ(OZN_HdrAt<OZN_GreSeqHdr>(F("erspan3").data(), kGreAt)->gre.protocol.Get(), OZN_ETHERTYPE_ERSPAN_III);
  EXPECT_EQ(e3->w0.Version(), OZN_ERSPAN_VERSION_III);
  EXPECT_EQ(e3->w0.Vlan(), 100);
  EXPECT_EQ(e3->w0.Cos(), 3);
  EXPECT_EQ(e3->w0.EnBso(), OZN_ERSPAN_BSO_SHORT);
  EXPECT_FALSE(e3->w0.Truncated());
  EXPECT_EQ(e3->w0.Session(), 513);
  EXPECT_EQ(e3->timestamp.Get(), 0xdeadbeefu);
  EXPECT_EQ(e3->sgt.Get(), 0x77);
  EXPECT_EQ(e3->HwId(), 3);
  EXPECT_TRUE(e3->Egress());
  EXPECT_EQ(e3->Gra(), 1);

  uint8_t w2[sizeof(OZN_GreSeqHdr) + sizeof(OZN_ErspanIIHdr)] = {};
  auto* wg2 = OZN_HdrAt<OZN_GreSeqHdr>(w2);
  wg2->gre.flagsVer.Set(OZN_GRE_FLAG_SEQ);
  wg2->gre.protocol.Set(OZN_ETHERTYPE_ERSPAN_II);
  wg2->seq.Set(7);
  auto* we2 = OZN_HdrAt<OZN_ErspanIIHdr>(w2, sizeof(OZN_GreSeqHdr));
  we2->w0.Set(OZN_ERSPAN_VERSION_II, 100, 5, OZN_ERSPAN_EN_TAG_KEPT, true, 0x3ff);
  we2->reservedIndex.Set(1);
  ExpectWritten("erspan2", kGreAt, w2, sizeof w2);

  uint8_t w3[sizeof(OZN_GreSeqHdr) + sizeof(OZN_ErspanIIIHdr)] = {};
  auto* wg3 = OZN_HdrAt<OZN_GreSeqHdr>(w3);
  wg3->gre.flagsVer.Set(OZN_GRE_FLAG_SEQ);
  wg3->gre.protocol.Set(OZN_ETHERTYPE_ERSPAN_III);
  wg3->seq.Set(9);
  auto* we3 = OZN_HdrAt<OZN_ErspanIIIHdr>(w3, sizeof(OZN_GreSeqHdr));
  we3->w0.Set(OZN_ERSPAN_VERSION_III, 100, 3, OZN_ERSPAN_BSO_SHORT, false, 513);
  we3->timestamp.Set(0xdeadbeef);
  we3->sgt.Set(0x77);
  we3->SetLastWord(true, 0, 3, true, 1, false);
  ExpectWritten("erspan3", kGreAt, w3, sizeof w3);
}

TEST_F(WireHeadersTest, ArpNeighbourAdvertAndIgmpReportReadAsScapyHasThem) {
  const Bytes& a = F("arp");
  EXPECT_TRUE(OZN_EthIsBroadcastAddr(OZN_HdrAt<OZN_EthHdr>(a.data())->dst));
  EXPECT_EQ(OZN_HdrAt<OZN_EthHdr>(a.data())->type.Get(), OZN_ETHERTYPE_ARP);
  const auto* arp = OZN_HdrAt<OZN_ArpHdr>(a.data(), OZN_ETH_HLEN);
  EXPECT_TRUE(arp->IsEthIPv4());
  EXPECT_EQ(arp->op.Get(), OZN_ARP_OP_REPLY);
  EXPECT_EQ(Mac(arp->sha), "02:00:00:00:00:01");
  EXPECT_EQ(arp->spa.Get(), 0x0a000001u);
  EXPECT_EQ(Mac(arp->tha), "02:00:00:00:00:02");
  EXPECT_EQ(arp->tpa.Get(), 0x0a000002u);
  uint8_t w[OZN_ARP_LEN] = {};
  auto* wa = OZN_HdrAt<OZN_ArpHdr>(w);
  wa->SetEthIPv4(OZN_ARP_OP_REPLY);
  std::memcpy(wa->sha, arp->sha, 6);
  wa->spa.Set(0x0a000001u);
  std::memcpy(wa->tha, arp->tha, 6);
  wa->tpa.Set(0x0a000002u);
  ExpectWritten("arp", OZN_ETH_HLEN, w, sizeof w);

  const Bytes& n = F("na");
  const auto* nd = OZN_HdrAt<OZN_NdHdr>(n.data(), OZN_ETH_HLEN + OZN_IPV6_HLEN);
  EXPECT_EQ(OZN_HdrAt<OZN_IPv6Hdr>(n.data(), OZN_ETH_HLEN)->nextHeader, OZN_IPPROTO_ICMPV6);
  EXPECT_EQ(nd->icmp.type, OZN_ICMPV6_NEIGHBOR_ADVERT);
  EXPECT_EQ(nd->flags.Get(), OZN_ND_FLAG_ROUTER | OZN_ND_FLAG_SOLICITED);
  EXPECT_EQ(nd->target[0], 0x20);
  EXPECT_EQ(nd->target[15], 7);
  const auto* opt = OZN_HdrAt<OZN_NdLinkAddrOpt>(n.data(), OZN_ETH_HLEN + OZN_IPV6_HLEN + sizeof(OZN_NdHdr));
  EXPECT_EQ(opt->opt.type, OZN_ND_OPT_TARGET_LLADDR);
  EXPECT_EQ(opt->opt.Bytes(), sizeof(OZN_NdLinkAddrOpt));
  EXPECT_EQ(Mac(opt->mac), "02:00:00:00:00:07");

  const Bytes& g = F("igmp3");
  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(g.data(), OZN_ETH_HLEN);
  EXPECT_EQ(ip->protocol, OZN_IPPROTO_IGMP);
  const auto* rep = OZN_HdrAt<OZN_McastReportHdr>(g.data(), OZN_ETH_HLEN + ip->HeaderLen());
  EXPECT_EQ(rep->type, OZN_IGMP_V3_REPORT);
  EXPECT_EQ(rep->numRecords.Get(), 1);
  const auto* rec = OZN_HdrAt<OZN_McastRecordHdr>(g.data(), OZN_ETH_HLEN + ip->HeaderLen() + sizeof *rep);
  EXPECT_EQ(rec->type, OZN_MCAST_REC_TO_EXCLUDE);
  EXPECT_EQ(rec->auxLen, 0);
  EXPECT_EQ(rec->numSources.Get(), 1);
  const auto* group = OZN_HdrAt<OZN_Be32>(reinterpret_cast<const uint8_t*>(rec), sizeof *rec);
  EXPECT_EQ(group->Get(), 0xef010101u);
}

}  // namespace
