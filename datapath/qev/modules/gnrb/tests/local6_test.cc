// IPv6 packets for the router itself on a real switch, answers read by
// tshark: echo (to an address and to all nodes), TCP resets, ICMPv6 errors
// for UDP, and the DHCPv6 relay between vm1's LIF and a server behind vm2.
#include "gnr_dhcp6.h"
#include "gnrb_dissect.h"
#include "gnrb_ipv6_fixture.h"

namespace gnrbtest {
namespace {

constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kTcpSyn = 0x02, kTcpRst = 0x04;

// A TCP segment of the given flags, sequence 1000 and acknowledgment 77.
Bytes Tcp(uint8_t flags, const char* dst = "2001:db8:1::1") {
  Ip6 h;
  h.dst = dst;
  h.next = kIpProtoTcp;
  h.payload = 20;
  Bytes f = Frame(h);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f.data() + kEthHdrLen);
  uint8_t* tcp = f.data() + kEthHdrLen + kIp6HdrLen;
  const uint8_t seg[20] = {0x9c, 0x40, 0, 22, 0, 0, 0x03, 0xe8, 0, 0, 0, 77, 0x50, flags, 0xff, 0xff};
  std::memcpy(tcp, seg, sizeof seg);
  const uint16_t c = GnrIpv6L4Csum(ip6->src, ip6->dst, kIpProtoTcp, tcp, 20);
  std::memcpy(tcp + 16, &c, 2);
  return f;
}

// A datagram of n bytes from sport to dport, with its checksum.
Bytes Udp(const char* src, const char* dst, uint16_t sport, uint16_t dport, const Bytes& payload,
          const uint8_t* dstMac = GNR_COMMON_VMAC, const uint8_t* srcMac = kVm1Mac, uint8_t hlim = 64) {
  Bytes f = Eth(dstMac, srcMac, kIp6HdrLen + kUdpHdrLen + static_cast<uint32_t>(payload.size()));
  OZN_IPv6Hdr* ip6 = Ip6Hdr(f, src, dst, kIpProtoUdp, hlim);
  auto* udp = reinterpret_cast<GnrUdpHdr*>(ip6 + 1);
  udp->sport = htons(sport);
  udp->dport = htons(dport);
  udp->len = htons(static_cast<uint16_t>(kUdpHdrLen + payload.size()));
  std::memcpy(udp + 1, payload.data(), payload.size());
  udp->csum = GnrUdpv6Csum(ip6->src, ip6->dst, udp, ntohs(udp->len));
  return f;
}

class Local6Test : public Ipv6ForwardTest {
 protected:
  void SetUp() override {
    Ipv6ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    StaticNeighbour6(l1_, "2001:db8:1::5", kVm1Mac);
  }
};

TEST_F(Local6Test, TheRouterAnswersWhatIsAddressedToIt) {
  const std::vector<std::string> fields = {"ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.code",
                                           "icmpv6.checksum.status", "tcp.flags", "tcp.seq_raw", "tcp.ack_raw",
                                           "tcp.srcport", "tcp.checksum.status"};
  auto echo = [](const char* dst, const uint8_t* mac) {
    Ip6 h;
    h.dst = dst;
    h.next = kIpProtoIcmp6;
    h.icmpType = kIcmp6EchoRequest;
    return Frame(h, mac);
  };
  const uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
  struct Case {
    const char* name;
    Bytes frame;
    const char* want;  // empty: no answer
    bool echoOff = false;
  } cases[] = {
      {"echo", echo("2001:db8:1::1", GNR_COMMON_VMAC), "2001:db8:1::1;2001:db8:1::5;65;129;0;1;;;;;\n"},
      {"echo to the other LIF", echo("2001:db8:2::1", GNR_COMMON_VMAC), "2001:db8:2::1;2001:db8:1::5;65;129;0;1;;;;;\n"},
      {"echo to all nodes", echo("ff02::1", kAllNodesMac), "2001:db8:1::1;2001:db8:1::5;65;129;0;1;;;;;\n"},
      {"echo off", echo("2001:db8:1::1", GNR_COMMON_VMAC), "", true},
      {"syn", Tcp(kTcpSyn), "2001:db8:1::1;2001:db8:1::5;65;;;;0x0014;77;1001;22;2\n"},
      {"reset", Tcp(kTcpRst), ""},
      {"udp", Udp("2001:db8:1::5", "2001:db8:1::1", 9, 9, Bytes(4)), "2001:db8:1::1;2001:db8:1::5;65;1;4;1;;;;;\n"},
      {"udp, hop limit 1", Udp("2001:db8:1::5", "2001:db8:1::1", 9, 9, Bytes(4), GNR_COMMON_VMAC, kVm1Mac, 1),
       "2001:db8:1::1;2001:db8:1::5;65;3;0;1;;;;;\n"},
      {"udp to all nodes", Udp("2001:db8:1::5", "ff02::1", 9, 9, Bytes(4), kAllNodesMac), ""},
  };
  for (Case& c : cases) {
    inst_->tun.enableIcmpEcho = c.echoOff ? 0 : 1;
    ToRouter(c.frame, kVlan1);
    ExpectOneOrNone(0, fields, c.want, c.name);
  }
  EXPECT_EQ(l1_->counter[kLifIcmp6EchoRx], 3u);
  EXPECT_EQ(l1_->counter[kLifTcpRstTx], 1u);
}

// An echo request whose ICMPv6 header lies past the frame's mapped part
// (the first segment ends with the IPv6 header) is read and answered whole.
TEST_F(Local6Test, AnEchoBeyondTheMappedPartIsAnsweredWhole) {
  Ip6 h;
  h.dst = "2001:db8:1::1";
  h.next = kIpProtoIcmp6;
  h.icmpType = kIcmp6EchoRequest;
  h.payload = 64;
  const Bytes f = Frame(h);
  const uint32_t head = kEthHdrLen + kIp6HdrLen, rest = static_cast<uint32_t>(f.size()) - head;
  hxk_Pkt *p = nullptr, *tail = nullptr;
  ASSERT_EQ(hxk_PktAlloc(head, &p), HXK_OK);
  ASSERT_EQ(hxk_PktAlloc(rest, &tail), HXK_OK);
  std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), head);
  std::memcpy(hxk_PktFrameMappedPointerGet(tail), f.data() + head, rest);
  ASSERT_EQ(hxk_PktAppend(p, tail, 0, rest), HXK_OK);
  hxk_PktRelease(tail);
  ASSERT_EQ(hxk_PktFrameMappedLenGet(p), head);
  hxk_PktVlanIDSet(p, kVlan1);
  hxk_PktSrcPortIDSet(p, vmPort_[0]);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, p);
  hxk_PortOutput(conn_->portId, &list, 1);
  ExpectOneOrNone(0, {"ipv6.src", "ipv6.plen", "icmpv6.type", "icmpv6.checksum.status"}, "2001:db8:1::1;64;129;1\n",
                  "split echo");
}

