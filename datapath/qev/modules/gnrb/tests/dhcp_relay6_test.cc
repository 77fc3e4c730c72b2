// The DHCPv6 relay's packets, read back by tshark: Relay-forwards around a
// client's message, and the client's message out of a Relay-reply.
#include <arpa/inet.h>

#include <vector>

#include "gnr_dhcp6.h"
#include "gnrb_dissect.h"
#include "gnrb_services_fixture.h"

namespace gnrbtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kClientMac[6] = {0x00, 0x50, 0x56, 0, 0, 1};
constexpr uint8_t kLifMac[6] = {0x02, 0x50, 0x56, 0x56, 0x44, 0x52};

void Addr(const char* text, uint8_t out[16]) { ASSERT_EQ(inet_pton(AF_INET6, text, out), 1) << text; }

Bytes Frame(hxk_Pkt* p) {
  Bytes f(hxk_PktFrameLenGet(p));
  EXPECT_EQ(hxk_PktCopyBytesOut(f.data(), static_cast<uint32_t>(f.size()), 0, p), HXK_OK);
  hxk_PktRelease(p);
  return f;
}

Bytes Option(uint16_t code, const Bytes& data, int lenDelta = 0) {
  const uint16_t len = static_cast<uint16_t>(static_cast<int>(data.size()) + lenDelta);
  Bytes o = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len)};
  o.reserve(o.size() + data.size());
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

class DhcpRelay6Test : public GnrServicesTest {};

TEST_F(DhcpRelay6Test, RelayForwardWrapsTheClientMessageUpToTheHopCountLimit) {
  // A Solicit (xid 0x123456), or a message another relay forwarded with the
  // given hop-count.
  auto relayed = [](uint8_t hops) {
    Bytes m(kDhcpv6RelayHdrLen, 0);
    m[0] = kDhcpv6RelayForward;
    m[1] = hops;
    return m;
  };
  const char* wrapped = "12;%u;2001:db8:1::1;fe80::250:56ff:fe00:1;005056000001";
  struct Case {
    const char* name;
    Bytes msg;
    int hops;  // -1: not relayed
  } cases[] = {
      {"solicit", {1, 0x12, 0x34, 0x56}, 0},
      {"relayed once", relayed(0), 1},
      {"relayed seven times", relayed(7), 8},
      {"at the limit", relayed(8), -1},
      {"past the limit", relayed(255), -1},
      {"a relay header cut short", {kDhcpv6RelayForward}, -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GnrDhcpv6Forward f{};
    f.msg = c.msg.data();
    f.len = static_cast<uint32_t>(c.msg.size());
    Addr("2001:db8:1::1", f.link);
    Addr("fe80::250:56ff:fe00:1", f.peer);
    Addr("2001:db8:2::7", f.server);
    std::memcpy(f.clientMac, kClientMac, 6);
    HXK_ReturnStatus st = HXK_OK;
    hxk_Pkt* p = GnrDhcpv6BuildRelayForward(f, &st);
    if (c.hops < 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(st, HXK_FAILURE);
      continue;
    }
    ASSERT_NE(p, nullptr);
    char want[128];
    snprintf(want, sizeof want, wrapped, c.hops);
    EXPECT_EQ(Dissect({Frame(p)}, {"ipv6.src", "ipv6.dst", "ipv6.hlim", "udp.srcport", "udp.dstport",
                                   "udp.checksum.status", "dhcpv6.msgtype", "dhcpv6.hopcount", "dhcpv6.linkaddr",
                                   "dhcpv6.peeraddr", "dhcpv6.interface_id"}),
              std::string("2001:db8:1::1;2001:db8:2::7;255;547;547;1;") + want + "\n");
  }
}

TEST_F(DhcpRelay6Test, RelayReplyIsUnwrappedOnlyWhenItNamesTheMessageAndTheClient) {
  const Bytes advertise = {2, 0x12, 0x34, 0x56};
  const Bytes ifId(kClientMac, kClientMac + 6);
  struct Case {
    const char* name;
    uint8_t type;
    Bytes options;
    const char* want;  // null: refused
  } cases[] = {
      {"an advertise for the client", kDhcpv6RelayReply, [&] {
         Bytes o = Option(kDhcpv6OptInterfaceId, ifId);
         Bytes m = Option(kDhcpv6OptRelayMsg, advertise);
         o.insert(o.end(), m.begin(), m.end());
         return o;
       }(), "00:50:56:00:00:01;fe80::1;fe80::250:56ff:fe00:1;255;547;546;1;2"},
      {"a reply for another relay", kDhcpv6RelayReply, [&] {
         Bytes o = Option(kDhcpv6OptRelayMsg, {kDhcpv6RelayReply, 0, 1, 2});
         Bytes i = Option(kDhcpv6OptInterfaceId, ifId);
         o.insert(o.end(), i.begin(), i.end());
         return o;
       }(), "00:50:56:00:00:01;fe80::1;fe80::250:56ff:fe00:1;255;547;547;1;13"},
      {"no relayed message", kDhcpv6RelayReply, Option(kDhcpv6OptInterfaceId, ifId), nullptr},
      {"no interface id", kDhcpv6RelayReply, Option(kDhcpv6OptRelayMsg, advertise), nullptr},
      {"an interface id too short for a MAC", kDhcpv6RelayReply, [&] {
         Bytes o = Option(kDhcpv6OptRelayMsg, advertise);
         Bytes i = Option(kDhcpv6OptInterfaceId, {0, 0x50, 0x56, 0});
         o.insert(o.end(), i.begin(), i.end());
         return o;
       }(), nullptr},
      {"an option running past the message", kDhcpv6RelayReply, [&] {
         Bytes o = Option(kDhcpv6OptInterfaceId, ifId);
         Bytes m = Option(kDhcpv6OptRelayMsg, advertise, 1);
         o.insert(o.end(), m.begin(), m.end());
         return o;
       }(), nullptr},
      {"half an option header", kDhcpv6RelayReply, {0, kDhcpv6OptRelayMsg}, nullptr},
      {"a relay-forward", kDhcpv6RelayForward, Option(kDhcpv6OptRelayMsg, advertise), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg(kDhcpv6RelayHdrLen, 0);
    msg[0] = c.type;
    Addr("fe80::1", msg.data() + 2);
    Addr("fe80::250:56ff:fe00:1", msg.data() + 18);
    msg.insert(msg.end(), c.options.begin(), c.options.end());
    GnrDhcpv6Reply r;
    const HXK_ReturnStatus st = GnrDhcpv6ParseRelayReply(msg.data(), static_cast<uint32_t>(msg.size()), &r);
    if (c.want == nullptr) {
      EXPECT_EQ(st, HXK_FAILURE);
      continue;
    }
    ASSERT_EQ(st, HXK_OK);
    HXK_ReturnStatus built = HXK_FAILURE;
    hxk_Pkt* p = GnrDhcpv6BuildReply(r, kLifMac, &built);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Dissect({Frame(p)}, {"eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "udp.srcport", "udp.dstport",
                                   "udp.checksum.status", "dhcpv6.msgtype"}),
              std::string(c.want) + "\n");
  }
  // Too short for a relay header.
  GnrDhcpv6Reply r;
  const uint8_t tiny[kDhcpv6RelayHdrLen - 1] = {kDhcpv6RelayReply};
  EXPECT_EQ(GnrDhcpv6ParseRelayReply(tiny, sizeof tiny, &r), HXK_FAILURE);
}

}  // namespace
}  // namespace gnrbtest
