// The overlay's clients of the switch properties: on every "vswitch"
// portset the keys that enable the overlay, set its UDP port and bind ports
// to logical networks.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gnl2_int.h"
#include "hxk/event.h"
#include "hxk/portset_class.h"

uint8_t gnl2DrArpEnabled = 1;

namespace {

constexpr const char* kKeyNetworkID = "com.talvor.net.vxlan.id";
constexpr const char* kKeyHxknic = "com.talvor.ozn.vxlan.hxknic";
constexpr const char* kKeyMcastIP = "com.talvor.net.vxlan.mcastip";
constexpr uint32_t kMaxHxknicLabel = 4294115327u;
constexpr const char* kKeyUdpPort = "com.talvor.ozn.vxlan.udpport";
constexpr const char* kKeyEnabled = "com.talvor.ozn.gnl2.enabled";
constexpr const char* kKeyDrArp = "com.talvor.ozn.drarp.enabled";
constexpr const char* kKeyFloodPool = "com.talvor.ozn.gnl2.floodRateLimitResPool";
constexpr const char* kKeyTrunk = "com.talvor.net.vxlan.trunk";
constexpr const char* kKeyUdpHash = "com.talvor.port.extraConfig.gnl2.udpPortsInHash";
constexpr const char* kKeyStatus = "com.talvor.common.opaqueMarrow.status.component.gnl2";
constexpr const char* kKeyLCPSync = "com.talvor.common.opaqueMarrow.status.component.lcp.gnl2SyncStatus";

GNL2_Lock gnl2GnsClientLock = OZN_INVALID_LOCK;
GNL2_Lock gnl2MarrowLock = OZN_INVALID_LOCK;  // innermost: callers may hold any overlay lock
constexpr hxk_LockRank kRankMarrow = 20;
GNL2GnsClientHandles* gnl2GnsClientHandlesList = nullptr;
hxk_NetEventHandle gnl2VswitchActivateEventHandle = nullptr, gnl2VswitchDeactivateEventHandle = nullptr;
char gnl2ActivateEvent[64], gnl2DeactivateEvent[64];

bool IsText(const void* value, uint32_t len, const char* text) {
  size_t n = std::strlen(text);
  const char* v = static_cast<const char*>(value);
  // The store keeps a text with its terminator; both forms are the text.
  return value != nullptr && (len == n || (len == n + 1 && v[n] == '\0')) && std::memcmp(v, text, n) == 0;
}

HXK_ReturnStatus PortsetPropEnable(hxk_Portset* ps) {
  const char* name = hxk_PortsetName(ps);
  GNL2_Instance* in = GNL2_GetInstanceByName(name, 0);
  // An instance a live upgrade restored waits, inactive, for this.
  if (in != nullptr && in->active) {
    GNL2_ALWAYS("GNL2 already enabled on ps %s", name);
    GNL2_UnrefInstance(in);
    return HXK_OK;
  }
  HXK_ReturnStatus st = HXK_OK;
  if (in != nullptr) {
    GNL2_UnrefInstance(in);
  } else if ((st = GNL2_CreateInstance(ps, &in)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create gnl2 instance");
    return st;
  }
  GNL2_InstanceLockExcl(in);
  in->active = 1;
  st = GNL2_IOCRegister(ps, in);
  GNL2_InstanceUnlockExcl(in);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "[switch:%s] Failed to register IOChains", in->psName);
    GNL2_DestroyInstance(ps, in);
  }
  return st;
}

