/*
 * Builds Ethernet frames byte by byte in network order and recognises a few kinds of them. The
 * IPv4 builders nest: GeneveFrame wraps its bytes with UdpFrame, and UdpFrame and TcpFrame put
 * their header before the payload and pass both to Ip4Frame, which adds the Ethernet and IPv4
 * headers. Ip6Frame stands alone. The two readers check a frame's size before they look at its
 * fields, and nothing is kept between calls.
 */
#include "platform/hxktest/frames.h"

#include <cstring>

namespace hxk::testing {

// Adds up big-endian 16-bit words, folds the carries back in and inverts the result. The bytes ff
// ff 00 01 add up to 0x10000, fold to 0x0001 and give 0xfffe. The result is in host order, so
// callers store its high byte first.
uint16_t InetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (uint32_t{bytes[i]} << 8) | bytes[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: 0xab adds 0xab00.
  if (bytes.size() % 2) sum += uint32_t{bytes.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> Ip4Frame(const Ip4Header& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(h.dst.begin(), h.dst.end());
  f.insert(f.end(), h.src.begin(), h.src.end());
  // A negative vlan leaves the tag out. VLAN 300 gives 81 00 01 2c, with priority zero.
  if (h.vlan >= 0) f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(h.vlan >> 8), static_cast<uint8_t>(h.vlan)});
  f.insert(f.end(), {0x08, 0x00});
  // The IPv4 header starts at 14, or at 18 behind a tag; the checksum needs this offset.
  size_t ip = f.size();
  // The length includes the header and has 16 bits, so the payload may be at most 65515 bytes.
  uint16_t total = static_cast<uint16_t>(20 + payload.size());
  // The bytes 0x40, 0 say "don't fragment" at offset zero. The last two are the checksum, which
  // must be zero while it is computed.
  f.insert(f.end(), {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0x40, 0, h.ttl,
                     h.protocol, 0, 0});
  f.insert(f.end(), h.from.begin(), h.from.end());
  f.insert(f.end(), h.to.begin(), h.to.end());
  // Taken once the addresses are in, because it covers them, and before the payload, which it does
  // not cover.
  uint16_t sum = InetChecksum({f.data() + ip, 20});
  f[ip + 10] = static_cast<uint8_t>(sum >> 8);
  f[ip + 11] = static_cast<uint8_t>(sum);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> UdpFrame(const Ip4Header& h, uint16_t srcPort, uint16_t dstPort,
                              std::span<const uint8_t> payload) {
  uint16_t len = static_cast<uint16_t>(8 + payload.size());
  std::vector<uint8_t> udp = {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort),
                              static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort),
                              static_cast<uint8_t>(len >> 8),     static_cast<uint8_t>(len),
                              0,                                  0};
  udp.insert(udp.end(), payload.begin(), payload.end());
  // Works on a copy so that the protocol fits the header built here, whatever the caller's h says.
  Ip4Header ip = h;
  ip.protocol = 17;
  return Ip4Frame(ip, udp);
}

std::vector<uint8_t> TcpFrame(const Ip4Header& h, uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint8_t flags,
                              std::span<const uint8_t> payload) {
  // The acknowledgement number is fixed at 1 and 0x50 means a header of 20 bytes. ACK is ORed in,
  // so flags 0x02 goes out as 0x12, a SYN with ACK.
  std::vector<uint8_t> tcp = {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort),
                              static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort),
                              static_cast<uint8_t>(seq >> 24),    static_cast<uint8_t>(seq >> 16),
                              static_cast<uint8_t>(seq >> 8),     static_cast<uint8_t>(seq),
                              0, 0, 0, 1, 0x50, static_cast<uint8_t>(0x10 | flags), 0xff, 0xff, 0, 0, 0, 0};
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  Ip4Header ip = h;
  ip.protocol = 6;
  return Ip4Frame(ip, tcp);
}

std::vector<uint8_t> Ip6Frame(const Ip6Header& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(h.dst.begin(), h.dst.end());
  f.insert(f.end(), h.src.begin(), h.src.end());
  // Unlike the IPv4 total, this length leaves out the fixed 40-byte header.
  f.insert(f.end(), {0x86, 0xdd, 0x60, 0, 0, 0, static_cast<uint8_t>(payload.size() >> 8),
                     static_cast<uint8_t>(payload.size()), h.nextHeader, h.hopLimit});
  f.insert(f.end(), h.from.begin(), h.from.end());
  f.insert(f.end(), h.to.begin(), h.to.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> GeneveFrame(const Ip4Header& outer, uint16_t srcPort, uint32_t vni,
                                 std::span<const uint8_t> options, std::span<const uint8_t> inner, bool critical) {
  // The options length is counted in 4-byte words in a six-bit field, so options must be a
  // multiple of 4 and at most 252 bytes: 8 bytes give 2. Only the low 24 bits of vni are sent.
  std::vector<uint8_t> g = {static_cast<uint8_t>(options.size() / 4), static_cast<uint8_t>(critical ? 0x40 : 0),
                            0x65, 0x58, static_cast<uint8_t>(vni >> 16), static_cast<uint8_t>(vni >> 8),
                            static_cast<uint8_t>(vni), 0};
  g.insert(g.end(), options.begin(), options.end());
  g.insert(g.end(), inner.begin(), inner.end());
  return UdpFrame(outer, srcPort, 6081, g);
}

// Here at is the offset of the EtherType, 12 or 16 behind a tag, so the result is 14 or 18 and 0
// can stand for failure. The frame must also hold a full 20-byte header.
size_t Ip4Offset(std::span<const uint8_t> frame) {
  size_t at = 12;
  if (frame.size() >= 16 && frame[12] == 0x81 && frame[13] == 0x00) at = 16;
  if (frame.size() < at + 22 || frame[at] != 0x08 || frame[at + 1] != 0x00 || (frame[at + 2] >> 4) != 4) return 0;
  return at + 2;
}

bool IsSwitchGeneralQuery(std::span<const uint8_t> f) {
  size_t at = 12;
  if (f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00) at = 16;
  static const uint8_t kSwitchMac[6] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  // The source address sits at byte 6 with or without a tag.
  if (f.size() < at + 2 || std::memcmp(f.data() + 6, kSwitchMac, 6) != 0) return false;
  const size_t l3 = at + 2;
  // Protocol 2 is IGMP, and its type byte 0x11, a membership query, follows the 24-byte header.
  if (f[at] == 0x08 && f[at + 1] == 0x00) return f.size() > l3 + 24 && f[l3 + 9] == 2 && f[l3 + 24] == 0x11;
  // Next header 0 is hop-by-hop; after 40 and 8 bytes comes the ICMPv6 type, 130 for an MLD query.
  if (f[at] == 0x86 && f[at + 1] == 0xdd) return f.size() > l3 + 48 && f[l3 + 6] == 0 && f[l3 + 48] == 130;
  return false;
}

}  // namespace hxk::testing
