// Log threshold of the monitoring client.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::monitoring {

// Records of the monitoring client are built only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

inline constexpr const char* kLogComponent = "ozn-monitoring";

}  // namespace ozn::monitoring

#define OZN_MON_LOG(level) \
  OZN_LIB_LOG(::ozn::monitoring::library_log_level, level).s2comp(::ozn::monitoring::kLogComponent)
