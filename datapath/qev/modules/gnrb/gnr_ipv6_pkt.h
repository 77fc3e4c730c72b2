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
constexpr uint8_t kIcmp6AddrUnreach = 3;  // unreachable code: no neighbour answered
constexpr uint8_t kIcmp6PortUnreach = 4;

// The ICMPv6 checksum of the message at icmp (len bytes) between src and
// dst, in network order.
uint16_t GnrIcmpv6Csum(const uint8_t src[16], const uint8_t dst[16], const void* icmp, uint32_t len);
// The checksum of a transport segment of len bytes at l4 between src and
// dst, over the IPv6 pseudo-header, in network order.
uint16_t GnrIpv6L4Csum(const uint8_t src[16], const uint8_t dst[16], uint8_t proto, const void* l4, uint32_t len);
// An error about pkt, starting at its IPv6 header, from src with the hop
// limit; null when none may be sent about it (*st says why).
hxk_Pkt* GnrIcmpv6BuildError(hxk_Pkt* pkt, uint8_t type, uint8_t code, uint8_t hopLimit, const uint8_t src[16],
                             HXK_ReturnStatus* st);

// LIF counters of the IPv6 path (the rest of GnrLifCounter).
enum GnrLifIpv6Counter : uint32_t {
  kLifIpv6NoRouteDrop = 48, kLifIpv6BlackholeDrop = 49, kLifIpv6HopLimitDrop = 50, kLifIpv6UrpfDrop = 51,
  kLifIpv6ResolveFail = 52, kLifIpv6HoldDrop = 53, kLifIpv6NsTx = 54, kLifIpv6NsRx = 56,
  kLifIpv6NaRx = 58, kLifIpv6RsRx = 59, kLifIpv6Unreach0 = 60, kLifIpv6Unreach34 = 61, kLifIpv6TimeExceeded = 62,
  kLifIpv6ErrAllocFail = 63, kLifIpv6McastDrop = 64, kLifIpv6BadHdr = 65, kLifIpv6TxErr = 66, kLifIpv6OwnDrop = 67,
  kLifIpv6NaTx = 68,  // answers; unsolicited ones count in kLifUnsolNaTx
  kLifIpv6RaTx = 69, kLifIcmp6EchoRx = 70, kLifIcmp6EchoReplyTx = 71, kLifIcmp6Answered = 72,
  kLifIcmp6NotHandled = 73, kLifTcpRstTx = 74
};
constexpr uint8_t kIcmp6EchoRequest = 128, kIcmp6RouterSolicit = 133, kIcmp6RouterAdvert = 134,
                  kIcmp6NbrSolicit = 135, kIcmp6NbrAdvert = 136, kIcmp6Redirect = 137;

// ---- the IPv6 packet path (gnr_ipv6_fwd) ----
// Every IPv6 frame the router port receives.
void GnrIpInputv6(hxk_PortID port, GnrConnection* conn, GnrPktCtx* ctx);
// Routes the packet of the context, whose in-LIF is locked: kCtxHandedOn
// when the packet itself went on, kCtxLocal when it is for the router.
HXK_ReturnStatus GnrRouteIpPktv6(hxk_PortID port, GnrPktCtx* ctx);
// Routes a packet the router built, starting at its IPv6 header, from the
// egress LIF's first address (an ICMPv6 checksum follows the new source).
// lif names the instance, whose lock the caller holds. Takes the packet.
HXK_ReturnStatus GnrIPv6SendRaw(GnrLif* lif, hxk_Pkt* pkt);

// ---- ICMPv6 the router originates (gnr_icmpv6_send) ----
// Types 1 and 3: an error about pkt, routed back to its source (pkt stays
// the caller's); 135: a solicitation for the neighbour entry e, queued on
// the LIF. ctx, when given, supplies the transmit dispatch queue.
HXK_ReturnStatus GnrIcmpv6SendPkt(GnrLif* lif, GnrPktCtx* ctx, hxk_Pkt* pkt, GnrArpEntry* e, uint8_t type,
                                  uint8_t code);
// The frame of a solicitation or an advertisement of target from srcMac
// and src, with its link-layer option of srcMac unless lla is false; null
// when none could be had.
hxk_Pkt* GnrAllocNdpPkt(hxk_PortID port, uint8_t type, const uint8_t srcMac[6], const uint8_t dstMac[6],
                        const uint8_t src[16], const uint8_t dst[16], const uint8_t target[16], uint32_t flags,
                        bool lla = true);
// Announces one of the LIF's own addresses to all nodes (not on a link LIF).
void GnrIcmpv6SendUnsolicitedNA(GnrLif* lif, const uint8_t addr[16]);
// A duplicate address probe for the LIF's tentative address: from the
// unspecified address to its group, without an option. HXK_FAILURE when the
// LIF has no address to use yet.
HXK_ReturnStatus GnrIcmpv6SendDADNSPkt(GnrLif* lif, GnrPktCtx* ctx, const uint8_t addr[16]);
