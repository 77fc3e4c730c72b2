#include "proxy/mpa/voz_connection_manager.h"

#include <set>

#include "proxy/mpa/mpa_log.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/net_provider.h"

namespace ozn::mpa {

namespace {

void NotImplemented(const char* operation) {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA0141").put("VozConnectionManager: %s not implemented.", operation);
}

void OnlyLogged(const char* operation) {
  MPA_LOG(OZN_INFO).put("VozConnectionManager::%s is not implemented", operation);
}

// Attempts 1, 2, 4, 5, 5 ... s apart, for as long as the hub is wanted.
RetryPolicy HubRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                     RetryPolicy::kUnlimitedAttempts);
}

constexpr std::chrono::milliseconds kHubConnectTimeout{2000};

}  // namespace

VozConnectionManager::VozConnectionManager(AsioOznProvider& provider, std::string key_file, std::string cert_file)
    : provider_(provider),
      connection_manager_(std::make_unique<rpc::ConnectionManager>(provider.rpc())),
      key_file_(std::move(key_file)),
      cert_file_(std::move(cert_file)) {}

VozConnectionManager::~VozConnectionManager() = default;

void VozConnectionManager::Start() { OnlyLogged("Start"); }
void VozConnectionManager::Stop() { OnlyLogged("Stop"); }
void VozConnectionManager::Connect(const std::string&) { OnlyLogged("Connect"); }
void VozConnectionManager::Disconnect(const std::string&) { OnlyLogged("Disconnect"); }
void VozConnectionManager::Listen(const net::Endpoint&) { NotImplemented("Listen"); }
void VozConnectionManager::RegisterSetTnUuidCallback(const TnUuidCallback&) {
  OnlyLogged("RegisterSetTnUuidCallback");
}
void VozConnectionManager::ControllerInfoReload() { OnlyLogged("ControllerInfoReload"); }

bool VozConnectionManager::IsConnectedToVur() {
  NotImplemented("IsConnectedToVur");
  return false;
}

void VozConnectionManager::GetVurInfo(std::string&, net::Endpoint&) { NotImplemented("GetVurInfo"); }

uint32_t VozConnectionManager::GetVersionMastershipClientConnectionState() {
  OnlyLogged("GetVersionMastershipClientConnectionState");
  return NOT_CONNECTED;
}

std::string VozConnectionManager::GetVersionMastershipClientMasterVURUuid() {
  OnlyLogged("GetVersionMastershipClientMasterVURUuid");
  return std::string();
}

void VozConnectionManager::RegisterConnectionUpCallback(const ConnectionCallback& callback, const ModuleId& module) {
  if (module != MPA_MODULE) {
    MPA_LOG(OZN_ERROR)
        .tag("errorCode:MPA1047")
        .put("VozConnectionManager: RegisterConnectionUpCallback invoked by a non-MPA module");
    return;
  }
  up_callback_ = callback;
  MPA_LOG(OZN_INFO).put("VozConnectionManager: Connection up callback registered");
}

void VozConnectionManager::RegisterConnectionDownCallback(const ConnectionCallback& callback,
                                                          const ModuleId& module) {
  if (module != MPA_MODULE) {
    MPA_LOG(OZN_ERROR)
        .tag("errorCode:MPA1047")
        .put("VozConnectionManager: RegisterConnectionDownCallback invoked by a non-MPA module");
    return;
  }
  down_callback_ = callback;
  MPA_LOG(OZN_INFO).put("VozConnectionManager: Connection down callback registered");
}

void VozConnectionManager::RegisterConnectionFailedCallback(const ConnectionCallback& callback,
                                                            const ModuleId& module) {
  if (module != MPA_MODULE) {
    MPA_LOG(OZN_ERROR)
        .tag("errorCode:MPA1047")
        .put("VozConnectionManager: RegisterConnectionFailedCallback invoked by a non-MPA module");
    return;
  }
  failed_callback_ = callback;
  MPA_LOG(OZN_INFO).put("VozConnectionManager: Connection failed callback registered");
}

VozConnectionManager::Record& VozConnectionManager::RecordFor(const net::Endpoint& endpoint, const std::string& uuid) {
  auto found = connections_.find(endpoint);
  if (found != connections_.end()) return found->second;
  Record record;
  record.status.endpoint = endpoint;
  record.status.uuid = uuid;
  return connections_.emplace(endpoint, record).first->second;
}

