// The store's statuses as the RPC layer carries them to a client.
#pragma once

#include "rpc/core/status.h"
#include "store/server/object.h"

namespace ozn::velkdb {

// Maps the codes by name, so the two enumerations need not agree in their numbers. The message is
// passed on unchanged, also for success.
inline rpc::Status ToRpcStatus(const Status& status) {
  using R = rpc::Status;
  // A code outside the listed cases goes out as UNKNOWN. The switch has no default, so a compiler
  // can warn when a new code lacks its case.
  int32_t code = R::UNKNOWN;
  switch (status.code) {
    case Status::SUCCESS: code = R::SUCCESS; break;
    case Status::INVALID_ARGUMENT: code = R::INVALID_ARGUMENT; break;
    case Status::NOT_FOUND: code = R::NOT_FOUND; break;
    case Status::ALREADY_EXISTS: code = R::ALREADY_EXISTS; break;
    case Status::PERMISSION_DENIED: code = R::PERMISSION_DENIED; break;
    case Status::RESOURCE_EXHAUSTED: code = R::RESOURCE_EXHAUSTED; break;
    case Status::FAILED_PRECONDITION: code = R::FAILED_PRECONDITION; break;
    case Status::ABORTED: code = R::ABORTED; break;
    case Status::INTERNAL: code = R::INTERNAL; break;
    case Status::DATA_LOSS: code = R::DATA_LOSS; break;
    case Status::UNAUTHENTICATED: code = R::UNAUTHENTICATED; break;
  }
  return R(code, status.message);
}

}  // namespace ozn::velkdb
