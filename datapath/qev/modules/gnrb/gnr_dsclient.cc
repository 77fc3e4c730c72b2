// The router as a client of every distributed switch on the host: the
// portset property whose removal says the router's port is gone, and the
// port modes' registrations, followed as switches come and go.
#include <cstdio>

#include "gnr_portmode.h"
#include "hxk/event.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"
#include "ozn_core.h"
#include "ozn_gnl2.h"

extern int isLiveUpgrade;
GnrLock gnrGnsClientLock = kNoLock;

namespace {

constexpr const char* kTrackingProp = "com.talvor.ozn.gnr.zvptracking";
constexpr const char* kSwitchClass = "vswitch";
constexpr uint32_t kEventNameLen = 64, kClassLen = 64, kIdLen = 64;

ozn_ListLink gnrGnsClientHandlesList;
hxk_NetEventHandle gnrVswitchActivateEventHandle = nullptr, gnrVswitchDeactivateEventHandle = nullptr;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

GnrGnsClientHandles* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrGnsClientHandles*>(reinterpret_cast<char*>(l) - offsetof(GnrGnsClientHandles, link));
}

HXK_ReturnStatus PropSet(hxk_Portset* ps, const char* key, const void*, uint32_t) {
  if (std::strcmp(key, kTrackingProp) == 0)
    GNR_LOG(1, "SYS:Set GNS portset property [%s] on GNS [%s]", key, hxk_PortsetName(ps));
  return HXK_OK;
}

// The switch dropped the router's port: the connection goes, its freeing
// on the helper queue.
HXK_ReturnStatus PropClear(hxk_Portset* ps, const char* key) {
  if (gnrHeapID == HXK_INVALID_HEAP_ID || std::strcmp(key, kTrackingProp) != 0) return HXK_OK;
  GNR_LOG(1, "SYS:Clear GNS portset property [%s] on GNS [%s]", key, hxk_PortsetName(ps));
  char id[kIdLen];
  HXK_ReturnStatus st = hxk_PortsetLookupGNSID(ps, id, sizeof id);
  if (st != HXK_OK) return st;
  GnrWriteLock(gnrConnectionLock);
  GnrConnection* conn = GnrFindConnectionInfoByMarrowId(id);
  if (conn == nullptr) {
    GnrWriteUnlock(gnrConnectionLock);
    return HXK_OK;
  }
  if (ozn_ListLinked(&conn->link)) GnrRemoveConnectionFromListLocked(conn);
  GnrWriteUnlock(gnrConnectionLock);
  GnrDisableConnection(conn);
  conn->flags |= kConnBeingRemoved;
  OZNL2_ClearMcastRoutingNetworks(ps);
  OZNL2_PortClearNetworkRefs(ps, conn->portId);
  OZN_MRoutingDomainDeleteAllDomainRcvrs();
  GnrDestroyVxlanTrunkLocked(conn, ps);
  GNR_LOG(1, "SYS:GNR port deleted on GNS [%s]", hxk_PortsetName(ps));
  __atomic_add_fetch(&gnrConnBeingDeleted, 1, __ATOMIC_ACQ_REL);
  GnrHelperPostTask(GnrDeleteConnectionCallback, conn);
  return HXK_OK;
}

const hxk_GNSPortsetPropOps gnrPortsetConfOps = {PropSet, nullptr, PropClear};

HXK_ReturnStatus PropRegister(const char* name, GnrGnsClientHandles* h) {
  HXK_ReturnStatus st = hxk_GNSClientPortsetRegister(&h->propClient, name, kTrackingProp, &gnrPortsetConfOps, 0);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to register %s callback, ps %s status: %s", kTrackingProp, name, St(st));
    if (h->propClient != nullptr) hxk_GNSClientPortsetUnregister(h->propClient);
    h->propClient = nullptr;
  }
  return st;
}

void PropUnregister(GnrGnsClientHandles* h) {
  if (h->propClient != nullptr) hxk_GNSClientPortsetUnregister(h->propClient);
  h->propClient = nullptr;
}