void VozConnectionManager::VOZInfoReload(const std::vector<VozInfo>& added, const std::vector<VozInfo>& removed) {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateSecurityContexts(added, removed);
  for (const VozInfo& hub : added) {
    bool alsoRemoved = false;
    for (const VozInfo& gone : removed) alsoRemoved = alsoRemoved || gone.endpoint.url() == hub.endpoint.url();
    if (!alsoRemoved) RequestVozConnection(hub.endpoint, hub.uuid);
  }
  for (const VozInfo& hub : removed) {
    if (connections_.erase(hub.endpoint) == 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1044").put("VozConnectionManager: No connection to endpoint %s found",
                                                     hub.endpoint.c_str());
      continue;
    }
    MPA_LOG(OZN_INFO).put("VozConnectionManager: %s with uuid %s removed from connections_ map", hub.endpoint.c_str(),
                          hub.uuid.c_str());
    if (!connection_manager_->TeardownConnection(hub.endpoint)) {
      MPA_LOG(OZN_INFO).put("VozConnectionManager: endpoint %s not found to be connected", hub.endpoint.c_str());
    }
  }
}

bool VozConnectionManager::UpdateSecurityContexts(const std::vector<VozInfo>& added,
                                                  const std::vector<VozInfo>& removed) {
  if (key_file_.empty()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1049").put("VozConnectionManager: TN's key file is not set");
    return false;
  }
  if (cert_file_.empty()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1050").put("VozConnectionManager: TN's cert file is not set");
    return false;
  }
  MPA_LOG(OZN_INFO).put("VozConnectionManager: Updating security contexts");
  try {
    std::set<std::string> removedUuids;
    for (const VozInfo& hub : removed) {
      auto found = connections_.find(hub.endpoint);
      if (removedUuids.count(hub.uuid) != 0) {
        MPA_LOG(OZN_INFO).put("VozConnectionManager: duplicate endpoint %s uuid %s in remove set", hub.endpoint.c_str(),
                              hub.uuid.c_str());
      } else if (found != connections_.end() && found->second.tls_context_installed) {
        RemoveVozContext(hub.endpoint, hub.uuid);
        removedUuids.insert(hub.uuid);
        MPA_LOG(OZN_INFO).put("VozConnectionManager: %s with uuid %s added to remove set", hub.endpoint.c_str(),
                              hub.uuid.c_str());
      } else if (found != connections_.end()) {
        MPA_LOG(OZN_INFO).put("VozConnectionManager: removal not needed for %s uuid %s", hub.endpoint.c_str(),
                              hub.uuid.c_str());
      } else {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA1051").put(
            "VozConnectionManager: voz %s with uuid %s is not in the list of current connections. Ignoring the request "
            "to remove it.",
            hub.endpoint.c_str(), hub.uuid.c_str());
      }
    }
    MPA_LOG(OZN_INFO).put("VozConnectionManager: processing new APHs' certs");
    std::set<std::string> addedUuids;
    for (const VozInfo& hub : added) {
      if (removedUuids.count(hub.uuid) != 0) {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA1045").put(
            "VozConnectionManager: %s uuid %s found in remove set. No certificate will be added for this endpoint.",
            hub.endpoint.c_str(), hub.uuid.c_str());
        continue;
      }
      if (addedUuids.count(hub.uuid) != 0) {
        MPA_LOG(OZN_INFO).put("VozConnectionManager: cert for %s uuid %s already added", hub.endpoint.c_str(),
                              hub.uuid.c_str());
        continue;
      }
      Record& record = RecordFor(hub.endpoint, hub.uuid);
      record.tls_context_installed = hub.ssl_enabled;
      if (hub.ssl_enabled) {
        AddVozCertificate(hub.endpoint, hub.uuid, hub.certificate);
      } else {
        MPA_LOG(OZN_INFO).put("VozConnectionManager: %s uuid %s does not need SSL", hub.endpoint.c_str(),
                              hub.uuid.c_str());
      }
      addedUuids.insert(hub.uuid);
    }
    return true;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_INFO).put("Caught exception in building proxy SSL context: %s", e.what());
    return false;
  }
}

void VozConnectionManager::AddVozCertificate(const net::Endpoint& endpoint, const std::string& uuid,
                                             const boost::intrusive_ptr<net::X509Certificate>& certificate) {
  if (!certificate) throw std::runtime_error("no parsed certificate for hub " + uuid);
  // Pinned to the hub's one certificate; one outside its validity still
  // passes, since clocks differ, but is logged at each connect.
  const net::CertificateValidationPolicy policy(net::CertificateValidationPolicy::ALLOW,
                                                net::CertificateValidationPolicy::ALLOW);
  auto context = net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                                  crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS_CURVES)
                     .UsePrivateKey(net::RSAPrivateKey::FromPemFile(key_file_))
                     .UseCertificate(net::X509Certificate::FromPemFile(cert_file_))
                     .SetCertificateValidationPolicy(policy)
                     .TrustStore_AddCertificate(certificate)
                     .release();
  provider_.net().security_manager().reset_client_context(uuid, context);
  MPA_LOG(OZN_INFO).put("VozConnectionManager: added cert for %s uuid %s", endpoint.c_str(), uuid.c_str());
}

