// The device's object and statistics queries: switch dumps with their
// hxknics, networks and routing domains, one network with its ports, one
// port, one hxknic with its groups, and the counter blocks.
#include <algorithm>

#include "gnl2_dev.h"

namespace gnl2dev {
namespace {

constexpr uint32_t kPortStats = 2, kNetworkStats = 42, kSwitchStats = 46, kHxknicStats = 6;
constexpr uint32_t kCdoThrottled = 43;  // of the switch block
static_assert(sizeof(GNL2_InstanceStats) <= kCdoThrottled * sizeof(uint64_t));

// Appends records into the output from `cursor` on while they fit.
struct Sink {
  uint8_t* base;
  uint32_t size;
  uint32_t used = 0;
  uint32_t room() const { return size - used; }
  uint8_t* at() { return base + used; }
};

HXK_ReturnStatus TooSmall(uint32_t size, uint32_t need, bool expected = true) {
  if (expected) GNL2_ERR(HXK_LIMIT_EXCEEDED, "Buffer size[%d] is smaller than expected %d", int(size), int(need));
  else GNL2_ERR(HXK_LIMIT_EXCEEDED, "Buffer size[%d] is smaller than %d", int(size), int(need));
  return HXK_LIMIT_EXCEEDED;
}

bool KindMatches(uint32_t kind, uint32_t networkID) {
  const uint32_t top = networkID >> 30;
  if (kind == 0) return top == 0;
  if (kind == 1) return top == 1;
  return true;
}

HXK_ReturnStatus DumpHxknic(GNL2_Hxknic* h, bool inSwitchDump, Sink* s) {
  uint32_t uplink = 0;
  const uint32_t lag = GNL2_TeamingUplinkLagState(h, &uplink);
  if (s->room() <= GNL2_HXKNIC_REC_LEN - 1) return TooSmall(s->room(), GNL2_HXKNIC_REC_LEN);
  uint8_t* r = s->at();
  GNL2_HxknicLockNonexcl(h);
  Put32(r, 0, h->portID);
  Put16(r, 4, h->endpointID);
  Put16(r, 6, h->vlanID);
  Put32(r, 8, h->label & 0x7ffff);
  Put32(r, 12, h->ip);
  Put32(r, 16, h->netmask);
  Put32(r, 20, h->segmentID);
  Put32(r, 24, h->noIPCount);
  Put32(r, 28, h->mcastGroups ? ozn_HashCount(h->mcastGroups) : 0);
  Put32(r, 32, uplink);
  Put32(r, 36, h->uplinkPortID);
  Put32(r, 40, lag);
  Put32(r, 44, h->uplinkLag ? 0 : 1);
  std::memcpy(r + 48, h->name, std::min(sizeof h->name, size_t(16)));
  std::memcpy(r + 64, h->zvPortID, std::min(sizeof h->zvPortID, size_t(48)));
  r[111] = '\0';
  r[112] = h->drFlag;
  GNL2_HxknicUnlockNonexcl(h);
  s->used += GNL2_HXKNIC_REC_LEN;
  if (inSwitchDump) return HXK_OK;
  GNL2_HxknicLockNonexcl(h);
  hxk_SpinlockReadLock(GNL2_L(h->miscLock));
  uint32_t n = GNL2_HxknicMcastGroupRecords(h, s->at(), s->room());
  hxk_SpinlockReadUnlock(GNL2_L(h->miscLock));
  GNL2_HxknicUnlockNonexcl(h);
  s->used += n * GNL2_MCAST_GROUP_REC_LEN;
  return HXK_OK;
}

HXK_ReturnStatus DumpNetwork(GNL2_Network* n, Sink* s) {
  if (s->room() <= GNL2_NETWORK_REC_LEN - 1) return TooSmall(s->room(), GNL2_NETWORK_REC_LEN);
  uint8_t* r = s->at();
  GNL2_NetworkLockNonexcl(n);
  if (n->instance == nullptr) {
    GNL2_NetworkUnlockNonexcl(n);
    GNL2_ERR(HXK_NOT_FOUND, "Network detached");
    return HXK_NOT_FOUND;
  }
  Put32(r, 0, n->networkID & GNL2_KEY_VNI_MASK);
  Put32(r, 4, n->mcastIP);
  r[8] = GNL2_CPIsMcastProxyEnabled(n);
  r[9] = GNL2_CPIsARPProxyEnabled(n) ? 1 : 0;
  r[10] = GNL2_CPIsConnUp(n);
  Put32(r, 11, n->cp.controllerIP);
  Put16(r, 15, n->sw ? n->sw->inUse : 0);
  Put16(r, 17, n->sw ? n->sw->macLimit : 0);
  if (n->mrouting != nullptr) {
    if (OZN_MRoutingDomain* m = OZN_GetMRoutingDomainHandleRefCounted(n->mrouting)) {
      OZN_GetMRoutingDomainID(m, r + 19);
      OZN_UnrefMRoutingDomain(m);
    }
  }
  if (n->routingDomain != nullptr) std::memcpy(r + 35, n->routingDomain->uuid, 16);
  Put16(r, 51, n->sw ? n->sw->arpCount : 0);
  Put16(r, 53, n->sw ? n->sw->ndCount : 0);
  Put16(r, 55, n->portCount);
  GNL2_NetworkUnlockNonexcl(n);
  s->used += GNL2_NETWORK_REC_LEN;
  return HXK_OK;
}

HXK_ReturnStatus DumpPort(GNL2_Port* p, Sink* s) {
  if (s->room() <= GNL2_PORT_REC_LEN - 1) return TooSmall(s->room(), GNL2_PORT_REC_LEN, false);
  uint8_t* r = s->at();
  GNL2_PortLockNonexcl(p);
  Put32(r, 0, p->portID);
  Put16(r, 4, p->hxknic ? p->hxknic->endpointID : GNL2_ENDPOINT_NONE);
  std::memcpy(r + 6, p->zvPortID, std::min(sizeof p->zvPortID, size_t(48)));
  r[53] = '\0';
  r[54] = p->cpExcluded;
  GNL2_PortUnlockNonexcl(p);
  s->used += GNL2_PORT_REC_LEN;
  return HXK_OK;
}

struct Walk {
  Sink* s;
  HXK_ReturnStatus st = HXK_OK;
  uint32_t kind = 0;
};

HXK_ReturnStatus DumpInstance(GNL2_Instance* in, Sink* s, uint32_t kind) {
  if (s->room() <= GNL2_SWITCH_REC_LEN - 1) return TooSmall(s->room(), GNL2_SWITCH_REC_LEN);
  uint8_t* r = s->at();
  GNL2_InstanceLockNonexcl(in);
  std::memcpy(r, in->gnsID, std::min(sizeof in->gnsID, size_t(63)));
  std::memcpy(r + 64, in->gnsName, std::min(sizeof in->gnsName, size_t(80)));
  Put32(r, 145, in->mtu);
  Put32(r, 149, gnl2GatewayIP);
  std::memcpy(r + 153, gnl2GatewayMAC, 6);
  Put32(r, 159, in->segmentID);
  Put16(r, 163, in->vlanID);
  Put32(r, 165, in->hxknicCount);
  const uint32_t internal = GNL2_GetIntNetworkNumLocked(in);
  if (kind == 1) Put32(r, 169, internal);
  else if (kind == 0) Put32(r, 169, in->networkCount - internal);
  Put32(r, 173, in->rdCount);
  r[177] = in->cdoEnabled;
  r[178] = in->cdoActivated;
  GNL2_InstanceUnlockNonexcl(in);
  s->used += GNL2_SWITCH_REC_LEN;

  Walk w{s};
  w.kind = kind;
  GNL2_InstanceLockNonexcl(in);
  GNL2_HxknicForEachLocked(
      in,
      [](GNL2_Hxknic* h, void* d) {
        auto* w = static_cast<Walk*>(d);
        return (w->st = DumpHxknic(h, true, w->s)) == HXK_OK;
      },
      &w);
  GNL2_InstanceUnlockNonexcl(in);
  if (w.st != HXK_OK) return w.st;

  GNL2_NetworkForEachNonExcl(
      in,
      [](GNL2_Network* n, void* d) {
        auto* w = static_cast<Walk*>(d);
        if (!KindMatches(w->kind, n->networkID)) return true;
        if ((w->st = DumpNetwork(n, w->s)) != HXK_OK) return false;
        Put16(w->s->at() - 2, 0, 0);
        return true;
      },
      &w);
  if (w.st != HXK_OK) return w.st;

  GNL2_InstanceLockNonexcl(in);
  if (in->globalRD != nullptr) {
    if (s->room() < 16) w.st = HXK_LIMIT_EXCEEDED;
    else {
      std::memcpy(s->at(), in->globalRD->uuid, 16);
      s->used += 16;
    }
  }
  if (w.st == HXK_OK)
    GNL2_RoutingDomainForEachLocked(
        in,
        [](GNL2_RoutingDomain* rd, void* d) {
          auto* w = static_cast<Walk*>(d);
          if (w->s->room() < 16) {
            w->st = HXK_LIMIT_EXCEEDED;
            return false;
          }
          std::memcpy(w->s->at(), rd->uuid, 16);
          w->s->used += 16;
          return true;
        },
        &w);
  GNL2_InstanceUnlockNonexcl(in);
  return w.st;
}

HXK_ReturnStatus GetSwitch(Call& c) {
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in, false); st != HXK_OK) return st;
  PortsetHold ps;
  if (HXK_ReturnStatus st = hxk_PortsetAcquireByName(in.p->psName, 0, &ps.ps); st != HXK_OK) {
    ps.ps = nullptr;
    return st;
  }
  Sink s{c.out, c.d.dataOutLen};
  HXK_ReturnStatus st = DumpInstance(in.p, &s, U32(c.in, GNL2_Q_NETWORK_KIND));
  c.produced = s.used;
  return st;
}

