// The input hook: every packet's flow key, a lookup in the CPU's table, and
// for a hit the replay and the hand-over to the destination's output.
#include <cstdio>

#include "fc_int.h"
#include "ozn_geneve_opts.h"
#include "ozn_traceflow.h"
#include "ozn_wire_tunnel.h"
#include "ozn_zero_record.h"

namespace ozn::fc {
namespace {

constexpr hxk_uint16 kEthIPv4 = OZN_ETHERTYPE_IPV4;
constexpr hxk_uint16 kEthIPv6 = OZN_ETHERTYPE_IPV6;
constexpr hxk_uint16 kEthVlan = OZN_ETHERTYPE_VLAN;
constexpr hxk_uint16 kGenevePort = OZN_UDP_PORT_GENEVE;

bool IsGroup(const hxk_uint8* mac) { return OZN_EthIsGroupAddr(mac); }

enum class KeyResult { kOk, kUnsupported, kReadFailed };

KeyResult ReadFailed(HXK_ReturnStatus st, const char* what) {
  FC_LOG(4, " ozn_PktFrameDataGet failed for %s :%s\n", what, hxk_StatusToString(st));
  return st == HXK_NOT_SUPPORTED ? KeyResult::kUnsupported : KeyResult::kReadFailed;
}

// The key of a Geneve packet from an uplink: the outer fields stay, the VNI
// and the inner Ethernet header join. The Geneve header is found behind the
// real outer headers, not at fixed offsets.
KeyResult GeneveKey(hxk_Pkt* pkt, hxk_uint32 udpOff, FC_FlowKey* key) {
  hxk_uint8 buf[OZN_GENEVE_HLEN + OZN_GENEVE_MAX_OPT_BYTES];
  const hxk_uint8* g = nullptr;
  const hxk_uint32 at = udpOff + OZN_UDP_HLEN;
  HXK_ReturnStatus st = ozn_PktFrameDataGet(pkt, at, OZN_GENEVE_HLEN, &g, buf, OZN_GENEVE_HLEN);
  if (st != HXK_OK) return ReadFailed(st, "Geneve Hdr");
  hxk_uint32 area = OZN_HdrAt<OZN_GeneveHdr>(g)->OptBytes();
  hxk_uint32 vni = OZN_HdrAt<OZN_GeneveHdr>(g)->vni.Get();
  if (vni == 0) return KeyResult::kUnsupported;
  if ((st = ozn_PktFrameDataGet(pkt, at, OZN_GENEVE_HLEN + area, &g, buf, sizeof buf)) != HXK_OK)
    return ReadFailed(st, "Geneve Hdr");
  OZN_GeneveEncapData d{};
  if ((st = OZN_GeneveDecapOptions(g, &d)) != HXK_OK) {
    FC_LOG(4, "Unable to decap Geneve Options %s\n", hxk_StatusToString(st));
    return KeyResult::kUnsupported;
  }
  bool tf = (d.label & OZN_GENEVE_LABEL_TF) != 0, mtep = (d.label & OZN_GENEVE_LABEL_MTEP) != 0;
  bool spf = d.spfData != nullptr, mirror = d.mirrorU32 != 0 || d.mirrorU16 != 0;
  if (tf || mtep || (d.label & (1u << 18)) || spf || mirror) {
    if (tf || mtep || spf || mirror)
      FC_LOG(4, "Unsupported Geneve Opts: TF:%u, MTEP:%u, SPF:%u, FwdMac:%u\n", tf, mtep, spf, mirror);
    return KeyResult::kUnsupported;
  }
  key->vni = vni;
  hxk_uint32 inner = at + OZN_GENEVE_HLEN + area;
  hxk_uint8 eb[OZN_ETH_HLEN];
  const hxk_uint8* ethBytes = nullptr;
  if ((st = ozn_PktFrameDataGet(pkt, inner, OZN_ETH_HLEN, &ethBytes, eb, OZN_ETH_HLEN)) != HXK_OK)
    return ReadFailed(st, "ethHdr");
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(ethBytes);
  if (Eth_IsBroadcastAddr(eth->dst)) return KeyResult::kUnsupported;
  hxk_uint16 et = eth->type.Get();
  std::memcpy(key->inner.daddr, eth->dst, OZN_ETH_ALEN);
  std::memcpy(key->inner.saddr, eth->src, OZN_ETH_ALEN);
  if (et == kEthVlan) {
    // The tag's TCI and the EtherType behind it.
    struct __attribute__((packed)) TagRest {
      OZN_Be16 tci;
      OZN_Be16 type;
    };
    hxk_uint8 tb[sizeof(TagRest)];
    const hxk_uint8* tagBytes = nullptr;
    if ((st = ozn_PktFrameDataGet(pkt, inner + OZN_ETH_HLEN, sizeof tb, &tagBytes, tb, sizeof tb)) != HXK_OK)
      return ReadFailed(st, "vlanHdr");
    const auto* tag = OZN_HdrAt<TagRest>(tagBytes);
    hxk_uint16 encapType = tag->type.Get();
    if (encapType != kEthIPv4 && encapType != kEthIPv6) return KeyResult::kUnsupported;
    key->inner.vlanid = tag->tci.Get() & OZN_VLAN_VID_MASK;
    std::memcpy(&key->inner.etype, tag->type.b, 2);
  } else if (et == kEthIPv4 || et == kEthIPv6) {
    std::memcpy(&key->inner.etype, eth->type.b, 2);
  } else {
    return KeyResult::kUnsupported;
  }
  if (IsGroup(key->inner.daddr) && !multipleDestsEnabled.load()) return KeyResult::kUnsupported;
  return KeyResult::kOk;
}

// The packet's mapped bytes, asked for once per key instead of once per
// header.
struct FrameView {
  hxk_Pkt* pkt;
  const hxk_uint8* base;
  hxk_uint32 mapped;
  explicit FrameView(hxk_Pkt* p)
      : pkt(p), base(hxk_PktFrameMappedPointerGet(p)), mapped(hxk_PktFrameMappedLenGet(p)) {}
  HXK_ReturnStatus Get(hxk_uint32 offset, hxk_uint32 len, const hxk_uint8** out, hxk_uint8* buf,
                       hxk_uint32 bufLen) const {
    return FC_FrameBytesAt(pkt, base, mapped, offset, len, out, buf, bufLen);
  }
};

KeyResult ExtractKey(hxk_Pkt* pkt, bool fromUplink, FC_PktCtx* ctx, FC_FlowKey* key) {
  const FrameView frame(pkt);
  hxk_uint8 eb[OZN_ETH_HLEN];
  const hxk_uint8* ethBytes = nullptr;
  HXK_ReturnStatus st = frame.Get(0, OZN_ETH_HLEN, &ethBytes, eb, sizeof eb);
  if (st != HXK_OK) return ReadFailed(st, "ethHdr");
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(ethBytes);
  if (Eth_IsBroadcastAddr(eth->dst)) return KeyResult::kUnsupported;
  if (IsGroup(eth->dst) && !multipleDestsEnabled.load()) return KeyResult::kUnsupported;
  std::memcpy(key->l2Key.daddr, eth->dst, OZN_ETH_ALEN);
  std::memcpy(key->l2Key.saddr, eth->src, OZN_ETH_ALEN);
  std::memcpy(&key->l2Key.etype, eth->type.b, 2);
  if (hxk_PktMustVlanTag(pkt)) key->l2Key.vlanid = hxk_PktVlanIDGet(pkt);
  hxk_uint16 et = eth->type.Get();
  hxk_uint32 l4 = 0;
  if (et == kEthIPv4) {
    hxk_uint8 ib[OZN_IPV4_HLEN];
    const hxk_uint8* ipBytes = nullptr;
    if ((st = frame.Get(OZN_ETH_HLEN, OZN_IPV4_HLEN, &ipBytes, ib, sizeof ib)) != HXK_OK)
      return ReadFailed(st, "IPv4Hdr");
    const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(ipBytes);
    if (ip->Version() != 4 || ip->HeaderLen() < OZN_IPV4_HLEN) return KeyResult::kUnsupported;
    if (ip->IsFragment()) return KeyResult::kUnsupported;
    std::memcpy(&key->ipKey.ipv4Key.sip, ip->src.b, 4);
    std::memcpy(&key->ipKey.ipv4Key.dip, ip->dst.b, 4);
    key->proto = ip->protocol;
    ctx->tos = ip->tos;
    ctx->l3Pkt = pkt;
    ctx->l3Type = HXK_PKT_HDR_IPV4;
    l4 = OZN_ETH_HLEN + ip->HeaderLen();
  } else if (et == kEthIPv6) {
    hxk_uint8 ib[OZN_IPV6_HLEN];
    const hxk_uint8* ipBytes = nullptr;
    if ((st = frame.Get(OZN_ETH_HLEN, OZN_IPV6_HLEN, &ipBytes, ib, sizeof ib)) != HXK_OK)
      return ReadFailed(st, "IPv6Hdr");
    const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(ipBytes);
    if (ip6->nextHeader == OZN_IPPROTO_FRAGMENT) return KeyResult::kUnsupported;
    std::memcpy(key->ipKey.ipv6Key.sip, ip6->src, 16);
    std::memcpy(key->ipKey.ipv6Key.dip, ip6->dst, 16);
    key->proto = ip6->nextHeader;
    key->flags |= FC_FLOWKEY_IPV6;
    // The header index takes no IPv6 header of another version.
    if (ip6->Version() == 6) {
      ctx->l3Pkt = pkt;
      ctx->l3Type = HXK_PKT_HDR_IPV6;
    }
    l4 = OZN_ETH_HLEN + OZN_IPV6_HLEN;
  } else {
    return KeyResult::kUnsupported;
  }
  switch (key->proto) {
    case OZN_IPPROTO_ICMP:
    case OZN_IPPROTO_ICMPV6:
      return KeyResult::kUnsupported;
    case OZN_IPPROTO_TCP:
      return KeyResult::kOk;
    case OZN_IPPROTO_UDP: {
      if (!fromUplink) return KeyResult::kOk;
      hxk_uint8 ub[OZN_UDP_HLEN];
      const hxk_uint8* udp = nullptr;
      if ((st = frame.Get(l4, OZN_UDP_HLEN, &udp, ub, sizeof ub)) != HXK_OK)
        return ReadFailed(st, "UDP Hdr");
      if (OZN_HdrAt<OZN_UdpHdr>(udp)->dstPort.Get() != kGenevePort) return KeyResult::kOk;
      return GeneveKey(pkt, l4, key);
    }
    default:
      return IsGroup(key->l2Key.daddr) ? KeyResult::kUnsupported : KeyResult::kOk;
  }
}

bool HasEncap(FC_FlowEntry* e, FC_ActionEntity** first) {
  *first = nullptr;
  ForEachEntity(e, [&](FC_ActionEntity* a) {
    if (*first == nullptr && (a->actionsBitMap & (1u << FC_ACTION_GNL2_ENCAP_GENEVE))) *first = a;
  });
  return *first != nullptr;
}

void CountStats(FC_FlowEntry* e, hxk_Pkt* pkt, bool multicast) {
  hxk_uint32 len = hxk_PktFrameLenGet(pkt);
  e->stats.pktsSinceFlush++;
  e->stats.bytesSinceFlush += len;
  if (FC_InvalEntity* s = e->sPortEntity) {
    if (multicast) {
      s->sPortStats.pktsInMulticast++;
      s->sPortStats.bytesInMulticast += len;
    } else {
      s->sPortStats.pktsInUnicast++;
      s->sPortStats.bytesInUnicast += len;
    }
  }
}

// Replaces the iterator's packet by the packets of `pieces`, in order, and
// releases it; the iterator stays at the first piece.
void ReplaceByList(hxk_PktListIter* it, hxk_PktList* pieces) {
  hxk_PktListIterReplace(it, hxk_PktListPopFirstPkt(pieces));
  hxk_PktListIter ins = *it;
  hxk_PktListIterMove(&ins);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(pieces)) hxk_PktListIterInsertPktBefore(&ins, p);
}

// A packet's key and hash, made before its turn.
struct KeyAhead {
  hxk_Pkt* pkt;
  hxk_uint32 hash;
  hxk_uint8 tos;
  hxk_uint16 l3Type;
  hxk_Pkt* l3Pkt;
  FC_FlowKey key;
};

// The keys of the next packets of the list, in list order, made together
// so that their buckets and then their flows are fetched at once rather
// than one DRAM wait per packet. A packet takes the window's next key only
// if the key is its own (a packet split off the one before, or one looked
// at again, is not in it).
// The next window is made once the last packet this one looked at has had
// its turn: a run of packets without a key does not make one at each.
struct KeysAhead {
  KeyAhead keys[kLookupWindow];
  hxk_uint32 count = 0;
  hxk_uint32 next = 0;
  const hxk_Pkt* last = nullptr;
  bool due = true;
};

// What calls outside the lookup see of a batch: the packet's key and
// context, the iterator, the portset and the resumed count; apart from the
// batch's record so that the record stays in registers.
struct LookupShared {
  FC_FlowKey key{};
  KeysAhead ahead;
  FC_PktCtx ctx{};
  hxk_PktListIter it{};
  hxk_Portset* ps = nullptr;
  hxk_uint32 resumed = 0;
};

// One batch of an input port as the phases of its lookup share it.
struct LookupBatch {
  hxk_IOChainHandle self;
  hxk_PortID port;
  FC_DispatchData* d;
  FC_FlowCache* t;
  int fromUplink;
  hxk_uint64 now;
  bool traceflow;
  LookupShared& s;
  bool multiUsed = false;
  HXK_ReturnStatus result = HXK_OK;
  FC_FlowEntry* last = nullptr;
  bool missSeen = false;
};

// How the batch goes on after a packet: past it, at the packet now in its
// place (it was taken from the list), or not at all.
enum class Step { kPast, kInPlace, kStop };

// Takes the iterator's packet off the list and releases it.
void DropCurrent(LookupBatch& b) {
  hxk_Pkt* gone = nullptr;
  hxk_PktListIterRemovePktInline(&b.s.it, &gone);
  hxk_PktRelease(gone);
}

// Makes the keys of the iterator's packet and those behind it, up to a
// window's worth, and starts the fetch of their buckets, then of the flows
// the buckets point at. Left out while debug lines are written, as the
// keys' own would come before their packets'; a packet that is traced or
// has no usable key is left to its turn.
void FillWindow(LookupBatch& b) {
  KeysAhead& window = b.s.ahead;
  window.count = window.next = 0;
  if (fcLogLevel >= 4) return;
  window.due = false;
  hxk_PktListIter at = b.s.it;
  for (hxk_uint32 seen = 0; seen < kLookupWindow && !hxk_PktListIterIsAtEndInline(&at);
       ++seen, hxk_PktListIterMoveInline(&at)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPktInline(&at);
    window.last = pkt;
    hxk_uint64 tf = 0;
    if (b.traceflow && ozn_PktAttrGet(pkt, tfPktAttrHandle, &tf) == HXK_OK) continue;
    KeyAhead& ahead = window.keys[window.count];
    // The key reads only these of a context.
    FC_PktCtx ctx;
    ctx.tos = 0;
    ctx.l3Pkt = nullptr;
    ctx.l3Type = 0;
    OZN_ZeroRecord(&ahead.key);
    ahead.key.portID = b.port;
    if (ExtractKey(pkt, b.fromUplink != 0, &ctx, &ahead.key) != KeyResult::kOk) continue;
    ahead.hash = FC_CustomHashCB(&ahead.key);
    FC_TablePrefetch(b.t, ahead.hash);
    ahead.tos = ctx.tos;
    ahead.l3Pkt = ctx.l3Pkt;
    ahead.l3Type = ctx.l3Type;
    ahead.pkt = pkt;
    window.count++;
  }
  for (hxk_uint32 n = 0; n < window.count; ++n) FC_TablePrefetchFlow(b.t, window.keys[n].hash);
}

// The packet's key and its cached flow, valid now; null when the packet
// goes on untouched (no key, a miss, a failure or an entry past its time).
FC_FlowEntry* FindFlow(LookupBatch& b, hxk_Pkt* pkt) {
  FC_PktCtx& ctx = b.s.ctx;
  FC_FlowKey& key = b.s.key;
  FC_FlowCache* t = b.t;
  OZN_ZeroRecord(&ctx);
  ctx.pkt = pkt;
  ctx.fromUplink = b.fromUplink != 0;
  ctx.key = &key;
  ctx.table = t;
  KeysAhead& window = b.s.ahead;
  if (window.due && window.next == window.count) FillWindow(b);
  const bool made = window.next < window.count && window.keys[window.next].pkt == pkt;
  const KeyAhead& ahead = window.keys[made ? window.next++ : 0];
  KeyResult kr = KeyResult::kOk;
  // The look-up reads the key where it was made long enough ago: the copy
  // just stored would stall the loads.
  const FC_FlowKey* k = &key;
  if (made) {
    key = ahead.key;
    k = &ahead.key;
    ctx.tos = ahead.tos;
    ctx.l3Pkt = ahead.l3Pkt;
    ctx.l3Type = ahead.l3Type;
  } else {
    OZN_ZeroRecord(&key);
    key.portID = b.port;
    kr = ExtractKey(pkt, b.fromUplink != 0, &ctx, &key);
  }
  if (kr != KeyResult::kOk) {
    if (kr == KeyResult::kUnsupported) {
      Count(t, FC_STAT_LOOKUP_UNSUPPORTED);
      FC_LOG(4, "Unsupported packet on port 0x%x\n", b.port);
    }
    return nullptr;
  }
  FC_FlowEntry* e = nullptr;
  // The last flow was found under its key's hash: with the hash made, a
  // different one rules it out without comparing the keys.
  if (b.last != nullptr && (!made || b.last->keyHash == ahead.hash) && FC_KeyBytesEqual(&b.last->key, k, sizeof key)) {
    e = b.last;
    Count(t, FC_STAT_LOOKUP_NHITS);
  } else {
    HXK_ReturnStatus st = FC_FlowLookupOrAttrSet(t, pkt, k, made ? ahead.hash : FC_CustomHashCB(k), &e);
    if (st == HXK_CACHE_MISS) {
      // The slow path that follows a miss is long enough to bring in the
      // flow object its insertion will take (the first one of the batch).
      if (!b.missSeen) hxk_SlabPrefetch(fcCtx.slabFE);
      b.missSeen = true;
      return nullptr;
    }
    if (st != HXK_OK) {
      FC_ERR(st, "Flow cache lookup failed (%s)\n", hxk_StatusToString(st));
      Count(t, FC_STAT_LOOKUP_FAILED);
      return nullptr;
    }
  }
  if (!FC_EntryIsValid(e, b.now)) {
    FC_PCPUFlowEntryDeleteAndFree(t, e, true);
    FC_FlowAttrSet(t, pkt, k);
    b.last = nullptr;
    return nullptr;
  }
  return e;
}

// The inner offloads a flow with an encapsulation does here, and a large
// TCP packet that would pass the outer IP length split first; the packet
// in the iterator's place may change. False when the packet was dropped.
bool PrepareOffloads(LookupBatch& b, FC_FlowEntry* e, hxk_Pkt** pktInOut) {
  hxk_Pkt* pkt = *pktInOut;
  FC_PktCtx& ctx = b.s.ctx;
  FC_FlowCache* t = b.t;
  // Tested as locals: read back as one word from the context, the two
  // byte stores just made stall the load.
  const bool largeTcp = hxk_PktIsLargeTcpPacket(pkt) != 0, mustCsum = hxk_PktIsMustCsum(pkt) != 0;
  ctx.largeTcp = largeTcp;
  ctx.mustCsum = mustCsum;
  FC_ActionEntity* encap = nullptr;
  if ((largeTcp || mustCsum) && hxk_PktIsInnerOffload(pkt) && HasEncap(e, &encap)) {
    hxk_PktList pieces;
    hxk_PktListInit(&pieces);
    if (OZN_EncapDoInnerOffload(pkt, &pieces) != HXK_OK) {
      FC_TERR(HXK_FAILURE, "Unable to do inner offloading.\n");
      Count(t, FC_STAT_ENCAP_DROP_INVALID_FRAME);
      hxk_PktListReleaseAllPkts(&pieces);
      DropCurrent(b);
      return false;
    }
    if (!hxk_PktListIsEmpty(&pieces)) {
      ReplaceByList(&b.s.it, &pieces);
      pkt = hxk_PktListIterGetPkt(&b.s.it);
      ctx.pkt = pkt;
      Count(t, FC_STAT_ENCAP_LARGE_IP);
    }
    ctx.largeTcp = ctx.mustCsum = 0;
  } else if (largeTcp && hxk_PktFrameLenGet(pkt) > maxGeneveOptionsLength + 65575u && HasEncap(e, &encap) &&
             encap->clientData.gnl2EncapData) {
    const FC_GNL2EncapActionData* enc = encap->clientData.gnl2EncapData;
    hxk_uint32 frame = hxk_PktFrameLenGet(pkt);
    hxk_uint32 vlan = (encap->actionsBitMap & (1u << FC_ACTION_GNL2_GUEST_VLAN_INSERT)) ? 4 : 0;
    hxk_uint32 ipLen = frame + enc->optLen + vlan + 36, udpLen = ipLen - 20;
    if (ipLen > 65535) {
      hxk_PktList pieces;
      hxk_PktListInit(&pieces);
      if (OZN_EncapSplitLargePkt(2, enc->mtu, pkt, &pieces) != HXK_OK || hxk_PktListIsEmpty(&pieces)) {
        FC_TERR(HXK_FAILURE,
                "Unable to split large IP pkt post encap. FrameLen=%u,IP Len=%u,UDP Len=%u, vlanHdrLen=%u\n", frame,
                ipLen, udpLen, vlan);
        Count(t, FC_STAT_ENCAP_DROP_SPLIT_LARGE_PACKET);
        hxk_PktListReleaseAllPkts(&pieces);
        DropCurrent(b);
        return false;
      }
      ReplaceByList(&b.s.it, &pieces);
      pkt = hxk_PktListIterGetPkt(&b.s.it);
      ctx.pkt = pkt;
      Count(t, FC_STAT_ENCAP_LARGE_IP);
    }
  }
  *pktInOut = pkt;
  return true;
}

// A flow to several ports: its destinations handle the packet, the
// portset found once per batch.
Step ForwardToPorts(LookupBatch& b, FC_FlowEntry* e, hxk_Pkt* pkt) {
  if (e->numDports != e->numConfDports) {
    e->flags |= FC_FLOW_ENTRY_FLAG_SLOWPATH;
    Count(b.t, FC_STAT_MD_CONF_ACTUAL_DPORTS_MISMATCH);
    return Step::kPast;
  }
  CountStats(e, pkt, IsGroup(b.s.key.l2Key.daddr));
  if (b.s.ps == nullptr && hxk_PortsetFindByPortID(b.port, &b.s.ps) != HXK_OK) {
    FC_ERR(HXK_NOT_FOUND, "Unable to find the portset associated with the port %x\n", b.port);
    b.result = HXK_NOT_FOUND;
    return Step::kStop;
  }
  b.multiUsed = true;
  bool consumed = false;
  HXK_ReturnStatus st =
      FCHandleMultipleDestinationPorts(b.s.ps, e, &b.s.ctx, b.d, &b.s.it, &consumed, b.self, &b.s.resumed);
  b.last = st == HXK_OK ? e : nullptr;
  return consumed ? Step::kInPlace : Step::kPast;
}

// A flow to one port: the packet copied first when its actions would write
// past what it may, its actions run, and the result filed for the port.
Step ForwardToPort(LookupBatch& b, FC_FlowEntry* e, hxk_Pkt* pkt) {
  FC_PktCtx& ctx = b.s.ctx;
  CountStats(e, pkt, false);
  FC_ActionEntity* a = &e->actionEntity;
  if (a->replData.replReq == FC_REPL_REQ_PARTIAL_COPY &&
      (!hxk_PktIsBufDescWritable(pkt) || hxk_PktFrameMappedLenGet(pkt) < a->replData.frameBytes ||
       hxk_PktGetHeadroomLen(pkt) < a->replData.headroomLen)) {
    HXK_ReturnStatus st = HXK_OK;
    hxk_uint32 n = FC_PartialCopyLen(pkt, a->replData.frameBytes, &st);
    hxk_Pkt* copy = nullptr;
    if (st == HXK_OK) {
      hxk_uint32 headroom = hxk_PktGetHeadroomLen(pkt);
      if (headroom < a->replData.headroomLen) headroom = a->replData.headroomLen;
      st = hxk_PktPartialCopyWithHeadroom(pkt, n, headroom, &copy);
    }
    if (st != HXK_OK) {
      FC_TERR(st, "Unable to replicate pkt (%d) for action handling\n", a->replData.replReq);
      FC_TERR(st, "Unable to replicate the original pkt for action entity handling\n");
      return Step::kPast;
    }
    hxk_PktListIterReplace(&b.s.it, copy);
    pkt = copy;
    ctx.pkt = pkt;
  }
  HXK_ReturnStatus st = FC_FastPathActionsHandle(&ctx, e, a, nullptr, false);
  if (st == HXK_OK) {
    hxk_Pkt* out = nullptr;
    hxk_PktListIterRemovePktInline(&b.s.it, &out);
    FC_FileOne(b.d, a->dest.dport, ctx.pkt, b.self, &b.s.resumed);
    b.last = e;
    return Step::kInPlace;
  }
  if (st == HXK_STATUS_FREE) {
    DropCurrent(b);
    return Step::kInPlace;
  }
  Count(b.t, FC_STAT_LOOKUP_ACTION_HANDLE_ERR);
  b.last = nullptr;
  // A packet the action left pending is looked at again as it is now.
  return st == HXK_STATUS_PENDING ? Step::kInPlace : Step::kPast;
}

// The iterator's packet: traced ones and those of no usable flow go on as
// they are; a flow's drop, slow path or forwarding is done here.
Step LookUpOne(LookupBatch& b) {
  hxk_Pkt* pkt = hxk_PktListIterGetPktInline(&b.s.it);
  if (pkt == b.s.ahead.last) b.s.ahead.due = true;
  hxk_uint64 tf = 0;
  if (b.traceflow && ozn_PktAttrGet(pkt, tfPktAttrHandle, &tf) == HXK_OK) return Step::kPast;
  FC_FlowEntry* e = FindFlow(b, pkt);
  if (e == nullptr) return Step::kPast;
  if (e->flags & FC_FLOW_ENTRY_FLAG_DROP) {
    DropCurrent(b);
    Count(b.t, FC_STAT_DROP_COMPLETED);
    return Step::kInPlace;
  }
  if (e->flags & FC_FLOW_ENTRY_FLAG_SLOWPATH) {
    FC_LOG(4, "Flow from 0x%x present but taking slowpath\n", b.port);
    Count(b.t, FC_STAT_SLOWPATH_COMPLETED);
    return Step::kPast;
  }
  if (!PrepareOffloads(b, e, &pkt)) return Step::kInPlace;
  if (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) return ForwardToPorts(b, e, pkt);
  return ForwardToPort(b, e, pkt);
}

}  // namespace

