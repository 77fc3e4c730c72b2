// ARP on the packet path: requests, replies and gratuitous ARPs the router
// sends, the ARP packets it receives, and resolution, which sends on the
// packets held while the neighbour was unknown.
#include "gnr_di.h"
#include "gnr_nd.h"
#include "gnr_pkt.h"
#include "ozn_fc.h"

// Builds and sends the router's ARP frames and turns received ones into changes of a LIF's
// neighbour entries. A received packet is checked, matched to its LIF and sorted by its addresses
// and operation; replies and gratuitous ARPs that qualify end in GnrProcessArpResponse. That
// records the MAC and port, sets the ageing timer, then answers those waiting and sends the held
// packets, so the entry must be filled in first. Entry changes on the receive path run under the
// LIF's ARP lock held for writing. The two counters here let the first 20 requests and resolutions
// be logged at any log level.
int32_t logArpRequest = 20, logArpResolved = 20;

namespace {

// A LIF with this flag sends its requests as if localOnly had been passed, and its gratuitous ARPs
// with kTxNoUplink.
constexpr uint32_t kLifLocalArp = 0x40000;
// Seconds. An entry confirmed at 0 is first probed by a packet at 181; if that probe goes
// unanswered, the next can follow at 212, and the entry expires at 600.
constexpr uint32_t kConfirmedSec = 180, kProbedSec = 30, kResolvedAgeSec = 600;
// An Ethernet header of 14 bytes plus an IPv4 ARP header of 28.
constexpr uint32_t kArpMinMapped = 42;
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kZeroMac[6] = {};

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// Prints the bytes in memory order, which suits addresses kept in network order. The argument must
// be an lvalue, since its address is taken, and it is evaluated four times.
#define IP4(a) reinterpret_cast<const uint8_t*>(&(a))[0], reinterpret_cast<const uint8_t*>(&(a))[1], \
               reinterpret_cast<const uint8_t*>(&(a))[2], reinterpret_cast<const uint8_t*>(&(a))[3]

hxk_PortID PortOf(const GnrLif* lif) { return lif->conn != nullptr ? lif->conn->portId : 0; }

// Whether mac may resolve a neighbour of the LIF: never the router's own.
bool UsableMac(const GnrLif* lif, const uint8_t* mac) {
  // The low bit of the first byte marks group addresses: 01 is refused, 02 passes. An entry
  // holding one of the router's own MACs would make it send the neighbour's packets to itself.
  return std::memcmp(mac, kZeroMac, 6) != 0 && !(mac[0] & 1) && std::memcmp(mac, lif->mac, 6) != 0 &&
         std::memcmp(mac, lif->inst->creationMac, 6) != 0;
}

// ctx may be null, as for timer retries and gratuitous ARPs. The attribute has to be set before
// the packet is queued; callers do not touch the packet afterwards.
void Send(GnrLif* lif, hxk_Pkt* pkt, uint64_t txAttr, GnrPktCtx* ctx) {
  ozn_PktAttrSet(pkt, kGnrTxAttr, txAttr);
  GnrEtherOutputToQueue(pkt, lif, GnrDetermineTxDispatchQueue(ctx), 0);
}

// Sends each held packet on to the entry's MAC. The caller holds the ARP
// lock for writing.
void DrainHeld(GnrArpEntry* e, GnrDispatchQueue* q) {
  GnrLif* lif = e->lif;
  hxk_PktList held;
  hxk_PktListInit(&held);
  GnrSpLock(e->lock);
  // The held packets are taken onto a local list under the entry's spin lock, so that the output
  // below runs without it.
  if (e->holdQ != nullptr) hxk_PktListAppend(&held, e->holdQ);
  GnrSpUnlock(e->lock);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&held)) {
    // The instance counts held packets; each one leaving a hold queue must be subtracted once, as
    // the timer's give-up path also does.
    lif->inst->heldPkts.fetch_sub(1);
    auto* eth = reinterpret_cast<GnrEthHdr*>(hxk_PktFrameMappedPointerGet(p));
    std::memcpy(eth->dst, e->mac, 6);
    std::memcpy(eth->src, lif->mac, 6);
    ozn_PktAttrSet(p, kGnrTxAttr, GnrLifTxAttr(lif));
    FC_FastpathActionDoNotCache(p, "GNR Drain Pkt on ARP response");
    // IPv4 needs its header checksum filled in before the packet leaves; the IPv6 header has none.
    if (e->family != kArpFamilyV6) GnrIpSetChecksum(reinterpret_cast<GnrIpHdr*>(eth + 1));
    hxk_PktSrcPortIDSet(p, PortOf(lif));
    lif->counter[e->family == kArpFamilyV6 ? kLifIpv6Fwd : kLifIpFwd]++;
    GnrEtherOutputToQueue(p, lif, q, 0);
  }
}

