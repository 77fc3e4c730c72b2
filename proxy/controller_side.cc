/*
 * Holds the controller connection's queries and the subscriber registrations, all under one mutex.
 * Derived classes fill vur_ and call the up and down lists themselves; ChangeTransportNode is the
 * one place here that calls a subscriber, and it lets go of the mutex first.
 */
#include "proxy/controller_side.h"

#include "proxy/proxy_log.h"
#include "rpc/core/transport.h"

namespace ozn::OznProxy {

// Registrations add up: registering the same callback twice gets it called twice.
void ControllerSide::RegisterConnectionUpCallback(const ConnectionCallback& callback, const mpa::ModuleId& module) {
  Lock lock(mutex_);
  PRX_LOG(OZN_DEBUG).put("%s: Registering connection up cb", name_);
  up_callbacks.push_back({module, callback});
}

void ControllerSide::RegisterConnectionDownCallback(const ConnectionCallback& callback,
                                                    const mpa::ModuleId& module) {
  Lock lock(mutex_);
  PRX_LOG(OZN_DEBUG).put("%s: Registering connection down cb", name_);
  down_callbacks.push_back({module, callback});
}

// Unlike the connection callbacks there is one slot, and a later registration replaces the
// earlier.
void ControllerSide::RegisterSetTnUuidCallback(const TnUuidCallback& callback) {
  Lock lock(mutex_);
  set_tn_uuid_callback = callback;
}

bool ControllerSide::IsConnectedToVur() {
  Lock lock(mutex_);
  return vur_.state == mpa::CONNECTED;
}

// Without a connection both arguments keep the caller's values, so a caller must not take them as
// filled in.
void ControllerSide::GetVurInfo(std::string& uuid, net::Endpoint& endpoint) {
  Lock lock(mutex_);
  if (vur_.state != mpa::CONNECTED) {
    PRX_LOG(OZN_WARNING).put("Not connected. Nothing to report.");
    return;
  }
  uuid = vur_.uuid;
  endpoint = vur_.endpoint;
}

uint32_t ControllerSide::GetVersionMastershipClientConnectionState() {
  Lock lock(mutex_);
  return vur_.state;
}

std::string ControllerSide::GetVersionMastershipClientMasterVURUuid() {
  Lock lock(mutex_);
  return vur_.uuid;
}

// `lock` must be held on entry and is released on return. The record is updated before the
// release, so other threads see the new id by the time the subscriber runs. An empty `current`
// means no id was set and none is withdrawn.
void ControllerSide::ChangeTransportNode(rpc::RpcTransport& transport, std::string& current, const std::string& next,
                                         Lock& lock) {
  PRX_LOG(OZN_INFO).put("%s: Update transport node uuid from %s to %s .", name_, current.c_str(), next.c_str());
  if (!current.empty()) transport.RemoveLocalEndpointId(current);
  transport.AddLocalEndpointId(next);
  current = next;
  const TnUuidCallback callback = set_tn_uuid_callback;
  lock.unlock();
  if (callback) {
    callback(next);
  } else {
    // Thrown here it would end the dispatcher thread the reload runs on.
    PRX_LOG(OZN_WARNING).put("%s: no transport node subscriber for %s", name_, next.c_str());
  }
}

}  // namespace ozn::OznProxy
