// What a hosted filter was created with: its name and the configuration the
// framework gave it.
#include <cstring>

#include "channel.h"

namespace {

// Copies a NUL-terminated text of at most `limit` bytes into `dst`: 0, or 4
// with `dst` cut to size - 1 characters when it does not fit.
Pktfil_Status CopyText(const char* text, size_t limit, char* dst, size_t size) {
  // Clearing all of `dst` supplies the terminator for both copies below. `size` must not be 0, or
  // size - 1 would wrap; the callers return before that.
  std::memset(dst, 0, size);
  // Bounded because a field filled to its end has no NUL. A text of 8 characters does not fit a
  // size of 8: 7 are copied and the result is PKTFIL_BUFFER_TOO_SMALL.
  const size_t n = strnlen(text, limit);
  if (n < size) {
    std::memcpy(dst, text, n);
    return PKTFIL_OK;
  }
  std::memcpy(dst, text, size - 1);
  return PKTFIL_BUFFER_TOO_SMALL;
}

}  // namespace

extern "C" {

Pktfil_Status Pktfil_GetName(PktfilFilter* filter, char* dst, size_t size) {
  if (filter == nullptr || dst == nullptr) return PKTFIL_BAD_PARAM;
  if (size == 0) return PKTFIL_BUFFER_TOO_SMALL;
  return CopyText(filter->name, sizeof filter->name, dst, size);
}

Pktfil_Status Pktfil_GetDrammUuid(PktfilFilter* filter, char* dst, size_t size) {
  if (filter == nullptr || dst == nullptr) return PKTFIL_BAD_PARAM;
  if (filter->config.endpointType != PKTFIL_ENDPOINT_VNIC) return PKTFIL_NOT_SUPPORTED;
  if (size == 0) return PKTFIL_BUFFER_TOO_SMALL;
  // Cleared before the uuidSet test, so PKTFIL_NOT_INITIALIZED leaves an empty string; the earlier
  // returns leave `dst` untouched.
  std::memset(dst, 0, size);
  if (filter->config.uuidSet != 1) return PKTFIL_NOT_INITIALIZED;
  return CopyText(filter->config.vmUuid, sizeof filter->config.vmUuid, dst, size);
}

// On PKTFIL_NOT_SUPPORTED `out` holds 0xFFFFFFFF and not whatever the caller had there.
Pktfil_Status Pktfil_GetVnicIndex(PktfilFilter* filter, uint32_t* out) {
  if (filter == nullptr || out == nullptr) return PKTFIL_BAD_PARAM;
  *out = 0xFFFFFFFFu;
  if (filter->config.endpointType != PKTFIL_ENDPOINT_VNIC) return PKTFIL_NOT_SUPPORTED;
  *out = filter->config.vnicIndex;
  return PKTFIL_OK;
}

Pktfil_Status Pktfil_GetEndPointType(PktfilFilter* filter, uint32_t* out) {
  if (filter == nullptr || out == nullptr) return PKTFIL_BAD_PARAM;
  *out = filter->config.endpointType;
  return PKTFIL_OK;
}

// The value is passed on as the framework's configuration holds it, with no range check, so
// callers should expect values they do not know.
Pktfil_Status Pktfil_GetFailurePolicy(PktfilFilter* filter, uint32_t* out) {
  if (filter == nullptr || out == nullptr) return PKTFIL_BAD_PARAM;
  *out = filter->config.failurePolicy;
  return PKTFIL_OK;
}

uint32_t Pktfil_GetFilterID(PktfilFilter* filter) { return filter == nullptr ? PKTFIL_BAD_PARAM : filter->id; }

Pktfil_Status Pktfil_GetConfigParameter(PktfilFilter* filter, uint8_t index, char* dst, size_t size) {
  if (filter == nullptr || dst == nullptr || index >= PKTFIL_CONFIG_PARAMS) return PKTFIL_BAD_PARAM;
  if (size == 0) return PKTFIL_BUFFER_TOO_SMALL;
  const char* param = filter->config.params[index];
  // An empty parameter counts as not set, and `dst` is then left as it was.
  if (param[0] == '\0') return PKTFIL_NOT_FOUND;
  return CopyText(param, PKTFIL_CONFIG_PARAM_LEN, dst, size);
}

}  // extern "C"
