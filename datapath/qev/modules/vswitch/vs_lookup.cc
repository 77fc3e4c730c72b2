// Frame-path lookups (destinations by MAC, VLAN and VNI, groups), source
// learning and moves, and the frame header helpers.
#include <algorithm>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "vswitch_int.h"

namespace {

void ReportDrop(hxk_Pkt* pkt, const char* where, uint64_t reason) {
  if (pkt && hxk_PktCapIsEnabled()) hxk_PktCapPkt(pkt, HXK_PKTCAP_POINT_DROP, where, reason);
}

bool Matches(const VSwitchLookupEntry* e, const uint8_t* mac, uint16_t vlanID, uint32_t vni) {
  if (std::memcmp(e->mac, mac, 6) != 0) return false;
  if (e->source.load(std::memory_order_relaxed) == VS_MAC_ADDR_TYPE_STATIC) return true;
  return e->vlanID == vlanID && e->vni == vni;
}

// The overlay part of a destination or source check; reason 10 on failure.
bool OverlayCheck(VSwitch* vs, VSwitchPortData* port, hxk_Pkt* pkt, bool asDestination) {
  uint32_t f = port->flags.load(std::memory_order_relaxed);
  if (!(f & VSP_MARROW) || (f & VSP_UPLINK)) return true;
  uint32_t d = asDestination ? 1 : 2;
  if (f & VSP_OVERLAY_CB) {
    VSwitch_FwdPolicyCB cb = vs->fwdPolicyCB.load(std::memory_order_acquire);
    return cb == nullptr || cb(port->portID, port->gnl2Data.load(std::memory_order_acquire), d, pkt);
  }
  return hxk_NetOverlayPktForwardCheck(pkt, port->portID, d);
}

// 0 passes, else the capture reason of the failed check.
uint64_t CheckPort(VSwitch* vs, VSwitchPortData* port, hxk_Pkt* pkt, uint16_t vlan, bool asDestination) {
  if (!VLAN_PortCheckVID(port->portID, &port->vlanPolicy, vlan, asDestination ? 1 : 0)) return VS_CAP_VLAN_DROP;
  if (!OverlayCheck(vs, port, pkt, asDestination)) return VS_CAP_OVERLAY_DROP;
  return 0;
}

void AddPort(VSwitchPortsBitmap* set, VSwitchPortData* port, uint32_t portID, const VSwitchLookupCtx* ctx) {
  // The source's own entry, met by a unicast or broadcast look-up that
  // starts on a clear set, where nothing else adds the source.
  if (port != nullptr && port == ctx->heldPort && (ctx->kind & (VS_CTX_UNICAST | VS_CTX_BROADCAST)) &&
      port->portIndex < vswitchMaxActivePorts) {
    if (set->held == 0) {
      set->held = port->portIndex + 1;
      set->count++;
    }
    return;
  }
  if (port) {
    if (!hxk_BitVectorTest(set->bits, port->portIndex)) {
      hxk_BitVectorSet(set->bits, port->portIndex);
      set->count++;
    }
  } else {
    VSwitchPortsBitmapSetPortID(set, portID);
  }
}

uint32_t Secs() { return VSNowSeconds(); }

// The address length is fixed per table, so the bucket walk compares
// groups inline rather than calling memcmp per entry.
template <class Group, uint32_t addrLen>
Group* GroupLookup(VSwitch* vs, VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx, uint32_t v3, const char* where) {
  for (;;) {
    auto* g = reinterpret_cast<Group*>(ctx->cursor);
    if (g == nullptr) return nullptr;
    ctx->cursor = g->next.load(std::memory_order_acquire);
    // Buckets hold several groups: the next entry loads while this one is
    // checked.
    if (ctx->cursor) __builtin_prefetch(ctx->cursor);
    if (std::memcmp(g->group, ctx->groupAddr, addrLen) != 0) continue;
    if (g->version == v3) {
      bool found = false;
      for (uint32_t i = 0; g->srcList && i < g->srcCount && !found; ++i)
        found = std::memcmp(g->srcList[i], ctx->srcAddr, addrLen) == 0;
      if (!((found && g->filterMode == VS_MCAST_INCLUDE) || (!found && g->filterMode == VS_MCAST_EXCLUDE))) continue;
    }
    VSwitchPortData* port = g->portID == VS_PORT_ID_NONE ? nullptr : VSPort(g->portID);
    if (port == nullptr) {
      if (!ctx->routerOnly && set && g->portID != VS_PORT_ID_NONE) VSwitchPortsBitmapSetPortID(set, g->portID);
      return g;
    }
    if (uint64_t why = CheckPort(vs, port, ctx->packet, hxk_PktVlanIDGet(ctx->packet), true)) {
      ReportDrop(ctx->packet, "VSwitch_FwdPolicyCheck", why);
      ReportDrop(ctx->packet, where, VS_CAP_VLAN_DROP);
      continue;
    }
    if (ctx->routerOnly && !(port->flags.load(std::memory_order_relaxed) & VSP_MCAST_ROUTER)) return g;
    if (set) AddPort(set, port, g->portID, ctx);
    return g;
  }
}

// Header bytes of the frame at the found header, at most want of them.
const uint8_t* HeaderBytes(hxk_Pkt* pkt, uint32_t layer, uint32_t cls, uint32_t want, hxk_PktHeaderEntry* e,
                           uint8_t* buf, uint32_t* got) {
  if (hxk_PktHeaderFind(pkt, layer, cls, 1, e, nullptr) != HXK_OK) return nullptr;
  uint32_t len = e->nextOffset > e->offset ? e->nextOffset - e->offset : 0;
  if (len > want) len = want;
  const uint8_t* p = nullptr;
  if (ozn_PktFrameDataGet(pkt, e->offset, len, &p, buf, want) != HXK_OK) return nullptr;
  *got = len;
  return p;
}

// The network header of an untagged frame whose Ethernet and IPv4 headers
// lie in the mapped bytes, without building the header index: what
// HeaderBytes finds for layer 1, L3, there. Null where the index must say.
const uint8_t* MappedIPv4(hxk_Pkt* pkt, uint32_t want, hxk_PktHeaderEntry* e, uint32_t* got) {
  const uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  if (mapped < OZN_ETH_HLEN + OZN_IPV4_HLEN) return nullptr;
  const uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(f, OZN_ETH_HLEN);
  if (OZN_HdrAt<OZN_EthHdr>(f)->type.Get() != OZN_ETHERTYPE_IPV4 || ip->Version() != 4 ||
      ip->HeaderLen() < OZN_IPV4_HLEN)
    return nullptr;
  const uint32_t len = std::min<uint32_t>(ip->HeaderLen(), want);
  if (mapped < OZN_ETH_HLEN + len) return nullptr;
  e->type = HXK_PKT_HDR_IPV4;
  *got = len;
  return f + OZN_ETH_HLEN;
}

}  // namespace

