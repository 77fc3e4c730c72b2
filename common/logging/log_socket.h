// Whether the process's log socket takes records; checked by the logger
// itself so that a missing socket does not cost a connection attempt on
// every record.
#pragma once

#include <cstdint>

namespace ozn::logging {

// How often this process has checked the log socket (at most once a second
// while it refuses).
uint64_t LogSocketProbes();

}  // namespace ozn::logging