void LogResolved(const GnrArpEntry* e) {
  const GnrLif* lif = e->lif;
  const GnrInstance* inst = lif->inst;
  const uint8_t* m = e->mac;
  const bool v6 = e->family == kArpFamilyV6;
  char a[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, e->addr, a, sizeof a);
  // Once the 20 unconditional lines are used up, only log level 3 or higher still reports
  // resolutions.
  if (logArpResolved > 0) {
    logArpResolved--;
    GNR_LOG(1,
            "%s:[I:0x%x,L:%s,LT:%d] %s resolved: %s -> %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx from port %u, "
            "state 0x%x",
            v6 ? "ND" : "ARP", inst->id, lif->name, static_cast<int>(lif->type), v6 ? "ND" : "Arp", a, m[0], m[1],
            m[2], m[3], m[4], m[5], e->port, e->state);
  } else if (inst->tun.dpLogLevel >= 3) {
    GNR_LOG(1, "[0x%x:%s:%d] %s resolved: %s -> %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx from port %u, state 0x%x",
            inst->id, lif->name, static_cast<int>(lif->type), v6 ? "ND" : "Arp", a, m[0], m[1], m[2], m[3], m[4],
            m[5], e->port, e->state);
  }
}

// Answers a request for one of the LIF's addresses. The in-LIF is locked.
void AnswerRequest(hxk_PortID port, GnrPktCtx* ctx, const GnrArpHdr* arp) {
  GnrLif* lif = ctx->inLif;
  GnrInstance* inst = lif->inst;
  const uint32_t target = arp->tpa;
  // Besides the LIF's own address, addresses with a proxy entry on the LIF are answered for, also
  // with the LIF's MAC.
  if (target != lif->addr && !GnrProxyArpExists(lif, 2, reinterpret_cast<const uint8_t*>(&target))) return;
  // A request that came through the uplink is left to the designated instance, so that the hosts
  // sharing the LIF do not all answer it.
  if ((ctx->flags & kCtxFromUplink) && !lif->designated) return;
  if (inst->tun.dpLogLevel >= 3)
    GNR_LOG(1, "[0x%x:%s:%d] ARP request for LIF IP %u.%u.%u.%u", inst->id, lif->name, static_cast<int>(lif->type),
            IP4(target));
  GnrSendArpReply(port, ctx, lif->mac);
}

void TakeReply(hxk_PortID port, GnrPktCtx* ctx, const GnrArpHdr* arp) {
  GnrLif* lif = ctx->inLif;
  GnrInstance* inst = lif->inst;
  GnrWriteLock(lif->arpLock);
  GnrArpEntry* e = GnrArpLookup(lif, 0, arp->spa);
  // Only an entry still being resolved or with a probe outstanding takes a reply. The first
  // accepted reply clears that state, so a duplicate changes nothing; static and interface entries
  // are never changed here.
  const bool wanted = e != nullptr && !(e->state & kArpStatic) && (e->state & (kArpIncomplete | kArpProbe)) &&
                      !(e->flags & kArpFlagIface);
  if (wanted && UsableMac(lif, arp->sha)) {
    GnrProcessArpResponse(port, ctx, e, arp->sha);
  } else if (inst->tun.dpLogLevel >= 3) {
    const uint8_t* m = arp->sha;
    GNR_LOG(1,
            "[0x%x:%s:%d] Got unwanted/dup ARP response for %u.%u.%u.%u from "
            "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx. State=0x%x, Flags=0x%x",
            inst->id, lif->name, static_cast<int>(lif->type), IP4(arp->spa), m[0], m[1], m[2], m[3], m[4], m[5],
            e != nullptr ? e->state : 0, e != nullptr ? e->flags : 0);
  }
  GnrWriteUnlock(lif->arpLock);
}

