#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {
int32_t log_level = OZN_INFO;
}  // namespace ozn::mpa
