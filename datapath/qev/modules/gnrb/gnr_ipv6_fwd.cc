// IPv6 input and routing: neighbour discovery goes to its own input, other
// packets for the LIF's MAC are routed by longest prefix (link-local
// destinations keyed by the LIF they arrived on), ECMP, reverse-path check
// and hop limit, to a neighbour resolved by solicitation with a hold queue
// while it answers, and leave like IPv4 through the run's dispatch queue.
// Packets for the router's addresses, and for the link groups it belongs
// to, go to local delivery.
#include "gnr_dhcp6.h"
#include "gnr_flcache.h"
#include "gnr_ipv6.h"
#include "gnr_ipv6_pkt.h"
#include "gnr_nd.h"
#include "ozn_fc.h"

namespace {

constexpr uint32_t kLifBackplane = 0x10000;
constexpr uint32_t kUrpfStrict = 2;
constexpr uint32_t kFullLen = 128;
constexpr uint64_t kConfirmedSec = 180, kProbedSec = 30;

#define IP6F "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x"
#define IP6A(a)                                                                                              \
  (a)[0] << 8 | (a)[1], (a)[2] << 8 | (a)[3], (a)[4] << 8 | (a)[5], (a)[6] << 8 | (a)[7], (a)[8] << 8 | (a)[9], \
      (a)[10] << 8 | (a)[11], (a)[12] << 8 | (a)[13], (a)[14] << 8 | (a)[15]

OZN_IPv6Hdr* Ip6Of(hxk_Pkt* pkt, uint32_t l3Off) {
  return reinterpret_cast<OZN_IPv6Hdr*>(hxk_PktFrameMappedPointerGet(pkt) + l3Off);
}

// The address as the LIF's tables key it.
void Key(const uint8_t addr[16], const GnrLif* lif, uint8_t key[16]) { GnrIpv6ScopeKey(addr, lif->lifId, key); }

GnrNextHopv6* Choose(const GnrRouteEntryv6* rt, const uint8_t first[16], const uint8_t second[16]) {
  const uint32_t n = GnrRouteSlotsv6(rt);
  if (n == 0) return nullptr;
  return rt->slot[n == 1 ? 0 : GnrIpv6EcmpIndex(first, second, n)].nh;
}

// Strict reverse-path check: the way back to the source leaves by the in-LIF.
bool UrpfPasses(GnrInstance* inst, const GnrLif* in, const uint8_t src[16]) {
  static const uint8_t kZero[16] = {};
  uint8_t key[16];
  Key(src, in, key);
  GnrRouteEntryv6* rt = GnrRouteLookupv6(inst, key, kFullLen);
  if (rt == nullptr || (rt->flags & kRtBlackhole)) return false;
  const GnrNextHopv6* nh = Choose(rt, kZero, src);
  return nh != nullptr && nh->lif == in;
}

// True when the packet stops here.
bool UrpfStops(GnrPktCtx* ctx, const OZN_IPv6Hdr* ip6, GnrLif* out) {
  GnrLif* in = ctx->inLif;
  GnrInstance* inst = in->inst;
  if (ctx->flags & kCtxGenerated) return false;
  const bool linkBack = (in->flags & kLifLink) && in == out;
  if (!linkBack && (in->urpfMode != kUrpfStrict || UrpfPasses(inst, in, ip6->src))) return false;
  in->counter[kLifIpv6UrpfDrop]++;
  if (inst->tun.dpLogLevel >= 3)
    GNR_LOG(1, "[0x%x:%s:%d] " IP6F " -> " IP6F ". Dropping pkt due to RPF check failure", inst->id, in->name,
            static_cast<int>(in->lifId), IP6A(ip6->src), IP6A(ip6->dst));
  return true;
}

// Whether the stale neighbour is due a unicast solicitation, sent here.
void MaybeProbe(GnrPktCtx* ctx, GnrLif* out, GnrArpEntry* e) {
  const uint64_t now = GnrNowSec();
  if ((e->state & kArpStatic) || (e->flags & kArpFlagIface) || now - e->resolvedAt <= kConfirmedSec ||
      now - e->lastProbe <= kProbedSec)
    return;
  if (GnrIcmpv6SendPkt(out, ctx, nullptr, e, kIcmp6NbrSolicit, 0) == HXK_OK) {
    e->state |= kArpProbe;
    e->lastProbe = now;
  }
}

enum class Found { kNeighbour, kOwn, kNone };

// The neighbour of the scoped key: its MAC, or that it is the router's own
// address.
Found Lookup(GnrPktCtx* ctx, GnrLif* out, const uint8_t key[16], uint8_t mac[6]) {
  GnrReadLock(out->arpLock);
  GnrArpEntry* e = GnrNdLookup(out, 0, key);
  Found f = Found::kNone;
  if (e != nullptr && (e->state & kArpValid)) {
    f = (e->flags & kArpFlagIface) ? Found::kOwn : Found::kNeighbour;
    std::memcpy(mac, e->mac, 6);
    if (f == Found::kNeighbour) MaybeProbe(ctx, out, e);
  }
  GnrReadUnlock(out->arpLock);
  return f;
}

// The neighbour's MAC, or HXK_NOT_FOUND with pkt held (or dropped) while a
// solicitation asks for it.
HXK_ReturnStatus Resolve(GnrPktCtx* ctx, GnrLif* out, const uint8_t key[16], hxk_Pkt* pkt, uint8_t mac[6]) {
  GnrInstance* inst = out->inst;
  if (out->flags & kLifLink) {
    if (inst->tun.dpLogLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] ND entry not found for peer LinkLif IPv6:" IP6F, inst->id, out->name,
              static_cast<int>(out->type), IP6A(key));
    return HXK_NOT_FOUND;
  }
  if (GnrGetAssignedConfInfo(out) == nullptr) return HXK_NOT_FOUND;
  GnrWriteLock(out->arpLock);
  GnrArpEntry* e = GnrNdLookup(out, 0, key);
  HXK_ReturnStatus st = HXK_OK;
  if (e == nullptr || !(e->state & (kArpValid | kArpIncomplete))) {
    if ((st = GnrNdAddEntry(out, key, nullptr, kArpFlagResolve, &e)) != HXK_OK) {
      if (inst->tun.dpLogLevel != 0)
        GNR_LOG(1, "[0x%x:%s:%d] Failed to create ARP entry for :" IP6F, inst->id, out->name,
                static_cast<int>(out->type), IP6A(key));
      GnrWriteUnlock(out->arpLock);
      return st;
    }
    if (GnrIcmpv6SendPkt(out, ctx, nullptr, e, kIcmp6NbrSolicit, 0) != HXK_OK && inst->tun.dpLogLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] Failed to send ND (type: NS)  for " IP6F, inst->id, out->name,
              static_cast<int>(out->type), IP6A(key));
  }
  if (e->state & kArpValid) {
    std::memcpy(mac, e->mac, 6);
  } else {
    GnrHoldPkt(inst, out, e, pkt, kLifIpv6HoldDrop);
    st = HXK_NOT_FOUND;
  }
  GnrWriteUnlock(out->arpLock);
  return st;
}