HXK_ReturnStatus GNL2PortsetPropSet(hxk_Portset* ps, const char* key, const void* value, uint32_t len) {
  if (std::strcmp(key, kKeyUdpPort) == 0) {
    uint32_t port;
    if (len == 4) {
      std::memcpy(&port, value, 4);
    } else if (len == 2) {
      uint16_t p16;
      std::memcpy(&p16, value, 2);
      port = p16;
    } else {
      GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Incorrect data length for portset property[%s]", key);
      return HXK_BAD_PARAM;
    }
    if (port == 0 || port > 65535) {
      GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Invalid UDP port property[%x]", port);
      return HXK_BAD_PARAM;
    }
    GNL2_VxlanUDPPortChange(htons(static_cast<uint16_t>(port)));
    return HXK_OK;
  }
  if (std::strcmp(key, kKeyEnabled) == 0) {
    if (IsText(value, len, "true")) return PortsetPropEnable(ps);
    if (IsText(value, len, "false")) return GNL2PortsetPropDisable(ps);
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Incorrect value for portset property[%s], only true or false supported", key);
    return HXK_BAD_PARAM;
  }
  if (std::strcmp(key, kKeyFloodPool) == 0) {
    char name[128] = {};
    std::memcpy(name, value, std::min<uint32_t>(len, sizeof name - 1));
    return GNL2_FloodRateLimitConfig(ps, name);
  }
  if (std::strcmp(key, kKeyDrArp) == 0) {
    if (IsText(value, len, "true")) gnl2DrArpEnabled = 1;
    else if (IsText(value, len, "false")) gnl2DrArpEnabled = 0;
    return HXK_NOT_SUPPORTED;
  }
  return HXK_NOT_SUPPORTED;
}

HXK_ReturnStatus GNL2PortsetPropClear(hxk_Portset* ps, const char* key) {
  if (std::strcmp(key, kKeyEnabled) == 0) return GNL2PortsetPropDisable(ps);
  if (std::strcmp(key, kKeyFloodPool) == 0) return GNL2_FloodRateLimitConfig(ps, "");
  if (std::strcmp(key, kKeyDrArp) == 0) gnl2DrArpEnabled = 0;
  return HXK_OK;
}

HXK_ReturnStatus HxknicPropSet(hxk_Portset* ps, hxk_PortID port, const void* value, uint32_t len) {
  if (len != 4) {
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Incorrect data length for port property[%s]", kKeyHxknic);
    return HXK_BAD_PARAM;
  }
  uint32_t be;
  std::memcpy(&be, value, 4);
  uint32_t label = ntohl(be);
  if (label > kMaxHxknicLabel) {
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Label value [%u] is outside range [%u..%u]", label, 0u, kMaxHxknicLabel);
    return HXK_BAD_PARAM;
  }
  GNL2_LOG(5, "Set GNL2 hxknic port[%u] label[%u]", port, label);
  HXK_ReturnStatus st = GNL2_CreateHxknic(ps, port, label);
  if (st == HXK_OK) return st;
  GNL2_ALWAYS_ERR(st, "Failed to create VXLAN IP hxknic on port[0x%x] of GNS[%s]", port, hxk_PortsetName(ps));
  hxk_GNSEventEx ev{};
  if (st == HXK_WOULD_BLOCK) {
    hxk_Strlcpy(ev.name, "com.talvor.vxlan.instance.notexist", sizeof ev.name);
    HXK_ReturnStatus pst = hxk_GNSEventExPost(ps, &ev);
    if (pst != HXK_OK)
      GNL2_ALWAYS_ERR(pst, "Failed to report event: %s on portset: %s", ev.name, hxk_PortsetName(ps));
    return st;
  }
  if (st == HXK_EXISTS || st == HXK_EALREADY) return st;
  hxk_Strlcpy(ev.name, "com.talvor.vxlan.hxknic.initfail", sizeof ev.name);
  HXK_ReturnStatus pst = hxk_GNSPortEventExPost(port, &ev);
  if (pst != HXK_OK) GNL2_ALWAYS_ERR(pst, "Failed to report event: %s with arguments: portID[0x%x]", ev.name, port);
  return st;
}

HXK_ReturnStatus McastIPPropSet(hxk_Portset* ps, hxk_PortID port, const void* value, uint32_t len) {
  if (len != 4) {
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Incorrect data length for port property[%s]", kKeyMcastIP);
    return HXK_BAD_PARAM;
  }
  uint32_t ip;
  std::memcpy(&ip, value, 4);
  const uint8_t* b = GNL2_IPBytes(ip);
  // 0.0.0.1 and 0.0.0.2 mark replication by the sender instead of a group.
  bool marker = b[0] == 0 && b[1] == 0 && b[2] == 0 && (b[3] == 1 || b[3] == 2);
  if (!GNL2_IsMulticastIP(ip) && !marker) {
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Invalid multicast address[%u.%u.%u.%u] for port property[%s]", b[0], b[1], b[2],
                    b[3], kKeyMcastIP);
    return HXK_BAD_PARAM;
  }
  HXK_ReturnStatus st = GNL2_SetPortMcastIP(ps, port, ip);
  if (st != HXK_OK)
    GNL2_ALWAYS_ERR(st, "Failed to set multicast IP property for port[0x%x] on GNS[%s]", port, hxk_PortsetName(ps));
  return st;
}

