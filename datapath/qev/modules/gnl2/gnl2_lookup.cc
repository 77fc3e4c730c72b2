// Lookups and iterators over the objects. A name ending in Locked takes no
// lock and gives no reference (the caller holds the owner's lock or a read
// section); every other lookup takes its lock and returns a reference.
// Lookups search from the front of a list (newest first), ForEach walks
// from the back (oldest first).
#include <cstring>

#include "gnl2_int.h"

namespace {

template <class Match>
GNL2_Instance* FindInstanceLocked(Match match) {
  for (ozn_ListLink* l = gnl2InstanceList.next; l != &gnl2InstanceList; l = l->next) {
    GNL2_Instance* in = GNL2_InstanceOfLink(l);
    if (match(in)) return in;
  }
  return nullptr;
}

template <class Match>
GNL2_Instance* FindInstanceRefd(Match match) {
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  GNL2_Instance* in = FindInstanceLocked(match);
  if (in) GNL2_RefInstance(in);
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  return in;
}

template <class Match>
GNL2_Hxknic* FindHxknicLocked(GNL2_Instance* instance, Match match) {
  for (GNL2_Hxknic* h = __atomic_load_n(&instance->hxknicHead, __ATOMIC_ACQUIRE); h;
       h = __atomic_load_n(&h->next, __ATOMIC_ACQUIRE))
    if (match(h)) return h;
  return nullptr;
}

template <class Match>
GNL2_Hxknic* FindHxknicRefd(GNL2_Instance* instance, Match match) {
  GNL2_InstanceLockNonexcl(instance);
  GNL2_Hxknic* h = FindHxknicLocked(instance, match);
  if (h) GNL2_RefHxknic(h);
  GNL2_InstanceUnlockNonexcl(instance);
  return h;
}

GNL2_Instance* LockedInstanceOfHxknic(GNL2_Hxknic* hxknic, bool exclusive) {
  GNL2_HxknicLockNonexcl(hxknic);
  GNL2_Instance* in = hxknic->instance;
  if (in == nullptr) {
    GNL2_HxknicUnlockNonexcl(hxknic);
    return nullptr;
  }
  GNL2_RefInstance(in);
  GNL2_HxknicUnlockNonexcl(hxknic);
  if (exclusive) GNL2_InstanceLockExcl(in);
  else GNL2_InstanceLockNonexcl(in);
  // While the hxknic is still its own the instance is listed, so ours is
  // not its last reference; otherwise it is dropped after the lock.
  bool same = hxknic->instance == in;
  if (same) {
    GNL2_UnrefInstance(in);
    return in;
  }
  if (exclusive) GNL2_InstanceUnlockExcl(in);
  else GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
  return nullptr;
}

}  // namespace

// ---- instances ----
GNL2_Instance* GNL2GetFirstInstance() {
  return FindInstanceRefd([](GNL2_Instance*) { return true; });
}

GNL2_Instance* GNL2_GetInstanceByID(int32_t id) {
  if (id == -1) {
    GNL2_ERR(HXK_BAD_PARAM, "Ignoring received invalid instanceID %d, instead choosing the first Instance in the list",
             id);
    return GNL2GetFirstInstance();
  }
  return FindInstanceRefd([id](GNL2_Instance* in) { return in->instanceID == static_cast<uint32_t>(id); });
}

GNL2_Instance* GNL2_GetInstanceByName(const char* name, int kind) {
  if (name == nullptr) return nullptr;
  switch (kind) {
    case 0:
      return FindInstanceRefd([name](GNL2_Instance* in) { return std::strcmp(in->psName, name) == 0; });
    case 1: {
      auto byName = [name](GNL2_Instance* in) { return std::strcmp(in->gnsName, name) == 0; };
      if (GNL2_Instance* in = FindInstanceRefd(byName)) return in;
      GNL2_SyncGnsName();
      return FindInstanceRefd(byName);
    }
    case 2:
      return FindInstanceRefd([name](GNL2_Instance* in) { return std::strcmp(in->gnsID, name) == 0; });
    default:
      return nullptr;
  }
}

GNL2_Instance* GNL2_GetInstanceByPsName(const char* name) {
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  GNL2_Instance* in =
      FindInstanceLocked([name](GNL2_Instance* i) { return std::strncmp(i->psName, name, sizeof i->psName) == 0; });
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  return in;
}

