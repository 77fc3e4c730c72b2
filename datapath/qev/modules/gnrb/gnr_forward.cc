// Ethernet input and IPv4 routing: each packet the router port receives is
// sent to ARP or IPv6 (gnr_ipv6_fwd) or routed by longest prefix, ECMP, reverse-path check, TTL and
// neighbour, with a hold queue while a neighbour resolves, and leaves
// through the receive run's dispatch queue with the egress LIF's MAC.
#include "gnr_bridge.h"
#include "gnr_dhcp.h"
#include "gnr_flcache.h"
#include "gnr_ipv6_pkt.h"
#include "ozn_fc.h"

namespace {

constexpr uint32_t kLifBackplane = 0x10000;
constexpr uint32_t kUrpfStrict = 2;
constexpr uint32_t kMinHeadroom = 50;
constexpr uint8_t kFwdUnicast = 0;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

#define IP4(a) reinterpret_cast<const uint8_t*>(&(a))[0], reinterpret_cast<const uint8_t*>(&(a))[1], \
               reinterpret_cast<const uint8_t*>(&(a))[2], reinterpret_cast<const uint8_t*>(&(a))[3]

// The next hop a flow takes on the route, or null.
GnrNextHop* ChooseNextHop(const GnrRouteEntry* rt, uint32_t src, uint32_t dst) {
  const uint32_t n = GnrRouteSlots(rt);
  if (n == 0) return nullptr;
  return rt->slot[n == 1 ? 0 : GnrEcmpIndex(src, dst, n)].nh;
}

// Strict reverse-path check: the way back to the source leaves by the in-LIF.
bool UrpfPasses(GnrInstance* inst, const GnrLif* in, uint32_t src) {
  GnrRouteEntry* rt = GnrRouteLookup(src, 32, inst->routeTable);
  if (rt == nullptr || (rt->flags & kRtBlackhole)) return false;
  const GnrNextHop* nh = ChooseNextHop(rt, src, 0);
  return nh != nullptr && nh->lif == in;
}

// A resolved neighbour, under the LIF's neighbour lock: its MAC into mac,
// its probe when ageing and, with keep, its references for the lookup
// cache. True for the router's own address, which takes neither.
bool TakeResolved(hxk_PortID port, GnrPktCtx* ctx, GnrLif* out, GnrArpEntry* e, uint8_t mac[6],
                  GnrArpEntry** keep) {
  std::memcpy(mac, e->mac, 6);
  const bool local = (e->flags & kArpFlagIface) != 0;
  if (local) return true;
  GnrCheckAndSendNeighProbe(port, ctx, out, e);
  if (keep != nullptr) {
    e->refCount.fetch_add(1);
    out->refCount.fetch_add(1);
    *keep = e;
  }
  return false;
}

// The neighbour's MAC into mac, or a status saying why the packet stops
// here (HXK_NOT_FOUND: held or dropped while the neighbour resolves).
// With keep, a resolved entry comes back referenced, with its LIF, for the
// lookup cache.
HXK_ReturnStatus Resolve(hxk_PortID port, GnrPktCtx* ctx, GnrLif* out, uint32_t nhAddr, uint8_t mac[6],
                         GnrArpEntry** keep) {
  GnrInstance* inst = out->inst;
  GnrReadLock(out->arpLock);
  GnrArpEntry* e = GnrArpLookup(out, 0, nhAddr);
  if (e != nullptr && (e->state & kArpValid)) {
    const bool local = TakeResolved(port, ctx, out, e, mac, keep);
    GnrReadUnlock(out->arpLock);
    if (local) ctx->flags |= kCtxLocal;
    return HXK_OK;
  }
  GnrReadUnlock(out->arpLock);
  if (out->flags & kLifLink) {
    if (inst->tun.dpLogLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] ARP not found for peer LinkLif IP:%u.%u.%u.%u", inst->id, out->name,
              static_cast<int>(out->type), IP4(nhAddr));
    return HXK_NOT_FOUND;
  }
  GnrWriteLock(out->arpLock);
  e = GnrArpLookup(out, 0, nhAddr);
  HXK_ReturnStatus st = HXK_OK;
  if (e == nullptr || !(e->state & (kArpValid | kArpIncomplete))) {
    if ((st = GnrArpAddEntry(out, nhAddr, nullptr, kArpFlagResolve, &e)) != HXK_OK) {
      if (inst->tun.dpLogLevel != 0)
        GNR_LOG(1, "[0x%x:%s:%d] Failed to create ARP entry for %u.%u.%u.%u", inst->id, out->name,
                static_cast<int>(out->type), IP4(nhAddr));
      GnrWriteUnlock(out->arpLock);
      return st;
    }
    if (GnrSendArpRequest(port, ctx, out, e, false, false) != HXK_OK && inst->tun.dpLogLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] Failed to send ARP for %u.%u.%u.%u", inst->id, out->name,
              static_cast<int>(out->type), IP4(nhAddr));
  }
  if (e->state & kArpValid) {
    std::memcpy(mac, e->mac, 6);
  } else {
    GnrHoldPkt(inst, out, e, ctx->pkt, kLifHoldDrop);
    st = HXK_NOT_FOUND;
  }
  GnrWriteUnlock(out->arpLock);
  return st;
}