HXK_ReturnStatus GNL2PortPropSet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  if (std::strcmp(key, kKeyHxknic) == 0) return HxknicPropSet(ps, port, value, len);
  if (std::strcmp(key, kKeyMcastIP) == 0) return McastIPPropSet(ps, port, value, len);
  if (std::strcmp(key, kKeyTrunk) == 0) {
    GNL2_LOG(5, "Set GNL2 trunk port[%u]", port);
    return OZNL2_PortEnableTrunking(ps, port, 0);
  }
  if (std::strcmp(key, kKeyUdpHash) == 0) {
    GNL2_LOG(5, "Set UDP Ports based Hash on port[%u]", port);
    return GNL2_SetPortUDPPortsBasedHash(ps, port);
  }
  if (std::strcmp(key, kKeyNetworkID) != 0) {
    GNL2_ALWAYS_ERR(HXK_FAILURE, "Set unknown port property[%s]", key);
    return HXK_FAILURE;
  }
  if (len != 4) {
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Incorrect data length for port property[%s]", key);
    return HXK_BAD_PARAM;
  }
  uint32_t id = ntohl(*static_cast<const uint32_t*>(value));
  if (id == 0) {
    GNL2_ClearPortGNL2ID(ps, port, true);
    return HXK_OK;
  }
  if (!GNL2_IsValidNetworkID(id)) {
    GNL2_ALWAYS_ERR(HXK_BAD_PARAM, "Invalid network ID[%u]", id);
    return HXK_BAD_PARAM;
  }
  GNL2_LOG(3, "Set port network ID [%u]", id);
  HXK_ReturnStatus st = GNL2_SetPortGNL2ID(ps, port, id);
  if (st == HXK_OK || GNL2_IsInternalNetworkID(id)) return st;
  GNL2_ALWAYS_ERR(st, "Failed to create VXLAN port[0x%x] on GNS[%s]", port, hxk_PortsetName(ps));
  hxk_GNSEventEx ev{};
  if (st == HXK_EXISTS) return st;
  if (st == HXK_WOULD_BLOCK) {
    hxk_Strlcpy(ev.name, "com.talvor.vxlan.instance.notexist", sizeof ev.name);
    HXK_ReturnStatus pst = hxk_GNSEventExPost(ps, &ev);
    if (pst != HXK_OK)
      GNL2_ALWAYS_ERR(pst, "Failed to report event: %s on portset: %s", ev.name, hxk_PortsetName(ps));
    return st;
  }
  hxk_Strlcpy(ev.name, "com.talvor.vxlan.port.initfail", sizeof ev.name);
  hxk_Strlcpy(ev.args[0].name, "vxlanID", sizeof ev.args[0].name);
  std::snprintf(ev.args[0].value, sizeof ev.args[0].value, "%.8u", id);
  ev.numArgs = 1;
  HXK_ReturnStatus pst = hxk_GNSPortEventExPost(port, &ev);
  if (pst != HXK_OK)
    GNL2_ALWAYS_ERR(pst, "Failed to report event: %s with arguments: portID[%u], gnl2ID[%u]", ev.name, port, id);
  return st;
}

void GNL2PortPropClear(hxk_Portset* ps, hxk_PortID port, const char* key) {
  if (std::strcmp(key, kKeyNetworkID) == 0) GNL2_ClearPortGNL2ID(ps, port, false);
  else if (std::strcmp(key, kKeyHxknic) == 0) GNL2_DestroyHxknic(ps, port);
  else if (std::strcmp(key, kKeyMcastIP) == 0) GNL2_ClearPortMcastIP(ps, port);
  else if (std::strcmp(key, kKeyUdpHash) == 0) GNL2_ClearPortUDPPortsBasedHash(ps, port);
  else if (std::strcmp(key, kKeyTrunk) == 0) {
    OZNL2_PortClearNetworkRefs(ps, port);
    OZNL2_PortDisableTrunking(ps, port);
  }
}

