// General queries the switch sends as the querier of last resort, and the
// timer world that sends them once per interval and ages out groups no
// report has refreshed.
#include "vs_mcast.h"

#include <arpa/inet.h>

#include <cstdio>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"

namespace {

const uint8_t kIgmpAllHosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const uint8_t kMldAllNodesMac[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
const uint8_t kAllNodes6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The IGMP general query: IPv4 with the router alert option, then IGMP
// (version 2: 8 bytes; version 3: the 12-byte query).
struct __attribute__((packed)) IgmpQuery {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_Be32 routerAlert;
  OZN_IgmpV3QueryHdr igmp;
};
// The MLD general query: IPv6, a hop-by-hop header with the router alert,
// then MLD (version 1: 24 bytes; version 2: the 28-byte query).
struct __attribute__((packed)) MldQuery {
  OZN_EthHdr eth;
  OZN_IPv6Hdr ip6;
  uint8_t hopByHop[8];
  OZN_MldV2QueryHdr mld;
};
constexpr uint32_t kIgmpQueryLen = OZN_ETH_MIN_FRAME;
static_assert(sizeof(IgmpQuery) <= kIgmpQueryLen);
// The robustness variable of version-3 queries.
constexpr uint8_t kQrv = 3;
constexpr uint8_t kIgmpMaxResp = 10;   // tenths of a second
constexpr uint16_t kMldMaxDelay = 100;  // milliseconds

uint16_t Csum(const uint8_t* p, uint32_t len, uint32_t partial = 0) {
  return static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(p, len, partial)));
}

void SourceMac(VSwitch* vs, uint8_t* mac) {
  if (hxk_PortGetUnicastAddr(vs->mgmtPortID.load(), mac) != HXK_OK) std::memset(mac, 0x55, 6);
}

HXK_ReturnStatus Inject(VSwitch* vs, hxk_Pkt* pkt, uint32_t len, uint16_t vlan, uint32_t vni) {
  hxk_PktFrameLenSet(pkt, len);
  if (vlan >= 1 && vlan <= 4094) hxk_PktVlanIDSet(pkt, vlan);
  if (vni >= 1 && vni <= 0xffffff) hxk_PktVNISet(pkt, vni);
  const uint32_t mgmt = vs->mgmtPortID.load();
  hxk_PktSrcPortIDSet(pkt, mgmt);
  // 2: made by the switch itself.
  if (HXK_ReturnStatus st = ozn_PktAttrSet(pkt, teamPktAttrHandle, 2); st != HXK_OK) {
    hxk_PktRelease(pkt);
    return st;
  }
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, pkt);
  return hxk_PortInputDeferred(mgmt, &l);
}

HXK_ReturnStatus RouterIP(VSwitch* vs, uint32_t id, char* buf, uint64_t size) {
  const bool override = vs->flags.load() & VS_OVERRIDE_OPTIONS;
  return Runtime_GetStringOption(id, buf, size, nullptr, override);
}

}  // namespace

HXK_ReturnStatus Mcast_SendIGMPGeneralQueryWithDstMac(VSwitch* vs, uint16_t vlan, uint32_t vni, const uint8_t* dstMac) {
  const uint32_t version = VSRuntimeOption(vs, VS_RT_OPT_IGMP_VERSION);
  char text[16];
  HXK_ReturnStatus st = RouterIP(vs, VS_RT_OPT_IGMP_ROUTER_IP, text, sizeof text);
  if (st != HXK_OK) {
    VS_LOGST_AS("McastGetIGMPRouterIP", 2, st, "Could not read runtime option for IGMP router IP.\n");
    return st;
  }
  uint8_t src[4];
  if (inet_pton(AF_INET, text, src) != 1) {
    VS_LOG_AS("McastGetIGMPRouterIP", 2, "Invalid IGMP router IP\n");
    return HXK_BAD_PARAM;
  }
  const uint8_t dst[4] = {224, 0, 0, 1};
  if (vs->mgmtPortID.load() == 0) return HXK_BUSY;
  uint8_t mac[6];
  SourceMac(vs, mac);
  hxk_Pkt* pkt = nullptr;
  if ((st = hxk_PktAlloc(kIgmpQueryLen, &pkt)) != HXK_OK) return st;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, kIgmpQueryLen);
  const bool v2 = version == 2;
  const uint32_t igmpLen = v2 ? sizeof(OZN_IgmpHdr) : sizeof(OZN_IgmpV3QueryHdr);
  auto* q = OZN_HdrAt<IgmpQuery>(f);
  std::memcpy(q->eth.dst, dstMac, OZN_ETH_ALEN);
  std::memcpy(q->eth.src, mac, OZN_ETH_ALEN);
  q->eth.type.Set(OZN_ETHERTYPE_IPV4);
  constexpr uint32_t kIPLen = sizeof q->ip + sizeof q->routerAlert;
  q->ip.verIhl = OZN_IPV4_VERSION_IHL6;
  q->ip.totalLen.Set(static_cast<uint16_t>(kIPLen + igmpLen));
  q->ip.ttl = 1;
  q->ip.protocol = OZN_IPPROTO_IGMP;
  std::memcpy(q->ip.src.b, src, 4);
  std::memcpy(q->ip.dst.b, dst, 4);
  q->routerAlert.Set(OZN_IPV4_OPT_ROUTER_ALERT);
  q->ip.checksum.Set(Csum(f + offsetof(IgmpQuery, ip), kIPLen));
  q->igmp.igmp.type = OZN_IGMP_QUERY;
  q->igmp.igmp.maxResp = kIgmpMaxResp;
  if (!v2) q->igmp.sQrv = kQrv;
  q->igmp.igmp.checksum.Set(Csum(f + offsetof(IgmpQuery, igmp), igmpLen));
  return Inject(vs, pkt, kIgmpQueryLen, vlan, vni);
}

