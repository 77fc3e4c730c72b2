// The IPv6 and ICMPv6 headers the router's IPv6 path parses and builds, and
// the ICMPv6 errors it sends.
#pragma once

#include "gnr_pkt.h"
#include "ozn_wire_ip.h"

constexpr uint32_t kIp6HdrLen = OZN_IPV6_HLEN, kIcmp6HdrLen = 8;
constexpr uint8_t kIpProtoIcmp6 = OZN_IPPROTO_ICMPV6;

//  0      1      2      4
//  | type | code | csum | rest of header (4) |
struct __attribute__((packed)) GnrIcmp6Hdr {
  uint8_t type, code;
  uint16_t csum;
  uint32_t rest;
};
static_assert(sizeof(GnrIcmp6Hdr) == kIcmp6HdrLen);
constexpr uint8_t kIcmp6Unreach = 1, kIcmp6TimeExceeded = 3, kIcmp6ParamProblem = 4;

// The ICMPv6 checksum of the message at icmp (len bytes) between src and
// dst, in network order.
uint16_t GnrIcmpv6Csum(const uint8_t src[16], const uint8_t dst[16], const void* icmp, uint32_t len);
// An error about pkt, starting at its IPv6 header, from src with the hop
// limit; null when none may be sent about it (*st says why).
hxk_Pkt* GnrIcmpv6BuildError(hxk_Pkt* pkt, uint8_t type, uint8_t code, uint8_t hopLimit, const uint8_t src[16],
                             HXK_ReturnStatus* st);
