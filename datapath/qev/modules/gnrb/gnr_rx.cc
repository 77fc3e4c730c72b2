// Receive on the router port: each packet is parsed into the context that
// forwarding reads, and its LIF is found and read-locked. Consecutive
// packets of one network keep their LIF's instance lock, since taking it
// again for each would cost the lookup and the lock per packet.
#include "gnr_pkt.h"

namespace {

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool IsBroadcast(const uint8_t* mac) {
  static const uint8_t kAll[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return std::memcmp(mac, kAll, 6) == 0;
}

// 01:00:5e with the high bit of the fourth byte clear.
bool IsIpv4McastMac(const uint8_t* mac) { return mac[0] == 0x01 && mac[1] == 0x00 && mac[2] == 0x5e && !(mac[3] & 0x80); }

// Whether the locked in-LIF serves this packet too.
bool SameNetwork(const GnrPktCtx* ctx, const GnrLif* lif) {
  if (ctx->flags & kCtxOverlay) return lif->type == kLifTypeOverlay && lif->lifId == ctx->vni;
  return lif->type == kLifTypeVlan && lif->lifId == ctx->vlan;
}

GnrLif* ByNetwork(const GnrPktCtx* ctx, bool byMac) {
  const uint32_t type = (ctx->flags & kCtxOverlay) ? kLifTypeOverlay : kLifTypeVlan;
  const uint32_t id = (ctx->flags & kCtxOverlay) ? ctx->vni : ctx->vlan;
  return byMac ? GnrGetLifByVniAndMac(id, type, ctx->eth->dst) : GnrGetLifByVniAndType(id, type);
}

int Locked(GnrPktCtx* ctx, GnrLif* lif) {
  if (lif == nullptr) return -1;
  ctx->inLif = lif;
  ctx->lifLocked = 1;
  return 0;
}

bool FromUplink(GnrPktCtx* ctx, hxk_PortID src) {
  if (src == 0) return false;
  if (src != ctx->uplinkAsked) {
    int uplink = 0;
    ctx->uplinkAnswer = hxk_PortIsUplink(src, &uplink) == HXK_OK && uplink;
    ctx->uplinkAsked = src;
  }
  return ctx->uplinkAnswer != 0;
}

}  // namespace

HXK_ReturnStatus GnrParsePkt(hxk_Pkt* pkt, GnrPktCtx* ctx, uint32_t which) {
  ctx->pkt = pkt;
  ctx->flags = 0;
  ctx->txAttr = ctx->rxAttr = 0;
  ctx->ip = nullptr;
  ctx->ip6 = nullptr;
  ctx->l4Off = 0;
  ctx->outLif = nullptr;
  if ((which & kParseTxAttr) && ozn_PktAttrGet(pkt, kGnrTxAttr, &ctx->txAttr) == HXK_OK) ctx->flags |= kCtxTxAttr;
  if ((which & kParseRxAttr) && ozn_PktAttrGet(pkt, kGnrRxAttr, &ctx->rxAttr) == HXK_OK) ctx->flags |= kCtxRxAttr;
  uint64_t traced = 0;
  if (GnrTraceflowActive() && ozn_PktAttrGet(pkt, kTraceflowAttr, &traced) == HXK_OK) ctx->flags |= kCtxTraceflow;
  ctx->vni = hxk_PktVNIGet(pkt);
  if (ctx->vni != 0) ctx->flags |= kCtxOverlay;
  ctx->vlan = hxk_PktVlanIDGet(pkt);
  uint64_t overlay = 0;
  ctx->vtepLabel = ozn_PktAttrGet(pkt, kVxlanAttr, &overlay) == HXK_OK ? (overlay >> 2) & 0xfffffu : 0;
  ctx->frame = hxk_PktFrameMappedPointerGet(pkt);
  ctx->mappedLen = hxk_PktFrameMappedLenGet(pkt);
  hxk_PktHeaderEntry e{};
  HXK_ReturnStatus st = hxk_PktHeaderEntryGet(pkt, 0, &e);
  if (st != HXK_OK || ctx->mappedLen < kEthHdrLen) {
    GNR_LOGST(2, st, "CP:hxk_PktHeaderEntryGet() failed status: %s", St(st));
    return HXK_FAILURE;
  }
  ctx->eth = reinterpret_cast<GnrEthHdr*>(ctx->frame);
  ctx->l3Off = static_cast<uint16_t>(e.nextOffset);
  ctx->etherType = e.nextProto;
  if (ctx->etherType == htons(kEthTypeIpv6)) {
    if ((st = hxk_PktHeaderEntryGet(pkt, 1, &e)) != HXK_OK) {
      GNR_LOGST(2, st, "CP:hxk_PktHeaderEntryGet() failed status: %s", St(st));
      return HXK_FAILURE;
    }
    if (e.offset < ctx->mappedLen) ctx->ip6 = ctx->frame + e.offset;
  }
  const uint8_t* dst = ctx->eth->dst;
  ctx->flags |= IsBroadcast(dst) ? kCtxBroadcast : (dst[0] & 1) ? kCtxMulticast : kCtxUnicast;
  if (FromUplink(ctx, hxk_PktSrcPortIDGet(pkt))) ctx->flags |= kCtxFromUplink;
  return HXK_OK;
}

int GnrLockPktLif(GnrPktCtx* ctx) {
  if (ctx->lifLocked) return 0;
  if (!(ctx->flags & kCtxOverlay)) {
    // A bridged VLAN has no LIF of its own: the router's overlay LIF of
    // its bridge takes its frames.
    GnrLif* lif = ByNetwork(ctx, false);
    if (lif == nullptr) lif = BridgeGetGnrLifFromVlan(ctx->vlan);
    return Locked(ctx, lif);
  }
  bool byMac = true;
  if (ctx->etherType == htons(kEthTypeArp)) {
    byMac = false;
  } else if (ctx->etherType == htons(kEthTypeIpv6) && ctx->ip6 != nullptr &&
             ctx->ip6 + 41 <= ctx->frame + ctx->mappedLen) {
    const uint8_t* d = ctx->ip6 + 24;  // destination address
    static const uint8_t kSolicited[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    byMac = !(std::memcmp(d, kSolicited, 13) == 0 || ctx->ip6[40] == 136);
  } else if (IsBroadcast(ctx->eth->dst) || IsIpv4McastMac(ctx->eth->dst)) {
    byMac = false;
  }
  return Locked(ctx, ByNetwork(ctx, byMac));
}

int GnrLockPktLifByPortset(GnrPktCtx* ctx) {
  if (ctx->lifLocked) return 0;
  return Locked(ctx, ByNetwork(ctx, (ctx->flags & kCtxUnicast) != 0));
}

void GnrUnlockPktLif(GnrPktCtx* ctx) {
  if (ctx->lifLocked) {
    GnrFlushLifRx(ctx);
    GnrReadUnlock(ctx->inLif->inst->lock);
  }
  ctx->lifLocked = 0;
  ctx->inLif = nullptr;
}

void GnrProcessPackets(GnrConnection* conn, hxk_PktList* list) {
  hxk_PktList done;
  hxk_PktListInit(&done);
  GnrDispatchQueue q[kCtxTxQueues] = {};
  for (GnrDispatchQueue& one : q) GnrDispatchQueueInit(&one, 0);
  GnrPktCtx ctx{};
  ctx.txq = q;
  ctx.runSec = GnrNowSec();
  ctx.hasRunSec = 1;
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    if (GnrParsePkt(pkt, &ctx, kParseRxAttr) != HXK_OK) {
      hxk_PktListAppendPkt(&done, pkt);
      continue;
    }
    if (ctx.lifLocked && !SameNetwork(&ctx, ctx.inLif)) GnrUnlockPktLif(&ctx);
    GnrEtherInput(conn->portId, conn, &ctx);
    if (!(ctx.flags & kCtxHandedOn)) hxk_PktListAppendPkt(&done, pkt);
  }
  GnrUnlockPktLif(&ctx);
  for (GnrDispatchQueue& one : q) {
    GnrTxDispatchQueueDrain(&one, conn->portId);
    GnrDispatchQueueFree(&one);
  }
  hxk_PktListReleaseAllPkts(&done);
}
