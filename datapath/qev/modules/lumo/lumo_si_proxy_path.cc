// The proxy's two packet paths: toward the service VM each guest frame
// gets the 78-byte encapsulation with its NSH as the Geneve option; from
// the service VM the encapsulation is checked, the NSH advanced and the
// encapsulation stripped before the frame goes on to its next hop. Copy
// paths and a down service VM make duplicates that go back into the switch
// as if the service VM had returned them.
#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_si_proxy.h"

namespace lumo {

namespace {

uint32_t FlowId(const LumoSiNsh& n) {
  return uint32_t(n.flowId[0]) | uint32_t(n.flowId[1]) << 8 | uint32_t(n.flowId[2]) << 16 |
         uint32_t(n.flowId[3]) << 24;
}
void SetTtl(LumoSiNsh* n, uint8_t ttl) {
  n->verTtl = uint8_t((n->verTtl & 0xF0) | (ttl >> 2));
  n->ttlLen = uint8_t((n->ttlLen & 0x3F) | (ttl & 3) << 6);
}
uint32_t TableSpi(const LumoSiNsh& n) {
  uint32_t spi = 0;
  memcpy(&spi, n.spi, sizeof n.spi);
  return spi;
}

void Drop(hxk_PktListIter* it) {
  hxk_Pkt* pkt = nullptr;
  hxk_PktListIterRemovePkt(it, &pkt);
  hxk_PktRelease(pkt);
}

// The NSH of a packet's service-path data, or null (with the reason logged).
LumoSiNsh* PktNsh(hxk_Pkt* pkt, uint8_t** nextHop) {
  uint8_t* nsh = nullptr;
  uint8_t len = 0;
  HXK_ReturnStatus st = LumoSiPktNshRef(pkt, nextHop, &nsh, &len);
  if (st == HXK_OK && len != kNshLen) {
    LUMO_PELIX_DP(6, len < kNshLen ? "metadata too short (%u vs %zu)" : "metadata too long (%u vs %zu)", unsigned(len),
                  size_t(kNshLen));
    st = HXK_FAILURE;
  }
  if (st != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: unable to get nsh header: %s", hxk_StatusToString(st));
    return nullptr;
  }
  return reinterpret_cast<LumoSiNsh*>(nsh);
}

// The one-entry cache of a batch's last copy lookup.
struct CopyCache {
  bool valid = false;
  uint32_t spi = 0;
  uint8_t si = 0;
  bool copy = false;
};

bool IsCopyCase(CopyCache* cache, const LumoSiNsh& nsh) {
  SINshKey key{TableSpi(nsh), nsh.si};
  if (cache->valid && cache->spi == key.spi && cache->si == key.si) {
    LUMO_PELIX_DP(6, "Pelix Proxy: Copy Lookup done using cache");
    return cache->copy;
  }
  SINshLookupResult r{};
  LUMOSI_LookupNshbyspisi(&key, &r);
  LUMO_PELIX_DP(6, "Pelix Proxy: Copy Lookup done for packet");
  *cache = {true, key.spi, key.si, r.status == kSiNshCopy};
  return cache->copy;
}

// A duplicate of `pkt` sent back into the switch from the SVM's port:
// the NSH advanced with the SI decrement forced (marked as a failure
// first when the endpoint is down), its next hop set, no flow-cache state.
hxk_Pkt* MakeReturnCopy(PelixProxyInstance* p, hxk_Pkt* pkt, bool failure) {
  hxk_Pkt* c = nullptr;
  HXK_ReturnStatus st = hxk_PktDup(pkt, &c);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(6, failure ? "Pelix Proxy: Service Endpoint is down, unable to clone pkt: %s"
                             : "Pelix Proxy: unable to copy pkt: %s",
                  hxk_StatusToString(st));
    PelixCount(p, kCopyFail);
    return nullptr;
  }
  hxk_PktSrcPortIDSet(c, p->portID);
  uint8_t* nextHop = nullptr;
  LumoSiNsh* nsh = PktNsh(c, &nextHop);
  uint8_t hop[6];
  if (nsh) {
    if (failure) {
      nsh->verTtl |= kNshOamBit;
      nsh->ctl = uint8_t((nsh->ctl & ~kNshActionMask) | kNshActionFailure);
    }
    st = LUMOPelixProxyNSHForward(p, nsh, hop, true);
  }
  if (!nsh || st != HXK_OK) {
    if (nsh) LUMO_PELIX_DP(6, "Pelix Proxy: unable to get next_hop: %s", hxk_StatusToString(st));
    hxk_PktRelease(c);
    return nullptr;
  }
  memcpy(nextHop, hop, 6);
  void* fc = nullptr;
  if (fcPktAttrHandle && hxk_PktAttrGetAddr(c, fcPktAttrHandle, &fc) == HXK_OK && fc) {
    hxk_PktAttrClear(c, fcPktAttrHandle);
  } else {
    LUMO_PELIX_DP(6, "Pelix Proxy: fc disabled.");
  }
  return c;
}

void Inject(PelixProxyInstance* p, hxk_PktList* inject) {
  if (hxk_PktListIsEmpty(inject)) return;
  uint32_t n = hxk_PktListGetCount(inject);
  HXK_ReturnStatus st = p->inputChain ? hxk_PortInputFrom(p->portID, p->inputChain, inject, 0) : HXK_ReturnStatus(HXK_NOT_FOUND);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: fail to inject packet: %s", hxk_StatusToString(st));
    PelixCount(p, kIngressInjectFail, n);
  }
  hxk_PktListReleaseAllPkts(inject);
}

