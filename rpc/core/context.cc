/*
 * Copies a call's client id and headers into the message that carries them and back out on the
 * receiving side.
 */
#include "rpc/core/context.h"

#include "rpc/core/library_log_level.h"
#include "rpc/core/message.h"

namespace ozn::rpc {

const BaseContext::StandardHeaders& BaseContext::InitStandardHeaders() {
  // Built on first use, so the reference below can be bound during static initialization, whatever
  // order the units start in.
  static const StandardHeaders table;
  return table;
}

const BaseContext::StandardHeaders& BaseContext::standard_headers =
    BaseContext::InitStandardHeaders();

bool BaseContext::PackTo(OznRpcMessage& msg) const {
  talvor::ozn::rpc::HeadersMsg* out = msg.mutable_header();
  for (const auto& [key, value] : headers) {
    talvor::ozn::rpc::HeaderMsg* h = out->add_header();
    h->set_key(key);
    h->set_value(value);
  }
  if (!client_id.empty()) out->set_client_id(client_id);
  OZN_RPC_LOG(OZN_DEBUG).put("Context: Successfully packed");
  return true;
}

bool BaseContext::UnpackFrom(const OznRpcMessage& msg) {
  const talvor::ozn::rpc::HeadersMsg& in = msg.header();
  for (const auto& h : in.header()) {
    if (!h.has_key() || !h.has_value()) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC150")
          .put("Context: Unpacking failure - header '%s' is incomplete",
               h.ShortDebugString().c_str());
      return false;
    }
    // emplace does not overwrite: after "a"="1", a second "a"="2" leaves "1", as does an entry the
    // context already held.
    headers.emplace(h.key(), h.value());
  }
  // A message without the field leaves the current client_id alone.
  if (in.has_client_id()) client_id = in.client_id();
  OZN_RPC_LOG(OZN_DEBUG).put("Context: Successfully unpacked");
  return true;
}

}  // namespace ozn::rpc
