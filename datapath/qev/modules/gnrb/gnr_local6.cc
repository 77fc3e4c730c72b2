// IPv6 for the router itself: echo requests to its addresses (and to all
// nodes or all routers) are answered, TCP segments reset, DHCPv6 handed to
// the relay and other UDP answered with an ICMPv6 error. Every answer is a
// flat copy of the request rewritten in place, so no header is read or
// written past what the frame holds.
#include <cstring>

#include "gnr_dhcp6.h"
#include "gnr_ipv6.h"
#include "ozn_fc.h"

namespace {

constexpr uint8_t kIcmp6EchoReply = 129, kIpProtoTcp = 6;
constexpr uint32_t kHeadroom = 64;
constexpr uint32_t kVersionOnly = 6u << 28, kTrafficClass = 0x0ff00000u;

//  0       2       4     8     12       13      14       16     18
//  | sport | dport | seq | ack | offset | flags | window | csum | urgent |
struct __attribute__((packed)) TcpHdr {
  OZN_Be16 sport, dport;
  OZN_Be32 seq, ack;
  uint8_t offset, flags;
  OZN_Be16 window;
  uint16_t csum;
  OZN_Be16 urgent;
};
static_assert(sizeof(TcpHdr) == 20);
constexpr uint8_t kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

bool IsGroup(const uint8_t* a) { return a[0] == 0xff; }
bool AllNodesOrRouters(const uint8_t* a) {
  static const uint8_t kPrefix[15] = {0xff, 0x02};
  return std::memcmp(a, kPrefix, 15) == 0 && (a[15] == 1 || a[15] == 2);
}

// The context's IPv6 packet copied whole into a mapped frame of its own,
// described by *c; null when the header is unsound or the frame shorter
// than the header says.
hxk_Pkt* FlatCopy(GnrPktCtx* ctx, GnrPktCtx* c) {
  OZN_IPv6Hdr ip6;
  if (hxk_PktCopyBytesOut(&ip6, kIp6HdrLen, ctx->l3Off, ctx->pkt) != HXK_OK || ip6.Version() != 6 ||
      ip6.hopLimit == 0)
    return nullptr;
  const uint32_t l3Len = kIp6HdrLen + ip6.payloadLen.Get();
  if (hxk_PktFrameLenGet(ctx->pkt) < ctx->l3Off + l3Len) return nullptr;
  hxk_Pkt* pkt = nullptr;
  const uint32_t len = kEthHdrLen + l3Len;
  if (hxk_PktAllocWithHeadroom(kHeadroom, len, &pkt) != HXK_OK || hxk_PktFrameMappedLenGet(pkt) < len) {
    if (pkt != nullptr) hxk_PktRelease(pkt);
    ctx->inLif->counter[kLifAllocFail]++;
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memcpy(f, ctx->eth, kEthHdrLen);
  if (hxk_PktCopyBytesOut(f + kEthHdrLen, l3Len, ctx->l3Off, ctx->pkt) != HXK_OK) {
    hxk_PktRelease(pkt);
    return nullptr;
  }
  *c = GnrPktCtx{};
  c->pkt = pkt;
  c->frame = f;
  c->mappedLen = len;
  c->eth = reinterpret_cast<GnrEthHdr*>(f);
  c->etherType = htons(kEthTypeIpv6);
  c->l3Off = kEthHdrLen;
  c->ip6 = f + kEthHdrLen;
  c->l4Off = kEthHdrLen + kIp6HdrLen;
  return pkt;
}

OZN_IPv6Hdr* Ip6Of(GnrPktCtx* c) { return reinterpret_cast<OZN_IPv6Hdr*>(c->ip6); }

// The LIF a packet for the router names: its address's, or for a group
// the in-LIF.
GnrLif* AddressedLif(const GnrPktCtx* ctx) { return ctx->outLif != nullptr ? ctx->outLif : ctx->inLif; }

// The echo reply in place; false when the request may not be answered.
bool EchoReply(GnrLif* lif, GnrPktCtx* c) {
  OZN_IPv6Hdr* ip6 = Ip6Of(c);
  uint8_t src[16];
  std::memcpy(src, ip6->dst, 16);
  if (AllNodesOrRouters(ip6->dst)) {
    const GnrIpv6AddrInfo* own = GnrIpv6FirstOf(lif, kV6Global);
    if (own == nullptr) own = GnrIpv6FirstOf(lif, kV6LinkLocal);
    if (own == nullptr) return false;
    std::memcpy(src, own->addr, 16);
  } else if (IsGroup(ip6->dst)) {
    return false;
  }
  std::memcpy(ip6->dst, ip6->src, 16);
  std::memcpy(ip6->src, src, 16);
  ip6->hopLimit = lif->inst->tun.defaultTtl;
  auto* icmp = reinterpret_cast<GnrIcmp6Hdr*>(ip6 + 1);
  icmp->type = kIcmp6EchoReply;
  icmp->code = 0;
  icmp->csum = 0;
  icmp->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, icmp, ip6->payloadLen.Get());
  lif->counter[kLifIcmp6EchoReplyTx]++;
  return true;
}

// The reset in place; false for a segment that gets none.
bool TcpReset(GnrLif* lif, GnrPktCtx* c) {
  OZN_IPv6Hdr* ip6 = Ip6Of(c);
  const uint32_t len = ip6->payloadLen.Get();
  if (len < sizeof(TcpHdr)) return false;
  auto* tcp = reinterpret_cast<TcpHdr*>(ip6 + 1);
  // A reset is never answered, or two ends would answer each other.
  if (tcp->flags & kTcpRst) return false;
  std::memcpy(c->eth->dst, c->eth->src, 6);
  std::memcpy(c->eth->src, lif->mac, 6);
  ip6->verTcFlow.Set(kVersionOnly | (ip6->verTcFlow.Get() & kTrafficClass));
  uint8_t a[16];
  std::memcpy(a, ip6->src, 16);
  std::memcpy(ip6->src, ip6->dst, 16);
  std::memcpy(ip6->dst, a, 16);
  ip6->nextHeader = kIpProtoTcp;
  ip6->hopLimit = lif->inst->tun.defaultTtl;
  const uint16_t sport = tcp->sport.Get();
  tcp->sport.Set(tcp->dport.Get());
  tcp->dport.Set(sport);
  const uint32_t seq = tcp->seq.Get();
  tcp->seq.Set(tcp->ack.Get());
  tcp->ack.Set(seq + 1);
  tcp->flags = static_cast<uint8_t>((tcp->flags & ~kTcpSyn) | kTcpRst | kTcpAck);
  tcp->window.Set(0);
  tcp->csum = 0;
  tcp->csum = GnrIpv6L4Csum(ip6->src, ip6->dst, kIpProtoTcp, tcp, len);
  return true;
}

// Answers with a flat copy that make rewrites in place; nothing goes when
// there is no copy or make refuses.
template <typename Make>
bool Answer(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif, Make make) {
  GnrPktCtx c{};
  hxk_Pkt* copy = FlatCopy(ctx, &c);
  if (copy == nullptr) return false;
  if (!make(&c)) {
    hxk_PktRelease(copy);
    return false;
  }
  GnrSendGeneratedv6(port, lif, copy, "GNR Self Generated Packet");
  return true;
}

}  // namespace