uint16_t GNL2_GetAllInstancesRefd(GNL2_Instance** out) {
  uint16_t n = 0;
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  for (ozn_ListLink* l = gnl2InstanceList.next; l != &gnl2InstanceList && n < GNL2_MAX_INSTANCES; l = l->next)
    out[n++] = GNL2_RefInstance(GNL2_InstanceOfLink(l));
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  return n;
}

GNL2_Instance* GNL2_GetExclLockedInstanceFromHxknic(GNL2_Hxknic* hxknic) { return LockedInstanceOfHxknic(hxknic, true); }
GNL2_Instance* GNL2_GetNonexclLockedInstanceFromHxknic(GNL2_Hxknic* hxknic) {
  return LockedInstanceOfHxknic(hxknic, false);
}

bool GNL2_HasInstances() { return !ozn_ListEmpty(&gnl2InstanceList); }

void GNL2_SyncGnsName() {
  GNL2_Instance* all[GNL2_MAX_INSTANCES];
  uint16_t n = GNL2_GetAllInstancesRefd(all);
  while (n > 0) {
    GNL2_Instance* in = all[--n];
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetAcquireByName(in->psName, 0, &ps) == HXK_OK) {
      hxk_PortsetLookupGNSName(ps, in->gnsName, sizeof in->gnsName);
      hxk_PortsetRelease(ps);
    }
    GNL2_UnrefInstance(in);
  }
}

// ---- routing domains, networks, VTEPs ----
GNL2_RoutingDomain* GNL2_GetRoutingDomainByIDLocked(GNL2_Instance* instance, const uint8_t* uuid) {
  for (ozn_ListLink* l = instance->routingDomains.next; l != &instance->routingDomains; l = l->next) {
    GNL2_RoutingDomain* rd = GNL2_RDOfLink(l);
    if (std::memcmp(rd->uuid, uuid, 16) == 0) return rd;
  }
  return nullptr;
}

GNL2_Network* GNL2_GetNetworkFromHTLocked(GNL2_Instance* instance, uint32_t networkID) {
  if (instance == nullptr || instance->networkTable == nullptr) return nullptr;
  ozn_HashRcuLink* l = ozn_HashFindRcu(instance->networkTable, &networkID);
  return l ? GNL2_CONTAINER(l, GNL2_Network, htLink) : nullptr;
}

GNL2_Network* GNL2_GetNetworkByGNL2IDLocked(GNL2_Instance* instance, uint32_t networkID) {
  for (ozn_ListLink* l = instance->networks.next; l != &instance->networks; l = l->next) {
    GNL2_Network* n = GNL2_NetworkOfLink(l);
    if (n->networkID == networkID) return n;
  }
  return nullptr;
}

GNL2_Network* GNL2_GetNetworkByGNL2ID(GNL2_Instance* instance, uint32_t networkID) {
  GNL2_InstanceLockNonexcl(instance);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(instance, networkID);
  if (n) GNL2_RefNetwork(n);
  GNL2_InstanceUnlockNonexcl(instance);
  return n;
}

uint32_t GNL2_GetIntNetworkNumLocked(GNL2_Instance* instance) {
  uint32_t n = 0;
  for (ozn_ListLink* l = instance->networks.next; l != &instance->networks; l = l->next)
    if (GNL2_IsInternalNetworkID(GNL2_NetworkOfLink(l)->networkID)) n++;
  return n;
}

GNL2VTEP* GNL2_GetNetworkVTEPByIPLocked(GNL2_Network* network, uint32_t ip) {
  for (GNL2VTEP* v = __atomic_load_n(&network->vteps.vtepHead, __ATOMIC_ACQUIRE); v;
       v = __atomic_load_n(&v->next, __ATOMIC_ACQUIRE))
    if (v->ip == ip) return v;
  return nullptr;
}

GNL2VTEP* GNL2_GetRoutingDomainVTEPByIPLocked(GNL2_RoutingDomain* rd, uint32_t ip) {
  for (GNL2VTEP* v = __atomic_load_n(&rd->vteps.vtepHead, __ATOMIC_ACQUIRE); v;
       v = __atomic_load_n(&v->next, __ATOMIC_ACQUIRE))
    if (v->ip == ip) return v;
  return nullptr;
}

