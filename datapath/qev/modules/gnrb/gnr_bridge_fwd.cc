// Frames the router port receives on a bridged segment: sent on to the
// network the destination MAC was learned on, or flooded to every other
// network of the instance, tagged with that network's VLAN or VNI, and
// their source MAC learned. The instance's scope lock is held shared for
// the whole frame, so its networks and LIFs stay as they are.
#include "gnr_bridge.h"
#include "gnr_pkt.h"

namespace {

// The router transmit attribute's bits the bridge reads and writes.
constexpr uint8_t kTxBridged = kTxBridgedByBridge, kTxRouted = kTxToRouterPort2;
constexpr uint64_t kVxlanFromUplink = 0x2;
constexpr uint64_t kSvcNoUplink = 0x1;

bool IsBroadcast(const uint8_t m[6]) { return (m[0] & m[1] & m[2] & m[3] & m[4] & m[5]) == 0xff; }

struct Frame {
  GnrPktCtx* ctx;
  BridgeInstance* inst;
  GnrLif* lif;
  BridgeNetwork* net;  // the frame's own network
  hxk_PortID routerPort;
  hxk_PortID srcPort;
  uint16_t vlan;
  uint32_t vni;
  uint64_t attr;  // the transmit attribute as received
  bool routed, fromUplink;
};

void CountRx(BridgePort* port, const GnrPktCtx* ctx) {
  port->counter[kPortRxPkts]++;
  port->counter[kPortRxBytes] += hxk_PktFrameLenGet(ctx->pkt);
  if (IsBroadcast(ctx->eth->dst))
    port->counter[kPortRxBcast]++;
  else if (ctx->eth->dst[0] & 1)
    port->counter[kPortRxMcast]++;
}

bool IsArpReply(const GnrPktCtx* ctx) {
  if (ctx->etherType != htons(kEthTypeArp) || ctx->mappedLen < ctx->l3Off + kArpHdrLen) return false;
  const auto* arp = reinterpret_cast<const GnrArpHdr*>(ctx->frame + ctx->l3Off);
  return arp->op == htons(kArpOpReply);
}

bool PortIsUplink(hxk_PortID port) {
  int uplink = 0;
  return port != 0 && hxk_PortIsUplink(port, &uplink) == HXK_OK && uplink;
}

// The transmit attribute bits of a copy for the target network.
uint8_t TargetBits(const Frame& f, const BridgeNetwork* target, const uint8_t* dst, const uint8_t* src) {
  uint8_t b = static_cast<uint8_t>(f.attr) | kTxBridged;
  if (target->vni == 0) {
    if (f.routed) {
      b = static_cast<uint8_t>((b & ~(kTxRouted | kTxNoUplink)) | kTxRewriteSrc);
    } else {
      const GnrLif* tl = target->lif;
      if (tl != nullptr && tl->conn != nullptr && std::memcmp(src, tl->conn->mac, 6) == 0) b |= kTxRewriteSrc;
      b = static_cast<uint8_t>(b & ~kTxRouted);
    }
  } else {
    b = static_cast<uint8_t>(b & ~kTxRouted);
  }
  if (!f.routed && target->lif != nullptr && (target->lif->flags & kBridgeLifPaired) &&
      std::memcmp(dst, target->lif->mac, 6) == 0)
    b |= kTxRouted;
  return b;
}

void CountTx(BridgeNetwork* target, hxk_PortID routerPort, hxk_Pkt* pkt, const uint8_t* dst) {
  BridgePort* port = BridgeGetPortFromNetworkByPortID(target, routerPort);
  if (port == nullptr) return;
  port->counter[kPortTxPkts]++;
  port->counter[kPortTxBytes] += hxk_PktFrameLenGet(pkt);
  port->counter[kPortForwarded]++;
  if (IsBroadcast(dst))
    port->counter[kPortTxBcast]++;
  else if (dst[0] & 1)
    port->counter[kPortTxMcast]++;
  BridgeUnrefPort(port);
}

void Queue(const Frame& f, hxk_Pkt* pkt) {
  GnrDispatchQueue* q = GnrDetermineTxDispatchQueue(f.ctx);
  if (q != nullptr) {
    GnrDispatchQueueAddPkt(q, pkt);
  } else if (f.lif->conn != nullptr) {
    GnrTxDispatchStart(pkt, f.lif);
  } else {
    hxk_PktRelease(pkt);
  }
}

void SetAttr(hxk_Pkt* pkt, uint64_t attr, uint8_t bits) {
  ozn_PktAttrSet(pkt, kGnrTxAttr, (attr & ~0xffull) | bits);
}

// Tags the packet for the target network and queues it.
void Emit(const Frame& f, BridgeNetwork* target, hxk_Pkt* pkt) {
  const uint8_t* frame = hxk_PktFrameMappedPointerGet(pkt);
  const uint8_t* dst = frame;
  const uint8_t* src = frame + 6;
  if (target->vni == 0) {
    hxk_PktVNIClear(pkt);
    hxk_PktVlanIDSet(pkt, target->vlan);
  } else {
    hxk_PktVlanIDClear(pkt);
    hxk_PktVNISet(pkt, target->vni);
  }
  uint8_t bits = TargetBits(f, target, dst, src);
  // A broadcast reaches both the segment and the paired router.
  if (!f.routed && target->lif != nullptr && (target->lif->flags & kBridgeLifPaired) && IsBroadcast(dst)) {
    hxk_Pkt* extra = nullptr;
    if (hxk_PktClone(pkt, &extra) == HXK_OK) {
      SetAttr(extra, f.attr, static_cast<uint8_t>(bits & ~kTxRouted));
      Queue(f, extra);
    }
    bits |= kTxRouted;
  }
  SetAttr(pkt, f.attr, bits);
  if (f.ctx->flags & kCtxTraceflow && target->lif != nullptr) GnrReportTF(pkt, target->lif, kTfDirSent);
  CountTx(target, f.routerPort, pkt, dst);
  Queue(f, pkt);
}

bool FloodsTo(const Frame& f, const BridgeNetwork* n) { return n != f.net || f.routed; }

// Every other network gets a clone, made before the frame itself is
// tagged for the last one; a failed clone ends the flood there.
void Flood(const Frame& f, hxk_Pkt* first) {
  BridgeNetwork* last = nullptr;
  for (ozn_ListLink* l = f.inst->networks.next; l != &f.inst->networks; l = l->next)
    if (FloodsTo(f, BridgeNetworkOf(l))) last = BridgeNetworkOf(l);
  if (last == nullptr) {
    if (first != f.ctx->pkt) hxk_PktRelease(first);
    return;
  }
  for (ozn_ListLink* l = f.inst->networks.next; l != &f.inst->networks; l = l->next) {
    BridgeNetwork* n = BridgeNetworkOf(l);
    if (!FloodsTo(f, n) || n == last) continue;
    hxk_Pkt* p = nullptr;
    if (hxk_PktClone(first, &p) != HXK_OK) {
      last = n;
      break;
    }
    Emit(f, n, p);
  }
  Emit(f, last, first);
}

// The copy to bridge, or the packet itself (result 0) when
// it came from an uplink; null when the frame is not bridged.
hxk_Pkt* TakeOrCopy(Frame& f, int* result) {
  GnrPktCtx* ctx = f.ctx;
  f.routed = (f.attr & kTxRouted) != 0;
  if (!f.routed && f.vni != 0 && IsArpReply(ctx) && std::memcmp(ctx->eth->src, f.lif->mac, 6) == 0) return nullptr;
  f.srcPort = f.routed ? f.routerPort : hxk_PktSrcPortIDGet(ctx->pkt);
  f.fromUplink = PortIsUplink(f.srcPort);
  if (f.fromUplink) {
    if (BridgeFRPFilter(f.inst, ctx->eth->src, f.vlan, f.vni, true)) return nullptr;
    hxk_PktSrcPortIDSet(ctx->pkt, f.routerPort);
    *result = 0;
    return ctx->pkt;
  }
  if (IsArpReply(ctx)) {
    uint64_t vx = 0;
    if (ozn_PktAttrGet(ctx->pkt, kVxlanAttr, &vx) == HXK_OK && (vx & kVxlanFromUplink)) f.fromUplink = true;
  }
  if (BridgeFRPFilter(f.inst, ctx->eth->src, f.vlan, f.vni, f.fromUplink)) return nullptr;
  hxk_Pkt* copy = nullptr;
  if (hxk_PktDup(ctx->pkt, &copy) != HXK_OK) return nullptr;
  hxk_PktSrcPortIDSet(copy, f.routerPort);
  *result = 1;
  return copy;
}

// The network the destination was learned on, null to flood.
BridgeNetwork* Destination(Frame& f, const uint8_t dst[6]) {
  BridgeFdbTable* t = &f.inst->fdb;
  GnrReadLock(t->lock);
  BridgeFdbEntry* e = BridgeLookupFdbEntryByMac(t, dst);
  BridgeNetwork* target = e != nullptr ? e->network : nullptr;
  const bool stale = e != nullptr && target == nullptr;
  const uint16_t vlan = e != nullptr ? e->vlan : 0;
  if (e != nullptr) t->stat[kFdbLookupHits]++;
  GnrReadUnlock(t->lock);
  // An entry without a network floods, and goes.
  if (stale) BridgeDeleteFdbEntry(f.inst, t, dst, vlan, 0, 1, 1);
  return target;
}

int Bridge(Frame& f) {
  GnrPktCtx* ctx = f.ctx;
  if (!(f.lif->flags & kLifBridge) || (f.net = f.lif->bridgeNet) == nullptr) return 1;
  if (f.inst->networkCount < 2 || !(f.inst->flags.load() & kBridgeOverlayReady)) return 1;
  BridgePort* port = BridgeGetPortFromNetworkByPortID(f.net, f.routerPort);
  if (port == nullptr) return 1;
  CountRx(port, ctx);
  int result = 1;
  ozn_PktAttrGet(ctx->pkt, kGnrTxAttr, &f.attr);
  if (f.attr & kTxBridged) {
    port->counter[kPortAlreadyBridged]++;
  } else if (!(ctx->flags & kCtxTraceflow) || GnrReportTF(ctx->pkt, f.lif, kTfDirReceived) == HXK_OK) {
    uint8_t src[6], dst[6];
    std::memcpy(src, ctx->eth->src, 6);
    std::memcpy(dst, ctx->eth->dst, 6);
    if (hxk_Pkt* out = TakeOrCopy(f, &result)) {
      if (f.routed) {
        uint64_t svc = 0;
        if (ozn_PktAttrGet(out, kSvcTxAttr, &svc) == HXK_OK && (svc & kSvcNoUplink))
          ozn_PktAttrSet(out, kSvcTxAttr, svc & ~kSvcNoUplink);
      }
      BridgeNetwork* target = (dst[0] & 1) ? nullptr : Destination(f, dst);
      if (dst[0] & 1) {
        Flood(f, out);
      } else if (target == nullptr) {
        f.inst->fdb.stat[kFdbUnknownFlood]++;
        Flood(f, out);
      } else if (!f.routed && target == f.net) {
        // Already on its network: the caller keeps the frame.
        if (out != ctx->pkt) hxk_PktRelease(out);
        result = 1;
        BridgeUnrefPort(port);
        return result;
      } else {
        f.inst->fdb.stat[kFdbUnicastFwd]++;
        Emit(f, target, out);
      }
      BridgeLearnFdbEntryByMac(f.inst, &f.inst->fdb, src, f.vlan, f.srcPort, f.vni, f.fromUplink ? kFdbUplink : 0,
                               f.net);
    }
  }
  BridgeUnrefPort(port);
  return result;
}

}  // namespace

