// The MPA part's log level and subcomponent.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::mpa {

// The MPA part's own level; SIGUSR1 toggles it between 4 and 5.
extern int32_t log_level;

inline constexpr const char* kLogSubcomp = "ozn-mpa-proxy-lib";

}  // namespace ozn::mpa

#define MPA_LOG(level) OZN_LIB_LOG(::ozn::mpa::log_level, level).subcomp(::ozn::mpa::kLogSubcomp)
