// The ICMPv6 the router originates on the packet path: errors, routed back
// to the offender's source, and neighbour solicitations, queued straight on
// the LIF's port (to the solicited-node group, or to a known neighbour's
// MAC when probing it), duplicate address probes among them.
#include <cstring>

#include "gnr_ipv6.h"
#include "gnr_ipv6_pkt.h"
#include "gnr_nd.h"

namespace {

constexpr uint32_t kIp6Version = 6u << 28;
constexpr uint32_t kNdpHeadroom = 64;
constexpr uint32_t kLlaOptBytes = 8;
constexpr uint32_t kNdpFrameLen = kEthHdrLen + kIp6HdrLen + sizeof(GnrNdMsg) + kLlaOptBytes;
static_assert(kNdpFrameLen == 86);

hxk_PortID PortOf(const GnrLif* lif) { return lif->conn != nullptr ? lif->conn->portId : 0; }

// The group's MAC 33:33 and its last four bytes.
void GroupMac(const uint8_t group[16], uint8_t mac[6]) {
  mac[0] = mac[1] = 0x33;
  std::memcpy(mac + 2, group + 12, 4);
}

HXK_ReturnStatus SendError(GnrLif* lif, hxk_Pkt* pkt, uint8_t type, uint8_t code) {
  static const uint8_t kNone[16] = {};
  const GnrIpv6AddrInfo* src = GnrIpv6SourceOf(lif);
  HXK_ReturnStatus st = HXK_OK;
  hxk_Pkt* msg = GnrIcmpv6BuildError(pkt, type, code, lif->inst->tun.defaultTtl, src ? src->addr : kNone, &st);
  if (msg == nullptr) {
    if (st == HXK_NO_MEMORY) lif->counter[kLifIpv6ErrAllocFail]++;
    return st;
  }
  st = GnrIPv6SendRaw(lif, msg);
  if (st != HXK_OK) return st;
  if (type == kIcmp6Unreach && code == 0) lif->counter[kLifIpv6Unreach0]++;
  if (type == kIcmp6Unreach && (code == 3 || code == 4)) lif->counter[kLifIpv6Unreach34]++;
  if (type == kIcmp6TimeExceeded) lif->counter[kLifIpv6TimeExceeded]++;
  return HXK_OK;
}

// The transmit attribute of what the LIF solicits: a VLAN LIF this host does
// not act for keeps it off the uplinks, as its ARP requests.
uint64_t SolicitTxAttr(const GnrLif* lif) {
  if (lif->type == kLifTypeVlan && !lif->designated) return kTxNoUplink;
  return GnrTxAttrValue(kTxRewriteSrc, lif->inst->creationMac);
}

// Queues a solicitation on the LIF's port (null: none could be had).
HXK_ReturnStatus QueueSolicit(GnrLif* lif, GnrPktCtx* ctx, hxk_Pkt* pkt) {
  if (pkt == nullptr) {
    lif->counter[kLifAllocFail]++;
    return HXK_NO_MEMORY;
  }
  ozn_PktAttrSet(pkt, kGnrTxAttr, SolicitTxAttr(lif));
  GnrEtherOutputToQueue(pkt, lif, GnrDetermineTxDispatchQueue(ctx), 0);
  lif->counter[kLifIpv6NsTx]++;
  return HXK_OK;
}

HXK_ReturnStatus SendSolicit(GnrLif* lif, GnrPktCtx* ctx, const GnrArpEntry* e) {
  const GnrIpv6AddrInfo* src = GnrGetAssignedConfInfo(lif);
  if (src == nullptr) return HXK_OK;
  uint8_t target[16];
  std::memcpy(target, e->addr, sizeof target);
  // The wire never carries the LIF id a scoped key holds.
  if (GnrIpv6IsScoped(target)) std::memset(target + 2, 0, 4);
  const bool probe = (e->state & kArpValid) && !(e->flags & kArpFlagIface);
  uint8_t dst[16], mac[6];
  if (probe) {
    std::memcpy(dst, target, sizeof dst);
    std::memcpy(mac, e->mac, sizeof mac);
  } else {
    GnrIpv6SolicitedNode(target, dst);
    GroupMac(dst, mac);
  }
  return QueueSolicit(lif, ctx, GnrAllocNdpPkt(PortOf(lif), kNdSolicit, lif->mac, mac, src->addr, dst, target, 0));
}

}  // namespace

