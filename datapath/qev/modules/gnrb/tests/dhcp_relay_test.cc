// The DHCP relay and echo answers on a real switch: frames given to the
// client and server ports reach the router through the switch, and what it
// sends is read back by tshark.
#include <chrono>
#include <thread>
#include <vector>

#include "gnr_dhcp.h"
#include "gnrb_dissect.h"
#include "gnrb_relay_fixture.h"
#include "hxk/pkt_host.h"

namespace gnrbtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kServerMac[6] = {0x00, 0x50, 0x56, 0, 0, 2};
constexpr uint8_t kClientMac[6] = {0x00, 0x50, 0x56, 0, 0, 1};

// A DHCP message in its Ethernet, IPv4 and UDP headers.
struct Dhcp {
  uint8_t op = kBootRequest, type = kDhcpDiscover, htype = 1, hops = 1;
  uint16_t sport = kDhcpClientPort, dport = kDhcpServerPort, frag = 0;
  uint32_t src = 0, dst = 0xffffffffu, yiaddr = 0, giaddr = inet_addr("10.9.9.9");
  const uint8_t* dstMac = kBcast;
  const uint8_t* srcMac = kClientMac;
  Bytes options = {kDhcpOptMsgType, 1, kDhcpDiscover, kDhcpOptEnd};
  int udpLenDelta = 0;  // what the UDP length says beyond the truth
  uint8_t cookie0 = 99;
};

Bytes Frame(const Dhcp& d) {
  const uint32_t udpLen = kUdpHdrLen + kBootpHdrLen + static_cast<uint32_t>(d.options.size());
  Bytes f(kEthHdrLen + kIpHdrLen + udpLen, 0);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f.data());
  std::memcpy(eth->dst, d.dstMac, 6);
  std::memcpy(eth->src, d.srcMac, 6);
  eth->type = htons(kEthTypeIpv4);
  auto* ip = reinterpret_cast<GnrIpHdr*>(eth + 1);
  ip->verIhl = 0x45;
  ip->totLen = htons(static_cast<uint16_t>(kIpHdrLen + udpLen));
  ip->fragOff = htons(d.frag);
  ip->ttl = 64;
  ip->proto = kIpProtoUdp;
  ip->src = d.src;
  ip->dst = d.dst;
  GnrIpSetChecksum(ip);
  auto* udp = reinterpret_cast<GnrUdpHdr*>(ip + 1);
  udp->sport = htons(d.sport);
  udp->dport = htons(d.dport);
  udp->len = htons(static_cast<uint16_t>(static_cast<int>(udpLen) + d.udpLenDelta));
  auto* m = reinterpret_cast<GnrBootpHdr*>(udp + 1);
  m->op = d.op;
  m->htype = d.htype;
  m->hlen = 6;
  m->hops = d.hops;
  m->xid = htonl(0xc0ffee);
  m->yiaddr = d.yiaddr;
  m->giaddr = d.giaddr;
  std::memcpy(m->chaddr, kClientMac, 6);
  const uint8_t cookie[4] = {d.cookie0, 130, 83, 99};
  std::memcpy(m->cookie, cookie, 4);
  std::memcpy(m + 1, d.options.data(), d.options.size());
  return f;
}

// A server's answer to the relay's address.
Dhcp Offer(Bytes extra) {
  Dhcp d;
  d.op = kBootReply;
  d.sport = d.dport = kDhcpServerPort;
  d.src = inet_addr("10.0.2.7");
  d.dst = inet_addr("10.0.1.1");
  d.yiaddr = inet_addr("10.0.1.50");
  d.giaddr = d.dst;
  d.dstMac = GNR_COMMON_VMAC;
  d.srcMac = kServerMac;
  d.options = {kDhcpOptMsgType, 1, kDhcpOffer};
  d.options.insert(d.options.end(), extra.begin(), extra.end());
  d.options.push_back(kDhcpOptEnd);
  return d;
}

