// Multicast routing: a network's attachment to a multicast routing domain
// of the core, and the remote receivers of each group of a domain. The core
// keeps one receiver list per (domain, group) and calls the callbacks here,
// under its receiver lock, to add, refresh, delete and age the remote
// tunnel endpoints in it.
//
// The core's list record is ours to lay out past its own header words: we
// keep a VTEP list there, whose endpoint head is the word the core tests
// for emptiness, then the list's expiry and its edge-offload flag.
#include <cstdio>
#include <cstring>

#include "gnl2_int.h"

static_assert(offsetof(GNL2_McastRcvrList, vteps) == 0 &&
                  offsetof(GNL2_McastRcvrList, vteps) + offsetof(GNL2_VTEPInfo, vtepHead) ==
                      offsetof(OZNL2_VTEPInfo, second),
              "the core sees our endpoint head as its receiver head");
static_assert(offsetof(GNL2_McastRcvrList, edgeOffload) < offsetof(OZNL2_VTEPInfo, kind),
              "our words end before the core's kind");

namespace {

GNL2_McastRcvrList* ListOf(OZNL2_VTEPInfo* set) {
  auto* l = reinterpret_cast<GNL2_McastRcvrList*>(set);
  l->vteps.objType = GNL2_VTEPINFO_MCAST;
  return l;
}

// The log prefix of a receiver list: its switch, when it has one.
struct Prefix {
  char s[160];
  explicit Prefix(const GNL2_McastRcvrList* l) {
    if (l->vteps.instance != nullptr) std::snprintf(s, sizeof s, "[switch:%.128s] ", l->vteps.instance->psName);
    else s[0] = 0;
  }
};

void ClearList(GNL2_McastRcvrList* l, uint32_t group) {
  GNL2_ClrVTEPsInt(l->vteps.instance, &l->vteps, false);
  GNL2_LOG(3, "%sAll remote mcast receivers for " GNL2_IPFMT " deleted", Prefix(l).s, GNL2_IPARG(group));
}

GNL2_Instance* InstanceOfSwitch(hxk_Portset* ps) {
  return ps ? GNL2_GetInstanceByName(hxk_PortsetName(ps), 0) : nullptr;
}

bool HasVMPort(GNL2_Network* n) {
  for (ozn_ListLink* l = n->ports.next; l != &n->ports; l = l->next)
    if (!GNL2_PortOfNetworkLink(l)->isTrunkRef) return true;
  return false;
}

struct SegChange {
  GNL2_Instance* instance;
  uint32_t previous;
};

}  // namespace

void GNL2_NetworkDropMcastRoutingLocked(GNL2_Network* n) {
  if (OZN_MRoutingDomain* d = n->mrouting) {
    __atomic_store_n(&n->mrouting, static_cast<OZN_MRoutingDomain*>(nullptr), __ATOMIC_RELEASE);
    OZN_UnrefMRoutingDomain(d);
  }
}

bool GNL2_McastRoutingEnabled(GNL2_Network* n) {
  return n != nullptr && __atomic_load_n(&n->mrouting, __ATOMIC_ACQUIRE) != nullptr;
}

HXK_ReturnStatus OZNL2_SetNetworkMcastRouting(hxk_Portset* ps, hxk_uint32 vni, hxk_uint8* config) {
  if (config == nullptr) return HXK_BAD_PARAM;
  GNL2_Instance* in = InstanceOfSwitch(ps);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_Network* n = GNL2_GetNetworkByGNL2ID(in, vni);
  if (n == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Network[%u] not found", in->psName, unsigned(vni));
    GNL2_UnrefInstance(in);
    return HXK_NOT_FOUND;
  }
  const bool enable = config[16] != 0;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_NetworkLockExcl(n);
  if (enable) {
    if (OZN_MRoutingDomain* held = n->mrouting) {
      uint8_t id[16];
      OZN_GetMRoutingDomainID(held, id);
      GNL2_LOG(3, "[network:%d switch:%s] VNI already attached to Multicast Routing Domain[" GNL2_UUIDFMT "], unref'ing",
               int(n->networkID), in->psName, GNL2_UUIDARG(id));
      GNL2_NetworkDropMcastRoutingLocked(n);
    }
    if (OZN_MRoutingDomain* d = OZN_GetMRoutingDomainByID(config)) {
      __atomic_store_n(&n->mrouting, d, __ATOMIC_RELEASE);
      config[17] = HasVMPort(n) ? 1 : 0;
    } else {
      GNL2_LOG(3, "[network:%d switch:%s] Multicast Routing Domain[" GNL2_UUIDFMT "] not found", int(n->networkID),
               in->psName, GNL2_UUIDARG(config));
      st = HXK_NOT_FOUND;
    }
  } else {
    GNL2_NetworkDropMcastRoutingLocked(n);
  }
  GNL2_NetworkUnlockExcl(n);
  if (st == HXK_OK)
    GNL2_LOG(3, "[network:%d switch:%s] %s multicast routing on VNI[%u], Domain [" GNL2_UUIDFMT "]%s",
             int(n->networkID), in->psName, enable ? "Enabled" : "Disabled", unsigned(vni), GNL2_UUIDARG(config),
             enable && config[17] ? ", networkHasVMs" : "");
  GNL2_UnrefNetwork(n);
  GNL2_UnrefInstance(in);
  return st;
}

