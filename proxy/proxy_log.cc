/*
 * Defines the process-wide log threshold and the node type, which Load sets.
 */
#include "proxy/proxy_log.h"

namespace ozn::OznProxy {
int32_t log_level = OZN_INFO;
std::string node_type;
}  // namespace ozn::OznProxy
