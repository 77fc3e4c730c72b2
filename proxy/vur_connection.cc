/*
 * Keeps one controller connection going by turning configuration changes and connection manager
 * events into teardown and connect steps. The current controller, its endpoint, state and id sit
 * in `vur_`, which `mutex_` guards. Start connects to the first controller and subscribes to list
 * changes. Later, failures and reloads meet in ConnectToNextVur, which asks the configuration for
 * a successor, disconnects and connects again. Up and down events are matched to `vur_` by
 * endpoint URL before subscribers hear of them. A shared_ptr must own the object before Start,
 * because the callbacks are built on weak_from_this.
 */
#include "proxy/vur_connection.h"

#include "proxy/config_manager.h"
#include "proxy/mpa/uuid_words.h"
#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"
#include "rpc/core/status.h"
#include "rpc/core/transport.h"

namespace ozn::OznProxy {

namespace {

// Listen, VOZInfoReload and RegisterConnectionFailedCallback end here: the caller gets no error
// back, and a callback passed in is not kept.
void NotImplemented(const char* operation) {
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0303").put("VurConnection: %s not implemented.", operation);
}

}  // namespace

// `tn_uuid_` is read through `config_`, since the parameter has been moved from by then; this
// relies on `config_` being declared before it.
VurConnection::VurConnection(rpc::AsioOznRpcProvider& rpc, std::shared_ptr<ConfigManager> config)
    : ControllerSide("VurConnection"),
      rpc_(rpc),
      config_(std::move(config)),
      connection_manager_(std::make_unique<rpc::ConnectionManager>(rpc)),
      tn_uuid_(config_->tnUuid()) {}

// The configuration is shared and may outlive this object, so it must not keep callbacks meant for
// it.
VurConnection::~VurConnection() {
  config_->SetControllerListCallback(nullptr);
  config_->SetVurCertificatesCallback(nullptr);
}

void VurConnection::Start() {
  // The empty string means there is no current controller to move on from.
  Connect(config_->GetNextVurUuid(std::string()));
  // This object holds the configuration, so a strong pointer in the configuration's callback would
  // make a cycle and neither would be freed.
  std::weak_ptr<VurConnection> weak = weak_from_this();
  config_->SetControllerListCallback([weak] {
    if (auto self = weak.lock()) self->ControllerInfoReload();
  });
}

// Leaves the object inert rather than gone: with no manager, Connect returns early and Disconnect
// only logs a failure.
void VurConnection::Stop() {
  Lock lock(mutex_);
  connection_manager_.reset();
}

rpc::ConnectionParams VurConnection::Params(const std::string& uuid) {
  rpc::ConnectionParams params;
  params.retry_policy = ConfigManager::GetVurRetryPolicy();
  // Reconnecting uses a default-constructed policy, independent of the configured one above, so
  // changing one leaves the other as it is.
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::Reconnect, RetryPolicy());
  // The configured value is in seconds: 30 becomes 30000 ms. Widening comes before the
  // multiplication so that a large setting does not overflow an int.
  params.net_options.timeout = std::chrono::milliseconds(static_cast<int64_t>(config_->connectTimeout()) * 1000);
  // The pinned client context the configuration registered for this controller.
  params.net_options.sctx_id = uuid;
  params.rpc_options = config_->vurRpcOptions();
  std::weak_ptr<VurConnection> weak = weak_from_this();
  params.connect_cb = [weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionUp(info);
  };
  params.close_cb = [weak](const net::Endpoint& endpoint, rpc::CloseReason reason) {
    if (auto self = weak.lock()) self->OnConnectionDown(endpoint, reason);
  };
  params.failure_cb = [weak](rpc::ConnectionKeeper::FailureReason reason) {
    if (auto self = weak.lock()) self->OnConnectionFailed(reason);
  };
  return params;
}