// Frames that the encapsulation would take to 64 KB or more: large TCP
// packets are cut into segments in their place, others dropped.
constexpr uint32_t kSplitSize = 32767;
void SplitLarge(hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint32_t len = hxk_PktFrameLenGet(pkt);
    if (len + kPelixOverhead < kPelixMaxFrame) {
      hxk_PktListIterMove(&it);
      continue;
    }
    LUMO_PELIX_DP(6, "Pelix Proxy: splitting, size is %u", len);
    hxk_PktList segs;
    hxk_PktListInit(&segs);
    if (!hxk_PktIsLargeTcpPacket(pkt) || hxk_PktTcpSplit(pkt, kSplitSize, &segs) != HXK_OK) {
      LUMO_PELIX_DP(6, "Pelix Proxy: split failed");
      hxk_PktListReleaseAllPkts(&segs);
      Drop(&it);
      continue;
    }
    while (hxk_Pkt* s = hxk_PktListPopFirstPkt(&segs)) hxk_PktListIterInsertPktBefore(&it, s);
    Drop(&it);
  }
}

constexpr uint64_t kMixGolden = 0x9e3779b97f4a7c19ull;

// Sets the per-packet fields of an encapsulated frame: header index,
// lengths and the IPv4 checksum finished from the template's seed.
bool FinishEncap(PelixProxyInstance* p, hxk_Pkt* pkt, PelixEncapHdr* h) {
  static constexpr hxk_PktHeaderEntry kEntries[4] = {
      {HXK_PKT_HDR_ETH, OZN_NetOrder16(OZN_ETHERTYPE_IPV4), 0, offsetof(PelixEncapHdr, ip)},
      {HXK_PKT_HDR_IPV4, OZN_IPPROTO_UDP, offsetof(PelixEncapHdr, ip), offsetof(PelixEncapHdr, udp)},
      {HXK_PKT_HDR_UDP, OZN_UDP_PORT_GENEVE, offsetof(PelixEncapHdr, udp), offsetof(PelixEncapHdr, geneve)},
      {HXK_PKT_HDR_GENEVE, 0xFFFD, offsetof(PelixEncapHdr, geneve), kPelixOverhead}};
  if (hxk_PktHeaderEntryInsert(pkt, kEntries, 4, 0) != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: dropping packet because of header cache push");
    return false;
  }
  uint32_t len = hxk_PktFrameLenGet(pkt);
  LUMO_PELIX_DP(6, "Pelix Proxy: patching user length: %hu", uint16_t(len));
  LUMO_PELIX_DP(6, "Pelix Proxy: overhead: %hu", uint16_t(p->overhead));
  if (len < kPelixOverhead) {
    LUMO_PELIX_DP(3, "Pelix Proxy: packet length too low, cannot be NSH");
    LUMO_PELIX_DP(3, "Pelix Proxy: unable to patch native length");
    PelixCount(p, kNativeLengthPatchFail);
    return false;
  }
  uint16_t ipLen = uint16_t(len - sizeof(OZN_EthHdr));
  uint16_t udpLen = uint16_t(len - offsetof(PelixEncapHdr, udp));
  LUMO_PELIX_DP(6, "Pelix Proxy: ip_length: %hu, udp_length: %hu", ipLen, udpLen);
  h->ip.totalLen.Set(ipLen);
  h->ip.checksum.Set(uint16_t(~hxk_NetCsumFold(hxk_NetCsumDataPartial(&h->ip.totalLen, 2, p->csumSeed))));
  h->udp.len.Set(udpLen);
  return true;
}

