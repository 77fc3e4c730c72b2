// The packet path of a tunnel session: toward the appliance each frame has
// its destination MAC rewritten (L2 session) or is carried in GRE over IPv4;
// from the appliance a frame is recognised as the session's, checked and
// unwrapped, or left as it came.
#include <cstring>

#include "lumo_gre.h"
#include "lumo_pf/pf_cksum.h"
#include "lumo_pf/pf_kern.h"
#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "ozn_wire_tunnel.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

// What a GRE session puts before the inner frame, after the Ethernet header:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |Version|  IHL  |Type of Service|          Total Length         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Identification        |Flags|      Fragment Offset    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Time to Live | Protocol (47) |         Header Checksum       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Source Address (the guest's)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |              Destination Address (the appliance)              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |C| |K|S| Reserved0       | Ver |         Protocol Type         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |          Key, or a zero word for 0x883E (optional)            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct __attribute__((packed)) GreOuterHdr {
  OZN_IPv4Hdr ip;
  OZN_GreHdr gre;
  OZN_Be32 word;
};
static_assert(sizeof(GreOuterHdr) == 28);

constexpr uint32_t kEthTypeMin = 1536;  // below: an 802.3 length
constexpr uint8_t kLlcSap = 0xAA;
constexpr uint8_t kLlcUi = 0x03;
constexpr uint32_t kLlcShort = 3, kLlcLong = 4, kSnapLen = 8;
constexpr uint16_t kGreRefusedBits = 0x4007;  // routing, version
constexpr uint8_t kOuterTosMask = 0x1f;
constexpr uint32_t kL2RewriteLen = 34;  // Ethernet and an IPv4 header
// The most any returned frame's headers take: tagged Ethernet twice, two
// IPv4 headers with options and a GRE header with all three words.
constexpr uint32_t kReturnedHeadersMax = 2 * (OZN_ETH_VLAN_HLEN + 8) + 2 * 60 + 16;
constexpr uint32_t kIpHeaderMax = 60;

uint64_t gDrops[kGreDropSlots];

void Count(LumoGreDrop why) { __atomic_add_fetch(&gDrops[why], 1, __ATOMIC_RELAXED); }

bool SendsKey(const LumoGreSession& s) { return (s.flags & OZN_GRE_FLAG_KEY) != 0; }

// A private first `want` bytes with `headroom` before them, in place of pkt
// (which is then released); null when no copy can be had.
hxk_Pkt* PrivateCopy(hxk_Pkt* pkt, uint32_t want, uint32_t headroom) {
  hxk_Pkt* copy = nullptr;
  HXK_ReturnStatus st = headroom ? hxk_PktPartialCopyWithHeadroom(pkt, want, headroom, &copy)
                                 : hxk_PktPartialCopy(pkt, want, &copy);
  if (st != HXK_OK || !copy) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "hxk_PktPartialCopy failed: %d, %s\n", int(st), hxk_StatusToString(st));
    Count(kGreDropCopy);
    hxk_PktRelease(pkt);
    return nullptr;
  }
  hxk_PktRelease(pkt);
  return copy;
}

// The frame with its first `want` bytes (at most its length) private and
// mapped, or null once released.
hxk_Pkt* Writable(hxk_Pkt* pkt, uint32_t want) {
  uint32_t len = hxk_PktFrameLenGet(pkt);
  if (want > len) want = len;
  if (hxk_PktIsBufDescWritable(pkt) && hxk_PktFrameMappedLenGet(pkt) >= want) return pkt;
  return PrivateCopy(pkt, want, 0);
}

// The first bytes of a frame, as many as any header check reads.
uint32_t Head(const hxk_Pkt* pkt, uint8_t* buf, uint32_t size) {
  uint32_t n = hxk_PktFrameLenGet(pkt);
  if (n > size) n = size;
  if (hxk_PktCopyBytesOut(buf, n, 0, pkt) != HXK_OK) return 0;
  return n;
}

void Release(hxk_Pkt* pkt, LumoGreDrop why) {
  Count(why);
  hxk_PktRelease(pkt);
}

// ---- toward the appliance ---------------------------------------------------------