// Only distributed switches take the router's clients.
bool IsSwitch(hxk_Portset* ps, bool registering) {
  const char* what = registering ? "registration" : "unregistration";
  char cls[kClassLen];
  HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls);
  if (st != HXK_OK) {
    GNR_LOG(1, "CP:Skipping GNS Prop %s for ps %s: %s", what, hxk_PortsetName(ps), St(st));
    return false;
  }
  if (std::strcmp(cls, kSwitchClass) != 0) {
    GNR_LOG(1, "CP:Skipping GNS prop %s for portset class %s", what, cls);
    return false;
  }
  return true;
}

HXK_ReturnStatus RegisterCB(hxk_Portset* ps, void*) {
  if (!IsSwitch(ps, true)) return HXK_OK;
  return GnrGnsRegisterClients(hxk_PortsetName(ps));
}
HXK_ReturnStatus UnregisterCB(hxk_Portset* ps, void*) {
  if (!IsSwitch(ps, false)) return HXK_OK;
  return GnrGnsUnregisterClients(hxk_PortsetName(ps));
}

void ActivateCB(hxk_Portset* ps, void*, void*) {
  HXK_ReturnStatus st = GnrGnsRegisterClients(hxk_PortsetName(ps));
  if (st != HXK_OK)
    GNR_LOGST(2, st, "CP:Failed to register CBs for GNS Props, ps %s status: %s", hxk_PortsetName(ps), St(st));
}
void DeactivateCB(hxk_Portset* ps, void*, void*) { GnrGnsUnregisterClients(hxk_PortsetName(ps)); }

HXK_ReturnStatus Subscribe(const char* base, hxk_NetEventPortsetCB cb, hxk_NetEventHandle* out) {
  char name[kEventNameLen];
  std::snprintf(name, sizeof name, "%s.%u", base, OZN_BUILD_NUMBER);
  return hxk_NetEventPortsetEventSubscribe(nullptr, name, cb, nullptr, out);
}

}  // namespace

GnrGnsClientHandles* GnrGnsGetClientHandlesByPSName(const char* name) {
  for (ozn_ListLink* l = gnrGnsClientHandlesList.next; l != &gnrGnsClientHandlesList; l = l->next)
    if (std::strncmp(OfLink(l)->portset, name, kPortsetNameLen) == 0) return OfLink(l);
  return nullptr;
}

HXK_ReturnStatus GnrGnsRegisterClients(const char* name) {
  GnrSpLock(gnrGnsClientLock);
  HXK_ReturnStatus st = HXK_OK;
  GnrGnsClientHandles* h = nullptr;
  if (GnrGnsGetClientHandlesByPSName(name) != nullptr) {
    GNR_LOGST(2, HXK_EALREADY, "CP:Clients already registered for ps %s status: %s", name, St(HXK_EALREADY));
    st = HXK_EXISTS;
  } else if ((h = static_cast<GnrGnsClientHandles*>(GNR_Alloc(sizeof(GnrGnsClientHandles)))) == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "CP:Failed to allocate GNS client handles status: %s", St(HXK_NO_MEMORY));
    st = HXK_NO_MEMORY;
  } else {
    std::snprintf(h->portset, sizeof h->portset, "%s", name);
    if ((st = PropRegister(name, h)) != HXK_OK) {
      GNR_LOGST(2, st, "CP:Failed to register GNS Props CBs for ps %s status: %s", name, St(st));
    } else if ((st = GnrProxyArpEnable(h)) != HXK_OK) {
      GNR_LOGST(2, st, "CP:Failed to enable Proxy ARP for ps %s status: %s", name, St(st));
      PropUnregister(h);
    } else if ((st = GnrRemoteRouterEnable(h)) != HXK_OK) {
      GNR_LOGST(2, st, "CP:Failed to enable Remote router for ps %s status: %s", name, St(st));
      GnrProxyArpDisable(h);
      PropUnregister(h);
    }
    if (st == HXK_OK)
      ozn_ListAppend(&gnrGnsClientHandlesList, &h->link);
    else
      GNR_Free(h);
  }
  GnrSpUnlock(gnrGnsClientLock);
  return st;
}

