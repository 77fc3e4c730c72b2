// Log lines of the message bus, client library and agent alike: subcomponent
// "mpa", built only when the process level admits them.
#pragma once

#include <cstdlib>

#include "common/logging/logger.h"

#define MPA_LOG(level) OZN_LOG(::ozn::level).subcomp("mpa")

// A check against a programming error: logs "ASSERT: file:line: what" and
// ends the process.
#define MPA_ASSERT(condition, what)                                                           \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA122").put("ASSERT: %s:%d: %s", __FILE__, __LINE__, \
                                                     what);                                    \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)