// A gratuitous ARP moves a known neighbour to its new MAC.
void TakeGratuitous(hxk_PortID port, GnrPktCtx* ctx, const GnrArpHdr* arp) {
  GnrLif* lif = ctx->inLif;
  lif->counter[kLifGarp]++;
  // An announcement of the LIF's own address describes no neighbour. The counter above has already
  // counted it, even when support is off.
  if (!lif->inst->tun.garpSupport || arp->spa == lif->addr) return;
  GnrWriteLock(lif->arpLock);
  GnrArpEntry* e = GnrArpLookup(lif, 0, arp->spa);
  // An unknown sender gets no new entry, and an unchanged MAC is ignored without renewing the
  // entry's age.
  if (e != nullptr && !(e->state & kArpStatic) && !(e->flags & kArpFlagIface) &&
      std::memcmp(e->mac, arp->sha, 6) != 0 && UsableMac(lif, arp->sha))
    GnrProcessArpResponse(port, ctx, e, arp->sha);
  GnrWriteUnlock(lif->arpLock);
}

}  // namespace

// Returns null when allocation fails or too little is mapped; otherwise the packet belongs to the
// caller. sender and target are in network order and are copied as they are.
hxk_Pkt* GnrAllocArpPkt(hxk_PortID src, bool request, const uint8_t srcMac[6], const uint8_t dstMac[6],
                        uint32_t sender, uint32_t target) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = hxk_PktAlloc(kArpFrameLen, &pkt);
  if (st != HXK_OK) return nullptr;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  if (hxk_PktFrameMappedLenGet(pkt) < kArpMinMapped) {
    GNR_LOGST(2, HXK_FAILURE, "CP:Map failed: ethHdr = %p arp = %p status: %s", static_cast<void*>(f),
              static_cast<void*>(f + kEthHdrLen), St(HXK_FAILURE));
    hxk_PktRelease(pkt);
    return nullptr;
  }
  std::memset(f, 0, kArpFrameLen);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  std::memcpy(eth->dst, dstMac, 6);
  std::memcpy(eth->src, srcMac, 6);
  eth->type = htons(kEthTypeArp);
  auto* arp = reinterpret_cast<GnrArpHdr*>(f + kEthHdrLen);
  arp->htype = htons(1);
  arp->ptype = htons(kEthTypeIpv4);
  arp->hlen = 6;
  arp->plen = 4;
  arp->op = htons(request ? kArpOpRequest : kArpOpReply);
  std::memcpy(arp->sha, srcMac, 6);
  // A broadcast request does not know the target's MAC yet, so that field is zero; a unicast probe
  // carries the MAC it is checking.
  std::memcpy(arp->tha, std::memcmp(dstMac, kBroadcast, 6) == 0 ? kZeroMac : dstMac, 6);
  arp->spa = sender;
  arp->tpa = target;
  hxk_PktSrcPortIDSet(pkt, src);
  return pkt;
}

