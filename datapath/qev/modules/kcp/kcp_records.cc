// VIF, hxknic, uplink and portset records, their lists and lookups, and the
// event subscriptions that feed them.
#include <cstdio>

#include "kcp_int.h"

namespace ozn::kcp {

KCPVif kcpVIFList;
KCPVif kcpHXKVIFList;
KCPVif kcpCIFList;
KCPSList<KCPHxknic> kcpHxknicList;
KCPSList<KCPUplink> kcpUplinkList;
KCPSList<KCPPortset> psList;
KCPSList<KCPPortsetProp> kcpPSPropList;

namespace {

hxk_PortsetMessageHandle gMessageSub = nullptr;
hxk_NetEventHandle gEnableSub = nullptr, gSpfSub = nullptr, gQuillanSub = nullptr;

const char* const kSpfConnectEvent = "com.talvor.ozn.spf.spfport.connect";
const char* const kQuillanEvent = "talvor.quillan.portset.event";
const char* const kAliasProp = "com.talvor.common.port.alias";

void Unsubscribe() {
  HXK_ReturnStatus st;
  if (gQuillanSub && (st = hxk_NetEventPortsetEventUnsubscribe(gQuillanSub)) != HXK_OK)
    KCP_ERR(st, "Failed to unsubscribe QUILLAN portset event %s : %s", kQuillanEvent, hxk_StatusToString(st));
  if (gSpfSub && (st = hxk_NetEventPortEventUnsubscribe(gSpfSub)) != HXK_OK)
    KCP_ERR(st, "Failed to unsubscribe SPF port connect event : %s", hxk_StatusToString(st));
  if (gEnableSub && (st = hxk_NetEventPortEventUnsubscribe(gEnableSub)) != HXK_OK)
    KCP_ERR(st, "Failed to unsubscribe port enable event : %s", hxk_StatusToString(st));
  if (gMessageSub && (st = hxk_PortsetUnregisterMessageCB(gMessageSub)) != HXK_OK)
    KCP_ERR(st, "Failed to unregister portset message : %s", hxk_StatusToString(st));
  gQuillanSub = gSpfSub = gEnableSub = nullptr;
  gMessageSub = nullptr;
}

}  // namespace

void KCPVifListInit(KCPVif* head) {
  std::memset(head, 0, sizeof *head);
  head->prev = head->next = head;
}

void KCPVifListAppend(KCPVif* head, KCPVif* vif) {
  vif->next = head;
  vif->prev = head->prev;
  head->prev->next = vif;
  head->prev = vif;
}

void KCPVifListUnlink(KCPVif* vif) {
  if (vif->prev == nullptr) return;
  vif->prev->next = vif->next;
  vif->next->prev = vif->prev;
  vif->prev = vif->next = nullptr;
}

hxk_uint32 KCP_VIFAllocSize() { return sizeof(KCPVif) + sizeof(KCPVifMacEntry) + 256 * sizeof(KCPVifDetailEntry); }
hxk_uint32 KCP_CIFAllocSize() {
  return sizeof(KCP_CIFLink) + sizeof(KCPVifMacEntry) + 256 * sizeof(KCPVifDetailEntry);
}

void KCPMarrowUuidToStr(const hxk_uint8 u[16], char* out, size_t len) {
  std::snprintf(out, len,
                "%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx-%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx "
                "%02hhx %02hhx",
                u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

static void FillUuid(char* dst, const void* uuid, bool uuidIsText, int level) {
  if (uuidIsText) {
    CopyText(dst, uuid, KCP_GNS_ID_LEN);
    KCP_LOG(5, "MARROWUUID format string is: %s", dst);
  } else {
    KCPMarrowUuidToStr(static_cast<const hxk_uint8*>(uuid), dst, KCP_GNS_ID_LEN);
    KCP_LOG(level, "Convert MARROWUUID to format string: %s", dst);
  }
}

KCPVif* KCPAllocVIF(hxk_uint32 portId, const char* zvPortId, const void* uuid, hxk_uint32 vifType, bool uuidIsText) {
  auto* v = static_cast<KCPVif*>(KCP_Alloc(sizeof(KCPVif)));
  if (v == nullptr) return nullptr;
  v->portId = portId;
  CopyText(v->zvPortId, zvPortId, KCP_ID_LEN);
  FillUuid(v->marrowUuid, uuid, uuidIsText, 5);
  v->vifType = vifType;
  v->isPrimary = 1;
  return v;
}

HXK_ReturnStatus KCPInsertVIFMAC(KCPVif* vif, const hxk_uint8 mac[6]) {
  for (KCPVifMacEntry* e = vif->macs.head; e; e = e->next)
    if (std::memcmp(e->mac, mac, 6) == 0) return HXK_OK;
  auto* e = static_cast<KCPVifMacEntry*>(KCP_Alloc(sizeof(KCPVifMacEntry)));
  if (e == nullptr) return HXK_NO_MEMORY;
  std::memcpy(e->mac, mac, 6);
  if (vif->macs.tail) vif->macs.tail->next = e;
  else vif->macs.head = e;
  vif->macs.tail = e;
  vif->macs.count++;
  return HXK_OK;
}

HXK_ReturnStatus KCPSetupVIFLink(KCPVif* vif, const char* vifId, KCPVif* list) {
  vif->isPrimary = KCP_QueryVIFByZVPortIDLocked(vif->zvPortId, list, nullptr) == 0 ? 1 : 0;
  CopyText(vif->vifId, vifId, KCP_ID_LEN);
  hxk_uint8 mac[6];
  if (hxk_PortGetUnicastAddr(vif->portId, mac) == HXK_OK) {
    HXK_ReturnStatus st = KCPInsertVIFMAC(vif, mac);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to insert VIF MAC address : %s", hxk_StatusToString(st));
      KCPFreeVIF(vif);
      return st;
    }
  }
  KCPVifListAppend(list, vif);
  return HXK_OK;
}

void KCPFreeVIFDetails(KCPVif* vif) {
  for (KCPVifDetailEntry *d = vif->details.head, *n; d; d = n) {
    n = d->next;
    KCP_Free(d);
  }
  vif->details.head = vif->details.tail = nullptr;
  vif->details.count = 0;
}

void KCPFreeVIF(KCPVif* vif) {
  if (vif == nullptr) return;
  KCP_LOG(5, "Free the VIF: vifID[%s], portID[%s], marrowUUID[%s]", vif->vifId, vif->zvPortId, vif->marrowUuid);
  for (KCPVifMacEntry *e = vif->macs.head, *n; e; e = n) {
    n = e->next;
    KCP_Free(e);
  }
  KCPFreeVIFDetails(vif);
  KCPVifListUnlink(vif);
  KCP_Free(vif);
}

KCPUplink* KCPAllocUplink(hxk_uint32 portId, const char* zvPortId, const void* uuid, bool uuidIsText) {
  auto* u = static_cast<KCPUplink*>(KCP_Alloc(sizeof(KCPUplink)));
  if (u == nullptr) return nullptr;
  u->portId = portId;
  CopyText(u->zvPortId, zvPortId, KCP_ID_LEN);
  char name[1040] = {};
  HXK_ReturnStatus st = hxk_PortClientNameGet(portId, name, sizeof name);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to get uplink %u client name : %s", portId, hxk_StatusToString(st));
    KCP_Free(u);
    return nullptr;
  }
  CopyText(u->clientName, name, KCP_UPLINK_CLIENT_LEN);
  FillUuid(u->marrowUuid, uuid, uuidIsText, 3);
  const void* alias = nullptr;
  hxk_uint32 len = 0;
  st = hxk_GNSPortDataGet(portId, kAliasProp, &alias, &len);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to read port %u alias : %s", portId, hxk_StatusToString(st));
    KCP_Free(u);
    return nullptr;
  }
  std::memcpy(u->alias, alias, len < KCP_UPLINK_ALIAS_LEN - 1 ? len : KCP_UPLINK_ALIAS_LEN - 1);
  u->alias[KCP_UPLINK_ALIAS_LEN - 1] = '\0';
  return u;
}

