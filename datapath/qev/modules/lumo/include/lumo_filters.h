// The firewall module's per-vNIC filters: the pktfil agents, the link to the
// user-space agent and each filter's life. Start-up brings them up after the
// engine and the device, and tear-down takes them down first.
#pragma once

#include "hxk/hxk.h"

namespace lumo {

HXK_ReturnStatus LumoFiltersStart(bool liveUpgrade);
void LumoFiltersStop();

}  // namespace lumo
