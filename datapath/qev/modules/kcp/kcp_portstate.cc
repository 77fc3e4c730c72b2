// Ports of tracked switches as they connect and disconnect, their MACs and
// the IP bindings learned on them.
#include "kcp_int.h"

namespace ozn::kcp {
namespace {

const char* const kVifIdProp = "com.talvor.port.extraConfig.vnic.external.id";
const char* const kTarloProp = "com.talvor.port.extraConfig.vnic.tarlo";

// The port's VIF id as a text of at most 47 characters.
HXK_ReturnStatus ReadVifId(hxk_uint32 port, char out[KCP_ID_LEN]) {
  const void* v = nullptr;
  hxk_uint32 len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(port, kVifIdProp, &v, &len);
  if (st != HXK_OK) return st;
  std::memset(out, 0, KCP_ID_LEN);
  std::memcpy(out, v, len < KCP_ID_LEN - 1 ? len : KCP_ID_LEN - 1);
  return HXK_OK;
}

void KCPDropConnectWork(void* arg) { KCPFreeVIF(static_cast<KCPVif*>(arg)); }

void KCPPortStateConnectDeferred(void* arg) {
  auto* vif = static_cast<KCPVif*>(arg);
  hxk_uint32 port = vif->portId;
  GlobalLock();
  bool exists = KCP_QueryVIFByPortIDLocked(port, &kcpHXKVIFList, nullptr);
  for (KCPHxknic* h = kcpHxknicList.head; h && !exists; h = h->next) {
    if (h->portId != port) continue;
    KCP_LOG(10, "Found existing HXKNIC on port[%u]", port);
    exists = true;
  }
  GlobalUnlock();
  if (exists) {
    KCP_LOG(3, "Hxknic port %u already exist, ignore it.", port);
    KCPFreeVIF(vif);
    return;
  }
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to acquire portset lock for hxknic %u, it must have been disconnected. : %s", port,
            hxk_StatusToString(st));
    KCPFreeVIF(vif);
    return;
  }
  KCP_LOG(5, "Hxknic port[%u/%s] is connecting", port, vif->zvPortId);
  GlobalLock();
  char vifId[KCP_ID_LEN];
  if (ReadVifId(port, vifId) != HXK_OK) {
    KCP_LOG(5, "hxknic[%u/%s] doesn't set with a VIF ID", port, vif->zvPortId);
    auto* h = static_cast<KCPHxknic*>(KCP_Alloc(sizeof(KCPHxknic)));
    if (h == nullptr) {
      KCP_ERR(HXK_NO_MEMORY, "Failed to alloc kcp hxknic link data");
    } else {
      h->portId = port;
      st = hxk_PortClientNameGet(port, h->clientName, sizeof h->clientName);
      if (st != HXK_OK) {
        KCP_ERR(st, "Failed to get hxknic[%u] client name : %s", port, hxk_StatusToString(st));
        KCP_Free(h);
      } else {
        kcpHxknicList.Append(h);
      }
    }
    KCPFreeVIF(vif);
  } else if ((st = KCPSetupVIFLink(vif, vifId, &kcpHXKVIFList)) == HXK_OK) {
    KCP_CPUpdateVIF(vif, true);
    KCP_LOG(3, "Adding VIF: hxknic[%u/%s] VIF[%s]", port, vif->zvPortId, vif->vifId);
  } else {
    KCP_ERR(st, "Failed to setup hxknic VIF(%s) : %s", vifId, hxk_StatusToString(st));
  }
  GlobalUnlock();
  hxk_PortsetRelease(ps);
}