hxk_Pkt* RewriteL2(const LumoGreSession& s, hxk_Pkt* pkt, uint32_t dir) {
  if (!(pkt = Writable(pkt, kL2RewriteLen))) return nullptr;
  auto* eth = OZN_HdrAt<OZN_EthHdr>(hxk_PktFrameMappedPointerGet(pkt));
  if (dir == HXK_PKTFIL_DIR_TO_VNIC) memcpy(eth->src, eth->dst, OZN_ETH_ALEN);
  memcpy(eth->dst, s.gwMac, OZN_ETH_ALEN);
  hxk_PktHeaderInvalidateIndex(pkt, 0);
  return pkt;
}

uint32_t AddedLen(const LumoGreSession& s, uint32_t ethLen) {
  uint32_t added = OZN_IPV4_HLEN + sizeof(OZN_GreHdr);
  if (SendsKey(s) || s.encap == kLumoGreEncapErspan) added += sizeof(OZN_Be32);
  if (s.encap == kLumoGreEncapEthernet) added += ethLen;
  return added;
}

// A frame the encapsulation may write in front of: private over its
// headers, with the headroom, its transport checksum done.
hxk_Pkt* ReadyForEncap(hxk_Pkt* pkt, uint32_t headers, uint32_t added) {
  uint32_t len = hxk_PktFrameLenGet(pkt);
  uint32_t want = headers < len ? headers : len;
  bool csum = hxk_PktIsMustCsum(pkt) != 0;
  if (!csum && hxk_PktIsBufDescWritable(pkt) && hxk_PktFrameMappedLenGet(pkt) >= want &&
      hxk_PktGetHeadroomLen(pkt) >= added)
    return pkt;
  if (!(pkt = PrivateCopy(pkt, csum ? len : want, added))) return nullptr;
  if (csum && hxk_PktComputeAndInsertL4Csum(pkt) != HXK_OK) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "hxk_PktPartialCopy failed: %d, %s\n", int(HXK_FAILURE),
                 hxk_StatusToString(HXK_FAILURE));
    Release(pkt, kGreDropCopy);
    return nullptr;
  }
  return pkt;
}

void FillOuter(const LumoGreSession& s, GreOuterHdr* o, const OZN_IPv4Hdr& inner, uint32_t added, uint32_t dir) {
  // The inner datagram's own length: Ethernet padding behind it is not ours.
  uint16_t total = uint16_t(inner.totalLen.Get() + added);
  uint32_t src = dir == HXK_PKTFIL_DIR_TO_VNIC ? inner.dst.Raw() : inner.src.Raw();
  OZN_IPv4Fill(&o->ip, uint8_t(inner.tos & kOuterTosMask), total, 0, inner.ttl, OZN_IPPROTO_GRE, src, s.dst.addr);
  o->ip.id = inner.id;
  o->ip.checksum.SetRaw(0);
  o->ip.checksum.SetRaw(in_cksum_hdr(&o->ip));
  if (s.encap == kLumoGreEncapErspan) {
    o->gre.flagsVer.Set(0);
    o->gre.protocol.Set(kLumoGreEncapErspan);
    o->word.Set(0);
    return;
  }
  o->gre.protocol.Set(uint16_t(s.encap));
  o->gre.flagsVer.Set(SendsKey(s) ? OZN_GRE_FLAG_KEY : 0);
  if (SendsKey(s)) o->word.Set(s.key);
}

