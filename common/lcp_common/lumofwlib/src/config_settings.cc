// Filter-wide settings of the configuration language: connection timeouts.
#include <cstring>

#include "config_actions.h"

namespace LumoFirewall {

uint32_t CheckedTimeout(int64_t value) {
  if (uint64_t(value) > 0xFFFFFFFFu) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "invalid timeout value");
  return uint32_t(value);
}

FWInstTimeout_ EveryTimeout() {
  FWInstTimeout_ all{};
  for (auto& selected : all.valid) selected = 1;
  return all;
}

FWInstTimeout_ TimeoutList(const char* text) {
  uint32_t values[FW_TIMEOUT_COUNT];
  if (!ParseTimeoutList(text, values, FW_TIMEOUT_COUNT)) Fail(FW_STATUS_OK, 256, "invalid timeouts");
  FWInstTimeout_ all = EveryTimeout();
  memcpy(all.value, values, sizeof values);
  return all;
}

}  // namespace LumoFirewall
