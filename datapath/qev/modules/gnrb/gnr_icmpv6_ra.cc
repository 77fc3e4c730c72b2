// The advertisement a LIF sends to all nodes: its profile's values, the
// MTU, in the prefix modes each current and withdrawn prefix, and in the
// DNS mode the DNS options. A current prefix being deprecated, and every
// withdrawn one, goes out with zero lifetimes a few times, then stops.
#include <cstring>

#include "gnr_ipv6_pkt.h"
#include "gnr_ipv6_ra.h"
#include "gnr_nd.h"

namespace {

constexpr uint32_t kHeadroom = 64;
constexpr uint8_t kCurHopLimit = 255;
constexpr uint8_t kFlagManaged = 0x80, kFlagOther = 0x40, kPrefixOnLinkAuto = 0xC0;
constexpr uint8_t kOptPrefix = 3, kOptMtu = 5;
constexpr uint64_t kOverlayLocalOnly = 1, kOverlayAttrDefault = 0x1FC00001;

//  0      1      2      4        5       6           8           12        16
//  | type | code | csum | hoplim | flags | router lt | reachable | retrans |
struct __attribute__((packed)) RaHdr {
  uint8_t type, code;
  uint16_t csum;
  uint8_t curHopLimit, flags;
  OZN_Be16 routerLifetime;
  OZN_Be32 reachable, retrans;
};
//  0      1     2          4
//  | type | len | reserved | MTU |
struct __attribute__((packed)) MtuOpt {
  uint8_t type, len;
  uint16_t reserved;
  OZN_Be32 mtu;
};
//  0      1     2         3       4       8           12         16
//  | type | len | pfx len | flags | valid | preferred | reserved | prefix (16) |
struct __attribute__((packed)) PrefixOpt {
  uint8_t type, len, prefixLen, flags;
  OZN_Be32 valid, preferred;
  uint32_t reserved;
  uint8_t prefix[16];
};
static_assert(sizeof(RaHdr) == 16 && sizeof(MtuOpt) == 8 && sizeof(PrefixOpt) == 32);

bool WithPrefixes(uint8_t mode) { return mode == kRaModeSlaacDns || mode == kRaModeSlaacOther; }

uint8_t FlagsOf(uint8_t mode) {
  return mode == kRaModeSlaacOther ? kFlagOther : mode == kRaModeManaged ? kFlagManaged : 0;
}

GnrRaPrefix* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrRaPrefix*>(reinterpret_cast<char*>(l) - offsetof(GnrRaPrefix, link));
}

uint32_t Count(ozn_ListLink* list) {
  uint32_t n = 0;
  for (ozn_ListLink* l = list->next; l != list; l = l->next) ++n;
  return n;
}

void PutPrefix(PrefixOpt* o, const GnrRaPrefix* p, uint32_t valid, uint32_t preferred) {
  *o = PrefixOpt{kOptPrefix, sizeof(PrefixOpt) / 8, p->len, kPrefixOnLinkAuto, {}, {}, 0, {}};
  o->valid.Set(valid);
  o->preferred.Set(preferred);
  std::memcpy(o->prefix, p->prefix, 16);
}

// The prefix options at o; a deprecated current prefix zeroes the whole
// advertisement's lifetimes (*deprecating). Spent withdrawn prefixes go.
PrefixOpt* PutPrefixes(GnrLifRaConfig* ra, PrefixOpt* o, bool* deprecating) {
  for (ozn_ListLink* l = ra->current.next; l != &ra->current; l = l->next, ++o) {
    GnrRaPrefix* p = OfLink(l);
    if (p->count != 0) {
      *deprecating = true;
      p->count--;
      PutPrefix(o, p, 0, 0);
    } else {
      PutPrefix(o, p, ra->valid, ra->preferred);
    }
  }
  for (ozn_ListLink* l = ra->withdrawn.next; l != &ra->withdrawn; ++o) {
    GnrRaPrefix* p = OfLink(l);
    l = l->next;
    PutPrefix(o, p, 0, 0);
    if (p->count > 0 && --p->count > 0) continue;
    ozn_ListUnlink(&p->link);
    GNR_Free(p);
    if (ra->prefixCount > 0) ra->prefixCount--;
  }
  return o;
}

