// Allocation of kernel-message buffers, and the seed of the kernel
// channels' session counters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CfgAgent {

// malloc that never returns null: out of memory it writes
// "CFGAGENT_ALLOC_FAIL : CfgAgent error: no memory!" to syslog (error),
// flushes every output stream and ends the process with status 1. Buffers
// are released with free (the kernel links do so for what they are given).
void* XMalloc(size_t size);

// Microseconds from 1970-01-01 00:00 to the current local time, times
// 2654435761, modulo 2^32.
uint32_t GetSessionSeed();

}  // namespace CfgAgent