int BridgeUplinkFilter(const GnrPktCtx* ctx) {
  if (!bridgeUplinkFilterEnable || !BridgingConfigured()) return 0;
  const uint32_t vni = ctx->vni;
  const uint16_t vlan = vni != 0 ? 0 : ctx->vlan;
  BridgeInstance* inst = nullptr;
  GnrLif* lif = BridgeGetLifByVniAndType(vni != 0 ? vni : vlan, vni != 0 ? kLifTypeOverlay : kLifTypeVlan, &inst);
  if (lif == nullptr) return 0;
  int drop = 0;
  if (lif->flags & kLifBridge) {
    // The destination lives on another network of the bridge: the router's
    // frame must not reach it by this segment's wire too.
    BridgeFdbTable* t = &inst->fdb;
    GnrReadLock(t->lock);
    BridgeFdbEntry* e = BridgeLookupFdbEntryByMac(t, ctx->eth->dst);
    if (e != nullptr && (e->vlan != vlan || FdbVni(e) != vni)) {
      if (e->network != nullptr) e->network->fdb.stat[kFdbUplinkFilterDrops]++;
      drop = 1;
    }
    GnrReadUnlock(t->lock);
  }
  BridgeReleaseLif(inst);
  return drop;
}

int BridgeForwardOnePkt(hxk_PortID portId, GnrPktCtx* ctx) {
  if (!BridgingConfigured()) return 1;
  const uint32_t vni = ctx->vni;
  const uint16_t vlan = vni != 0 ? 0 : ctx->vlan;
  BridgeInstance* inst = nullptr;
  GnrLif* lif = BridgeGetLifByVniAndType(vni != 0 ? vni : vlan, vni != 0 ? kLifTypeOverlay : kLifTypeVlan, &inst);
  if (lif == nullptr) return 1;
  Frame f{};
  f.ctx = ctx;
  f.inst = inst;
  f.lif = lif;
  f.routerPort = portId;
  f.vlan = vlan;
  f.vni = vni;
  const int result = Bridge(f);
  BridgeReleaseLif(inst);
  return result;
}
