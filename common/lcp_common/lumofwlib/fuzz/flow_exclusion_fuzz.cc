// A filter's flow exclusions as the firewall module returns them (162
// bytes each), printed in both forms; what follows the last whole record
// is read as flow-DPI records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lumofw/flow_exclusion.h"

namespace {

int Discard(void* ctx, const char*, ...) {
  ++*static_cast<int*>(ctx);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int lines = 0;
  size_t n = size / sizeof(FWFlowExclusion);
  for (size_t i = 0; i < n; ++i) {
    FWFlowExclusion r;
    memcpy(&r, data + i * sizeof r, sizeof r);
    PrintFlowExclusion(Discard, &lines, &r);
    PrintLongFlowExclusion(Discard, &lines, &r);
  }
  size_t rest = size - n * sizeof(FWFlowExclusion);
  std::vector<FWFlowDpiRecord> dpi(rest / sizeof(FWFlowDpiRecord));
  if (!dpi.empty()) memcpy(dpi.data(), data + n * sizeof(FWFlowExclusion), dpi.size() * sizeof dpi[0]);
  populateFlows(dpi.data(), uint32_t(dpi.size()));
  for (const FWFlowDpiRecord& d : dpi) (void)std::strlen(DpiString(d.flowId));
  (void)jhash64(data, size, size);
  return 0;
}
