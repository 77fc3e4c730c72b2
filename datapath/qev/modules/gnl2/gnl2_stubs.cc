// What the rest of the module asks of parts not built yet, in their least
// form: nothing to start; hxknics stay unknown.
#include "gnl2_dev.h"
#include "gnl2_iptable.h"

HXK_ReturnStatus GNL2_VgModuleInit() { return HXK_OK; }
void GNL2_VgModuleCleanup() {}
HXK_ReturnStatus GNL2RtmSubscribe() { return HXK_OK; }
void GNL2RtmUnsubscribe() {}
HXK_ReturnStatus GNL2_TeamingActivate() { return HXK_OK; }
void GNL2_TeamingDeactivate() {}


// Virtual gateway groups are not built: no IPv4 is a member and a gateway
// entry has no destination.
bool GNL2_isInVg(GNL2_Network*, uint32_t) { return false; }
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network*, GNL2_BridgeEntry*, uint32_t*, uint8_t*, GNL2_VTEPXlate*) {
  return HXK_NOT_FOUND;
}
// What the device reads of parts not built yet: no gateway address, no
// teaming answer, no group memberships and no VTEP groups.
uint32_t gnl2GatewayIP = 0;
uint32_t GNL2_TeamingUplinkLagState(GNL2_Hxknic*, uint32_t* uplink) {
  *uplink = 0;
  return 2;
}
uint32_t GNL2_HxknicMcastGroupRecords(GNL2_Hxknic*, uint8_t*, uint32_t) { return 0; }
uint32_t GNL2_VgDumpRecords(GNL2_Instance*, GNL2_Network*, uint8_t*, uint32_t) { return 0; }
HXK_ReturnStatus GNL2_VgAddWithMember(GNL2_Instance*, uint32_t, const GNL2VTEPDesc*) { return HXK_NOT_SUPPORTED; }
