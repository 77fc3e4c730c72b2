// Entry points of the switch's enhanced-datapath statistics. This build carries none of them, so each answers as a switch
// without them would.
#include "vswitch_int.h"

HXK_ReturnStatus Quillan_UpdateStats(hxk_PortID, hxk_GNSPortStatistics*) { return HXK_OK; }


// No port is served by the enhanced datapath, so there is no device to refresh and no table of its own.
HXK_ReturnStatus Quillan_TeamRefreshDevNUMAInfo(const VSIOCtlQuery*) { return HXK_OK; }

// The enhanced datapath's own announcement of a port it serves: none here.
void Quillan_SendRARP(hxk_PortID) {}

HXK_ReturnStatus Quillan_GetPortMacTable(VSwitch*, VSwitchPortData*, uint8_t, uint32_t, uint8_t**) {
  return HXK_NOT_SUPPORTED;
}
