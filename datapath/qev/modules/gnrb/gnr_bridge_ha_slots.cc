// What node and profile changes tell the HA decision, whose BFD sessions
// are not built yet: each does nothing.
#include "gnr_bridge_ha.h"

void BridgeHaNodeAdded(BridgeCluster*, BridgeClusterNode*) {}
void BridgeHaNodeRemoved(BridgeCluster*, BridgeClusterNode*) {}
void BridgeHaProbeIntervalChanged(BridgeCluster*, uint32_t) {}
void BridgeHaAssess(BridgeCluster*) {}
