// Include-table entries as a user process hands them to the table device:
// any bytes either parse into an entry whose parameters are bounded or are
// refused, without reading past the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hxk/pktfil_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hxk::net::PktfilIncludeEntry entry;
  if (hxk::net::PktfilParseIncludeEntry(data, size, &entry) != HXK_OK) return 0;
  for (const auto& p : entry.params)
    if (p.size() > hxk::net::kPktfilParamTextLen) std::abort();
  return 0;
}