// Rewrites and sends the packet to mac through the egress LIF.
void Transmit(hxk_PortID port, GnrPktCtx* ctx, GnrLif* out, const uint8_t mac[6]) {
  hxk_Pkt* pkt = GnrWritablePkt(ctx, out, ctx->l3Off + GnrIpHdrLen(ctx->ip));
  if (pkt == nullptr) return;
  GnrIpSetChecksum(reinterpret_cast<GnrIpHdr*>(hxk_PktFrameMappedPointerGet(pkt) + ctx->l3Off));
  GnrTransmitRouted(port, ctx, pkt, out, mac, kLifIpFwd);
}

// Whether the TTL step would stop the packet.
bool TtlExpires(const GnrPktCtx* ctx) {
  if ((ctx->inLif->flags & kLifBackplane) || (ctx->flags & kCtxKeepTtl)) return false;
  return ctx->ip->ttl <= 1;
}

// The TTL step: false when the packet stops here (answered with time
// exceeded).
bool StepTtl(GnrPktCtx* ctx) {
  GnrLif* in = ctx->inLif;
  if ((in->flags & kLifBackplane) || (ctx->flags & kCtxKeepTtl)) return true;
  if (ctx->ip->ttl <= 1) {
    in->counter[kLifTtlDrop]++;
    if (ctx->flags & kCtxTraceflow)
      GnrReportTFLDrop(ctx->pkt, in, kTfDropTtl);
    else
      GnrIcmpSendPkt(in, ctx->pkt, kIcmpTimeExceeded, 0);
    return false;
  }
  ctx->ip->ttl--;
  return true;
}

// perLif: the in-LIF whose own policy routes are looked up first, so that
// its decisions are its own.
GnrFLKey V4Key(uint32_t instId, uint32_t dst, const GnrLif* perLif) {
  GnrFLKey k{};
  auto* b = reinterpret_cast<uint8_t*>(k.w);
  std::memcpy(b, &instId, 4);
  std::memcpy(b + 12, &dst, 4);
  b[23] = kFLKindV4;
  if (perLif != nullptr) {
    std::memcpy(b + 4, &perLif->type, 4);
    std::memcpy(b + 8, &perLif->lifId, 4);
    b[23] |= kFLKindPerLif;
  }
  return k;
}

// The in-LIF when its policy routes come before the instance's: a
// local-only instance's LIF that has some.
const GnrLif* PolicyLif(const GnrPktCtx* ctx) {
  const GnrLif* in = ctx->inLif;
  return in->policyRoutes != nullptr && in->inst->type == kInstTypeLocal ? in : nullptr;
}

uint16_t RouteGen(const GnrInstance* inst) { return static_cast<uint16_t>(inst->routeGen.load()); }

// Records the decision; neigh (referenced, with its LIF) belongs to the
// entry from here on, and is dropped when none is made.
void GnrCreateRoutingFLE(GnrInstance* inst, uint32_t dst, GnrRouteEntry* rt, GnrArpEntry* neigh,
                         const GnrLif* perLif) {
  GnrFLEntry d{};
  d.key = V4Key(inst->id, dst, perLif);
  rt->refCount.fetch_add(1);
  d.route = rt;
  d.neigh = neigh;
  GnrFLRecord(d, RouteGen(inst));
}

enum class Fast { kMiss, kDone };