void KCPFreeUplink(KCPUplink* u) {
  KCP_LOG(3, "Free the uplink: portID[%u/%s], client[%s], marrowUUID[%s]", u->portId, u->zvPortId, u->clientName,
          u->marrowUuid);
  KCP_CPUpdateUplink(u, false);
  kcpUplinkList.Remove(u);
  KCP_Free(u);
}

hxk_uint32 KCP_QueryVIFByZVPortIDLocked(const char* zvPortId, KCPVif* list, KCPVif** out) {
  for (KCPVif* v = list->next; v != list; v = v->next) {
    if (std::strncmp(v->zvPortId, zvPortId, KCP_ID_LEN) != 0) continue;
    KCP_LOG(10, "Found existing VIF[%s] on port[%u:%s]", v->vifId, v->portId, v->zvPortId);
    if (out) *out = v;
    return v->portId;
  }
  if (out) *out = nullptr;
  return 0;
}

hxk_uint32 KCP_QueryVIFPortIDByZVPortID(const char* zvPortId) {
  GlobalLock();
  hxk_uint32 p;
  if ((p = KCP_QueryVIFByZVPortIDLocked(zvPortId, &kcpVIFList, nullptr)) != 0) {
    KCP_LOG(10, "Port[%u:%s] is a VNIC port", p, zvPortId);
  } else if ((p = KCP_QueryVIFByZVPortIDLocked(zvPortId, &kcpHXKVIFList, nullptr)) != 0) {
    KCP_LOG(10, "Port[%u:%s] is a hxknic port", p, zvPortId);
  } else if ((p = KCP_QueryVIFByZVPortIDLocked(zvPortId, &kcpCIFList, nullptr)) != 0) {
    KCP_LOG(10, "Port[%u:%s] is a container port", p, zvPortId);
  } else {
    KCP_LOG(10, "Port[%s] not found", zvPortId);
  }
  GlobalUnlock();
  return p;
}

