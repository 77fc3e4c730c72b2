// Start and stop of the firewall module's engine: heaps, lock domain,
// loggers, the packet log channel, the radix layer, the engine and its purge
// world.  The module's init_module and cleanup_module call these; tests
// call them on a host of their own.
#pragma once

#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

struct LumoStartParams {
  uint32_t heapMin = 8u << 20;
  uint32_t heapMax = 256u << 20;
  uint32_t stateHeapMax = 192u << 20;
  uint32_t rulesHeapMax = 128u << 20;
  uint32_t attrHeapMax = 128u << 20;
  uint32_t fprulesHeapMax = 128u << 20;
  bool liveUpgrade = false;
  // The world that purges every filter's expired states once a second.
  bool purgeWorld = true;
};

// HXK_OK, or the status of the first step that failed (nothing is left
// behind then).
HXK_ReturnStatus LumoStart(const LumoStartParams& params);
// drain: wait (up to six seconds) for a collector to empty the packet log.
void LumoStop(bool drain);

}  // namespace lumo
