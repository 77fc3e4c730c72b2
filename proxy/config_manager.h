// The node proxy's one configuration object, shared by every component:
//   config_manager_proxy.cc        the proxy configuration file
//   config_manager_controllers.cc  the controller information and the
//                                  controller list taken in turn
//   config_manager_mode.cc         maintenance mode and the file written back
//   config_manager_tls.cc          one pinned client TLS context per controller
//
// The mutex guards the controller tree, the controller entries, the
// endpoint list and its cursor, the transport-node UUID, the listening flag
// and the two callbacks; the plain settings do not change after the proxy
// configuration was parsed. The controller-information file lock is taken
// before the mutex, never after; callbacks never run under the mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/core/retry.h"
#include "common/core/uuid.h"
#include "common/profiling/profiling.h"
#include "rpc/core/connection.h"
#include "rpc/net/certificate.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/tls_security.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::OznProxy {

class FileLock;
class VelkdbClient;

// One controller of the controller information.
struct VurConfig {
  UUID uuid;  // nil when the text did not parse
  net::Endpoint endpoint;
  std::string server;
  std::string fqdn;
  // Host of the live connection to the controller; empty while none.
  std::string connectedAddress;
  bool sslEnabled = false;
  boost::intrusive_ptr<net::X509Certificate> certificate;  // set only with TLS
  bool present = false;

  std::string UuidText() const;
  // Same controller, address and certificate (not the connection state).
  bool SameAs(const VurConfig& other) const;
};

class ConfigManager {
 public:
  using Callback = std::function<void()>;

  static constexpr const char* kDefaultControllerInfoFile = "/etc/talvor/ozn/controller-info.xml";
  static constexpr const char* kDefaultListeningEndpoint = "ssl://0.0.0.0:443";
  static constexpr const char* kDefaultLocalEndpoint = "tcp://127.0.0.1:4096";
  static constexpr int kLockAttempts = 10;

  explicit ConfigManager(uint16_t vurPort);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Set-up, at start only.
  bool LoadProxyConfig(const std::string& path);
  // Throws the property tree's missing-path error for a required section.
  bool ParseProxyConfig(const boost::property_tree::ptree& tree);
  void RegisterProvider(AsioOznProvider* provider);
  void SetVelkdbClient(std::shared_ptr<VelkdbClient> client);
  void SetListeningMode(bool listening);

  // Controller information. An empty path is the configured file.
  bool LoadControllerInfo(const std::string& path);
  bool ReadControllerInfo(const std::string& path);
  bool ParseControllerInfo(const boost::property_tree::ptree& tree);
  void WriteControllerInfo();
  bool IsMaintenanceMode();
  bool SetMaintenanceModeFlag(bool mode);
  bool SetMaintenanceMode(bool mode);
  void ClearControllerList();
  void ConfigReplay(bool isReload);

  // The controller list.
  std::string GetNextVurUuid(const std::string& excluded);
  bool GetVurEndpoint(const std::string& uuid, std::string& endpoint);
  std::vector<std::string> GetAllVurUuids();
  bool SetVurConnectedAddress(const std::string& uuid, const std::string& address);
  void UpdateVurSessionState(const talvor::ozn::velkdb::UuidMsg& vur,
                             talvor::ozn::velkdb::VurSessionMsg::SessionState state);
  static RetryPolicy GetVurRetryPolicy();
  std::vector<VurConfig> VurConfigs();

  // Registered by the upstream connection.
  void SetControllerListCallback(Callback callback);
  void SetVurCertificatesCallback(Callback callback);

  // TLS.
  boost::intrusive_ptr<net::SecurityContext> BuildSslContext(
      const boost::intrusive_ptr<net::X509Certificate>& controllerCertificate);
  bool BuildClientSecurityContexts();

  // Plain settings.
  std::string tnUuid();
  bool anyFqdn() const { return anyFqdn_; }
  bool anySslEnabled() const { return anySslEnabled_; }
  bool outputToConsole() const { return outputToConsole_; }
  bool listeningMode();
  int connectTimeout() const { return connectTimeout_; }
  int keepAliveTimeout() const { return keepAliveTimeout_; }
  const rpc::RpcConnectionOptions& vurRpcOptions() const { return vurRpcOptions_; }
  const std::string& velkdbEndpoint() const { return velkdbEndpoint_; }
  const std::string& localEndpoint() const { return localEndpoint_; }
  const std::string& controllerInfoFile() const { return controllerInfoFile_; }
  const std::string& hostPrivateKeyFile() const { return hostPrivateKeyFile_; }
  const std::string& hostCertificateFile() const { return hostCertificateFile_; }
  bool allowPlainControllers() const { return allowPlainControllers_; }
  const net::Endpoint& listeningEndpoint() const { return listeningEndpoint_; }
  const net::Endpoint& tcpForwardingEndpoint() const { return tcpForwardingEndpoint_; }
  const net::Endpoint& mpaForwardingEndpoint() const { return mpaForwardingEndpoint_; }
  const ProfilerConfig& profilerConfig() const { return profilerConfig_; }
  const boost::property_tree::ptree& proxyTree() const { return proxyTree_; }

 private:
  using Lock = std::lock_guard<std::mutex>;

  // The mutex is held by the callers of these.
  void BuildVurEndpointList();
  void ShuffleVurEndpointList();
  bool IsMaintenanceModeLocked() const;
  bool MergeController(const boost::property_tree::ptree& child, bool& fqdnChanged, bool& serverChanged);
  void TakeTransportNode(const boost::property_tree::ptree& tree);
  std::string EndpointText(const std::string& server, const std::string& fqdn, bool ssl) const;
  void LogWriteFailure(const std::string& error) const;
  // Maintenance mode change with the file lock held.
  bool ChangeModeLocked(bool mode);

  boost::property_tree::ptree controllerTree_;
  boost::property_tree::ptree proxyTree_;
  bool anyFqdn_ = false;
  bool outputToConsole_ = false;
  const uint16_t vurPort_;
  std::string velkdbEndpoint_;
  std::string localEndpoint_;
  std::string tnUuid_;
  std::string defaultVurUuid_;
  rpc::RpcConnectionOptions vurRpcOptions_;
  std::vector<std::pair<std::string, std::string>> vurEndpointList_;
  int vurCursor_ = 0;
  std::string controllerInfoFile_;
  std::string hostPrivateKeyFile_;
  std::string hostCertificateFile_;
  std::string sslProtocols_;
  bool anySslEnabled_ = false;
  bool allowPlainControllers_ = false;
  int keepAliveTimeout_ = 0;
  int connectTimeout_ = 0;
  int minConnectBackoff_ = 0;
  int maxConnectBackoff_ = 0;
  std::string rpcCliListeningEndpoint_;
  Callback controllerListCallback_;
  Callback vurCertificatesCallback_;
  std::mutex mutex_;
  std::vector<VurConfig> vurConfigs_;
  AsioOznProvider* provider_ = nullptr;
  std::shared_ptr<VelkdbClient> velkdbClient_;
  unsigned numDispatchers_ = 1;
  bool listeningMode_ = false;
  net::Endpoint listeningEndpoint_;
  net::Endpoint tcpForwardingEndpoint_;
  net::Endpoint mpaForwardingEndpoint_;
  ProfilerConfig profilerConfig_;
  // The exclusive lock a maintenance-mode change holds while it reloads.
  FileLock* heldLock_ = nullptr;
};

// A value in [0, n) from the TLS library's random generator.
uint32_t RandomBelow(uint32_t n);

}  // namespace ozn::OznProxy
