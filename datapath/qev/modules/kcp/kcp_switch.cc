// Attaching to the host switches of class "vswitch" as they activate, and
// the switch property that turns port-state tracking on and off.
#include <cstdio>

#include "kcp_int.h"

namespace ozn::kcp {
namespace {

constexpr hxk_uint32 kPortsetSlot = 2;
const char* const kEnableProp = "com.talvor.ozn.kcp.enable";

hxk_NetEventHandle kcpVSwitchActivateEventHandle = nullptr;
hxk_NetEventHandle kcpVSwitchDeactivateEventHandle = nullptr;
KCPSList<KCPPortsetData> attached;  // under kcpGlobalLock

HXK_ReturnStatus KCPPortsetPropSetOznOpaque(hxk_Portset* ps, const char* key, const void* value, uint32_t len);
HXK_ReturnStatus KCPPortsetPropClearOznOpaque(hxk_Portset* ps, const char* key);
const hxk_GNSPortsetPropOps kcpPortsetPropOznOpaqueOps = {KCPPortsetPropSetOznOpaque, nullptr,
                                                           KCPPortsetPropClearOznOpaque};

bool TextIs(const void* v, hxk_uint32 len, const char* word) {
  size_t n = std::strlen(word);
  if (len < n || std::memcmp(v, word, n) != 0) return false;
  return len == n || static_cast<const char*>(v)[n] == '\0';
}

HXK_ReturnStatus KCP_GnsPropActivate(hxk_Portset* ps, KCPPortsetData* data) {
  HXK_ReturnStatus st =
      hxk_GNSClientPortsetRegister(&data->enableProp, hxk_PortsetName(ps), kEnableProp, &kcpPortsetPropOznOpaqueOps, 0);
  if (st != HXK_OK) {
    data->enableProp = nullptr;
    KCP_ERR(st, "Failed to register property: %s for %s : %s", kEnableProp, hxk_PortsetName(ps), hxk_StatusToString(st));
  }
  return st;
}

void KCP_GnsPropDeactivate(hxk_Portset* ps, KCPPortsetData* data) {
  if (data->enableProp == nullptr) return;
  HXK_ReturnStatus st = hxk_GNSClientPortsetUnregister(data->enableProp);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to unregister property: %s for %s : %s", kEnableProp, hxk_PortsetName(ps),
            hxk_StatusToString(st));
    return;
  }
  data->enableProp = nullptr;
}

