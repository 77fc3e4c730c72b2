// What the gateway lab and its benchmark share: vm1's rules and engine
// commands on a filter through the device's pass-through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumo_pf/pfvar.h"

namespace lumo::testing {

// Both families: vm1's connections to the control ports of FTP, TFTP,
// SunRPC, TNS and DCE RPC, kept; the connections a gateway announced for
// each, kept; neighbour discovery; the rest dropped.
std::vector<pf_rule> AlgLabRules();

// One engine command on `filter` through the device `fd`; the record (of
// `len` bytes, 0: the command's own size) is copied back.  0 or the status.
int AlgLabEngine(int fd, const char* filter, uint32_t cmd, void* addr, size_t len = 0);

}  // namespace lumo::testing
