/*
 * Defines the RPC layer's log threshold, a plain global changeable at runtime.
 */
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

int32_t library_log_level = 4;

}  // namespace ozn::rpc
