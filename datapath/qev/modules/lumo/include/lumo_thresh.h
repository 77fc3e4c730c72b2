// CPU and memory thresholds that the user-space threshold monitor reads and
// sets, and the CPU share of the module's background work.
#pragma once

#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

// The 7-byte record the threshold commands exchange:
//   0 u8 CPU threshold | 1 u8 CPU use (%) | 2 u8 memory threshold |
//   3 u32 third threshold
struct __attribute__((packed)) LumoThresholds {
  uint8_t cpu;
  uint8_t cpu_usage;
  uint8_t mem;
  uint32_t third;
};
static_assert(sizeof(LumoThresholds) == 7);

// Run-time classes: 1 slow-path packets, 2 device ioctls, 3 the engine's
// purge, 4 the flow-record queue.
enum : uint32_t { LUMO_RUNTIME_CLASSES = 5, LUMO_RUNTIME_IOCTL = 2, LUMO_RUNTIME_FLOW = 4 };
// Adds `us` of run time to `cls` and marks the calling CPU in its row.
void LumoRuntimeAdd(uint32_t cls, uint64_t us);

HXK_ReturnStatus LUMOThreshUtilInit();
HXK_ReturnStatus LUMOThreshUtilDeInit();
HXK_ReturnStatus LUMOThresholdSet(const LumoThresholds* t);
// The caller zeroes the usage byte first.  0, or 0xbad0001 without a record.
HXK_ReturnStatus LUMOThresholdGet(LumoThresholds* t);

}  // namespace lumo
