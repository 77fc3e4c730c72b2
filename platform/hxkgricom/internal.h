// Between the registry and the peer service.
#pragma once

#include "hxk/gricom.h"

namespace hxk::gricom::internal {

// A new descriptor of the memory file behind the live run holding machine
// page `mpn`, with the run's first page and length; -1 when there is none.
int FindRun(uint64_t mpn, uint64_t* firstMpn, uint32_t* pages);
// Makes the calling host's registry if it does not exist yet.
void EnsureRegistry();

}  // namespace hxk::gricom::internal
