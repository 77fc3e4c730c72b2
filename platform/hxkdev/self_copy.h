// Copies between a buffer and this process's own memory at an address that
// came from a caller. They answer as a copy through the kernel does: a bad
// address fails and never faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Under the address sanitizer, memory it guards is read through the
// kernel, as before.
#include "hxk/sanitized.h"

namespace hxk::dev {

// This process's id, read once and again in a child after fork.
pid_t SelfPid();

// Whether the memory page holding `addr` takes writes.
bool WritablePage(uint64_t addr);

// How many of the `len` bytes from `addr` lie in the calling thread's stack
// between the caller's frame and the stack's top: memory that takes writes
// for as long as that frame lives, so it needs no probe. 0 when `addr` is
// not there (another thread's stack, a signal stack, the heap).
uint64_t LiveStackBytes(uint64_t addr, uint64_t len);

// What process_vm_readv / process_vm_writev on this process give for the
// same range: the bytes moved, or -1 with errno.
ssize_t ReadSelf(void* into, uint64_t from, size_t len);
ssize_t WriteSelf(uint64_t into, const void* from, size_t len);

}  // namespace hxk::dev
