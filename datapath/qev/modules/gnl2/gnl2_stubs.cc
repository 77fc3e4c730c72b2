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

// Virtual gateway groups are not built: no IPv4 is a member and a gateway
// entry has no destination.
bool GNL2_isInVg(GNL2_Network*, uint32_t) { return false; }
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network*, GNL2_BridgeEntry*, uint32_t*, uint8_t*, GNL2_VTEPXlate*) {
  return HXK_NOT_FOUND;
}
bool GNL2_IsCDOActivated(GNL2_Instance* instance) { return instance->cdoActivated != 0; }
// Reports of a VTEP's address change are not built: the VTEP's state
// moves on as if each report had been sent.
HXK_ReturnStatus GNL2_CPUpdateVTEP(GNL2_Hxknic*, uint32_t, uint32_t, uint32_t) { return HXK_OK; }
void GNL2_CPDissociateGlobalRdVtep(GNL2_Hxknic*) {}
