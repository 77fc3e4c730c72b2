// The DHCPv6 relay's packets: a Relay-forward carrying the client's message
// and MAC to a server, and the client's message taken back out of the
// server's Relay-reply. Every packet is new; nothing here keeps state.
#include "gnr_dhcp6.h"

namespace {

constexpr uint32_t kHeadroom = 64;
// The Interface-Id this relay writes is the client's MAC. A server returns the option in its
// Relay-reply, which is how the reply finds its client again without a table here.
constexpr uint32_t kInterfaceIdLen = 6;
// With headers of 14, 40 and 8 bytes, UDP starts at byte 54 and its payload at 62.
constexpr uint32_t kUdp6Off = kEthHdrLen + kIp6HdrLen, kUdp6PayloadOff = kUdp6Off + kUdpHdrLen;

// The IPv6 pseudo-header a UDP checksum covers.
struct __attribute__((packed)) PseudoHdr {
  uint8_t src[16], dst[16];
  OZN_Be32 len;
  uint8_t zero[3], nextHeader;
};
// 32 address bytes, 4 of length, 3 zeros and the protocol. The struct is summed as raw bytes, so
// padding would change the checksum.
static_assert(sizeof(PseudoHdr) == 40);

// A zeroed Ethernet, IPv6 and UDP frame for a payload of len bytes, whose
// payload the caller writes before FinishUdp.
hxk_Pkt* UdpFrame(uint32_t len, const uint8_t src[16], const uint8_t dst[16], uint16_t sport, uint16_t dport,
                  HXK_ReturnStatus* st) {
  const uint32_t frameLen = kUdp6PayloadOff + len;
  hxk_Pkt* pkt = nullptr;
  if ((*st = hxk_PktAllocWithHeadroom(kHeadroom, frameLen, &pkt)) != HXK_OK) return nullptr;
  // Everything below writes through one flat pointer, so the mapped part must hold the whole
  // frame.
  if (hxk_PktFrameMappedLenGet(pkt) < frameLen) {
    hxk_PktRelease(pkt);
    *st = HXK_FAILURE;
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  // Also zeroes the UDP checksum, which FinishUdp needs, and the Ethernet addresses, which only
  // GnrDhcpv6BuildReply fills in.
  std::memset(f, 0, frameLen);
  reinterpret_cast<GnrEthHdr*>(f)->type = htons(kEthTypeIpv6);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f + kEthHdrLen);
  // Version 6 in the top four bits, 0x60000000, with traffic class and flow label 0.
  ip6->verTcFlow.Set(6u << 28);
  // Counts the UDP header and payload but not the IPv6 header: 108 for a len of 100. The cast
  // relies on the builders having refused anything above 0xffff.
  ip6->payloadLen.Set(static_cast<uint16_t>(kUdpHdrLen + len));
  ip6->nextHeader = kIpProtoUdp;
  ip6->hopLimit = kDhcpv6RelayHopLimit;
  std::memcpy(ip6->src, src, 16);
  std::memcpy(ip6->dst, dst, 16);
  auto* udp = reinterpret_cast<GnrUdpHdr*>(f + kUdp6Off);
  udp->sport = htons(sport);
  udp->dport = htons(dport);
  udp->len = htons(static_cast<uint16_t>(kUdpHdrLen + len));
  return pkt;
}

// Must come last and run once: the sum covers the addresses, the payload and the checksum field
// itself, which has to be zero still.
void FinishUdp(hxk_Pkt* pkt) {
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  const auto* ip6 = reinterpret_cast<const OZN_IPv6Hdr*>(f + kEthHdrLen);
  auto* udp = reinterpret_cast<GnrUdpHdr*>(f + kUdp6Off);
  udp->csum = GnrUdpv6Csum(ip6->src, ip6->dst, udp, ntohs(udp->len));
}

// Returns the byte after the option so that calls can be chained; a 6-byte value moves p on by 10.
// Nothing is bounded here, so the caller must have sized the frame for it.
uint8_t* PutOption(uint8_t* p, uint16_t code, const void* data, uint32_t len) {
  auto* o = reinterpret_cast<GnrDhcpv6OptHdr*>(p);
  o->code.Set(code);
  o->len.Set(static_cast<uint16_t>(len));
  std::memcpy(p + sizeof *o, data, len);
  return p + sizeof *o + len;
}

}  // namespace

GnrDhcpv6Kind GnrDhcpv6ClientKind(uint8_t type) {
  switch (type) {
    // A Relay-forward counts as a client message, so relays can be chained.
    case 1: case 3: case 4: case 5: case 6: case 8: case 9: case 11: case kDhcpv6RelayForward:
      return GnrDhcpv6Kind::kRelay;
    case 2: case 7: case 10: case kDhcpv6RelayReply:
      return GnrDhcpv6Kind::kServerOnly;
    default:
      return GnrDhcpv6Kind::kUnknown;
  }
}

uint16_t GnrIpv6L4Csum(const uint8_t src[16], const uint8_t dst[16], uint8_t proto, const void* l4, uint32_t len) {
  PseudoHdr ph{};
  std::memcpy(ph.src, src, 16);
  std::memcpy(ph.dst, dst, 16);
  ph.len.Set(len);
  ph.nextHeader = proto;
  // The pseudo-header's sum seeds the sum over the data. Its 40 bytes are an even count, so the
  // data's 16-bit words stay aligned in the sum.
  const uint32_t sum = hxk_NetCsumDataPartial(l4, len, hxk_NetCsumDataPartial(&ph, sizeof ph, 0));
  return htons(static_cast<uint16_t>(~hxk_NetCsumFold(sum)));
}