HXK_ReturnStatus VnicConnect(hxk_uint32 port, hxk_uint32 clientType, const char* zv, const void* uuid,
                             bool uuidIsText, hxk_uint32 flags, bool collect) {
  char vifId[KCP_ID_LEN];
  HXK_ReturnStatus st = ReadVifId(port, vifId);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to read port[%u/%s] VIF ID : %s", port, zv, hxk_StatusToString(st));
    return HXK_OK;
  }
  GlobalLock();
  if (KCP_QueryVIFByPortIDLocked(port, &kcpVIFList, nullptr)) {
    GlobalUnlock();
    return HXK_OK;
  }
  const void* t = nullptr;
  hxk_uint32 tlen = 0;
  hxk_uint32 type = hxk_GNSPortDataGet(port, kTarloProp, &t, &tlen) == HXK_OK && tlen > 0 ? KCP_VIF_TYPE_TARLO_PORT
                    : clientType == 5                                                   ? KCP_VIF_TYPE_SRIOV
                                                                                        : KCP_VIF_TYPE_VNIC;
  KCPVif* vif = KCPAllocVIF(port, zv, uuid, type, uuidIsText);
  if (vif == nullptr) {
    GlobalUnlock();
    return HXK_NO_MEMORY;
  }
  if ((st = KCPSetupVIFLink(vif, vifId, &kcpVIFList)) != HXK_OK) {
    GlobalUnlock();
    KCP_ERR(st, "Failed to initialize VIF[%s] : %s", vifId, hxk_StatusToString(st));
    return st;
  }
  if (!collect && (flags & 2)) vif->restoreCifs = 1;
  bool primary = vif->isPrimary;
  if (primary) KCP_CPUpdateVIF(vif, true);
  HXK_ReturnStatus result = HXK_OK;
  if (collect || vif->restoreCifs) {
    st = KCP_RestoreAssoCIFs(port, zv, vifId, collect ? true : !primary);
    if (st == HXK_OK) {
      KCP_LOG(3, "Notify port container list full sync for %s", zv);
      KCP_CPNotifyPortContainerFullSync(zv, KCP_CONTAINER_SYNC_CONTAINER_LIST);
    } else if (st != HXK_NOT_SUPPORTED) {
      result = st;
      if (collect) KCP_ERR(st, "Failed to update state for port:%u : %s", port, hxk_StatusToString(st));
    }
  }
  GlobalUnlock();
  return result;
}

HXK_ReturnStatus VnicDisconnect(hxk_uint32 port, const char* zv, hxk_uint32 state) {
  char vifId[KCP_ID_LEN];
  HXK_ReturnStatus read = ReadVifId(port, vifId);
  if (read != HXK_OK) {
    KCP_ERR(read, "Failed to read port[%u/%s] VIF ID : %s", port, zv, hxk_StatusToString(read));
    if (state != 2) return read;
  }
  GlobalLock();
  KCPVif* vif = nullptr;
  if (!KCP_QueryVIFByPortIDLocked(port, &kcpVIFList, &vif)) {
    GlobalUnlock();
    KCP_LOG(5, "Not tracked VIF disconnected on port[%u/%s]", port, zv);
    return read;
  }
  KCPVifListUnlink(vif);
  KCPVif* other = nullptr;
  KCP_QueryVIFByZVPortIDLocked(vif->zvPortId, &kcpVIFList, &other);
  if (other != nullptr) {
    other->isPrimary = 1;
    KCP_INFO("Resync port properties when the primary VIF[%s] switches", other->vifId);
    KCP_CPNotifyPropErr(other->zvPortId, 2);
    KCP_CPUpdateVIFMAC(other);
    KCP_CPUpdateVIFDetails(other);
  } else {
    KCP_CPUpdateVIF(vif, false);
  }
  KCPFreeVIF(vif);
  GlobalUnlock();
  HXK_ReturnStatus st = KCP_DeletePort(port, 1);
  KCP_CheckDeleteContainerPort(port, true, other != nullptr);
  return st;
}

HXK_ReturnStatus UplinkState(hxk_uint32 port, const char* zv, const void* uuid, bool uuidIsText, hxk_uint32 state) {
  GlobalLock();
  KCPUplink* u = nullptr;
  bool exists = KCP_QueryUplinkByPortIDLocked(port, &u);
  if (state == 1) {
    if (!exists && (u = KCPAllocUplink(port, zv, uuid, uuidIsText)) != nullptr) {
      kcpUplinkList.Append(u);
      KCP_CPUpdateUplink(u, true);
      KCP_LOG(3, "Adding uplink: port [%u/%s] client %s", port, zv, u->clientName);
    }
  } else if (exists) {
    KCPFreeUplink(u);
  }
  GlobalUnlock();
  return HXK_OK;
}

