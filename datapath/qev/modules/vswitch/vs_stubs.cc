// Entry points of the switch's enhanced-datapath statistics. This build carries none of them, so each answers as a switch
// without them would.
#include "vswitch_int.h"

HXK_ReturnStatus Quillan_UpdateStats(hxk_PortID, hxk_GNSPortStatistics*) { return HXK_OK; }

