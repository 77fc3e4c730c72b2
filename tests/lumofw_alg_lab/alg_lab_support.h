// What the gateway lab and its benchmark share: vm1's rules.
#pragma once

#include <vector>

#include "lumo_pf/pfvar.h"

namespace lumo::testing {

// Both families: vm1's connections to the control ports of FTP, TFTP,
// SunRPC, TNS and DCE RPC, kept; the connections a gateway announced for
// each, kept; neighbour discovery; the rest dropped.
std::vector<pf_rule> AlgLabRules();

}  // namespace lumo::testing
