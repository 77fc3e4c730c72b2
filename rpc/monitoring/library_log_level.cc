#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

int32_t library_log_level = OZN_INFO;

}  // namespace ozn::monitoring
