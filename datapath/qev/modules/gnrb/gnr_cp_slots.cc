// What the control-plane handlers reach in areas not built yet: the edge
// link, the flow-cache flush and the live-upgrade store. Each
// keeps its caller's checks and does nothing.
#include "gnr_hxklink.h"

void GnrEdgeStateChangeProcess(GnrInstance*, uint8_t) {}
void GnrFlushAllFCEntries() {}
bool GnrRtmHeapExists() { return false; }
HXK_ReturnStatus GnrCreateRtmHeapAndAllocBuffer(uint32_t) { return HXK_NOT_SUPPORTED; }
void GnrSaveMsgForRtm(const uint8_t*, uint32_t) {}
