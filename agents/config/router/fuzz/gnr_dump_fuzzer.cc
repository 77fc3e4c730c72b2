// Any bytes as a message from the router module, through the dump.
#include <cstddef>
#include <cstdint>

#include "agents/config/router/gnr_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::FormatGnrMessage(data, size);
  return 0;
}
