// IPv6 frames of a VM port's life: DHCPv6 messages and their options, and
// ICMPv6 neighbour discovery, built byte by byte.
#pragma once

#include "swsec_fixture.h"

namespace ozn::swsec::testing {

using hxk::testing::Ip6;

// fe80::5, the source of ClientMsg and the destination of ServerMsg.
inline const Ip6 kLinkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
inline const Ip6 kAddr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50};
inline const Ip6 kAddr2{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51};
inline const Ip6 kServer{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const Ip6 kAllDhcp{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
inline const Ip6 kAllNodes{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const Ip6 kAny{};
inline const Mac kServerMac{0x02, 0, 0, 0, 0x99, 1};
inline const Mac kOptMac{0x02, 0, 0, 0, 0x77, 7};
// 33:33 followed by the last four bytes of ff02::1, the Ethernet mapping of an IPv6 multicast
// group.
inline const Mac kAllNodesMac{0x33, 0x33, 0, 0, 0, 1};

// Network order: 0x1234 appends 12 34.
inline void Put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
inline void Put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

// The length counts the data alone, not the 4-byte code and length: Status(0) gives 00 0d 00 02 00
// 00.
inline Bytes Opt(uint16_t code, const Bytes& data) {
  Bytes b;
  Put16(b, code);
  Put16(b, uint16_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Nothing goes between the parts, since each option carries its own length.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes Status(uint16_t code) {
  Bytes d;
  Put16(d, code);
  return Opt(13, d);
}
// Address and two lifetimes make 24 bytes; sub-options follow and are counted in the outer length.
inline Bytes IaAddr(const Ip6& a, uint32_t pref, uint32_t valid, const Bytes& sub = {}) {
  Bytes d(a.begin(), a.end());
  Put32(d, pref);
  Put32(d, valid);
  d.insert(d.end(), sub.begin(), sub.end());
  return Opt(5, d);
}
// IAID, then T1 and T2 as zero, which leaves the renewal times to the client. One plain IaAddr (28
// bytes) inside gives an option length of 40.
inline Bytes IaNa(uint32_t iaid, const Bytes& sub = {}) {
  Bytes d;
  Put32(d, iaid);
  Put32(d, 0);
  Put32(d, 0);
  d.insert(d.end(), sub.begin(), sub.end());
  return Opt(3, d);
}
inline const Bytes kDuid = {0, 1, 0, 1, 0x2a, 0x2b, 0x2c, 0x2d, 0x02, 0, 0, 0, 0x10, 1};
// Stays below kDuid: initialisation runs in order of definition, and Opt copies the bytes at that
// moment.
inline const Bytes kClientId = Opt(1, kDuid);
inline const Bytes kServerId = Opt(2, {0, 3, 0, 1, 0x02, 0, 0, 0, 0x99, 1});
inline const Bytes kRapid = Opt(14, {});

// The transaction ID has 24 bits, so the top byte of xid is dropped: 0x01020304 is sent as 02 03
// 04.
inline Bytes Msg(uint8_t type, uint32_t xid, const Bytes& opts) {
  Bytes b = {type, uint8_t(xid >> 16), uint8_t(xid >> 8), uint8_t(xid)};
  b.reserve(b.size() + opts.size());
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}

// Callers fill this by position, so swapping two members of one type would still compile.
struct V6Frame {
  Mac src, dst;
  Ip6 from, to;
  uint8_t next;
};

inline Bytes Udp6(const V6Frame& h, uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes u;
  Put16(u, sport);
  Put16(u, dport);
  // The UDP length includes its own 8-byte header: a 20-byte message gives 28.
  Put16(u, uint16_t(8 + payload.size()));
  Put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  hxk::testing::Ip6Header ip{h.src, h.dst, h.from, h.to, 17};
  return hxk::testing::Ip6Frame(ip, u);
}

// A client message from the VM, or a server message to it.
inline Bytes ClientMsg(const Bytes& msg) { return Udp6({VmMac(1), {0x33, 0x33, 0, 1, 0, 2}, kLinkLocal, kAllDhcp, 17}, 546, 547, msg); }
// `to` changes only the Ethernet destination; the IPv6 destination stays kLinkLocal.
inline Bytes ServerMsg(const Bytes& msg, const Mac& to = VmMac(1)) {
  return Udp6({kServerMac, to, kServer, kLinkLocal, 17}, 547, 546, msg);
}

// ICMPv6 type/code/checksum, then the body; NS and NA carry the target.
inline Bytes Icmp6(const Mac& src, const Ip6& from, const Ip6& to, uint8_t type, const Bytes& body, uint8_t next = 58) {
  Bytes p = {type, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  // The Ethernet destination is the all-nodes MAC whatever `to` is.
  hxk::testing::Ip6Header ip{src, kAllNodesMac, from, to, next};
  return hxk::testing::Ip6Frame(ip, p);
}
// The same behind a hop-by-hop header holding a router alert, as listener
// reports are sent.
inline Bytes Icmp6Alert(const Mac& src, const Ip6& from, const Ip6& to, uint8_t type, const Bytes& body) {
  // The first 8 bytes are the extension header: next header 58, length 0 (meaning 8 bytes), router
  // alert 5/2/0, then a two-byte pad. ICMPv6 starts at `type`.
  Bytes p = {58, 0, 5, 2, 0, 0, 1, 0, type, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  hxk::testing::Ip6Header ip{src, kAllNodesMac, from, to, 0};
  return hxk::testing::Ip6Frame(ip, p);
}
// A listener report of one record: change to EXCLUDE {} for the group.
inline Bytes Mldv2Join(const Ip6& group) {
  Bytes b = {0, 0, 0, 1, 4, 0, 0, 0};
  b.insert(b.end(), group.begin(), group.end());
  return b;
}
inline Bytes NdBody(const Ip6& target, const Bytes& opts = {}) {
  Bytes b = {0x60, 0, 0, 0};  // NA flags S|O (ignored for NS)
  b.insert(b.end(), target.begin(), target.end());
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}
// The length is in units of 8 bytes: type, length and a 6-byte MAC make exactly one.
inline Bytes LlOpt(uint8_t type, const Mac& m) {
  Bytes b = {type, 1};
  b.insert(b.end(), m.begin(), m.end());
  return b;
}

}  // namespace ozn::swsec::testing