void VurConnection::Connect(const std::string& uuid) {
  {
    Lock lock(mutex_);
    // Only a repeat of the same controller is refused. A different uuid passes even while `vur_`
    // is connected, so the caller has to disconnect first, as ConnectToNextVur does.
    if (vur_.uuid == uuid && vur_.state != mpa::NOT_CONNECTED) {
      PRX_LOG(OZN_WARNING).put("VurConnection: Already in state %s for %s", mpa::ClientConnectionStateName(vur_.state),
                               uuid.c_str());
      return;
    }
    // Stopped: a reload may still arrive until the object goes.
    if (!connection_manager_) return;
  }
  std::string endpointText;
  if (!config_->GetVurEndpoint(uuid, endpointText)) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0104").put("Fail to get endpoint for uuid %s", uuid.c_str());
    return;
  }
  const net::Endpoint endpoint(endpointText);
  if (!connection_manager_->RequestConnection(endpoint, Params(uuid))) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0803").put("Fail to request connection for endpoint %s",
                                                    endpointText.c_str());
    return;
  }
  PRX_LOG(OZN_INFO).put("VurConnection: Connecting to %s", uuid.c_str());
  // `vur_` changes only once the request is accepted; the error returns above leave the previous
  // record in place.
  Lock lock(mutex_);
  vur_.endpoint = endpoint;
  vur_.uuid = uuid;
  vur_.state = mpa::CONNECTING;
}

// The argument is ignored: the connection in `vur_` is the one torn down, which is why a caller
// may pass an empty string.
void VurConnection::Disconnect(const std::string&) {
  Lock lock(mutex_);
  const net::Endpoint endpoint = vur_.endpoint;
  rpc::ConnectionManager* manager = connection_manager_.get();
  lock.unlock();
  PRX_LOG(OZN_INFO).put("VurConnection: Disconnecting from %s", endpoint.url().c_str());
  // Without the mutex: the keeper's close may report back at once.
  if (manager != nullptr && manager->TeardownConnection(endpoint)) {
    // Cleared after the teardown, not before, so that a down event reported meanwhile still
    // matches the endpoint and reaches the subscribers.
    lock.lock();
    mpa::ClearConnectionState(vur_);
    return;
  }
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0805").put("Fail to teardown connection for endpoint %s",
                                                  endpoint.url().c_str());
}

void VurConnection::CallBack(const std::vector<Registration>& registrations, const std::string& uuid,
                             const net::Endpoint& endpoint, unsigned id) {
  for (const Registration& registration : registrations) registration.callback(uuid, endpoint, id);
}

void VurConnection::OnConnectionUp(const rpc::ConnectionInfo& info) {
  PRX_LOG(OZN_INFO).put("VurConnection: connection up %s", info.to_string().c_str());
  Lock lock(mutex_);
  // An event of a connection already replaced must not mark the present one as connected.
  if (info.net_info.endpoint.url() != vur_.endpoint.url()) {
    PRX_LOG(OZN_WARNING).put("VurConnection: Ignoring connection up cb for %s", info.net_info.endpoint.url().c_str());
    return;
  }
  vur_.state = mpa::CONNECTED;
  vur_.connection_id = info.id;
  if (config_->anyFqdn()) config_->SetVurConnectedAddress(vur_.uuid, std::string(info.net_info.peer_ep.host()));
  // Copies taken under the mutex give the subscribers one consistent picture, and the list being
  // walked cannot change if one of them registers another.
  const std::string uuid = vur_.uuid;
  const net::Endpoint endpoint = vur_.endpoint;
  const auto callbacks = up_callbacks;
  lock.unlock();
  PRX_LOG(OZN_DEBUG).put("VurConnection: Calling connection up callbacks");
  CallBack(callbacks, uuid, endpoint, info.id);
}

// Does not pick another controller: Params asks for reconnecting, and the move to the next one
// waits for OnConnectionFailed.
void VurConnection::OnConnectionDown(const net::Endpoint& endpoint, rpc::CloseReason reason) {
  PRX_LOG(OZN_INFO).put("VurConnection: connection down %s, reason %d(%s)", endpoint.url().c_str(),
                        static_cast<int>(reason), rpc::CloseReasonToCStr(reason));
  Lock lock(mutex_);
  if (endpoint.url() != vur_.endpoint.url()) {
    PRX_LOG(OZN_WARNING).put("VurConnection: Ignoring connection down cb for %s", endpoint.url().c_str());
    return;
  }
  vur_.state = mpa::NOT_CONNECTED;
  // Saved before the reset, so subscribers get the id they were given on the way up: up with 7,
  // down with 7, while the record goes back to 0.
  const unsigned id = vur_.connection_id;
  vur_.connection_id = 0;
  if (config_->anyFqdn()) config_->SetVurConnectedAddress(vur_.uuid, std::string());
  const std::string uuid = vur_.uuid;
  const net::Endpoint current = vur_.endpoint;
  const auto callbacks = down_callbacks;
  lock.unlock();
  PRX_LOG(OZN_DEBUG).put("VurConnection: Calling connection down callbacks");
  CallBack(callbacks, uuid, current, id);
}