enum class Known { kResolved, kTtlStops, kUnknown };

// The slow path's common case in one look under the neighbour lock: the
// TTL step (not for the router's own address), then a resolved neighbour's
// MAC, its probe when ageing and, with keep, its references for the lookup
// cache; *recache when the gateway's next hop does not cache it yet.
// kUnknown: only the TTL step was taken, and resolution goes on.
Known ResolveKnown(hxk_PortID port, GnrPktCtx* ctx, GnrLif* out, uint32_t nhAddr, uint8_t mac[6],
                   GnrArpEntry** keep, const GnrNextHop* gateway, bool* recache) {
  GnrReadLock(out->arpLock);
  GnrArpEntry* e = GnrArpLookup(out, 0, nhAddr);
  // A packet for the router's own address keeps its TTL.
  const bool local = e != nullptr && (e->flags & kArpFlagIface);
  if (!local && TtlExpires(ctx)) {
    // Time exceeded is routed back: not under this lock.
    GnrReadUnlock(out->arpLock);
    StepTtl(ctx);
    return Known::kTtlStops;
  }
  if (!local) StepTtl(ctx);
  if (e == nullptr || !(e->state & kArpValid)) {
    GnrReadUnlock(out->arpLock);
    return Known::kUnknown;
  }
  TakeResolved(port, ctx, out, e, mac, keep);
  *recache = gateway != nullptr && gateway->arp != e;
  GnrReadUnlock(out->arpLock);
  if (local) ctx->flags |= kCtxLocal;
  return Known::kResolved;
}

using Neigh = GnrFLNeigh;

void Transmit(hxk_PortID port, GnrPktCtx* ctx, GnrLif* out, const uint8_t mac[6]);
bool StepTtl(GnrPktCtx* ctx);
bool UrpfStops(GnrPktCtx* ctx, GnrLif* out);

// A packet whose destination the cache knows skips the route lookup.
Fast FastPath(hxk_PortID port, GnrPktCtx* ctx, GnrInstance* inst) {
  GnrFLTable* t = GnrFLTableGet();
  if (t == nullptr) return Fast::kMiss;
  const uint32_t dst = ctx->ip->dst;
  const GnrLif* perLif = PolicyLif(ctx);
  GnrFLEntry* e = GnrFLEntryFind(t, V4Key(inst->id, dst, perLif));
  auto* rt = e != nullptr ? static_cast<GnrRouteEntry*>(e->route) : nullptr;
  const bool blackhole = rt != nullptr && (rt->flags & kRtBlackhole);
  const uint64_t nowSec = GnrCtxNowSec(ctx);
  const auto now = static_cast<uint8_t>(nowSec & 0xff);
  if (e == nullptr || e->state != kFLInTable || !GnrFLFresh(e->stamp, now) || e->gen != RouteGen(inst) ||
      (rt->flags & kRtDeleted) || (!blackhole && GnrRouteSlots(rt) == 0)) {
    if (e != nullptr) GnrFLEntryDelete(t, e);
    GnrFLTablePut(t);
    return Fast::kMiss;
  }
  if (blackhole) {
    e->stamp = now;
    GnrFLTablePut(t);
    if (inst->tun.dpLogLevel > 4)
      GNR_LOG(1, "[0x%x] inLif = %s:FLE Blackholed route to %u.%u.%u.%u", inst->id, ctx->inLif->name, IP4(dst));
    ctx->inLif->counter[kLifBlackholeDrop]++;
    return Fast::kDone;
  }
  GnrNextHop* nh = ChooseNextHop(rt, ctx->ip->src, dst);
  GnrLif* out = nh != nullptr ? nh->lif : nullptr;
  uint8_t mac[6];
  Neigh n = Neigh::kGone;
  if (out != nullptr) {
    GnrReadLock(out->arpLock);
    // The connected destination's own neighbour, or the gateway's.
    GnrArpEntry* a = e->neigh != nullptr ? e->neigh : nh->arp;
    if (a == nullptr) a = GnrArpLookup(out, 0, nh->address.addr);
    n = GnrFLUsableNeigh(out, a, mac, nowSec);
    GnrReadUnlock(out->arpLock);
  }
  if (n == Neigh::kGone) GnrFLEntryDelete(t, e);
  if (n == Neigh::kUsable) e->stamp = now;
  GnrFLTablePut(t);
  if (n != Neigh::kUsable) return Fast::kMiss;
  // Decisions of a LIF's own policy routes are not checked against the way back.
  if ((perLif == nullptr && UrpfStops(ctx, out)) || !StepTtl(ctx)) return Fast::kDone;
  ctx->outLif = out;
  Transmit(port, ctx, out, mac);
  return Fast::kDone;
}