const hxk_GNSPortsetPropOps gnl2PortsetConfOps = {GNL2PortsetPropSet, nullptr, GNL2PortsetPropClear};
const hxk_GNSPortPropOps gnl2PortConfOps = {GNL2PortPropSet, nullptr, nullptr, GNL2PortPropClear};

GNL2GnsClientHandles* HandlesOf(const char* psName) {
  for (GNL2GnsClientHandles* h = gnl2GnsClientHandlesList; h; h = h->next)
    if (std::strncmp(h->psName, psName, sizeof h->psName) == 0) return h;
  return nullptr;
}

void PropUnregister(GNL2GnsClientHandles* h) {
  GNL2_ValtryDeactivate(h);
  GNL2_TrafficMarkDeactivate(h);
  GNL2_LOG(3, "Unregistering GNS Prop CBs for ps %s", h->psName);
  for (hxk_GNSClient* c : {&h->networkID, &h->mcastIP, &h->hxknic, &h->trunk, &h->udpPortsHash}) {
    if (*c) hxk_GNSClientPortUnregister(*c);
    *c = nullptr;
  }
  for (hxk_GNSClient* c : {&h->udpPort, &h->enabled, &h->drArp, &h->floodRateLimit}) {
    if (*c) hxk_GNSClientPortsetUnregister(*c);
    *c = nullptr;
  }
}

HXK_ReturnStatus PropRegister(const char* psName, GNL2GnsClientHandles* h) {
  GNL2_LOG(3, "Registering GNS Prop CBs for ps %s", psName);
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(&h->networkID, psName, kKeyNetworkID, &gnl2PortConfOps);
  if (st != HXK_OK) {
    h->networkID = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to register %s callback, ps %s", kKeyNetworkID, psName);
    return st;
  }
  for (auto [slot, key] : {std::pair{&h->mcastIP, kKeyMcastIP}, std::pair{&h->hxknic, kKeyHxknic},
                           std::pair{&h->trunk, kKeyTrunk}, std::pair{&h->udpPortsHash, kKeyUdpHash}}) {
    if ((st = hxk_GNSClientPortRegister(slot, psName, key, &gnl2PortConfOps)) != HXK_OK) {
      *slot = nullptr;
      GNL2_ALWAYS_ERR(st, "Failed to register %s callback, ps %s", key, psName);
      return st;
    }
  }
  struct Row {
    hxk_GNSClient* slot;
    const char* key;
  } rows[] = {{&h->udpPort, kKeyUdpPort},
              {&h->enabled, kKeyEnabled},
              {&h->drArp, kKeyDrArp},
              {&h->floodRateLimit, kKeyFloodPool}};
  for (const Row& r : rows) {
    if ((st = hxk_GNSClientPortsetRegister(r.slot, psName, r.key, &gnl2PortsetConfOps, 0)) != HXK_OK) {
      *r.slot = nullptr;
      GNL2_ALWAYS_ERR(st, "Failed to register %s callback, ps %s", r.key, psName);
      return st;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus RegisterCB(hxk_Portset* ps, void*) {
  char cls[128] = {};
  HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls);
  if (st != HXK_OK) {
    GNL2_LOG(3, "Skipping GNS Prop registration for ps %s: %s", hxk_PortsetName(ps), hxk_StatusToString(st));
    return HXK_OK;
  }
  if (std::strncmp(cls, "vswitch", sizeof cls) != 0) {
    GNL2_LOG(3, "Skipping GNS prop registration for portset class %s", cls);
    return HXK_OK;
  }
  st = GNL2GnsRegisterClients(hxk_PortsetName(ps));
  if (st == HXK_EXISTS) return HXK_OK;
  return st;
}

HXK_ReturnStatus UnregisterCB(hxk_Portset* ps, void*) {
  GNL2GnsUnregisterClients(hxk_PortsetName(ps));
  return HXK_OK;
}

void ActivateCB(hxk_Portset* ps, void*, void*) {
  HXK_ReturnStatus st = GNL2GnsRegisterClients(hxk_PortsetName(ps));
  if (st != HXK_OK && st != HXK_EXISTS)
    GNL2_ALWAYS_ERR(st, "Failed to register CBs for GNS Props, ps %s", hxk_PortsetName(ps));
}

void DeactivateCB(hxk_Portset* ps, void*, void*) { GNL2GnsUnregisterClients(hxk_PortsetName(ps)); }

}  // namespace

HXK_ReturnStatus GNL2PortsetPropDisable(hxk_Portset* ps) {
  GNL2_Instance* in = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (in == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NOT_FOUND, "Failed to retreive the gnl2 instance for portset %s , status = %s",
                    hxk_PortsetName(ps), hxk_StatusToString(HXK_NOT_FOUND));
    return HXK_NOT_FOUND;
  }
  GNL2_ForceCleanupInstance(in);
  HXK_ReturnStatus st = GNL2_DestroyInstance(ps, in);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "[switch:%s] Could not destroy the instance", in->psName);
    GNL2_UnrefInstance(in);
    return st;
  }
  HXK_ReturnStatus ist = GNL2_IOCUnregister(ps, in);
  if (ist != HXK_OK) GNL2_ALWAYS_ERR(ist, "[switch:%s] Coult not unregister iochains", in->psName);
  GNL2_UnrefInstance(in);
  return HXK_OK;
}