HXK_ReturnStatus KCPVSwitchActivate(hxk_Portset* ps) {
  hxk_uint64 v = 0;
  if (ozn_PortsetVolatileDataGet(ps, kPortsetSlot, &v) == HXK_OK) {
    KCP_ERR(HXK_EXISTS, "KCP portset data is already registered for %s : %s", hxk_PortsetName(ps),
            hxk_StatusToString(HXK_EXISTS));
    return HXK_OK;
  }
  auto* data = static_cast<KCPPortsetData*>(KCP_Alloc(sizeof(KCPPortsetData)));
  if (data == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = KCP_ContainerPropActivate(ps, data);
  if (st == HXK_OK) {
    st = KCP_NATPropActivate(ps, data);
    if (st == HXK_OK) {
      st = KCP_GnsPropActivate(ps, data);
      if (st == HXK_OK) {
        st = ozn_PortsetVolatileDataSet(ps, kPortsetSlot, reinterpret_cast<hxk_uint64>(data));
        if (st == HXK_OK) {
          GlobalLock();
          attached.Prepend(data);
          GlobalUnlock();
          return HXK_OK;
        }
        KCP_GnsPropDeactivate(ps, data);
      }
      KCP_NATPropDeactivate(ps, data);
    }
    KCP_ContainerPropDeactivate(ps, data);
  }
  KCP_Free(data);
  return st;
}

HXK_ReturnStatus KCPVSwitchDeactivate(hxk_Portset* ps) {
  hxk_uint64 v = 0;
  if (ozn_PortsetVolatileDataGet(ps, kPortsetSlot, &v) != HXK_OK || v == 0) {
    KCP_LOG(3, "KCP portset data is already unregistered for %s", hxk_PortsetName(ps));
    return HXK_OK;
  }
  auto* data = reinterpret_cast<KCPPortsetData*>(v);
  KCP_GnsPropDeactivate(ps, data);
  KCP_NATPropDeactivate(ps, data);
  KCP_ContainerPropDeactivate(ps, data);
  HXK_ReturnStatus st = ozn_PortsetVolatileDataUnset(ps, kPortsetSlot);
  if (st != HXK_OK) {
    KCP_ERR(st, "KCP fails to unset portset data for %s : %s", hxk_PortsetName(ps), hxk_StatusToString(st));
    return st;
  }
  GlobalLock();
  attached.Remove(data);
  GlobalUnlock();
  KCP_Free(data);
  return HXK_OK;
}

// The records of switches that went without a deactivate event (their
// portset is gone, so only the handles are left to release).
void ReleaseDetachedRecords() {
  GlobalLock();
  KCPPortsetData* data = attached.head;
  attached.head = attached.tail = nullptr;
  GlobalUnlock();
  while (data != nullptr) {
    KCPPortsetData* next = data->next;
    KCP_INFO("Releasing the record of a switch destroyed while attached");
    if (data->enableProp) hxk_GNSClientPortsetUnregister(data->enableProp);
    if (data->natProp) hxk_GNSClientPortUnregister(data->natProp);
    if (data->containerProp) hxk_GNSClientPortUnregister(data->containerProp);
    KCP_Free(data);
    data = next;
  }
}

bool IsVswitchClass(hxk_Portset* ps, bool activate) {
  char cls[128] = {};
  HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls);
  if (st != HXK_OK) {
    KCP_LOG(5, activate ? "Skipping GNS Prop registration for ps %s: %s" : "Skipping GNS Prop unregistration for ps %s: %s",
            hxk_PortsetName(ps), hxk_StatusToString(st));
    return false;
  }
  if (std::strcmp(cls, "vswitch") != 0) {
    KCP_LOG(5, activate ? "Skipping GNS prop registration for portset class %s"
                        : "Skipping GNS prop unregistration for portset class %s",
            cls);
    return false;
  }
  return true;
}

HXK_ReturnStatus KCPVSwitchActivateCB(hxk_Portset* ps, void*) {
  return IsVswitchClass(ps, true) ? KCPVSwitchActivate(ps) : HXK_ReturnStatus(HXK_OK);
}

HXK_ReturnStatus KCPVSwitchDeactivateCB(hxk_Portset* ps, void*) {
  return IsVswitchClass(ps, false) ? KCPVSwitchDeactivate(ps) : HXK_ReturnStatus(HXK_OK);
}

