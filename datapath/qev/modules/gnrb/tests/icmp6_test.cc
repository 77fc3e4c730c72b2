// ICMPv6 errors about packets the router cannot forward, read back by
// tshark: who gets one, how much of the offender it quotes, and that no
// stale byte or bad checksum leaves.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "gnr_ipv6_pkt.h"
#include "gnrb_dissect.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

using Bytes = std::vector<uint8_t>;

struct Offender {
  uint8_t nextHdr = kIpProtoUdp;
  uint8_t icmpType = 128;
  uint32_t payload = 16;
  uint32_t cut = 0;  // bytes the frame lacks of its payload
  const char* src = "2001:db8:1::5";
};

Bytes Frame(const Offender& o) {
  Bytes f(kEthHdrLen + kIp6HdrLen + o.payload - o.cut, 0);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f.data());
  eth->type = htons(kEthTypeIpv6);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f.data() + kEthHdrLen);
  ip6->verTcFlow.Set(6u << 28 | 0xb8u << 20 | 0x12345);
  ip6->payloadLen.Set(static_cast<uint16_t>(o.payload));
  ip6->nextHeader = o.nextHdr;
  ip6->hopLimit = 1;
  inet_pton(AF_INET6, o.src, ip6->src);
  inet_pton(AF_INET6, "2001:db8:9::9", ip6->dst);
  if (o.payload - o.cut > 0) f[kEthHdrLen + kIp6HdrLen] = o.nextHdr == kIpProtoIcmp6 ? o.icmpType : 0;
  return f;
}

class Icmp6Test : public GnrTablesTest {};

TEST_F(Icmp6Test, ErrorsQuoteTheOffenderWithinTheMinimumMtu) {
  struct Case {
    const char* name;
    Offender o;
    uint8_t type;
    const char* want;  // tshark's line, empty: no error
  };
  auto with = [](auto f) {
    Offender o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"udp, unreachable", Offender{}, kIcmp6Unreach,
       "2001:db8:1::1;2001:db8:1::5;0x00000000;0x000000;65;1;0;64;1\n"},
      {"hop limit", Offender{}, kIcmp6TimeExceeded, "2001:db8:1::1;2001:db8:1::5;0x00000000;0x000000;65;3;0;64;1\n"},
      {"echo request", with([](Offender& o) { o.nextHdr = kIpProtoIcmp6; }), kIcmp6Unreach,
       "2001:db8:1::1;2001:db8:1::5;0x00000000;0x000000;65;1;0;64;1\n"},
      {"long, cut to 1274", with([](Offender& o) { o.payload = 1400; }), kIcmp6Unreach,
       "2001:db8:1::1;2001:db8:1::5;0x00000000;0x000000;65;1;0;1234;1\n"},
      {"short frame quotes what it holds", with([](Offender& o) { o.payload = 100; o.cut = 60; }), kIcmp6Unreach,
       "2001:db8:1::1;2001:db8:1::5;0x00000000;0x000000;65;1;0;88;1\n"},
      {"about an unreachable", with([](Offender& o) { o.nextHdr = kIpProtoIcmp6; o.icmpType = 1; }),
       kIcmp6Unreach, ""},
      {"about a parameter problem", with([](Offender& o) { o.nextHdr = kIpProtoIcmp6; o.icmpType = 4; }),
       kIcmp6TimeExceeded, ""},
      {"about type 0", with([](Offender& o) { o.nextHdr = kIpProtoIcmp6; o.icmpType = 0; }), kIcmp6Unreach, ""},
  };
  uint8_t src[16];
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1::1", src), 1);
  for (const Case& c : cases) {
    const Bytes f = Frame(c.o);
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    HXK_ReturnStatus st = HXK_OK;
    hxk_Pkt* msg = GnrIcmpv6BuildError(p, c.type, 0, 65, src, &st);
    hxk_PktRelease(p);
    if (*c.want == '\0') {
      EXPECT_EQ(msg, nullptr) << c.name;
      EXPECT_EQ(st, HXK_FAILURE) << c.name;
      continue;
    }
    ASSERT_NE(msg, nullptr) << c.name;
    Bytes out(kEthHdrLen, 0);
    out[12] = 0x86;
    out[13] = 0xdd;
    const uint32_t len = hxk_PktFrameLenGet(msg);
    const uint8_t* m = hxk_PktFrameMappedPointerGet(msg);
    out.insert(out.end(), m, m + len);
    hxk_PktRelease(msg);
    EXPECT_LE(len, 1274u) << c.name;
    EXPECT_EQ(Dissect({out}, {"ipv6.src", "ipv6.dst", "ipv6.tclass", "ipv6.flow", "ipv6.hlim", "icmpv6.type",
                              "icmpv6.code", "ipv6.plen", "icmpv6.checksum.status"}),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace gnrbtest
