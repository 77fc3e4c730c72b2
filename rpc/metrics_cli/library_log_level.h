// Log threshold of the command-line services library.
#pragma once

#include <cstdint>

namespace ozn::cli {

// Starts at 4 (INFO); a daemon sets it from its configuration.
extern int32_t library_log_level;

}  // namespace ozn::cli