// vm1's LIF relays to a server behind vm2; the server's Relay-reply goes
// back to vm1 as the inner message.
TEST_F(Local6Test, Dhcpv6IsRelayedBothWays) {
  auto* cfg = static_cast<GnrDhcpRelayConfig*>(GNR_Alloc(GnrDhcpRelaySize(2)));
  cfg->count = 2;
  cfg->server[0].family = kRelayV4;
  std::memcpy(cfg->server[0].addr, "\x0a\x00\x02\x07", 4);
  cfg->server[1].family = kRelayV6;
  std::memcpy(cfg->server[1].addr, In6("2001:db8:2::7").b, 16);
  ASSERT_EQ(GnrLifConfigDhcpRelay(Name("l1").text, 1, cfg), HXK_OK);
  StaticNeighbour6(l2_, "2001:db8:2::7", kVm2Mac);
  const uint8_t kRelayGroupMac[6] = {0x33, 0x33, 0, 1, 0, 2};
  const Bytes solicit = {1, 0xaa, 0xbb, 0xcc, 0, 8, 0, 2, 0, 0};
  ToRouter(Udp("fe80::5", "ff02::1:2", kDhcpv6ClientPort, kDhcpv6ServerPort, solicit, kRelayGroupMac), kVlan1);
  std::vector<Bytes> fwd = Await(1, 1);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(Dissect(fwd, {"eth.dst", "ipv6.src", "ipv6.dst", "udp.srcport", "udp.dstport", "udp.checksum.status",
                          "dhcpv6.msgtype", "dhcpv6.hopcount", "dhcpv6.linkaddr", "dhcpv6.peeraddr",
                          "dhcpv6.interface_id"}),
            "00:50:56:00:00:02;2001:db8:1::1;2001:db8:2::7;547;547;1;12;0;2001:db8:1::1;fe80::5;005056000001\n");
  EXPECT_EQ(GnrRelayCountGet(l1_->dhcpRelay, GnrRelayCount::kRequests), 1u);
  EXPECT_EQ(l1_->counter[kLifDhcpDiscard], 0u);

  // A Relay-forward goes on with its hop-count raised, unless it has been
  // through eight relays.
  for (uint8_t hops : {7, 8}) {
    Bytes relayed = {kDhcpv6RelayForward, hops};
    relayed.resize(kDhcpv6RelayHdrLen + 4);
    ToRouter(Udp("fe80::5", "ff02::1:2", kDhcpv6ClientPort, kDhcpv6ServerPort, relayed, kRelayGroupMac), kVlan1);
    ExpectOneOrNone(1, {"dhcpv6.msgtype", "dhcpv6.hopcount"}, hops == 7 ? "12;8\n" : "", "a Relay-forward");
  }

  // The server's answer: its Relay-reply around an Advertise.
  Bytes reply(kDhcpv6RelayHdrLen);
  reply[0] = kDhcpv6RelayReply;
  std::memcpy(&reply[2], In6("2001:db8:1::1").b, 16);
  std::memcpy(&reply[18], In6("fe80::5").b, 16);
  const Bytes advertise = {2, 0xaa, 0xbb, 0xcc};
  for (const Bytes& opt : {Bytes{0, 9, 0, 4}, advertise, Bytes{0, 18, 0, 6}, Bytes(kVm1Mac, kVm1Mac + 6)})
    reply.insert(reply.end(), opt.begin(), opt.end());
  ToRouter(Udp("2001:db8:2::7", "2001:db8:1::1", kDhcpv6ServerPort, kDhcpv6ServerPort, reply, GNR_COMMON_VMAC,
               kVm2Mac),
           kVlan2, 1);
  ExpectOneOrNone(0, {"eth.dst", "ipv6.src", "ipv6.dst", "udp.srcport", "udp.dstport", "udp.checksum.status",
                      "dhcpv6.msgtype"},
                  "00:50:56:00:00:01;2001:db8:1::1;fe80::5;547;546;1;2\n", "relay-reply");
  // From a server the LIF does not know, nothing.
  ToRouter(Udp("2001:db8:2::8", "2001:db8:1::1", kDhcpv6ServerPort, kDhcpv6ServerPort, reply, GNR_COMMON_VMAC,
               kVm2Mac),
           kVlan2, 1);
  ExpectOneOrNone(0, {"ipv6.dst"}, "", "unknown server");
  EXPECT_EQ(l1_->counter[kLifDhcpDiscard], 2u) << "hop-count 8 and the unknown server";
  EXPECT_EQ(GnrRelayCountGet(l1_->dhcpRelay, GnrRelayCount::kReplies), 1u);
}

}  // namespace
}  // namespace gnrbtest
