// Impossible states end the process after one FATAL record, so that the
// core dump points at the broken invariant instead of a later symptom.
#pragma once

#include <cstdlib>

#include "common/core/library_log_level.h"

namespace ozn::core {

[[noreturn]] inline void not_reached(const char* file, int line) {
  OZN_CORE_LOG(OZN_FATAL)
      .tag("errorCode:CMNLIB900")
      .put("NOT_REACHED reached at %s:%d", file, line);
  std::abort();
}

}  // namespace ozn::core

#define OZN_NOT_REACHED() ::ozn::core::not_reached(__FILE__, __LINE__)
