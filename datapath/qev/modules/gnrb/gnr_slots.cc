// Start and stop functions of the router's areas that are not built yet:
// each start succeeds and each stop has nothing to undo, so start-up keeps
// its order while the areas land one by one. The tables of this module
// (instances, policies, connections, pMACs, the LIF-by-segment hash, the
// device) replace their entries here as they come.
#include "gnr_int.h"

// Designated-instance messaging, the port
// modes, switch client registration, the bridge, the control-plane channel
// and live upgrade.
HXK_ReturnStatus GnrDIInit() { return HXK_OK; }
void GnrDICleanup() {}
HXK_ReturnStatus GnrProxyArpRtrModeInit() { return HXK_OK; }
void GnrProxyArpRtrModeCleanup() {}
HXK_ReturnStatus GnrRemoteRtrModeInit() { return HXK_OK; }
void GnrRemoteRtrModeCleanup() {}
HXK_ReturnStatus GnrGnsClientActivate() { return HXK_OK; }
void GnrGnsClientDeactivate() {}
HXK_ReturnStatus GnrRtmSubscribe() { return HXK_OK; }
void GnrRtmUnsubscribe() {}
void GnrRtmFree() {}

// This module's own tables, still to come.

// The announcements and wake targets of the designated-instance messaging
// and the bridge.
void BridgeSendAllRARPs(uint8_t) {}
void GnrBridgeSyncSetWakeTarget(GnrConnection*) {}
void GnrDISetWakeTarget(GnrConnection*) {}

// The control operations that reach the overlay's neighbour tables, the
// bridge (its detach and sink port), multicast and the port's modes, the bridge sync channel and the
// multicast code's hand-off of a connection.
HXK_ReturnStatus GnrConnRunSlotOp(GnrConnection*, uint32_t, void*) { return HXK_NOT_SUPPORTED; }
void BridgeSyncDispatch() {}
void GnrMcastDispatchGone(GnrConnection*) {}

// An instance's multicast state.
void GnrMcastCleanup(GnrInstance*) {}

// A connection's IGMP state after its switch's control plane came back,
// and a network's first VM port or its last going.
void GnrIgmpRestart(GnrConnection*) {}
void GnrMcastVmPortEvent(uint32_t, uint8_t) {}