hxk_Pkt* Frame(uint32_t len) {
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAllocWithHeadroom(kHeadroom, len, &pkt) == HXK_OK && hxk_PktFrameMappedLenGet(pkt) >= len) return pkt;
  if (pkt != nullptr) hxk_PktRelease(pkt);
  GNR_LOGST(2, HXK_FAILURE, "CP:Map failed: eth = %p  iph = %pRA = %p  Mtu Opt = %p Prefix option = %p status: %s",
            nullptr, nullptr, nullptr, nullptr, nullptr, hxk_StatusToString(HXK_FAILURE));
  return nullptr;
}

// The frame, or null when the LIF has nothing to advertise from.
hxk_Pkt* Build(GnrLif* lif, GnrLifRaConfig* ra) {
  static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  static const uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
  const GnrIpv6AddrInfo* ll = GnrIpv6FirstOf(lif, kV6LinkLocal);
  const bool prefixes = WithPrefixes(ra->mode);
  if (ll == nullptr || (prefixes && GnrIpv6FirstOf(lif, kV6Global) == nullptr)) return nullptr;
  const uint32_t nPrefix = prefixes ? Count(&ra->current) + Count(&ra->withdrawn) : 0;
  const uint32_t dns = ra->mode == kRaModeSlaacDns ? ra->dnsLen : 0;
  const uint32_t msgLen = sizeof(RaHdr) + sizeof(MtuOpt) + nPrefix * sizeof(PrefixOpt) + dns;
  if (msgLen > 0xffff) return nullptr;
  hxk_Pkt* pkt = Frame(kEthHdrLen + kIp6HdrLen + msgLen);
  if (pkt == nullptr) return nullptr;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, kEthHdrLen + kIp6HdrLen + msgLen);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  std::memcpy(eth->dst, kAllNodesMac, 6);
  std::memcpy(eth->src, lif->mac, 6);
  eth->type = htons(kEthTypeIpv6);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(eth + 1);
  ip6->verTcFlow.Set(6u << 28);
  ip6->payloadLen.Set(static_cast<uint16_t>(msgLen));
  ip6->nextHeader = kIpProtoIcmp6;
  ip6->hopLimit = kNdHopLimit;
  std::memcpy(ip6->src, ll->addr, 16);
  std::memcpy(ip6->dst, kAllNodes, 16);
  auto* ra6 = reinterpret_cast<RaHdr*>(ip6 + 1);
  auto* mtu = reinterpret_cast<MtuOpt*>(ra6 + 1);
  *mtu = MtuOpt{kOptMtu, 1, 0, {}};
  mtu->mtu.Set(ra->mtu);
  bool deprecating = false;
  auto* end = reinterpret_cast<uint8_t*>(prefixes ? PutPrefixes(ra, reinterpret_cast<PrefixOpt*>(mtu + 1), &deprecating)
                                                  : reinterpret_cast<PrefixOpt*>(mtu + 1));
  if (dns != 0) std::memcpy(end, ra->dns, dns);
  ra6->type = kIcmp6RouterAdvert;
  ra6->curHopLimit = kCurHopLimit;
  ra6->flags = FlagsOf(ra->mode);
  ra6->routerLifetime.Set(static_cast<uint16_t>(deprecating ? 0 : ra->routerLifetime));
  ra6->reachable.Set(deprecating ? 0 : ra->reachable);
  ra6->retrans.Set(deprecating ? 0 : ra->retrans);
  ra6->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, ra6, msgLen);
  return pkt;
}

}  // namespace

void GnrIcmpv6SendRa(GnrLif* lif, GnrPktCtx* ctx) {
  GnrLifRaConfig* ra = lif->ra;
  if (ra == nullptr) {
    GNR_LOGST(2, HXK_FAILURE, "CP:RA config for LIF: %s not present status: %s", lif->name,
              hxk_StatusToString(HXK_FAILURE));
    return;
  }
  hxk_Pkt* pkt = Build(lif, ra);
  if (pkt == nullptr) return;
  uint64_t overlay = 0;
  if (ozn_PktAttrGet(pkt, kVxlanAttr, &overlay) != HXK_OK) overlay = kOverlayAttrDefault;
  ozn_PktAttrSet(pkt, kVxlanAttr, overlay | kOverlayLocalOnly);
  // Every host's router advertises on its own VMs' segment only.
  ozn_PktAttrSet(pkt, kGnrTxAttr, kTxNoUplink);
  hxk_PktSrcPortIDSet(pkt, lif->conn != nullptr ? lif->conn->portId : 0);
  lif->counter[kLifIpv6RaTx]++;
  GnrEtherOutputToQueue(pkt, lif, GnrDetermineTxDispatchQueue(ctx), 0);
}