// Strict reverse-path check, where it applies: true when the packet stops.
bool UrpfStops(GnrPktCtx* ctx, GnrLif* out) {
  GnrLif* in = ctx->inLif;
  GnrInstance* inst = in->inst;
  const bool check = !(ctx->flags & kCtxGenerated) && !((in->flags & kLifLink) && in == out);
  if (!check || in->urpfMode != kUrpfStrict || UrpfPasses(inst, in, ctx->ip->src)) return false;
  in->counter[kLifUrpfDrop]++;
  if (inst->tun.dpLogLevel >= 3)
    GNR_LOG(1, "[0x%x:%s:%d] %u.%u.%u.%u -> %u.%u.%u.%u. Dropping pkt due to URPF check failure", inst->id,
            in->name, static_cast<int>(in->type), IP4(ctx->ip->src), IP4(ctx->ip->dst));
  out->counter[kLifTxDrop]++;
  return true;
}

}  // namespace

namespace {

// The LIF counter of each tally slot.
constexpr uint32_t kRxTallied[kRxTallySlots] = {kLifRxPkts,      kLifRxBcastPkts,  kLifRxMcastPkts,
                                                 kLifRxUcastPkts, kLifRxUcastBytes, kLifIpRx};

// Counted on the run's tally while the in-LIF stays locked, else at once.
void CountRx(GnrPktCtx* ctx, GnrRxTallySlot slot, uint64_t n) {
  if (ctx->lifLocked)
    ctx->rxTally.n[slot] += n;
  else
    ctx->inLif->counter[kRxTallied[slot]] += n;
}

}  // namespace

void GnrCountLifRx(GnrPktCtx* ctx) {
  CountRx(ctx, kRxTallyPkts, 1);
  if (ctx->flags & kCtxBroadcast) {
    CountRx(ctx, kRxTallyBcast, 1);
  } else if (ctx->flags & kCtxMulticast) {
    CountRx(ctx, kRxTallyMcast, 1);
  } else {
    CountRx(ctx, kRxTallyUcast, 1);
    CountRx(ctx, kRxTallyUcastBytes, ctx->mappedLen);
  }
  ctx->inLif->lastRx.store(GnrCtxNowSec(ctx), std::memory_order_relaxed);
}

void GnrCountLifIpRx(GnrPktCtx* ctx) { CountRx(ctx, kRxTallyIpRx, 1); }

void GnrFlushLifRx(GnrPktCtx* ctx) {
  for (uint32_t i = 0; i < kRxTallySlots; ++i) {
    if (ctx->rxTally.n[i] != 0) ctx->inLif->counter[kRxTallied[i]] += ctx->rxTally.n[i];
    ctx->rxTally.n[i] = 0;
  }
}

void GnrHoldPkt(GnrInstance* inst, GnrLif* out, GnrArpEntry* e, hxk_Pkt* pkt, uint32_t dropCounter) {
  hxk_Pkt* dup = nullptr;
  if (hxk_PktDup(pkt, &dup) != HXK_OK) {
    out->counter[kLifTxDrop]++;
    return;
  }
  hxk_PktSrcPortIDSet(dup, 0);
  GnrSpLock(e->lock);
  if (e->holdQ == nullptr) {
    GnrSpUnlock(e->lock);
    hxk_PktRelease(dup);
    return;
  }
  if (inst->heldPkts.fetch_add(1) >= inst->tun.maxArpHoldPkts) {
    inst->heldPkts.fetch_sub(1);
    out->counter[dropCounter]++;
    hxk_Pkt* oldest = hxk_PktListPopFirstPkt(e->holdQ);
    if (oldest == nullptr) {
      GnrSpUnlock(e->lock);
      hxk_PktRelease(dup);
      return;
    }
    hxk_PktRelease(oldest);
  }
  hxk_PktListAppendPkt(e->holdQ, dup);
  GnrSpUnlock(e->lock);
}

