#include "proxy/controller_side.h"

#include "proxy/proxy_log.h"

namespace ozn::OznProxy {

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

void ControllerSide::RegisterSetTnUuidCallback(const TnUuidCallback& callback) {
  Lock lock(mutex_);
  set_tn_uuid_callback = callback;
}

bool ControllerSide::IsConnectedToVur() {
  Lock lock(mutex_);
  return vur_.state == mpa::CONNECTED;
}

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

}  // namespace ozn::OznProxy
