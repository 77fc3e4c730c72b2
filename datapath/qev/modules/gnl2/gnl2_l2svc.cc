// Services the overlay exports to the router and service-path modules:
// router virtual MACs the switch tables do not learn, a network's multicast
// group, the event callback, ND-suppression support and the packet mark
// that skips the endpoint check, and trunk ports: one router port that
// refers to many networks.
#include <cstring>

#include "gnl2_int.h"

namespace {

constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);
constexpr uint8_t kMaxVMACs = 8;

// The portset's instance; its lookup reference is dropped at once, as the
// callers hold the portset.
GNL2_Instance* InstanceOf(hxk_Portset* ps, uint32_t port, bool logIt) {
  if (ps == nullptr) return nullptr;
  GNL2_Instance* in = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (in == nullptr) {
    if (logIt) GNL2_ERR(kNotFound, "No VXLAN instance for port[0x%0x] on GNS[%s]", port, hxk_PortsetName(ps));
    return nullptr;
  }
  GNL2_UnrefInstance(in);
  return in;
}

bool IsBadMAC(const hxk_uint8* mac) { return mac == nullptr || !GNL2_IsUnicastMAC(mac) || GNL2_IsZeroMAC(mac); }

void PublishSkipLearn(GNL2_Instance* in, GNL2_SkipLearnMacs* list) {
  GNL2_SkipLearnMacs* old = in->skipLearn;
  __atomic_store_n(&in->skipLearn, list, __ATOMIC_RELEASE);
  if (old != nullptr) OZN_RCUCallAfterGracePeriod(gnl2FreeSkipLearnMacsRcuCallID, &old->rcuHead);
}

}  // namespace

extern "C" {

HXK_ReturnStatus OZNL2_AddGnrVMAC(hxk_Portset* ps, const hxk_uint8* mac) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  GNL2_LOG(3, "Adding Gnr VMAC " GNL2_MACFMT, GNL2_MACARG(mac));
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  HXK_ReturnStatus st = HXK_OK;
  if (in == nullptr) {
    st = HXK_WOULD_BLOCK;
  } else if (IsBadMAC(mac)) {
    st = HXK_BAD_PARAM;
  } else {
    GNL2_InstanceLockExcl(in);
    GNL2_SkipLearnMacs* cur = in->skipLearn;
    uint8_t n = cur ? cur->count : 0;
    bool listed = false;
    for (uint8_t i = 0; i < n; ++i) listed = listed || std::memcmp(cur->macs[i], mac, 6) == 0;
    if (n >= kMaxVMACs) {
      st = HXK_LIMIT_EXCEEDED;
    } else if (listed) {
      st = HXK_EXISTS;
    } else if (auto* next = GNL2_New<GNL2_SkipLearnMacs>()) {
      if (n) std::memcpy(next->macs, cur->macs, size_t(n) * 6);
      std::memcpy(next->macs[n], mac, 6);
      next->count = static_cast<uint8_t>(n + 1);
      PublishSkipLearn(in, next);
    } else {
      GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for new GNL2_skipLearnMacs.");
      st = HXK_NO_MEMORY;
    }
    GNL2_InstanceUnlockExcl(in);
  }
  if (st != HXK_OK) GNL2_ERR(st, "Adding Gnr VMAC " GNL2_MACFMT " Failed.", GNL2_MACARG(mac));
  return st;
}

HXK_ReturnStatus OZNL2_DelGnrVMAC(hxk_Portset* ps, const hxk_uint8* mac) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  GNL2_LOG(3, "Deleting Gnr VMAC " GNL2_MACFMT, GNL2_MACARG(mac));
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  if (in == nullptr) return HXK_NOT_FOUND;
  if (IsBadMAC(mac)) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  GNL2_SkipLearnMacs* cur = in->skipLearn;
  int at = -1;
  for (uint8_t i = 0; cur && i < cur->count; ++i)
    if (std::memcmp(cur->macs[i], mac, 6) == 0) at = i;
  if (cur != nullptr && cur->count == 0) {
    st = HXK_BAD_PARAM;
  } else if (at < 0) {
    GNL2_ERR(HXK_NOT_FOUND, "Could not find Gnr VMAC " GNL2_MACFMT, GNL2_MACARG(mac));
    GNL2_InstanceUnlockExcl(in);
    return HXK_NOT_FOUND;
  } else if (cur->count == 1) {
    PublishSkipLearn(in, nullptr);
  } else if (auto* next = GNL2_New<GNL2_SkipLearnMacs>()) {
    for (uint8_t i = 0; i < cur->count; ++i)
      if (i != at) std::memcpy(next->macs[next->count++], cur->macs[i], 6);
    PublishSkipLearn(in, next);
  } else {
    st = HXK_NO_MEMORY;
  }
  GNL2_InstanceUnlockExcl(in);
  if (st != HXK_OK) GNL2_ERR(st, "Deleting Gnr VMAC " GNL2_MACFMT " Failed.", GNL2_MACARG(mac));
  return st;
}

