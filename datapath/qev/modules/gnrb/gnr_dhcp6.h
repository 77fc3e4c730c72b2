// The DHCPv6 relay's messages: a client's message wrapped in a
// Relay-forward for each server, and a server's Relay-reply unwrapped for
// the client it names. Builders start their packets at the Ethernet header;
// the parser bounds every option by the message it was given.
#pragma once

#include "gnr_dhcp.h"
#include "gnr_ipv6_pkt.h"

constexpr uint16_t kDhcpv6ClientPort = OZN_UDP_PORT_DHCP6_CLIENT, kDhcpv6ServerPort = OZN_UDP_PORT_DHCP6_SERVER;
constexpr uint8_t kDhcpv6RelayForward = 12, kDhcpv6RelayReply = 13;
constexpr uint16_t kDhcpv6OptRelayMsg = 9, kDhcpv6OptInterfaceId = 18;
// A Relay-forward that has come through this many relays is not passed on.
constexpr uint8_t kDhcpv6HopCountLimit = 8;
constexpr uint8_t kDhcpv6RelayHopLimit = 255;

//  0          1           2                18               34
//  | msg-type | hop-count | link-address   | peer-address   | options ...
struct __attribute__((packed)) GnrDhcpv6RelayHdr {
  uint8_t type, hops;
  uint8_t link[16], peer[16];
};
constexpr uint32_t kDhcpv6RelayHdrLen = 34;
static_assert(sizeof(GnrDhcpv6RelayHdr) == kDhcpv6RelayHdrLen);

//  0      2      4
//  | code | len  | data (len) ...
struct __attribute__((packed)) GnrDhcpv6OptHdr {
  OZN_Be16 code, len;
};
static_assert(sizeof(GnrDhcpv6OptHdr) == 4);

// What a client message's type asks of the relay.
enum class GnrDhcpv6Kind { kRelay, kServerOnly, kUnknown };
GnrDhcpv6Kind GnrDhcpv6ClientKind(uint8_t type);

// Where a Relay-forward for one client message goes and what it names.
struct GnrDhcpv6Forward {
  const uint8_t* msg;  // the client's message, len bytes
  uint32_t len;
  uint8_t link[16];    // the LIF's address: source and link-address
  uint8_t peer[16];    // the client's address
  uint8_t server[16];
  uint8_t clientMac[6];
};
// The Relay-forward packet, or null with *st: HXK_FAILURE for a message
// that may not be relayed (empty, or a Relay-forward that has reached the
// hop-count limit), the allocation's status otherwise.
hxk_Pkt* GnrDhcpv6BuildRelayForward(const GnrDhcpv6Forward& f, HXK_ReturnStatus* st);

// A server's Relay-reply, checked: the inner message and the client's MAC
// from its Interface-Id lie within it.
struct GnrDhcpv6Reply {
  const GnrDhcpv6RelayHdr* hdr;
  const uint8_t* inner;
  uint32_t innerLen;
  uint8_t clientMac[6];
};
HXK_ReturnStatus GnrDhcpv6ParseRelayReply(const uint8_t* msg, uint32_t len, GnrDhcpv6Reply* out);
// The inner message for the client, from the relay header's link-address
// to its peer-address, sent from lifMac to the Interface-Id's MAC.
hxk_Pkt* GnrDhcpv6BuildReply(const GnrDhcpv6Reply& r, const uint8_t lifMac[6], HXK_ReturnStatus* st);
// The UDP checksum over the IPv6 pseudo-header and the datagram.
uint16_t GnrUdpv6Csum(const uint8_t src[16], const uint8_t dst[16], const void* udp, uint32_t len);

// ---- IPv6 local delivery (gnr_local6) and the relay's packet path (gnr_dhcp_relay6_rx) ----
// A packet for the router on IPv6 (context flag kCtxLocal, its out-LIF the
// one whose address or group it names): echo is answered, TCP reset, DHCPv6
// relayed, other UDP answered with an ICMPv6 error. HXK_NOT_SUPPORTED for
// all but ICMPv6. The packet stays with the caller.
HXK_ReturnStatus GnrConsumePktv6(hxk_PortID port, GnrPktCtx* ctx);
HXK_ReturnStatus GnrConsumeIcmpv6(hxk_PortID port, GnrPktCtx* ctx);
HXK_ReturnStatus GnrIcmpv6SendTcpRstPkt(hxk_PortID port, GnrPktCtx* ctx);
// DHCPv6 on a relay LIF: clients' messages on the in-LIF, servers'
// Relay-replies to the out-LIF's address.
HXK_ReturnStatus GnrConsumeDhcpv6(hxk_PortID port, GnrPktCtx* ctx);
// A flat copy of what the router builds or copies, starting at its
// Ethernet header, routed from lif (whose instance lock is held); taken.
HXK_ReturnStatus GnrSendGeneratedv6(hxk_PortID port, GnrLif* lif, hxk_Pkt* pkt, const char* reason);