// With unicast the request goes to e->mac, so the entry must already be resolved. The ARP relay
// relies on a failure status to take its requester's record off again.
HXK_ReturnStatus GnrSendArpRequest(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif, GnrArpEntry* e, bool localOnly,
                                   bool unicast) {
  GnrInstance* inst = lif->inst;
  uint32_t target = 0;
  std::memcpy(&target, e->addr, 4);
  // The designated instance asks for the whole VLAN, so a request confined to this host is
  // refused. The LIF flag is applied only after this test and so never causes the refusal.
  if (lif->type == kLifTypeVlan && lif->designated && localOnly) {
    if (inst->tun.dpLogLevel >= 3)
      GNR_LOG(1, "[0x%x:%s:%d] Sending invalid ARP request %u.%u.%u.%u", inst->id, lif->name,
              static_cast<int>(lif->type), IP4(target));
    return HXK_NOT_FOUND;
  }
  if (lif->flags & kLifLocalArp) localOnly = true;
  hxk_Pkt* pkt = GnrAllocArpPkt(port, true, lif->mac, unicast ? e->mac : kBroadcast, lif->addr, target);
  if (pkt == nullptr) {
    lif->counter[kLifAllocFail]++;
    return HXK_NO_MEMORY;
  }
  if (logArpRequest > 0) {
    logArpRequest--;
    GNR_LOG(1, "ARP:[I:0x%x,L:%s,LT:%d] Sending ARP Req for %u.%u.%u.%u, localOnly=%d", inst->id, lif->name,
            static_cast<int>(lif->type), IP4(target), localOnly ? 1 : 0);
  } else if (inst->tun.dpLogLevel >= 3) {
    GNR_LOG(1, "[0x%x:%s:%d] Sending ARP Req for %u.%u.%u.%u, localOnly=%d", inst->id, lif->name,
            static_cast<int>(lif->type), IP4(target), localOnly ? 1 : 0);
  }
  lif->counter[unicast ? kLifArpProbeTx : kLifArpReqTx]++;
  uint64_t tx = GnrTxAttrValue(kTxRewriteSrc, inst->creationMac);
  if (lif->type == kLifTypeVlan && !lif->designated) {
    // The host that acts for the VLAN resolves the address for this one.
    if (lif->diAddr != 0) GnrDISendNbrRequest(e);
    tx = kTxNoUplink;
  } else if (lif->type == kLifTypeOverlay && localOnly) {
    tx = kTxNoUplink;
    uint64_t overlay = 0;
    // A packet without the attribute gets a default value. The low bit is set either way and the
    // other bits are kept: 0x10 becomes 0x11.
    if (ozn_PktAttrGet(pkt, kVxlanAttr, &overlay) != HXK_OK) overlay = 0x1FC00001;
    ozn_PktAttrSet(pkt, kVxlanAttr, overlay | 1);
  }
  Send(lif, pkt, tx, ctx);
  return HXK_OK;
}

// The neighbour tables' retry: no receive run, the LIF's own port.
HXK_ReturnStatus GnrArpSendRequest(GnrLif* lif, GnrArpEntry* e, uint8_t localOnly) {
  // No receive context, and always a broadcast, since the last argument is false.
  return GnrSendArpRequest(PortOf(lif), nullptr, lif, e, localOnly != 0, false);
}

void GnrSendGARPRequest(hxk_PortID port, GnrLif* lif, uint32_t addr, uint8_t localOnly) {
  if (lif->flags & kLifLink) return;
  // Zero stands for the LIF's own address, as port zero below stands for its own port. Sender and
  // target are the same address, which is what makes the ARP gratuitous.
  if (addr == 0) addr = lif->addr;
  hxk_Pkt* pkt = GnrAllocArpPkt(port != 0 ? port : PortOf(lif), true, lif->mac, kBroadcast, addr, addr);
  if (pkt == nullptr) {
    lif->counter[kLifAllocFail]++;
    return;
  }
  // The same counter also counts gratuitous ARPs received.
  lif->counter[kLifGarp]++;
  const bool local = localOnly || (lif->flags & kLifLocalArp);
  Send(lif, pkt, local ? kTxNoUplink : GnrTxAttrValue(kTxRewriteSrc, lif->inst->creationMac), nullptr);
}

