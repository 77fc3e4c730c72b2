// The transmit step every packet the router sends takes, and the MAC
// rewrite: a packet whose buffer others share is copied before it is
// written, so that their copies keep the frame they had.
#include "gnr_pkt.h"

namespace {

constexpr uint32_t kMinHeadroom = 50;

// The bytes a rewrite touches, and for offloaded packets every header up
// to the inner one, which the platform reads from the copied part.
uint32_t CopyLen(const GnrPktCtx* ctx, uint32_t need) {
  uint32_t len = need;
  hxk_PktHeaderEntry e{};
  uint32_t index = 0;
  if ((hxk_PktIsLargeTcpPacket(ctx->pkt) || hxk_PktIsMustCsum(ctx->pkt)) &&
      hxk_PktHeaderEncapL4Find(ctx->pkt, &e, &index) == HXK_OK && e.nextOffset > len)
    len = e.nextOffset;
  return len;
}

void MarkForRouterPort(hxk_Pkt* pkt) {
  uint64_t attr = 0;
  if (ozn_PktAttrGet(pkt, kGnrTxAttr, &attr) != HXK_OK) attr = 0;
  if (!(attr & kTxNotToRouterPort)) ozn_PktAttrSet(pkt, kGnrTxAttr, attr | kTxToRouterPort2);
}

}  // namespace

uint16_t GnrCsum(const void* data, uint32_t len) {
  uint32_t sum = hxk_NetCsumDataPartial(data, len, 0);
  return htons(static_cast<uint16_t>(~hxk_NetCsumFold(sum)));
}

void GnrIpSetChecksum(GnrIpHdr* ip) {
  ip->csum = 0;
  ip->csum = GnrCsum(ip, GnrIpHdrLen(ip));
}

uint64_t GnrLifTxAttr(const GnrLif* lif) {
  if (lif->type == kLifTypeVlan) return GnrTxAttrValue(kTxRewriteSrc, lif->inst->creationMac);
  return 0;
}

hxk_Pkt* GnrReplaceMac(GnrPktCtx* ctx, bool source, const uint8_t mac[6]) {
  const bool arp = ctx->etherType == htons(kEthTypeArp);
  const uint32_t need = ctx->l3Off + (arp ? kArpHdrLen : 0);
  hxk_Pkt* pkt = ctx->pkt;
  if (arp && source && ctx->mappedLen < need) return nullptr;
  if (!hxk_PktIsBufDescWritable(pkt)) {
    uint32_t headroom = std::max(hxk_PktGetHeadroomLen(pkt), kMinHeadroom);
    hxk_Pkt* copy = nullptr;
    if (hxk_PktPartialCopyWithHeadroom(pkt, CopyLen(ctx, need), headroom, &copy) != HXK_OK) return nullptr;
    pkt = copy;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  if (hxk_PktFrameMappedLenGet(pkt) < (arp && source ? need : kEthHdrLen)) {
    if (pkt != ctx->pkt) hxk_PktRelease(pkt);
    return nullptr;
  }
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  std::memcpy(source ? eth->src : eth->dst, mac, 6);
  if (arp && source) std::memcpy(reinterpret_cast<GnrArpHdr*>(f + ctx->l3Off)->sha, mac, 6);
  if (pkt != ctx->pkt) {
    // The context follows the packet written.
    ctx->pkt = pkt;
    ctx->frame = f;
    ctx->mappedLen = hxk_PktFrameMappedLenGet(pkt);
    ctx->eth = eth;
    if (ctx->ip != nullptr) ctx->ip = reinterpret_cast<GnrIpHdr*>(f + ctx->l3Off);
  }
  return pkt;
}

GnrDispatchQueue* GnrDetermineTxDispatchQueue(const GnrPktCtx* ctx) {
  if (ctx == nullptr || ctx->txq == nullptr || (ctx->flags & (kCtxCrossPortset | kCtxGenerated))) return nullptr;
  return &ctx->txq[0];
}

void GnrDispatchQueueAddPkt(GnrDispatchQueue* q, hxk_Pkt* pkt) { GnrDispatchQueueAppend(q, pkt); }

namespace {

void CountTx(GnrLif* out, hxk_Pkt* pkt, uint32_t forwardType) {
  const uint8_t* dst = hxk_PktFrameMappedPointerGet(pkt);
  const uint32_t len = hxk_PktFrameLenGet(pkt);
  if (dst[0] == 0xff && dst[1] == 0xff) {
    out->counter[kLifTxBcastPkts]++;
  } else if (dst[0] & 1) {
    out->counter[kLifTxMcastPkts]++;
  } else {
    out->counter[forwardType == 1 ? kLifTxPolicyPkts : kLifTxUcastPkts]++;
    out->counter[forwardType == 1 ? kLifTxPolicyBytes : kLifTxUcastBytes] += len;
  }
}

}  // namespace

void GnrEtherOutputToQueue(hxk_Pkt* pkt, GnrLif* out, GnrDispatchQueue* q, uint32_t forwardType) {
  GnrConnection* conn = out->conn;
  if (conn == nullptr) {
    out->counter[kLifTxDrop]++;
    hxk_PktRelease(pkt);
    return;
  }
  // Without IOChains the receive run's queue would inject through a port
  // the router no longer serves: the connection's own queue holds the
  // packet, and its dispatcher sends or releases it, never losing it.
  if (conn->flags & kConnNoIOChains) {
    conn->txNoIOChains.fetch_add(1);
    GnrTxDispatchStart(pkt, out);
    return;
  }
  if (out->type == kLifTypeVlan) {
    hxk_PktVNIClear(pkt);
    hxk_PktVlanIDSet(pkt, static_cast<uint16_t>(out->lifId));
  } else {
    // The segment's MACs behind the bridge are reached through it: the
    // frame goes back to the router port, where the bridge sends it on.
    if (out->flags & kLifBridged) MarkForRouterPort(pkt);
    hxk_PktVlanIDClear(pkt);
    hxk_PktVNISet(pkt, out->lifId);
    if (!(out->flags & kLifOverlayRef)) {
      // Sent once the LIF holds its network reference.
      out->counter[kLifOverlayWait]++;
      GnrDispatchQueueAddPkt(&conn->txQueue, pkt);
      return;
    }
  }
  uint64_t traced = 0;
  if (GnrTraceflowActive() && ozn_PktAttrGet(pkt, kTraceflowAttr, &traced) == HXK_OK)
    GnrReportTF(pkt, out, kTfDirSent);
  CountTx(out, pkt, forwardType);
  if (q != nullptr)
    GnrDispatchQueueAddPkt(q, pkt);
  else
    GnrTxDispatchStart(pkt, out);
}
