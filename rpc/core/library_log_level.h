// Log threshold of the RPC layer of the runtime.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::rpc {

// Records of the RPC layer are built only at levels up to this value (and up
// to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

// Second-level component of every record the RPC layer writes.
inline constexpr const char* kLogComponent = "ozn-rpc";

inline bool RpcLogEnabled(int32_t level) { return ::ozn::LogEnabled(level, library_log_level); }

// For the catch block of a destructor (or of a loop that must not unwind):
// "Exception in <where>[: what]" under "errorCode:RPC9999", a standard
// exception at `level`, anything else at FATAL, then the process ends.
[[noreturn]] inline void AbortOnException(const char* where, LibraryLogLevel level = OZN_FATAL) noexcept {
  ::ozn::LogExceptionAndAbort(where, "errorCode:RPC9999", kLogComponent, library_log_level, level);
}

}  // namespace ozn::rpc

//   OZN_RPC_LOG(ozn::OZN_DEBUG).put("%s ...", name.c_str());
#define OZN_RPC_LOG(level) \
  OZN_LIB_LOG(::ozn::rpc::library_log_level, level).s2comp(::ozn::rpc::kLogComponent)