HXK_ReturnStatus GetSwitches(Call& c) {
  GNL2_SyncGnsName();
  GNL2_Instance* all[GNL2_MAX_INSTANCES] = {};
  const uint16_t n = GNL2_GetAllInstancesRefd(all);
  Sink s{c.out, c.d.dataOutLen};
  HXK_ReturnStatus st = HXK_OK;
  for (int i = int(n) - 1; i >= 0; --i) {
    if (st == HXK_OK) {
      PortsetHold ps;
      if ((st = hxk_PortsetAcquireByName(all[i]->psName, 0, &ps.ps)) != HXK_OK) ps.ps = nullptr;
      else st = DumpInstance(all[i], &s, U32(c.in, GNL2_Q_NETWORK_KIND));
    }
    GNL2_UnrefInstance(all[i]);
  }
  c.produced = s.used;
  return st;
}

HXK_ReturnStatus GetNetwork(Call& c) {
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  const uint32_t id = (U32(c.in, GNL2_Q_NETWORK_KIND) << 30) | U32(c.in, GNL2_Q_NETWORK_ID);
  NetworkRef n;
  if (HXK_ReturnStatus st = FindNetwork(in.p, id, &n, "Fail to find GNL2 network by gnl2ID[%d]"); st != HXK_OK)
    return st;
  PortsetHold ps;
  if (HXK_ReturnStatus st = hxk_PortsetAcquireByName(in.p->psName, 0, &ps.ps); st != HXK_OK) {
    ps.ps = nullptr;
    return st;
  }
  Sink s{c.out, c.d.dataOutLen};
  if (HXK_ReturnStatus st = DumpNetwork(n.p, &s); st != HXK_OK) return st;
  Walk w{&s};
  GNL2_PortForEachNetwork(
      n.p,
      [](GNL2_Port* p, void* d) {
        auto* w = static_cast<Walk*>(d);
        return (w->st = DumpPort(p, w->s)) == HXK_OK;
      },
      &w);
  if (w.st != HXK_OK) return HXK_LIMIT_EXCEEDED;
  Put16(c.out, GNL2_NETWORK_REC_LEN - 2, 0);
  c.produced = s.used;
  return HXK_OK;
}