HXK_ReturnStatus GnrSendArpReply(hxk_PortID port, GnrPktCtx* ctx, const uint8_t mac[6]) {
  GnrLif* lif = ctx->inLif;
  const auto* req = reinterpret_cast<const GnrArpHdr*>(ctx->frame + ctx->l3Off);
  // The request's fields change places: if A asked for B, the reply names B as sender and A as
  // target and goes to A's MAC. The frame in ctx must still be mapped.
  hxk_Pkt* pkt = GnrAllocArpPkt(port, false, mac, req->sha, req->tpa, req->spa);
  if (pkt == nullptr) {
    lif->counter[kLifAllocFail]++;
    return HXK_NO_MEMORY;
  }
  lif->counter[kLifArpReplyTx]++;
  Send(lif, pkt, lif->designated ? GnrTxAttrValue(kTxRewriteSrc, lif->inst->creationMac) : kTxNoUplink, ctx);
  return HXK_OK;
}

HXK_ReturnStatus GnrCheckAndSendNeighProbe(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif, GnrArpEntry* e) {
  if (e == nullptr || !(e->state & kArpValid)) return HXK_NOT_FOUND;
  // A static neighbour is never probed: no clock read for each packet to it.
  if (e->state & kArpStatic) return HXK_OK;
  const uint64_t now = GnrNowSec();
  // Either window is enough to skip the probe, so steady traffic to an old entry sends at most one
  // about every half minute.
  if (now - e->resolvedAt <= kConfirmedSec || now - e->lastProbe <= kProbedSec) return HXK_OK;
  HXK_ReturnStatus st = GnrSendArpRequest(port, ctx, lif, e, false, true);
  // lastProbe moves only when the request was sent, so after a failure the next packet tries
  // again. kArpProbe is what lets TakeReply accept the answer.
  if (st == HXK_OK) {
    e->state |= kArpProbe;
    e->lastProbe = now;
  }
  return st;
}

// Serves IPv4 and IPv6 entries alike. Callers here hold the LIF's ARP lock for writing and have
// already checked the MAC.
void GnrProcessArpResponse(hxk_PortID src, GnrPktCtx* ctx, GnrArpEntry* e, const uint8_t mac[6]) {
  int uplink = 0;
  // Port zero, or a port whose kind cannot be read, counts as not local; the relay answers other
  // hosts only for local neighbours.
  if (src != 0 && hxk_PortIsUplink(src, &uplink) == HXK_OK && !uplink)
    e->flags |= kArpLocal;
  else
    e->flags &= ~kArpLocal;
  GnrInstance* inst = e->lif->inst;
  const bool wasResolved = (e->state & kArpValid) != 0;
  const uint64_t now = GnrNowSec();
  if (wasResolved) {
    // Only an answered probe renews resolvedAt. A gratuitous ARP with no probe outstanding changes
    // the MAC but leaves the old confirmation time, so the neighbour is still probed when due.
    if (e->state & kArpProbe) {
      e->state &= ~kArpProbe;
      e->resolvedAt = now;
    }
    // Flows cached for the old MAC would go on sending there. A first resolution replaces no MAC
    // and needs no flush.
    if (std::memcmp(e->mac, mac, 6) != 0) FC_InvalidateFlows(1, inst->id);
  } else {
    e->state = static_cast<uint16_t>((e->state | kArpValid) & ~(kArpIncomplete | kArpProbe));
    e->resolvedAt = now;
  }
  // Must come before the answers and the drain below, which read the MAC and port from the entry.
  std::memcpy(e->mac, mac, 6);
  e->port = src;
  e->lastProbe = 0;
  LogResolved(e);
  if (!(e->state & kArpStatic)) {
    // A resolved entry keeps its timer and only has it pushed back to the full ageing time.
    if (wasResolved && e->timer != nullptr) {
      GnrTimerRefresh(e->timer, kResolvedAgeSec);
    } else {
      // The retry timer gives way to the ageing one.
      if (e->timer != nullptr) GnrArpCancelTimer(e);
      GnrCreateArpTimer(e, kResolvedAgeSec, kArpTimerExpiry, inst);
    }
  }
  GnrDispatchQueue* q = GnrDetermineTxDispatchQueue(ctx);
  if (e->family == kArpFamilyV6)
    GnrNdpProxyAnswerAll(e, q);
  else
    GnrArpRelayAnswerAll(e, q);
  DrainHeld(e, q);
  if (e->family != kArpFamilyV6) GnrDIAnswerWaiters(e);
}

