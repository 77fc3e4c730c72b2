// Replication of broadcast, unknown-unicast and multicast frames.
//
// A flooded frame is encapsulated once; its outer destination then says how
// it is spread: 0.0.0.2 one copy per VTEP of the network (head-end), 0.0.0.1
// copies to the local segment's VTEPs plus one per remote segment to its
// MTEP, a group address the frame to the group plus the MTEP copies. An MTEP
// that receives a packet with the replicate request sends it on into its own
// segment. A frame of a multicast-routed network goes by its inner group
// instead: to the MTEPs of the segments where the group has receivers, and
// to the edges that replicate multicast themselves. Copies share the
// payload: only the outer headers are private, and each copy is made from
// the previous one of its encapsulation.
#include <algorithm>
#include <cstring>

#include "gnl2_int.h"
#include "hxk/team.h"
#include "hxk/uplink.h"
#include "ozn_geneve_opts.h"
#include "ozn_traceflow.h"

uint64_t GNL2_MonotonicMs() {
  const uint64_t freq = hxk_GetMonotonicCounterFrequency();
  if (freq == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(hxk_TimerMonotonicCounter()) * 1000 / freq);
}

bool GNL2_TraceflowActive() {
  if (hxk_GetMonotonicCounterFrequency() == 0) return false;
  return GNL2_MonotonicMs() < __atomic_load_n(&traceflow_global_time, __ATOMIC_RELAXED);
}

namespace {

constexpr HXK_ReturnStatus kGeneric = static_cast<HXK_ReturnStatus>(0xbad0001);
constexpr HXK_ReturnStatus kBadValue = static_cast<HXK_ReturnStatus>(0xbad0007);
constexpr HXK_ReturnStatus kNotReady = static_cast<HXK_ReturnStatus>(0xbad0039);

// 0.0.0.X: not a group but a replication mode.
inline bool IsMarker(uint32_t ip) {
  const uint8_t* b = GNL2_IPBytes(ip);
  return ip != 0 && b[0] == 0 && b[1] == 0 && b[2] == 0;
}
inline bool IsUnicastMode(uint32_t ip) { return IsMarker(ip) && GNL2_IPBytes(ip)[3] == 1; }
inline bool IsHeadEndMode(uint32_t ip) { return IsMarker(ip) && GNL2_IPBytes(ip)[3] == 2; }

// Every encapsulation's frame starts with these; Geneve's and STT's go on
// as VXLAN's and STT's headers have it.
OZN_OuterIPv4Hdrs* Outer(uint8_t* f) { return OZN_HdrAt<OZN_OuterIPv4Hdrs>(f); }
constexpr uint32_t kIPAt = offsetof(OZN_OuterIPv4Hdrs, ip);
// The last byte read of a received packet's outer headers: the STT
// context's flags.
constexpr uint32_t kHeadLen = offsetof(OZN_SttOuterHdrs, stt.context) + offsetof(GNL2_SttContext, flags) + 1;

// The outer IPv4 header at 14 without options.
void OuterIPv4Checksum(uint8_t* f) {
  OZN_IPv4Hdr& ip = Outer(f)->ip;
  ip.checksum.Set(0);
  ip.checksum.Set(static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(f + kIPAt, OZN_IPV4_HLEN, 0))));
}

// A copy made from the previous one differs from it only in the outer
// destination address: its checksum is the previous one updated for that
// address (RFC 1624), the same value a recomputation gives, without
// reading back the header just written.
void OuterIPv4NewDestination(uint8_t* f, uint32_t ip) {
  OZN_IPv4Hdr& h = Outer(f)->ip;
  const uint32_t was = h.dst.Get();
  uint32_t sum = static_cast<uint16_t>(~h.checksum.Get());
  sum += static_cast<uint16_t>(~(was >> 16)) + static_cast<uint16_t>(~was);
  h.dst.SetRaw(ip);
  const uint32_t now = h.dst.Get();
  sum += (now >> 16) + (now & 0xffffu);
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  h.checksum.Set(static_cast<uint16_t>(~sum));
}
// STT carries the pseudo-header seed in its TCP checksum, as encapsulation writes it.
void SttPseudo(uint8_t* f) {
  auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(f);
  o->tcp.checksum.Set(hxk_NetCsumIPv4Pseudo(o->ip.src.Raw(), o->ip.dst.Raw(), OZN_IPPROTO_TCP,
                                            o->ip.totalLen.Get() - OZN_IPV4_HLEN));
}

uint32_t OuterLen(hxk_Pkt* pkt, uint32_t type) {
  if (type == GNL2_ENCAP_STT) return GNL2_STT_OUTER_LEN;
  if (type == GNL2_ENCAP_VXLAN) return GNL2_VXLAN_OUTER_LEN;
  OZN_GeneveHdr g{};
  if (hxk_PktCopyBytesOut(&g.verOptLen, 1, offsetof(OZN_GeneveOuterHdrs, geneve), pkt) != HXK_OK)
    return GNL2_VXLAN_OUTER_LEN;
  return GNL2_VXLAN_OUTER_LEN + g.OptBytes();
}