HXK_ReturnStatus GnrSendGeneratedv6(hxk_PortID port, GnrLif* lif, hxk_Pkt* pkt, const char* reason) {
  GnrPktCtx c{};
  c.pkt = pkt;
  c.frame = hxk_PktFrameMappedPointerGet(pkt);
  c.mappedLen = hxk_PktFrameMappedLenGet(pkt);
  c.eth = reinterpret_cast<GnrEthHdr*>(c.frame);
  c.etherType = htons(kEthTypeIpv6);
  c.l3Off = kEthHdrLen;
  c.ip6 = c.frame + kEthHdrLen;
  c.l4Off = kEthHdrLen + kIp6HdrLen;
  // Built with the hop limit it leaves with.
  c.flags = kCtxGenerated | kCtxDupMade | kCtxKeepTtl;
  c.inLif = lif;
  hxk_PktSrcPortIDSet(pkt, port);
  FC_FastpathActionDoNotCache(pkt, reason);
  const HXK_ReturnStatus st = GnrRouteIpPktv6(port, &c);
  if (!(c.flags & kCtxHandedOn)) hxk_PktRelease(pkt);
  return st;
}

HXK_ReturnStatus GnrConsumeIcmpv6(hxk_PortID port, GnrPktCtx* ctx) {
  GnrLif* lif = AddressedLif(ctx);
  HXK_ReturnStatus st = HXK_FAILURE;
  Answer(port, ctx, lif, [&](GnrPktCtx* c) {
    const uint8_t type = Ip6Of(c)->payloadLen.Get() >= kIcmp6HdrLen ? c->frame[c->l4Off] : 0;
    if (type != kIcmp6EchoRequest) {
      lif->counter[kLifIcmp6NotHandled]++;
      return false;
    }
    lif->counter[kLifIcmp6EchoRx]++;
    st = static_cast<HXK_ReturnStatus>(1);
    if (!lif->inst->tun.enableIcmpEcho || !EchoReply(lif, c)) return false;
    lif->counter[kLifIcmp6Answered]++;
    st = HXK_OK;
    return true;
  });
  return st;
}

