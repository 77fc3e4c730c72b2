// What the files of the RPC connection share and nothing else needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/library_log_level.h"
#include "rpc/core/status.h"

namespace ozn::rpc::connection_detail {

typedef boost::system::error_code error_code;

inline bool IsNil(const boost::uuids::uuid& id) { return id.is_nil(); }

inline std::string IdText(const boost::uuids::uuid& id) {
  return RpcLogEnabled(OZN_TRACE) ? boost::uuids::to_string(id) : UuidTail(id);
}

// Raises `target` to `value` when larger; never lowers it.
inline void Raise(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t current = target.load();
  while (value > current && !target.compare_exchange_weak(current, value)) {
  }
}

}  // namespace ozn::rpc::connection_detail
