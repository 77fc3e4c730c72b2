// What a service implementation receives with each call: a copy of the
// call's server context (client id, headers, remote endpoint, peer
// authentication) and a slot for a callback that the call invokes once with
// its final status. The context lives only while the service method runs.
#pragma once

#include <boost/function.hpp>

#include "rpc/binding/core.h"

namespace ozn::rpc {

struct CallContext {
  explicit CallContext(const ServerContext& context) : server_context(context) {}
  CallContext(const CallContext&) = default;
  ~CallContext() { status_callback.clear(); }

  ServerContext server_context;
  boost::function<void(const Status&)> status_callback;
};

}  // namespace ozn::rpc
