// Start and stop functions of the router's areas that are not built yet:
// each start succeeds and each stop has nothing to undo, so start-up keeps
// its order while the areas land one by one. The tables of this module
// (instances, policies, connections, pMACs, the LIF-by-segment hash, the
// device) replace their entries here as they come.
#include "gnr_int.h"

// Designated-instance messaging, the forwarding-lookup cache, the port
// modes, switch client registration, the bridge, the control-plane channel
// and live upgrade.
HXK_ReturnStatus GnrDIInit() { return HXK_OK; }
void GnrDICleanup() {}
HXK_ReturnStatus GnrFLInit() { return HXK_OK; }
void GnrFLCleanup() {}
HXK_ReturnStatus GnrProxyArpRtrModeInit() { return HXK_OK; }
void GnrProxyArpRtrModeCleanup() {}
HXK_ReturnStatus GnrRemoteRtrModeInit() { return HXK_OK; }
void GnrRemoteRtrModeCleanup() {}
HXK_ReturnStatus GnrGnsClientActivate() { return HXK_OK; }
void GnrGnsClientDeactivate() {}
HXK_ReturnStatus BridgeInit() { return HXK_OK; }
void BridgeCleanup() {}
HXK_ReturnStatus GnrCpActivate() { return HXK_OK; }
void GnrCpDeactivate() {}
HXK_ReturnStatus GnrRtmSubscribe() { return HXK_OK; }
void GnrRtmUnsubscribe() {}
void GnrRtmFree() {}

// This module's own tables, still to come.
HXK_ReturnStatus GNRInstanceInit() { return HXK_OK; }
HXK_ReturnStatus GnrInstanceCleanUp() { return HXK_OK; }
HXK_ReturnStatus GNRPolicyInit() { return HXK_OK; }
void GnrPolicyCleanUp() {}
HXK_ReturnStatus GNRConnectionListInit() { return HXK_OK; }
void GNRConnectionListDestroy() {}
void GnrConnectionInfoCleanUp(uint8_t) {}
HXK_ReturnStatus GnrPmacListInit() { return HXK_OK; }
void GnrPmacListDestroy() {}
HXK_ReturnStatus GnrVniLifHashInit() { return HXK_OK; }
void GnrVniLifHashFree() {}
HXK_ReturnStatus GNR_CharDevActivate(uint8_t) { return HXK_OK; }
void GNR_CharDevDeactivate() {}

// A flow's LIF reference, dropped by the flow cache; the last one frees.
void GnrLifUnref(GnrLif* lif) {
  if (lif->refCount.fetch_sub(1) == 1) GNR_Free(lif);
}