// ---- ports ----
GNL2_Port* GNL2_GetPortFromNetworkByPortID(GNL2_Network* network, uint32_t portID) {
  GNL2_Port* found = nullptr;
  GNL2_NetworkLockNonexcl(network);
  for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next) {
    GNL2_Port* p = GNL2_PortOfNetworkLink(l);
    if (p->portID == portID) {
      found = p;
      GNL2_RefPort(p);
      break;
    }
  }
  GNL2_NetworkUnlockNonexcl(network);
  return found;
}

GNL2_Port* GNL2_GetTrunkPortByZVPortID(GNL2_Instance* instance, const char* zvPortID) {
  GNL2_Port* found = nullptr;
  GNL2_InstanceLockNonexcl(instance);
  for (ozn_ListLink* l = instance->trunks.next; l != &instance->trunks; l = l->next) {
    GNL2_Port* p = GNL2_PortOfNetworkLink(l);
    if (std::strncmp(p->zvPortID, zvPortID, sizeof p->zvPortID) == 0) {
      found = p;
      GNL2_RefPort(p);
      break;
    }
  }
  GNL2_InstanceUnlockNonexcl(instance);
  return found;
}

GNL2_Port* GNL2_GetRefPortFromHTLocked(GNL2_Port* trunk, uint32_t networkID) {
  if (trunk->trunk == nullptr || trunk->trunk->refTable == nullptr) return nullptr;
  ozn_HashLink* l = ozn_HashFind(trunk->trunk->refTable, &networkID);
  return l ? GNL2_CONTAINER(l, GNL2_Port, refTableLink) : nullptr;
}

GNL2_Port* GNL2_GetPortFromNcsByPortID(uint32_t portID) {
  GNL2_ZVPort* zv = nullptr;
  if (GNL2_IOCZVPortGet(portID, false, &zv) != HXK_OK || zv == nullptr) return nullptr;
  return zv->port;
}

HXK_ReturnStatus GNL2_GetPortKey(uint32_t portID, uint32_t* key) { return GNL2_IOCGetPortKey(portID, key); }

HXK_ReturnStatus GNL2_GetZVPortVlanID(uint32_t portID, uint16_t* vlan) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(portID, 0, &ps);
  if (st != HXK_OK) return st;
  const void* value = nullptr;
  uint32_t len = 0;
  st = hxk_GNSPortDataGet(portID, "com.talvor.common.port.volatile.vlan", &value, &len);
  if (st == HXK_NOT_FOUND || (st == HXK_OK && (value == nullptr || len < 2))) {
    st = HXK_FAILURE;
  } else if (st == HXK_OK) {
    std::memcpy(vlan, value, 2);
  }
  hxk_PortsetRelease(ps);
  return st;
}

// ---- hxknics ----
GNL2_Hxknic* GNL2_GetHxknicByIPLocked(GNL2_Instance* instance, uint32_t ip) {
  return FindHxknicLocked(instance, [ip](GNL2_Hxknic* h) { return h->ip == ip; });
}
GNL2_Hxknic* GNL2_GetHxknicByIP(GNL2_Instance* instance, uint32_t ip) {
  return FindHxknicRefd(instance, [ip](GNL2_Hxknic* h) { return h->ip == ip; });
}
GNL2_Hxknic* GNL2_GetHxknicByPortIDLocked(GNL2_Instance* instance, uint32_t portID) {
  return FindHxknicLocked(instance, [portID](GNL2_Hxknic* h) { return h->portID == portID; });
}
GNL2_Hxknic* GNL2_GetHxknicByPortID(GNL2_Instance* instance, uint32_t portID) {
  return FindHxknicRefd(instance, [portID](GNL2_Hxknic* h) { return h->portID == portID; });
}
GNL2_Hxknic* GNL2_GetHxknicByName(GNL2_Instance* instance, const char* name) {
  return FindHxknicRefd(instance, [name](GNL2_Hxknic* h) { return std::strcmp(h->name, name) == 0; });
}
GNL2_Hxknic* GNL2_GetHxknicByEndpointIDLocked(GNL2_Instance* instance, uint16_t id) {
  return FindHxknicLocked(instance, [id](GNL2_Hxknic* h) { return h->endpointID == id; });
}
GNL2_Hxknic* GNL2_GetHxknicByEndpointID(GNL2_Instance* instance, uint16_t id) {
  return FindHxknicRefd(instance, [id](GNL2_Hxknic* h) { return h->endpointID == id; });
}