void VSwitchPortsBitmapSetPortID(VSwitchPortsBitmap* set, uint32_t portID) {
  if (portID == VS_PORT_ID_NONE) return;
  uint32_t index;
  if (hxk_PortsetPortIndex(portID, &index) != HXK_OK || index >= vswitchMaxActivePorts) return;
  if (!hxk_BitVectorTest(set->bits, index)) {
    hxk_BitVectorSet(set->bits, index);
    set->count++;
  }
}

void VSwitchInitLookupCtx(VSwitch* vs, uint32_t srcFlags, const uint8_t* dst, VSwitchLookupCtx* ctx) {
  ctx->routerOnly = 0;
  if (VSIsUnicast(dst)) {
    ctx->kind = VS_CTX_UNICAST;
    ctx->bucket = VSwitchBucketOf(&vs->macTable, dst);
  } else if (VSIsBroadcast(dst)) {
    ctx->kind = VS_CTX_BROADCAST;
    ctx->bucket = VSwitchBucketOf(&vs->macTable, dst);
    ctx->cursor = ctx->bucket ? vs->bcastFrom.load(std::memory_order_acquire) : nullptr;
    return;
  } else {
    ctx->kind = VS_CTX_MCAST;
    ctx->bucket = nullptr;
    if ((srcFlags & VSP_SNOOPING) && ctx->packet) {
      hxk_PktHeaderEntry e{};
      uint8_t buf[OZN_IPV6_HLEN];
      uint32_t got = 0;
      const uint8_t* h = MappedIPv4(ctx->packet, OZN_IPV6_HLEN, &e, &got);
      if (h == nullptr) h = HeaderBytes(ctx->packet, 1, HXK_PKT_HDR_CLASS_L3, OZN_IPV6_HLEN, &e, buf, &got);
      if (h && e.type == HXK_PKT_HDR_IPV4 && got >= OZN_IPV4_HLEN) {
        const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(h);
        // Stopping snooping retires the table under this frame: its bucket
        // array is read once. 224.0.0.0/24 is not snooped.
        const uint8_t* group = ip->dst.b;
        const bool local = group[0] == 224 && group[1] == 0 && group[2] == 0;
        VSwitchBucket* b = local ? nullptr : McastGroupBucket(&vs->igmpTable, group, false);
        if (b) {
          ctx->kind = VS_CTX_IGMP;
          std::memset(ctx->srcAddr, 0, 16);
          std::memset(ctx->groupAddr, 0, 16);
          std::memcpy(ctx->srcAddr, ip->src.b, 4);
          std::memcpy(ctx->groupAddr, group, 4);
          ctx->bucket = b;
        }
      } else if (h && e.type == HXK_PKT_HDR_IPV6 && got >= OZN_IPV6_HLEN) {
        const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(h);
        static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const bool allNodes = std::memcmp(ip6->dst, kAllNodes, 16) == 0;
        VSwitchBucket* b = allNodes ? nullptr : McastGroupBucket(&vs->mldTable, ip6->dst, true);
        if (b) {
          ctx->kind = VS_CTX_MLD;
          std::memcpy(ctx->srcAddr, ip6->src, 16);
          std::memcpy(ctx->groupAddr, ip6->dst, 16);
          ctx->bucket = b;
        }
      }
    }
    // The address table's bucket only for frames snooping does not take.
    if (ctx->kind == VS_CTX_MCAST) ctx->bucket = VSwitchBucketOf(&vs->mcastMacTable, dst);
  }
  ctx->cursor = ctx->bucket ? ctx->bucket->head.load(std::memory_order_acquire) : nullptr;
}