// The route of the packet, null when it stops here (counted, and answered
// with unreachable when no route leads anywhere).
GnrRouteEntryv6* RouteOf(GnrPktCtx* ctx, const OZN_IPv6Hdr* ip6) {
  GnrLif* in = ctx->inLif;
  GnrInstance* inst = in->inst;
  // What the router sends to a link-local address leaves by the LIF its
  // source belongs to.
  const bool bySource = (ctx->flags & kCtxGenerated) && GnrIpv6IsScoped(ip6->dst);
  uint8_t key[16];
  Key(bySource ? ip6->src : ip6->dst, in, key);
  GnrRouteEntryv6* rt = GnrRouteLookupv6(inst, key, kFullLen);
  if (rt == nullptr) {
    in->counter[kLifIpv6NoRouteDrop]++;
    if (ctx->flags & kCtxTraceflow) {
      GnrReportTFLDrop(ctx->pkt, in, kTfDropNoRoute);
      return nullptr;
    }
    if (inst->tun.dpLogLevel > 2) GNR_LOG(1, "[0x%x] inLif = %s: No route to " IP6F, inst->id, in->name, IP6A(ip6->dst));
    if (!(ctx->flags & kCtxGenerated)) GnrIcmpv6SendPkt(in, ctx, ctx->pkt, nullptr, kIcmp6Unreach, 0);
    return nullptr;
  }
  if (rt->flags & kRtBlackhole) {
    if (inst->tun.dpLogLevel > 4)
      GNR_LOG(1, "[0x%x] inLif = %s: Blackholed route to " IP6F, inst->id, in->name, IP6A(ip6->dst));
    in->counter[kLifIpv6BlackholeDrop]++;
    return nullptr;
  }
  return rt;
}