HXK_ReturnStatus GnrArpInput(hxk_PortID port, GnrPktCtx* ctx, GnrConnection* conn) {
  // Nothing of the header may be read before this check, since only mappedLen bytes can be
  // accessed.
  if (ctx->mappedLen < ctx->l3Off + kArpHdrLen) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Too small packet mapped length status: %s", St(HXK_BAD_PARAM));
    conn->rxErrors.fetch_add(1);
    return HXK_BAD_PARAM;
  }
  const auto* arp = reinterpret_cast<const GnrArpHdr*>(ctx->frame + ctx->l3Off);
  if (arp->htype != htons(1) || arp->ptype != htons(kEthTypeIpv4) || arp->hlen != 6 || arp->plen != 4) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Malformed pkt status: %s", St(HXK_BAD_PARAM));
    conn->rxErrors.fetch_add(1);
    return HXK_BAD_PARAM;
  }
  const uint16_t op = ntohs(arp->op);
  const bool probe = arp->spa == 0;
  // A sender address of zero marks an address probe. It must be a request, carry a sender MAC and
  // come from this host's side; otherwise it is counted and dropped with HXK_OK.
  if (probe && (op != kArpOpRequest || std::memcmp(arp->sha, kZeroMac, 6) == 0 || (ctx->flags & kCtxFromUplink))) {
    conn->rxUnhandled.fetch_add(1);
    return HXK_OK;
  }
  // ctx->inLif is usable only after this succeeds; a packet that matches no LIF is counted as
  // unhandled.
  if (GnrLockPktLifByPortset(ctx) != 0) {
    conn->rxUnhandled.fetch_add(1);
    return HXK_OK;
  }
  GnrLif* lif = ctx->inLif;
  GnrInstance* inst = lif->inst;
  lif->counter[kLifRxPkts]++;
  lif->lastRx.store(GnrNowSec(), std::memory_order_relaxed);
  if (probe) {
    if (arp->tpa == lif->addr) {
      if (inst->tun.dpLogLevel >= 3)
        GNR_LOG(1, "[0x%x:%s:%d] ARP DAD probing request for LIF IP %u.%u.%u.%u", inst->id, lif->name,
                static_cast<int>(lif->type), IP4(arp->tpa));
      // Someone is testing whether the LIF's address is free. A gratuitous ARP, kept off the
      // uplink, tells them it is taken.
      GnrSendGARPRequest(port, lif, lif->addr, 1);
    }
    return HXK_OK;
  }
  // Tested before the operation, so gratuitous requests and gratuitous replies take the same path.
  if (arp->spa == arp->tpa) {
    TakeGratuitous(port, ctx, arp);
    return HXK_OK;
  }
  // In this mode the LIF's MAC is given for whatever address is asked, with no look at the LIF's
  // own address or its proxy entries.
  if (ctx->flags & kCtxProxyArpMode) {
    lif->counter[kLifArpReqRx]++;
    return GnrSendArpReply(port, ctx, lif->mac);
  }
  if (op == kArpOpRequest) {
    lif->counter[kLifArpReqRx]++;
    // Another host's router asking through the uplink for a neighbour here.
    if (arp->spa == lif->addr && arp->tpa != lif->addr && (ctx->flags & kCtxRxAttr) &&
        GnrRxAttrKind(ctx->rxAttr) == kRxKindOwnAddress)
      GnrArpRelayInput(ctx, arp);
    else
      AnswerRequest(port, ctx, arp);
  } else if (op == kArpOpReply) {
    lif->counter[kLifArpReplyRx]++;
    TakeReply(port, ctx, arp);
  }
  // Other operations end here too, counted only as received packets.
  return HXK_OK;
}
