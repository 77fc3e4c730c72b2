// Start and stop functions of the router's areas that are not built yet:
// each start succeeds and each stop has nothing to undo, so start-up keeps
// its order while the areas land one by one. The tables of this module
// (instances, policies, connections, pMACs, the LIF-by-segment hash, the
// device) replace their entries here as they come.
#include "gnr_int.h"

// This module's own tables, still to come.

// The control operations that reach the overlay's neighbour tables, the
// bridge's detach, multicast and the port's modes, the bridge sync channel and the
// multicast code's hand-off of a connection.
HXK_ReturnStatus GnrConnRunSlotOp(GnrConnection*, uint32_t, void*) { return HXK_NOT_SUPPORTED; }