// A packet for one of the in-LIF's addresses that may not be used yet.
bool ForUnusableOwn(GnrPktCtx* ctx, const OZN_IPv6Hdr* ip6) {
  GnrLif* in = ctx->inLif;
  const GnrIpv6AddrInfo* own = GnrGetIpv6Info(in, ip6->dst);
  if (own == nullptr) return false;
  const GnrDadConfig* dad = in->inst->dad;
  return own->dadState == kDadTentative ||
         (own->dadState == kDadDuplicate && dad != nullptr && dad->mode == kDadModeStrict);
}

// The hop-limit step on the packet to be sent: false when it stops here.
bool StepHopLimit(GnrPktCtx* ctx, OZN_IPv6Hdr* ip6) {
  GnrLif* in = ctx->inLif;
  if ((in->flags & kLifBackplane) || (ctx->flags & kCtxKeepTtl)) return true;
  if (ip6->hopLimit <= 1) {
    in->counter[kLifIpv6HopLimitDrop]++;
    if (ctx->flags & kCtxTraceflow)
      GnrReportTFLDrop(ctx->pkt, in, kTfDropTtl);
    else
      GnrIcmpv6SendPkt(in, ctx, ctx->pkt, nullptr, kIcmp6TimeExceeded, 0);
    return false;
  }
  ip6->hopLimit--;
  return true;
}

// The cache's key of the destination as the in-LIF keys it.
GnrFLKey FLKey(const GnrInstance* inst, const uint8_t key[16]) {
  GnrFLKey k{};
  auto* b = reinterpret_cast<uint8_t*>(k.w);
  std::memcpy(b, &inst->id, 4);
  std::memcpy(b + 4, key, 16);
  b[23] = kFLKindV6;
  return k;
}

uint16_t RouteGen(const GnrInstance* inst) { return static_cast<uint16_t>(inst->routeGen.load()); }

void CacheDecision(GnrInstance* inst, const uint8_t dstKey[16], GnrRouteEntryv6* rt) {
  GnrFLEntry d{};
  d.key = FLKey(inst, dstKey);
  rt->refCount.fetch_add(1);
  d.route = rt;
  GnrFLRecord(d, RouteGen(inst));
}

enum class Fast { kMiss, kDone };

// A packet whose destination the cache knows skips the route lookup; an
// entry from before a route change, or whose route or neighbour went, is
// deleted as it is met.
Fast FastPath(hxk_PortID port, GnrPktCtx* ctx, const OZN_IPv6Hdr* ip6, const uint8_t dstKey[16]) {
  GnrInstance* inst = ctx->inLif->inst;
  GnrFLTable* t = GnrFLTableGet();
  if (t == nullptr) return Fast::kMiss;
  GnrFLEntry* e = GnrFLEntryFind(t, FLKey(inst, dstKey));
  auto* rt = e != nullptr ? static_cast<GnrRouteEntryv6*>(e->route) : nullptr;
  GnrNextHopv6* nh = rt != nullptr && !(rt->flags & kRtDeleted) ? Choose(rt, ip6->src, ip6->dst) : nullptr;
  GnrLif* out = nh != nullptr ? nh->lif : nullptr;
  const uint64_t nowSec = GnrCtxNowSec(ctx);
  const auto now = static_cast<uint8_t>(nowSec & 0xff);
  if (out == nullptr || e->state != kFLInTable || !GnrFLFresh(e->stamp, now) || e->gen != RouteGen(inst)) {
    if (e != nullptr) GnrFLEntryDelete(t, e);
    GnrFLTablePut(t);
    return Fast::kMiss;
  }
  uint8_t key[16], mac[6];
  Key((rt->flags & kRtInterface) ? ip6->dst : nh->address.addr, out, key);
  GnrReadLock(out->arpLock);
  // A gateway's own neighbour, when it keeps one, spares the table lookup.
  GnrArpEntry* a = nh->arp != nullptr ? nh->arp : GnrNdLookup(out, 0, key);
  const GnrFLNeigh n = GnrFLUsableNeigh(out, a, mac, nowSec);
  GnrReadUnlock(out->arpLock);
  if (n == GnrFLNeigh::kGone) GnrFLEntryDelete(t, e);
  if (n == GnrFLNeigh::kUsable) e->stamp = now;
  GnrFLTablePut(t);
  if (n != GnrFLNeigh::kUsable) return Fast::kMiss;
  if (UrpfStops(ctx, ip6, out)) return Fast::kDone;
  hxk_Pkt* pkt = GnrWritablePkt(ctx, out, ctx->l3Off + kIp6HdrLen);
  if (pkt == nullptr) return Fast::kDone;
  if (!StepHopLimit(ctx, Ip6Of(pkt, ctx->l3Off))) {
    if (pkt != ctx->pkt) hxk_PktRelease(pkt);
    return Fast::kDone;
  }
  ctx->outLif = out;
  GnrTransmitRouted(port, ctx, pkt, out, mac, kLifIpv6Fwd);
  return Fast::kDone;
}