void SetReplicateRequest(hxk_Pkt* p, uint8_t* f, uint32_t type, bool on, bool clearEdge) {
  auto set = [on](uint8_t& flags, uint8_t bit) {
    flags = on ? static_cast<uint8_t>(flags | bit) : static_cast<uint8_t>(flags & ~bit);
  };
  if (type == GNL2_ENCAP_VXLAN) {
    set(OZN_HdrAt<OZN_VxlanOuterHdrs>(f)->vxlan.flags, GNL2_VXLAN_FLAG_REPLICATE);
  } else if (type == GNL2_ENCAP_STT) {
    set(GNL2_SttContextOf(&OZN_HdrAt<OZN_SttOuterHdrs>(f)->stt)->flags, GNL2_STT_CTX_REPLICATE);
  } else {
    OZN_GeneveHandleMtepOptions(p, on ? HXK_TRUE : HXK_FALSE, clearEdge ? HXK_TRUE : HXK_FALSE);
  }
}

bool HasPorts(const GNL2_Hxknic* h) {
  const ozn_ListLink* n = __atomic_load_n(&h->ports.next, __ATOMIC_ACQUIRE);
  return n != nullptr && n != &h->ports;
}

}  // namespace

// The round's metadata trails the inner frame, so a copy is stripped of the
// outer headers before it is looked for.
void GNL2TFLogicalReplicate(GNL2_Network*, GNL2_Hxknic* hxknic, uint32_t portID, hxk_Pkt* pkt, uint32_t encapType,
                            uint32_t kind) {
  uint64_t attr = 0;
  if (ozn_PktAttrGet(pkt, GNL2_ATTR_TRACEFLOW, &attr) != HXK_OK) return;
  hxk_Pkt* c = nullptr;
  if (hxk_PktCopy(pkt, &c) != HXK_OK || c == nullptr) {
    GNL2_TERR(kGeneric, "Failed to copy pkt");
    return;
  }
  const uint32_t outer = OuterLen(pkt, encapType);
  if (hxk_PktFrameLenGet(c) < outer || hxk_PktPushHeadroom(c, outer) != HXK_OK) {
    GNL2_TERR(kGeneric, "Failed to get traceflow metadata");
    hxk_PktRelease(c);
    return;
  }
  if (encapType == GNL2_ENCAP_STT || hxk_PktHeaderPullForDecap(c, 4, outer) != HXK_OK) hxk_PktHeaderInvalidateIndex(c, 0);
  hxk_Pkt* whole = nullptr;
  const hxk_uint8* meta = nullptr;
  HXK_ReturnStatus st = TF_PktGetMetadata(c, &whole, &meta);
  if (st != HXK_OK && st != HXK_EALREADY) {
    GNL2_TERR(st, "Failed to get traceflow metadata");
  } else {
    const TF_ReplicateObsv r{kind, hxknic->ip, hxknic->label & 0x7ffffu, portID};
    TF_SendReplicateObsv(meta, &r);
  }
  if (whole != nullptr) hxk_PktRelease(whole);
  hxk_PktRelease(c);
}