// The port of the network with the zvPort ID, referenced.
GNL2_Port* PortByZVPortID(GNL2_Network* n, const char* zv) {
  struct Find {
    const char* zv;
    GNL2_Port* found;
  } f{zv, nullptr};
  GNL2_PortForEachNetwork(
      n,
      [](GNL2_Port* p, void* d) {
        auto* f = static_cast<Find*>(d);
        if (std::strncmp(p->zvPortID, f->zv, sizeof p->zvPortID) != 0) return true;
        GNL2_RefPort(p);
        f->found = p;
        return false;
      },
      &f);
  return f.found;
}

struct PortRef {
  GNL2_Port* p = nullptr;
  PortRef() = default;
  PortRef(const PortRef&) = delete;
  PortRef& operator=(const PortRef&) = delete;
  ~PortRef() {
    if (p) GNL2_UnrefPort(p);
  }
};

// Switch, network and port of a port command; `kindBits` adds the network
// kind to the ID.
HXK_ReturnStatus FindPort(const Call& c, bool kindBits, const char* missing, InstanceRef* in, NetworkRef* n,
                          PortRef* p, const char* networkFmt = "Fail to find GNL2 network by opi[%d]") {
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, in); st != HXK_OK) return st;
  uint32_t id = U32(c.in, GNL2_Q_NETWORK_ID);
  if (kindBits) id |= U32(c.in, GNL2_Q_NETWORK_KIND) << 30;
  if (HXK_ReturnStatus st = FindNetwork(in->p, id, n, networkFmt); st != HXK_OK) return st;
  Text<GNL2_Q_ZVPORT_ID_LEN> zv(c.in, GNL2_Q_ZVPORT_ID);
  if ((p->p = PortByZVPortID(n->p, zv.s)) == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[network:%d switch:%s] %s %s", int(n->p->networkID), in->p->psName, missing, zv.s);
    return HXK_NOT_FOUND;
  }
  return HXK_OK;
}