HXK_ReturnStatus GnrGnsUnregisterClients(const char* name) {
  GnrSpLock(gnrGnsClientLock);
  GnrGnsClientHandles* h = GnrGnsGetClientHandlesByPSName(name);
  if (h == nullptr) {
    GnrSpUnlock(gnrGnsClientLock);
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:Clients not registered for ps %s status: %s", name, St(HXK_NOT_FOUND));
    return HXK_OK;
  }
  GnrRemoteRouterDisable(h);
  GnrProxyArpDisable(h);
  PropUnregister(h);
  ozn_ListUnlink(&h->link);
  GnrSpUnlock(gnrGnsClientLock);
  GNR_Free(h);
  return HXK_OK;
}

HXK_ReturnStatus GnrGnsClientActivate() {
  ozn_ListInit(&gnrGnsClientHandlesList);
  HXK_ReturnStatus st = GnrCreateSPLock(kRankGnsClient, "gnrGnsClient", "global", &gnrGnsClientLock);
  if (st != HXK_OK) {
    gnrGnsClientLock = kNoLock;
    GNR_LOGST(2, st, "CP:Failed to create gns client lock status: %s", St(st));
  } else if ((st = Subscribe("com.talvor.ozn.vswitch.activate", ActivateCB, &gnrVswitchActivateEventHandle)) !=
             HXK_OK) {
    gnrVswitchActivateEventHandle = nullptr;
    GNR_LOGST(2, st, "CP:Failed to subscribe to Portset Activate Event status: %s", St(st));
  } else if ((st = Subscribe("com.talvor.ozn.vswitch.deactivate", DeactivateCB,
                             &gnrVswitchDeactivateEventHandle)) != HXK_OK) {
    gnrVswitchDeactivateEventHandle = nullptr;
    GNR_LOGST(2, st, "CP:Failed to subscribe to Portset Deactivate Event status: %s", St(st));
  } else if (!isLiveUpgrade && (st = hxk_PortsetForAllPortsets(0, RegisterCB, nullptr)) != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to register CBs for active portsets status: %s", St(st));
  }
  if (st != HXK_OK) GnrGnsClientDeactivate();
  return st;
}

void GnrGnsClientDeactivate() {
  for (hxk_NetEventHandle* h : {&gnrVswitchActivateEventHandle, &gnrVswitchDeactivateEventHandle}) {
    if (*h != nullptr) hxk_NetEventPortsetEventUnsubscribe(*h);
    *h = nullptr;
  }
  if (gnrGnsClientLock == kNoLock) return;
  hxk_PortsetForAllPortsets(0, UnregisterCB, nullptr);
  GnrDestroySPLock(&gnrGnsClientLock);
  gnrGnsClientLock = kNoLock;
}

HXK_ReturnStatus GnrPortModeRegister(hxk_GNSClient* slot, const char* portset, const char* key,
                                     const hxk_GNSPortPropOps* ops) {
  if (*slot != nullptr) return HXK_EXISTS;
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(slot, portset, key, ops);
  if (st != HXK_OK) *slot = nullptr;
  return st;
}

HXK_ReturnStatus GnrPortModeClearPorts(const hxk_PortID* ports, size_t n, const char* key, bool vmOnly) {
  constexpr uint32_t kVmClientType = 2;
  for (size_t i = 0; i < n; ++i) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetFindByPortID(ports[i], &ps);
    if (st != HXK_OK) {
      GNR_LOGST(2, st, "SYS:Failed to find portset for port 0x%x status: %s", ports[i], St(st));
      return HXK_FAILURE;
    }
    uint32_t type = 0;
    if (!vmOnly || (hxk_PortGetClientType(ports[i], &type) == HXK_OK && type == kVmClientType))
      hxk_GNSPortDataClear(ports[i], key);
  }
  return HXK_OK;
}