HXK_ReturnStatus OZNL2_ClearMcastRoutingNetworks(hxk_Portset* ps) {
  GNL2_Instance* in = InstanceOfSwitch(ps);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_InstanceLockNonexcl(in);
  for (ozn_ListLink* l = in->networks.next; l != &in->networks; l = l->next) {
    GNL2_Network* n = GNL2_NetworkOfLink(l);
    GNL2_NetworkLockExcl(n);
    if (n->mrouting != nullptr) {
      GNL2_NetworkDropMcastRoutingLocked(n);
      GNL2_LOG(3, "[network:%d switch:%s] Disabled multicast routing on VNI[%u]", int(n->networkID), in->psName,
               unsigned(n->networkID & GNL2_KEY_VNI_MASK));
    }
    GNL2_NetworkUnlockExcl(n);
  }
  GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_UpdateUnderlayMcastGroupMembership(hxk_uint32 portID, hxk_uint32 group, hxk_Bool join) {
  // The port record is the datapath's, not referenced.
  GNL2_Port* p = GNL2_GetPortFromNcsByPortID(portID);
  if (p == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_OK;
  if (p->trunk == nullptr) {
    st = HXK_BAD_PARAM;
  } else if (GNL2_Hxknic* h = p->hxknic) {
    hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
    if (join) GNL2_JoinMcastGroup(h, group);
    else GNL2_LeaveMcastGroup(h, group);
    hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
  } else {
    GNL2_LOG(3, "[switch:%s] hxknic not yet associated with port[%u], ignore mcast %s of " GNL2_IPFMT,
             p->instance ? p->instance->psName : "", unsigned(portID), join ? "join" : "leave", GNL2_IPARG(group));
    st = HXK_NOT_FOUND;
  }
  return st;
}

// ---- receiver lists ----

HXK_ReturnStatus GNL2_AddMcastRoutingDomainVTEPInt(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, int64_t holdMs) {
  const int64_t now = GNL2_NowMs();
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP* e = list->vtepHead; e != nullptr; prev = e, e = e->next) {
    if (e->label != desc->label) continue;
    if (e->ip == desc->ip && e->segmentID == desc->segmentID) {
      std::memcpy(e->mac, desc->mac, 6);
      e->expireTime = now + holdMs;
      return HXK_EXISTS;
    }
    GNL2_DelVTEPInt(list, e, prev);
    break;
  }
  return GNL2_AddVTEPInList(list, desc, holdMs, false);
}

HXK_ReturnStatus GNL2_MRoutingDomainUpdateRemoteRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* data) {
  GNL2_McastRcvrList* l = ListOf(set);
  const auto* r = static_cast<const GNL2_MRcvrReport*>(data);
  if (l->vteps.instance == nullptr) {
    if (r->instance != nullptr) {
      l->vteps.instance = r->instance;
    } else if (GNL2_Port* p = GNL2_GetPortFromNcsByPortID(static_cast<uint32_t>(r->portID))) {
      l->vteps.instance = p->instance;
    }
  }
  if (l->vteps.instance == nullptr) return HXK_NOT_FOUND;
  const uint32_t ip = r->vtep.ip;
  if (group == 0 && l->vteps.vtepHead != nullptr && l->vteps.vtepHead->ip != ip) {
    // One querier per domain: a new one replaces the old.
    GNL2_LOG(3, "%sQuerier VTEP[" GNL2_IPFMT "] changed, deleting current entry from mcast group [" GNL2_IPFMT
             "]'s VTEP List", Prefix(l).s, GNL2_IPARG(l->vteps.vtepHead->ip), GNL2_IPARG(group));
    GNL2_DelVTEPInt(&l->vteps, l->vteps.vtepHead, nullptr);
  }
  const int64_t hold = static_cast<int64_t>(r->holdMs);
  HXK_ReturnStatus st = GNL2_AddMcastRoutingDomainVTEPInt(&l->vteps, &r->vtep, hold);
  if (st == HXK_OK || st == HXK_EXISTS) {
    GNL2_LOG(3, "%sVTEP[IP:" GNL2_IPFMT ", MAC: " GNL2_MACFMT "] %s mcast group[" GNL2_IPFMT "]'s VTEP List %s",
             Prefix(l).s, GNL2_IPARG(ip), GNL2_MACARG(r->vtep.mac), st == HXK_OK ? "added to" : "updated in",
             GNL2_IPARG(group), r->edgeOffload ? "with edge offload" : "");
    l->expireMs = GNL2_NowMs() + hold;
    l->edgeOffload = r->edgeOffload;
  } else {
    GNL2_LOG(3, "%sVTEP[" GNL2_IPFMT "] add to mcast group[" GNL2_IPFMT "]'s VTEP List failed: %s", Prefix(l).s,
             GNL2_IPARG(ip), GNL2_IPARG(group), hxk_StatusToString(st));
  }
  return st;
}

