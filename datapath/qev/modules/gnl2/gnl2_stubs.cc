// What the rest of the module asks of parts not built yet, in their least
// form: nothing to start, no device; hxknics stay unknown.
#include "gnl2_int.h"

HXK_ReturnStatus GNL2_VgModuleInit() { return HXK_OK; }
void GNL2_VgModuleCleanup() {}
HXK_ReturnStatus GNL2_CharDevActivate(int) { return HXK_OK; }
void GNL2_CharDevDeactivate(int) {}
HXK_ReturnStatus GNL2RtmSubscribe() { return HXK_OK; }
void GNL2RtmUnsubscribe() {}
HXK_ReturnStatus GNL2_TeamingActivate() { return HXK_OK; }
void GNL2_TeamingDeactivate() {}

void GNL2_EnableCDOMode(GNL2_Instance*) {}
bool GNL2_CPPostEncapPkt(GNL2_Network*, GNL2_Hxknic*, uint32_t, hxk_Pkt*, hxk_PktList*, uint32_t, bool* consumed) {
  if (consumed) *consumed = false;
  return true;
}

// Virtual gateway groups are not built: no IPv4 is a member and a gateway
// entry has no destination.
bool GNL2_isInVg(GNL2_Network*, uint32_t) { return false; }
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network*, GNL2_BridgeEntry*, uint32_t*, uint8_t*, GNL2_VTEPXlate*) {
  return HXK_NOT_FOUND;
}
bool GNL2_IsCDOActivated(GNL2_Instance* instance) { return instance->cdoActivated != 0; }
// Replication of received multicast frames is not built: nothing to do
// before decapsulation.
bool GNL2_CPPreDecapPkt(GNL2_Network*, GNL2_Hxknic*, hxk_Pkt*, const OZN_GeneveEncapData*, uint32_t) { return true; }
