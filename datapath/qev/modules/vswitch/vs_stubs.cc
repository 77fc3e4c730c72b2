// Entry points of the switch's mirroring, SR-IOV and routing-table
// subscribers. This build carries none of them, so each answers as a switch
// without sessions or virtual functions would:
// every port may send and receive, no frame is a mirror copy, nothing is
// disallowed.
#include "vswitch_int.h"

bool Mirror_PortInputOutputAllow(uint32_t) { return true; }
bool Mirror_PortInputOK(VSwitchPortData*) { return true; }
bool Mirror_PortInputOutputOK(VSwitchPortData*) { return true; }
bool Mirror_PromiscSessionHasDst(VSwitch*) { return false; }
uint32_t Mirror_GetDisallowedIO(hxk_Portset*, char (*)[kNameLen], uint32_t) { return 0; }

// Without the dispatcher the key has nothing to apply: accepted so that a
// switch configured with it still comes up.
HXK_ReturnStatus Mirror_DispatcherFlagSet(hxk_Portset*, const void*, uint32_t) { return HXK_OK; }
HXK_ReturnStatus Quillan_UpdateStats(hxk_PortID, hxk_GNSPortStatistics*) { return HXK_OK; }


HXK_ReturnStatus VSwitch_SriovMacTableRCUDeferredCallRegister() { return HXK_OK; }
void VSwitch_SriovMacTableRCUDeferredCallUnregister() {}