// The ND messages the router reads, when the frame holds one without
// extension headers.
bool IsNd(const GnrPktCtx* ctx, const OZN_IPv6Hdr* ip6) {
  if (ip6->nextHeader != kIpProtoIcmp6) return false;
  uint8_t type = 0;
  if (hxk_PktCopyBytesOut(&type, 1, ctx->l3Off + kIp6HdrLen, ctx->pkt) != HXK_OK) return false;
  return type >= kIcmp6RouterSolicit && type <= kIcmp6Redirect;
}

// The link-scope groups the router listens to beyond its solicited-node ones.
bool KnownGroup(const uint8_t* dst) {
  static const uint8_t kPrefix[12] = {0xff, 0x02};
  if (std::memcmp(dst, kPrefix, 12) != 0) return false;
  // ff02::1, ff02::2, and the DHCPv6 groups ff02::1:2 and ff02::1:3.
  const uint32_t tail = static_cast<uint32_t>(dst[12]) << 24 | dst[13] << 16 | dst[14] << 8 | dst[15];
  return tail == 1 || tail == 2 || tail == 0x00010002 || tail == 0x00010003;
}

}  // namespace

HXK_ReturnStatus GnrRouteIpPktv6(hxk_PortID port, GnrPktCtx* ctx) {
  GnrLif* in = ctx->inLif;
  const OZN_IPv6Hdr* ip6 = Ip6Of(ctx->pkt, ctx->l3Off);
  if (ForUnusableOwn(ctx, ip6)) {
    in->counter[kLifIpv6OwnDrop]++;
    return HXK_NOT_FOUND;
  }
  // What the router sends itself takes the slow path: its scoped
  // destinations are keyed by their source.
  const bool useFLE = in->inst->tun.enableFLE == 1 && !(ctx->flags & kCtxGenerated);
  uint8_t dstKey[16];
  Key(ip6->dst, in, dstKey);
  if (useFLE && FastPath(port, ctx, ip6, dstKey) == Fast::kDone) return HXK_OK;
  GnrRouteEntryv6* rt = RouteOf(ctx, ip6);
  if (rt == nullptr) return HXK_NOT_FOUND;
  GnrNextHopv6* nh = Choose(rt, ip6->src, ip6->dst);
  if (nh == nullptr || nh->lif == nullptr) return HXK_NOT_FOUND;
  GnrLif* out = nh->lif;
  uint8_t key[16];
  Key((rt->flags & kRtInterface) ? ip6->dst : nh->address.addr, out, key);
  uint8_t mac[6];
  const Found found = Lookup(ctx, out, key, mac);
  if (found == Found::kOwn) {
    ctx->outLif = out;
    ctx->flags |= kCtxLocal;
    return HXK_OK;
  }
  if (UrpfStops(ctx, ip6, out)) return HXK_NOT_FOUND;
  hxk_Pkt* pkt = GnrWritablePkt(ctx, out, ctx->l3Off + kIp6HdrLen);
  if (pkt == nullptr) return HXK_NO_MEMORY;
  const bool copied = pkt != ctx->pkt;
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (StepHopLimit(ctx, Ip6Of(pkt, ctx->l3Off))) {
    st = found == Found::kNeighbour ? HXK_ReturnStatus{HXK_OK} : Resolve(ctx, out, key, pkt, mac);
    if (st != HXK_OK) out->counter[kLifIpv6ResolveFail]++;
  }
  if (st != HXK_OK) {
    if (copied) hxk_PktRelease(pkt);
    return st;
  }
  ctx->outLif = out;
  if (!(rt->flags & kRtInterface)) GnrNextHopv6Cache(nh, key);
  if (useFLE) CacheDecision(in->inst, dstKey, rt);
  GnrTransmitRouted(port, ctx, pkt, out, mac, kLifIpv6Fwd);
  return HXK_OK;
}