GNL2_Hxknic* GNL2_GetHxknicByIfIndex(uint32_t ifIndex) {
  GNL2_Hxknic* found = nullptr;
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  for (ozn_ListLink* l = gnl2InstanceList.next; l != &gnl2InstanceList && !found; l = l->next) {
    GNL2_Instance* in = GNL2_InstanceOfLink(l);
    found = FindHxknicRefd(in, [ifIndex](GNL2_Hxknic* h) { return h->ifIndex == ifIndex; });
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  return found;
}

bool GNL2_GetDefaultGWMAC(uint8_t* mac) {
  GNL2_LoadDefaultGWMAC(mac);
  return (mac[0] & 1) == 0;
}

// ---- iterators ----
void GNL2_InstanceForEachLocked(GNL2_InstanceIterFn fn, void* data) {
  for (ozn_ListLink *l = gnl2InstanceList.prev, *prev; l != &gnl2InstanceList; l = prev) {
    prev = l->prev;
    if (!fn(GNL2_InstanceOfLink(l), data)) return;
  }
}

void GNL2_InstanceForEach(GNL2_InstanceIterFn fn, void* data) {
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  GNL2_InstanceForEachLocked(fn, data);
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
}

void GNL2_NetworkForEachLocked(GNL2_Instance* instance, GNL2_NetworkIterFn fn, void* data) {
  for (ozn_ListLink *l = instance->networks.prev, *prev; l != &instance->networks; l = prev) {
    prev = l->prev;
    if (!fn(GNL2_NetworkOfLink(l), data)) return;
  }
}

void GNL2_NetworkForEachNonExcl(GNL2_Instance* instance, GNL2_NetworkIterFn fn, void* data) {
  GNL2_InstanceLockNonexcl(instance);
  GNL2_NetworkForEachLocked(instance, fn, data);
  GNL2_InstanceUnlockNonexcl(instance);
}

void GNL2_NetworkForEachExcl(GNL2_Instance* instance, GNL2_NetworkIterFn fn, void* data) {
  GNL2_InstanceLockExcl(instance);
  GNL2_NetworkForEachLocked(instance, fn, data);
  GNL2_InstanceUnlockExcl(instance);
}

void GNL2_RoutingDomainForEachLocked(GNL2_Instance* instance, GNL2_RDIterFn fn, void* data) {
  for (ozn_ListLink *l = instance->routingDomains.prev, *prev; l != &instance->routingDomains; l = prev) {
    prev = l->prev;
    if (!fn(GNL2_RDOfLink(l), data)) return;
  }
}

void GNL2_HxknicForEachLocked(GNL2_Instance* instance, GNL2_HxknicIterFn fn, void* data) {
  for (GNL2_Hxknic *h = instance->hxknicHead, *next; h; h = next) {
    next = h->next;
    if (!fn(h, data)) return;
  }
}

void GNL2_PortForEachNetworkLocked(GNL2_Network* network, GNL2_PortIterFn fn, void* data) {
  for (ozn_ListLink *l = network->ports.prev, *prev; l != &network->ports; l = prev) {
    prev = l->prev;
    if (!fn(GNL2_PortOfNetworkLink(l), data)) return;
  }
}

void GNL2_PortForEachNetwork(GNL2_Network* network, GNL2_PortIterFn fn, void* data) {
  GNL2_NetworkLockNonexcl(network);
  GNL2_PortForEachNetworkLocked(network, fn, data);
  GNL2_NetworkUnlockNonexcl(network);
}

void GNL2_PortForEachHxknicLocked(GNL2_Hxknic* hxknic, GNL2_PortIterFn fn, void* data) {
  for (ozn_ListLink *l = hxknic->ports.prev, *prev; l != &hxknic->ports; l = prev) {
    prev = l->prev;
    if (!fn(GNL2_PortOfHxknicLink(l), data)) return;
  }
}

void GNL2_PortForEachInstanceLocked(GNL2_Instance* instance, GNL2_PortIterFn fn, void* data) {
  for (ozn_ListLink* nl = instance->networks.prev; nl != &instance->networks; nl = nl->prev) {
    GNL2_Network* n = GNL2_NetworkOfLink(nl);
    for (ozn_ListLink *l = n->ports.prev, *prev; l != &n->ports; l = prev) {
      prev = l->prev;
      if (!fn(GNL2_PortOfNetworkLink(l), data)) return;
    }
  }
  for (ozn_ListLink *l = instance->trunks.next, *next; l != &instance->trunks; l = next) {
    next = l->next;
    if (!fn(GNL2_PortOfNetworkLink(l), data)) return;
  }
}
