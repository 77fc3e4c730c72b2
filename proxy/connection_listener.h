// Listener mode's one upstream connection: the controllers and the hubs
// dial in to one TLS endpoint, which admits only self-signed certificates
// whose digests are known (the controllers' from the controller
// information, the hubs' from the MPA part). Every RPC connection of the
// process is reported here and sorted: a peer offering the handshake
// service is a controller, any other on the listening port a hub; unknown
// ones are closed.
//   connection_listener.cc      connection events, controller list, queries
//   connection_listener_tls.cc  the server context and the known hubs
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/controller_side.h"
#include "proxy/mpa/voz_cluster.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/types.h"
#include "rpc/net/tls_security.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::OznProxy {

class ConfigManager;
struct VurConfig;

class ConnectionListener : public ControllerSide, public std::enable_shared_from_this<ConnectionListener> {
 public:
  static constexpr const char* kHandshakeService = "talvor.ozn.handshake.VersionMastershipHandshake";

  ConnectionListener(AsioOznProvider& provider, std::shared_ptr<ConfigManager> config);
  ~ConnectionListener() override;
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  void Start() override;
  void Stop() override;
  void Connect(const std::string& uuid) override;
  void Disconnect(const std::string& uuid) override;
  void Listen(const net::Endpoint& endpoint) override;
  void VOZInfoReload(const std::vector<mpa::VozInfo>& added, const std::vector<mpa::VozInfo>& removed) override;
  void RegisterConnectionFailedCallback(const ConnectionCallback& callback, const mpa::ModuleId& module) override;
  void ControllerInfoReload() override;

  // The transport's process-wide handlers once Listen ran.
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionDown(const rpc::ConnectionInfo& info);
  // Posted by the configuration when it replays the controller information.
  void UpdateVurCertificatesCB();

 private:
  enum class PeerKind { kController, kHub, kOther };

  // The callers hold the mutex.
  void BuildProxySslContext();
  PeerKind Classify(const rpc::ConnectionInfo& info) const;
  void CloseVurConnection(const std::string& endpoint);
  void CloseVozConnection(const mpa::VozInfo& hub);
  void CloseById(uint32_t id);
  void AddHubDigest(const mpa::VozInfo& hub);
  void RemoveHubDigest(const mpa::VozInfo& hub);

  void ControllerUp(const rpc::ConnectionInfo& info);
  void HubUp(const rpc::ConnectionInfo& info);
  void ControllerDown(const rpc::ConnectionInfo& info);
  void HubDown(const rpc::ConnectionInfo& info);
  std::optional<VurConfig> FindKnownVur(const std::string& uuid);
  std::optional<mpa::VozInfo> FindVozInfo(const std::string& uuid) const;
  void CallBack(const std::vector<Registration>& registrations, mpa::ModuleId module, const std::string& uuid,
                const net::Endpoint& endpoint, unsigned id);

  AsioOznProvider& provider_;
  std::shared_ptr<ConfigManager> config_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  net::Endpoint listening_endpoint_;
  std::unordered_map<std::string, mpa::ConnectionStatus> hub_connections_;  // by peer endpoint text
  std::string tn_uuid_;
  // A controller's up and down events are told in turn, with this held and
  // the mutex not: the handshake client calls back in under its own lock.
  std::mutex events_;
  // Hubs may share one certificate: a digest stays while any hub holds it.
  std::unordered_map<crypto::Sha256Digest, unsigned, net::Sha256DigestHash> hub_digests_;
  std::unordered_map<std::string, mpa::VozInfo> hub_infos_;
};

}  // namespace ozn::OznProxy
