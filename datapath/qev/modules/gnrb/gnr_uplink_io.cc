// The uplink elements. Every host's router shares the vMAC, so on the wire
// each host routes with its own pMAC: frames to the pMAC come in as frames
// to the vMAC, and routed frames go out from the pMAC. ARP and neighbour
// discovery for the router's addresses are answered by the local router
// only, so the switch's copies of them never leave by an uplink.
#include "gnr_bridge.h"
#include "gnr_dhcp.h"
#include "gnr_nd.h"
#include "gnr_pkt.h"
#include "ozn_fc.h"
#include "ozn_gnl2.h"

namespace {

// The first byte of the Geneve option a mirrored packet carries.
constexpr uint8_t kGeneveMirror = 130;
constexpr uint8_t kIpProtoIgmp = 2;
constexpr uint32_t kNdUplinkInput = kNdFilterOwnSource | kNdFilterToMac;

enum class Verdict { kPass, kDrop, kAccept };

struct Accept {
  uint8_t kind;
  bool mark;  // the frame passed the sender's reverse-path check already
};

bool IsZeroMac(const uint8_t* m) { return (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) == 0; }

bool Mirrored(hxk_Pkt* pkt) {
  uint64_t geneve = 0;
  return ozn_PktGetGeneveHeader(pkt, &geneve) == HXK_OK && static_cast<uint8_t>(geneve) == kGeneveMirror;
}

// A whole IPv4 header in the mapped frame, live (TTL not 0): null otherwise.
const GnrIpHdr* ValidIp(const GnrPktCtx* ctx) {
  if (ctx->etherType != htons(kEthTypeIpv4) || ctx->l3Off + kIpHdrLen > ctx->mappedLen) return nullptr;
  const auto* ip = reinterpret_cast<const GnrIpHdr*>(ctx->frame + ctx->l3Off);
  if ((ip->verIhl >> 4) != 4 || GnrIpHdrLen(ip) < kIpHdrLen || ip->ttl == 0) return nullptr;
  return ip;
}

bool InRouterMacs(const GnrUplink* ul, const uint8_t* mac) {
  for (const ozn_ListLink* l = ul->routerMacs.next; l != &ul->routerMacs; l = l->next) {
    const auto* e = reinterpret_cast<const GnrPmacEntry*>(reinterpret_cast<const char*>(l) - offsetof(GnrPmacEntry, link));
    if (std::memcmp(e->mac, mac, 6) == 0) return true;
  }
  return false;
}

// Whether an IGMP frame is for its instance's multicast backplane LIF.
bool ForMcastBackplane(GnrPktCtx* ctx, const GnrIpHdr* ip) {
  if (ip->proto != kIpProtoIgmp || GnrLockPktLif(ctx) != 0) return false;
  const bool yes = ctx->inLif->inst->mcastBackplaneLif == ctx->inLif;
  GnrUnlockPktLif(ctx);
  return yes;
}

uint32_t FilterNdp(GnrPktCtx* ctx, uint32_t mode, const uint8_t* mac) {
  if (GnrLockPktLif(ctx) != 0) return 0;
  const uint32_t r = GnrFilterNdp(ctx, mode, mac);
  GnrUnlockPktLif(ctx);
  return r;
}

Verdict ClassifyInput(GnrUplink* ul, GnrPktCtx* ctx, Accept* a) {
  const uint8_t* dst = ctx->eth->dst;
  const bool toPmac = std::memcmp(dst, ul->pmac, 6) == 0;
  if (ctx->etherType == htons(kEthTypeArp)) {
    const uint32_t r = GnrFilterArp(ctx, kArpTestRequestFromLif | kArpTestReplyToLif | kArpTestStretched |
                                             kArpTestLocalEgress);
    if (r == 0 || ((r & kArpTestStretched) && !toPmac)) return Verdict::kPass;
    *a = (r & ~kArpTestStretched) == kArpTestRequestFromLif ? Accept{kRxKindOwnAddress, true}
                                                              : Accept{kRxKindArpNd, false};
    return Verdict::kAccept;
  }
  if (ctx->etherType == htons(kEthTypeIpv6)) {
    const uint32_t r = FilterNdp(ctx, kNdUplinkInput, ul->pmac);
    if (r == 0) return Verdict::kPass;
    *a = r == kNdFilterOwnSource ? Accept{kRxKindOwnAddress, true} : Accept{kRxKindArpNd, false};
    return Verdict::kAccept;
  }
  if (toPmac) {
    *a = {kRxKindToHost, true};
    return Verdict::kAccept;
  }
  if ((ctx->flags & kCtxOverlay) && std::memcmp(dst, ul->vmac, 6) == 0) return Verdict::kDrop;
  if (const GnrIpHdr* ip = ValidIp(ctx); ip != nullptr && ForMcastBackplane(ctx, ip)) {
    *a = {kRxKindIgmp, false};
    return Verdict::kAccept;
  }
  if (InRouterMacs(ul, dst)) {
    *a = {kRxKindToHost, true};
    return Verdict::kAccept;
  }
  return Verdict::kPass;
}

// The frame as the router takes it: to the vMAC, with the wire's MAC and
// the kind in the receive attribute. Null when it could not be written.
hxk_Pkt* AcceptForRouter(GnrUplink* ul, GnrPktCtx* ctx, const Accept& a) {
  uint64_t rx = static_cast<uint64_t>(a.kind) << 48;
  for (int i = 0; i < 6; ++i) rx |= static_cast<uint64_t>(ctx->eth->dst[i]) << (8 * i);
  hxk_Pkt* pkt = GnrReplaceMac(ctx, false, ul->vmac);
  if (pkt == nullptr) return nullptr;
  if (ozn_PktAttrSet(pkt, kGnrRxAttr, rx) != HXK_OK) {
    if (pkt != ctx->pkt) hxk_PktRelease(pkt);
    return nullptr;
  }
  if (a.mark && (ctx->flags & kCtxOverlay)) OZNL2_PktSkipEndpointRPF(pkt);
  return pkt;
}

// A client's broadcast the LIF relays: the relay sends its own copy.
bool RelayedDhcpBroadcast(GnrPktCtx* ctx) {
  const GnrIpHdr* ip = ValidIp(ctx);
  if (ip == nullptr || !(ctx->flags & kCtxBroadcast) || ip->proto != kIpProtoUdp ||
      (ntohs(ip->fragOff) & kIpFragOffsetMask) != 0)
    return false;
  const uint32_t udpOff = ctx->l3Off + GnrIpHdrLen(ip);
  if (udpOff + kUdpHdrLen > ctx->mappedLen) return false;
  const auto* udp = reinterpret_cast<const GnrUdpHdr*>(ctx->frame + udpOff);
  if (udp->sport != htons(kDhcpClientPort) || udp->dport != htons(kDhcpServerPort)) return false;
  if (GnrLockPktLif(ctx) != 0) return false;
  const bool relay = (ctx->inLif->flags & kLifDhcpRelay) && ctx->inLif->dhcpRelay != nullptr;
  GnrUnlockPktLif(ctx);
  return relay;
}

Verdict ClassifyOutput(GnrUplink* ul, GnrPktCtx* ctx, uint8_t srcMac[6]) {
  if (ctx->flags & kCtxTxAttr) {
    const auto flags = static_cast<uint8_t>(ctx->txAttr);
    if (flags & kTxNoUplink) return Verdict::kDrop;
    if (!(flags & kTxRewriteSrc)) return Verdict::kPass;
    for (int i = 0; i < 6; ++i) srcMac[i] = static_cast<uint8_t>(ctx->txAttr >> (8 * (i + 1)));
    if (IsZeroMac(srcMac)) std::memcpy(srcMac, ul->pmac, 6);
    return Verdict::kAccept;
  }
  if (ctx->etherType == htons(kEthTypeArp)) {
    GnrArpHdr arp;
    if (hxk_PktCopyBytesOut(&arp, kArpHdrLen, ctx->l3Off, ctx->pkt) == HXK_OK && arp.op == htons(kArpOpRequest) &&
        GnrFilterArp(ctx, kArpTestRequestForLif) != 0)
      return Verdict::kDrop;
    return Verdict::kPass;
  }
  if (ctx->etherType == htons(kEthTypeIpv6)) return FilterNdp(ctx, kNdFilterProxy, nullptr) ? Verdict::kDrop : Verdict::kPass;
  return RelayedDhcpBroadcast(ctx) ? Verdict::kDrop : Verdict::kPass;
}

// Runs classify on each packet of the list: passed ones stay, dropped ones
// are released, accepted ones are replaced by what rewrite returns.
template <typename Step>
void ForEachPkt(hxk_PktList* list, Step step) {
  hxk_PktList kept, dropped;
  hxk_PktListInit(&kept);
  hxk_PktListInit(&dropped);
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    hxk_Pkt* out = step(pkt);
    if (out == nullptr) {
      hxk_PktListAppendPkt(&dropped, pkt);
      continue;
    }
    if (out != pkt) hxk_PktRelease(pkt);
    hxk_PktListAppendPkt(&kept, out);
  }
  hxk_PktListAppend(list, &kept);
  hxk_PktListReleaseAllPkts(&dropped);
}

}  // namespace

