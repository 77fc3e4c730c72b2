// Log threshold of the metrics runtime; a daemon sets it from its configuration.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::metrics {

// Records of the metrics runtime are built only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

// Second-level component of every record the metrics runtime writes.
inline constexpr const char* kLogComponent = "ozn-metrics";

}  // namespace ozn::metrics

// Record builder of the metrics runtime, e.g.
//   OZN_METRICS_LOG(ozn::OZN_DEBUG).put("Metrics: ...");
#define OZN_METRICS_LOG(level) \
  OZN_LIB_LOG(::ozn::metrics::library_log_level, level).s2comp(::ozn::metrics::kLogComponent)
