/*
 * Builds Ethernet frames by hand and checks which of them the mirror filters let through. A frame
 * becomes a packet, FrameKeysGet() reduces it to keys, and FilterDecide() matches those keys
 * against rules and a shared prefix array. The uplink filter is tested apart from that, since it
 * works on the packet itself and sorts it by tunnel kind. The last test covers the lifetime of the
 * key objects that sessions with equal rules share.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hxk/pkt_host.h"
#include "mirror_fixture.h"
#include "vs_mirror_session.h"

namespace ozn::vswitch::mirror {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// Appends in network byte order, high byte first, as the header fields need.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
Bytes Eth(uint16_t type) {
  Bytes b = {0, 0x50, 0x56, 0, 0, 2, 0, 0x50, 0x56, 0, 0, 1};
  Put16(b, type);
  return b;
}
// Gives a minimal header: 20 bytes for TCP, 8 for anything else. Only the ports are filled in,
// plus the TCP data offset, where 0x50 means 5 words, or 20 bytes; a smaller offset would make the
// TCP header malformed.
Bytes L4(uint8_t proto, uint16_t sport, uint16_t dport) {
  Bytes b;
  Put16(b, sport);
  Put16(b, dport);
  b.resize(proto == 6 ? 20 : 8, 0);
  if (proto == 6) b[12] = 0x50;
  return b;
}
// IPv4 from 10.1.2.3 to 192.168.7.9; `frag` is the flags and offset word.
Bytes V4(uint8_t proto, uint16_t sport, uint16_t dport, uint16_t frag = 0) {
  Bytes l4 = L4(proto, sport, dport);
  Bytes b = Eth(0x0800);
  // 40 for TCP and 28 for UDP. With no options the layer-4 header starts at frame byte 34, an
  // offset the tests below rely on when they patch frames.
  const uint16_t total = static_cast<uint16_t>(20 + l4.size());
  Bytes ip = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1,
              static_cast<uint8_t>(frag >> 8), static_cast<uint8_t>(frag), 64, proto, 0, 0, 10, 1, 2, 3,
              192, 168, 7, 9};
  b.insert(b.end(), ip.begin(), ip.end());
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}
// IPv6 from 2001:db8::1 to 2001:db8::2, with a fragment header when asked.
Bytes V6(uint8_t proto, uint16_t sport, uint16_t dport, bool fragHeader = false, uint16_t fragOff = 0) {
  // ICMPv6 has no ports, so the port arguments are ignored and an 8-byte echo request is used.
  Bytes l4 = proto == 58 ? Bytes{128, 0, 0, 0, 0, 1, 0, 1} : L4(proto, sport, dport);
  Bytes b = Eth(0x86dd);
  // The IPv6 payload length counts the fragment header too: 28 for TCP behind one.
  const uint16_t plen = static_cast<uint16_t>(l4.size() + (fragHeader ? 8 : 0));
  // Next header 44 announces the fragment header, which then carries the real protocol in its own
  // first byte.
  Bytes ip = {0x60, 0, 0, 0, static_cast<uint8_t>(plen >> 8), static_cast<uint8_t>(plen),
              static_cast<uint8_t>(fragHeader ? 44 : proto), 64};
  for (int a = 1; a <= 2; ++a) {
    Bytes addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(a)};
    ip.insert(ip.end(), addr.begin(), addr.end());
  }
  b.insert(b.end(), ip.begin(), ip.end());
  if (fragHeader) {
    // The low bit is the more-fragments flag and the offset sits in the upper 13 bits. A fragOff
    // of 0 therefore makes a first fragment, while 0x100 makes a later one, 256 bytes in.
    Bytes f = {proto, 0, static_cast<uint8_t>(fragOff >> 8), static_cast<uint8_t>(fragOff | 1), 0, 0, 0, 7};
    b.insert(b.end(), f.begin(), f.end());
  }
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}
Bytes Arp() {
  Bytes b = Eth(0x0806);
  b.resize(42, 0);
  return b;
}

// Hides the fixture's function of the same name and has no default action, so each call states
// whether the rule mirrors (1) or drops (0). Both port ranges start out full, leaving `bits` to
// choose what is compared.
FilterRuleRec Rule(uint8_t bits, uint16_t proto, uint32_t action) {
  FilterRuleRec r{};
  r.bits = bits;
  r.protocol = proto;
  r.action = action;
  r.srcPorts = {0, 65535};
  r.dstPorts = {0, 65535};
  return r;
}
// Both ends of the range are inclusive: 8000 to 8080 matches port 8080 but not 8081. No protocol
// bit is set, so TCP and UDP both qualify.
FilterRuleRec DstPorts(uint16_t b, uint16_t e, uint32_t action) {
  FilterRuleRec r = Rule(kHasDstPorts, 0, action);
  r.dstPorts = {b, e};
  return r;
}
// `start` and `n` select a run of the prefix array handed to FilterDecide(). No bit is set for it:
// a non-zero count alone makes the source address matter.
FilterRuleRec SrcPrefixes(uint16_t start, uint16_t n, uint32_t action) {
  FilterRuleRec r = Rule(0, 0, action);
  r.startIPIdx = start;
  r.numSrcIPs = n;
  return r;
}

struct Case {
  const char* name;
  Bytes frame;
  std::vector<FilterRuleRec> rules;
  bool mirrored;
  uint32_t mapped = 0;  // map only this much of the frame (0: all)
};

TEST(MirrorFilterTest, FirstMatchingRuleDecidesElseTheOppositeOfTheFirst) {
  // SrcPrefixes() refers to these by position, so reordering them changes what the cases test: 0
  // is 10/8, 1 is 10.2/16, 2 is the IPv4 /0 and 3 the IPv6 address.
  const std::vector<IpPrefixRec> ips = {
      Prefix4(10, 0, 0, 0, 8), Prefix4(10, 2, 0, 0, 16), Prefix4(0, 0, 0, 0, 0),
      [] {
        IpPrefixRec p{};
        p.isIPv6 = 1;
        p.prefixLength = 200;  // over 128: every bit compared
        const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        std::memcpy(p.addr, a, 16);
        return p;
      }(),
  };
  // When no rule matches, the first rule's action is inverted: UDP under drop-TCP is mirrored, UDP
  // under mirror-TCP is not. In "second rule matches" the first rule mirrors, so falling through
  // would give false, and true proves that the second rule was reached. The later fragments do
  // hold port 80 or 443 in their bytes, but a non-zero offset means those bytes are not a header.
  const Case cases[] = {
      {"TCP under mirror-TCP", V4(6, 1000, 80), {Rule(kHasProtocol, 6, 1)}, true},
      {"UDP under mirror-TCP", V4(17, 1000, 80), {Rule(kHasProtocol, 6, 1)}, false},
      {"TCP under drop-TCP", V4(6, 1000, 80), {Rule(kHasProtocol, 6, 0)}, false},
      {"UDP under drop-TCP", V4(17, 1000, 80), {Rule(kHasProtocol, 6, 0)}, true},
      {"ARP under a first drop rule", Arp(), {Rule(kHasProtocol, 6, 0)}, true},
      {"ARP under a first mirror rule", Arp(), {Rule(kHasProtocol, 6, 1)}, false},
      {"second rule matches", V4(17, 53, 53), {Rule(kHasProtocol, 6, 1), DstPorts(53, 53, 1)}, true},
      {"port range bounds", V4(6, 1, 8080), {DstPorts(8000, 8080, 1)}, true},
      {"port just past the range", V4(6, 1, 8081), {DstPorts(8000, 8080, 1)}, false},
      {"later IPv4 fragment has no ports", V4(6, 1000, 80, 0x0010), {DstPorts(80, 80, 1)}, false},
      {"first IPv4 fragment (MF) has its ports", V4(6, 1000, 80, 0x2000), {DstPorts(80, 80, 1)}, true},
      {"source /8 matches", V4(6, 1, 2), {SrcPrefixes(0, 1, 1)}, true},
      {"source /16 of another net", V4(6, 1, 2), {SrcPrefixes(1, 1, 1)}, false},
      {"/0 matches every IPv4 source", V4(17, 1, 2), {SrcPrefixes(2, 1, 1)}, true},
      {"/0 IPv4 prefix skips an IPv6 frame", V6(17, 1, 2), {SrcPrefixes(2, 1, 1)}, false},
      {"IPv6 prefix over 128 compares all bits", V6(17, 1, 2), {SrcPrefixes(3, 1, 1)}, true},
      {"IPv6 TCP ports", V6(6, 1000, 443), {DstPorts(443, 443, 1)}, true},
      {"IPv6 ports behind a first fragment header", V6(6, 1000, 443, true, 0), {DstPorts(443, 443, 1)}, true},
      {"IPv6 later fragment has no ports", V6(6, 1000, 443, true, 0x100), {DstPorts(443, 443, 1)}, false},
      {"ICMPv6 is not TCP", V6(58, 0, 0), {Rule(kHasProtocol, 6, 1)}, false},
      {"headers outside the mapped bytes", V4(6, 1000, 80), {DstPorts(80, 80, 1)}, true, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hxk_Pkt* p = hxk::net::PacketFromBytes(c.frame, c.mapped);
    ASSERT_NE(p, nullptr);
    FrameKeys k = FrameKeysGet(p);
    EXPECT_EQ(FilterDecide(k, c.rules.data(), static_cast<uint32_t>(c.rules.size()), ips.data(),
                           static_cast<uint32_t>(ips.size())),
              c.mirrored);
    hxk_PktRelease(p);
  }
}

// A frame that cannot be parsed counts as matching nothing, so the answer is again the inverse of
// the first rule: false for a mirror rule, true for a drop rule.
TEST(MirrorFilterTest, TruncatedHeadersMatchNoRule) {
  Bytes f = V4(6, 1000, 80);
  f.resize(14 + 20 + 10);  // TCP header cut short
  hxk_Pkt* p = hxk::net::PacketFromBytes(f);
  FrameKeys k = FrameKeysGet(p);
  hxk_PktRelease(p);
  EXPECT_FALSE(k.parsed);
  FilterRuleRec r = Rule(kHasProtocol, 6, 1);
  EXPECT_FALSE(FilterDecide(k, &r, 1, nullptr, 0));
  r.action = 0;
  EXPECT_TRUE(FilterDecide(k, &r, 1, nullptr, 0));
}

// A frame whose headers lie in the mapped bytes is read there rather than
// through the header index: the keys must be what the index gives.
TEST(MirrorFilterTest, KeysDoNotDependOnTheMappedBytes) {
  auto withOptions = [] {
    Bytes b = V4(6, 1000, 80);
    // Offset 34 is the end of the 20-byte IPv4 header, so the four no-op options land before the
    // ports. The length nibble must become 6 words, or the options would be read as ports.
    b.insert(b.begin() + 34, 4, 1);
    b[14] = 0x46;
    return b;
  };
  auto badDataOffset = [](uint16_t frag) {
    Bytes b = V4(6, 1000, 80, frag);
    // A data offset of 4 words is 16 bytes, below the 20-byte TCP minimum.
    b[34 + 12] = 0x40;
    return b;
  };
  auto tagged = [] {
    Bytes b = V4(17, 53, 53);
    const Bytes tag = {0x81, 0x00, 0x00, 0x0a};
    // The tag goes after the two MAC addresses and pushes the IPv4 ethertype from byte 12 to byte
    // 16.
    b.insert(b.begin() + 12, tag.begin(), tag.end());
    return b;
  };
  auto shortTcp = [] {
    Bytes b = V4(6, 1000, 80);
    b.resize(14 + 20 + 10);
    return b;
  };
  // This byte holds the IP version and the header length in words: 0x44 is version 4 with only 16
  // bytes, 0x65 is version 6 under an IPv4 ethertype.
  auto version = [](uint8_t first) {
    Bytes b = V4(17, 1, 2);
    b[14] = first;
    return b;
  };
  const std::pair<const char*, Bytes> frames[] = {
      {"TCP", V4(6, 1000, 80)},
      {"UDP", V4(17, 53, 5353)},
      {"first fragment", V4(6, 1000, 80, 0x2000)},
      {"later fragment", V4(17, 1, 2, 0x0010)},
      {"ICMP", V4(1, 0, 0)},
      {"IPv4 options", withOptions()},
      {"TCP data offset under 5", badDataOffset(0)},
      {"TCP data offset under 5, first fragment", badDataOffset(0x2000)},
      {"VLAN tag in the data", tagged()},
      {"TCP header cut short", shortTcp()},
      {"IPv4 header length under 5", version(0x44)},
      {"not version 4", version(0x65)},
      {"IPv6", V6(6, 1000, 443)},
      {"ARP", Arp()},
  };
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    hxk_Pkt* whole = hxk::net::PacketFromBytes(frame);
    // With just the Ethernet header mapped, the IP and layer-4 headers have to come through the
    // index, while `whole` has them in its mapped bytes.
    hxk_Pkt* part = hxk::net::PacketFromBytes(frame, 14);
    const FrameKeys a = FrameKeysGet(whole), b = FrameKeysGet(part);
    hxk_PktRelease(whole);
    hxk_PktRelease(part);
    // The comparison covers malformed frames as well, so both paths must agree even on keys they
    // could not fill. The packets are already released here, so the keys must not point into them.
    EXPECT_EQ(a.parsed, b.parsed);
    EXPECT_EQ(a.isIPv6, b.isIPv6);
    EXPECT_EQ(Bytes(a.src, a.src + 16), Bytes(b.src, b.src + 16));
    EXPECT_EQ(Bytes(a.dst, a.dst + 16), Bytes(b.dst, b.dst + 16));
    EXPECT_EQ(a.haveProto, b.haveProto);
    EXPECT_EQ(a.proto, b.proto);
    EXPECT_EQ(a.havePorts, b.havePorts);
    EXPECT_EQ(a.srcPort, b.srcPort);
    EXPECT_EQ(a.dstPort, b.dstPort);
  }
}

// `payload` after the layer-4 header, the IPv4 length fixed; `options`
// 4-byte words of IPv4 options.
Bytes V4With(uint8_t proto, uint16_t dport, const Bytes& payload, int options = 0) {
  Bytes b = V4(proto, 40000, dport);
  b.insert(b.end(), payload.begin(), payload.end());
  b.insert(b.begin() + 34, static_cast<size_t>(options * 4), 1);  // option type 1: no-op
  // Each option word adds one to the length nibble. Ten is the limit, as 5 + 10 fills its four
  // bits.
  b[14] = static_cast<uint8_t>(0x45 + options);
  // Taken after both insertions. One option word and 30 payload bytes over TCP give 20 + 4 + 20 +
  // 30 = 74.
  const size_t total = b.size() - 14;
  b[16] = static_cast<uint8_t>(total >> 8), b[17] = static_cast<uint8_t>(total);
  if (proto == 17) {
    // The UDP length leaves out the IPv4 header and its options. Its field is 4 bytes into the UDP
    // header, at frame byte 38 without options.
    const size_t ulen = total - 20 - options * 4;
    b[38 + options * 4] = static_cast<uint8_t>(ulen >> 8), b[39 + options * 4] = static_cast<uint8_t>(ulen);
  }
  return b;
}
// An 8-byte tunnel header followed by a 60-byte inner frame, enough to lift the outer frame to 110
// bytes, past the 64-byte minimum. Flag 0x08 marks a valid VNI in VXLAN; Geneve is given 0.
Bytes Overlay(uint8_t flags) {
  Bytes h = {flags, 0, 0, 0, 0, 0, 0x50, 0};  // VNI 80
  Bytes inner = Eth(0x0800);
  inner.resize(60, 0);
  h.insert(h.end(), inner.begin(), inner.end());
  return h;
}

TEST(MirrorUplinkFilterTest, TunnelKinds) {
  const Bytes vxlan = V4With(17, 4789, Overlay(0x08));
  const Bytes geneve = V4With(17, 6081, Overlay(0x00));
  const Bytes dns = V4With(17, 53, Bytes(30, 0));
  const Bytes stt = V4With(6, 7471, Bytes(30, 0));
  const Bytes sttOptions = V4With(6, 7471, Bytes(30, 0), 1);
  // 14 + 20 + 8 + 8 = 50 bytes, so the port alone does not make it a tunnel.
  const Bytes shortVxlan = V4With(17, 4789, Bytes(8, 0));  // under 64 bytes
  struct Case {
    const char* name;
    // The IPv6 case binds this to a temporary, which lives as long as the array because the struct
    // is an aggregate initialised with braces. A constructor would end that.
    const Bytes& frame;
    TunnelKind kind;
    std::vector<uint32_t> passes;  // filters that let it on, of 1..5
  } cases[] = {
      {"UDP to port 53", dns, kNotTunnel, {1}},
      {"VXLAN", vxlan, kTunnelVXLAN, {3, 5}},
      {"Geneve", geneve, kTunnelGeneve, {4, 5}},
      {"STT, 20-byte IPv4 header", stt, kTunnelSTT, {2, 5}},
      {"STT with IPv4 options", sttOptions, kNotTunnel, {1}},
      {"VXLAN port, frame under 64 bytes", shortVxlan, kNotTunnel, {1}},
      {"IPv6", V6(17, 1, 4789), kNotTunnel, {1}},
  };
  // Filter 0 passes every frame here. The others each want one kind: 1 no tunnel, 2 STT, 3 VXLAN,
  // 4 Geneve, and 5 takes any of the three tunnels.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hxk_Pkt* p = hxk::net::PacketFromBytes(c.frame);
    EXPECT_EQ(TunnelKindGet(p), c.kind);
    EXPECT_TRUE(UplinkFilterPass(p, 0, nullptr));
    for (uint32_t f = 1; f <= 5; ++f)
      EXPECT_EQ(UplinkFilterPass(p, f, nullptr), std::count(c.passes.begin(), c.passes.end(), f) > 0) << f;
    hxk_PktRelease(p);
  }
  // Static because the log callback is a plain function pointer: the lambda cannot capture, but it
  // can use a static variable.
  static std::vector<std::string> lines;
  hxk_Pkt* p = hxk::net::PacketFromBytes(vxlan);
  // An unknown filter type lets the frame pass and logs one line. The expected text starts with
  // the urgency, 2, joined to the message.
  EXPECT_TRUE(UplinkFilterPass(p, 6, [](int u, const char* l) { lines.push_back(std::to_string(u) + l); }));
  hxk_PktRelease(p);
  EXPECT_EQ(lines, std::vector<std::string>{"2Wrong uplink filter type"});
}

// Sessions with equal rules share one key object for as long as one holds
// it, which is how a batch's answer is reused; other rules get another.
TEST(MirrorFilterTest, EqualRulesShareOneKey) {
  MirrorFilterRule udp;
  udp.has_protocol = true, udp.protocol = 17, udp.action = 1;
  MirrorFilterRule tcp = udp;
  tcp.protocol = 6;
  std::shared_ptr<const std::string> a = SharedRulesKey({udp}), b = SharedRulesKey({udp});
  std::shared_ptr<const std::string> c = SharedRulesKey({tcp});
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(*a, FilterRulesKey({udp}));
  // Watches the key without keeping it alive. Both `a` and `b` must be dropped before it expires,
  // which shows that the sharing table holds no owning reference of its own.
  const std::weak_ptr<const std::string> gone = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(gone.expired());
  // Asking again after expiry must build a new key with the same content, not return the dead one.
  EXPECT_EQ(*SharedRulesKey({udp}), FilterRulesKey({udp}));
}

}  // namespace
}  // namespace ozn::vswitch::mirror
