// Network and transport wire headers: IPv4, IPv6 with its extension and
// fragment headers, UDP, TCP, ICMP and ICMPv6 with neighbour discovery,
// IGMP and MLD; the IP protocol numbers and the well-known ports the
// datapath reads or writes. Fields are in network byte order
// (ozn_wire_order.h).
#pragma once

#include "ozn_wire_order.h"

inline constexpr uint8_t OZN_IPPROTO_HOPOPTS = 0;
inline constexpr uint8_t OZN_IPPROTO_ICMP = 1;
inline constexpr uint8_t OZN_IPPROTO_IGMP = 2;
inline constexpr uint8_t OZN_IPPROTO_TCP = 6;
inline constexpr uint8_t OZN_IPPROTO_UDP = 17;
inline constexpr uint8_t OZN_IPPROTO_IPV6 = 41;
inline constexpr uint8_t OZN_IPPROTO_ROUTING = 43;
inline constexpr uint8_t OZN_IPPROTO_FRAGMENT = 44;
inline constexpr uint8_t OZN_IPPROTO_GRE = 47;
inline constexpr uint8_t OZN_IPPROTO_ESP = 50;
inline constexpr uint8_t OZN_IPPROTO_AH = 51;
inline constexpr uint8_t OZN_IPPROTO_ICMPV6 = 58;
inline constexpr uint8_t OZN_IPPROTO_NONE = 59;
inline constexpr uint8_t OZN_IPPROTO_DSTOPTS = 60;

inline constexpr uint16_t OZN_UDP_PORT_DHCP_SERVER = 67;
inline constexpr uint16_t OZN_UDP_PORT_DHCP_CLIENT = 68;
inline constexpr uint16_t OZN_UDP_PORT_DHCP6_CLIENT = 546;
inline constexpr uint16_t OZN_UDP_PORT_DHCP6_SERVER = 547;
inline constexpr uint16_t OZN_UDP_PORT_BFD = 3784;  // single-hop control packets

// IPv4 (RFC 791):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |Version|  IHL  |Type of Service|          Total Length         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Identification        |Flags|      Fragment Offset    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Time to Live |    Protocol   |         Header Checksum       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                       Source Address                          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Destination Address                        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Options                    |    Padding    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Flags: reserved, DF (don't fragment), MF (more fragments); the offset
// counts 8-byte units. IHL counts 4-byte words (5 without options).
inline constexpr uint16_t OZN_IPV4_DF = 0x4000;
inline constexpr uint16_t OZN_IPV4_MF = 0x2000;
inline constexpr uint16_t OZN_IPV4_OFFSET_MASK = 0x1fff;
inline constexpr uint8_t OZN_IPV4_VERSION_IHL5 = 0x45;  // version 4, no options
inline constexpr uint8_t OZN_IPV4_VERSION_IHL6 = 0x46;  // version 4, one option word
// The router alert option (RFC 2113) as one word: type 148, length 4, 0.
inline constexpr uint32_t OZN_IPV4_OPT_ROUTER_ALERT = 0x94040000u;
inline constexpr uint8_t OZN_IPV4_DEFAULT_TTL = 64;

struct __attribute__((packed)) OZN_IPv4Hdr {
  uint8_t verIhl;
  uint8_t tos;
  OZN_Be16 totalLen;
  OZN_Be16 id;
  OZN_Be16 fragOff;  // flags and fragment offset
  uint8_t ttl;
  uint8_t protocol;
  OZN_Be16 checksum;
  OZN_Be32 src;
  OZN_Be32 dst;

  uint8_t Version() const { return verIhl >> 4; }
  // The header's length in bytes, options included.
  uint32_t HeaderLen() const { return (verIhl & 0x0fu) * 4u; }
  uint8_t Dscp() const { return tos >> 2; }
  // Any fragment but a whole datagram: MF set or an offset.
  bool IsFragment() const { return (fragOff.Get() & (OZN_IPV4_MF | OZN_IPV4_OFFSET_MASK)) != 0; }
  // A fragment that does not start the datagram.
  bool IsLaterFragment() const { return (fragOff.Get() & OZN_IPV4_OFFSET_MASK) != 0; }
};
static_assert(sizeof(OZN_IPv4Hdr) == 20);
inline constexpr uint32_t OZN_IPV4_HLEN = sizeof(OZN_IPv4Hdr);

