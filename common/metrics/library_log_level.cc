/*
 * Holds the one definition of the threshold that OZN_METRICS_LOG reads.
 */
#include "common/metrics/library_log_level.h"

namespace ozn::metrics {

int32_t library_log_level = 4;

}  // namespace ozn::metrics