hxk_Pkt* Encapsulate(const LumoGreSession& s, hxk_Pkt* pkt, uint32_t dir, uint32_t ethLen, uint16_t ethType) {
  uint32_t len = hxk_PktFrameLenGet(pkt);
  if (len > kLumoGreMaxInnerLen) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "Incoming GRE Encap pkt PktSize %d > MTU %d. Not processing\n", int(len),
                 int(kLumoGreMaxInnerLen));
    Release(pkt, kGreDropMtu);
    return nullptr;
  }
  if (ethType != OZN_ETHERTYPE_IPV4) return pkt;
  if (len < ethLen + OZN_IPV4_HLEN) {
    Release(pkt, kGreDropShortIp);
    return nullptr;
  }
  uint32_t added = AddedLen(s, ethLen);
  if (!(pkt = ReadyForEncap(pkt, ethLen + kIpHeaderMax, added))) return nullptr;
  uint8_t saved[OZN_ETH_VLAN_HLEN + kSnapLen];
  memcpy(saved, hxk_PktFrameMappedPointerGet(pkt), ethLen);
  OZN_IPv4Hdr inner;
  memcpy(&inner, hxk_PktFrameMappedPointerGet(pkt) + ethLen, sizeof inner);
  if (hxk_PktPullHeadroom(pkt, added) != HXK_OK || hxk_PktFrameMappedLenGet(pkt) < ethLen + sizeof(GreOuterHdr)) {
    Release(pkt, kGreDropCopy);
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  auto* eth = OZN_HdrAt<OZN_EthHdr>(saved);
  if (dir == HXK_PKTFIL_DIR_TO_VNIC) memcpy(eth->src, eth->dst, OZN_ETH_ALEN);
  memcpy(eth->dst, s.gwMac, OZN_ETH_ALEN);
  memcpy(f, saved, ethLen);
  auto* o = OZN_HdrAt<GreOuterHdr>(f, ethLen);
  FillOuter(s, o, inner, added, dir);
  hxk_PktHeaderInvalidateIndex(pkt, 0);
  const uint8_t* m = s.gwMac;
  hxk_LogLevel(gLumo.logDatapathThr, 6,
               "Sending GRE pkt, len:%d, SRC IP:%x DST IP:%x InnerSrc :%x Inner Dst :%x Gre Key %x Encap Protocol "
               "0x%x GRE DST MAC:%x %x %x %x %x %x\n",
               int(hxk_PktFrameLenGet(pkt)), o->ip.src.Get(), o->ip.dst.Get(), inner.src.Get(), inner.dst.Get(), s.key,
               s.encap, m[0], m[1], m[2], m[3], m[4], m[5]);
  return pkt;
}

// What goes toward the appliance; null when the frame was released.
hxk_Pkt* TowardAppliance(const LumoGreTunnel* t, hxk_Pkt* pkt, uint32_t dir) {
  if (!t) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "No GRE Control Block\n");
    Release(pkt, kGreDropNoSession);
    return nullptr;
  }
  uint8_t head[OZN_ETH_VLAN_HLEN + kSnapLen];
  uint32_t have = Head(pkt, head, sizeof head), ethLen = 0;
  uint16_t ethType = 0;
  if (!VGREParseEthHdrs(head, have, 0, &ethLen, &ethType)) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "Incoming GRE Encap pkt unable to parse ethHdr. dropping\n");
    Release(pkt, kGreDropUnparsable);
    return nullptr;
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Incoming GRE Encap pkt PROTOCOL %d\n", int(t->s.type));
  if (t->s.type == kLumoTunnelMacRedirect) return RewriteL2(t->s, pkt, dir);
  if (t->s.type == kLumoTunnelGre) return Encapsulate(t->s, pkt, dir, ethLen, ethType);
  return pkt;
}

}  // namespace

uint64_t LUMOGREDropCount(LumoGreDrop why) {
  return why < kGreDropSlots ? __atomic_load_n(&gDrops[why], __ATOMIC_RELAXED) : 0;
}

void LUMOGREResetDropCounts() {
  for (uint64_t& d : gDrops) __atomic_store_n(&d, 0, __ATOMIC_RELAXED);
}

bool VGREParseEthHdrs(const uint8_t* frame, uint32_t len, uint32_t offset, uint32_t* hdrLen, uint16_t* ethType) {
  if (offset > len || len - offset < OZN_ETH_HLEN) return false;
  const uint8_t* e = frame + offset;
  uint32_t left = len - offset;
  uint16_t type = OZN_HdrAt<OZN_EthHdr>(e)->type.Get();
  if (type == OZN_ETHERTYPE_VLAN) {
    if (left < OZN_ETH_VLAN_HLEN) {
      hxk_LogLevel(gLumo.logDatapathThr, 3, "Could not read VLAN tag.\n");
      return false;
    }
    *hdrLen = OZN_ETH_VLAN_HLEN;
    *ethType = OZN_HdrAt<OZN_EthVlanHdr>(e)->type.Get();
    return true;
  }
  if (type >= kEthTypeMin) {
    *hdrLen = OZN_ETH_HLEN;
    *ethType = type;
    return true;
  }
  const uint8_t* llc = e + OZN_ETH_HLEN;
  if (left < OZN_ETH_HLEN + kLlcShort) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "Could not read LLC header.\n");
    return false;
  }
  bool snap = llc[0] == kLlcSap && llc[1] == kLlcSap && llc[2] == kLlcUi;
  uint32_t llcLen = snap ? kSnapLen : (llc[2] & 3) == 3 ? kLlcShort : kLlcLong;
  if (left < OZN_ETH_HLEN + llcLen) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "Could not read full LLC header.\n");
    return false;
  }
  *hdrLen = OZN_ETH_HLEN + llcLen;
  *ethType = snap ? uint16_t(llc[6] << 8 | llc[7]) : type;
  return true;
}

