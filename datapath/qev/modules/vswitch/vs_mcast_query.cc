// General queries the switch sends as the querier of last resort, and the
// timer world that sends them once per interval and ages out groups no
// report has refreshed.
#include "vs_mcast.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

const uint8_t kIgmpAllHosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const uint8_t kMldAllNodesMac[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
const uint8_t kAllNodes6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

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
  if ((st = hxk_PktAlloc(60, &pkt)) != HXK_OK) return st;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, 60);
  const bool v2 = version == 2;
  const uint32_t igmpLen = v2 ? 8 : 12;
  std::memcpy(f, dstMac, 6);
  std::memcpy(f + 6, mac, 6);
  Put16(f + 12, 0x0800);
  f[14] = 0x46;
  Put16(f + 16, static_cast<uint16_t>(24 + igmpLen));
  f[22] = 1;
  f[23] = 2;
  std::memcpy(f + 26, src, 4);
  std::memcpy(f + 30, dst, 4);
  f[34] = 0x94;
  f[35] = 0x04;
  Put16(f + 24, Csum(f + 14, 24));
  f[38] = 0x11;
  f[39] = 10;
  if (!v2) f[46] = 0x03;
  Put16(f + 40, Csum(f + 38, igmpLen));
  return Inject(vs, pkt, 60, vlan, vni);
}

HXK_ReturnStatus Mcast_SendIGMPGeneralQuery(VSwitch* vs, uint16_t vlan, uint32_t vni) {
  return Mcast_SendIGMPGeneralQueryWithDstMac(vs, vlan, vni, kIgmpAllHosts);
}

HXK_ReturnStatus Mcast_SendMLDGeneralQuery(VSwitch* vs, uint16_t vlan, uint32_t vni) {
  const bool v2 = VSRuntimeOption(vs, VS_RT_OPT_MLD_VERSION) == 2;
  if (vs->mgmtPortID.load() == 0) return HXK_BUSY;
  uint8_t mac[6];
  SourceMac(vs, mac);
  const uint32_t len = v2 ? 90 : 86, icmpLen = v2 ? 28 : 24;
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = hxk_PktAlloc(len, &pkt);
  if (st != HXK_OK) return st;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, len);
  std::memcpy(f, kMldAllNodesMac, 6);
  std::memcpy(f + 6, mac, 6);
  Put16(f + 12, 0x86DD);
  f[14] = 0x60;
  Put16(f + 18, static_cast<uint16_t>(8 + icmpLen));
  f[20] = 0;
  f[21] = 1;
  char text[128];
  RouterIP(vs, VS_RT_OPT_MLD_ROUTER_IP, text, sizeof text);
  text[50] = '\0';
  if (inet_pton(AF_INET6, text, f + 22) != 1) {
    hxk_PktRelease(pkt);
    return HXK_FAILURE;
  }
  std::memcpy(f + 38, kAllNodes6, 16);
  static const uint8_t kHopByHop[8] = {0x3A, 0x00, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00};
  std::memcpy(f + 54, kHopByHop, 8);
  f[62] = 130;
  Put16(f + 66, 100);
  if (v2) f[86] = 0x03;
  Put16(f + 64, Csum(f + 62, icmpLen, hxk_NetCsumIPv6Pseudo(f + 22, f + 38, 58, icmpLen)));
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
