// The control plane's reference groups as a message carries them: bytes 0
// and 1 give the number of groups, the rest is the buffer. Counting and
// filling must agree and stay inside the buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  const uint32_t groups = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  std::vector<uint8_t> buf(data + 2, data + size);
  const auto len = static_cast<uint32_t>(buf.size());
  uint32_t n = 0;
  if (GnrParsePrefixListRefs(buf.data(), len, groups, nullptr, 0, &n) != HXK_OK) return 0;
  std::vector<GnrPtRef> refs(n + 1);
  uint32_t filled = 0;
  if (GnrParsePrefixListRefs(buf.data(), len, groups, refs.data(), n, &filled) != HXK_OK || filled != n) std::abort();
  for (uint32_t i = 0; i < n; ++i)
    if (refs[i].kind != 1) std::abort();
  return 0;
}