// Every field of a header without options, identifier 0, the addresses as
// they travel. The header goes out as five 32-bit words and its checksum is
// summed from the values: a reader of the header just written (the
// checksum, a decapsulation) then loads from whole stores and need not wait
// for narrow ones to reach the cache.
inline void OZN_IPv4Fill(OZN_IPv4Hdr* ip, uint8_t tos, uint16_t totalLen, uint16_t fragOff, uint8_t ttl,
                         uint8_t protocol, uint32_t srcRaw, uint32_t dstRaw) {
  const uint32_t src = OZN_NetOrder32(srcRaw), dst = OZN_NetOrder32(dstRaw);
  const uint32_t first = uint32_t{OZN_IPV4_VERSION_IHL5} << 8 | tos, third = uint32_t{ttl} << 8 | protocol;
  uint32_t sum = first + totalLen + fragOff + third + (src >> 16) + (src & 0xffffu) + (dst >> 16) + (dst & 0xffffu);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  auto* w = reinterpret_cast<uint8_t*>(ip);
  OZN_HdrAt<OZN_Be32>(w, offsetof(OZN_IPv4Hdr, verIhl))->Set(first << 16 | totalLen);
  OZN_HdrAt<OZN_Be32>(w, offsetof(OZN_IPv4Hdr, id))->Set(fragOff);
  OZN_HdrAt<OZN_Be32>(w, offsetof(OZN_IPv4Hdr, ttl))->Set(third << 16 | static_cast<uint16_t>(~sum));
  ip->src.SetRaw(srcRaw);
  ip->dst.SetRaw(dstRaw);
}

// IPv6 (RFC 8200):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |Version| Traffic Class |           Flow Label                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Payload Length        |  Next Header  |   Hop Limit   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  +                                                               +
//  |                         Source Address                        |
//  +                                                               +
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  +                                                               +
//  |                      Destination Address                      |
//  +                                                               +
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct __attribute__((packed)) OZN_IPv6Hdr {
  OZN_Be32 verTcFlow;
  OZN_Be16 payloadLen;
  uint8_t nextHeader;
  uint8_t hopLimit;
  uint8_t src[16];
  uint8_t dst[16];

  uint8_t Version() const { return verTcFlow.b[0] >> 4; }
  uint8_t TrafficClass() const { return static_cast<uint8_t>(verTcFlow.Get() >> 20); }
  uint32_t FlowLabel() const { return verTcFlow.Get() & 0xfffffu; }
};
static_assert(sizeof(OZN_IPv6Hdr) == 40);
inline constexpr uint32_t OZN_IPV6_HLEN = sizeof(OZN_IPv6Hdr);

// Hop-by-hop, routing and destination options headers begin alike; the
// length counts 8-byte units beyond the first.
//
//  |  Next Header  |  Hdr Ext Len  |  ... (6 + 8 n bytes)
struct __attribute__((packed)) OZN_IPv6ExtHdr {
  uint8_t nextHeader;
  uint8_t len;

  uint32_t Bytes() const { return (len + 1u) * 8u; }
};
static_assert(sizeof(OZN_IPv6ExtHdr) == 2);

// IPv6 fragment header:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Next Header  |   Reserved    |      Fragment Offset    |Res|M|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Identification                        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
inline constexpr uint16_t OZN_IPV6_FRAG_OFFSET_MASK = 0xfff8;
inline constexpr uint16_t OZN_IPV6_FRAG_MORE = 0x0001;

struct __attribute__((packed)) OZN_IPv6FragHdr {
  uint8_t nextHeader;
  uint8_t reserved;
  OZN_Be16 offsetFlags;
  OZN_Be32 id;

  bool IsLaterFragment() const { return (offsetFlags.Get() & OZN_IPV6_FRAG_OFFSET_MASK) != 0; }
};
static_assert(sizeof(OZN_IPv6FragHdr) == 8);

// UDP (RFC 768):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |          Source Port          |       Destination Port        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |            Length             |           Checksum            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The length covers header and data.
struct __attribute__((packed)) OZN_UdpHdr {
  OZN_Be16 srcPort;
  OZN_Be16 dstPort;
  OZN_Be16 len;
  OZN_Be16 checksum;
};
static_assert(sizeof(OZN_UdpHdr) == 8);
inline constexpr uint32_t OZN_UDP_HLEN = sizeof(OZN_UdpHdr);

// TCP (RFC 9293):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |          Source Port          |       Destination Port        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                        Sequence Number                        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Acknowledgment Number                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Data |       |C|E|U|A|P|R|S|F|                               |
//  | Offset| Rsrvd |W|C|R|C|S|S|Y|I|            Window             |
//  |       |       |R|E|G|K|H|T|N|N|                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Checksum            |         Urgent Pointer        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The data offset counts 4-byte words (5 without options).
inline constexpr uint8_t OZN_TCP_FIN = 0x01;
inline constexpr uint8_t OZN_TCP_SYN = 0x02;
inline constexpr uint8_t OZN_TCP_RST = 0x04;
inline constexpr uint8_t OZN_TCP_PSH = 0x08;
inline constexpr uint8_t OZN_TCP_ACK = 0x10;
inline constexpr uint8_t OZN_TCP_URG = 0x20;
inline constexpr uint8_t OZN_TCP_ECE = 0x40;
inline constexpr uint8_t OZN_TCP_CWR = 0x80;
inline constexpr uint8_t OZN_TCP_DATA_OFFSET5 = 0x50;  // 20 bytes, no options