void MarkOffloads(hxk_Pkt* pkt, bool tso, bool cso) {
  if (tso || cso) hxk_PktSetInnerOffload(pkt);
  if (tso && cso) hxk_PktClearMustCsum(pkt);
  hxk_PktClearMustOuterCsum(pkt);
}

}  // namespace

uint16_t LumoPelixSrcPort(const LumoSiNsh& nsh) {
  uint64_t r = 0;
  for (int i = 5; i >= 0; --i) r = r << 8 | nsh.returnMac[i];
  uint64_t w = FlowId(nsh);
  uint64_t a = r + w, b = w, c = kMixGolden;
  a -= b; a -= c; a ^= c >> 43;
  b -= c; b -= a; b ^= a << 9;
  c -= a; c -= b; c ^= b >> 8;
  a -= b; a -= c; a ^= c >> 38;
  b -= c; b -= a; b ^= a << 23;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 35;
  b -= c; b -= a; b ^= a << 49;
  c -= a; c -= b; c ^= b >> 11;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 18;
  c -= a; c -= b; c ^= b >> 22;
  return uint16_t(kPelixSrcPortBase + c / kPelixSrcPortDivisor);
}

HXK_ReturnStatus LUMOPelixProxyNSHForward(PelixProxyInstance* p, LumoSiNsh* nsh, uint8_t nextHop[6], bool forceDec) {
  if ((nsh->verTtl & kNshOamBit) && FlowId(*nsh) == 0) return HXK_FAILURE;  // our own probes end here
  uint8_t ttl = LumoSiNshTtl(*nsh);
  if (ttl == 0) {
    LUMO_PELIX_DP(3, "Pelix Proxy: NSH ttl expired");
    PelixCount(p, kNshTtlExpired);
    return HXK_FAILURE;
  }
  SetTtl(nsh, uint8_t(ttl - 1));
  if (forceDec || p->proxyDecrementsSi) {
    if (nsh->si == 0) {
      LUMO_PELIX_DP(3, "Pelix Proxy: SI is zero, invalid NSH header");
      PelixCount(p, kZeroSi);
      return HXK_FAILURE;
    }
    --nsh->si;
  }
  if (nsh->si != 0 && __atomic_load_n(&p->endpointUp, __ATOMIC_RELAXED)) {
    SINshKey key{TableSpi(*nsh), nsh->si};
    SINshLookupResult r{};
    LUMOSI_LookupNshbyspisi(&key, &r);
    if (r.status != kSiNshRedirect && r.status != kSiNshCopy) {
      LUMO_PELIX_DP(3, "Pelix Proxy: unknown next hop");
      PelixCount(p, kUnknownNextHop);
      return HXK_FAILURE;
    }
    memcpy(nextHop, r.mac, 6);
    return HXK_OK;
  }
  memcpy(nextHop, nsh->returnMac, 6);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPelixProxyMakeWriteable(PelixProxyInstance* p, hxk_PktList* list, uint16_t headroom,
                                             uint16_t mapped) {
  LUMO_PELIX_DP(6, "Pelix Proxy: make writeable, headroom: %hu, mapped_wanted: %hu", headroom, mapped);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint32_t len = hxk_PktFrameLenGet(pkt), ml = hxk_PktFrameMappedLenGet(pkt);
    if (len >= uint32_t(kPelixMaxFrame - headroom)) {
      LUMO_PELIX_DP(3, "Pelix Proxy: cannot achieve total packet length, len: %hu, headroom: %hu", uint16_t(len),
                    headroom);
      Drop(&it);
      continue;
    }
    if (mapped > headroom + len) {
      LUMO_PELIX_DP(3, "Pelix Proxy: cannot achieve mapped length requested, wanted: %hu, len: %hu, headroom: %hu",
                    mapped, uint16_t(len), headroom);
      PelixCount(p, kInsufficientDecapBytes);
      Drop(&it);
      continue;
    }
    uint32_t want = uint32_t(mapped) + 62 > ml ? uint32_t(mapped) + 62 : ml;
    if (want > len) want = len;
    bool writable = hxk_PktIsBufDescWritable(pkt);
    if (hxk_PktGetHeadroomLen(pkt) >= headroom && writable && ml >= want) {
      hxk_PktListIterMove(&it);
      continue;
    }
    LUMO_PELIX_DP(6,
                  "Pelix Proxy: must copy, hedroom available: %hu, desired: %hu, writeable: %d, mapped len: %u, "
                  "mapped wanted: %u",
                  uint16_t(hxk_PktGetHeadroomLen(pkt)), headroom, writable, ml, want);
    hxk_Pkt* copy = nullptr;
    if (hxk_PktPartialCopyWithHeadroom(pkt, want, headroom, &copy) != HXK_OK) {
      LUMO_PELIX_DP(3, "Pelix Proxy: cannot partial copy packet");
      PelixCount(p, kPartialCopy);
      Drop(&it);
      continue;
    }
    LUMO_PELIX_DP(6, "Pelix Proxy: after copy, pkt: %p length: %u mapped: %u", static_cast<void*>(copy),
                  hxk_PktFrameLenGet(copy), hxk_PktFrameMappedLenGet(copy));
    // The list's replace releases the packet it replaces: nothing else may.
    hxk_PktListIterReplace(&it, copy);
    hxk_PktListIterMove(&it);
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOPelixProxyEncapToSVM(PelixProxyInstance* p, hxk_PktList* list, bool probe, uint8_t seq) {
  if (!__atomic_load_n(&p->unquenched, __ATOMIC_ACQUIRE)) {
    LUMO_PELIX_DP(6, "Pelix Proxy: proxy is quenched");
    PelixCount(p, kQuench, hxk_PktListGetCount(list));
    hxk_PktListReleaseAllPkts(list);
    return HXK_OK;
  }
  LUMOPelixProxyMakeWriteable(p, list, uint16_t(kPelixOverhead), 0);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    bool tso = hxk_PktIsLargeTcpPacket(pkt), cso = hxk_PktIsMustCsum(pkt);
    if (hxk_PktPullHeadroom(pkt, kPelixOverhead) != HXK_OK || hxk_PktFrameMappedLenGet(pkt) < kPelixOverhead) {
      PelixCount(p, kNativeLengthPatchFail);
      Drop(&it);
      continue;
    }
    auto* h = reinterpret_cast<PelixEncapHdr*>(hxk_PktFrameMappedPointerGet(pkt));
    memcpy(h, p->headerTemplate, kPelixTemplateLen);
    if (probe) {
      PelixCount(p, kRxFromIochain);
      PelixCount(p, kToSvmLivenessPkts);
      LUMOPelixProxyHandleLivenessPktToSVM(&h->nsh, seq);
    } else {
      uint8_t* nextHop = nullptr;
      LumoSiNsh* nsh = PktNsh(pkt, &nextHop);
      if (!nsh) {
        PelixCount(p, kGetNshFail);
        Drop(&it);
        continue;
      }
      memcpy(&h->nsh, nsh, kNshLen);
    }
    h->udp.srcPort.Set(LumoPelixSrcPort(h->nsh));
    MarkOffloads(pkt, tso, cso);
    if (!FinishEncap(p, pkt, h)) {
      Drop(&it);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
  return HXK_OK;
}

// The observation of a traced packet held in *holder: received from the
// switch (kind 1) or forwarded on to the next hop (kind 0). A packet not
// wholly mapped is replaced in the holder by its whole copy. On failure the
// packet is released.
HXK_ReturnStatus LUMOPelixProxyReportTF(PelixProxyInstance* p, hxk_Pkt** holder, uint32_t kind) {
  uint8_t tag[kSiTfTagLen];
  hxk_Pkt* copy = nullptr;
  HXK_ReturnStatus st = LumoSiTfTag(*holder, &copy, tag);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: unable to get metadata: %s", hxk_StatusToString(st));
    hxk_PktRelease(*holder);
    *holder = nullptr;
    return st;
  }
  if (copy) {
    hxk_PktRelease(*holder);
    *holder = copy;
  }
  uint8_t* nextHop = nullptr;
  const LumoSiNsh* nsh = PktNsh(*holder, &nextHop);
  if (!nsh) {
    LUMO_PELIX_DP(3, "Pelix Proxy: not a valid SI packet");
    hxk_PktRelease(*holder);
    *holder = nullptr;
    return HXK_FAILURE;
  }
  if (kind == kSiTfForward) {
    LumoSiTfSendIO(tag, {kSiTfForward, kSiTfProxy, 0, nsh, nextHop});
  } else {
    LumoSiTfSendIO(tag, {kSiTfReceive, kSiTfProxy, 0, nullptr, p->mac});
  }
  return HXK_OK;
}

namespace {

// A traced packet never reaches the service VM: it is reported received,
// and a copy forwarded past the service VM is reported and injected back.
void HandleTraced(PelixProxyInstance* p, hxk_Pkt* pkt, hxk_PktList* inject) {
  LUMO_PELIX_DP(5, "Pelix Proxy: proxy received a traceflow pkt.");
  HXK_ReturnStatus st = LUMOPelixProxyReportTF(p, &pkt, kSiTfReceive);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: report tf pkt failed: %s", hxk_StatusToString(st));
    return;
  }
  LUMO_PELIX_DP(6, "Pelix Proxy: copy pkt and set nexthop");
  if (hxk_Pkt* c = MakeReturnCopy(p, pkt, false)) {
    st = LUMOPelixProxyReportTF(p, &c, kSiTfForward);
    if (st == HXK_OK) {
      hxk_PktListAppendPkt(inject, c);
    } else {
      LUMO_PELIX_DP(3, "Pelix Proxy: report tf pkt failed: %s", hxk_StatusToString(st));
    }
  }
  hxk_PktRelease(pkt);
}

}  // namespace

HXK_ReturnStatus LUMOPelixProxyProcessPacketsToSVM(PelixProxyInstance* p, hxk_PktList* list) {
  PelixCount(p, kRxFromIochain, hxk_PktListGetCount(list));
  hxk_PktList inject;
  hxk_PktListInit(&inject);
  CopyCache cache;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    while (pkt && LumoSiTraced(pkt)) {
      hxk_PktListIterRemovePkt(&it, nullptr);
      HandleTraced(p, pkt, &inject);
      pkt = hxk_PktListIterIsAtEnd(&it) ? nullptr : hxk_PktListIterGetPkt(&it);
    }
    if (!pkt) break;
    uint8_t* nextHop = nullptr;
    LumoSiNsh* nsh = PktNsh(pkt, &nextHop);
    if (nsh && IsCopyCase(&cache, *nsh)) {
      LUMO_PELIX_DP(6, "Pelix Proxy: copy pkt and set nexthop");
      if (hxk_Pkt* c = MakeReturnCopy(p, pkt, false)) hxk_PktListAppendPkt(&inject, c);
    }
    if (!__atomic_load_n(&p->endpointUp, __ATOMIC_RELAXED)) {
      LUMO_PELIX_DP(6, "Pelix Proxy: Service Endpoint is down, clone and send pkt back");
      if (hxk_Pkt* d = MakeReturnCopy(p, pkt, true)) hxk_PktListAppendPkt(&inject, d);
    }
  }
  Inject(p, &inject);
  SplitLarge(list);
  return LUMOPelixProxyEncapToSVM(p, list, false, 0);
}