// A packet the router may write: a shared buffer is copied first, and a
// packet from an uplink loses its source port.
hxk_Pkt* GnrWritablePkt(GnrPktCtx* ctx, GnrLif* out, uint32_t headerEnd) {
  hxk_Pkt* pkt = ctx->pkt;
  if (ctx->flags & kCtxCrossPortset) {
    hxk_Pkt* dup = nullptr;
    HXK_ReturnStatus st = hxk_PktDup(pkt, &dup);
    if (st != HXK_OK) {
      GNR_LOGST(2, st, "CP:Cross portset hxk_PktDup() failed, dropping ... status: %s", St(st));
      out->counter[kLifTxErr]++;
      return nullptr;
    }
    hxk_PktSrcPortIDSet(dup, 0);
    ctx->flags |= kCtxDupMade;
    return dup;
  }
  if (hxk_PktIsBufDescWritable(pkt)) {
    if (ctx->flags & kCtxFromUplink) hxk_PktSrcPortIDSet(pkt, 0);
    return pkt;
  }
  hxk_Pkt* copy = nullptr;
  const uint32_t headroom = std::max(hxk_PktGetHeadroomLen(pkt), kMinHeadroom);
  if (hxk_PktPartialCopyWithHeadroom(pkt, headerEnd, headroom, &copy) != HXK_OK) {
    out->counter[kLifTxErr]++;
    return nullptr;
  }
  ctx->flags |= kCtxDupMade;
  return copy;
}

void GnrTransmitRouted(hxk_PortID port, GnrPktCtx* ctx, hxk_Pkt* pkt, GnrLif* out, const uint8_t mac[6],
                       uint32_t fwdCounter) {
  const bool copied = pkt != ctx->pkt;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  uint8_t oldSrc[6];
  std::memcpy(oldSrc, eth->src, 6);
  std::memcpy(eth->dst, mac, 6);
  std::memcpy(eth->src, out->mac, 6);
  GnrAddRouteFastPathActions(ctx, pkt, out, kFwdUnicast);
  uint64_t tx = GnrLifTxAttr(out);
  if (out->flags & kLifLink) tx |= kTxToRouterPort;
  if (ozn_PktAttrSet(pkt, kGnrTxAttr, tx) != HXK_OK) {
    out->counter[kLifTxErr]++;
    if (copied) hxk_PktRelease(pkt);
    return;
  }
  const bool foreign = hxk_PktSrcPortIDGet(pkt) != port && !copied && !(ctx->flags & kCtxGenerated);
  // The dispatch queue injects by source port, and 0 (an uplink's packet,
  // cleared above) names no port that is sending.
  if (copied || (ctx->flags & kCtxGenerated) || hxk_PktSrcPortIDGet(pkt) == 0) hxk_PktSrcPortIDSet(pkt, port);
  if (foreign) {
    uint64_t macVlan = hxk_PktVlanIDGet(pkt);
    for (int i = 0; i < 6; ++i) macVlan |= static_cast<uint64_t>(oldSrc[i]) << (8 * (i + 2));
    ozn_PktAttrSet(pkt, kOrigMacVlanAttr, macVlan);
  }
  out->counter[fwdCounter]++;
  GnrInstance* inst = out->inst;
  if (inst->resPoolTag < 0xffff) hxk_PktResPoolTagSet(pkt, inst->resPoolTag);
  GnrEtherOutputToQueue(pkt, out, GnrDetermineTxDispatchQueue(ctx), kFwdUnicast);
  if (!copied) ctx->flags |= kCtxHandedOn;
}