class DhcpRelayTest : public GnrRelayTest {
 protected:
  void SetUp() override {
    for (auto& m : mem_) m = std::make_shared<hxk::net::MemPort>();
    backend_[0] = mem_[0];
    backend_[1] = mem_[1];
    GnrRelayTest::SetUp();
    if (HasFatalFailure()) return;
    Neighbour(server_, "10.0.2.7", kServerMac);
    Neighbour(server_, "10.0.2.8", kServerMac);
    Neighbour(client_, "10.0.1.5", kClientMac);
  }
  void Neighbour(GnrLif* lif, const char* addr, const uint8_t* mac) {
    GnrWriteLock(lif->arpLock);
    EXPECT_EQ(GnrArpAddEntry(lif, A(addr), mac, kArpFlagStatic), HXK_OK);
    GnrWriteUnlock(lif->arpLock);
  }
  // The switch hands the frame to the router from the client (0) or the
  // server (1) port.
  void Send(const Bytes& f, int from) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, from == 0 ? kClientVlan : kServerVlan);
    hxk_PktSrcPortIDSet(p, port_[from]);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortOutput(conn_->portId, &list, 1);
  }
  // The router's frames that reached the port, waiting for n of them (and
  // a moment for any beyond).
  std::vector<Bytes> FromRouter(int port, size_t n) {
    std::vector<Bytes> got;
    for (int i = 0; i < 500; ++i) {
      for (auto& f : mem_[port]->Take())
        if (f.size() >= 12 && std::memcmp(&f[6], GNR_COMMON_VMAC, 6) == 0) got.push_back(f);
      if (got.size() >= n && i >= 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
  std::shared_ptr<hxk::net::MemPort> mem_[2];
};

TEST_F(DhcpRelayTest, RelaysAClientBroadcastToEachIpv4Server) {
  ASSERT_EQ(Relay({"10.0.2.7", "2001:db8::5", "10.0.2.8"}), HXK_OK);
  inst_->tun.defaultDhcpTtl = 33;
  Send(Frame(Dhcp{}), 0);
  auto out = FromRouter(1, 2);
  // giaddr becomes the LIF's address whatever it was; hops stay as sent.
  EXPECT_EQ(Dissect(out, {"ip.src", "ip.dst", "ip.ttl", "ip.checksum.status", "udp.srcport", "udp.dstport",
                          "udp.checksum", "dhcp.ip.relay", "dhcp.hops", "dhcp.hw.mac_addr"}),
            "10.0.1.1;10.0.2.7;33;1;67;67;0x0000;10.0.1.1;1;00:50:56:00:00:01\n"
            "10.0.1.1;10.0.2.8;33;1;67;67;0x0000;10.0.1.1;1;00:50:56:00:00:01\n");
  EXPECT_TRUE(FromRouter(0, 0).empty());
  EXPECT_EQ(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kRequests), 2u);
  EXPECT_EQ(client_->counter[kLifDhcpDiscard], 0u);
}

TEST_F(DhcpRelayTest, ServerRepliesGoToTheClientMacUnlessTheirOptionsAreWrong) {
  const Bytes good = {kDhcpOptRouters, 4, 10, 0, 1, 1, kDhcpOptMask, 4, 255, 255, 255, 0};
  struct Case {
    const char* name;
    uint8_t strict;
    Bytes options;
    bool relayed;
  } cases[] = {
      {"options naming the LIF", 1, good, true},
      {"no options to check", 1, {}, true},
      {"another router, strict", 1, {kDhcpOptRouters, 4, 10, 0, 1, 254}, false},
      {"another router, lenient", 0, {kDhcpOptRouters, 4, 10, 0, 1, 254}, true},
      {"two routers", 1, {kDhcpOptRouters, 8, 10, 0, 1, 1, 10, 0, 1, 2}, false},
      {"another mask, strict", 1, {kDhcpOptMask, 4, 255, 255, 0, 0}, false},
  };
  ASSERT_EQ(Relay({"10.0.2.7"}), HXK_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst_->tun.setAtCreate = c.strict;
    const uint64_t discards = server_->counter[kLifDhcpDiscard] + client_->counter[kLifDhcpDiscard];
    Send(Frame(Offer(c.options)), 1);
    auto out = FromRouter(0, c.relayed ? 1 : 0);
    if (!c.relayed) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(server_->counter[kLifDhcpDiscard] + client_->counter[kLifDhcpDiscard], discards + 1);
      continue;
    }
    EXPECT_EQ(Dissect(out, {"eth.src", "eth.dst", "vlan.id", "ip.src", "ip.dst", "ip.checksum.status", "udp.srcport",
                            "udp.dstport", "dhcp.ip.your"}),
              "02:50:56:56:44:52;00:50:56:00:00:01;;10.0.1.1;10.0.1.50;1;67;68;10.0.1.50\n");
  }
  EXPECT_EQ(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kReplies), 3u);
  EXPECT_TRUE(FromRouter(1, 0).empty());
}

TEST_F(DhcpRelayTest, BadRelayInputIsNeitherRelayedNorReadPastItsEnd) {
  struct Case {
    const char* name;
    void (*mutate)(Dhcp*);
    int discards;
  } cases[] = {
      {"UDP length below a BOOTP header", [](Dhcp* d) { d->udpLenDelta = -static_cast<int>(d->options.size()) - 1; }, 1},
      {"UDP length past the frame", [](Dhcp* d) { d->udpLenDelta = 40; }, 1},
      {"wrong magic cookie", [](Dhcp* d) { d->cookie0 = 98; }, 1},
      {"not Ethernet hardware", [](Dhcp* d) { d->htype = 6; }, 1},
      {"no message type", [](Dhcp* d) { d->options = {kDhcpOptPad, kDhcpOptEnd}; }, 1},
      {"options without an end", [](Dhcp* d) { d->options = {kDhcpOptPad, kDhcpOptPad}; }, 1},
      {"option running past the datagram", [](Dhcp* d) { d->options = {kDhcpOptMsgType, 1, 1, 12, 40, 'h'}; }, 1},
      {"option code as the last byte", [](Dhcp* d) { d->options = {kDhcpOptMsgType, 1, 1, 12}; }, 1},
      {"empty message type", [](Dhcp* d) { d->options = {kDhcpOptMsgType, 0, kDhcpOptEnd}; }, 1},
      {"a decline", [](Dhcp* d) { d->options[2] = kDhcpDecline; }, 1},
      {"a reply op from a client", [](Dhcp* d) { d->op = kBootReply; }, 1},
      {"a server reply broadcast", [](Dhcp* d) { *d = Offer({}); d->dstMac = kBcast; d->dst = 0xffffffffu; }, 1},
      {"a later fragment", [](Dhcp* d) { d->frag = 0x0010; }, 0},
      {"a first fragment", [](Dhcp* d) { d->frag = 0x2000; }, 0},
      {"client to client ports", [](Dhcp* d) { d->dport = kDhcpClientPort; }, 0},
  };
  ASSERT_EQ(Relay({"10.0.2.7"}), HXK_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dhcp d;
    c.mutate(&d);
    const uint64_t before = client_->counter[kLifDhcpDiscard];
    Send(Frame(d), 0);
    EXPECT_TRUE(FromRouter(0, 0).empty());
    EXPECT_TRUE(FromRouter(1, 0).empty());
    EXPECT_EQ(client_->counter[kLifDhcpDiscard], before + c.discards);
  }
  EXPECT_EQ(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kRequests), 0u);
  EXPECT_EQ(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kReplies), 0u);
}

