/*
 * Holds the one definition of the threshold, a plain mutable global.
 */
#include "rpc/metrics_cli/library_log_level.h"

namespace ozn::cli {

int32_t library_log_level = 4;

}  // namespace ozn::cli