HXK_ReturnStatus GnrRoutePkt(hxk_PortID port, GnrPktCtx* ctx) {
  GnrLif* in = ctx->inLif;
  GnrInstance* inst = in->inst;
  const uint32_t dst = ctx->ip->dst, src = ctx->ip->src;
  const bool useFLE = inst->tun.enableFLE == 1;
  if (useFLE && FastPath(port, ctx, inst) == Fast::kDone) return HXK_OK;
  const GnrLif* perLif = PolicyLif(ctx);
  GnrRouteEntry* rt = perLif != nullptr ? GnrRouteLookup(dst, 32, perLif->policyRoutes) : nullptr;
  const bool byPolicy = rt != nullptr;
  if (rt == nullptr && inst->routeTable != nullptr) rt = GnrRouteLookup(dst, 32, inst->routeTable);
  if (rt == nullptr) {
    if (ctx->flags & kCtxTraceflow) {
      GnrReportTFLDrop(ctx->pkt, in, kTfDropNoRoute);
      return HXK_NOT_FOUND;
    }
    if (inst->tun.dpLogLevel > 2) GNR_LOG(1, "[0x%x] inLif = %s: No route to %u.%u.%u.%u", inst->id, in->name, IP4(dst));
    if (!(ctx->flags & kCtxGenerated)) GnrIcmpSendPkt(in, ctx->pkt, kIcmpUnreach, 0);
    in->counter[kLifNoRouteDrop]++;
    return HXK_NOT_FOUND;
  }
  if (rt->flags & kRtBlackhole) {
    if (inst->tun.dpLogLevel > 4)
      GNR_LOG(1, "[0x%x] inLif = %s: Blackholed route to %u.%u.%u.%u", inst->id, in->name, IP4(dst));
    in->counter[kLifBlackholeDrop]++;
    if (useFLE) GnrCreateRoutingFLE(inst, dst, rt, nullptr, perLif);
    return HXK_NOT_FOUND;
  }
  GnrNextHop* nh = ChooseNextHop(rt, src, dst);
  if (nh == nullptr || nh->lif == nullptr) return HXK_NOT_FOUND;
  GnrLif* out = nh->lif;
  const uint32_t nhAddr = (rt->flags & kRtConnected) ? dst : nh->address.addr;
  if (!byPolicy && UrpfStops(ctx, out)) return HXK_NOT_FOUND;
  uint8_t mac[6];
  GnrArpEntry* neigh = nullptr;
  const bool connected = (rt->flags & kRtConnected) != 0;
  GnrArpEntry** keep = useFLE && connected ? &neigh : nullptr;
  bool recache = !connected;
  const Known known = ResolveKnown(port, ctx, out, nhAddr, mac, keep, connected ? nullptr : nh, &recache);
  if (known == Known::kTtlStops) return HXK_NOT_FOUND;
  if (known == Known::kUnknown) {
    const HXK_ReturnStatus st = Resolve(port, ctx, out, nhAddr, mac, keep);
    if (st != HXK_OK) {
      out->counter[kLifTxDrop]++;
      return st;
    }
  }
  ctx->outLif = out;
  if (ctx->flags & kCtxLocal) return HXK_OK;
  if (recache) GnrNextHopCache(nh, nhAddr);
  if (useFLE) GnrCreateRoutingFLE(inst, dst, rt, neigh, perLif);
  Transmit(port, ctx, out, mac);
  return HXK_OK;
}

void GnrEtherInput(hxk_PortID port, GnrConnection* conn, GnrPktCtx* ctx) {
  // A frame of a bridged segment that the bridge took is not the router's.
  // The bridge finds its LIF under the hash lock, which ranks before the
  // instance lock a run keeps across its frames.
  if (!(ctx->flags & (kCtxNoBridge | kCtxGenerated)) && GnrBridgingConfigured()) {
    GnrUnlockPktLif(ctx);
    if (BridgeForwardOnePkt(port, ctx) == 0) {
      ctx->flags |= kCtxHandedOn;
      return;
    }
  }
  const uint64_t mode = gnrglobalCfg.l3ForwardingMode;
  const bool v4 = mode == 1 || mode == 2;
  if (v4 && ctx->etherType == htons(kEthTypeArp)) {
    GnrArpInput(port, ctx, conn);
    return;
  }
  if ((mode == 2 || mode == 3) && ctx->etherType == htons(kEthTypeIpv6)) {
    GnrIpInputv6(port, conn, ctx);
    return;
  }
  if (v4 && ctx->etherType == htons(kEthTypeIpv4) && (ctx->flags & kCtxMulticast) &&
      GnrMcastIpInput(port, ctx, conn) != 0)
    return;
  if (!v4 || ctx->etherType != htons(kEthTypeIpv4) || (ctx->flags & kCtxMulticast)) {
    conn->rxUnhandled.fetch_add(1);
    return;
  }
  if (ctx->mappedLen < ctx->l3Off + kIpHdrLen) {
    conn->rxErrors.fetch_add(1);
    return;
  }
  ctx->ip = reinterpret_cast<GnrIpHdr*>(ctx->frame + ctx->l3Off);
  const uint32_t hl = GnrIpHdrLen(ctx->ip);
  if ((ctx->ip->verIhl >> 4) != 4 || hl < kIpHdrLen || ctx->ip->ttl == 0 || ctx->mappedLen < ctx->l3Off + hl) {
    conn->rxErrors.fetch_add(1);
    return;
  }
  ctx->l4Off = static_cast<uint16_t>(ctx->l3Off + hl);
  if (GnrLockPktLifByPortset(ctx) != 0) {
    conn->rxUnhandled.fetch_add(1);
    return;
  }
  GnrCountLifRx(ctx);
  GnrCountLifIpRx(ctx);
  if (std::memcmp(ctx->eth->dst, ctx->inLif->mac, 6) == 0) {
    ctx->flags |= kCtxToLifMac;
    if ((ctx->flags & kCtxTraceflow) && GnrReportTF(ctx->pkt, ctx->inLif, kTfDirReceived) != HXK_OK) return;
    GnrRoutePkt(port, ctx);
    if (ctx->flags & kCtxLocal) GnrConsumePkt(port, ctx);
    return;
  }
  if ((ctx->flags & kCtxBroadcast) && (ctx->inLif->flags & kLifDhcpRelay) && ctx->ip->proto == kIpProtoUdp) {
    GnrConsumeDhcp(port, ctx);
    return;
  }
  conn->rxUnhandled.fetch_add(1);
}

