// An agent's default include and exclude tables as a user process hands
// them to the table device: any bytes are taken whole or refused, without
// reading past the record, and what is taken reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hxk/pktfil_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hxk::net;
  std::vector<uint8_t> bytes(data, data + size);
  if (PktfilReplaceExclude("fuzz", bytes.data(), bytes.size()) == HXK_OK) {
    std::vector<uint8_t> back;
    if (PktfilExcludeTable("fuzz", &back) != HXK_OK || back != bytes) std::abort();
    PktfilExcluded("fuzz", "42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 55", 0);
  }
  PktfilReplaceDefaultInclude("fuzz", bytes.data(), bytes.size());
  return 0;
}