struct __attribute__((packed)) OZN_TcpHdr {
  OZN_Be16 srcPort;
  OZN_Be16 dstPort;
  OZN_Be32 seq;
  OZN_Be32 ack;
  uint8_t dataOff;  // high nibble; the low one is reserved
  uint8_t flags;
  OZN_Be16 window;
  OZN_Be16 checksum;
  OZN_Be16 urgent;

  // The header's length in bytes, options included.
  uint32_t HeaderLen() const { return (dataOff >> 4) * 4u; }
};
static_assert(sizeof(OZN_TcpHdr) == 20);
inline constexpr uint32_t OZN_TCP_HLEN = sizeof(OZN_TcpHdr);

// TCP options follow the header up to its data offset: a kind byte, then,
// but for the list's end and the one-byte pad, a length byte counting the
// kind and itself, and the value.
inline constexpr uint32_t OZN_TCP_MAX_OPTLEN = 40;  // a data offset of 15 words
inline constexpr uint8_t OZN_TCP_OPT_EOL = 0;
inline constexpr uint8_t OZN_TCP_OPT_NOP = 1;
inline constexpr uint8_t OZN_TCP_OPT_WSCALE = 3;     // RFC 7323: a shift count
inline constexpr uint8_t OZN_TCP_OPT_SACK = 5;       // RFC 2018: pairs of 32-bit edges
inline constexpr uint8_t OZN_TCP_OPT_TIMESTAMP = 8;  // RFC 7323: TSval, TSecr
inline constexpr int OZN_TCP_OPTLEN_WSCALE = 3;
inline constexpr int OZN_TCP_OPTLEN_TIMESTAMP = 10;
inline constexpr int OZN_TCP_OPT_MIN_LEN = 2;  // a length below walks on by two
inline constexpr uint8_t OZN_TCP_MAX_WSCALE = 14;

// Where a transport header keeps its checksum.
inline constexpr uint32_t OZN_UDP_CSUM_AT = offsetof(OZN_UdpHdr, checksum);
inline constexpr uint32_t OZN_TCP_CSUM_AT = offsetof(OZN_TcpHdr, checksum);

// ICMP (RFC 792) and ICMPv6 (RFC 4443) begin alike; echo messages go on
// with an identifier and a sequence number.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |     Type      |     Code      |          Checksum             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Identifier          |        Sequence Number        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
inline constexpr uint8_t OZN_ICMP_ECHO_REPLY = 0;
inline constexpr uint8_t OZN_ICMP_ECHO_REQUEST = 8;
inline constexpr uint8_t OZN_ICMPV6_ECHO_REQUEST = 128;
inline constexpr uint8_t OZN_ICMPV6_ECHO_REPLY = 129;
inline constexpr uint8_t OZN_ICMPV6_MLD_QUERY = 130;
inline constexpr uint8_t OZN_ICMPV6_MLD_REPORT = 131;
inline constexpr uint8_t OZN_ICMPV6_MLD_DONE = 132;
inline constexpr uint8_t OZN_ICMPV6_ROUTER_SOLICIT = 133;
inline constexpr uint8_t OZN_ICMPV6_ROUTER_ADVERT = 134;
inline constexpr uint8_t OZN_ICMPV6_NEIGHBOR_SOLICIT = 135;
inline constexpr uint8_t OZN_ICMPV6_NEIGHBOR_ADVERT = 136;
inline constexpr uint8_t OZN_ICMPV6_REDIRECT = 137;
inline constexpr uint8_t OZN_ICMPV6_MLD2_REPORT = 143;

struct __attribute__((packed)) OZN_IcmpHdr {
  uint8_t type;
  uint8_t code;
  OZN_Be16 checksum;
};
static_assert(sizeof(OZN_IcmpHdr) == 4);

struct __attribute__((packed)) OZN_IcmpEchoHdr {
  OZN_IcmpHdr icmp;
  OZN_Be16 id;
  OZN_Be16 seq;
};
static_assert(sizeof(OZN_IcmpEchoHdr) == 8);

// Neighbour solicitation and advertisement (RFC 4861):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |     Type      |     Code      |          Checksum             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |R|S|O|                     Reserved                            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  +                                                               +
//  |                       Target Address                          |
//  +                                                               +
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   Options ...
//
// R, S, O (advertisements only): router, solicited, override.
inline constexpr uint32_t OZN_ND_FLAG_ROUTER = 0x80000000u;
inline constexpr uint32_t OZN_ND_FLAG_SOLICITED = 0x40000000u;
inline constexpr uint32_t OZN_ND_FLAG_OVERRIDE = 0x20000000u;