hxk_Pkt* GnrAllocNdpPkt(hxk_PortID port, uint8_t type, const uint8_t srcMac[6], const uint8_t dstMac[6],
                        const uint8_t src[16], const uint8_t dst[16], const uint8_t target[16], uint32_t flags,
                        bool lla) {
  const uint32_t optBytes = lla ? kLlaOptBytes : 0;
  const uint32_t frameLen = kNdpFrameLen - kLlaOptBytes + optBytes;
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAllocWithHeadroom(kNdpHeadroom, frameLen, &pkt) != HXK_OK ||
      hxk_PktFrameMappedLenGet(pkt) < frameLen) {
    if (pkt != nullptr) hxk_PktRelease(pkt);
    GNR_LOGST(2, HXK_FAILURE, "CP:Map failed for a neighbour discovery frame status: %s",
              hxk_StatusToString(HXK_FAILURE));
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, frameLen);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  std::memcpy(eth->dst, dstMac, 6);
  std::memcpy(eth->src, srcMac, 6);
  eth->type = htons(kEthTypeIpv6);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(eth + 1);
  ip6->verTcFlow.Set(kIp6Version);
  ip6->payloadLen.Set(static_cast<uint16_t>(sizeof(GnrNdMsg) + optBytes));
  ip6->nextHeader = kIpProtoIcmp6;
  ip6->hopLimit = kNdHopLimit;
  std::memcpy(ip6->src, src, 16);
  std::memcpy(ip6->dst, dst, 16);
  auto* nd = reinterpret_cast<GnrNdMsg*>(ip6 + 1);
  nd->type = type;
  nd->flags.Set(flags);
  std::memcpy(nd->target, target, 16);
  if (lla) {
    uint8_t* opt = reinterpret_cast<uint8_t*>(nd + 1);
    opt[0] = type == kNdSolicit ? kNdOptSrcLla : kNdOptTgtLla;
    opt[1] = 1;
    std::memcpy(opt + sizeof(GnrNdOptHdr), srcMac, 6);
  }
  nd->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, nd, sizeof(GnrNdMsg) + optBytes);
  hxk_PktSrcPortIDSet(pkt, port);
  return pkt;
}

HXK_ReturnStatus GnrIcmpv6SendDADNSPkt(GnrLif* lif, GnrPktCtx* ctx, const uint8_t addr[16]) {
  static const uint8_t kUnspecified[16] = {};
  if (GnrGetAssignedConfInfo(lif) == nullptr) return HXK_FAILURE;
  uint8_t group[16], mac[6];
  GnrIpv6SolicitedNode(addr, group);
  GroupMac(group, mac);
  hxk_Pkt* pkt = GnrAllocNdpPkt(PortOf(lif), kNdSolicit, lif->mac, mac, kUnspecified, group, addr, 0, false);
  return QueueSolicit(lif, ctx, pkt);
}

void GnrIcmpv6SendUnsolicitedNA(GnrLif* lif, const uint8_t addr[16]) {
  static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  if (lif->flags & kLifLink) return;
  uint8_t mac[6];
  GroupMac(kAllNodes, mac);
  hxk_Pkt* pkt = GnrAllocNdpPkt(PortOf(lif), kNdAdvert, lif->mac, mac, addr, kAllNodes, addr, 0);
  if (pkt == nullptr) {
    lif->counter[kLifAllocFail]++;
    return;
  }
  // Announced on the LIF's own segment only.
  ozn_PktAttrSet(pkt, kGnrTxAttr, kTxNoUplink);
  lif->counter[kLifUnsolNaTx]++;
  GnrEtherOutputToQueue(pkt, lif, nullptr, 0);
}

HXK_ReturnStatus GnrIcmpv6SendPkt(GnrLif* lif, GnrPktCtx* ctx, hxk_Pkt* pkt, GnrArpEntry* e, uint8_t type,
                                  uint8_t code) {
  switch (type) {
    case kIcmp6Unreach:
    case kIcmp6TimeExceeded:
      // What becomes of an error is no concern of the packet it is about.
      SendError(lif, pkt, type, code);
      return HXK_OK;
    case kNdSolicit:
      if (e == nullptr) return HXK_BAD_PARAM;
      return SendSolicit(lif, ctx, e);
    default:
      return HXK_OK;
  }
}
