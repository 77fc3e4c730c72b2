// Uplink services (ozn_uplink_services.h).
#include "ozn_uplink_services.h"

#include "hxk/uplink.h"
#include "hxk/util.h"

extern "C" {

const hxk_uint32 defaultServicesToRequest[OZN_UPLINK_SERVICE_COUNT] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15};

namespace {

constexpr hxk_uint32 kClientNameMax = 1040;

HXK_ReturnStatus UplinkOfPort(hxk_uint32 portID, char (&name)[kClientNameMax], hxk_Uplink* uplink) {
  HXK_ReturnStatus st = hxk_PortClientNameGet(portID, name, sizeof name);
  if (st != HXK_OK) return st;
  hxk_Name n;
  hxk_NameInitialize(&n, name);
  return hxk_UplinkGetByName(n.string, uplink);
}

}  // namespace

HXK_ReturnStatus UplinkServicesVS_RequestServices(hxk_Portset*, hxk_uint32 portID) {
  char name[kClientNameMax];
  hxk_Uplink uplink = nullptr;
  HXK_ReturnStatus st = UplinkOfPort(portID, name, &uplink);
  if (st != HXK_OK) return st;
  for (hxk_uint32 code : defaultServicesToRequest) {
    if ((st = hxk_UplinkServiceRequest(uplink, code)) != HXK_OK)
      hxk_LogLevel(UplinkServices_Log(), hxk_LogGetCurrentLogLevel(UplinkServices_Log()), "Failed to request capability %d on uplink %s[%#x], err: %#x\n",
                   static_cast<int>(code), name, portID, st);
  }
  hxk_UplinkRelease(uplink);
  return HXK_OK;
}

HXK_ReturnStatus UplinkServicesVS_ReleaseServices(hxk_Portset*, hxk_uint32 portID) {
  char name[kClientNameMax];
  hxk_Uplink uplink = nullptr;
  HXK_ReturnStatus st = UplinkOfPort(portID, name, &uplink);
  if (st != HXK_OK) return st;
  for (hxk_uint32 code : defaultServicesToRequest) hxk_UplinkServiceRelease(uplink, code);
  hxk_UplinkRelease(uplink);
  return HXK_OK;
}

}  // extern "C"