TEST_F(DhcpRelayTest, ClientsAreNotRelayedWithoutServersOrOffTheirLif) {
  // No relay configured: a broadcast is not the router's.
  Send(Frame(Dhcp{}), 0);
  EXPECT_TRUE(FromRouter(1, 0).empty());
  EXPECT_EQ(client_->counter[kLifDhcpDiscard], 0u);
  // A broadcast on the server's VLAN is not relayed for the client LIF.
  ASSERT_EQ(Relay({"10.0.2.7"}), HXK_OK);
  Send(Frame(Dhcp{}), 1);
  EXPECT_TRUE(FromRouter(1, 0).empty());
  // Nine servers are refused, and the eight configured stay.
  EXPECT_EQ(Relay(std::vector<std::string>(9, "10.0.2.7")), HXK_BAD_PARAM);
  EXPECT_EQ(client_->dhcpRelay->count, 1u);
}

TEST_F(DhcpRelayTest, EchoIsAnsweredFromTheLifAddressOnly) {
  auto echo = [](const char* dst, const uint8_t* mac) {
    Dhcp d;
    d.src = inet_addr("10.0.1.5");
    d.dst = inet_addr(dst);
    d.dstMac = mac;
    Bytes f = Frame(d);
    auto* ip = reinterpret_cast<GnrIpHdr*>(f.data() + kEthHdrLen);
    ip->proto = kIpProtoIcmp;
    GnrIpSetChecksum(ip);
    auto* icmp = reinterpret_cast<GnrIcmpHdr*>(ip + 1);
    std::memset(icmp, 0, f.size() - kEthHdrLen - kIpHdrLen);
    icmp->type = 8;
    icmp->rest = htonl(0x00420007);
    icmp->csum = GnrCsum(icmp, static_cast<uint32_t>(f.size() - kEthHdrLen - kIpHdrLen));
    return f;
  };
  inst_->tun.defaultTtl = 77;
  Send(echo("10.0.1.1", GNR_COMMON_VMAC), 0);
  Send(echo("10.0.2.1", GNR_COMMON_VMAC), 0);
  auto out = FromRouter(0, 2);
  EXPECT_EQ(Dissect(out, {"ip.src", "ip.dst", "ip.ttl", "icmp.type", "icmp.code", "icmp.checksum.status",
                          "icmp.seq"}),
            "10.0.1.1;10.0.1.5;77;0;0;1;7\n"
            "10.0.1.1;10.0.1.5;77;3;1;1;7\n");  // the error quotes the request
  EXPECT_EQ(client_->counter[kLifIcmpEchoRx], 2u);
  EXPECT_EQ(client_->counter[kLifIcmpEchoReplyTx], 1u);

  // A broadcast echo, when answered, comes from the LIF's own address.
  for (uint8_t enabled : {0, 1}) {
    inst_->tun.enableBcastIcmpEcho = enabled;
    Bytes f = echo("255.255.255.255", kBcast);
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    GnrPktCtx ctx{};
    ASSERT_EQ(GnrParsePkt(p, &ctx, 0), HXK_OK);
    ctx.ip = reinterpret_cast<GnrIpHdr*>(ctx.frame + ctx.l3Off);
    ctx.l4Off = static_cast<uint16_t>(ctx.l3Off + kIpHdrLen);
    ctx.inLif = client_;
    GnrReadLock(inst_->lock);
    EXPECT_EQ(static_cast<uint32_t>(GnrConsumeIcmp(conn_->portId, &ctx)), enabled ? 0u : 1u);
    GnrReadUnlock(inst_->lock);
    hxk_PktRelease(p);
  }
  EXPECT_EQ(Dissect(FromRouter(0, 1), {"ip.src", "ip.dst", "icmp.type", "icmp.checksum.status"}),
            "10.0.1.1;10.0.1.5;0;1\n");
}

}  // namespace
}  // namespace gnrbtest
