// Connector mode's hub side: one kept RPC connection per hub endpoint the
// MPA part asks for, each over a TLS client context of its own pinned to
// that hub's certificate and registered under the hub's uuid. Up, down and
// failure go to the MPA part's callbacks, called without the mutex held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/mpa/ua_connection.h"
#include "proxy/mpa/voz_cluster.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::mpa {

class VozConnectionManager : public UAconnection, public std::enable_shared_from_this<VozConnectionManager> {
 public:
  // RequestVozConnection's answers.
  enum Request : int { kNotRequested = 0, kRequested = 1, kAlreadyConnected = 2 };

  VozConnectionManager(AsioOznProvider& provider, std::string key_file, std::string cert_file);
  ~VozConnectionManager() override;
  VozConnectionManager(const VozConnectionManager&) = delete;
  VozConnectionManager& operator=(const VozConnectionManager&) = delete;

  void Start() override;
  void Stop() override;
  void Connect(const std::string& uuid) override;
  void Disconnect(const std::string& uuid) override;
  void Listen(const net::Endpoint& endpoint) override;
  void VOZInfoReload(const std::vector<VozInfo>& added, const std::vector<VozInfo>& removed) override;
  void RegisterConnectionUpCallback(const ConnectionCallback& callback, const ModuleId& module) override;
  void RegisterConnectionDownCallback(const ConnectionCallback& callback, const ModuleId& module) override;
  void RegisterConnectionFailedCallback(const ConnectionCallback& callback, const ModuleId& module) override;
  void RegisterSetTnUuidCallback(const TnUuidCallback& callback) override;
  void ControllerInfoReload() override;
  bool IsConnectedToVur() override;
  void GetVurInfo(std::string& uuid, net::Endpoint& endpoint) override;
  uint32_t GetVersionMastershipClientConnectionState() override;
  std::string GetVersionMastershipClientMasterVURUuid() override;

  // The connection manager's notifications.
  void ConnectionUp(const rpc::ConnectionInfo& info);
  void ConnectionDown(const net::Endpoint& endpoint, rpc::CloseReason reason);
  void ConnectionFailed(const net::Endpoint& endpoint, rpc::ConnectionKeeper::FailureReason reason);

 private:
  struct Record {
    ConnectionStatus status;
    bool tls_context_installed = false;
  };
  struct EndpointHash {
    size_t operator()(const net::Endpoint& endpoint) const { return std::hash<std::string>()(endpoint.url()); }
  };

  // The callers hold the mutex.
  int RequestVozConnection(const net::Endpoint& endpoint, const std::string& uuid);
  bool UpdateSecurityContexts(const std::vector<VozInfo>& added, const std::vector<VozInfo>& removed);
  void AddVozCertificate(const net::Endpoint& endpoint, const std::string& uuid,
                         const boost::intrusive_ptr<net::X509Certificate>& certificate);
  void RemoveVozContext(const net::Endpoint& endpoint, const std::string& uuid);
  Record& RecordFor(const net::Endpoint& endpoint, const std::string& uuid);
  rpc::ConnectionParams Params(const net::Endpoint& endpoint, const std::string& uuid);
  // Marks the endpoint's record and answers its uuid and id; false without one.
  bool MarkDown(const net::Endpoint& endpoint, ClientConnectionState state, std::string& uuid, unsigned& id);

  ConnectionCallback up_callback_;
  ConnectionCallback down_callback_;
  ConnectionCallback failed_callback_;
  AsioOznProvider& provider_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  std::mutex mutex_;
  std::unordered_map<net::Endpoint, Record, EndpointHash> connections_;
  const std::string key_file_;
  const std::string cert_file_;
};

}  // namespace ozn::mpa
