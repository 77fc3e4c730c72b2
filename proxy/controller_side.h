// What the two controller-side upstream connections share: the one
// controller connection's record under the mutex, the callback lists, and
// the queries the handshake client and the command socket ask.
#pragma once

#include <mutex>
#include <string>

#include "proxy/mpa/ua_connection.h"

namespace ozn::rpc {
class RpcTransport;
}

namespace ozn::OznProxy {

class ControllerSide : public mpa::UAconnection {
 public:
  void RegisterConnectionUpCallback(const ConnectionCallback& callback, const mpa::ModuleId& module) override;
  void RegisterConnectionDownCallback(const ConnectionCallback& callback, const mpa::ModuleId& module) override;
  void RegisterSetTnUuidCallback(const TnUuidCallback& callback) override;
  bool IsConnectedToVur() override;
  void GetVurInfo(std::string& uuid, net::Endpoint& endpoint) override;
  uint32_t GetVersionMastershipClientConnectionState() override;
  std::string GetVersionMastershipClientMasterVURUuid() override;

 protected:
  using Lock = std::unique_lock<std::mutex>;

  // `name` leads the class's log texts.
  explicit ControllerSide(const char* name) : name_(name) {}

  // With `lock` held: moves the transport's local endpoint id from
  // `current` to `next`, then releases the lock and tells the subscriber.
  void ChangeTransportNode(rpc::RpcTransport& transport, std::string& current, const std::string& next, Lock& lock);

  mpa::ConnectionStatus vur_;
  std::mutex mutex_;

 private:
  const char* const name_;
};

}  // namespace ozn::OznProxy