HXK_ReturnStatus FC_LookupInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void*) {
  if (!fcCtx.enabled.load(std::memory_order_acquire)) return HXK_OK;
  hxk_RCUCookie rcu = RCUEnter();
  if (!fcCtx.enabled.load(std::memory_order_acquire)) {
    RCUExit(rcu);
    return HXK_OK;
  }
  FC_DispatchData* d = FC_DispatchTake();
  if (d == nullptr) {
    RCUExit(rcu);
    return HXK_OK;
  }
  int fromUplink = 0;
  hxk_PortIsUplink(port, &fromUplink);
  void* slot = nullptr;
  FC_FlowCache* t = FC_AcquirePCPUTable(&slot);
  if (t == nullptr) {
    FC_DispatchGive(d);
    RCUExit(rcu);
    return HXK_OK;
  }
  const hxk_uint32 total = hxk_PktListGetCount(list);
  const hxk_uint64 now = NowMs();
  LookupShared shared;
  LookupBatch b{self, port, d, t, fromUplink, now, traceflow_global_time > now, shared};
  hxk_PktListIterStartInline(list, &b.s.it);
  while (!hxk_PktListIterIsAtEndInline(&b.s.it)) {
    const Step step = LookUpOne(b);
    if (step == Step::kStop) break;
    if (step == Step::kPast) hxk_PktListIterMoveInline(&b.s.it);
  }
  FC_ReleasePCPUTable(t, slot);
  FC_ForwardFastPathQuickList(d, self, &b.s.resumed);
  if (b.multiUsed) FC_ForwardFastpathPktList(b.s.ps, d, &b.s.resumed);
  FC_DispatchGive(d);
  RCUExit(rcu);
  hxk_uint32 left = hxk_PktListGetCount(list);
  if (left + b.s.resumed != total)
    FC_LOG(4, "Packets left in original pktlist :%d , fastpath resumed :%d, Original total :%d\n", left, b.s.resumed,
           total);
  return b.result;
}

}  // namespace ozn::fc
