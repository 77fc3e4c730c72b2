// Messages as a peer hands them back, through the field dump that walks
// them by the lengths they claim.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumofw/io_channel.h"
#include "lumofw/log.h"

namespace {
void Quiet(int, const char*, va_list) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    FW_RegisterLogger(Quiet, 6);
    FW_SetLibVerboseLevel(LumoFirewall::kLogIo, 3);
    return true;
  }();
  (void)ready;
  std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
  LumoFirewall::CLumoFWIOChannel::validateMessage(copy.data(), unsigned(copy.size()));
  return 0;
}
