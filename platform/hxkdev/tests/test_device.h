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
  kMap = 7,    // {u64 length, u32 seed, u32 pad, u64 address out}: a memory file of
               // bytes seed + i, mapped into the caller
  kUnmap = 8,  // {u64 address, u64 length}
  kSlowAdd = 9,  // as kAdd, after sleeping for 5 ms
  kMove = 10,    // MoveArgs: len bytes from src to dst, then the sum of the
                 // backLen bytes at back written to sum
};

struct MoveArgs {
  uint64_t src;
  uint64_t dst;
  uint64_t back;
  uint32_t len;
  uint32_t backLen;
  uint32_t sum;
  uint32_t pad;
};

struct MapArgs {
  uint64_t length;
  uint32_t seed;
  uint32_t pad;
  uint64_t address;
};
struct UnmapArgs {
  uint64_t address;
  uint64_t length;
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
