// What the control-plane handlers reach in areas not built yet: the edge
// link and the flow-cache flush. Each
// keeps its caller's checks and does nothing.
#include "gnr_hxklink.h"

void GnrEdgeStateChangeProcess(GnrInstance*, uint8_t) {}
void GnrFlushAllFCEntries() {}
