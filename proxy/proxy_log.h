// The node proxy's log levels and its process-wide values.
#pragma once

#include <cstdint>
#include <string>

#include "common/logging/logger.h"

namespace ozn::OznProxy {

// Records of the proxy's own classes are built only at levels up to this
// value (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t log_level;

// From "/etc/ozn_issue" at start; empty when it names none.
extern std::string node_type;

inline constexpr const char* kLogSubcomp = "nodeproxyd";

}  // namespace ozn::OznProxy

//   PRX_LOG(ozn::OZN_ERROR).tag("errorCode:PRX0101").put("...");
#define PRX_LOG(level) \
  OZN_LIB_LOG(::ozn::OznProxy::log_level, level).subcomp(::ozn::OznProxy::kLogSubcomp)