HXK_ReturnStatus GnrIcmpv6SendTcpRstPkt(hxk_PortID port, GnrPktCtx* ctx) {
  GnrLif* lif = AddressedLif(ctx);
  if (Answer(port, ctx, lif, [&](GnrPktCtx* c) { return TcpReset(lif, c); })) lif->counter[kLifTcpRstTx]++;
  return HXK_OK;
}

HXK_ReturnStatus GnrConsumePktv6(hxk_PortID port, GnrPktCtx* ctx) {
  if (ctx->flags & kCtxTraceflow) return HXK_OK;
  OZN_IPv6Hdr ip6;
  if (hxk_PktCopyBytesOut(&ip6, kIp6HdrLen, ctx->l3Off, ctx->pkt) != HXK_OK) return HXK_FAILURE;
  GnrLif* lif = AddressedLif(ctx);
  switch (ip6.nextHeader) {
    case kIpProtoIcmp6:
      return GnrConsumeIcmpv6(port, ctx);
    case kIpProtoTcp:
      if (!IsGroup(ip6.dst)) GnrIcmpv6SendTcpRstPkt(port, ctx);
      return HXK_NOT_SUPPORTED;
    case kIpProtoUdp: {
      GnrUdpHdr udp{};
      if (hxk_PktCopyBytesOut(&udp, kUdpHdrLen, ctx->l3Off + kIp6HdrLen, ctx->pkt) != HXK_OK) {
        lif->counter[kLifDhcpDiscard]++;
        return HXK_FAILURE;
      }
      const uint16_t dport = ntohs(udp.dport);
      if ((lif->flags & kLifDhcpRelay) && (dport == kDhcpv6ClientPort || dport == kDhcpv6ServerPort)) {
        GnrConsumeDhcpv6(port, ctx);
      } else if (!IsGroup(ip6.dst)) {
        // No error goes to a group's sender: every member would answer.
        GnrIcmpv6SendPkt(lif, ctx, ctx->pkt, nullptr, ip6.hopLimit == 1 ? kIcmp6TimeExceeded : kIcmp6Unreach,
                         ip6.hopLimit == 1 ? 0 : kIcmp6PortUnreach);
      }
      return HXK_NOT_SUPPORTED;
    }
    default:
      return HXK_NOT_SUPPORTED;
  }
}