namespace {

struct TxState {
  GNL2_Network* network;
  GNL2_Hxknic* hxknic;
  hxk_Pkt* pkt;
  hxk_PktList* copies;
  uint32_t copyLen;
  uint32_t type;  // of the caller's packet
  bool used = false;
  bool notSent = false;
};

HXK_ReturnStatus AppendCopy(TxState& s, hxk_Pkt* from, const char* what, hxk_Pkt** out) {
  hxk_Pkt* c = nullptr;
  if (hxk_PktPartialCopy(from, s.copyLen, &c) != HXK_OK || c == nullptr) {
    GNL2_TERR(kGeneric, "%s", what);
    return kGeneric;
  }
  hxk_PktListAppendPkt(s.copies, c);
  *out = c;
  return HXK_OK;
}

// A copy of the caller's Geneve packet in another encapsulation.
HXK_ReturnStatus Reencap(TxState& s, uint32_t type, hxk_Pkt** out) {
  GNL2_Instance* in = s.network->instance;
  hxk_Pkt* c = nullptr;
  if (hxk_PktPartialCopy(s.pkt, s.copyLen, &c) != HXK_OK || c == nullptr) {
    GNL2_TERR(kGeneric, "Failed to copy pkt");
    return kGeneric;
  }
  hxk_PktVlanIDClear(c);
  const uint32_t outer = OuterLen(s.pkt, s.type);
  if (hxk_PktPushHeadroom(c, outer) != HXK_OK) {
    hxk_PktRelease(c);
    GNL2_TERR(kGeneric, "Failed to Encap Pkt");
    return kGeneric;
  }
  hxk_PktHeaderInvalidateIndex(c, 0);
  GNL2_VTEPXlate xl{}, alt{};
  hxk_Pkt* e = nullptr;
  HXK_ReturnStatus st = GNL2_EncapPktVTEP(s.network, s.hxknic, nullptr, c, &e, type, &xl, &alt);
  if (st == HXK_EALREADY) {
    e = c;
  } else if (st != HXK_OK || e == nullptr) {
    hxk_PktRelease(c);
    GNL2_TERR(kGeneric, "Failed to Encap Pkt");
    return kGeneric;
  } else if (e != c) {
    hxk_PktRelease(c);
  }
  hxk_PktVlanIDSet(e, in->vlanID);
  hxk_PktListAppendPkt(s.copies, e);
  *out = e;
  return HXK_OK;
}

// With edge receivers (edges that asked to replicate multicast themselves)
// the copies go to them in the network's own VNI, without the request.
HXK_ReturnStatus GNL2McastProxyReplicateTXToVTEPs(TxState& s, uint32_t segmentID, GNL2_RoutingDomain* rd,
                                                  const GNL2_McastRcvrList* edge = nullptr) {
  hxk_RCUDomainAssertIsReader(OZN_RCUGetDomainHandle());
  GNL2_Instance* in = s.network->instance;
  if (edge != nullptr && segmentID != 0) return HXK_OK;
  const GNL2_VTEPInfo* list = edge ? &edge->vteps : rd ? &rd->vteps : &s.network->vteps;
  GNL2VTEP* e = segmentID == 0 ? __atomic_load_n(&list->vtepHead, __ATOMIC_ACQUIRE) : list->localSegStart;
  uint8_t gw[6];
  const bool gwKnown = GNL2_GetDefaultGWMAC(gw) && GNL2_IsUnicastMAC(gw);
  if (e != nullptr) s.notSent = true;
  hxk_Pkt* current[3] = {};
  const bool detail = GNL2_LogLevel(gnl2LogHandle) >= 5;
  for (; e != nullptr; e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
    if (segmentID != 0 && e->segmentID != segmentID) break;
    GNL2GlobalVTEP* g = GNL2_GetInstanceVTEPByIP(in, e->ip);
    int32_t type = GNL2_ENCAP_GENEVE;
    if (g == nullptr)
      GNL2_LOG_IF(detail, 5, "VTEP with ip: " GNL2_IPFMT "not found in Global VTEP list", GNL2_IPARG(e->ip));
    else type = g->encapType;
    GNL2_LOG_IF(detail, 5, "Replicating packet to %d type %d", int(e->label), int(type));
    if (type < 0 || type > 2) {
      // An encapsulation we cannot write: this endpoint gets no copy.
      GNL2_TERR(kBadValue, "Unknown encapsulation %d of VTEP " GNL2_IPFMT, int(type), GNL2_IPARG(e->ip));
      continue;
    }
    if (type == GNL2_ENCAP_GENEVE) s.notSent = false;
    hxk_Pkt*& cur = current[type];
    HXK_ReturnStatus st = HXK_OK;
    const bool fromPrevious = cur != nullptr;
    if (fromPrevious) {
      st = AppendCopy(s, cur, "Failed to copy replicationPkt", &cur);
    } else if (type == GNL2_ENCAP_GENEVE) {
      cur = s.pkt;
      s.used = true;
    } else {
      st = Reencap(s, static_cast<uint32_t>(type), &cur);
      if (st == HXK_OK) s.used = true;
    }
    if (st != HXK_OK) return st;
    uint8_t* f = hxk_PktFrameMappedPointerGet(cur);
    if (((e->ip ^ s.hxknic->ip) & s.hxknic->netmask) == 0) {
      std::memcpy(Outer(f)->eth.dst, e->mac, OZN_ETH_ALEN);
    } else if (gwKnown) {
      std::memcpy(Outer(f)->eth.dst, gw, OZN_ETH_ALEN);
    } else {
      GNL2_TERR(kBadValue, "Gateway MAC not resolved");
      ++in->stats.gwMacDrops;
      return kGeneric;
    }
    if (fromPrevious) {
      OuterIPv4NewDestination(f, e->ip);
    } else {
      Outer(f)->ip.dst.SetRaw(e->ip);
      OuterIPv4Checksum(f);
    }
    if (type == GNL2_ENCAP_STT) SttPseudo(f);
    if (edge != nullptr && type == GNL2_ENCAP_GENEVE) {
      OZN_HdrAt<OZN_GeneveOuterHdrs>(f)->geneve.vni.Set(s.network->networkID & GNL2_KEY_VNI_MASK);
      OZN_GeneveHandleMtepOptions(cur, HXK_FALSE, HXK_TRUE);
    }
    GNL2_LOG_IF(detail, 5, "Replicate to VTEP[" GNL2_IPFMT "]", GNL2_IPARG(e->ip));
  }
  GNL2_LOG(5, "Source Replication pktList length: %d", int(hxk_PktListGetCount(s.copies)));
  return HXK_OK;
}

// The MTEPs of the segments with receivers of a routed group; the watched
// segment is that of the receivers of every group, which need no copy of
// their own once this one reached it.
struct MtepRequest {
  const GNL2_McastRcvrList* receivers;
  uint32_t watchedSegment;
  bool segmentReached;
  bool clearEdge = false;  // the copies' edge-offload request
};

HXK_ReturnStatus GNL2McastProxyReplicateTXToMTEPs(TxState& s, GNL2_RoutingDomain* rd, MtepRequest* req = nullptr) {
  hxk_RCUDomainAssertIsReader(OZN_RCUGetDomainHandle());
  GNL2_Instance* in = s.network->instance;
  const GNL2_VTEPInfo* list = req ? &req->receivers->vteps : rd ? &rd->vteps : &s.network->vteps;
  hxk_Pkt* prev = nullptr;
  const bool detail = GNL2_LogLevel(gnl2LogHandle) >= 5;
  for (GNL2VTEP* m = __atomic_load_n(&list->mtepHead, __ATOMIC_ACQUIRE); m != nullptr;
       m = __atomic_load_n(&m->mtepNext, __ATOMIC_ACQUIRE)) {
    if (req && req->watchedSegment != 0 && m->segmentID == req->watchedSegment) req->segmentReached = true;
    hxk_Pkt* p = nullptr;
    if (prev != nullptr) {
      HXK_ReturnStatus st = AppendCopy(s, prev, "Failed to copy replicationPkt", &p);
      if (st != HXK_OK) return st;
    } else {
      if (!s.used) {
        p = s.pkt;
        s.used = true;
      } else {
        HXK_ReturnStatus st = AppendCopy(s, s.pkt, "Failed to copy pkt", &p);
        if (st != HXK_OK) return st;
      }
      uint8_t gw[6];
      if (!GNL2_GetDefaultGWMAC(gw) || !GNL2_IsUnicastMAC(gw)) {
        ++in->stats.gwMacDrops;
        return kNotReady;
      }
      uint8_t* f = hxk_PktFrameMappedPointerGet(p);
      std::memcpy(Outer(f)->eth.dst, gw, OZN_ETH_ALEN);
      Outer(f)->ip.ttl = OZN_IPV4_DEFAULT_TTL;
      SetReplicateRequest(p, f, s.type, true, req != nullptr && req->clearEdge);
    }
    uint8_t* f = hxk_PktFrameMappedPointerGet(p);
    if (prev != nullptr) {
      OuterIPv4NewDestination(f, m->ip);
    } else {
      Outer(f)->ip.dst.SetRaw(m->ip);
      OuterIPv4Checksum(f);
    }
    if (s.type == GNL2_ENCAP_STT) SttPseudo(f);
    GNL2_LOG_IF(detail, 5, "Replicate to MTEP[" GNL2_IPFMT "]", GNL2_IPARG(m->ip));
    prev = p;
  }
  return HXK_OK;
}

// The inner IPv4 multicast group of a routable frame: not IGMP, not the
// link-local block 224.0.0.0/24; 0 when the frame is none.
uint32_t RoutedGroup(hxk_Pkt* pkt, uint32_t inner) {
  uint8_t b[sizeof(OZN_OuterIPv4Hdrs)];
  if (hxk_PktCopyBytesOut(b, sizeof b, inner, pkt) != HXK_OK) return 0;
  const auto* h = OZN_HdrAt<OZN_OuterIPv4Hdrs>(b);
  if (h->eth.type.Get() != OZN_ETHERTYPE_IPV4 || h->ip.Version() != 4 || h->ip.protocol == OZN_IPPROTO_IGMP) return 0;
  const uint32_t group = h->ip.dst.Raw();
  if (!GNL2_IsMulticastIP(group) || (h->ip.dst.b[1] == 0 && h->ip.dst.b[2] == 0)) return 0;
  return group;
}

GNL2_McastRcvrList* Receivers(OZN_MRoutingDomain* d, uint32_t group) {
  return reinterpret_cast<GNL2_McastRcvrList*>(OZN_MRoutingDomainFindRemoteRcvrs(d, group));
}

// A frame of a multicast-routed network: the group's receivers, and those
// of every group, each get one copy per segment.
HXK_ReturnStatus ReplicateRouted(TxState& s, OZN_MRoutingDomain* d, uint32_t group, uint8_t* f) {
  GNL2_Instance* in = s.network->instance;
  OZN_MRoutingDomainRcvrReadLock(d);
  const GNL2_McastRcvrList* all = Receivers(d, 0);
  const bool allHave = all != nullptr && all->vteps.vtepHead != nullptr;
  const uint32_t allSegment = allHave ? all->vteps.vtepHead->segmentID : 0;
  const GNL2_McastRcvrList* rcv = Receivers(d, group);
  const uint32_t outer = Outer(f)->ip.dst.Raw();
  HXK_ReturnStatus st = HXK_OK;
  if (GNL2_IsMulticastIP(outer) && ((rcv != nullptr && rcv->vteps.vtepHead != nullptr) ||
                                    (allHave && !all->edgeOffload))) {
    Outer(f)->ip.ttl = 1;
    OuterIPv4Checksum(f);
    s.used = true;
  }
  MtepRequest req{rcv, allSegment, false};
  if (rcv != nullptr) st = GNL2McastProxyReplicateTXToMTEPs(s, nullptr, &req);
  if (st == HXK_OK && allHave && all->edgeOffload) {
    // The edges replicate for the domain's querier network.
    GNL2_Network* qn = GNL2_GetNetworkFromHTLocked(in, OZN_GetMRoutingDomainQuerierVni(d));
    if (qn != nullptr) {
      hxk_Pkt* p = s.pkt;
      if (s.used) {
        GNL2_LOG(5, "Partial copy for Mcast Edge offload use");
        st = AppendCopy(s, s.pkt, "Failed to copy pkt", &p);
        // The caller's packet may be the segment's group copy by now.
        if (st == HXK_OK) Outer(hxk_PktFrameMappedPointerGet(p))->ip.ttl = OZN_IPV4_DEFAULT_TTL;
      }
      if (st == HXK_OK) {
        GNL2_LOG(5, "Perform Mcast Edge offload");
        TxState e{qn, s.hxknic, p, s.copies, s.copyLen, s.type};
        st = GNL2McastProxyReplicateTXToVTEPs(e, 0, nullptr, all);
        if (p == s.pkt) {
          s.used = s.used || e.used;
          s.notSent = e.notSent;
        } else if (e.notSent) {
          // No Geneve edge took the copy: it would leave as it was made.
          hxk_PktListIter it;
          for (hxk_PktListIterStart(s.copies, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
            if (hxk_PktListIterGetPkt(&it) != p) continue;
            hxk_PktListIterRemovePkt(&it, &p);
            hxk_PktRelease(p);
            break;
          }
        }
      }
    }
  } else if (st == HXK_OK && allHave && allSegment != in->segmentID && !req.segmentReached) {
    MtepRequest everyGroup{all, 0, false};
    st = GNL2McastProxyReplicateTXToMTEPs(s, nullptr, &everyGroup);
  }
  OZN_MRoutingDomainRcvrReadUnlock(d);
  return st;
}

}  // namespace

bool GNL2McastProxyReplicateTX(GNL2_Network* network, GNL2_Hxknic* hxknic, uint32_t portID, hxk_Pkt* pkt,
                               hxk_PktList* copyList, uint32_t encapType, bool* dropPacket) {
  GNL2_Instance* in = network->instance;
  const uint32_t copyLen = std::min(hxk_PktFrameMappedLenGet(pkt), hxk_PktFrameLenGet(pkt));
  if (copyLen < sizeof(OZN_OuterIPv4Hdrs)) return true;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  const uint32_t dst = Outer(f)->ip.dst.Raw();
  if (!GNL2_IsMulticastIP(dst)) {
    if (!IsMarker(dst)) return true;
    if (encapType != GNL2_ENCAP_GENEVE) {
      GNL2_ERR(kBadValue, "Original packet is %u for replication", encapType);
      *dropPacket = true;
      hxk_PktListReleaseAllPkts(copyList);
      return false;
    }
  }
  // The routing domain is matched on the inner frame.
  const uint32_t inner = OuterLen(pkt, encapType);
  TxState s{network, hxknic, pkt, copyList, copyLen, encapType};
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  HXK_ReturnStatus st = HXK_OK;
  OZN_MRoutingDomain* mrd = __atomic_load_n(&network->mrouting, __ATOMIC_ACQUIRE);
  const uint32_t routed = mrd != nullptr && OZN_IsMRoutingDomainEnabled(mrd) ? RoutedGroup(pkt, inner) : 0;
  // Without a controller, what hosts need to find each other goes head-end
  // to every transport node the global routing domain knows.
  GNL2_RoutingDomain* globalRD = nullptr;
  if (routed == 0 && GNL2_IsInCDOMode(in) && GNL2_CDOAllowedEncapPkt(in, pkt))
    globalRD = __atomic_load_n(&in->globalRD, __ATOMIC_ACQUIRE);
  GNL2_RoutingDomain* rd = globalRD;
  if (globalRD == nullptr && routed == 0)
    rd = GNL2_GetRoutingDomainForMatchedPkt(network, pkt, static_cast<uint16_t>(inner), nullptr);
  if (routed != 0) {
    FC_FastpathActionDoNotCache(pkt, "GNL2 Multicast Routed data packet");
    st = ReplicateRouted(s, mrd, routed, f);
  } else if (globalRD != nullptr) {
    st = GNL2McastProxyReplicateTXToVTEPs(s, 0, globalRD);
  } else if (IsHeadEndMode(dst)) {
    st = GNL2McastProxyReplicateTXToVTEPs(s, 0, rd);
  } else if (IsUnicastMode(dst)) {
    st = GNL2McastProxyReplicateTXToVTEPs(s, in->segmentID, rd);
    if (st == HXK_OK) st = GNL2McastProxyReplicateTXToMTEPs(s, rd);
  } else if (GNL2_IsMulticastIP(dst)) {
    if (network->vteps.localSegStart != nullptr) {
      // The local segment gets the frame over the underlay group.
      Outer(f)->ip.ttl = 1;
      OuterIPv4Checksum(f);
      s.used = true;
    }
    st = GNL2McastProxyReplicateTXToMTEPs(s, rd);
  }
  hxk_RCUDomainExit(rcu, cookie);
  *dropPacket = *dropPacket || s.notSent;
  const uint32_t copies = hxk_PktListGetCount(copyList);
  if (!s.used && copies == 0) {
    if (st != HXK_OK) hxk_PktListReleaseAllPkts(copyList);
    else GNL2_LOG(5, "Packet needs no replication");
    return false;
  }
  uint64_t& sent = globalRD ? in->stats.txCdoReplPkts : in->stats.txReplPkts;
  if (GNL2_DETAILED()) sent += copies + (*dropPacket ? 0u : 1u);
  if (st != HXK_OK) {
    (globalRD ? in->stats.txCdoReplDrops : in->stats.txReplDrops) += copies + 1u;
    hxk_PktListReleaseAllPkts(copyList);
    return false;
  }
  if (GNL2_TraceflowActive())
    GNL2TFLogicalReplicate(network, hxknic, portID, pkt, encapType, globalRD || IsHeadEndMode(dst) ? 1 : 2);
  return true;
}

bool GNL2_CPPostEncapPkt(GNL2_Network* network, GNL2_Hxknic* hxknic, uint32_t portID, hxk_Pkt* pkt,
                         hxk_PktList* copyList, uint32_t encapType, bool* dropPacket) {
  if (dropPacket) *dropPacket = false;
  if (network == nullptr || network->instance == nullptr || hxknic == nullptr || pkt == nullptr ||
      copyList == nullptr || dropPacket == nullptr)
    return true;
  if (!GNL2_CPIsMcastProxyEnabled(network) && !GNL2_IsInCDOMode(network->instance)) return true;
  return GNL2McastProxyReplicateTX(network, hxknic, portID, pkt, copyList, encapType, dropPacket);
}

namespace {

struct RxState {
  GNL2_Network* network;
  GNL2_Hxknic* hxknic;
  hxk_Pkt* pkt;
  uint32_t type;
  uint32_t hdrLen;
  uint8_t srcMac[6];
  hxk_PktList local;
};

// A private copy of the outer headers, addressed and with the request
// cleared; null when it could not be made or finished.
hxk_Pkt* LocalCopy(RxState& s, const uint8_t* dstMac, uint32_t dstIP, uint8_t ttl, bool clearEdge = false) {
  hxk_Pkt* c = nullptr;
  if (hxk_PktPartialCopy(s.pkt, s.hdrLen, &c) != HXK_OK || c == nullptr) {
    GNL2_TERR(kGeneric, "Failed to copy localPkt");
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(c);
  OZN_OuterIPv4Hdrs* o = Outer(f);
  std::memcpy(o->eth.dst, dstMac, OZN_ETH_ALEN);
  std::memcpy(o->eth.src, s.srcMac, OZN_ETH_ALEN);
  o->ip.ttl = ttl;
  o->ip.src.SetRaw(s.hxknic->ip);
  o->ip.dst.SetRaw(dstIP);
  if (s.type == GNL2_ENCAP_VXLAN) {
    SetReplicateRequest(c, f, s.type, false, false);
    OZN_HdrAt<OZN_VxlanOuterHdrs>(f)->udp.checksum.Set(0);
  } else if (s.type == GNL2_ENCAP_STT) {
    SetReplicateRequest(c, f, s.type, false, false);
    hxk_PktSetMustCsum(c);
    SttPseudo(f);
  } else {
    SetReplicateRequest(c, f, s.type, false, clearEdge);
    hxk_PktSetMustOuterCsum(c);
  }
  OuterIPv4Checksum(f);
  if (trimPacket && hxk_PktTrim(c, hxk_PktFrameLenGet(c)) != HXK_OK) GNL2_TERR(kGeneric, "Failed to trim the packet.");
  if (GNL2_PktFlagsSet(c, GNL2_ATTR_OVERLAY, 2) != HXK_OK) {
    GNL2_TERR(kGeneric, "Failed to fill RX pkt");
    hxk_PktRelease(c);
    return nullptr;
  }
  hxk_PktVNISet(c, s.network->networkID & GNL2_KEY_VNI_MASK);
  hxk_PktListAppendPkt(&s.local, c);
  return c;
}

// A routed group's copies: one over the outer group into our segment when
// the group has receivers, and, for an edge that asked us to replicate for
// it, one per segment with receivers to that segment's MTEP.
void ReplicateRoutedRX(RxState& s, OZN_MRoutingDomain* d, uint32_t group, uint32_t outer, bool edgeRequest) {
  OZN_MRoutingDomainRcvrReadLock(d);
  const GNL2_McastRcvrList* rcv = Receivers(d, group);
  if (rcv != nullptr) {
    hxk_Pkt* local = nullptr;
    if (rcv->vteps.vtepHead != nullptr) {
      const uint8_t* o = GNL2_IPBytes(outer);
      const uint8_t mac[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(o[1] & 0x7f), o[2], o[3]};
      local = LocalCopy(s, mac, outer, 1, true);
      if (local != nullptr)
        GNL2_LOG(5, "Replicate pkt in local segment, from " GNL2_IPFMT " to " GNL2_IPFMT, GNL2_IPARG(s.hxknic->ip),
                 GNL2_IPARG(outer));
    }
    if (edgeRequest) {
      GNL2_TERR(HXK_OK, "Edge offload replication requested");
      // The MTEP copies are kept apart so that a failure takes only them.
      hxk_PktList edge;
      hxk_PktListInit(&edge);
      TxState t{s.network, s.hxknic, local ? local : s.pkt, &edge, s.hdrLen, s.type};
      t.used = true;
      MtepRequest req{rcv, 0, false, true};
      HXK_ReturnStatus st = GNL2McastProxyReplicateTXToMTEPs(t, nullptr, &req);
      if (st != HXK_OK) {
        GNL2_TERR(st, "Failed to do edge offload replication to pkt");
        hxk_PktListReleaseAllPkts(&edge);
      }
      hxk_PktListAppend(&s.local, &edge);
    }
  }
  OZN_MRoutingDomainRcvrReadUnlock(d);
}

// The local segment's VTEPs an MTEP copies a unicast-mode packet to:
// without a controller those of the global routing domain, else those of
// the routing domain the inner frame belongs to, or the network's.
const GNL2_VTEPInfo* LocalSegmentList(RxState& s, const OZN_GeneveEncapData* opt) {
  GNL2_Instance* in = s.network->instance;
  if (GNL2_IsInCDOMode(in) && GNL2_CDOAllowedEncapPkt(in, s.pkt)) {
    if (GNL2_RoutingDomain* g = __atomic_load_n(&in->globalRD, __ATOMIC_ACQUIRE); g != nullptr) {
      const uint8_t* u = g->uuid;
      GNL2_LOG(5,
               "Successfully getting global routingdomain for matched rx pkt "
               "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      return &g->vteps;
    }
  }
  if (HasPorts(s.hxknic)) {
    if (GNL2_RoutingDomain* rd =
            GNL2_GetRoutingDomainForMatchedPkt(s.network, s.pkt, static_cast<uint16_t>(s.hdrLen), opt))
      return &rd->vteps;
  }
  return &s.network->vteps;
}

// The copies of a received packet into s.local: 1 when the packet asked
// for replication, 0 when it could not be given (no group), -1 when it
// asked for none. In an RCU read section: the multicast routing domain and
// the VTEP lists are read under it.
int CopiesRX(RxState& s, const OZN_GeneveEncapData* opt, const uint8_t* head, uint32_t frameLen) {
  hxk_RCUDomainAssertIsReader(OZN_RCUGetDomainHandle());
  GNL2_Network* network = s.network;
  GNL2_Hxknic* hxknic = s.hxknic;
  GNL2_Instance* in = network->instance;
  hxk_Pkt* pkt = s.pkt;
  const uint32_t encapType = s.type;
  OZN_MRoutingDomain* mrd = __atomic_load_n(&network->mrouting, __ATOMIC_ACQUIRE);
  bool request = false;
  uint32_t routed = 0;  // the inner group of a routed packet
  switch (encapType) {
    case GNL2_ENCAP_VXLAN:
      request = (OZN_HdrAt<OZN_VxlanOuterHdrs>(head)->vxlan.flags & GNL2_VXLAN_FLAG_REPLICATE) != 0;
      s.hdrLen = GNL2_VXLAN_OUTER_LEN;
      if (hxk_PortClientFixedEthAddrGet(hxk_PktSrcPortIDGet(pkt), s.srcMac) != HXK_OK) std::memset(s.srcMac, 0, 6);
      s.srcMac[0] |= 0x02;
      break;
    case GNL2_ENCAP_STT:
      if (frameLen < GNL2_STT_OUTER_LEN) return -1;
      request = (GNL2_SttContextOf(&OZN_HdrAt<OZN_SttOuterHdrs>(head)->stt)->flags & GNL2_STT_CTX_REPLICATE) != 0;
      s.hdrLen = GNL2_STT_OUTER_LEN;
      std::memcpy(s.srcMac, hxknic->mac, 6);
      break;
    default:
      s.hdrLen = GNL2_VXLAN_OUTER_LEN + OZN_HdrAt<OZN_GeneveOuterHdrs>(head)->geneve.OptBytes();
      std::memcpy(s.srcMac, hxknic->mac, 6);
      if (opt == nullptr || !(opt->label & (OZN_GENEVE_LABEL_MTEP | OZN_GENEVE_LABEL_FLAG_B))) return -1;
      if (mrd != nullptr && OZN_IsMRoutingDomainEnabled(mrd)) routed = RoutedGroup(pkt, s.hdrLen);
      request = routed != 0 || (opt->label & OZN_GENEVE_LABEL_MTEP) != 0;
      break;
  }
  if (!request || frameLen < s.hdrLen) return -1;
  // Only the uplink the teaming gave the endpoint brings its requests, but
  // where any uplink may (a LAG, IP-hash teaming).
  const uint32_t from = hxk_PktSrcPortIDGet(pkt);
  uint32_t uplink = 0, type = 0, policy = 0;
  if (GNL2_GetUplinkByPortID(hxknic->portID, &uplink) == HXK_OK && hxk_PortGetClientType(uplink, &type) == HXK_OK &&
      type != HXK_PORT_CLIENT_LAG && hxk_TeamPolicyTypeGet(hxknic->portID, &policy) == HXK_OK && policy != 6 &&
      from != uplink) {
    GNL2_LOG(3, "Packet on wrong Uplink: %u for HXKNIC: %u", from, hxknic->portID);
    return -1;
  }
  GNL2_PktRxEndpointIDSet(pkt, GNL2_ENDPOINT_NONE);
  const uint32_t group = network->mcastIP;
  if ((IsUnicastMode(group) || routed != 0) && in->hxknicCount > 1)
    ozn_PktAttrSet(pkt, GNL2_ATTR_TUNNEL_OVERRIDE, hxknic->portID);
  const uint32_t outer = routed != 0 ? OZN_GetMRoutingDomainOuterMcastGroup(mrd, routed) : 0;
  if (group == 0 || (routed != 0 && !GNL2_IsMulticastIP(outer))) {
    GNL2_TERR(kBadValue, "Multicast group not allocated");
    ++in->stats.rxReplPkts;
    ++in->stats.rxReplDrops;
    return 0;
  }
  uint8_t innerDst = 0;
  if (in->resPoolTag != GNL2_RESPOOL_NONE && hxk_PktCopyBytesOut(&innerDst, 1, s.hdrLen, pkt) == HXK_OK &&
      (innerDst & 1)) {
    hxk_PktResPoolTagSet(pkt, in->resPoolTag);
    if (GNL2_DETAILED()) ++in->stats.floodTagged;
  }
  if (routed != 0) {
    ReplicateRoutedRX(s, mrd, routed, outer, opt != nullptr && (opt->label & OZN_GENEVE_LABEL_FLAG_B) != 0);
  } else if (GNL2_IsMulticastIP(group) && network->vteps.localSegStart != nullptr) {
    LocalCopy(s, network->mcastMAC, group, 1);
  } else if (IsUnicastMode(group)) {
    const GNL2_VTEPInfo* list = LocalSegmentList(s, opt);
    GNL2VTEP* e = list->localSegStart;
    if (e != nullptr && e->segmentID == in->segmentID) {
      const uint32_t seg = e->segmentID;
      for (; e != nullptr && e->segmentID == seg; e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
        if (!LocalCopy(s, e->mac, e->ip, 64)) break;
        GNL2_LOG(5, "Replicate pkt from " GNL2_IPFMT " to " GNL2_IPFMT, GNL2_IPARG(hxknic->ip), GNL2_IPARG(e->ip));
      }
    }
  }
  return 1;
}

}  // namespace

bool GNL2McastProxyReplicateRX(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt,
                               const OZN_GeneveEncapData* opt, uint32_t encapType) {
  GNL2_Instance* in = network->instance;
  RxState s{network, hxknic, pkt, encapType, 0, {}, {}};
  // Room for whichever outer headers: the STT frame's are the longest.
  uint8_t head[GNL2_STT_OUTER_LEN] = {};
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  if (frameLen < GNL2_VXLAN_OUTER_LEN || hxk_PktCopyBytesOut(head, std::min(frameLen, kHeadLen), 0, pkt) != HXK_OK)
    return true;
  hxk_PktListInit(&s.local);
  int verdict;
  {
    GNL2_RcuRead rcu;
    verdict = CopiesRX(s, opt, head, frameLen);
  }
  if (verdict <= 0) return verdict < 0;
  if (GNL2_TraceflowActive()) GNL2TFLogicalReplicate(network, hxknic, hxk_PktSrcPortIDGet(pkt), pkt, encapType, 3);
  const uint32_t copies = hxk_PktListGetCount(&s.local);
  if (copies != 0) {
    if (GNL2_DETAILED()) in->stats.rxReplPkts += copies;
    // Back out of the uplink the packet came in on.
    if (hxk_PortOutput(hxk_PktSrcPortIDGet(pkt), &s.local, 1) != HXK_OK) {
      hxk_PktListReleaseAllPkts(&s.local);
      in->stats.rxReplDrops += copies;
    }
  }
  return true;
}

bool GNL2_CPPreDecapPkt(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, const OZN_GeneveEncapData* opt,
                        uint32_t encapType) {
  if (network == nullptr || hxknic == nullptr || pkt == nullptr || network->instance == nullptr) return true;
  bool routing;
  {
    // The domain is freed after a grace period once the network lets it go.
    GNL2_RcuRead rcu;
    OZN_MRoutingDomain* mrd = __atomic_load_n(&network->mrouting, __ATOMIC_ACQUIRE);
    routing = mrd != nullptr && OZN_IsMRoutingDomainEnabled(mrd);
  }
  if (GNL2_CPIsMcastProxyEnabled(network) || routing) GNL2McastProxyReplicateRX(network, hxknic, pkt, opt, encapType);
  return true;
}
