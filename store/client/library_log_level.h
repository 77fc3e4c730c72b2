// Log threshold of the store client; an agent sets it from its configuration.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::velkdb {

// Records of the store client are written only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

inline constexpr const char* kLogComponent = "velkdb-client";
inline constexpr const char* kErrorTag = "errorCode:VELKDBC000";

}  // namespace ozn::velkdb

#define OZN_VELKDBC_LOG(level) \
  OZN_LIB_LOG(::ozn::velkdb::library_log_level, level).s2comp(::ozn::velkdb::kLogComponent)