void VurConnection::OnConnectionFailed(rpc::ConnectionKeeper::FailureReason reason) {
  PRX_LOG(OZN_INFO).put("VurConnection: connection fail with reason %d", static_cast<int>(reason));
  {
    Lock lock(mutex_);
    // Has to come before ConnectToNextVur. If the configuration names the same controller again, a
    // state left at CONNECTING would make that method return without a new attempt.
    vur_.state = mpa::NOT_CONNECTED;
    vur_.connection_id = 0;
  }
  ConnectToNextVur();
}

void VurConnection::ConnectToNextVur() {
  std::string current;
  {
    Lock lock(mutex_);
    current = vur_.uuid;
  }
  const std::string next = config_->GetNextVurUuid(current);
  if (next.empty()) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0105").put("Got empty VUR uuid. Controller list empty.");
    // No controller is known any more: the one still connected is not either.
    if (!current.empty()) Disconnect(current);
    return;
  }
  {
    Lock lock(mutex_);
    if (next == vur_.uuid && vur_.state == mpa::CONNECTING) {
      PRX_LOG(OZN_INFO).put("VurConnection: Already connecting to %s", next.c_str());
      return;
    }
  }
  PRX_LOG(OZN_INFO).put("VurConnection: Connecting to new VUR %s.", next.c_str());
  // Disconnecting first also matters when `next` is the controller already connected, because
  // Connect refuses one that is still active.
  Disconnect(current);
  Connect(next);
}

void VurConnection::ControllerInfoReload() {
  PRX_LOG(OZN_INFO).put("VurConnection: Controller info reload.");
  const std::string newTn = config_->tnUuid();
  const std::vector<VurConfig> entries = config_->VurConfigs();
  Lock lock(mutex_);
  bool found = false;
  for (const VurConfig& entry : entries) found = found || entry.UuidText() == vur_.uuid;
  PRX_LOG(OZN_INFO).put("VurConnection: Current VUR %s in updated VUR list", found ? "already exists" : "does not exist");
  // Nothing is touched only if all three hold: the controller is still listed, its connection is
  // up or under way, and the transport node uuid is the same.
  if (found && (vur_.state == mpa::CONNECTING || vur_.state == mpa::CONNECTED) && newTn == tn_uuid_) {
    PRX_LOG(OZN_INFO).put("VurConnection: Master VUR node info has no change.");
    return;
  }
  rpc::RpcTransport& transport = rpc_.transport();
  // Without a transport node uuid the local endpoint id is withdrawn and the connection dropped,
  // and no next controller is chosen here.
  if (newTn.empty()) {
    PRX_LOG(OZN_INFO).put("VurConnection: Transport node uuid changes to NULL!");
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    tn_uuid_.clear();
    const std::string current = vur_.uuid;
    lock.unlock();
    Disconnect(current);
    return;
  }
  if (newTn != tn_uuid_) ChangeTransportNode(transport, tn_uuid_, newTn, lock);
  // ChangeTransportNode receives the lock by reference, so both outcomes are accepted; the calls
  // below take the mutex themselves.
  if (lock.owns_lock()) lock.unlock();
  // Unconditional here, whereas ConnectToNextVur skips the teardown when it is already connecting
  // to the chosen controller.
  if (config_->IsMaintenanceMode()) Disconnect(std::string());
  ConnectToNextVur();
}

void VurConnection::Listen(const net::Endpoint&) { NotImplemented("Listen"); }

void VurConnection::VOZInfoReload(const std::vector<mpa::VozInfo>&, const std::vector<mpa::VozInfo>&) {
  NotImplemented("VOZInfoReload");
}

void VurConnection::RegisterConnectionFailedCallback(const ConnectionCallback&, const mpa::ModuleId&) {
  NotImplemented("RegisterConnectionFailedCallback");
}

}  // namespace ozn::OznProxy