HXK_ReturnStatus GetPort(Call& c) {
  InstanceRef in;
  NetworkRef n;
  PortRef p;
  if (HXK_ReturnStatus st = FindPort(c, true, "Fail to find GNL2 port by name", &in, &n, &p); st != HXK_OK)
    return st;
  Sink s{c.out, c.d.dataOutLen};
  HXK_ReturnStatus st = DumpPort(p.p, &s);
  c.produced = s.used;
  return st;
}

HXK_ReturnStatus GetHxknic(Call& c) {
  GNL2_Hxknic* h = nullptr;
  if (HXK_ReturnStatus st = FindHxknic(c.in, &h); st != HXK_OK) return st;
  PortsetHold ps;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(h->portID, 0, &ps.ps);
  if (st != HXK_OK) ps.ps = nullptr;
  else {
    Sink s{c.out, c.d.dataOutLen};
    st = DumpHxknic(h, false, &s);
    c.produced = s.used;
  }
  GNL2_UnrefHxknic(h);
  return st;
}

// type, count, then the counters of the block; those the block lacks read 0.
void WriteStats(Call& c, uint32_t type, const uint64_t* block, uint32_t have, uint32_t count) {
  Put32(c.out, 0, type);
  Put32(c.out, 4, count);
  for (uint32_t i = 0; i < std::min(have, count); ++i) Put64(c.out, 8 + 8 * i, block[i]);
  c.produced = 8 + 8 * count;
}

template <class T>
constexpr uint32_t Counters() {
  return sizeof(T) / sizeof(uint64_t);
}

bool StatsOut(const Call& c, uint32_t count) {
  if (c.d.dataOutLen >= 8 + 8 * count) return true;
  GNL2_ERR(HXK_LIMIT_EXCEEDED, "Buffer space exceeded [%d]", int(c.d.dataOutLen));
  return false;
}

HXK_ReturnStatus SwitchStats(Call& c, bool reset) {
  if (!reset && !StatsOut(c, kSwitchStats)) return HXK_LIMIT_EXCEEDED;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  if (reset) {
    GNL2_InstanceLockExcl(in.p);
    std::memset(&in.p->stats, 0, sizeof in.p->stats);
    in.p->cdoThrottled = 0;
    GNL2_InstanceUnlockExcl(in.p);
    return HXK_OK;
  }
  uint64_t block[kSwitchStats] = {};
  std::memcpy(block, &in.p->stats, std::min(sizeof block, sizeof in.p->stats));
  block[kCdoThrottled] = in.p->cdoThrottled;
  WriteStats(c, 2, block, kSwitchStats, kSwitchStats);
  return HXK_OK;
}

HXK_ReturnStatus NetworkStats(Call& c, bool reset) {
  if (!reset && !StatsOut(c, kNetworkStats)) return HXK_LIMIT_EXCEEDED;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  NetworkRef n;
  if (HXK_ReturnStatus st = FindNetwork(in.p, U32(c.in, GNL2_Q_NETWORK_ID), &n,
                                        reset ? "GNL2 network[%u] not found" : "Fail to find GNL2 network by gnl2ID[%d]");
      st != HXK_OK)
    return st;
  if (reset) {
    GNL2_NetworkLockExcl(n.p);
    std::memset(&n.p->stats, 0, sizeof n.p->stats);
    GNL2_NetworkUnlockExcl(n.p);
    return HXK_OK;
  }
  uint64_t block[kNetworkStats] = {};
  std::memcpy(block, &n.p->stats, std::min(sizeof block, sizeof n.p->stats));
  block[11] = block[8] + block[9] + block[10] + block[11];
  WriteStats(c, 1, block, kNetworkStats, kNetworkStats);
  return HXK_OK;
}

