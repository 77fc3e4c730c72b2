/*
 * Holds the one definition of the threshold OZN_CORE_LOG reads.
 */
#include "common/core/library_log_level.h"

namespace ozn::core {

int32_t library_log_level = 4;

}  // namespace ozn::core
