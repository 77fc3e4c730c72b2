// Log threshold of the common runtime; a daemon sets it from its configuration.
#pragma once

#include <cstdint>

namespace ozn::core {

// Records of the common runtime are built only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

}  // namespace ozn::core
