// What the HA decision asks of the bridge sync channel, which is not built
// yet: each does nothing.
#include "gnr_bridge_bfd.h"

void BridgeSyncSendFdbRequest(BridgeInstance*) {}
void BridgeSyncRequestSendRARP(BridgeInstance*) {}
void BridgeSyncSendRARP(BridgeInstance*, uint32_t, uint32_t) {}
void BridgeSyncSendHAAdminState(BridgeInstance*) {}
void BridgeSyncUpdateRemoteCpIp(uint32_t) {}