VSwitchLookupEntry* VSwitchLookup(VSwitch* vs, const uint8_t* mac, uint16_t vlanID, uint32_t vni, bool asDestination,
                                  VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx) {
  for (;;) {
    VSwitchLookupEntry* e = ctx->cursor;
    if (e == nullptr) return nullptr;
    ctx->cursor = e->next.load(std::memory_order_acquire);
    if (!Matches(e, mac, vlanID, vni)) continue;
    if (ctx->packet == nullptr) return e;
    uint32_t portID = e->portID.load(std::memory_order_relaxed);
    if (portID == VS_PORT_ID_NONE) return e;
    VSwitchPortData* port = ctx->heldPort && portID == ctx->heldPortID ? ctx->heldPort : VSPort(portID);
    if (port) {
      if (uint64_t why = CheckPort(vs, port, ctx->packet, hxk_PktVlanIDGet(ctx->packet), asDestination)) {
        ReportDrop(ctx->packet, "VSwitch_FwdPolicyCheck", why);
        ReportDrop(ctx->packet, "VSwitchLookup", VS_CAP_VLAN_DROP);
        continue;
      }
    }
    if (set == nullptr) return e;
    if (ctx->routerOnly && (port == nullptr || !(port->flags.load(std::memory_order_relaxed) & VSP_MCAST_ROUTER)))
      return e;
    AddPort(set, port, portID, ctx);
    return e;
  }
}

VSwitchGroupEntry* VSwitchIGMPLookup(VSwitch* vs, VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx) {
  return GroupLookup<VSwitchGroupEntry, 4>(vs, set, ctx, 3, "VSwitchIGMPLookup");
}

VSwitchGroupEntry* VSwitchMLDLookup(VSwitch* vs, VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx) {
  return GroupLookup<VSwitchGroupEntry, 16>(vs, set, ctx, 2, "VSwitchMLDLookup");
}

bool VSwitch_FwdPolicyCheck(VSwitch* vs, VSwitchPortData* port, hxk_Pkt* pkt, bool asDestination) {
  return port == nullptr || VSwitch_FwdPolicyCheckVID(vs, port, pkt, hxk_PktVlanIDGet(pkt), asDestination);
}

bool VSwitch_FwdPolicyCheckVID(VSwitch* vs, VSwitchPortData* port, hxk_Pkt* pkt, uint16_t vlan, bool asDestination) {
  if (port == nullptr) return true;
  if (uint64_t why = CheckPort(vs, port, pkt, vlan, asDestination)) {
    ReportDrop(pkt, "VSwitch_FwdPolicyCheck", why);
    return false;
  }
  return true;
}