LumoGreReturned LUMOGREClassifyReturned(const LumoGreSession& s, const uint8_t* f, uint32_t have, uint32_t frameLen,
                                        LumoGreUnwrap* out) {
  *out = {};
  auto drop = [out](LumoGreDrop why) {
    out->why = why;
    return LumoGreReturned::kDrop;
  };
  uint16_t type = 0;
  if (!VGREParseEthHdrs(f, have, 0, &out->ethLen, &type)) return drop(kGreDropUnparsable);
  if (type != OZN_ETHERTYPE_IPV4) return LumoGreReturned::kPass;
  const uint32_t ipAt = out->ethLen;
  if (have < ipAt + OZN_IPV4_HLEN) return drop(kGreDropShortIp);
  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(f, ipAt);
  if (ip->protocol != OZN_IPPROTO_GRE) return LumoGreReturned::kPass;
  const uint32_t ipLen = ip->HeaderLen(), total = ip->totalLen.Get();
  if (ip->Version() != 4 || ipLen < OZN_IPV4_HLEN || ipLen > total || ip->IsFragment()) return drop(kGreDropBadIp);
  if (total > frameLen - ipAt) return drop(kGreDropBadIp);
  const uint32_t greAt = ipAt + ipLen;
  if (have < greAt + sizeof(OZN_GreHdr) || total < ipLen + sizeof(OZN_GreHdr)) return drop(kGreDropBadGre);
  const auto* gre = OZN_HdrAt<OZN_GreHdr>(f, greAt);
  const uint16_t flags = gre->flagsVer.Get(), proto = gre->protocol.Get();
  if (flags & kGreRefusedBits) return drop(kGreDropBadGre);
  uint32_t greLen = sizeof(OZN_GreHdr), keyAt = 0;
  if (flags & OZN_GRE_FLAG_CSUM) greLen += 4;
  if (flags & OZN_GRE_FLAG_KEY) {
    keyAt = greAt + greLen;
    greLen += 4;
  }
  if (flags & OZN_GRE_FLAG_SEQ) greLen += 4;
  if (proto == kLumoGreEncapErspan && flags == 0) greLen += 4;
  if (have < greAt + greLen || total < ipLen + greLen) return drop(kGreDropBadGre);
  if (proto != kLumoGreEncapIPv4 && proto != kLumoGreEncapErspan && proto != kLumoGreEncapEthernet)
    return LumoGreReturned::kPass;
  LumoGreSession c{};
  c.type = kLumoTunnelGre;
  c.key = keyAt ? OZN_HdrAt<OZN_Be32>(f, keyAt)->Get() : 0;
  c.encap = proto;
  c.dst.addr = ip->src.Raw();
  if (!LUMOCompareSessions(&s, &c)) return LumoGreReturned::kPass;
  out->protocol = proto;
  out->outerSrcRaw = ip->src.Raw();
  out->outerDstRaw = ip->dst.Raw();
  // From here on the frame is the session's: what is missing drops it.
  uint32_t innerAt = greAt + greLen;
  if (proto == kLumoGreEncapEthernet) {
    uint16_t innerType = 0;
    if (!VGREParseEthHdrs(f, have, innerAt, &out->innerEthLen, &innerType) || innerType != OZN_ETHERTYPE_IPV4) {
      hxk_LogLevel(gLumo.logDatapathThr, 3, "Incoming GRE Decap Inner eth pkt unable to parse ethHdr. dropping\n");
      return drop(kGreDropInner);
    }
    innerAt += out->innerEthLen;
  }
  if (have < innerAt + OZN_IPV4_HLEN) return drop(kGreDropInner);
  const auto* inner = OZN_HdrAt<OZN_IPv4Hdr>(f, innerAt);
  if (inner->HeaderLen() < OZN_IPV4_HLEN || innerAt + inner->HeaderLen() > ipAt + total) return drop(kGreDropInner);
  out->innerIpAt = innerAt;
  out->innerIpEnd = innerAt + inner->HeaderLen();
  out->innerSrcRaw = inner->src.Raw();
  return LumoGreReturned::kUnwrap;
}