HXK_ReturnStatus Mcast_SendIGMPGeneralQuery(VSwitch* vs, uint16_t vlan, uint32_t vni) {
  return Mcast_SendIGMPGeneralQueryWithDstMac(vs, vlan, vni, kIgmpAllHosts);
}

HXK_ReturnStatus Mcast_SendMLDGeneralQuery(VSwitch* vs, uint16_t vlan, uint32_t vni) {
  const bool v2 = VSRuntimeOption(vs, VS_RT_OPT_MLD_VERSION) == 2;
  if (vs->mgmtPortID.load() == 0) return HXK_BUSY;
  uint8_t mac[6];
  SourceMac(vs, mac);
  const uint32_t icmpLen = v2 ? sizeof(OZN_MldV2QueryHdr) : sizeof(OZN_MldHdr);
  const uint32_t len = offsetof(MldQuery, mld) + icmpLen;
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = hxk_PktAlloc(len, &pkt);
  if (st != HXK_OK) return st;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, len);
  auto* q = OZN_HdrAt<MldQuery>(f);
  std::memcpy(q->eth.dst, kMldAllNodesMac, OZN_ETH_ALEN);
  std::memcpy(q->eth.src, mac, OZN_ETH_ALEN);
  q->eth.type.Set(OZN_ETHERTYPE_IPV6);
  q->ip6.verTcFlow.Set(6u << 28);
  q->ip6.payloadLen.Set(static_cast<uint16_t>(sizeof q->hopByHop + icmpLen));
  q->ip6.nextHeader = OZN_IPPROTO_HOPOPTS;
  q->ip6.hopLimit = 1;
  char text[128];
  RouterIP(vs, VS_RT_OPT_MLD_ROUTER_IP, text, sizeof text);
  text[50] = '\0';
  if (inet_pton(AF_INET6, text, q->ip6.src) != 1) {
    hxk_PktRelease(pkt);
    return HXK_FAILURE;
  }
  std::memcpy(q->ip6.dst, kAllNodes6, 16);
  // Next header ICMPv6, one 8-byte unit: the router alert option (MLD) and
  // two bytes of padding.
  static const uint8_t kHopByHop[8] = {OZN_IPPROTO_ICMPV6, 0x00, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00};
  std::memcpy(q->hopByHop, kHopByHop, sizeof kHopByHop);
  q->mld.mld.icmp.type = OZN_ICMPV6_MLD_QUERY;
  q->mld.mld.maxDelay.Set(kMldMaxDelay);
  if (v2) q->mld.sQrv = kQrv;
  q->mld.mld.icmp.checksum.Set(Csum(f + offsetof(MldQuery, mld), icmpLen,
                                    hxk_NetCsumIPv6Pseudo(q->ip6.src, q->ip6.dst, OZN_IPPROTO_ICMPV6, icmpLen)));
  return Inject(vs, pkt, len, vlan, vni);
}

void Mcast_SendGeneralQuery(void* arg) {
  const auto portID = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByPort(portID, false, &ps);
  if (vs != nullptr) {
    if (VSwitchPortData* port = VSPort(portID)) {
      // The port's trunk ranges are its VLAN set; an access port has none.
      hxk_VLANBitmap set{};
      const VLANTrunkPolicy* tp = &port->vlanPolicy;
      for (VLANRange* r = tp->vidRanges.next.load(); r && r != &tp->vidRanges; r = r->next.load())
        for (uint32_t v = r->minVID; v <= r->maxVID && v <= 4094; ++v) hxk_VLANBitmapSet(&set, static_cast<uint16_t>(v));
      for (uint16_t v = 1; v <= 4094; ++v) {
        if (!hxk_VLANBitmapGet(&set, v)) continue;
        Mcast_SendIGMPGeneralQuery(vs, v, 0);
        Mcast_SendMLDGeneralQuery(vs, v, 0);
      }
      Mcast_SendIGMPGeneralQuery(vs, 0, port->vni);
      Mcast_SendMLDGeneralQuery(vs, 0, port->vni);
    }
    VSwitch_Release(vs, ps);
  }
  hxk_ModuleDecUseCount(vswitchModID);
}

// ---- timer world ----

