// Log threshold of the common runtime; a daemon sets it from its configuration.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::core {

// Records of the common runtime are built only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

// Second-level component of every record the common runtime writes.
inline constexpr const char* kLogComponent = "ozn-core";

}  // namespace ozn::core

// Record builder of the common runtime, e.g.
//   OZN_CORE_LOG(ozn::OZN_DEBUG).put("...");
#define OZN_CORE_LOG(level) \
  OZN_LIB_LOG(::ozn::core::library_log_level, level).s2comp(::ozn::core::kLogComponent)