struct __attribute__((packed)) OZN_NdHdr {
  OZN_IcmpHdr icmp;
  OZN_Be32 flags;
  uint8_t target[16];
};
static_assert(sizeof(OZN_NdHdr) == 24);

// An option of a neighbour discovery message; its length counts 8-byte
// units, header included. The link-layer address options carry a MAC.
//
//  |     Type      |    Length     |    Link-Layer Address ...
inline constexpr uint8_t OZN_ND_OPT_SOURCE_LLADDR = 1;
inline constexpr uint8_t OZN_ND_OPT_TARGET_LLADDR = 2;

struct __attribute__((packed)) OZN_NdOptHdr {
  uint8_t type;
  uint8_t len;

  uint32_t Bytes() const { return len * 8u; }
};
static_assert(sizeof(OZN_NdOptHdr) == 2);

struct __attribute__((packed)) OZN_NdLinkAddrOpt {
  OZN_NdOptHdr opt;
  uint8_t mac[6];
};
static_assert(sizeof(OZN_NdLinkAddrOpt) == 8);

// IGMP (RFC 2236; RFC 3376 for version 3). Versions 1 and 2, and a
// version-3 query up to its group address:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Type     | Max Resp Time |           Checksum            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Group Address                         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
inline constexpr uint8_t OZN_IGMP_QUERY = 0x11;
inline constexpr uint8_t OZN_IGMP_V1_REPORT = 0x12;
inline constexpr uint8_t OZN_IGMP_V2_REPORT = 0x16;
inline constexpr uint8_t OZN_IGMP_V2_LEAVE = 0x17;
inline constexpr uint8_t OZN_IGMP_V3_REPORT = 0x22;

struct __attribute__((packed)) OZN_IgmpHdr {
  uint8_t type;
  uint8_t maxResp;
  OZN_Be16 checksum;
  OZN_Be32 group;
};
static_assert(sizeof(OZN_IgmpHdr) == 8);

// The version-3 query goes on from the group address:
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Resv  |S| QRV |     QQIC      |     Number of Sources (N)     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                       Source Address [1..N]                   |
struct __attribute__((packed)) OZN_IgmpV3QueryHdr {
  OZN_IgmpHdr igmp;
  uint8_t sQrv;
  uint8_t qqic;
  OZN_Be16 numSources;
};
static_assert(sizeof(OZN_IgmpV3QueryHdr) == 12);

// The version-3 report and its group records:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Type = 0x22  |    Reserved   |           Checksum            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Reserved            |  Number of Group Records (M)  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Record Type  |  Aux Data Len |     Number of Sources (N)     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                       Multicast Address                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                       Source Address [1..N]                   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Auxiliary Data (4 x aux len)          |
//
// An MLDv2 report (RFC 3810) has the same shape with 16-byte addresses.
inline constexpr uint8_t OZN_MCAST_REC_IS_INCLUDE = 1;
inline constexpr uint8_t OZN_MCAST_REC_IS_EXCLUDE = 2;
inline constexpr uint8_t OZN_MCAST_REC_TO_INCLUDE = 3;
inline constexpr uint8_t OZN_MCAST_REC_TO_EXCLUDE = 4;
inline constexpr uint8_t OZN_MCAST_REC_ALLOW = 5;
inline constexpr uint8_t OZN_MCAST_REC_BLOCK = 6;

struct __attribute__((packed)) OZN_McastReportHdr {
  uint8_t type;
  uint8_t reserved;
  OZN_Be16 checksum;
  OZN_Be16 reserved2;
  OZN_Be16 numRecords;
};
static_assert(sizeof(OZN_McastReportHdr) == 8);

// The record's head; the group address (4 or 16 bytes) follows it.
struct __attribute__((packed)) OZN_McastRecordHdr {
  uint8_t type;
  uint8_t auxLen;  // 4-byte words
  OZN_Be16 numSources;
};
static_assert(sizeof(OZN_McastRecordHdr) == 4);

// MLD (RFC 2710; RFC 3810 for version 2) after the ICMPv6 header:
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |     Type      |     Code      |          Checksum             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |     Maximum Response Delay    |          Reserved             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Multicast Address (16)                    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Resv  |S| QRV |     QQIC      |     Number of Sources (N)     |  version-2 query only
struct __attribute__((packed)) OZN_MldHdr {
  OZN_IcmpHdr icmp;
  OZN_Be16 maxDelay;
  OZN_Be16 reserved;
  uint8_t group[16];
};
static_assert(sizeof(OZN_MldHdr) == 24);

struct __attribute__((packed)) OZN_MldV2QueryHdr {
  OZN_MldHdr mld;
  uint8_t sQrv;
  uint8_t qqic;
  OZN_Be16 numSources;
};
static_assert(sizeof(OZN_MldV2QueryHdr) == 28);
