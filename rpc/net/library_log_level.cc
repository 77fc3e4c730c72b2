/*
 * Defines the threshold that NetLogEnabled and OZN_NET_LOG compare levels against.
 */
#include "rpc/net/library_log_level.h"

namespace ozn::net {

int32_t library_log_level = 4;

}  // namespace ozn::net
