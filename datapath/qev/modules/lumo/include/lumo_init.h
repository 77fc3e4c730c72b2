// Start and stop of the firewall module: heap checks, heaps, lock domain,
// loggers, memory accounting, thresholds, the engine, the control-plane
// world, the per-vNIC filters, the purge world and last the device.  The
// module's init_module and cleanup_module call these; tests call them on a
// host of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "lumo_mem.h"

namespace lumo {

struct LumoStartParams {
  // Per heap type; sizes left at these defaults take the host's tier.
  LumoHeapSize heaps[LUMO_NUM_HEAPS] = {
      LumoDefaultHeapSize(0), LumoDefaultHeapSize(1), LumoDefaultHeapSize(2), LumoDefaultHeapSize(3),
      LumoDefaultHeapSize(4), LumoDefaultHeapSize(5), LumoDefaultHeapSize(6), LumoDefaultHeapSize(7),
      LumoDefaultHeapSize(8), LumoDefaultHeapSize(9)};
  bool liveUpgrade = false;
  // The world that purges every filter's expired states once a second.
  bool purgeWorld = true;
  // The character device; a module of its own is needed for its opens.
  bool device = false;
  // The service-insertion stages of ports (their port keys and records) and
  // the proxies behind them; a copy loaded beside another for its engine
  // alone leaves them to the other.
  bool siPorts = true;
  // Tests: the start-up step of this name fails as if its call had.
  const char* failStep = nullptr;
};

// HXK_OK, or the status of the first step that failed (nothing is left
// behind then).  `loadResult` gets what init_module answers: 0, -1 before
// the module heap exists, 1 after.
HXK_ReturnStatus LumoStart(const LumoStartParams& params, int* loadResult = nullptr);
// drain: wait (up to six seconds) for a collector to empty the packet log.
void LumoStop(bool drain);

// Before another copy loads beside this one: the service-insertion port
// records (and so the stages) go and the port keys are given up; the
// proxies' own tear-down waits for the stop.
void LumoSiPortsGiveUp();

// Names of the start-up steps in their order.
const char* const* LumoStartSteps(size_t* count);

}  // namespace lumo
