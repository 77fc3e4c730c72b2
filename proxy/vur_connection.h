// Connector mode's one connection to one central controller at a time: the
// controller is taken from the configuration's list, the connection manager
// keeps the connection (with retries), and once every attempt failed the
// next controller of the list is taken. Up and down events go to the
// subscribers without the mutex held, so they may call back in.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/controller_side.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/types.h"

namespace ozn::rpc {
class AsioOznRpcProvider;
}

namespace ozn::OznProxy {

class ConfigManager;

class VurConnection : public ControllerSide, public std::enable_shared_from_this<VurConnection> {
 public:
  VurConnection(rpc::AsioOznRpcProvider& rpc, std::shared_ptr<ConfigManager> config);
  ~VurConnection() override;
  VurConnection(const VurConnection&) = delete;
  VurConnection& operator=(const VurConnection&) = delete;

  void Start() override;
  void Stop() override;
  void Connect(const std::string& uuid) override;
  void Disconnect(const std::string& uuid) override;
  void Listen(const net::Endpoint& endpoint) override;
  void VOZInfoReload(const std::vector<mpa::VozInfo>& added, const std::vector<mpa::VozInfo>& removed) override;
  void RegisterConnectionFailedCallback(const ConnectionCallback& callback, const mpa::ModuleId& module) override;
  void ControllerInfoReload() override;

  // The connection manager's callbacks.
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionDown(const net::Endpoint& endpoint, rpc::CloseReason reason);
  void OnConnectionFailed(rpc::ConnectionKeeper::FailureReason reason);

 private:

  rpc::ConnectionParams Params(const std::string& uuid);
  void ConnectToNextVur();
  void CallBack(const std::vector<Registration>& registrations, const std::string& uuid,
                const net::Endpoint& endpoint, unsigned id);

  rpc::AsioOznRpcProvider& rpc_;
  std::shared_ptr<ConfigManager> config_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  std::string tn_uuid_;
};

}  // namespace ozn::OznProxy