HXK_ReturnStatus GNL2_MRoutingDomainDelRemoteRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* receiver) {
  GNL2_McastRcvrList* l = ListOf(set);
  if (receiver == nullptr) {
    ClearList(l, group);
    return HXK_OK;
  }
  uint32_t ip;
  std::memcpy(&ip, receiver, 4);
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP* e = l->vteps.vtepHead; e != nullptr; prev = e, e = e->next) {
    if (e->ip != ip) continue;
    GNL2_DelVTEPInt(&l->vteps, e, prev);
    GNL2_LOG(3, "%sVTEP[" GNL2_IPFMT "] deleted from mcast group [" GNL2_IPFMT "]'s VTEP List", Prefix(l).s,
             GNL2_IPARG(ip), GNL2_IPARG(group));
    return HXK_OK;
  }
  GNL2_LOG(3, "%sVTEP[" GNL2_IPFMT "] not found in mcast group[" GNL2_IPFMT "]'s VTEP List", Prefix(l).s,
           GNL2_IPARG(ip), GNL2_IPARG(group));
  return HXK_NOT_FOUND;
}

void GNL2_MRoutingDomainAgeRemoteRcvrIter(OZNL2_VTEPInfo* set, hxk_uint32 group, hxk_uint32) {
  GNL2_McastRcvrList* l = ListOf(set);
  const int64_t now = GNL2_NowMs();
  if (now >= l->expireMs) {
    if (l->vteps.vtepHead != nullptr) ClearList(l, group);
    return;
  }
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP *e = l->vteps.vtepHead, *next; e != nullptr; e = next) {
    next = e->next;
    if (e->expireTime < now) {
      GNL2_LOG(3, "%sremote mcast receiver VTEP " GNL2_IPFMT " for mcast group " GNL2_IPFMT "expired", Prefix(l).s,
               GNL2_IPARG(e->ip), GNL2_IPARG(group));
      GNL2_DelVTEPInt(&l->vteps, e, prev);
    } else {
      prev = e;
    }
  }
}

HXK_ReturnStatus GNL2_MRoutingDomainUpdateMTEPList(OZNL2_VTEPInfo* set, hxk_uint32, const uint32_t* previous) {
  GNL2_UpdateMTEPList(&ListOf(set)->vteps, *previous);
  return HXK_OK;
}

void GNL2_MRoutingInstanceSegChanged(GNL2_Instance* in, uint32_t previous) {
  SegChange c{in, previous};
  OZN_MRoutingDomainIterateRemoteRcvrsAllDomains(
      [](OZNL2_VTEPInfo* set, hxk_uint32 group, void* arg) {
        auto* c = static_cast<SegChange*>(arg);
        if (ListOf(set)->vteps.instance == c->instance) GNL2_MRoutingDomainUpdateMTEPList(set, group, &c->previous);
      },
      &c, 1);
}

void GNL2_MRoutingForgetInstance(GNL2_Instance* in) {
  // The lists of a gone instance would name it after it is freed.
  OZN_MRoutingDomainIterateRemoteRcvrsAllDomains(
      [](OZNL2_VTEPInfo* set, hxk_uint32 group, void* arg) {
        GNL2_McastRcvrList* l = ListOf(set);
        if (l->vteps.instance == arg) ClearList(l, group);
      },
      in, 1);
}

void GNL2_MRoutingDomainDelRemoteRcvrs(void* arg) {
  auto* rec = static_cast<GNL2_MRoutingDelRecord*>(arg);
  const char* name = rec->instance ? rec->instance->psName : "";
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(name, 1, &ps);
  if (st != HXK_OK) {
    GNL2_ERR(st, "[switch:%s] Failed to acquire portset %s lock", name, name);
  } else {
    for (uint32_t i = 0; i < rec->count; ++i)
      OZN_MRoutingDomainIterateRemoteRcvrs(
          rec->domain, 1,
          [](OZNL2_VTEPInfo* set, hxk_uint32 group, void* ip) { GNL2_MRoutingDomainDelRemoteRcvr(set, group, ip); },
          &rec->ips[i]);
    hxk_PortsetRelease(ps);
  }
  OZN_UnrefMRoutingDomain(rec->domain);
  GNL2_UnrefInstance(rec->instance);
  GNL2_Free(rec);
}

void GNL2_MRoutingRegisterCallbacks(bool on) {
  OZN_MRoutingDomainRcvrCallbacks cb{};
  if (on) {
    cb.remoteUpdate = GNL2_MRoutingDomainUpdateRemoteRcvr;
    cb.remoteDelete = GNL2_MRoutingDomainDelRemoteRcvr;
    cb.remoteAge = GNL2_MRoutingDomainAgeRemoteRcvrIter;
    cb.remoteGet = GNL2_MRoutingDomainGetRemoteRcvr;
  }
  OZN_MRoutingDomainRegisterRemoteRcvrCallbacks(&cb);
}
