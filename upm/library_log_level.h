// Log threshold of the profile library; an agent sets it from its configuration.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::upm {

// Records of the profile library are written only at levels up to this
// value (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

inline constexpr const char* kLogComponent = "upm";
inline constexpr const char* kErrorTag = "errorCode:UPMEC000";

}  // namespace ozn::upm

#define OZN_UPM_LOG(level) OZN_LIB_LOG(::ozn::upm::library_log_level, level).s2comp(::ozn::upm::kLogComponent)