bool VSwitchSnoopForIGMPQuery(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry e{};
  if (hxk_PktHeaderEncapL3Find(pkt, &e, nullptr) == HXK_OK) return false;
  uint8_t buf[8];
  uint32_t got = 0;
  const uint8_t* h = HeaderBytes(pkt, 2, HXK_PKT_HDR_CLASS_L4, 8, &e, buf, &got);
  if (h == nullptr || got == 0) return false;
  if (e.type == HXK_PKT_HDR_IGMP) return h[0] == 17;
  // Of the ICMPv6 types only the MLD and router-discovery ones are looked at,
  // and of those only the listener query is a query.
  if (e.type == HXK_PKT_HDR_ICMPV6) return h[0] == 130;
  return false;
}

VSwitchLookupEntry* VSwitchSourceKeyLookup(VSwitch* vs, uint32_t portID, const uint8_t* mac, uint16_t vlanID,
                                           uint32_t vni) {
  VSwitchBucket* b = VSwitchBucketOf(&vs->macTable, mac);
  VSwitchLookupEntry *lastLearned = nullptr, *lastStatic = nullptr;
  for (VSwitchLookupEntry* e = b ? b->head.load(std::memory_order_acquire) : nullptr; e;
       e = e->next.load(std::memory_order_acquire)) {
    if (e->kind != VS_ENTRY_MAC || !Matches(e, mac, vlanID, vni)) continue;
    if (e->portID.load(std::memory_order_relaxed) == portID) return e;
    if (e->source.load(std::memory_order_relaxed) == VS_MAC_ADDR_TYPE_STATIC) lastStatic = e;
    else lastLearned = e;
  }
  return lastLearned ? lastLearned : lastStatic;
}