void VozConnectionManager::RemoveVozContext(const net::Endpoint& endpoint, const std::string& uuid) {
  provider_.net().security_manager().reset_client_context(uuid, nullptr);
  MPA_LOG(OZN_INFO).put("VozConnectionManager: removed context for %s uuid %s", endpoint.c_str(), uuid.c_str());
}

rpc::ConnectionParams VozConnectionManager::Params(const net::Endpoint& endpoint, const std::string& uuid) {
  rpc::ConnectionParams params;
  params.retry_policy = HubRetryPolicy();
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::Reconnect, HubRetryPolicy());
  params.net_options.timeout = kHubConnectTimeout;
  params.net_options.sctx_id = uuid;
  std::weak_ptr<VozConnectionManager> weak = weak_from_this();
  params.connect_cb = [weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->ConnectionUp(info);
  };
  params.close_cb = [weak](const net::Endpoint& closed, rpc::CloseReason reason) {
    if (auto self = weak.lock()) self->ConnectionDown(closed, reason);
  };
  params.failure_cb = [weak, endpoint](rpc::ConnectionKeeper::FailureReason reason) {
    if (auto self = weak.lock()) self->ConnectionFailed(endpoint, reason);
  };
  return params;
}

int VozConnectionManager::RequestVozConnection(const net::Endpoint& endpoint, const std::string& uuid) {
  if (connections_.find(endpoint) == connections_.end()) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager: Request connection to a new endpoint %s", endpoint.c_str());
  }
  Record& record = RecordFor(endpoint, uuid);
  if (record.status.state == CONNECTED) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1045").put("VozConnectionManager: Already connected to endpoint %s uuid %s",
                                                   endpoint.c_str(), uuid.c_str());
    return kAlreadyConnected;
  }
  if (record.status.state == CONNECTING) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager: Pending request for endpoint %s uuid %s", endpoint.c_str(),
                          uuid.c_str());
    return kNotRequested;
  }
  if (!connection_manager_->RequestConnection(endpoint, Params(endpoint, uuid))) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager: Found pending RequestConnection for ep %s", endpoint.c_str());
    return kNotRequested;
  }
  record.status.state = CONNECTING;
  return kRequested;
}

void VozConnectionManager::ConnectionUp(const rpc::ConnectionInfo& info) {
  const net::Endpoint& endpoint = info.net_info.endpoint;
  MPA_LOG(OZN_INFO).put("VozConnectionManager::ConnectionUp for endpoint %s", endpoint.c_str());
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(endpoint);
    if (found == connections_.end()) {
      MPA_LOG(OZN_INFO).put("VozConnectionManager::ConnectionUp endpoint %s not found", endpoint.c_str());
      return;
    }
    found->second.status.state = CONNECTED;
    found->second.status.connection_id = info.id;
    uuid = found->second.status.uuid;
  }
  if (!up_callback_) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager: no ConnectionUp callback found");
    return;
  }
  up_callback_(uuid, endpoint, info.id);
}

bool VozConnectionManager::MarkDown(const net::Endpoint& endpoint, ClientConnectionState state, std::string& uuid,
                                    unsigned& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(endpoint);
  if (found == connections_.end()) return false;
  found->second.status.state = state;
  uuid = found->second.status.uuid;
  id = found->second.status.connection_id;
  found->second.status.connection_id = 0;
  return true;
}

void VozConnectionManager::ConnectionDown(const net::Endpoint& endpoint, rpc::CloseReason reason) {
  MPA_LOG(OZN_INFO).put("VozConnectionManager: ConnectionDown for endpoint %s for reason %s", endpoint.c_str(),
                        rpc::CloseReasonToCStr(reason));
  std::string uuid;
  unsigned id = 0;
  if (!MarkDown(endpoint, NOT_CONNECTED, uuid, id)) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager::ConnectionDown endpoint %s not foundIgnoring callback.",
                          endpoint.c_str());
    return;
  }
  if (!down_callback_) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager::ConnectionDown no callback found");
    return;
  }
  down_callback_(uuid, endpoint, id);
}

void VozConnectionManager::ConnectionFailed(const net::Endpoint& endpoint, rpc::ConnectionKeeper::FailureReason) {
  MPA_LOG(OZN_INFO).put("VozConnectionManager: Connection failed for endpoint %s", endpoint.c_str());
  std::string uuid;
  unsigned id = 0;
  if (!MarkDown(endpoint, FAILED, uuid, id)) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager::ConnectionFailed endpoint %s not found.Ignoring callback.",
                          endpoint.c_str());
    return;
  }
  if (!failed_callback_) {
    MPA_LOG(OZN_INFO).put("VozConnectionManager::ConnectionFailed no callback found");
    return;
  }
  failed_callback_(uuid, endpoint, id);
}

}  // namespace ozn::mpa
