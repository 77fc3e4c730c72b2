// The two port keys that mark guest and service-VM ports for service
// insertion: setting one installs the port's stages, clearing it removes
// them and the marker the installation left in the port's switch data.
// Only the key's presence counts, not its value.
#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_si_proxy.h"

namespace lumo {

namespace {

// A null handle means that the key is not registered. Both start null, and Unregister and
// LUMOGnsPropActivate keep to that rule.
hxk_GNSClient PelixExtraConfigSI, PelixExtraConfigSIsvm;

HXK_ReturnStatus OnSet(hxk_Portset*, hxk_PortID port, const char* key, const void*, uint32_t) {
  return LUMOPelixPortPropSet(nullptr, port, key);
}
// The callback returns nothing, so the status of the clearing is dropped here.
void OnClear(hxk_Portset*, hxk_PortID port, const char* key) { LUMOPelixPortPropClear(nullptr, port, key); }

// Set and clean-up; the store answers reads from its own values.
constexpr hxk_GNSPortPropOps LUMOPelixPortConfOps = {OnSet, nullptr, nullptr, OnClear};

void Unregister(hxk_GNSClient* client, const char* key) {
  // Lets deactivation run after a half-finished activation, or a second time, without touching a
  // key that is not registered.
  if (!*client) return;
  HXK_ReturnStatus st = hxk_GNSClientPortUnregister(*client);
  // Busy changes only the log line; the handle is forgotten in either case, so a later activation
  // registers afresh.
  if (st == HXK_BUSY) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Props: GNSClientPortUnregister returned error %d for property %s", int(st), key);
  } else {
    hxk_LogLevel(gLumo.log, 5, "Pelix Props: %s property Unregistered", key);
  }
  *client = nullptr;
}

}  // namespace

HXK_ReturnStatus LUMOGnsPropActivate() {
  const char* failed = kPelixKeyGvm;
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(&PelixExtraConfigSI, nullptr, kPelixKeyGvm, &LUMOPelixPortConfOps);
  if (st != HXK_OK) {
    // The handle must be null before the clean-up below, or Unregister would act on a registration
    // that never took place.
    PelixExtraConfigSI = nullptr;
  } else {
    failed = kPelixKeySvm;
    st = hxk_GNSClientPortRegister(&PelixExtraConfigSIsvm, nullptr, kPelixKeySvm, &LUMOPelixPortConfOps);
    if (st != HXK_OK) PelixExtraConfigSIsvm = nullptr;
  }
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Props: Failed to register %s callback", failed);
    // If the second key fails, this takes the first one back, so activation leaves either both
    // keys registered or neither.
    LUMOGnsPropDeactivate();
    return st;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Props: property registered");
  return HXK_OK;
}

void LUMOGnsPropDeactivate() {
  Unregister(&PelixExtraConfigSI, kPelixKeyGvm);
  Unregister(&PelixExtraConfigSIsvm, kPelixKeySvm);
}

HXK_ReturnStatus LUMOPelixPortPropSet(void*, uint32_t portID, const char* key) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Props: setting property %s for port 0x%x", key, portID);
  // The key decides only the flag: true installs the guest stages, false those of a service VM. An
  // unknown key installs nothing.
  if (strcmp(key, kPelixKeyGvm) == 0) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Props: si extraconfig received for gvm");
    return LUMOPelixIOChainInstall(portID, true);
  }
  if (strcmp(key, kPelixKeySvm) == 0) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Props: si extraconfig received for svm");
    return LUMOPelixIOChainInstall(portID, false);
  }
  return HXK_BAD_PARAM;
}

HXK_ReturnStatus LUMOPelixPortPropClear(void*, uint32_t portID, const char* key) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Props: clearing property %s for port 0x%x", key, portID);
  const char* marker = strcmp(key, kPelixKeyGvm) == 0   ? "com.talvor.ozn.spf.gvm"
                       : strcmp(key, kPelixKeySvm) == 0 ? "com.talvor.ozn.spf.svm"
                                                        : nullptr;
  if (!marker) return HXK_BAD_PARAM;
  // A failed removal is logged but does not stop the work, so the marker is still cleared.
  if (LUMOPelixIOChainRemove(portID) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Props: unable to remove IOChain for port 0x%x", portID);
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Props: clearing property %s for port 0x%x", marker, portID);
  uint32_t type = 0;
  HXK_ReturnStatus st = HXK_OK;
  // A port that is not enabled, or one whose client is a container, keeps its switch data
  // untouched, and the result is still HXK_OK.
  if (LUMOPelixPortIsEnabled(portID)) {
    st = hxk_PortGetClientType(portID, &type);
    if (st == HXK_OK && type != HXK_PORT_CLIENT_CONTAINER) st = hxk_GNSPortDataClear(portID, marker);
  }
  return st;
}

}  // namespace lumo