void ApplyPortDb(hxk_uint32 port, const hxk_uint8* payload) {
  KCP_LOG(5, "Receive portDB change event on port %u", port);
  hxk_uint32 op, count;
  std::memcpy(&op, payload + 40, 4);
  std::memcpy(&count, payload + 44, 4);
  GlobalLock();
  KCPVif* vif = nullptr;
  if (!KCP_QueryVIFByPortIDLocked(port, &kcpVIFList, &vif)) KCP_QueryVIFByPortIDLocked(port, &kcpHXKVIFList, &vif);
  if (vif == nullptr) {
    GlobalUnlock();
    return;
  }
  // The portset message carries one binding; a count above what it holds
  // cannot be read.
  if (count > 1) count = 1;
  for (hxk_uint32 i = 0; i < count; ++i) {
    const hxk_uint8* e = payload + 48 + 32 * i;
    hxk_uint8 kind = e[30];
    if (kind != 1 && kind != 2 && kind != 8 && kind != 16) continue;
    bool v4 = e[8] == 1;
    hxk_uint16 vlan;
    std::memcpy(&vlan, e, 2);
    const hxk_uint8* addr = e + 12;
    size_t alen = v4 ? 4 : 16;
    static const hxk_uint8 kZero[16] = {};
    KCPVifDetailEntry* found = nullptr;
    KCPVifDetailEntry* prev = nullptr;
    for (KCPVifDetailEntry *d = vif->details.head, *p = nullptr; d; p = d, d = d->next) {
      if (d->isIPv4 == v4 && std::memcmp(d->addr, addr, alen) == 0 && std::memcmp(d->mac, e + 2, 6) == 0 &&
          d->vlan == vlan && d->kind == kind) {
        found = d;
        prev = p;
        break;
      }
    }
    if (op == 0) {
      if (std::memcmp(addr, kZero, alen) == 0) {
        KCP_ERR(HXK_BAD_PARAM, v4 ? "Received an update with no IP address set : %s"
                                  : "Received an update with no IPv6 address set : %s",
                hxk_StatusToString(HXK_BAD_PARAM));
        KCP_ERR(HXK_BAD_PARAM, "Fail to process port DB event : %s", hxk_StatusToString(HXK_BAD_PARAM));
        GlobalUnlock();
        return;
      }
      if (found) continue;
      auto* d = static_cast<KCPVifDetailEntry*>(KCP_Alloc(sizeof(KCPVifDetailEntry)));
      if (d == nullptr) {
        KCP_ERR(HXK_NO_MEMORY, "Failed to allocated memory for new entry : %s", hxk_StatusToString(HXK_NO_MEMORY));
        KCP_ERR(HXK_NO_MEMORY, "Fail to process port DB event : %s", hxk_StatusToString(HXK_NO_MEMORY));
        GlobalUnlock();
        return;
      }
      d->isIPv4 = v4;
      std::memcpy(d->addr, addr, alen);
      std::memcpy(d->mac, e + 2, 6);
      d->vlan = vlan;
      d->kind = kind;
      d->timeMs = NowEpochMs();
      if (vif->details.tail) vif->details.tail->next = d;
      else vif->details.head = d;
      vif->details.tail = d;
      vif->details.count++;
      KCP_LOG(5, "Inserted VIF Details entry to port %u", port);
    } else {
      if (!found) {
        KCP_LOG(5, "Fail to delete IP Binding Details with IP : %u.%u.%u.%u on port %u", addr[0], addr[1], addr[2],
                addr[3], port);
        GlobalUnlock();
        return;
      }
      if (prev) prev->next = found->next;
      else vif->details.head = found->next;
      if (vif->details.tail == found) vif->details.tail = prev;
      vif->details.count--;
      KCP_Free(found);
      KCP_LOG(5, "Removed VIF Details entry from port %u", port);
    }
  }
  KCP_CPUpdateVIFDetails(vif);
  GlobalUnlock();
}

void ApplyMacChange(hxk_uint32 port) {
  KCP_LOG(5, "Receive MAC address change event on port %u", port);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to acquire portset lock for port %u : %s", port, hxk_StatusToString(st));
    return;
  }
  hxk_uint8 mac[6];
  bool has = hxk_PortGetUnicastAddr(port, mac) == HXK_OK;
  GlobalLock();
  KCPVif* vif = nullptr;
  if (!KCP_QueryVIFByPortIDLocked(port, &kcpVIFList, &vif)) KCP_QueryVIFByPortIDLocked(port, &kcpHXKVIFList, &vif);
  if (vif != nullptr) {
    if (vif->macs.head != nullptr) {
      if (!has) {
        KCPVifMacEntry* e = vif->macs.head;
        vif->macs.head = e->next;
        if (vif->macs.tail == e) vif->macs.tail = nullptr;
        vif->macs.count--;
        KCP_Free(e);
        KCP_CPUpdateVIFMAC(vif);
      } else if (std::memcmp(vif->macs.head->mac, mac, 6) != 0) {
        std::memcpy(vif->macs.head->mac, mac, 6);
        KCP_CPUpdateVIFMAC(vif);
      }
    } else if (has && KCPInsertVIFMAC(vif, mac) == HXK_OK) {
      KCP_CPUpdateVIFMAC(vif);
    }
  }
  GlobalUnlock();
  hxk_PortsetRelease(ps);
}

}  // namespace