namespace {

bool Heard(const McastQuerier& q, uint32_t now, uint32_t window) { return q.seen && now - q.time <= window; }

bool HeardOnVlan(const McastSmartQueryVlanGroup* g, uint16_t v, uint32_t now, uint32_t window) {
  return g && hxk_VLANBitmapGet(&g->seen, v) && now - g->times[v] <= window;
}

void AgeTable(VSwitch* vs, VSwitchTable* t, bool v6, uint32_t now, uint32_t timeout) {
  if (t->buckets == nullptr) return;
  for (uint32_t i = 0; i < t->count; ++i) {
    VSwitchBucket* b = &t->buckets[i];
    VSwitchLookupEntry* e = b->head.load();
    while (e) {
      VSwitchLookupEntry* next = e->next.load();
      auto* g = reinterpret_cast<VSwitchGroupEntry*>(e);
      VSwitchPortData* port = g->portID == VS_PORT_ID_NONE ? nullptr : VSPort(g->portID);
      if (port != nullptr && now - g->reportTime > timeout) {
        if (port->mcastGroupCount) port->mcastGroupCount--;
        VSwitchUnlink(b, e);
        {
          LearnGuard lg(vs);
          VSwitchPortListUnlink(port, e);
        }
        McastFilterGroupEventPost(g->portID, v6 ? HXK_MCAST_IP_CHANGE_IPV6_LEAVE : HXK_MCAST_IP_CHANGE_IPV4_LEAVE,
                                  g->group, g->vni,
                                  v6 ? "McastFilterGroupIPv6LEAVEEventPost" : "McastFilterGroupIPv4LEAVEEventPost");
        const uint32_t portID = g->portID;
        VSwitch_FreeLookupEntry(e);
        FC_InvalidateFlows(v6 ? 36 : 30, portID);
      }
      e = next;
    }
  }
}

void TimerExit(const char* name) {
  MF_LOG_AS("McastFilterTimerWorldCB", 1, "timer world exits[ps: %s]\n", name);
}

}  // namespace

void McastFilterTimerWorldCB(void* data) {
  char name[VS_PORTSET_NAME_MAX];
  std::snprintf(name, sizeof name, "%s", static_cast<char*>(data));
  VSFree(data);
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByName(name, false, &ps);
  if (vs == nullptr) return TimerExit(name);
  uint32_t interval = VSRuntimeOption(vs, VS_RT_OPT_IGMP_QUERY_INTERVAL);
  VSwitch_Release(vs, ps);
  auto reacquire = [&](bool exclusive) {
    vs = VSwitch_AcquireByName(name, exclusive, &ps);
    if (vs == nullptr) return false;
    if (!(vs->flags.load() & VS_SNOOPING) || vs->mcastSnoop == nullptr) {
      VSwitch_Release(vs, ps);
      vs = nullptr;
      return false;
    }
    return true;
  };
  for (;;) {
    if (hxk_WorldSleep(uint64_t(interval) * 1000000) == HXK_DEATH_PENDING) return TimerExit(name);
    if (!reacquire(false)) return TimerExit(name);
    const uint32_t window = interval + 10;
    uint32_t now = VSNowSeconds();
    uint32_t handled = 0;
    for (uint16_t v = 1; v <= 4094; ++v) {
      if (!hxk_VLANBitmapGet(&vs->vlanGroup.bitmap, v)) continue;
      McastSnoopState* s = vs->mcastSnoop;
      if (!HeardOnVlan(s->igmpSmart, v, now, window)) Mcast_SendIGMPGeneralQuery(vs, v, 0);
      if (!HeardOnVlan(s->mldSmart, v, now, window)) Mcast_SendMLDGeneralQuery(vs, v, 0);
      // Writers are not held off for the whole VLAN range.
      if (++handled % 32 == 0) {
        VSwitch_Release(vs, ps);
        if (!reacquire(false)) return TimerExit(name);
      }
    }
    McastSnoopState* s = vs->mcastSnoop;
    if (!Heard(s->igmp, now, window)) Mcast_SendIGMPGeneralQuery(vs, 0, 0);
    if (!Heard(s->mld, now, window)) Mcast_SendMLDGeneralQuery(vs, 0, 0);
    for (VSwitchVNIRecord* r = vs->vniList; r; r = r->next) {
      if (!Heard(McastVniQ(r)->igmp, now, window)) Mcast_SendIGMPGeneralQuery(vs, 0, r->vni);
      if (!Heard(McastVniQ(r)->mld, now, window)) Mcast_SendMLDGeneralQuery(vs, 0, r->vni);
    }
    VSwitch_Release(vs, ps);
    if (!reacquire(true)) return TimerExit(name);
    now = VSNowSeconds();
    const uint32_t timeout = 3 * interval + 10;
    AgeTable(vs, &vs->igmpTable, false, now, timeout);
    AgeTable(vs, &vs->mldTable, true, now, timeout);
    interval = VSRuntimeOption(vs, VS_RT_OPT_IGMP_QUERY_INTERVAL);
    VSwitch_Release(vs, ps);
  }
}
