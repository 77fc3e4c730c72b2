// A device whose ioctls exercise every copy shape; served in-process by the
// tests and from another process by hxkdev_testhost.
#pragma once

#include <cstdint>

#include "hxk/chardev.h"

namespace hxk::dev::testing {

enum TestCmd : uint32_t {
  kAdd = 1,    // {u32 a, u32 b, u32 sum}: sum = a + b, written back
  kCount = 2,  // result: ioctls so far on this open
  kFill = 3,   // {u64 ptr, u32 len, u32 seed}: len bytes of seed + i at ptr
  kMissing = 4,
  kWake = 6,   // wakes the pollers; poll then reports HXK_POLL_IN once
};

struct AddArgs {
  uint32_t a, b, sum;
};
struct FillArgs {
  uint64_t ptr;
  uint32_t len;
  uint32_t seed;
};

HXK_ReturnStatus RegisterTestDevice(const char* name, hxk_CharDev* out);

}  // namespace hxk::dev::testing
