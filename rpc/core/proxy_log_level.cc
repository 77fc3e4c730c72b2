/*
 * Defines the log threshold shared by stub cache and proxy.
 */
#include "rpc/core/proxy_log_level.h"

namespace ozn::proxy {

int32_t library_log_level = OZN_INFO;

}  // namespace ozn::proxy
