// What the rest of the module asks of parts not built yet, in their least
// form: nothing to start; hxknics stay unknown.
#include "gnl2_dev.h"
#include "gnl2_iptable.h"

HXK_ReturnStatus GNL2_TeamingActivate() { return HXK_OK; }
void GNL2_TeamingDeactivate() {}

// What the device reads of parts not built yet: no teaming answer and no
// group memberships.
uint32_t GNL2_TeamingUplinkLagState(GNL2_Hxknic*, uint32_t* uplink) {
  *uplink = 0;
  return 2;
}
uint32_t GNL2_HxknicMcastGroupRecords(GNL2_Hxknic*, uint8_t*, uint32_t) { return 0; }
