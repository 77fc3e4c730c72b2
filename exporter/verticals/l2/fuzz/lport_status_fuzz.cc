// The configuration agent's logical port listing, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exporter/verticals/l2/l2_exporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  for (bool withSwitchId : {false, true}) {
    ozn::exporter::LportStatusMap map;
    ozn::exporter::ParseLogicalPortStatus(reply, withSwitchId, map);
  }
  return 0;
}
