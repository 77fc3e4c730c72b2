// What a device client leaves on its call page for the host: any bytes give
// ranges inside the page's argument bytes, never one that wraps or runs
// past them, and no more than the page holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/hxkdev/call_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = hxk::dev::wire;
  alignas(wire::CallPage) static uint8_t bytes[sizeof(wire::CallPage)];
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  const auto* page = std::launder(reinterpret_cast<const wire::CallPage*>(bytes));
  wire::ArgRegion out[wire::kArgRegionsMax];
  const uint32_t n = wire::TakeRegions(page, out);
  if (n > wire::kArgRegionsMax) abort();
  for (uint32_t i = 0; i < n; ++i) {
    const wire::ArgRegion& r = out[i];
    if (r.length == 0 || r.offset > wire::kArgBytesMax || r.length > wire::kArgBytesMax - r.offset) abort();
    if (r.address + r.length < r.address) abort();
  }
  return 0;
}
