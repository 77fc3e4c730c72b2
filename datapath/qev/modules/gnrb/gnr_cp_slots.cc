// What the control-plane handlers reach in areas not built yet: the edge
// link, the bridge, the IPv6 side of
// LIFs and advertisements, the flow-cache flush and the
// live-upgrade store. Each keeps its caller's checks and does nothing.
#include "gnr_hxklink.h"

void GnrEdgeStateChangeProcess(GnrInstance*, uint8_t) {}
void BridgeProcessStateChange(uint32_t, uint8_t, uint8_t) {}
void GnrRaStateUpdate(uint8_t, uint32_t) {}
void GnrFlushAllFCEntries() {}
HXK_ReturnStatus GnrLifIpSetv6(const char*, uint32_t, uint8_t, const uint8_t*, uint32_t) { return HXK_NOT_SUPPORTED; }
void GnrUpdateLifv6(const char*, uint32_t, const uint8_t*, uint32_t, const uint8_t*) {}
void GnrDadStatusApply(GnrInstance*, GnrLif*, const uint8_t*, uint8_t, const char*) {}
bool GnrRtmHeapExists() { return false; }
HXK_ReturnStatus GnrCreateRtmHeapAndAllocBuffer(uint32_t) { return HXK_NOT_SUPPORTED; }
void GnrSaveMsgForRtm(const uint8_t*, uint32_t) {}