HXK_ReturnStatus GNL2GnsRegisterClients(const char* psName) {
  hxk_SpinlockLock(GNL2_L(gnl2GnsClientLock));
  if (HandlesOf(psName) != nullptr) {
    hxk_SpinlockUnlock(GNL2_L(gnl2GnsClientLock));
    GNL2_LOG(3, "Clients already registered for ps %s", psName);
    return HXK_EXISTS;
  }
  auto* h = GNL2_New<GNL2GnsClientHandles>();
  if (h == nullptr) {
    hxk_SpinlockUnlock(GNL2_L(gnl2GnsClientLock));
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "Failed to allocate GNS client handles");
    return HXK_NO_MEMORY;
  }
  hxk_Strlcpy(h->psName, psName, sizeof h->psName);
  HXK_ReturnStatus st = PropRegister(psName, h);
  if (st == HXK_OK) st = GNL2_TrafficMarkActivate(psName, h);
  if (st == HXK_OK) st = GNL2_ValtryActivate(psName, h);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to register GNS Props CBs for ps %s", psName);
    PropUnregister(h);
    GNL2_Free(h);
  } else {
    h->next = gnl2GnsClientHandlesList;
    if (h->next) h->next->prev = h;
    gnl2GnsClientHandlesList = h;
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2GnsClientLock));
  return st;
}

HXK_ReturnStatus GNL2GnsUnregisterClients(const char* psName) {
  hxk_SpinlockLock(GNL2_L(gnl2GnsClientLock));
  GNL2GnsClientHandles* h = HandlesOf(psName);
  if (h == nullptr) {
    hxk_SpinlockUnlock(GNL2_L(gnl2GnsClientLock));
    GNL2_LOG(3, "Clients not registered for ps %s", psName);
    return HXK_OK;
  }
  PropUnregister(h);
  if (h->prev) h->prev->next = h->next;
  else gnl2GnsClientHandlesList = h->next;
  if (h->next) h->next->prev = h->prev;
  hxk_SpinlockUnlock(GNL2_L(gnl2GnsClientLock));
  GNL2_Free(h);
  return HXK_OK;
}

void GNL2_DropPendingStatus();

HXK_ReturnStatus GNL2_GnsClientActivate() {
  gnl2GnsClientHandlesList = nullptr;
  if (HXK_ReturnStatus made = GNL2_TrafficMarkRankInit(); made != HXK_OK) return made;
  HXK_ReturnStatus st = ozn_SpinlockCreate("gnl2_gns_client", GNL2_RANK_GNS_CLIENT, &gnl2ModLockProp, &gnl2GnsClientLock);
  if (st != HXK_OK) {
    gnl2GnsClientLock = OZN_INVALID_LOCK;
    GNL2_ALWAYS_ERR(st, "Failed to create gns client lock");
    return st;
  }
  if ((st = ozn_SpinlockCreate("gnl2_marrow", kRankMarrow, &gnl2ModLockProp, &gnl2MarrowLock)) != HXK_OK) {
    gnl2MarrowLock = OZN_INVALID_LOCK;
    GNL2_ALWAYS_ERR(st, "Failed to create MARROW status lock");
    return st;
  }
  std::snprintf(gnl2ActivateEvent, sizeof gnl2ActivateEvent, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
  std::snprintf(gnl2DeactivateEvent, sizeof gnl2DeactivateEvent, "com.talvor.ozn.vswitch.deactivate.%u",
                OZN_BUILD_NUMBER);
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, gnl2ActivateEvent, ActivateCB, nullptr,
                                              &gnl2VswitchActivateEventHandle)) != HXK_OK) {
    gnl2VswitchActivateEventHandle = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to subscribe to Portset Activate Event");
    return st;
  }
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, gnl2DeactivateEvent, DeactivateCB, nullptr,
                                              &gnl2VswitchDeactivateEventHandle)) != HXK_OK) {
    gnl2VswitchDeactivateEventHandle = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to subscribe to Portset Deactivate Event");
    return st;
  }
  if (isLiveUpgrade) return HXK_OK;
  if ((st = hxk_PortsetForAllPortsets(1, RegisterCB, nullptr)) != HXK_OK)
    GNL2_ALWAYS_ERR(st, "Failed to register CBs for GNS Props");
  return st;
}

