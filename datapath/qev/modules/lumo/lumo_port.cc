// Ports and portsets of the module.
#include "lumo_port.h"

#include <cstring>

#include "hxk/gns.h"
#include "hxk/portset_class.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Wraps portset acquire and release for the module and looks up a port's MAC address and vif id.
// The lookups come in pairs: the _locked variant does the work and takes no portset itself, while
// the plain one runs it through WithPortset.
const char kVifIdKey[] = "com.talvor.port.extraConfig.vnic.external.id";

// Runs `locked` with the port's portset held.
template <class F>
HXK_ReturnStatus WithPortset(hxk_PortID port, int mode, int level, const char* failure, F locked) {
  // `failure` needs exactly one %s, which receives the status text. If the acquire fails, `locked`
  // never runs, so the caller's output buffer stays as it was.
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, mode, &ps);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, level, failure, hxk_StatusToString(st));
    return st;
  }
  // The status is kept until after the release, so a failing lookup still gives the portset back.
  st = locked();
  hxk_PortsetRelease(ps);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMO_PortAcquireByPortID(hxk_PortID, int) { return HXK_OK; }

void LUMO_PortRelease(hxk_PortID, int) {}

HXK_ReturnStatus LUMO_PortsetAcquireByPortID(hxk_PortID port, int mode, hxk_Portset** handle) {
  // A null handle means nothing is acquired yet the call succeeds; LUMO_PortsetRelease accepts the
  // same null, so callers can pair both unconditionally.
  return handle ? hxk_PortsetAcquireByPortID(port, mode, handle) : HXK_ReturnStatus(HXK_OK);
}

void LUMO_PortsetRelease(hxk_PortID, int, hxk_Portset* handle) {
  if (handle) hxk_PortsetRelease(handle);
}

HXK_ReturnStatus LUMO_PortsetLockAcquireByPortID(hxk_PortID port, int mode, hxk_Portset** handle) {
  // Unlike LUMO_PortsetAcquireByPortID, a null handle fails here, since LUMO_PortsetLockRelease
  // releases without checking.
  return handle ? hxk_PortsetAcquireByPortID(port, mode, handle) : HXK_ReturnStatus(HXK_FAILURE);
}

void LUMO_PortsetLockRelease(hxk_Portset* handle) { hxk_PortsetRelease(handle); }

HXK_ReturnStatus LUMOGetMAC_locked(uint8_t mac[6], hxk_PortID port) {
  memset(mac, 0, 6);
  HXK_ReturnStatus st = hxk_PortClientFixedEthAddrGet(port, mac);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 3, "unable to retrieve mac address\n");
  return st;
}

HXK_ReturnStatus LUMOGetMAC(uint8_t mac[6], hxk_PortID port) {
  return WithPortset(port, 1, 3, "Failed to get port lock, error: %s\n", [&] { return LUMOGetMAC_locked(mac, port); });
}

HXK_ReturnStatus LUMOGetVifID_locked(hxk_PortID port, char vif[kLumoVifIdSize]) {
  memset(vif, 0, kLumoVifIdSize);
  const void* value = nullptr;
  uint32_t len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(port, kVifIdKey, &value, &len);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Could not find vif id for switch port %u\n", port);
    return st;
  }
  const char* text = static_cast<const char*>(value);
  // The terminator must lie within the first len bytes, and len within kLumoVifIdSize, so the
  // strlen and copy below stay inside both buffers. A zero len fails too, as memchr then finds
  // nothing.
  if (len > kLumoVifIdSize || !text || memchr(text, 0, len) == nullptr) {
    hxk_LogLevel(gLumo.log, 5, "vif id for switch port %u is too long\n", port);
    return HXK_FAILURE;
  }
  memcpy(vif, text, strlen(text) + 1);
  hxk_LogLevel(gLumo.log, 5, "vif id for switch port %u is %s\n", port, vif);
  return HXK_OK;
}

HXK_ReturnStatus LUMOGetVifID(hxk_PortID port, char vif[kLumoVifIdSize]) {
  return WithPortset(port, 2, 4, "Failed to get portset lock, error : %s\n",
                     [&] { return LUMOGetVifID_locked(port, vif); });
}

}  // namespace lumo
