// Engine commands as a rule loader sends them through the device's command
// 19, for the tests, the lab's rule tool and the benches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo::testing {

// Command 19 on the named filter ("global" is the shared instance): the
// request header and the engine record back to back, a transaction's
// elements counted in.  The record comes back over `addr`.  0 or the
// device's status.  `len` gives the record's size where it runs past the
// command's own (a gateway binding list); 0: the command's own size.
uint32_t LumoEngineCommand(int fd, const char* filter, uint32_t cmd, void* addr, size_t len = 0);

}  // namespace lumo::testing