namespace {

// Rewrites the MACs of a passed frame from the addresses its connection
// was made with.
void RewriteReturnedMacs(const LumoGreSession& s, OZN_EthHdr* eth, const lumo_flow_record& meta, bool* reverse) {
  const uint8_t* a = meta.mac[0];
  const uint8_t* b = meta.mac[1];
  const bool w = meta.mac_word != 0;
  if (s.flip) {
    memcpy(eth->src, w ? b : a, OZN_ETH_ALEN);
    if (!w) {
      memcpy(eth->dst, b, OZN_ETH_ALEN);
      *reverse = true;
    }
    return;
  }
  memcpy(eth->src, w ? b : a, OZN_ETH_ALEN);
  if (w) {
    memcpy(eth->dst, a, OZN_ETH_ALEN);
    *reverse = true;
  }
}

HXK_ReturnStatus ReceiveL2(const LumoGreSession& s, hxk_Pkt* pkt, hxk_PktList* out, LumoPktfilFilter* filter,
                           LumoSolution* solution, bool* handled, bool* reverse) {
  uint8_t head[OZN_ETH_VLAN_HLEN + kSnapLen + OZN_IPV4_HLEN];
  uint32_t have = Head(pkt, head, sizeof head), ethLen = 0;
  uint16_t type = 0;
  VGREParseEthHdrs(head, have, 0, &ethLen, &type);
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(head);
  // Only IPv4 has a connection whose addresses can be put back.
  if (memcmp(eth->src, s.gwMac, OZN_ETH_ALEN) != 0 || type != OZN_ETHERTYPE_IPV4) {
    hxk_PktListAppendPkt(out, pkt);
    return HXK_OK;
  }
  if (have < ethLen + OZN_IPV4_HLEN) {
    Release(pkt, kGreDropShortIp);
    return HXK_FAILURE;
  }
  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(head, ethLen);
  if (ip->Version() != 4 || ip->IsFragment()) {
    hxk_PktListAppendPkt(out, pkt);
    return HXK_OK;
  }
  if (ip->HeaderLen() < OZN_IPV4_HLEN) {
    Release(pkt, kGreDropBadIp);
    return HXK_FAILURE;
  }
  hxk_PktList one;
  hxk_PktListInit(&one);
  hxk_PktListAppendPkt(&one, pkt);
  lumo_pkt_result result{};
  lumo_flow_record meta{};
  int dir = s.flip ? int(HXK_PKTFIL_DIR_TO_SWITCH) : int(HXK_PKTFIL_DIR_TO_VNIC);
  HXK_ReturnStatus st = HXK_FAILURE;
  if (filter && solution) st = LUMOFWProcessPackets(solution, filter, &one, dir, 0, &result, 1, &meta);
  hxk_LogLevel(gLumo.logDatapathThr, 6, "rule action for packet is %d\n", int(result.disposition));
  // A connection that kept no addresses has none to give: the frame is not
  // sent from and to the zero MAC.
  static constexpr uint8_t kNoMacs[2][OZN_ETH_ALEN] = {};
  if (st != HXK_OK || result.disposition != PF_DISP_PASS || hxk_PktListGetCount(&one) != 1 ||
      memcmp(meta.mac, kNoMacs, sizeof kNoMacs) == 0) {
    hxk_PktListAppend(out, &one);
    return HXK_OK;
  }
  if (!(pkt = Writable(hxk_PktListPopFirstPkt(&one), kL2RewriteLen))) return HXK_FAILURE;
  RewriteReturnedMacs(s, OZN_HdrAt<OZN_EthHdr>(hxk_PktFrameMappedPointerGet(pkt)), meta, reverse);
  hxk_PktHeaderInvalidateIndex(pkt, 0);
  *handled = true;
  hxk_PktListAppendPkt(out, pkt);
  return HXK_OK;
}

// Strips the outer headers of a checked frame; null once released.
hxk_Pkt* Unwrap(hxk_Pkt* pkt, const LumoGreUnwrap& u, bool* reverse) {
  if (!(pkt = Writable(pkt, u.innerIpEnd))) return nullptr;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  OZN_EthHdr outer;
  memcpy(&outer, f, sizeof outer);
  uint32_t strip = u.innerIpAt - u.ethLen;
  if (u.protocol == kLumoGreEncapEthernet) {
    strip = u.innerIpAt - u.innerEthLen;
  } else {
    memmove(f + strip, f, u.ethLen);
  }
  if (hxk_PktPushHeadroom(pkt, strip) != HXK_OK) {
    Release(pkt, kGreDropCopy);
    return nullptr;
  }
  hxk_PktHeaderInvalidateIndex(pkt, 0);
  if (u.innerSrcRaw == u.outerDstRaw) {
    *reverse = true;
    if (u.protocol != kLumoGreEncapEthernet) {
      auto* eth = OZN_HdrAt<OZN_EthHdr>(hxk_PktFrameMappedPointerGet(pkt));
      memcpy(eth->src, outer.dst, OZN_ETH_ALEN);
      memcpy(eth->dst, outer.src, OZN_ETH_ALEN);
    }
  }
  return pkt;
}

HXK_ReturnStatus ReceiveGre(const LumoGreSession& s, hxk_Pkt* pkt, hxk_PktList* out, bool* handled, bool* reverse) {
  uint8_t head[kReturnedHeadersMax];
  uint32_t len = hxk_PktFrameLenGet(pkt), have = Head(pkt, head, sizeof head);
  LumoGreUnwrap u;
  switch (LUMOGREClassifyReturned(s, head, have, len, &u)) {
    case LumoGreReturned::kPass:
      hxk_PktListAppendPkt(out, pkt);
      return HXK_OK;
    case LumoGreReturned::kDrop:
      if (u.protocol) *handled = true;
      Release(pkt, u.why);
      return HXK_FAILURE;
    case LumoGreReturned::kUnwrap:
      break;
  }
  *handled = true;
  if (!(pkt = Unwrap(pkt, u, reverse))) return HXK_FAILURE;
  hxk_LogLevel(gLumo.logDatapathThr, 6,
               "UP GRE pkt, mapped_len:%d, len:%d,  ethHdrLen:%d, SRC IP:%x DST IP:%x proto %x reverse direction %d\n",
               int(hxk_PktFrameMappedLenGet(pkt)), int(hxk_PktFrameLenGet(pkt)), int(u.ethLen),
               OZN_NetOrder32(u.outerSrcRaw), OZN_NetOrder32(u.outerDstRaw), unsigned(u.protocol), int(*reverse));
  hxk_PktListAppendPkt(out, pkt);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus LUMOGREReceive(LumoGreTunnel* t, hxk_Pkt* pkt, hxk_PktList* out, uint32_t, LumoPktfilFilter* filter,
                                LumoSolution* solution, bool* handled, bool* reverse) {
  if (!t || !out || !handled || !reverse) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "Invalid Arguments to GREReceive()\n");
    if (out) hxk_PktListAppendPkt(out, pkt);
    else hxk_PktRelease(pkt);
    return HXK_OK;
  }
  uint8_t head[OZN_ETH_VLAN_HLEN + kSnapLen];
  uint32_t have = Head(pkt, head, sizeof head), ethLen = 0;
  uint16_t type = 0;
  if (!VGREParseEthHdrs(head, have, 0, &ethLen, &type)) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "Incoming GRE Decap pkt unable to parse ethHdr. dropping\n");
    Release(pkt, kGreDropUnparsable);
    return HXK_FAILURE;
  }
  if (t->s.type == kLumoTunnelMacRedirect) return ReceiveL2(t->s, pkt, out, filter, solution, handled, reverse);
  if (t->s.type == kLumoTunnelGre) return ReceiveGre(t->s, pkt, out, handled, reverse);
  hxk_PktListAppendPkt(out, pkt);
  return HXK_OK;
}

HXK_ReturnStatus LUMOGREProcessPkts(LumoGreTunnel* t, hxk_PktList* list, uint32_t dir, int fromAppliance,
                                    LumoPktfilFilter* filter, LumoSolution* solution, bool* handled, bool* reverse) {
  bool anyHandled = false, anyReverse = false;
  hxk_PktList done;
  hxk_PktListInit(&done);
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    if (dir == HXK_PKTFIL_DIR_TO_VNIC && fromAppliance == 1) {
      bool h = false, r = false;
      LUMOGREReceive(t, pkt, &done, 1, filter, solution, &h, &r);
      anyHandled |= h;
      anyReverse |= r;
      continue;
    }
    if (hxk_Pkt* sent = TowardAppliance(t, pkt, dir)) hxk_PktListAppendPkt(&done, sent);
  }
  hxk_PktListAppend(list, &done);
  if (handled) *handled = anyHandled;
  if (reverse) *reverse = anyReverse;
  return HXK_OK;
}

}  // namespace lumo
