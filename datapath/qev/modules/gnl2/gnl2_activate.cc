// Start and stop of the object and timer machinery, and the VXLAN UDP port
// the module encapsulates to and recognises.
#include <arpa/inet.h>

#include "gnl2_bfd.h"
#include "gnl2_int.h"
#include "hxk/event.h"
#include "hxk/util.h"

// Activation builds up in order, from the empty instance list and default port to the deferred
// calls, the portset callback, the VNI event and the BFD config cache. A failure after the
// deferred calls are registered runs the whole deactivation, which uses the handle and the flag
// kept here to tell how far activation got.
uint16_t vxlanUDPPortNBO = 0;

namespace {

constexpr uint64_t kPortsetEventMask = 0x4000000000000ull;
constexpr const char* kVniChangeEvent = "portset.vni.change";
hxk_PortsetMessageHandle gnl2PortsetMessage = nullptr;
bool gnl2VniEventRegistered = false;

}  // namespace

void GNL2_VxlanUDPPortChange(uint16_t portNBO) {
  // Zero leaves the port in force unchanged. The value is in network byte order, as htons(4789) at
  // activation.
  if (portNBO == 0) return;
  vxlanUDPPortNBO = portNBO;
  hxk_VXLANConfiguredPortSetPrimary(portNBO);
}

HXK_ReturnStatus GNL2_MainActivate() {
  gnl2InstanceList.next = gnl2InstanceList.prev = &gnl2InstanceList;
  gnl2MTEPRandSeed = hxk_GetRandSeed();
  GNL2_VxlanUDPPortChange(htons(4789));
  HXK_ReturnStatus st = GNL2_RegisterDeferredCalls();
  if (st != HXK_OK) return st;
  st = hxk_PortsetRegisterMessageCB(nullptr, nullptr, kPortsetEventMask, GNL2PortsetEventCB, &gnl2PortsetMessage);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to register portset event");
    gnl2PortsetMessage = nullptr;
    GNL2_MainDeactivate();
    return st;
  }
  st = hxk_NetEventRegister(kVniChangeEvent);
  if (st != HXK_OK && st != HXK_EXISTS) {
    GNL2_ALWAYS_ERR(st, "Failed to register netevent: %s", kVniChangeEvent);
    GNL2_MainDeactivate();
    return st;
  }
  // An event that already existed is accepted but leaves the flag false, so deactivation does not
  // unregister what this activation did not register.
  gnl2VniEventRegistered = st == HXK_OK;
  if ((st = GNL2_BFDCreateConfigCache()) != HXK_OK) {
    GNL2_MainDeactivate();
    return st;
  }
  return HXK_OK;
}

void GNL2_MainDeactivate() {
  GNL2_BFDCleanupConfigCache();
  if (gnl2VniEventRegistered) hxk_NetEventUnregister(kVniChangeEvent);
  gnl2VniEventRegistered = false;
  if (gnl2PortsetMessage != nullptr) hxk_PortsetUnregisterMessageCB(gnl2PortsetMessage);
  gnl2PortsetMessage = nullptr;
  GNL2_UnregisterDeferredCalls();
}