void GNL2_GnsClientDeactivate() {
  GNL2_TrafficMarkRankCleanup();
  if (gnl2VswitchActivateEventHandle) hxk_NetEventPortsetEventUnsubscribe(gnl2VswitchActivateEventHandle);
  gnl2VswitchActivateEventHandle = nullptr;
  if (gnl2VswitchDeactivateEventHandle) hxk_NetEventPortsetEventUnsubscribe(gnl2VswitchDeactivateEventHandle);
  gnl2VswitchDeactivateEventHandle = nullptr;
  if (gnl2GnsClientLock == OZN_INVALID_LOCK) return;
  hxk_PortsetForAllPortsets(1, UnregisterCB, nullptr);
  // Clients of portsets gone meanwhile.
  while (gnl2GnsClientHandlesList) GNL2GnsUnregisterClients(gnl2GnsClientHandlesList->psName);
  ozn_SpinlockDestroy(&gnl2GnsClientLock);
  gnl2GnsClientLock = OZN_INVALID_LOCK;
  if (gnl2MarrowLock == OZN_INVALID_LOCK) return;
  GNL2_DropPendingStatus();
  ozn_SpinlockDestroy(&gnl2MarrowLock);
  gnl2MarrowLock = OZN_INVALID_LOCK;
}

// ---- the overlay's status, published as host properties of the switch ----
namespace {

struct GNL2MarrowStatusTask {
  GNL2MarrowStatusTask* next;  // in the pending list until it runs
  uint64_t tag;
  char psName[128];
  char key[128];
  uint8_t value;  // 0 clear, 1 "up", 2 "down"
};

// Tasks posted and not yet run: a cancelled task's record is freed by the
// one who cancelled it, since the helper drops it unrun.
GNL2MarrowStatusTask* gnl2PendingStatus = nullptr;

// gnl2MarrowLock held.
GNL2MarrowStatusTask* TakePending(uint64_t tag, GNL2MarrowStatusTask* only) {
  for (GNL2MarrowStatusTask** at = &gnl2PendingStatus; *at; at = &(*at)->next) {
    GNL2MarrowStatusTask* t = *at;
    if (t->tag != tag || (only != nullptr && t != only)) continue;
    *at = t->next;
    return t;
  }
  return nullptr;
}

void SetOpaqueMarrowStatusCB(void* arg) {
  auto* t = static_cast<GNL2MarrowStatusTask*>(arg);
  hxk_SpinlockLock(GNL2_L(gnl2MarrowLock));
  TakePending(t->tag, t);
  hxk_SpinlockUnlock(GNL2_L(gnl2MarrowLock));
  GNL2_Instance* in = GNL2_GetInstanceByName(t->psName, 0);
  if (in == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NOT_FOUND, "Set opaque MARROW status, fail to find GNL2 instance by portset %s", t->psName);
    GNL2_ReleaseMarrowStatus(t);
    return;
  }
  const uint8_t tag = GNL2_GetMarrowPropTag(t->key);
  const char* text = t->value == 1 ? "up" : t->value == 2 ? "down" : nullptr;
  if (t->value > 2) {
    GNL2_ALWAYS("Unknown opaque MARROW status property value %u", unsigned(t->value));
  } else if (tag == 1 && t->value == in->marrowStatus) {
    GNL2_LOG(5, "Opaque MARROW GNL2 status not change: %s", text ? text : "clear");
  } else {
    HXK_ReturnStatus st;
    if (text == nullptr) {
      GNL2_ALWAYS("Clear opaque MARROW status %s for portset %s", t->key, t->psName);
      if ((st = hxk_GNSHostPropClear(t->psName, t->key)) != HXK_OK)
        GNL2_ALWAYS_ERR(st, "Failed to clear opaque marrow status %s for portset %s", t->key, t->psName);
    } else {
      GNL2_ALWAYS("Set opaque MARROW status %s to %s for portset %s", t->key, text, t->psName);
      if ((st = hxk_GNSHostPropSet(t->psName, t->key, text, uint32_t(std::strlen(text) + 1))) != HXK_OK)
        GNL2_ALWAYS_ERR(st, "Failed to set opaque marrow status %s to %s for portset %s", t->key, text, t->psName);
    }
    if (st == HXK_OK) (tag == 2 ? in->lcpSyncStatus : in->marrowStatus) = t->value;
  }
  GNL2_UnrefInstance(in);
  GNL2_ReleaseMarrowStatus(t);
}

}  // namespace