HXK_ReturnStatus GnrGeneratedCtx(GnrLif* lif, hxk_Pkt* pkt, uint16_t etherType, GnrPktCtx* ctx) {
  HXK_ReturnStatus st = hxk_PktPullHeadroom(pkt, kEthHdrLen);
  if (st != HXK_OK) {
    hxk_PktRelease(pkt);
    return st;
  }
  *ctx = GnrPktCtx{};
  ctx->pkt = pkt;
  ctx->frame = hxk_PktFrameMappedPointerGet(pkt);
  ctx->mappedLen = hxk_PktFrameMappedLenGet(pkt);
  ctx->eth = reinterpret_cast<GnrEthHdr*>(ctx->frame);
  ctx->eth->type = htons(etherType);
  ctx->etherType = htons(etherType);
  ctx->l3Off = kEthHdrLen;
  ctx->flags = kCtxGenerated | kCtxDupMade;
  ctx->inLif = lif;
  return HXK_OK;
}

HXK_ReturnStatus GnrIPSendRaw(GnrLif* lif, hxk_Pkt* pkt) {
  GnrPktCtx ctx;
  HXK_ReturnStatus st = GnrGeneratedCtx(lif, pkt, kEthTypeIpv4, &ctx);
  if (st != HXK_OK) return st;
  ctx.ip = reinterpret_cast<GnrIpHdr*>(ctx.frame + kEthHdrLen);
  ctx.l4Off = static_cast<uint16_t>(kEthHdrLen + GnrIpHdrLen(ctx.ip));
  GnrInstance* inst = lif->inst;
  GnrRouteEntry* rt = inst->routeTable != nullptr ? GnrRouteLookup(ctx.ip->dst, 32, inst->routeTable) : nullptr;
  const GnrNextHop* nh = rt != nullptr && !(rt->flags & kRtBlackhole) ? ChooseNextHop(rt, 0, ctx.ip->dst) : nullptr;
  if (nh == nullptr || nh->lif == nullptr) {
    lif->counter[rt == nullptr ? kLifNoRouteDrop : kLifBlackholeDrop]++;
    hxk_PktRelease(pkt);
    return HXK_FAILURE;
  }
  ctx.ip->src = nh->lif->addr;
  // Routing's decrement leaves the TTL the message was built with.
  if (ctx.ip->ttl == 0xff)
    ctx.flags |= kCtxKeepTtl;
  else
    ctx.ip->ttl++;
  FC_FastpathActionDoNotCache(pkt, "GNR Self Generated Packet");
  st = GnrRoutePkt(lif->conn != nullptr ? lif->conn->portId : 0, &ctx);
  if (!(ctx.flags & kCtxHandedOn)) hxk_PktRelease(pkt);
  return st;
}
