// The upstream connection, whichever side opens it: the proxy dialling the
// controllers or the hubs, or accepting both on one listening endpoint.
// Subscribers learn of connections by callbacks registered per module;
// every implementation guards the lists with its own mutex and calls them
// in registration order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/net/endpoint.h"

namespace ozn::mpa {

struct VozInfo;

enum ModuleId : uint32_t { PROXY_MODULE = 0, MPA_MODULE = 1 };

enum ClientConnectionState : uint32_t { NOT_CONNECTED = 0, CONNECTING = 1, FAILED = 2, CONNECTED = 3 };

// "NOT_CONNECTED" ... "CONNECTED"; "INVALID" for any other value.
const char* ClientConnectionStateName(uint32_t state);

// One tracked peer connection.
struct ConnectionStatus {
  net::Endpoint endpoint;
  std::string uuid;
  ClientConnectionState state = NOT_CONNECTED;
  uint32_t connection_id = 0;
};

// Callers hold the owner's mutex.
void ClearConnectionState(ConnectionStatus& status);

class UAconnection {
 public:
  // (peer uuid, peer endpoint, RPC connection id)
  using ConnectionCallback = std::function<void(const std::string&, const net::Endpoint&, unsigned)>;
  using TnUuidCallback = std::function<void(const std::string&)>;

  virtual ~UAconnection() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Connect(const std::string& uuid) = 0;
  virtual void Disconnect(const std::string& uuid) = 0;
  virtual void Listen(const net::Endpoint& endpoint) = 0;
  virtual void VOZInfoReload(const std::vector<VozInfo>& added, const std::vector<VozInfo>& removed) = 0;
  virtual void RegisterConnectionUpCallback(const ConnectionCallback& callback, const ModuleId& module) = 0;
  virtual void RegisterConnectionDownCallback(const ConnectionCallback& callback, const ModuleId& module) = 0;
  virtual void RegisterConnectionFailedCallback(const ConnectionCallback& callback, const ModuleId& module) = 0;
  virtual void RegisterSetTnUuidCallback(const TnUuidCallback& callback) = 0;
  virtual void SetVozInfoList(const std::vector<VozInfo>& hubs) {}
  virtual void ControllerInfoReload() = 0;
  virtual bool IsConnectedToVur() = 0;
  virtual void GetVurInfo(std::string& uuid, net::Endpoint& endpoint) = 0;
  virtual uint32_t GetVersionMastershipClientConnectionState() = 0;
  virtual std::string GetVersionMastershipClientMasterVURUuid() { return std::string(); }

 protected:
  struct Registration {
    ModuleId module;
    ConnectionCallback callback;
  };

  std::vector<Registration> up_callbacks;
  std::vector<Registration> down_callbacks;
  TnUuidCallback set_tn_uuid_callback;
};

}  // namespace ozn::mpa