uint8_t GNL2_GetMarrowPropTag(const char* key) {
  if (std::strcmp(key, kKeyStatus) == 0) return 1;
  if (std::strcmp(key, kKeyLCPSync) == 0) return 2;
  return 0;
}

// A burst of changes within the delay publishes only its last value: each
// task first cancels the one still pending for the same key.
void GNL2_IssueMarrowStatusHelperTask(GNL2_Instance* in, const char* key, uint8_t value) {
  auto* t = GNL2_New<GNL2MarrowStatusTask>();
  if (t == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "[switch:%s] Failed allocate memory for MARROW status", in->psName);
    return;
  }
  hxk_Strlcpy(t->psName, in->psName, sizeof t->psName);
  hxk_Strlcpy(t->key, key, sizeof t->key);
  t->value = value;
  const uint64_t tag = uint64_t(GNL2_GetMarrowPropTag(key)) << 32 | in->instanceID;
  t->tag = tag;
  hxk_SpinlockLock(GNL2_L(gnl2MarrowLock));
  uint32_t cancelled = 0;
  HXK_ReturnStatus st = ozn_HelperCancelTask(0, tag, &cancelled);
  if (st != HXK_OK)
    GNL2_ALWAYS_ERR(st, "[switch:%s] Failed cancel existing helper task to set MARROW status", in->psName);
  if (cancelled != 0) GNL2_ReleaseMarrowStatus(TakePending(tag, nullptr));
  ozn_HelperTask task{SetOpaqueMarrowStatusCB, reinterpret_cast<uint64_t>(t), value != 0 ? 100u : 0u, tag, 0};
  if ((st = ozn_HelperPostTask(0, &task)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "[switch:%s] Failed issue helper task to set MARROW status", in->psName);
    GNL2_ReleaseMarrowStatus(t);
  } else {
    t->next = gnl2PendingStatus;
    gnl2PendingStatus = t;
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2MarrowLock));
}

// Status tasks still waiting when the module goes would run its code after
// the unload: they are cancelled and their records freed.
void GNL2_DropPendingStatus() {
  if (gnl2MarrowLock == OZN_INVALID_LOCK) return;
  hxk_SpinlockLock(GNL2_L(gnl2MarrowLock));
  while (GNL2MarrowStatusTask* t = gnl2PendingStatus) {
    gnl2PendingStatus = t->next;
    uint32_t cancelled = 0;
    if (ozn_HelperCancelTask(0, t->tag, &cancelled) == HXK_OK && cancelled != 0) GNL2_ReleaseMarrowStatus(t);
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2MarrowLock));
}

void GNL2_SetGnl2MarrowStatus(GNL2_Instance* in, uint8_t status) { GNL2_IssueMarrowStatusHelperTask(in, kKeyStatus, status); }

void GNL2_SetLCPSyncStatus(GNL2_Instance* in, uint8_t status) {
  if (status != in->lcpSyncStatus) GNL2_IssueMarrowStatusHelperTask(in, kKeyLCPSync, status);
}
