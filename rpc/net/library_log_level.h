// Log threshold of the network layer of the RPC runtime.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"

namespace ozn::net {

// Records of the network layer are built only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;

// Second-level component of every record the network layer writes.
inline constexpr const char* kLogComponent = "ozn-net";

inline bool NetLogEnabled(int32_t level) { return ::ozn::LogEnabled(level, library_log_level); }

}  // namespace ozn::net

//   OZN_NET_LOG(ozn::OZN_DEBUG).put("%s ...", name.c_str());
#define OZN_NET_LOG(level) \
  OZN_LIB_LOG(::ozn::net::library_log_level, level).s2comp(::ozn::net::kLogComponent)
