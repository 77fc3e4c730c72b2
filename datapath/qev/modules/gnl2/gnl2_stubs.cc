// What the rest of the module asks of parts not built yet, in their least
// form: nothing to start, no device; hxknics stay unknown.
#include "gnl2_int.h"

HXK_ReturnStatus GNL2_VgModuleInit() { return HXK_OK; }
void GNL2_VgModuleCleanup() {}
HXK_ReturnStatus GNL2_IFMgmtActivate() { return HXK_OK; }
void GNL2_IFMgmtDeactivate() {}
HXK_ReturnStatus GNL2_CharDevActivate(int) { return HXK_OK; }
void GNL2_CharDevDeactivate(int) {}
HXK_ReturnStatus GNL2RtmSubscribe() { return HXK_OK; }
void GNL2RtmUnsubscribe() {}
HXK_ReturnStatus GNL2_TeamingActivate() { return HXK_OK; }
void GNL2_TeamingDeactivate() {}

void GNL2_SetGnl2MarrowStatus(GNL2_Instance* instance, uint8_t status) { instance->marrowStatus = status; }
void GNL2_SetLCPSyncStatus(GNL2_Instance* instance, uint8_t status) { instance->lcpSyncStatus = status; }
void GNL2_EnableCDOMode(GNL2_Instance*) {}
bool GNL2_CPPostEncapPkt(GNL2_Network*, GNL2_Hxknic*, uint32_t, hxk_Pkt*, hxk_PktList*, uint32_t, bool* consumed) {
  if (consumed) *consumed = false;
  return true;
}