uint16_t GnrUdpv6Csum(const uint8_t src[16], const uint8_t dst[16], const void* udp, uint32_t len) {
  const uint16_t c = GnrIpv6L4Csum(src, dst, kIpProtoUdp, udp, len);
  // Zero means "no checksum" to UDP: all ones stands for it.
  return c == 0 ? 0xffff : c;
}

hxk_Pkt* GnrDhcpv6BuildRelayForward(const GnrDhcpv6Forward& f, HXK_ReturnStatus* st) {
  *st = HXK_FAILURE;
  // Tested before msg[0] is read.
  if (f.len == 0) return nullptr;
  uint8_t hops = 0;
  if (f.msg[0] == kDhcpv6RelayForward) {
    // The received hop-count, when the message carries a relay header.
    if (f.len < 2 || f.msg[1] >= kDhcpv6HopCountLimit) return nullptr;
    // A received count of 7 goes out as 8, and 8 is refused above. A client's own message starts
    // at 0.
    hops = static_cast<uint8_t>(f.msg[1] + 1);
  }
  // Two option headers, the message and the MAC: 114 bytes for a message of 100.
  const uint32_t optLen = 2 * sizeof(GnrDhcpv6OptHdr) + f.len + kInterfaceIdLen;
  // Both length fields are 16 bits wide, so the largest message that fits is 65479 bytes.
  if (kDhcpv6RelayHdrLen + optLen + kUdpHdrLen > 0xffff) return nullptr;
  hxk_Pkt* pkt =
      UdpFrame(kDhcpv6RelayHdrLen + optLen, f.link, f.server, kDhcpv6ServerPort, kDhcpv6ServerPort, st);
  if (pkt == nullptr) return nullptr;
  uint8_t* p = hxk_PktFrameMappedPointerGet(pkt) + kUdp6PayloadOff;
  auto* relay = reinterpret_cast<GnrDhcpv6RelayHdr*>(p);
  relay->type = kDhcpv6RelayForward;
  relay->hops = hops;
  std::memcpy(relay->link, f.link, 16);
  std::memcpy(relay->peer, f.peer, 16);
  p = PutOption(p + kDhcpv6RelayHdrLen, kDhcpv6OptRelayMsg, f.msg, f.len);
  PutOption(p, kDhcpv6OptInterfaceId, f.clientMac, kInterfaceIdLen);
  FinishUdp(pkt);
  *st = HXK_OK;
  return pkt;
}

// On success out points into msg, which must outlive it. The first usable option of each kind
// counts, but the walk goes on to the end, so a malformed option after both still rejects the
// message.
HXK_ReturnStatus GnrDhcpv6ParseRelayReply(const uint8_t* msg, uint32_t len, GnrDhcpv6Reply* out) {
  *out = GnrDhcpv6Reply{};
  if (len < kDhcpv6RelayHdrLen || msg[0] != kDhcpv6RelayReply) return HXK_FAILURE;
  const uint8_t* ifId = nullptr;
  for (uint32_t off = kDhcpv6RelayHdrLen; off < len;) {
    if (len - off < sizeof(GnrDhcpv6OptHdr)) return HXK_FAILURE;
    GnrDhcpv6OptHdr o;
    std::memcpy(&o, msg + off, sizeof o);
    const uint32_t data = off + sizeof o, olen = o.len.Get();
    // Compares with what is left instead of adding to data, so a large length cannot wrap: with
    // len 60 and data 38, 22 passes and 23 fails.
    if (olen > len - data) return HXK_FAILURE;
    // An empty message is passed over, so GnrDhcpv6BuildReply can read inner[0].
    if (o.code.Get() == kDhcpv6OptRelayMsg && out->inner == nullptr && olen > 0) {
      out->inner = msg + data;
      out->innerLen = olen;
    } else if (o.code.Get() == kDhcpv6OptInterfaceId && ifId == nullptr && olen >= kInterfaceIdLen) {
      ifId = msg + data;
    }
    off = data + olen;
  }
  if (out->inner == nullptr || ifId == nullptr) {
    out->inner = nullptr;
    return HXK_FAILURE;
  }
  out->hdr = reinterpret_cast<const GnrDhcpv6RelayHdr*>(msg);
  // A longer Interface-Id is accepted, and its first six bytes are taken as the MAC.
  std::memcpy(out->clientMac, ifId, 6);
  return HXK_OK;
}

// Needs an r that GnrDhcpv6ParseRelayReply accepted, since inner and hdr are read without a test.
hxk_Pkt* GnrDhcpv6BuildReply(const GnrDhcpv6Reply& r, const uint8_t lifMac[6], HXK_ReturnStatus* st) {
  // A reply for another relay goes to its server port.
  const uint16_t dport = r.inner[0] == kDhcpv6RelayReply ? kDhcpv6ServerPort : kDhcpv6ClientPort;
  *st = HXK_FAILURE;
  if (r.innerLen + kUdpHdrLen > 0xffff) return nullptr;
  hxk_Pkt* pkt = UdpFrame(r.innerLen, r.hdr->link, r.hdr->peer, kDhcpv6ServerPort, dport, st);
  if (pkt == nullptr) return nullptr;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  std::memcpy(eth->src, lifMac, 6);
  std::memcpy(eth->dst, r.clientMac, 6);
  std::memcpy(f + kUdp6PayloadOff, r.inner, r.innerLen);
  FinishUdp(pkt);
  *st = HXK_OK;
  return pkt;
}