void KCPVSwitchActivateEventCB(hxk_Portset*, void* eventData, void*) {
  auto* ps = static_cast<hxk_Portset*>(eventData);
  if (ps == nullptr) {
    KCP_ERR(HXK_BAD_PARAM, "Invalid Portset handle in KCPVSwitchActivateEventCB : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  KCP_LOG(3, "Receive VSwitch Activate Event for Portset %s", hxk_PortsetName(ps));
  KCPVSwitchActivate(ps);
}

void KCPVSwitchDeactivateEventCB(hxk_Portset*, void* eventData, void*) {
  auto* ps = static_cast<hxk_Portset*>(eventData);
  if (ps == nullptr) {
    KCP_ERR(HXK_BAD_PARAM, "Invalid Portset handle in KCPVSwitchDeactivateEventCB : %s",
            hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  KCP_LOG(3, "Receive VSwitch Deactivate Event for Portset %s", hxk_PortsetName(ps));
  KCPVSwitchDeactivate(ps);
}

HXK_ReturnStatus KCP_SubscribePortStateChange(hxk_Portset* ps) {
  GlobalLock();
  if (KCPGetPortsetByPortsetName(hxk_PortsetName(ps)) != nullptr) {
    GlobalUnlock();
    return HXK_EXISTS;
  }
  auto* rec = static_cast<KCPPortset*>(KCP_Alloc(sizeof(KCPPortset)));
  if (rec == nullptr) {
    GlobalUnlock();
    KCP_ERR(HXK_NO_MEMORY, "Failed to allocate memory for new portset link");
    return HXK_NO_MEMORY;
  }
  CopyText(rec->name, hxk_PortsetName(ps), sizeof rec->name);
  HXK_ReturnStatus st = hxk_PortsetLookupGNSID(ps, rec->gnsId, sizeof rec->gnsId);
  if (st != HXK_OK) {
    GlobalUnlock();
    KCP_ERR(st, "Failed to get zvPortID for portset: %s, status: %u", rec->name, st);
    KCP_Free(rec);
    return st;
  }
  st = hxk_NetEventPortsetEventSubscribe(ps, HXK_PORTSET_EVENT_PORT_STATE_CHANGE, KCPPortStateUpdateCB, nullptr,
                                         &rec->portStateSub);
  if (st != HXK_OK) {
    GlobalUnlock();
    KCP_ERR(st, "Failed to subscribe port state message : %s", hxk_StatusToString(st));
    KCP_Free(rec);
    return st;
  }
  psList.Prepend(rec);
  KCP_INFO("Subscribe port state control message on portset %s", rec->name);
  for (KCPPortsetProp* p = kcpPSPropList.head; p; p = p->next)
    KCP_SetPSPropAsyncCall(rec->name, p->name, p->value, p->len, 1);
  GlobalUnlock();
  return HXK_OK;
}

HXK_ReturnStatus KCP_UnsubscribePortStateChange(hxk_Portset* ps) {
  GlobalLock();
  KCPPortset* prev = nullptr;
  KCPPortset* rec = psList.head;
  for (; rec; prev = rec, rec = rec->next)
    if (std::strncmp(rec->name, hxk_PortsetName(ps), KCP_PORTSET_NAME_LEN) == 0) break;
  if (rec == nullptr) {
    GlobalUnlock();
    return HXK_OK;
  }
  psList.Unlink(prev, rec);
  GlobalUnlock();
  // Outside the lock: the unsubscription waits for a running handler, which
  // takes the lock.
  if (rec->portStateSub) {
    HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(rec->portStateSub);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to unsubscribe port state message : %s", hxk_StatusToString(st));
      GlobalLock();
      psList.Prepend(rec);
      GlobalUnlock();
      return st;
    }
  }
  KCP_INFO("Unsubscribe portset control message on portset %s", rec->name);
  KCP_Free(rec);
  return HXK_OK;
}

HXK_ReturnStatus KCPPortsetPropSetOznOpaque(hxk_Portset* ps, const char*, const void* value, uint32_t len) {
  if (value != nullptr && TextIs(value, len, "true")) {
    HXK_ReturnStatus st = KCP_SubscribePortStateChange(ps);
    if (st == HXK_EXISTS) {
      KCP_LOG(5, "KCP is already enabled on this portset %s", hxk_PortsetName(ps));
      return HXK_OK;
    }
    if (st != HXK_OK) return st;
    if ((st = KCP_PortStateUpdate(ps)) != HXK_OK)
      KCP_ERR(st, "Failed to send updates on the connected ports : %s", hxk_StatusToString(st));
    return HXK_OK;
  }
  if (value != nullptr && TextIs(value, len, "false")) return KCP_UnsubscribePortStateChange(ps);
  KCP_ERR(HXK_BAD_PARAM, "Incorrect opaque MARROW value: %.*s", static_cast<int>(value ? len : 0),
          value ? static_cast<const char*>(value) : "");
  return HXK_BAD_PARAM;
}

HXK_ReturnStatus KCPPortsetPropClearOznOpaque(hxk_Portset* ps, const char*) {
  return KCP_UnsubscribePortStateChange(ps);
}

HXK_ReturnStatus KCPPortStateCollectCB(hxk_Portset* ps, hxk_PortID port, void*) {
  KCP_LOG(5, "Collecting information for port:%u", port);
  hxk_Bool connected = 0;
  HXK_ReturnStatus st = hxk_PortFlagIsSet(port, HXK_PORT_FLAG_CONNECTED, &connected);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to check port connected flag for port:%u : %s", port, hxk_StatusToString(st));
    return HXK_OK;
  }
  if (!connected) return HXK_OK;
  hxk_uint32 type = 0;
  if ((st = hxk_PortGetClientType(port, &type)) != HXK_OK) {
    KCP_ERR(st, "Failed to get clientType for port:%u : %s", port, hxk_StatusToString(st));
    return HXK_OK;
  }
  char zv[KCP_ID_LEN + 1] = {};
  if ((st = hxk_PortLookupGNSPortID(port, zv, sizeof zv)) != HXK_OK) {
    KCP_LOG(10, "Failed to get zvPortID for port:%u, status: %s", port, hxk_StatusToString(st));
    return HXK_OK;
  }
  char gns[KCP_GNS_ID_LEN + 1] = {};
  if ((st = hxk_PortsetLookupGNSID(ps, gns, sizeof gns)) != HXK_OK) {
    KCP_ERR(st, "Failed to get MARROW UUID for port:%u : %s", port, hxk_StatusToString(st));
    return HXK_OK;
  }
  KCPPortStateUpdateHandler(port, type, zv, gns, true, 1, 1, true);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus KCP_PortStateUpdate(hxk_Portset* ps) { return hxk_PortsetForAllPorts(ps, KCPPortStateCollectCB, nullptr); }

HXK_ReturnStatus KCP_RegisterVSwitchEvent() {
  HXK_ReturnStatus st;
  if (!isLiveUpgrade && (st = hxk_PortsetForAllPortsets(2, KCPVSwitchActivateCB, nullptr)) != HXK_OK) {
    KCP_ERR(st, "Failed to register CBs for active portsets : %s", hxk_StatusToString(st));
    return st;
  }
  char name[64];
  std::snprintf(name, sizeof name, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, name, KCPVSwitchActivateEventCB, nullptr,
                                              &kcpVSwitchActivateEventHandle)) != HXK_OK) {
    kcpVSwitchActivateEventHandle = nullptr;
    KCP_ERR(st, "Failed to subscribe to vswitch activate event : %s", hxk_StatusToString(st));
    KCP_UnregisterVSwitchEvent();
    return st;
  }
  std::snprintf(name, sizeof name, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, name, KCPVSwitchDeactivateEventCB, nullptr,
                                              &kcpVSwitchDeactivateEventHandle)) != HXK_OK) {
    kcpVSwitchDeactivateEventHandle = nullptr;
    KCP_ERR(st, "Failed to subscribe to vswitch deactivate event : %s", hxk_StatusToString(st));
    KCP_UnregisterVSwitchEvent();
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus KCP_UnregisterVSwitchEvent() {
  if (kcpVSwitchActivateEventHandle) hxk_NetEventPortsetEventUnsubscribe(kcpVSwitchActivateEventHandle);
  if (kcpVSwitchDeactivateEventHandle) hxk_NetEventPortsetEventUnsubscribe(kcpVSwitchDeactivateEventHandle);
  kcpVSwitchActivateEventHandle = kcpVSwitchDeactivateEventHandle = nullptr;
  HXK_ReturnStatus st = hxk_PortsetForAllPortsets(2, KCPVSwitchDeactivateCB, nullptr);
  ReleaseDetachedRecords();
  return st;
}

}  // namespace ozn::kcp