namespace {

struct Owner {
  uint32_t id;
  VSwitchPortData* port;
  uint32_t* count;
  VSPMACLearning* policy;
  VSPMACLearningStats* stats;
};

bool LimitsAllow(VSwitch* vs, const Owner& o) {
  return vs->numMACsLearned < vs->macLimit && *o.count < o.policy->macLimit;
}

void MoveUpdateSourcePort(VSwitch* vs, VSwitchLookupEntry* e, VSwitchPortData* oldPort, bool remove) {
  uint32_t portID = e->portID.load(std::memory_order_relaxed);
  if (portID != VS_PORT_ID_NONE) {
    FC_InvalidateFlows(FC_INVAL_PORT_MAC_TABLE, portID);
    if (oldPort) {
      VSwitchPortListUnlink(oldPort, e);
      oldPort->macLearnStats.numMACsLearned--;
      oldPort->learnedMacVersion++;
    }
  } else {
    FC_InvalidateFlows(FC_INVAL_OVERLAY_NETWORK, reinterpret_cast<uint64_t>(vs->name));
    vs->teamNumMACsLearned--;
  }
  if (remove) {
    VSwitchMacUnlink(vs, VSwitchBucketOf(&vs->macTable, e->mac), e);
    vs->numMACsLearned--;
    VSwitchEntryPut(e);
  }
}

HXK_ReturnStatus MoveOverwrite(VSwitch* vs, hxk_Pkt* pkt, VSwitchLookupEntry* e, const Owner& to,
                               VSwitchPortData* oldPort, VSwitchLookupEntry** out) {
  if (*to.count >= to.policy->macLimit) {
    HXK_ReturnStatus st = VswitchLearningLimitExceeded(pkt, to.policy, to.stats);
    MoveUpdateSourcePort(vs, e, oldPort, true);
    return st;
  }
  (*to.count)++;
  to.stats->numMACsMoved++;
  MoveUpdateSourcePort(vs, e, oldPort, false);
  e->portID.store(to.id, std::memory_order_relaxed);
  e->port.store(to.port, std::memory_order_relaxed);
  e->source.store(VS_MAC_ADDR_TYPE_LEARNED, std::memory_order_relaxed);
  e->portLink = nullptr;
  if (to.port) {
    VSwitchPortListPush(to.port, e);
    to.port->learnedMacVersion++;
  }
  e->lastSeen.store(Secs(), std::memory_order_relaxed);
  *out = e;
  return HXK_OK;
}

HXK_ReturnStatus SourceKeyMove(VSwitch* vs, hxk_Pkt* pkt, VSwitchLookupEntry* entry, const Owner& to,
                               uint16_t vlanID, uint32_t vni, uint32_t inputPortID, VSwitchLookupEntry** out) {
  if (entry->portID.load(std::memory_order_relaxed) == to.id) {
    entry->lastSeen.store(Secs(), std::memory_order_relaxed);
    *out = entry;
    return HXK_OK;
  }
  uint8_t mac[6];
  std::memcpy(mac, entry->mac, 6);
  uint32_t o = entry->portID.load(std::memory_order_relaxed);
  VSwitchPortData* oRec = o == VS_PORT_ID_NONE ? nullptr : VSPort(o);
  LearnGuard g(vs, true);
  VSwitchLookupEntry* e = VSwitchSourceKeyLookup(vs, to.id, mac, vlanID, vni);
  if (e == nullptr) {
    if (LimitsAllow(vs, to)) return VSwitchAddLearnedEntry(vs, to.port, mac, vlanID, vni, to.count, out);
    return VswitchLearningLimitExceeded(pkt, to.policy, to.stats);
  }
  uint32_t owner = e->portID.load(std::memory_order_relaxed);
  if (owner == to.id) {
    e->lastSeen.store(Secs(), std::memory_order_relaxed);
    *out = e;
    return HXK_OK;
  }
  if ((o == VS_PORT_ID_NONE && owner != VS_PORT_ID_NONE) || (o != VS_PORT_ID_NONE && oRec == nullptr))
    return HXK_NOT_FOUND;
  VSwitchPortData* ownerRec = oRec;
  if (owner != o) ownerRec = owner == VS_PORT_ID_NONE ? nullptr : VSPort(owner);
  uint8_t src = e->source.load(std::memory_order_relaxed);
  if (src == VS_MAC_ADDR_TYPE_USER || src == VS_MAC_ADDR_TYPE_LEARNED) {
    if (owner != VS_PORT_ID_NONE && to.id == VS_PORT_ID_NONE && ownerRec &&
        VswitchIsReflectedPkt(vs, e, ownerRec, inputPortID))
      return HXK_OK;
    return MoveOverwrite(vs, pkt, e, to, ownerRec, out);
  }
  // A static address: learned beside it only when learn-static says so.
  if (vs->learnStatic && to.id != VS_PORT_ID_NONE) {
    FC_InvalidateFlows(FC_INVAL_PORT_MAC_TABLE, owner);
    if (LimitsAllow(vs, to))
      VSwitchAddLearnedEntry(vs, to.port, mac, vlanID, vni, to.count, out);
    else
      VswitchLearningLimitExceeded(pkt, to.policy, to.stats);
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus VSwitchSourceLearn(VSwitch* vs, hxk_Pkt* pkt, VSwitchPortData* src, uint32_t inputPortID,
                                    const uint8_t* mac, uint16_t vlanID, uint32_t vni, VSwitchLookupEntry** out) {
  Owner to = src ? Owner{src->portID, src, VSPortLearnedCount(src), &src->macLearnPolicy,
                         &src->macLearnStats}
                 : Owner{VS_PORT_ID_NONE, nullptr, &vs->teamNumMACsLearned, &vs->teamMACLearning,
                         &vs->teamMACLearningStats};
  *out = nullptr;
  VSwitchLookupEntry* e = VSwitchSourceKeyLookup(vs, to.id, mac, vlanID, vni);
  if (e && e->portID.load(std::memory_order_relaxed) == to.id) {
    e->lastSeen.store(Secs(), std::memory_order_relaxed);
    *out = e;
    return HXK_OK;
  }
  if (e) return SourceKeyMove(vs, pkt, e, to, vlanID, vni, inputPortID, out);
  {
    LearnGuard g(vs, true);
    e = VSwitchSourceKeyLookup(vs, to.id, mac, vlanID, vni);
    if (e == nullptr) {
      if (LimitsAllow(vs, to)) return VSwitchAddLearnedEntry(vs, to.port, mac, vlanID, vni, to.count, out);
      return VswitchLearningLimitExceeded(pkt, to.policy, to.stats);
    }
  }
  // Learned meanwhile by another frame: moved (or refreshed) like any other.
  return SourceKeyMove(vs, pkt, e, to, vlanID, vni, inputPortID, out);
}

bool VswitchIsReflectedPkt(VSwitch* vs, VSwitchLookupEntry* e, VSwitchPortData* owner, uint32_t inputPortID) {
  uint32_t answer[2] = {owner->portID, 0};
  if (TeamVS_PortGetTeamPolicyType(answer, owner) != HXK_OK) return false;
  switch (answer[1]) {
    case 6:
      return false;
    case 3: {
      VSwitchPortData* in = inputPortID == VS_PORT_ID_NONE ? nullptr : VSPort(inputPortID);
      if (in == nullptr) return false;
      return !TeamVS_IsLBSrcMACPortMatch(vs, e->mac, &owner->frp, in);
    }
    default:
      return !TeamVS_IsUplinkPortMatch(vs, owner, inputPortID);
  }
}

// ---- frame header helpers ----

HXK_ReturnStatus VSwitchPktFrameDataCopy(hxk_Pkt* pkt, uint32_t offset, uint32_t n, const uint8_t** ptr, uint8_t* buf) {
  HXK_ReturnStatus st = hxk_PktCopyBytesOut(buf, n, offset, pkt);
  if (st == HXK_OK) *ptr = buf;
  return st;
}

bool Eth_IsPktIPV4(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry e{};
  return hxk_PktHeaderFind(pkt, 1, HXK_PKT_HDR_CLASS_L3, 1, &e, nullptr) == HXK_OK && e.type == HXK_PKT_HDR_IPV4;
}

HXK_ReturnStatus VSwitch_PktSumInetHeadersLen(hxk_Pkt* pkt, uint32_t* headersEnd, hxk_PktHeaderEntry* transport) {
  *headersEnd = 0;
  bool inner = hxk_PktIsInnerOffload(pkt);
  hxk_PktHeaderEntry e{};
  HXK_ReturnStatus st = inner ? hxk_PktHeaderEncapL4Find(pkt, &e, nullptr)
                              : hxk_PktHeaderFind(pkt, 2, HXK_PKT_HDR_CLASS_L4, 1, &e, nullptr);
  if (st == HXK_OK) {
    uint32_t type = e.type & ~0x800u;
    if (type != HXK_PKT_HDR_TCP && type != HXK_PKT_HDR_UDP) return HXK_NOT_SUPPORTED;
    *headersEnd = e.nextOffset;
    if (transport) *transport = e;
    return HXK_OK;
  }
  if (st != HXK_NOT_FOUND) return HXK_NOT_SUPPORTED;
  if (transport) *transport = hxk_PktHeaderEntry{};
  st = inner ? hxk_PktHeaderEncapL3Find(pkt, &e, nullptr)
             : hxk_PktHeaderFind(pkt, 1, HXK_PKT_HDR_CLASS_L3, 1, &e, nullptr);
  if (st == HXK_OK && (e.type == HXK_PKT_HDR_IPV4 || e.type == HXK_PKT_HDR_IPV6)) {
    *headersEnd = e.nextOffset;
    return HXK_OK;
  }
  return HXK_NOT_SUPPORTED;
}

void VSwitch_PktInetMappedPartialCopy(hxk_Pkt* pkt, hxk_Pkt** copy) {
  *copy = nullptr;
  uint32_t end = 0;
  hxk_PktHeaderEntry t{};
  bool csum = hxk_PktIsMustCsum(pkt);
  bool fixCsum = false;
  uint32_t len;
  if (VSwitch_PktSumInetHeadersLen(pkt, &end, &t) == HXK_OK) {
    if (hxk_PktIsLargeTcpPacket(pkt) && (t.type & ~0x800u) != HXK_PKT_HDR_TCP) return;
    len = end;
    fixCsum = csum && t.type == 0;
  } else {
    if (hxk_PktIsLargeTcpPacket(pkt)) return;
    uint16_t mapped = static_cast<uint16_t>(hxk_PktFrameMappedLenGet(pkt));
    len = mapped > 54 ? mapped : 54;
    fixCsum = csum;
  }
  if (hxk_PktPartialCopy(pkt, len, copy) != HXK_OK) return;
  if (fixCsum) {
    hxk_PktClearMustCsum(*copy);
    hxk_PktClearCsumVfd(*copy);
  }
}