HXK_ReturnStatus OZNL2_SetNetworkMcastIP(hxk_Portset* ps, hxk_uint32 vni, hxk_uint32 addr) {
  const uint8_t* b = GNL2_IPBytes(addr);
  bool marker = b[0] == 0 && b[1] == 0 && b[2] == 0;
  if (addr == 0 || (!marker && !GNL2_IsMulticastIP(addr))) return HXK_BAD_PARAM;
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_InstanceLockExcl(in);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
  if (n == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Network[%u] not found", in->psName, vni);
    GNL2_InstanceUnlockExcl(in);
    return HXK_NOT_FOUND;
  }
  if (n->mcastIP != addr) {
    GNL2_NetworkLockExcl(n);
    n->mcastIP = addr;
    if (marker) {
      std::memset(n->mcastMAC, 0, 6);
    } else {
      const uint8_t m[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(b[1] & 0x7f), b[2], b[3]};
      std::memcpy(n->mcastMAC, m, 6);
    }
    GNL2_NetworkUnlockExcl(n);
    GNL2_NetworkMcastGroupChanged(n);
  }
  GNL2_LOG(3, "[network:%d switch:%s] Set multicast group[" GNL2_IPFMT "]", int(vni), in->psName, GNL2_IPARG(addr));
  GNL2_InstanceUnlockExcl(in);
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_RegisterEventNotificationCallback(hxk_Portset* ps, OZNL2_EventNotificationCB fn) {
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_InstanceLockExcl(in);
  in->eventCB = fn;
  GNL2_InstanceUnlockExcl(in);
  GNL2_LOG(3, "[switch:%s] Set Event Notification callback to[%p]", in->psName, reinterpret_cast<void*>(fn));
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_GnrNDSuppressionSupport(hxk_Portset* ps, hxk_uint32 port, hxk_uint8 value) {
  GNL2_Instance* in = InstanceOf(ps, port, true);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  in->ndSuppression = value;
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_PktSkipEndpointRPF(hxk_Pkt* pkt) {
  if (pkt == nullptr) return HXK_BAD_PARAM;
  return GNL2_PktRxEndpointIDSet(pkt, GNL2_ENDPOINT_NONE);
}

}  // extern "C"

// ---- trunk ports: one router port that refers to many networks ----
namespace {

constexpr uint32_t kOverlayKinds = 0x07000000u;
constexpr uint32_t kMaxRefModes = 4;

// Mode 0 counts in B, 1 and 3 in A, 2 in C.
uint8_t& ModeCounter(GNL2_Port* ref, uint32_t mode) {
  static constexpr uint8_t kSlot[kMaxRefModes] = {1, 0, 2, 0};
  return ref->refCounters[kSlot[mode]];
}

bool NoRefsLeft(const GNL2_Port* ref) {
  return ref->refCounters[0] == 0 && ref->refCounters[1] == 0 && ref->refCounters[2] == 0;
}

void ClearZVPort(uint32_t portID) {
  GNL2_ZVPort* zv = nullptr;
  if (GNL2_IOCZVPortGet(portID, false, &zv) != HXK_OK || zv == nullptr) return;
  __atomic_store_n(&zv->portKey, 0u, __ATOMIC_RELEASE);
  zv->port = nullptr;
  zv->instance = nullptr;
}

// The port's trunk record, or the status the callers answer: the zvPort
// lookup's own failure, else notTrunk.
GNL2_Port* TrunkPortOf(uint32_t portID, HXK_ReturnStatus notTrunk, HXK_ReturnStatus* st) {
  GNL2_ZVPort* zv = nullptr;
  *st = GNL2_IOCZVPortGet(portID, false, &zv);
  if (*st != HXK_OK) return nullptr;
  uint32_t key = __atomic_load_n(&zv->portKey, __ATOMIC_ACQUIRE);
  if (key != GNL2_KEY_TRUNK || zv->port == nullptr || zv->port->trunk == nullptr) {
    *st = notTrunk;
    return nullptr;
  }
  return zv->port;
}

// Instance write lock held. Takes the trunk port out of the instance whole:
// references, trunk information, interface state, the trunk list, its key.
void CleanupTrunkPortLocked(GNL2_Port* trunk) {
  GNL2PortClearNetworkRefs(trunk);
  GNL2DestroyPortTrunkInfo(trunk);
  GNL2_IFMCleanupPortEarly(trunk);
  GNL2_IFMCleanupPortLate(trunk);
  if (GNL2_Instance* in = trunk->instance) {
    GNL2_PortLockExcl(trunk);
    hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
    GNL2_RemovePortIPList(trunk);
    GNL2_RemovePortIPv6List(trunk);
    hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
    GNL2_PortUnlockExcl(trunk);
  }
  ozn_ListUnlink(&trunk->networkLink);
  ClearZVPort(trunk->portID);
  gnl2PortCount.fetch_sub(1);
  if (trunk->propBits & GNL2_PROP_TRUNK) GNL2ClosePort(trunk, GNL2_PROP_TRUNK, true);
  GNL2_UnrefPort(trunk);  // the trunk list's
}

}  // namespace

void GNL2DestroyPortTrunkInfo(GNL2_Port* trunk) {
  GNL2_TrunkInfo* info = trunk->trunk;
  if (info == nullptr) return;
  GNL2_PortLockExcl(trunk);
  trunk->trunk = nullptr;
  GNL2_PortUnlockExcl(trunk);
  GNL2_Free(info->refTable);
  GNL2_Free(info);
  gnl2TrunkPortCount.fetch_sub(1);
}

// A reference port receives BUM while its network has VM ports, whatever
// the reference's own flags say: it stands for the trunk's VMs there, and
// takes the trunk's tunnel endpoint while it does.
void GNL2UpdateTrunkRefBUM(GNL2_Port* trunk, GNL2_Port* ref, const uint8_t* value) {
  bool withVMs = false;
  if (value != nullptr) {
    withVMs = *value != 0;
  } else if (GNL2_Network* n = ref->network) {
    GNL2_NetworkLockNonexcl(n);
    for (ozn_ListLink* l = n->ports.next; l != &n->ports && !withVMs; l = l->next)
      withVMs = !GNL2_PortOfNetworkLink(l)->isTrunkRef;
    GNL2_NetworkUnlockNonexcl(n);
  }
  GNL2_Hxknic* h = trunk != nullptr ? trunk->hxknic : nullptr;
  if (!ref->rxBUM && withVMs) {
    GNL2_LOG(5, "[port:0x%0x] Enabling BUM traffic", ref->portID);
    GNL2_PortLockExcl(ref);
    ref->rxBUM = 1;
    GNL2_PortUnlockExcl(ref);
    if (h != nullptr && ref->hxknic == nullptr) GNL2_IFMAssociatePortWithHxknic(ref, h);
  } else if (ref->rxBUM && !withVMs) {
    GNL2_LOG(5, "[port:0x%0x] Disabling BUM traffic", ref->portID);
    if (ref->hxknic != nullptr) GNL2_IFMDissociatePortFromHxknic(ref);
    GNL2_PortLockExcl(ref);
    ref->rxBUM = 0;
    GNL2_PortUnlockExcl(ref);
  } else if (ref->rxBUM && ref->cpParticipates && !ref->cpVtepReported && h != nullptr) {
    // Taken into the control plane since it started receiving: it reports
    // the VTEP now.
    GNL2_HxknicLockExcl(h);
    GNL2_PortLockExcl(ref);
    GNL2_CPAssociatePortWithHxknic(ref);
    GNL2_PortUnlockExcl(ref);
    GNL2_HxknicUnlockExcl(h);
  }
}

// Instance write lock held; only the first VM port's coming and the last
// one's going change what the network's reference ports receive.
void GNL2UpdateNetworkTrunkRefsBUM(GNL2_Network* network, bool attach) {
  GNL2_Instance* in = network->instance;
  if (in == nullptr || ozn_ListEmpty(&in->trunks)) return;
  uint32_t vms = 0;
  GNL2_NetworkLockNonexcl(network);
  for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next)
    vms += GNL2_PortOfNetworkLink(l)->isTrunkRef ? 0 : 1;
  GNL2_NetworkUnlockNonexcl(network);
  if (vms != (attach ? 1u : 0u)) return;
  const uint8_t value = attach ? 1 : 0;
  for (ozn_ListLink* l = in->trunks.next; l != &in->trunks; l = l->next) {
    GNL2_Port* trunk = GNL2_PortOfNetworkLink(l);
    if (GNL2_Port* ref = GNL2_GetRefPortFromHTLocked(trunk, network->networkID)) GNL2UpdateTrunkRefBUM(trunk, ref, &value);
  }
}

void GNL2DetachTrunkRefPort(GNL2_Port* trunk, GNL2_Port* ref) {
  GNL2_LOG(5, "[port:0x%0x] Detach trunk port from network", trunk->portID);
  GNL2_PortLockExcl(trunk);
  ozn_ListUnlink(&ref->refLink);
  if (trunk->trunk != nullptr) {
    ozn_HashTable* t = trunk->trunk->refTable;
    ozn_HashListRemove(t, ozn_HashListBucketOf(t, &ref->refKey), &ref->refTableLink);
  }
  GNL2_PortUnlockExcl(trunk);
  GNL2DetachPortFromNetwork(ref);
  GNL2_PortLockExcl(ref);
  ref->instance = nullptr;
  GNL2_PortUnlockExcl(ref);
  GNL2_UnrefPort(trunk);
}

// Instance write lock held.
void GNL2PortClearNetworkRefs(GNL2_Port* trunk) {
  while (!ozn_ListEmpty(&trunk->refList)) {
    GNL2_Port* ref = GNL2_PortOfRefLink(trunk->refList.next);
    GNL2_Network* n = ref->network;
    if (ref->hxknic != nullptr) GNL2_IFMDissociatePortFromHxknic(ref);
    GNL2_PortLockExcl(ref);
    ref->alwaysBUM = ref->bumWithVMs = ref->cpParticipates = ref->cpVtepReported = ref->mode3 = 0;
    std::memset(ref->refCounters, 0, sizeof ref->refCounters);
    GNL2_PortUnlockExcl(ref);
    GNL2DetachTrunkRefPort(trunk, ref);
    GNL2_UnrefPort(ref);
    if (n != nullptr && n->portCount == 0) GNL2_DestroyNetwork(n);
  }
}

void GNL2_ForceCleanupInstance(GNL2_Instance* in) {
  GNL2_InstanceLockExcl(in);
  while (!ozn_ListEmpty(&in->trunks)) CleanupTrunkPortLocked(GNL2_PortOfNetworkLink(in->trunks.next));
  GNL2_InstanceUnlockExcl(in);
  GNL2_ReleaseFloodPool(in);
}

// Instance write lock held; a trunk port whose switch port is gone.
void GNL2ForgetGoneTrunkLocked(GNL2_Port* port) {
  if (port->trunk != nullptr || (port->propBits & GNL2_PROP_TRUNK)) CleanupTrunkPortLocked(port);
}

extern "C" {

HXK_ReturnStatus OZNL2_PortEnableTrunking(hxk_Portset* ps, hxk_uint32 portID, hxk_int32 trunkType) {
  GNL2_LOG(3, "Enabling trunking on port [0x%x]", portID);
  GNL2_Instance* in = InstanceOf(ps, portID, true);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  int uplink = 0;
  if (hxk_PortIsUplink(portID, &uplink) == HXK_OK && uplink) {
    GNL2_ERR(HXK_INVALID_HANDLE, "Specified port[0x%x] is a pnic", portID);
    return HXK_INVALID_HANDLE;
  }
  uint32_t key = 0;
  if (GNL2_IOCGetPortKey(portID, &key) == HXK_OK && (GNL2_IsValidNetworkID(key) || (key & kOverlayKinds) != 0)) {
    GNL2_ERR(HXK_EXISTS, "Port[0x%x] is configured to be a VXLAN port", portID);
    return HXK_EXISTS;
  }
  GNL2_Port* p = nullptr;
  HXK_ReturnStatus st = GNL2CreatePort(in, portID, GNL2_PROP_TRUNK, &p, false);
  if (st == HXK_EXISTS) st = HXK_OK;
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to create trunk port[0x%x]", portID);
    return st;
  }
  GNL2_ZVPort* zv = nullptr;
  if ((st = GNL2_IOCZVPortGet(portID, true, &zv)) != HXK_OK) {
    GNL2_ERR(st, "[switch:%s] Trunk port could not be associated to gnl2ZVPort", in->psName);
    GNL2ClosePort(p, GNL2_PROP_TRUNK, false);
    return st;
  }
  zv->port = p;
  zv->instance = in;
  __atomic_store_n(&zv->portKey, GNL2_KEY_TRUNK, __ATOMIC_RELEASE);

  GNL2_InstanceLockExcl(in);
  hxk_PortGetUnicastAddr(portID, p->mac);
  if (trunkType == 1) p->isDrPort = gnl2DrArpEnabled ? 1 : 0;
  GNL2_LOG(5, "[port:0x%0x switch:%s] Inserting port to TrunkLinks and isDrPort %d", portID, in->psName,
           int(p->isDrPort));
  GNL2_ListPrepend(&in->trunks, &p->networkLink);
  p->rxBUM = 0;
  GNL2_RefPort(p);
  gnl2PortCount.fetch_add(1);
  if (p->trunk == nullptr) {
    if (gnl2TrunkPortCount.load() >= GNL2_MAX_TRUNK_WARN)
      GNL2_ALWAYS("GNL2 Trunk ports already reached the max number: %d", int(GNL2_MAX_TRUNK_WARN));
    auto* info = GNL2_New<GNL2_TrunkInfo>();
    ozn_HashTable* t = info ? GNL2_NewTrunkRefTable() : nullptr;
    if (t == nullptr) {
      if (info != nullptr)
        GNL2_ERR(HXK_NO_MEMORY, "[port:0x%0x switch:%s] Failed to create Ref Port hash table", portID, in->psName);
      GNL2_Free(info);
      CleanupTrunkPortLocked(p);
      GNL2_InstanceUnlockExcl(in);
      return HXK_NO_MEMORY;
    }
    info->trunkType = trunkType;
    info->refTable = t;
    GNL2_PortLockExcl(p);
    p->trunk = info;
    GNL2_PortUnlockExcl(p);
    gnl2TrunkPortCount.fetch_add(1);
  }
  GNL2_IFMInitializePort(p);
  GNL2_InstanceUnlockExcl(in);
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_PortDisableTrunking(hxk_Portset* ps, hxk_uint32 portID) {
  GNL2_LOG(3, "Disabling trunking on port [0x%x]", portID);
  GNL2_Instance* in = InstanceOf(ps, portID, true);
  if (in == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  GNL2_Port* trunk = TrunkPortOf(portID, HXK_BAD_PARAM, &st);
  if (trunk != nullptr && !ozn_ListEmpty(&trunk->refList)) {
    st = HXK_BUSY;
  } else if (trunk != nullptr) {
    CleanupTrunkPortLocked(trunk);
  } else if (st != HXK_OK && st != HXK_BAD_PARAM) {
    st = HXK_BAD_PARAM;  // no zvPort data: not a trunk port either
  }
  GNL2_InstanceUnlockExcl(in);
  return st;
}

void OZNL2_PortClearNetworkRefs(hxk_Portset* ps, hxk_uint32 portID) {
  GNL2_Instance* in = InstanceOf(ps, portID, true);
  if (in == nullptr) return;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  if (GNL2_Port* trunk = TrunkPortOf(portID, HXK_BAD_PARAM, &st)) GNL2PortClearNetworkRefs(trunk);
  GNL2_InstanceUnlockExcl(in);
}

HXK_ReturnStatus OZNL2_PortRefNetwork(hxk_Portset* ps, hxk_uint32 portID, hxk_uint32 vni, hxk_uint32 mode) {
  if (mode >= kMaxRefModes) return HXK_BAD_PARAM;
  GNL2_Instance* in = InstanceOf(ps, portID, true);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  GNL2_Port* trunk = TrunkPortOf(portID, HXK_NO_ACCESS, &st);
  if (trunk == nullptr) {
    GNL2_InstanceUnlockExcl(in);
    return st;
  }
  GNL2_Port* ref = GNL2_GetRefPortFromHTLocked(trunk, vni);
  if (ref == nullptr) {
    if ((ref = GNL2CreatePortResource(portID)) == nullptr) {
      GNL2_InstanceUnlockExcl(in);
      return HXK_NO_RESOURCES;
    }
    GNL2_RefPort(ref);
    GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
    if (n == nullptr && (st = GNL2_CreateNetwork(in, vni, &n)) != HXK_OK) {
      GNL2_ERR(st, "[switch:%s] Failed to create network", in->psName);
      GNL2_InstanceUnlockExcl(in);
      GNL2_UnrefPort(ref);
      return st;
    }
    GNL2_LOG(5, "[network:%d switch:%s] Attach trunk port[0x%x] to network", int(vni), in->psName, portID);
    GNL2_PortLockExcl(ref);
    ref->isTrunkRef = 1;
    ref->rxBUM = 0;
    ref->instance = trunk->instance;
    ref->endpointID = trunk->endpointID;
    ref->refKey = vni;
    GNL2_PortUnlockExcl(ref);
    GNL2AttachPortToNetwork(n, ref);
    GNL2_PortLockExcl(trunk);
    GNL2_ListPrepend(&trunk->refList, &ref->refLink);
    ozn_HashTable* t = trunk->trunk->refTable;
    ozn_HashListInsertHead(t, ozn_HashListBucketOf(t, &ref->refKey), &ref->refTableLink);
    GNL2_PortUnlockExcl(trunk);
    GNL2_RefPort(trunk);
  }
  uint8_t& counter = ModeCounter(ref, mode);
  GNL2_PortLockExcl(ref);
  if (counter == 255) {
    GNL2_PortUnlockExcl(ref);
    GNL2_InstanceUnlockExcl(in);
    return HXK_LIMIT_EXCEEDED;
  }
  ++counter;
  if (mode == 3) ref->mode3 = 1;
  GNL2_PortUnlockExcl(ref);
  GNL2UpdateTrunkRefBUM(trunk, ref, nullptr);
  GNL2_InstanceUnlockExcl(in);
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_PortUnrefNetwork(hxk_Portset* ps, hxk_uint32 portID, hxk_uint32 vni, hxk_uint32 mode) {
  if (mode >= kMaxRefModes) return HXK_BAD_PARAM;
  GNL2_Instance* in = InstanceOf(ps, portID, true);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  GNL2_Port* trunk = TrunkPortOf(portID, HXK_BAD_PARAM, &st);
  GNL2_Network* n = trunk ? GNL2_GetNetworkByGNL2IDLocked(in, vni) : nullptr;
  GNL2_Port* ref = n ? GNL2_GetRefPortFromHTLocked(trunk, vni) : nullptr;
  if (trunk != nullptr && n == nullptr) st = HXK_NOT_FOUND;
  if (n != nullptr && ref == nullptr) {
    GNL2_LOG(3, "[port:0x%0x network:%d switch:%s] Network %d is not ref'ed by trunk port %d", portID, int(vni),
             in->psName, int(vni), int(portID));
    st = HXK_NOT_FOUND;
  }
  if (ref != nullptr && ModeCounter(ref, mode) == 0) {
    GNL2_ERR(HXK_NOT_FOUND, "[port:0x%0x network:%d switch:%s] Network %d is not ref'ed by trunk port %d in mode %d",
             portID, int(vni), in->psName, int(vni), int(portID), int(mode));
    ref = nullptr;
    st = HXK_NOT_FOUND;
  }
  if (ref != nullptr) {
    GNL2_PortLockExcl(ref);
    --ModeCounter(ref, mode);
    GNL2_PortUnlockExcl(ref);
    GNL2UpdateTrunkRefBUM(trunk, ref, nullptr);
    if (NoRefsLeft(ref)) {
      if (ref->hxknic != nullptr) GNL2_IFMDissociatePortFromHxknic(ref);
      GNL2DetachTrunkRefPort(trunk, ref);
      GNL2_UnrefPort(ref);
      if (n->portCount == 0) GNL2_DestroyNetwork(n);
    }
  }
  GNL2_InstanceUnlockExcl(in);
  return st;
}

HXK_ReturnStatus OZNL2_PortNetworkRefIsBUMEnabled(hxk_Portset* ps, hxk_uint32 portID, hxk_uint32 vni,
                                                 hxk_Bool* enabled) {
  GNL2_Instance* in = InstanceOf(ps, portID, true);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Port* trunk = TrunkPortOf(portID, HXK_BAD_PARAM, &st);
  GNL2_Port* ref = trunk ? GNL2_GetRefPortFromHTLocked(trunk, vni) : nullptr;
  if (trunk != nullptr && ref == nullptr) st = HXK_NOT_FOUND;
  if (ref != nullptr && enabled != nullptr) *enabled = ref->rxBUM;
  GNL2_InstanceUnlockNonexcl(in);
  return st;
}

}  // extern "C"