void GnrIpInputv6(hxk_PortID port, GnrConnection* conn, GnrPktCtx* ctx) {
  if (ctx->mappedLen < ctx->l3Off + kIp6HdrLen) {
    conn->rxErrors.fetch_add(1);
    return;
  }
  const OZN_IPv6Hdr* ip6 = Ip6Of(ctx->pkt, ctx->l3Off);
  if (ip6->Version() != 6 || ip6->hopLimit == 0) {
    conn->rxErrors.fetch_add(1);
    return;
  }
  if (GnrLockPktLif(ctx) != 0) {
    conn->rxUnhandled.fetch_add(1);
    return;
  }
  GnrLif* in = ctx->inLif;
  GnrCountLifRx(ctx);
  in->counter[kLifIpv6Rx]++;
  const bool nd = IsNd(ctx, ip6);
  if (ctx->flags & kCtxMulticast) {
    // A solicitation for an address the LIF stands in for.
    if (nd && GnrLifHasIpv6(in) && GnrFilterNdp(ctx, kNdFilterProxy, nullptr) == kNdFilterProxy) {
      GnrNdInput(port, ctx);
      return;
    }
    const bool forUs = GnrLifHasIpv6(in) && (GnrIpv6McastAddrInfoMatch(ip6->dst, in) || KnownGroup(ip6->dst));
    if (!forUs) {
      in->counter[kLifIpv6McastDrop]++;
      return;
    }
    if (nd) {
      GnrNdInput(port, ctx);
    } else if (KnownGroup(ip6->dst)) {
      // All nodes, all routers and the DHCPv6 groups: the in-LIF's.
      ctx->flags |= kCtxLocal;
      ctx->outLif = in;
      GnrConsumePktv6(port, ctx);
    }
    return;
  }
  if (std::memcmp(ctx->eth->dst, in->mac, 6) != 0) {
    conn->rxUnhandled.fetch_add(1);
    return;
  }
  ctx->flags |= kCtxToLifMac;
  if (nd) {
    GnrNdInput(port, ctx);
    return;
  }
  if ((ctx->flags & kCtxTraceflow) && GnrReportTF(ctx->pkt, in, kTfDirReceived) != HXK_OK) return;
  GnrRouteIpPktv6(port, ctx);
  if (ctx->flags & kCtxLocal) GnrConsumePktv6(port, ctx);
}

HXK_ReturnStatus GnrIPv6SendRaw(GnrLif* lif, hxk_Pkt* pkt) {
  GnrPktCtx ctx;
  HXK_ReturnStatus st = GnrGeneratedCtx(lif, pkt, kEthTypeIpv6, &ctx);
  if (st != HXK_OK) return st;
  ctx.ip6 = ctx.frame + kEthHdrLen;
  ctx.l4Off = kEthHdrLen + kIp6HdrLen;
  // Built with the hop limit it leaves with.
  ctx.flags |= kCtxKeepTtl;
  OZN_IPv6Hdr* ip6 = Ip6Of(pkt, kEthHdrLen);
  GnrRouteEntryv6* rt = RouteOf(&ctx, ip6);
  const GnrNextHopv6* nh = rt != nullptr ? Choose(rt, ip6->src, ip6->dst) : nullptr;
  if (nh == nullptr || nh->lif == nullptr) {
    hxk_PktRelease(pkt);
    return HXK_FAILURE;
  }
  if (const GnrIpv6AddrInfo* src = GnrIpv6SourceOf(nh->lif)) std::memcpy(ip6->src, src->addr, 16);
  if (ip6->nextHeader == kIpProtoIcmp6) {
    auto* icmp = reinterpret_cast<GnrIcmp6Hdr*>(ip6 + 1);
    const uint32_t len = std::min<uint32_t>(ip6->payloadLen.Get(), ctx.mappedLen - kEthHdrLen - kIp6HdrLen);
    icmp->csum = 0;
    icmp->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, icmp, len);
  }
  FC_FastpathActionDoNotCache(pkt, "GNR Self Generated Packet");
  st = GnrRouteIpPktv6(lif->conn != nullptr ? lif->conn->portId : 0, &ctx);
  if (!(ctx.flags & kCtxHandedOn)) hxk_PktRelease(pkt);
  return st;
}
