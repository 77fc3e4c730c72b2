// What reaches the router for itself: echo requests to a LIF's address are
// answered, and DHCP on a relay LIF is handed to the relay. Every answer is
// a copy; the received packet stays with the caller.
#include "gnr_dhcp.h"
#include "ozn_fc.h"

namespace {

constexpr uint8_t kIcmpEchoReply = 0, kIcmpEcho = 8;
constexpr uint32_t kBroadcastAddr = 0xffffffffu;
constexpr uint16_t kIpMoreFragments = 0x2000;

// Whether the frame's header is readable and its IPv4 header sound.
bool SoundIpv4(GnrPktCtx* c) {
  if (c->etherType != htons(kEthTypeIpv4) || c->mappedLen < c->l3Off + kIpHdrLen) return false;
  c->ip = reinterpret_cast<GnrIpHdr*>(c->frame + c->l3Off);
  const uint32_t hl = GnrIpHdrLen(c->ip);
  if ((c->ip->verIhl >> 4) != 4 || hl < kIpHdrLen || c->ip->ttl == 0 || c->mappedLen < c->l3Off + hl) return false;
  c->l4Off = static_cast<uint16_t>(c->l3Off + hl);
  return true;
}

// One's-complement update of a checksum for one 16-bit word changing from
// old to new (all network order).
uint16_t CsumReplaceWord(uint16_t csum, uint16_t oldWord, uint16_t newWord) {
  uint32_t s = static_cast<uint16_t>(~ntohs(csum)) + static_cast<uint32_t>(static_cast<uint16_t>(~ntohs(oldWord))) +
               ntohs(newWord);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return htons(static_cast<uint16_t>(~s));
}

// The lone UDP header of an unfragmented packet.
HXK_ReturnStatus UdpHeader(const GnrPktCtx* ctx, GnrUdpHdr* udp) {
  if (ctx->l4Off == 0) return HXK_FAILURE;
  return hxk_PktCopyBytesOut(udp, kUdpHdrLen, ctx->l4Off, ctx->pkt);
}

// The LIF whose address a packet for the router names; broadcasts are the
// in-LIF's.
GnrLif* AddressedLif(const GnrPktCtx* ctx) {
  return (ctx->flags & kCtxLocal) && ctx->outLif != nullptr ? ctx->outLif : ctx->inLif;
}

}  // namespace

hxk_Pkt* GnrCopyIpv4Pkt(GnrPktCtx* ctx, GnrPktCtx* out, HXK_ReturnStatus* st) {
  hxk_Pkt* dup = nullptr;
  if ((*st = hxk_PktDup(ctx->pkt, &dup)) != HXK_OK) return nullptr;
  hxk_PktSrcPortIDSet(dup, 0);
  *out = GnrPktCtx{};
  if ((*st = GnrParsePkt(dup, out, 0)) != HXK_OK || !SoundIpv4(out)) {
    *st = HXK_FAILURE;
    hxk_PktRelease(dup);
    return nullptr;
  }
  out->flags |= kCtxGenerated | kCtxDupMade;
  return dup;
}

HXK_ReturnStatus GnrConsumeIcmp(hxk_PortID port, GnrPktCtx* ctx) {
  GnrLif* lif = ctx->inLif;
  GnrInstance* inst = lif->inst;
  GnrPktCtx c{};
  HXK_ReturnStatus st = HXK_OK;
  hxk_Pkt* copy = GnrCopyIpv4Pkt(ctx, &c, &st);
  if (copy == nullptr) return st;
  GnrIcmpHdr* icmp = c.mappedLen >= c.l4Off + kIcmpHdrLen ? reinterpret_cast<GnrIcmpHdr*>(c.frame + c.l4Off) : nullptr;
  if (icmp == nullptr || icmp->type != kIcmpEcho) {
    lif->counter[kLifIcmpOtherRx]++;
    hxk_PktRelease(copy);
    return static_cast<HXK_ReturnStatus>(1);
  }
  lif->counter[kLifIcmpEchoRx]++;
  const bool bcast = c.ip->dst == kBroadcastAddr;
  if (!inst->tun.enableIcmpEcho || (bcast && !inst->tun.enableBcastIcmpEcho)) {
    hxk_PktRelease(copy);
    return static_cast<HXK_ReturnStatus>(1);
  }
  if (!bcast && c.ip->dst != lif->addr) {
    GnrIcmpSendPkt(lif, copy, kIcmpUnreach, 1);
    hxk_PktRelease(copy);
    return HXK_FAILURE;
  }
  // A broadcast echo is answered from the LIF's own address.
  c.ip->dst = c.ip->src;
  c.ip->src = lif->addr;
  c.ip->ttl = inst->tun.defaultTtl;
  GnrIpSetChecksum(c.ip);
  uint16_t oldWord = 0, newWord = 0;
  std::memcpy(&oldWord, icmp, 2);
  icmp->type = kIcmpEchoReply;
  icmp->code = 0;
  std::memcpy(&newWord, icmp, 2);
  icmp->csum = CsumReplaceWord(icmp->csum, oldWord, newWord);
  lif->counter[kLifIcmpEchoReplyTx]++;
  c.inLif = lif;
  c.flags |= kCtxKeepTtl;
  FC_FastpathActionDoNotCache(copy, "GNR ICMP Echo Reply");
  GnrRoutePkt(port, &c);
  if (!(c.flags & kCtxHandedOn)) hxk_PktRelease(copy);
  lif->counter[kLifConsumed]++;
  return HXK_OK;
}

HXK_ReturnStatus GnrConsumeDhcp(hxk_PortID port, GnrPktCtx* ctx) {
  if (ntohs(ctx->ip->fragOff) & (kIpFragOffsetMask | kIpMoreFragments)) return HXK_OK;
  GnrUdpHdr udp{};
  HXK_ReturnStatus st = UdpHeader(ctx, &udp);
  const uint16_t sport = ntohs(udp.sport), dport = ntohs(udp.dport);
  GnrLif* lif = st == HXK_OK && sport == kDhcpServerPort ? AddressedLif(ctx) : ctx->inLif;
  if (st != HXK_OK) {
    lif->counter[kLifDhcpDiscard]++;
    return st;
  }
  if (dport != kDhcpServerPort || (sport != kDhcpClientPort && sport != kDhcpServerPort)) return HXK_OK;
  if (sport == kDhcpClientPort) {
    // A client seen through an uplink is relayed by its designated
    // instance only, or every host would relay it.
    if ((ctx->flags & kCtxFromUplink) && !lif->designated) {
      lif->counter[kLifDhcpDiscard]++;
      return HXK_OK;
    }
    st = GnrProcessDhcpClientReq(port, ctx, lif);
  } else {
    st = GnrProcessDhcpServerRsp(ctx, lif);
  }
  if (st != HXK_OK) lif->counter[kLifDhcpDiscard]++;
  return st;
}

HXK_ReturnStatus GnrConsumePkt(hxk_PortID port, GnrPktCtx* ctx) {
  if (ctx->flags & kCtxTraceflow) return HXK_OK;
  if (ctx->ip->proto == kIpProtoIcmp) return GnrConsumeIcmp(port, ctx);
  const GnrLif* lif = AddressedLif(ctx);
  if (ctx->ip->proto == kIpProtoUdp && (lif->flags & kLifDhcpRelay)) return GnrConsumeDhcp(port, ctx);
  return HXK_NOT_SUPPORTED;
}
