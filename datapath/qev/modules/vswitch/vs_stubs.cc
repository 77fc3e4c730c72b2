// Entry points of the switch's SR-IOV and routing-table
// subscribers. This build carries none of them, so each answers as a switch
// without them would.
#include "vswitch_int.h"

HXK_ReturnStatus Quillan_UpdateStats(hxk_PortID, hxk_GNSPortStatistics*) { return HXK_OK; }
HXK_ReturnStatus VSwitch_SriovMacTableRCUDeferredCallRegister() { return HXK_OK; }
void VSwitch_SriovMacTableRCUDeferredCallUnregister() {}