bool KCP_QueryVIFByPortIDLocked(hxk_uint32 portId, KCPVif* list, KCPVif** out) {
  for (KCPVif* v = list->next; v != list; v = v->next) {
    if (v->portId != portId) continue;
    KCP_LOG(10, "Found existing VIF[%s] on port[%u:%s]", v->vifId, v->portId, v->zvPortId);
    if (out) *out = v;
    return true;
  }
  if (out) *out = nullptr;
  return false;
}

bool KCP_QueryUplinkByPortIDLocked(hxk_uint32 portId, KCPUplink** out) {
  for (KCPUplink* u = kcpUplinkList.head; u; u = u->next) {
    if (u->portId != portId) continue;
    KCP_LOG(10, "Found existing uplink[%s] on port[%u:%s]", u->clientName, u->portId, u->zvPortId);
    if (out) *out = u;
    return true;
  }
  return false;
}

hxk_uint32 KCP_QueryHxknicPortIDByClientName(const char* name) {
  GlobalLock();
  hxk_uint32 p = 0;
  for (KCPHxknic* h = kcpHxknicList.head; h; h = h->next) {
    if (std::strncmp(h->clientName, name, sizeof h->clientName) == 0) {
      p = h->portId;
      break;
    }
  }
  GlobalUnlock();
  return p;
}

KCPPortset* KCPGetPortsetByPortsetName(const char* name) {
  for (KCPPortset* p = psList.head; p; p = p->next)
    if (std::strncmp(p->name, name, KCP_PORTSET_NAME_LEN) == 0) return p;
  return nullptr;
}

HXK_ReturnStatus KCP_VIFActivate() {
  KCPVifListInit(&kcpVIFList);
  KCPVifListInit(&kcpHXKVIFList);
  KCPVifListInit(&kcpCIFList);
  kcpHxknicList = {};
  kcpUplinkList = {};
  psList = {};
  kcpPSPropList = {};
  HXK_ReturnStatus st = hxk_PortsetRegisterMessageCB(nullptr, nullptr, 0x8000000000010ull, KCPPortsetEventCB,
                                                     &gMessageSub);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to subscribe portset event message : %s", hxk_StatusToString(st));
    gMessageSub = nullptr;
    return st;
  }
  if ((st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_ENABLE, KCPEnablePortEventCB, nullptr, &gEnableSub)) !=
      HXK_OK) {
    KCP_ERR(st, "Failed to subscribe port event message : %s", hxk_StatusToString(st));
    gEnableSub = nullptr;
    Unsubscribe();
    return st;
  }
  if ((st = hxk_NetEventPortEventSubscribe(0, kSpfConnectEvent, KCPSPFConnectPortEventCB, nullptr, &gSpfSub)) !=
      HXK_OK) {
    KCP_ERR(st, "Failed to subscribe event %s : %s", kSpfConnectEvent, hxk_StatusToString(st));
    gSpfSub = nullptr;
    Unsubscribe();
    return st;
  }
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, kQuillanEvent, KCPQuillanPortsetEventCB, nullptr,
                                              &gQuillanSub)) != HXK_OK) {
    KCP_ERR(st, "Failed to subscribe QUILLAN portset event message %s : %s", kQuillanEvent, hxk_StatusToString(st));
    gQuillanSub = nullptr;
    Unsubscribe();
    return st;
  }
  return HXK_OK;
}

void KCP_VIFDeactivate() {
  for (KCPUplink *u = kcpUplinkList.head, *n; u; u = n) {
    n = u->next;
    KCP_Free(u);
  }
  kcpUplinkList = {};
  for (KCPHxknic *h = kcpHxknicList.head, *n; h; h = n) {
    n = h->next;
    KCP_Free(h);
  }
  kcpHxknicList = {};
  while (!KCPVifListEmpty(&kcpVIFList)) KCPFreeVIF(kcpVIFList.next);
  while (!KCPVifListEmpty(&kcpHXKVIFList)) KCPFreeVIF(kcpHXKVIFList.next);
  while (!KCPVifListEmpty(&kcpCIFList)) {
    auto* link = reinterpret_cast<KCP_CIFLink*>(kcpCIFList.next);
    KCPVifListUnlink(&link->vif);
    KCP_FreeCIFLink(link);
  }
  Unsubscribe();
  for (KCPPortsetProp *p = kcpPSPropList.head, *n; p; p = n) {
    n = p->next;
    KCP_Free(p);
  }
  kcpPSPropList = {};
  for (KCPPortset *p = psList.head, *n; p; p = n) {
    n = p->next;
    HXK_ReturnStatus st;
    if (p->portStateSub && (st = hxk_NetEventPortsetEventUnsubscribe(p->portStateSub)) != HXK_OK)
      KCP_ERR(st, "Failed to unsubscribe portset event : %s", hxk_StatusToString(st));
    KCP_Free(p);
  }
  psList = {};
}

}  // namespace ozn::kcp