uint32_t GnrFilterArp(GnrPktCtx* ctx, uint32_t tests) {
  if (ctx->l3Off + kArpHdrLen > ctx->mappedLen) return 0;
  if (GnrLockPktLif(ctx) != 0) return 0;
  const auto* arp = reinterpret_cast<const GnrArpHdr*>(ctx->frame + ctx->l3Off);
  GnrLif* lif = ctx->inLif;
  const uint16_t op = ntohs(arp->op);
  uint32_t r = 0;
  if ((tests & kArpTestRequestForLif) && op == kArpOpRequest &&
      (arp->tpa == lif->addr || GnrProxyArpExists(lif, kArpFamilyV4, reinterpret_cast<const uint8_t*>(&arp->tpa)))) {
    r = kArpTestRequestForLif;
  } else if ((tests & kArpTestRequestFromLif) && op == kArpOpRequest && arp->spa == lif->addr) {
    // No remote router stretches a LIF on this host, so local egress is
    // never in question.
    r = kArpTestRequestFromLif;
  } else if ((tests & kArpTestReplyToLif) && op == kArpOpReply && arp->tpa == lif->addr) {
    r = kArpTestReplyToLif;
  }
  GnrUnlockPktLif(ctx);
  return r;
}

void GnrUplinkInput(GnrUplink* ul, hxk_PktList* list) {
  GnrConnection* conn = ul->conn;
  ForEachPkt(list, [&](hxk_Pkt* pkt) -> hxk_Pkt* {
    GnrPktCtx ctx{};
    if (Mirrored(pkt) || GnrParsePkt(pkt, &ctx, 0) != HXK_OK) {
      conn->inSkipped.fetch_add(1, std::memory_order_relaxed);
      return pkt;
    }
    Accept a{};
    const Verdict v = ClassifyInput(ul, &ctx, &a);
    if (v == Verdict::kPass) {
      conn->inSkipped.fetch_add(1, std::memory_order_relaxed);
      return pkt;
    }
    hxk_Pkt* out = v == Verdict::kAccept ? AcceptForRouter(ul, &ctx, a) : nullptr;
    (out != nullptr ? conn->inReplaced : conn->inDropped).fetch_add(1, std::memory_order_relaxed);
    return out;
  });
}

void GnrUplinkOutput(GnrUplink* ul, hxk_PktList* list) {
  GnrConnection* conn = ul->conn;
  ForEachPkt(list, [&](hxk_Pkt* pkt) -> hxk_Pkt* {
    GnrPktCtx ctx{};
    uint8_t src[6];
    const bool parsed = GnrParsePkt(pkt, &ctx, kParseTxAttr) == HXK_OK;
    if (parsed && (ctx.flags & kCtxUnicast) && !(ctx.txAttr & kTxBridgedByBridge) && BridgeUplinkFilter(&ctx)) {
      conn->outDropped.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    const Verdict v = !parsed ? Verdict::kPass : ClassifyOutput(ul, &ctx, src);
    if (v == Verdict::kPass) {
      conn->outSkipped.fetch_add(1, std::memory_order_relaxed);
      return pkt;
    }
    hxk_Pkt* out = nullptr;
    if (v == Verdict::kAccept && (out = GnrReplaceMac(&ctx, true, src)) != nullptr)
      FC_AddFastPathAction(out, FC_ACTION_SRC_MAC_CHANGE, src, 6, nullptr);
    (out != nullptr ? conn->outReplaced : conn->outDropped).fetch_add(1, std::memory_order_relaxed);
    return out;
  });
}
