// Container interfaces: one link per CIF behind a VM port, from the agent's
// container elements (7, 8, 9) or rebuilt from the switch, reported as VIFs
// of type 3. Links move to a private list under kcpGlobalLock; their ports
// are changed after it is released.
#include "kcp_cont.h"

namespace ozn::kcp {
namespace {

const char* const kVifIdProp = "com.talvor.port.extraConfig.vnic.external.id";

// Links taken off kcpCIFList, chained through vif.next.
struct Moved {
  KCP_CIFLink* head = nullptr;
  void Push(KCP_CIFLink* l) {
    KCPVifListUnlink(&l->vif);
    l->vif.next = reinterpret_cast<KCPVif*>(head);
    head = l;
  }
  KCP_CIFLink* Pop() {
    KCP_CIFLink* l = head;
    if (l) {
      head = reinterpret_cast<KCP_CIFLink*>(l->vif.next);
      l->vif.next = nullptr;
    }
    return l;
  }
};

KCP_CIFLink* Link(KCPVif* v) { return reinterpret_cast<KCP_CIFLink*>(v); }

// Reports a link as gone (unless told not to) and frees it; the link is off
// every list.
void RemoveLink(KCP_CIFLink* l, bool report) {
  if (report) {
    GlobalLock();
    KCP_CPUpdateVIF(&l->vif, false);
    GlobalUnlock();
  }
  KCP_FreeCIFLink(l);
}

bool Listed(const KCPSyncList* list, const char* zv) {
  for (const KCPSyncNode* n = list->nodes.head; n; n = n->next)
    for (hxk_uint16 i = 0; i < n->count; ++i)
      if (std::strncmp(reinterpret_cast<const char*>(n->entries + i * KCP_ID_LEN), zv, KCP_ID_LEN) == 0) return true;
  return false;
}

void KCPInitializeCIFLink(const char* zvPortId, const char* cifId, hxk_uint32 port, hxk_uint32 vmPort,
                          const char* vmVifId, hxk_uint16 vlan, const hxk_uint8 mac[6], hxk_Portset* ps,
                          KCP_CIFLink* l, bool lockHeld) {
  if (cifId) CopyText(l->vif.vifId, cifId, KCP_ID_LEN);
  CopyText(l->vif.zvPortId, zvPortId, KCP_ID_LEN);
  if (ps) hxk_PortsetLookupGNSID(ps, l->vif.marrowUuid, sizeof l->vif.marrowUuid);
  l->vif.portId = port;
  l->vif.vifType = KCP_VIF_TYPE_CONTAINER;
  l->vif.isPrimary = 1;
  std::memcpy(l->macEntry.mac, mac, 6);
  l->macEntry.next = nullptr;
  l->vif.macs.head = l->vif.macs.tail = &l->macEntry;
  l->vif.macs.count = 1;
  l->vlanId = vlan;
  l->vmPortId = vmPort;
  CopyText(l->vmVifId, vmVifId, KCP_ID_LEN);
  if (!lockHeld) GlobalLock();
  KCPVifListAppend(&kcpCIFList, &l->vif);
  if (!lockHeld) GlobalUnlock();
}

KCP_CIFLink* FindLinkByPortLocked(hxk_uint32 port) {
  for (KCPVif* v = kcpCIFList.next; v != &kcpCIFList; v = v->next)
    if (v->portId == port) return Link(v);
  return nullptr;
}

}  // namespace

void KCP_FreeCIFLink(KCP_CIFLink* l) {
  if (l == nullptr) return;
  KCPFreeVIFDetails(&l->vif);
  KCP_Free(l);
}

hxk_uint32 KCP_QueryContainerPortIDByZVPortID(const char* zvPortId) {
  GlobalLock();
  hxk_uint32 p = KCP_QueryVIFByZVPortIDLocked(zvPortId, &kcpCIFList, nullptr);
  GlobalUnlock();
  return p;
}

HXK_ReturnStatus KCP_ProcessContainerUpdate(const char* cifId, const char* zvPortId, const char* vmZvPortId,
                                            hxk_uint16 vlan, const hxk_uint8 mac[6]) {
  GlobalLock();
  KCPVif* linkVif = nullptr;
  KCPVif* vmVif = nullptr;
  KCP_QueryVIFByZVPortIDLocked(zvPortId, &kcpCIFList, &linkVif);
  KCP_QueryVIFByZVPortIDLocked(vmZvPortId, &kcpVIFList, &vmVif);
  if (vmVif == nullptr) {
    GlobalUnlock();
    KCP_ERR(HXK_NOT_FOUND, "VM port[%s] not found for container port[%s] : %s", vmZvPortId, zvPortId,
            hxk_StatusToString(HXK_NOT_FOUND));
    return HXK_NOT_FOUND;
  }
  hxk_uint32 vmPort = vmVif->portId;
  char vmVifId[KCP_ID_LEN];
  CopyText(vmVifId, vmVif->vifId, KCP_ID_LEN);
  hxk_uint32 linkPort = linkVif ? linkVif->portId : 0;
  GlobalUnlock();

  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(vmPort, 1, &ps) != HXK_OK) {
    KCP_ERR(HXK_NOT_FOUND, "VM port[%s] disconnected for container port[%s] : %s", vmZvPortId, zvPortId,
            hxk_StatusToString(HXK_NOT_FOUND));
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = HXK_OK;
  if (linkVif != nullptr) {
    if (KCP_CheckContainerProp(vmPort, linkPort) != HXK_OK) {
      st = KCP_RestoreContainerProp(vmPort, vlan, mac, linkPort);
      if (st == HXK_OK) {
        KCP_LOG(3, "Restore container port[%u:%s] on VM port[%u:%s]", linkPort, zvPortId, vmPort, vmZvPortId);
        GlobalLock();
        if (KCP_CIFLink* l = FindLinkByPortLocked(linkPort)) KCP_CPUpdateVIF(&l->vif, true);
        GlobalUnlock();
      } else {
        KCP_ERR(st, "Failed to restore a container port[%s] on VM port[%u:%s] : %s", zvPortId, vmPort, vmZvPortId,
                hxk_StatusToString(st));
      }
    } else {
      KCP_LOG(5, "Updating container port [%u:%s] on vm port %u", linkPort, zvPortId, vmPort);
      st = KCP_UpdateContainer(linkPort, zvPortId, vlan, mac, vmPort);
      if (st != HXK_OK) {
        KCP_ERR(st, "Failed to Update container port[%u:%s] on VM port[%u:%s] : %s", linkPort, zvPortId, vmPort,
                vmZvPortId, hxk_StatusToString(st));
      } else {
        static const hxk_uint8 kZero[6] = {};
        GlobalLock();
        if (KCP_CIFLink* l = FindLinkByPortLocked(linkPort)) {
          l->vmPortId = vmPort;
          l->vlanId = vlan;
          if (std::memcmp(mac, kZero, 6) != 0 && std::memcmp(mac, l->macEntry.mac, 6) != 0) {
            std::memcpy(l->macEntry.mac, mac, 6);
            KCP_CPUpdateVIFMAC(&l->vif);
          }
          KCP_LOG(5, "Attributes updated for container port %u:[%u %d] mac %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx",
                  linkPort, vmPort, vlan, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        }
        GlobalUnlock();
      }
    }
    hxk_PortsetRelease(ps);
    return st;
  }
  auto* l = static_cast<KCP_CIFLink*>(KCP_Alloc(sizeof(KCP_CIFLink)));
  if (l == nullptr) {
    hxk_PortsetRelease(ps);
    KCP_ERR(HXK_NO_MEMORY, "Failed to allocate KCP_CIFLink for port[%s] : %s", zvPortId, hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  hxk_uint32 port = 0;
  st = KCP_CreateContainer(vmPort, zvPortId, cifId, vlan, mac, &port);
  if (st == HXK_EXISTS) {
    KCP_ERR(st, "Container port[%s] with vlan[%d] on VM port[%u:%s]already exists : %s", zvPortId, vlan, vmPort,
            vmZvPortId, hxk_StatusToString(st));
  } else if (st != HXK_OK) {
    KCP_ERR(st, "Failed to create a container port[%s] on VM port[%u:%s] : %s", zvPortId, vmPort, vmZvPortId,
            hxk_StatusToString(st));
    KCP_Free(l);
    hxk_PortsetRelease(ps);
    return st;
  }
  hxk_uint8 linkMac[6];
  if (KCP_GetContainerMAC(port, linkMac) != HXK_OK) std::memcpy(linkMac, mac, 6);
  KCPInitializeCIFLink(zvPortId, cifId, port, vmPort, vmVifId, vlan, linkMac, ps, l, false);
  KCP_LOG(3, "Created container port[%u:%s] on VM port[%u:%s]", port, zvPortId, vmPort, vmZvPortId);
  KCP_LOG(3, "Created container port CIF [%s]", cifId);
  GlobalLock();
  if (FindLinkByPortLocked(port) == l) KCP_CPUpdateVIF(&l->vif, true);
  GlobalUnlock();
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

HXK_ReturnStatus KCP_ProcessContainerPortListSyncList(KCPSyncList* list) {
  Moved moved;
  GlobalLock();
  for (KCPVif *v = kcpCIFList.next, *n; v != &kcpCIFList; v = n) {
    n = v->next;
    if (Listed(list, v->zvPortId)) continue;
    KCP_LOG(3, "Not existed port[%u:%s] on VM port[%u]in port list full sync, to be deleted", v->portId, v->zvPortId,
            Link(v)->vmPortId);
    moved.Push(Link(v));
  }
  GlobalUnlock();
  while (KCP_CIFLink* l = moved.Pop()) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(l->vif.portId, 1, &ps);
    if (st == HXK_OK) {
      KCP_DeleteContainer(l->vif.portId);
      hxk_PortsetRelease(ps);
    } else {
      KCP_ERR(st, "Container port[%u:%s] on VM port[%u] already disconnected : %s", l->vif.portId, l->vif.zvPortId,
              l->vmPortId, hxk_StatusToString(st));
    }
    RemoveLink(l, true);
  }
  return HXK_OK;
}

HXK_ReturnStatus KCP_ProcessPortContainerPortListSyncList(KCPSyncList* list) {
  char vmZv[KCP_ID_LEN + 1] = {};
  if (list->vmPortId) std::memcpy(vmZv, list->vmPortId, KCP_ID_LEN);
  Moved moved;
  GlobalLock();
  KCPVif* vm = nullptr;
  KCP_QueryVIFByZVPortIDLocked(vmZv, &kcpVIFList, &vm);
  if (vm == nullptr) {
    GlobalUnlock();
    KCP_LOG(3, "VM port[%s] already disconnected : %s", vmZv, hxk_StatusToString(HXK_NOT_FOUND));
    return HXK_OK;
  }
  hxk_uint32 vmPort = vm->portId;
  for (KCPVif *v = kcpCIFList.next, *n; v != &kcpCIFList; v = n) {
    n = v->next;
    if (Link(v)->vmPortId != vmPort || Listed(list, v->zvPortId)) continue;
    KCP_LOG(3, "Not existed port[%u:%s] on VM port[%u]in port list full sync, to be deleted", v->portId, v->zvPortId,
            vmPort);
    moved.Push(Link(v));
  }
  GlobalUnlock();
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(vmPort, 1, &ps);
  if (st != HXK_OK) KCP_ERR(st, "VM port[%u:%s] already disconnected : %s", vmPort, vmZv, hxk_StatusToString(st));
  while (KCP_CIFLink* l = moved.Pop()) {
    if (st == HXK_OK) KCP_DeleteContainer(l->vif.portId);
    RemoveLink(l, true);
  }
  if (st == HXK_OK) hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus KCP_RestoreAssoCIFs(hxk_uint32 vmPort, const char*, const char* vmVifId, bool doNotBlock) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetFindByPortID(vmPort, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to find portset for port %u : %s", vmPort, hxk_StatusToString(st));
    return st;
  }
  hxk_uint32 n = 0;
  if ((st = hxk_PortGetNumAssociatingPorts(vmPort, &n)) != HXK_OK) {
    if (st == HXK_NOT_READY) return HXK_NOT_SUPPORTED;
    KCP_ERR(st, "Failed to get the associating port number for portID %u : %s", vmPort, hxk_StatusToString(st));
    return st;
  }
  KCP_LOG(5, "Get %u associating ports for portID %u", n, vmPort);
  if (n == 0) return HXK_OK;
  auto* ports = static_cast<hxk_uint32*>(KCP_Alloc(sizeof(hxk_uint32) * n));
  if (ports == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to allocate memory for associating ports : %s", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  hxk_uint32 got = 0;
  if ((st = hxk_PortGetAssociatingPorts(vmPort, ports, n, &got)) != HXK_OK) {
    KCP_ERR(st, "Failed to get associating ports for portID %u : %s", vmPort, hxk_StatusToString(st));
    KCP_Free(ports);
    return st;
  }
  n = got;
  HXK_ReturnStatus result = HXK_OK;
  for (hxk_uint32 i = 0; i < n && result == HXK_OK; ++i) {
    hxk_uint32 p = ports[i];
    if (FindLinkByPortLocked(p) != nullptr) continue;  // linked already
    char zv[KCP_ID_LEN + 1] = {}, ext[KCP_ID_LEN] = {};
    const void* v = nullptr;
    hxk_uint32 len = 0;
    if ((st = hxk_PortLookupGNSPortID(p, zv, sizeof zv)) != HXK_OK) {
      KCP_ERR(st, "Failed to get zvportID for portID %u : %s", p, hxk_StatusToString(st));
    } else if ((st = hxk_GNSPortDataGet(p, kVifIdProp, &v, &len)) != HXK_OK) {
      KCP_ERR(st, "Failed to get external ID for portID %u : %s", p, hxk_StatusToString(st));
    } else {
      std::memcpy(ext, v, len < KCP_ID_LEN - 1 ? len : KCP_ID_LEN - 1);
      if (std::strncmp(ext, "hb-", 3) == 0 && std::strncmp(zv, "hb-", 3) == 0 && !doNotBlock) {
        if ((st = KCP_SetBlockProperty(p, "true")) != HXK_OK)
          KCP_ERR(st, "Failed to block Corvane client portID %u : %s", p, hxk_StatusToString(st));
        else
          KCP_INFO("Block Corvane client port %u during valtry", p);
      }
      hxk_uint8 mac[6];
      if (KCP_GetContainerMAC(p, mac) != HXK_OK) {
        KCP_ERR(HXK_FAILURE, "Failed to get mac addr for container port: %u : %s", p, hxk_StatusToString(HXK_FAILURE));
        std::memset(mac, 0xff, 6);
      }
      auto* l = static_cast<KCP_CIFLink*>(KCP_Alloc(sizeof(KCP_CIFLink)));
      if (l == nullptr) {
        st = HXK_NO_MEMORY;
        KCP_ERR(st, "Failed to allocate KCP_CIFLink for portID %u : %s", p, hxk_StatusToString(st));
      } else {
        KCPInitializeCIFLink(zv, ext, p, vmPort, vmVifId, 0, mac, ps, l, true);
        st = HXK_OK;
      }
    }
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to build complete CIF list for portID %u : %s", vmPort, hxk_StatusToString(st));
      result = st;
    }
  }
  hxk_uint32 k = 0;
  for (KCPVif* v = kcpCIFList.next; v != &kcpCIFList; v = v->next) {
    if (Link(v)->vmPortId != vmPort) continue;
    KCP_CPUpdateVIF(v, true);
    ++k;
  }
  GlobalUnlock();
  for (hxk_uint32 i = k; i < n; ++i) {
    KCP_LOG(3, "Failed to discover port[%u] on VM port[%u], to be deleted", ports[i], vmPort);
    KCP_DeleteContainer(ports[i]);
  }
  GlobalLock();
  KCP_Free(ports);
  return result;
}

HXK_ReturnStatus KCP_CheckDeleteContainerPort(hxk_uint32 port, bool isVmPort, bool doNotReport) {
  if (!isVmPort) {
    hxk_uint32 type = 0;
    if (hxk_PortGetClientType(port, &type) == HXK_OK && type == HXK_PORT_CLIENT_VNIC) return HXK_OK;
  }
  HXK_ReturnStatus result = HXK_OK;
  Moved moved;
  GlobalLock();
  for (KCPVif *v = kcpCIFList.next, *n; v != &kcpCIFList; v = n) {
    n = v->next;
    if (isVmPort && Link(v)->vmPortId == port) {
      KCP_LOG(3, "Delete container port[%u:%s] with the VM port[%u]", v->portId, v->zvPortId, port);
      moved.Push(Link(v));
    } else if (!isVmPort && v->portId == port) {
      KCP_LOG(3, "Delete container port[%u:%s] on VM port[%u]", v->portId, v->zvPortId, Link(v)->vmPortId);
      moved.Push(Link(v));
      result = HXK_ABORT_NOT_RUNNING;
      break;
    }
  }
  GlobalUnlock();
  while (KCP_CIFLink* l = moved.Pop()) {
    HXK_ReturnStatus st = KCP_DeleteContainer(l->vif.portId);
    if (st != HXK_OK) result = st;
    RemoveLink(l, !doNotReport);
  }
  return result;
}

HXK_ReturnStatus KCP_CheckContainerPortEnable(hxk_uint32 vmPort) {
  hxk_uint32 n = 0;
  HXK_ReturnStatus st = hxk_PortGetNumAssociatingPorts(vmPort, &n);
  if (st == HXK_NOT_READY) return HXK_NOT_SUPPORTED;
  if (st != HXK_OK) return st;
  HXK_ReturnStatus result = HXK_OK;
  Moved moved;
  GlobalLock();
  KCPVif* vm = nullptr;
  if (!KCP_QueryVIFByPortIDLocked(vmPort, &kcpVIFList, &vm) || !vm->restoreCifs) {
    GlobalUnlock();
    return HXK_OK;
  }
  KCP_LOG(5, "Check container ports for port %u", vmPort);
  for (KCPVif *v = kcpCIFList.next, *next; v != &kcpCIFList; v = next) {
    next = v->next;
    if (Link(v)->vmPortId != vmPort) continue;
    hxk_Bool enabled = 0;
    if ((st = hxk_PortFlagIsSet(v->portId, HXK_PORT_FLAG_ENABLED, &enabled)) != HXK_OK) {
      KCP_ERR(st, "Failed to check port flags for portID %u : %s", v->portId, hxk_StatusToString(st));
      result = st;
      continue;
    }
    v->restoreCifs = 1;
    if (!enabled) {
      KCP_LOG(3, "Not enabled port[%u:%s] on VM port[%u], to be deleted", v->portId, v->zvPortId, vmPort);
      moved.Push(Link(v));
    }
  }
  GlobalUnlock();
  while (KCP_CIFLink* l = moved.Pop()) {
    if ((st = KCP_DeleteContainer(l->vif.portId)) != HXK_OK) {
      KCP_ERR(st, "Failed to delete container portID %u : %s", l->vif.portId, hxk_StatusToString(st));
      result = st;
    }
    GlobalLock();
    KCP_CPUpdateVIF(&l->vif, false);
    KCP_CPNotifyPropErr(l->vif.zvPortId, 2);
    GlobalUnlock();
    KCP_FreeCIFLink(l);
  }
  return result;
}

}  // namespace ozn::kcp
