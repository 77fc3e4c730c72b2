// Neighbour discovery as the router receives it: solicitations for its
// addresses are answered (another node's duplicate address probe marks a
// tentative address duplicate and is answered to all nodes), and
// advertisements resolve the entries waiting for them, sending their held
// packets on. Each message is copied out of the packet and checked before a
// byte of it is believed. Addresses of the LIF's proxy table are answered
// for, and frames are classified for the receive path and the uplinks.
#include <cstring>

#include "gnr_ipv6.h"
#include "gnr_ipv6_ra.h"
#include "gnr_nd.h"

namespace {

// Options beyond this are not read; what the router needs comes first.
constexpr uint32_t kNdCopyMax = 1280;

#define IP6F "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x"
#define IP6A(a)                                                                                              \
  (a)[0] << 8 | (a)[1], (a)[2] << 8 | (a)[3], (a)[4] << 8 | (a)[5], (a)[6] << 8 | (a)[7], (a)[8] << 8 | (a)[9], \
      (a)[10] << 8 | (a)[11], (a)[12] << 8 | (a)[13], (a)[14] << 8 | (a)[15]

bool Unspecified(const uint8_t* a) {
  static const uint8_t kZero[16] = {};
  return std::memcmp(a, kZero, 16) == 0;
}

bool LinkLocal(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

// Whether mac may resolve a neighbour of the LIF: never the router's own.
bool UsableMac(const GnrLif* lif, const uint8_t* mac) {
  static const uint8_t kZero[6] = {};
  return std::memcmp(mac, kZero, 6) != 0 && !(mac[0] & 1) && std::memcmp(mac, lif->mac, 6) != 0 &&
         std::memcmp(mac, lif->inst->creationMac, 6) != 0;
}

// Another node claims the address while it is tentative.
void MarkDuplicate(GnrLif* lif, GnrIpv6AddrInfo* own) {
  if (own == nullptr || own->dadState != kDadTentative) return;
  own->dadState = kDadDuplicate;
  GNR_LIF_LOG(1, lif, "Duplicate address detected: " IP6F, IP6A(own->addr));
  // Where only checked addresses are used, the run stops at once, and a LIF
  // without its link-local address stops advertising.
  const GnrDadConfig* dad = lif->inst->dad;
  if (dad == nullptr || dad->mode != kDadModeStrict) return;
  GnrDadStopDuplicate(lif, own);
  if (own->kind == kV6LinkLocal) GnrRaDestroyPeriodic(lif);
}

// The advertisement, addressed at the IPv6 layer, goes to mac on the LIF.
void SendAdvert(hxk_PortID port, GnrPktCtx* ctx, hxk_Pkt* na, const uint8_t mac[6]) {
  GnrLif* lif = ctx->inLif;
  if (hxk_PktPullHeadroom(na, kEthHdrLen) != HXK_OK) {
    hxk_PktRelease(na);
    lif->counter[kLifAllocFail]++;
    return;
  }
  auto* eth = reinterpret_cast<GnrEthHdr*>(hxk_PktFrameMappedPointerGet(na));
  std::memcpy(eth->dst, mac, 6);
  std::memcpy(eth->src, lif->mac, 6);
  eth->type = htons(kEthTypeIpv6);
  hxk_PktSrcPortIDSet(na, port);
  ozn_PktAttrSet(na, kGnrTxAttr,
                 lif->designated ? GnrTxAttrValue(kTxRewriteSrc, lif->inst->creationMac) : kTxNoUplink);
  GnrEtherOutputToQueue(na, lif, GnrDetermineTxDispatchQueue(ctx), 0);
  lif->counter[kLifIpv6NaTx]++;
}

void TakeSolicit(hxk_PortID port, GnrPktCtx* ctx, const GnrNdInfo& ns) {
  static const uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
  GnrLif* lif = ctx->inLif;
  lif->counter[kLifIpv6NsRx]++;
  // An address of the LIF's proxy table is answered for, from itself.
  if (!Unspecified(ns.src) && GnrProxyArpExists(lif, kArpFamilyV6, ns.target)) {
    hxk_Pkt* na = GnrNdBuildAdvert(&ns, lif->mac, 0, true);
    if (na == nullptr) {
      lif->counter[kLifAllocFail]++;
      return;
    }
    SendAdvert(port, ctx, na, ns.hasLla ? ns.lla : ctx->eth->src);
    return;
  }
  GnrIpv6AddrInfo* own = GnrGetIpv6Info(lif, ns.target);
  if (own == nullptr) return;
  const bool probe = Unspecified(ns.src);
  // Only a LIF with an address of the asker's scope answers; the answer
  // comes from the target itself, as askers check.
  const bool scoped = GnrIpv6FirstOf(lif, LinkLocal(ns.src) ? kV6LinkLocal : kV6Global) != nullptr ||
                      GnrIpv6FirstOf(lif, kV6LinkLif) != nullptr;
  if (!probe && !scoped) return;
  const GnrDadConfig* dad = lif->inst->dad;
  if (own->dadState == kDadDuplicate && dad != nullptr && dad->mode == kDadModeStrict) return;
  if (probe) MarkDuplicate(lif, own);
  hxk_Pkt* na = GnrNdBuildAdvert(&ns, lif->mac, kNdFlagRouter);
  if (na == nullptr) {
    lif->counter[kLifAllocFail]++;
    return;
  }
  const uint8_t* to = probe ? kAllNodesMac : ns.hasLla ? ns.lla : ctx->eth->src;
  SendAdvert(port, ctx, na, to);
}

void TakeAdvert(hxk_PortID port, GnrPktCtx* ctx, const GnrNdInfo& na) {
  static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  GnrLif* lif = ctx->inLif;
  GnrInstance* inst = lif->inst;
  lif->counter[kLifIpv6NaRx]++;
  // Another node announcing one of our tentative addresses to all nodes.
  GnrIpv6AddrInfo* own = GnrGetIpv6Info(lif, na.target);
  if (own != nullptr && std::memcmp(na.dst, kAllNodes, 16) == 0) MarkDuplicate(lif, own);
  uint8_t key[16];
  GnrIpv6ScopeKey(na.target, lif->lifId, key);
  const uint8_t* mac = na.hasLla ? na.lla : ctx->eth->src;
  GnrWriteLock(lif->arpLock);
  GnrArpEntry* e = GnrNdLookup(lif, 0, key);
  const bool mine = e != nullptr && ((e->state & kArpStatic) || (e->flags & kArpFlagIface));
  const bool awaited = e != nullptr && (e->state & (kArpIncomplete | kArpProbe));
  if (e == nullptr) {
    // Nothing asked for it.
  } else if (mine || ((na.flags & kNdFlagSolicited) && !awaited) || !UsableMac(lif, mac)) {
    if (inst->tun.dpLogLevel > 2)
      GNR_LOG(1, "[0x%x:%s:%d] Got unwanted/dup ND response for " IP6F " from " IP6F ". State=0x%x, Flags=0x%x",
              inst->id, lif->name, static_cast<int>(lif->type), IP6A(na.target), IP6A(na.src), e->state, e->flags);
  } else {
    GnrProcessArpResponse(port, ctx, e, mac);
  }
  GnrWriteUnlock(lif->arpLock);
}

}  // namespace

void GnrNdInput(hxk_PortID port, GnrPktCtx* ctx) {
  GnrLif* lif = ctx->inLif;
  const uint32_t frameLen = hxk_PktFrameLenGet(ctx->pkt);
  if (frameLen <= ctx->l3Off) return;
  uint8_t buf[kNdCopyMax];
  const uint32_t len = std::min<uint32_t>(frameLen - ctx->l3Off, kNdCopyMax);
  if (hxk_PktCopyBytesOut(buf, len, ctx->l3Off, ctx->pkt) != HXK_OK) return;
  if (len > kIp6HdrLen && buf[kIp6HdrLen] == kIcmp6RouterSolicit) {
    lif->counter[kLifIpv6RsRx]++;
    // Only a solicitation from the link itself brings the next
    // advertisement forward.
    if (GnrRsCheck(buf, len)) GnrRaAdjustPeriodic(lif, kRaInitial);
    return;
  }
  GnrNdInfo info{};
  // A message that fails a check is dropped without a word.
  if (GnrNdCheck(buf, len, &info) != GnrNdVerdict::kOk) return;
  // Another host's router asking through the uplink for a neighbour here.
  if (info.type == kNdSolicit && (ctx->flags & kCtxRxAttr) && GnrRxAttrKind(ctx->rxAttr) == kRxKindOwnAddress) {
    GnrNdProxyInput(ctx, info);
    return;
  }
  if (info.type == kNdSolicit)
    TakeSolicit(port, ctx, info);
  else
    TakeAdvert(port, ctx, info);
}

uint32_t GnrFilterNdp(const GnrPktCtx* ctx, uint32_t mode, const uint8_t mac[6]) {
  OZN_IPv6Hdr ip6;
  GnrNdMsg nd;
  if (hxk_PktCopyBytesOut(&ip6, kIp6HdrLen, ctx->l3Off, ctx->pkt) != HXK_OK ||
      hxk_PktCopyBytesOut(&nd, sizeof nd, ctx->l3Off + kIp6HdrLen, ctx->pkt) != HXK_OK ||
      ip6.nextHeader != kIpProtoIcmp6 || (nd.type != kNdSolicit && nd.type != kNdAdvert) || nd.code != 0)
    return 0;
  GnrLif* lif = ctx->inLif;
  const bool ns = nd.type == kNdSolicit;
  if ((mode & kNdFilterProxy) && ns && GnrProxyArpExists(lif, kArpFamilyV6, nd.target)) return kNdFilterProxy;
  if ((mode & kNdFilterOwnSource) && ns) {
    const GnrIpv6AddrInfo* own = GnrGetIpv6Info(lif, ip6.src);
    if (own != nullptr && own->kind == kV6Global) return kNdFilterOwnSource;
  }
  if (((mode & kNdFilterToMac) || !ns) && mac != nullptr && std::memcmp(ctx->eth->dst, mac, 6) == 0)
    return kNdFilterToMac;
  return 0;
}
