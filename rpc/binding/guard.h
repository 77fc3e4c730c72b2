// Decoding and exception guarding shared by the server handlers and the
// client invokers: no exception of application code crosses into the RPC
// core, and every status made here has an empty text (details go to the log).
#pragma once

#include <climits>
#include <exception>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "common/core/array_view.h"
#include "common/logging/logger.h"
#include "rpc/binding/core.h"

namespace ozn::rpc::binding {

#define OZN_RPC_BINDING_LOG(level) \
  OZN_LIB_LOG(::ozn::rpc::library_log_level, level).s2comp("ozn-rpc")

// Decodes `payload` into `message`. A payload above INT_MAX bytes cannot be
// handed to the protobuf decoder, whose length is an int, and is refused like
// any other undecodable payload.
inline bool Decode(google::protobuf::MessageLite& message, const array_view<unsigned char>& payload,
                   const char* path) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) {
    OZN_RPC_BINDING_LOG(OZN_ERROR).tag("errorCode:RPC400")
        .put("Payload too large (%zu bytes) for %s", payload.size(), path);
    return false;
  }
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    OZN_RPC_BINDING_LOG(OZN_ERROR).tag("errorCode:RPC400")
        .put("Failed to parse payload (%zu bytes) for %s", payload.size(), path);
    return false;
  }
  return true;
}

// Runs `body` and turns what it throws into APPLICATION_ERROR with one
// record "Exception occurred in <where> <path>[: <what>]".
template <class Body>
Status Guarded(const char* where, const char* path, Body&& body) {
  try {
    std::forward<Body>(body)();
    return Status(Status::SUCCESS);
  } catch (const std::exception& e) {
    OZN_RPC_BINDING_LOG(OZN_ERROR).tag("errorCode:RPC101")
        .put("Exception occurred in %s %s: %s", where, path, e.what());
  } catch (...) {
    OZN_RPC_BINDING_LOG(OZN_ERROR).tag("errorCode:RPC101")
        .put("Exception occurred in %s %s", where, path);
  }
  return Status(Status::APPLICATION_ERROR);
}

}  // namespace ozn::rpc::binding