HXK_ReturnStatus PortStats(Call& c, bool reset) {
  if (!reset && !StatsOut(c, kPortStats)) return HXK_LIMIT_EXCEEDED;
  InstanceRef in;
  NetworkRef n;
  PortRef p;
  if (HXK_ReturnStatus st = FindPort(c, false, reset ? "Fail to find GNL2 port by name" : "Fail to find GNL2 port by zvPortID",
                                     &in, &n, &p, reset ? "GNL2 network[%u] not found" : "Fail to find GNL2 network by gnl2ID[%d]");
      st != HXK_OK)
    return st;
  if (reset) {
    GNL2_PortLockExcl(p.p);
    std::memset(&p.p->stats, 0, sizeof p.p->stats);
    GNL2_PortUnlockExcl(p.p);
    return HXK_OK;
  }
  WriteStats(c, 0, reinterpret_cast<const uint64_t*>(&p.p->stats), Counters<GNL2_PortStats>(), kPortStats);
  return HXK_OK;
}

HXK_ReturnStatus HxknicStats(Call& c, bool reset) {
  if (!reset && !StatsOut(c, kHxknicStats)) return HXK_LIMIT_EXCEEDED;
  GNL2_Hxknic* h = nullptr;
  if (HXK_ReturnStatus st = FindHxknic(c.in, &h); st != HXK_OK) return st;
  if (reset) {
    GNL2_HxknicLockExcl(h);
    std::memset(&h->stats, 0, sizeof h->stats);
    GNL2_HxknicUnlockExcl(h);
  } else {
    uint64_t block[kHxknicStats] = {};
    std::memcpy(block, &h->stats, sizeof block);
    block[2] += block[1];
    block[5] += block[4];
    WriteStats(c, 3, block, kHxknicStats, kHxknicStats);
  }
  GNL2_UnrefHxknic(h);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus QueryCommand(uint32_t cmd, Call& c, bool* handled) {
  *handled = true;
  switch (cmd) {
    case GNL2_IOC_RESET_SWITCH_STATS:
    case GNL2_IOC_RESET_NETWORK_STATS:
    case GNL2_IOC_RESET_PORT_STATS:
    case GNL2_IOC_RESET_HXKNIC_STATS:
    case GNL2_IOC_GET_SWITCHES:
    case GNL2_IOC_GET_SWITCH:
    case GNL2_IOC_GET_NETWORK:
    case GNL2_IOC_GET_PORT:
    case GNL2_IOC_GET_HXKNIC:
    case GNL2_IOC_GET_SWITCH_STATS:
    case GNL2_IOC_GET_NETWORK_STATS:
    case GNL2_IOC_GET_PORT_STATS:
    case GNL2_IOC_GET_HXKNIC_STATS:
      if (!QueryIn(c)) return HXK_BAD_PARAM;
      break;
    default:
      *handled = false;
      return HXK_INVALID_IOCTL;
  }
  switch (cmd) {
    case GNL2_IOC_RESET_SWITCH_STATS:
      return SwitchStats(c, true);
    case GNL2_IOC_RESET_NETWORK_STATS:
      return NetworkStats(c, true);
    case GNL2_IOC_RESET_PORT_STATS:
      return PortStats(c, true);
    case GNL2_IOC_RESET_HXKNIC_STATS:
      return HxknicStats(c, true);
    case GNL2_IOC_GET_SWITCHES:
      return GetSwitches(c);
    case GNL2_IOC_GET_SWITCH:
      return GetSwitch(c);
    case GNL2_IOC_GET_NETWORK:
      return GetNetwork(c);
    case GNL2_IOC_GET_PORT:
      return GetPort(c);
    case GNL2_IOC_GET_HXKNIC:
      return GetHxknic(c);
    case GNL2_IOC_GET_SWITCH_STATS:
      return SwitchStats(c, false);
    case GNL2_IOC_GET_NETWORK_STATS:
      return NetworkStats(c, false);
    case GNL2_IOC_GET_PORT_STATS:
      return PortStats(c, false);
    default:
      return HxknicStats(c, false);
  }
}

}  // namespace gnl2dev
