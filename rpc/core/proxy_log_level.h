// Log threshold of the stub cache and of the byte-stream proxy built on it.
// Both write under "ozn-prx"; the variable lives with the stub cache, the
// lower of the two.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::proxy {

// Records of the proxy are built only at levels up to this value (and up to
// ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

inline constexpr const char* kLogComponent = "ozn-prx";

}  // namespace ozn::proxy

#define OZN_PRX_LOG(level) \
  OZN_LIB_LOG(::ozn::proxy::library_log_level, level).s2comp(::ozn::proxy::kLogComponent)