const char* LumoPelixCheckReturned(const PelixProxyInstance* p, const uint8_t* frame, uint32_t len, uint32_t mapped,
                                   PelixProxyCounter* counter) {
  constexpr uint32_t kNeed = kPelixOverhead + sizeof(OZN_EthHdr);
  if (len < kNeed || mapped < kNeed) {
    if (len < kPelixOverhead) {
      LUMO_PELIX_DP(3, "Pelix Proxy: SVM packet too short too decap (%hu vs %u)", uint16_t(len), kPelixOverhead);
    }
    if (len < kNeed) LUMO_PELIX_DP(3, "Pelix Proxy: SVM packet not enough bytes for SPF (%hu vs %zu)", uint16_t(len),
                                   size_t(kNeed));
    if (mapped < kNeed) LUMO_PELIX_DP(3, "Pelix Proxy: not enough mapped bytes (%hu vs %zu)", uint16_t(mapped),
                                      size_t(kNeed));
    *counter = len < kPelixOverhead ? kInsufficientDecapBytes : len < kNeed ? kInsufficientSpfBytes
                                                                             : kInsufficientMapBytes;
    return "short";
  }
  const auto* h = reinterpret_cast<const PelixEncapHdr*>(frame);
  if (memcmp(h, p->headerTemplate, 2 * OZN_ETH_ALEN) != 0) {
    LUMO_PELIX_DP(3, "Pelix Proxy: wrong Ethernet src or dst address");
    *counter = kBadEthHdr;
    return "mac";
  }
  if (h->eth.type.Get() != OZN_ETHERTYPE_IPV4) {
    LUMO_PELIX_DP(3, "Pelix Proxy: EtherType not IPv4 (%hx)", h->eth.type.Get());
    *counter = kBadEthHdr;
    return "ethertype";
  }
  // The NSH is read at a fixed place: the outer headers must have the
  // sizes this proxy gave them.
  if (h->ip.verIhl != 0x45 || h->ip.protocol != OZN_IPPROTO_UDP) {
    LUMO_PELIX_DP(3, "Pelix Proxy: IP header wrong version (%u) or wrong proto (%hx)", unsigned(h->ip.Version()),
                  uint16_t(h->ip.protocol));
    *counter = kBadEncapHdr;
    return "ip";
  }
  if (h->geneve.OptBytes() != OZN_GENEVE_OPT_HLEN + kNshLen || h->opt.DataBytes() != kNshLen) {
    LUMO_PELIX_DP(3, "Pelix Proxy: wrong Geneve option length (%u)", h->geneve.OptBytes());
    *counter = kBadEncapHdr;
    return "geneve";
  }
  if ((h->nsh.mdType & 0x0F) != kNshMdType1) {
    LUMO_PELIX_DP(3, "Pelix Proxy: wrong FLC type (%u)", unsigned(h->nsh.mdType & 0x0F));
    *counter = kBadEncapHdr;
    return "mdtype";
  }
  if (h->nsh.nextProto != kNshNextEthernet) {
    LUMO_PELIX_DP(3, "Pelix Proxy: wrong NSH next_proto (%x)", unsigned(h->nsh.nextProto));
    *counter = kBadEncapHdr;
    return "nextproto";
  }
  if ((h->nsh.ttlLen & 0x3F) != kNshLenWords) {
    LUMO_PELIX_DP(3, "Pelix Proxy: wrong NSH length (%u vs %u)", unsigned(h->nsh.ttlLen & 0x3F),
                  unsigned(kNshLenWords));
    *counter = kBadEncapHdr;
    return "nshlen";
  }
  return nullptr;
}

