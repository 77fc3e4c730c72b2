// Host side of heaps: allocations a test makes fail, so that a module's
// answer to a heap with no room for one particular block can be seen.
#pragma once

#include <cstdint>

#include "hxk/heap.h"

namespace hxk::heap {

// The next `count` allocations of exactly `size` bytes from `heap` fail as
// they would in a full heap; other sizes are served. Count 0 ends it.
// HXK_INVALID_HANDLE for a heap that is not live.
HXK_ReturnStatus RefuseAllocations(hxk_HeapID heap, uint64_t size, uint32_t count = 1);

}  // namespace hxk::heap