HXK_ReturnStatus KCPPortStateUpdateExt(hxk_uint32 port, const char* zv, const void* uuid, bool connect,
                                       bool uuidIsText) {
  KCP_LOG(5, "Hxknic port[%u/%s] got %s event", port, zv, connect ? "connect" : "disconnect");
  if (connect) {
    KCPVif* vif = KCPAllocVIF(port, zv, uuid, KCP_VIF_TYPE_HXKNIC, uuidIsText);
    if (vif == nullptr) {
      KCP_ERR(HXK_NO_MEMORY, "Failed to alloc kcp vif link data");
      return HXK_NO_MEMORY;
    }
    HXK_ReturnStatus st = KCP_HelperPost(KCPPortStateConnectDeferred, KCPDropConnectWork, vif);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to schedule port state connect helper : %s", hxk_StatusToString(st));
      KCPFreeVIF(vif);
    }
    return st;
  }
  GlobalLock();
  KCPVif* vif = nullptr;
  if (KCP_QueryVIFByPortIDLocked(port, &kcpHXKVIFList, &vif)) {
    KCP_LOG(3, "Deleting VIF: hxknic[%u/%s] VIF[%s]", port, zv, vif->vifId);
    KCP_CPUpdateVIF(vif, false);
    KCPFreeVIF(vif);
    GlobalUnlock();
    return KCP_DeletePort(port, 1);
  }
  KCP_LOG(3, "Deleting hxknic: hxknic[%u/%s]", port, zv);
  KCPHxknic* prev = nullptr;
  for (KCPHxknic* h = kcpHxknicList.head; h; prev = h, h = h->next) {
    if (h->portId != port) continue;
    kcpHxknicList.Unlink(prev, h);
    KCP_Free(h);
    break;
  }
  GlobalUnlock();
  return HXK_OK;
}

HXK_ReturnStatus KCPPortStateUpdateHandler(hxk_uint32 port, hxk_uint32 clientType, const char* zv, const void* uuid,
                                           bool uuidIsText, hxk_uint32 state, hxk_uint32 flags, bool collect) {
  switch (clientType) {
    case 0:
      if (std::strncmp(zv, "spfPort", 7) != 0) break;
      [[fallthrough]];
    case 1:
      return KCPPortStateUpdateExt(port, zv, uuid, state == 1, uuidIsText);
    case 2:
    case 5:
      if (state == 1) return VnicConnect(port, clientType, zv, uuid, uuidIsText, flags, collect);
      return VnicDisconnect(port, zv, state);
    case 3:
      return UplinkState(port, zv, uuid, uuidIsText, state);
    default:
      break;
  }
  KCP_LOG(5, "Skip port[%u/%s] with client type[%u]", port, zv, clientType);
  return HXK_OK;
}

void KCPPortStateUpdateCB(hxk_Portset*, void* eventData, void*) {
  auto* ev = static_cast<const hxk_PortStateChangeEvent*>(eventData);
  if (ev == nullptr) return;
  char zv[KCP_ID_LEN + 1] = {};
  std::memcpy(zv, ev->zvPortID, KCP_ID_LEN);
  KCP_LOG(5, "Received port[%u/%s] state update message: state %u flags %x isUpgrade %u", ev->portID, zv, ev->state,
          ev->flags, 0u);
  KCPPortStateUpdateHandler(ev->portID, ev->clientType, zv, ev->switchUUID, false, ev->state, ev->flags, false);
}

void KCPPortsetEventCB(hxk_PortID port, uint64_t message, const void* payload, void*) {
  if (message & 0x8000000000000ull) {
    if (payload != nullptr) ApplyPortDb(port, static_cast<const hxk_uint8*>(payload));
  } else if (message & 0x10) {
    ApplyMacChange(port);
  }
}

void KCPEnablePortEventCB(hxk_SwitchPortID port, void*, void*) {
  KCP_LOG(5, "Receive port enable event on port %u", port);
  KCP_CheckContainerPortEnable(port);
}

void KCPSPFConnectPortEventCB(hxk_SwitchPortID port, void*, void*) {
  KCP_INFO("SPF port connect on port %#x", port);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetFindByPortID(port, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to find portset for port %#x : %s", port, hxk_StatusToString(st));
    return;
  }
  char zv[KCP_ID_LEN + 1] = {};
  if ((st = hxk_PortLookupGNSPortID(port, zv, sizeof zv)) != HXK_OK) {
    KCP_ERR(st, "Failed to get zvportID for port %#x : %s", port, hxk_StatusToString(st));
    return;
  }
  char gns[KCP_GNS_ID_LEN + 1] = {};
  if ((st = hxk_PortsetLookupGNSID(ps, gns, sizeof gns)) != HXK_OK) {
    KCP_ERR(st, "cant get GNSID for port %#x : %s", port, hxk_StatusToString(st));
    return;
  }
  KCPPortStateUpdateExt(port, zv, gns, true, true);
}

void KCPQuillanPortsetEventCB(hxk_Portset* ps, void* eventData, void*) {
  if (ps == nullptr || eventData == nullptr || !hxk_QuillanIsEnabled(ps)) return;
  hxk_uint32 kind;
  std::memcpy(&kind, eventData, 4);
  if (kind == 1) KCP_QuillanGetSlowpathIOChainFn(ps);
}

}  // namespace ozn::kcp