namespace {

uint32_t DropMalformed(PelixProxyInstance* p, hxk_PktList* list) {
  uint32_t malformed = 0;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    PelixProxyCounter counter = kBadEncapHdr;
    if (LumoPelixCheckReturned(p, hxk_PktFrameMappedPointerGet(pkt), hxk_PktFrameLenGet(pkt),
                               hxk_PktFrameMappedLenGet(pkt), &counter)) {
      PelixCount(p, counter);
      ++malformed;
      Drop(&it);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
  return malformed;
}

void ForwardReturned(PelixProxyInstance* p, hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    auto* h = reinterpret_cast<PelixEncapHdr*>(hxk_PktFrameMappedPointerGet(pkt));
    uint8_t hop[6] = {};
    LUMOPelixProxyHandleLivenessPktFromSVM(p, &h->nsh);
    if (LUMOPelixProxyNSHForward(p, &h->nsh, hop, false) != HXK_OK) {
      Drop(&it);
      continue;
    }
    if (LumoSiPktNshSet(pkt, hop, reinterpret_cast<const uint8_t*>(&h->nsh), kNshLen) != HXK_OK) {
      LUMO_PELIX_DP(3, "Pelix Proxy: unable to set packet attribute");
      PelixCount(p, kSetNshFail);
      Drop(&it);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
}

void Decap(PelixProxyInstance* p, hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    bool tso = hxk_PktIsLargeTcpPacket(pkt), cso = hxk_PktIsMustOuterCsum(pkt), inner = hxk_PktIsInnerOffload(pkt);
    LUMO_PELIX_DP(6, "Pelix Proxy: stripping outer encap, tso: %d, cso: %d, inner: %d", tso, cso, inner);
    if (hxk_PktPushHeadroom(pkt, kPelixOverhead) != HXK_OK) {
      LUMO_PELIX_DP(3, "Pelix Proxy: cannot push headroom");
      PelixCount(p, kPushHeadroomFail);
      Drop(&it);
      continue;
    }
    hxk_PktHeaderInvalidateIndex(pkt, 0);
    if (cso) {
      LUMO_PELIX_DP(6, "Pelix Proxy: remove outer CSO flag");
      hxk_PktClearMustOuterCsum(pkt);
    }
    if (inner) {
      LUMO_PELIX_DP(6, "Pelix Proxy: removing inner offload flag");
      hxk_PktClearInnerOffload(pkt);
    }
    hxk_PktListIterMove(&it);
  }
}

}  // namespace

HXK_ReturnStatus LUMOPelixProxyProcessPacketsFromSVM(PelixProxyInstance* p, hxk_PktList* list) {
  PelixCount(p, kRxFromSvm, hxk_PktListGetCount(list));
  if (!__atomic_load_n(&p->unquenched, __ATOMIC_ACQUIRE)) {
    LUMO_PELIX_DP(6, "Pelix Proxy: quenched");
    PelixCount(p, kQuench, hxk_PktListGetCount(list));
    hxk_PktListReleaseAllPkts(list);
    return HXK_OK;
  }
  LUMOPelixProxyMakeWriteable(p, list, 0, uint16_t(kPelixOverhead));
  if (uint32_t bad = DropMalformed(p, list)) {
    if (hxk_LogGetCurrentLogLevel(gLumo.logDatapath) >= 5) {
      hxk_LogLevel(gLumo.logDatapath, 5, "Pelix Proxy: SVM generated %u malformed packets", bad);
    }
  }
  ForwardReturned(p, list);
  Decap(p, list);
  // Traffic from the SVM proves it alive.
  if (!hxk_PktListIsEmpty(list)) __atomic_store_n(&p->outstanding, 0, __ATOMIC_RELAXED);
  return HXK_OK;
}

}  // namespace lumo
