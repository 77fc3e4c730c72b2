/*
 * Turns the transport's connection events into records and subscriber callbacks. An up handler
 * matches the peer's endpoint ids against the configuration or the known hubs, then records the
 * connection or closes it; a down handler finds the record, tells the subscribers and drops it.
 * Callback lists are copied under the mutex and called without it. Start hooks into the
 * configuration and builds the server context; Listen then hooks into the transport and opens the
 * endpoint. Closing a connection leaves its record alone until the down event arrives.
 */
#include "proxy/connection_listener.h"

#include <algorithm>

#include <boost/algorithm/string/join.hpp>

#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"
#include "rpc/core/transport.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy {

namespace {

void NotImplemented(const char* operation) {
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0303").put("ConnectionListener: %s not implemented.", operation);
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

ConnectionListener::ConnectionListener(AsioOznProvider& provider, std::shared_ptr<ConfigManager> config)
    : ControllerSide("ConnectionListener"),
      provider_(provider),
      config_(std::move(config)),
      connection_manager_(std::make_unique<rpc::ConnectionManager>(provider.rpc())),
      listening_endpoint_(std::string()),
      tn_uuid_(config_->tnUuid()) {
  mpa::ClearConnectionState(vur_);
}

// Takes back the two callbacks Start installed, because the configuration is shared and may
// outlive this object.
ConnectionListener::~ConnectionListener() {
  config_->SetControllerListCallback(nullptr);
  config_->SetVurCertificatesCallback(nullptr);
}

// The object must already be owned by a shared_ptr, or the weak pointers taken here stay empty and
// the callbacks do nothing; the constructor could not do this work. The callbacks go in before the
// context is built, so a certificate update arriving in between still leads to a rebuild.
void ConnectionListener::Start() {
  std::weak_ptr<ConnectionListener> weak = weak_from_this();
  config_->SetControllerListCallback([weak] {
    if (auto self = weak.lock()) self->ControllerInfoReload();
  });
  config_->SetVurCertificatesCallback([weak] {
    if (auto self = weak.lock()) self->UpdateVurCertificatesCB();
  });
  Lock lock(mutex_);
  BuildProxySslContext();
}

// Without the manager a later Listen logs an error and returns, and CloseById does nothing. The
// transport's handlers stay installed.
void ConnectionListener::Stop() {
  Lock lock(mutex_);
  connection_manager_.reset();
}

void ConnectionListener::Connect(const std::string&) { NotImplemented("Connect"); }

void ConnectionListener::RegisterConnectionFailedCallback(const ConnectionCallback&, const mpa::ModuleId&) {
  NotImplemented("RegisterConnectionFailedCallback");
}

void ConnectionListener::Listen(const net::Endpoint& endpoint) {
  Lock lock(mutex_);
  listening_endpoint_ = endpoint;
  std::weak_ptr<ConnectionListener> weak = weak_from_this();
  rpc::RpcTransport& transport = provider_.rpc().transport();
  // The handlers go in before the endpoint is opened, so that a peer dialing in at once is still
  // reported. Such an event waits for the mutex until Listen is done.
  transport.SetOnConnectionUp([weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionUp(info);
  });
  transport.SetOnConnectionDown([weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionDown(info);
  });
  if (!connection_manager_ || !connection_manager_->AddListeningEndpoint(endpoint)) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0806").put("ConnectionListener: Fail to listen on endpoint %s",
                                                   endpoint.c_str());
    return;
  }
  PRX_LOG(OZN_INFO).put("ConnectionListener: Listening on %s", endpoint.c_str());
  // ControllerUp admits a controller only in this state, so it is set once the endpoint is open.
  vur_.state = mpa::NOT_CONNECTED;
}

// The service test comes first because a controller also arrives on the listening port and would
// pass for a hub. With the endpoint on port 5000, a peer without the service is a hub if its local
// port is 5000, and otherwise none of ours.
ConnectionListener::PeerKind ConnectionListener::Classify(const rpc::ConnectionInfo& info) const {
  if (Contains(info.remote_services, kHandshakeService)) return PeerKind::kController;
  if (info.net_info.local_ep.port() == listening_endpoint_.port()) return PeerKind::kHub;
  return PeerKind::kOther;
}

void ConnectionListener::OnConnectionUp(const rpc::ConnectionInfo& info) {
  PRX_LOG(OZN_INFO).put("ConnectionListener: connection up %s", info.to_string().c_str());
  Lock lock(mutex_);
  const PeerKind kind = Classify(info);
  // Released before events_ is taken: ControllerUp locks the mutex while events_ is held, so
  // waiting for events_ with the mutex held would reverse the order and could deadlock.
  lock.unlock();
  switch (kind) {
    case PeerKind::kController: {
      std::lock_guard<std::mutex> order(events_);
      return ControllerUp(info);
    }
    case PeerKind::kHub:
      return HubUp(info);
    case PeerKind::kOther:
      PRX_LOG(OZN_INFO).put("Incoming connection from %s not from VUR or VOZ", info.net_info.peer_ep.c_str());
      return;
  }
}

// A peer may present several endpoint ids; the first one found in the configuration names the
// controller. There is room for one controller only, so even a known one is closed while another
// is recorded.
void ConnectionListener::ControllerUp(const rpc::ConnectionInfo& info) {
  std::optional<VurConfig> known;
  for (const std::string& id : info.remote_endpoint_ids) {
    known = FindKnownVur(id);
    if (known) break;
  }
  Lock lock(mutex_);
  PRX_LOG(OZN_INFO).put("ConnectionListener: knownccp %d, state %d", known ? 1 : 0, static_cast<int>(vur_.state));
  if (!known || vur_.state != mpa::NOT_CONNECTED) {
    PRX_LOG(OZN_INFO).put("ConnectionListener: Closing unknown VUR connection from %s", info.net_info.peer_ep.c_str());
    CloseById(info.id);
    return;
  }
  vur_.uuid = known->UuidText();
  vur_.endpoint = info.net_info.peer_ep;
  vur_.state = mpa::CONNECTED;
  vur_.connection_id = info.id;
  // The callbacks run without the mutex, so they get values from this copy and not from vur_,
  // which may change meanwhile.
  const mpa::ConnectionStatus up = vur_;
  const std::vector<Registration> callbacks = up_callbacks;
  lock.unlock();
  CallBack(callbacks, mpa::PROXY_MODULE, up.uuid, up.endpoint, info.id);
}

// The mutex is taken before the lookup because VOZInfoReload changes hub_infos_ under it. Unlike
// the controller, hubs have no limit of one: each peer endpoint gets its own record.
void ConnectionListener::HubUp(const rpc::ConnectionInfo& info) {
  Lock lock(mutex_);
  std::optional<mpa::VozInfo> hub;
  for (const std::string& id : info.remote_endpoint_ids) {
    hub = FindVozInfo(id);
    if (hub) break;
  }
  const std::string peer = info.net_info.peer_ep.url();
  if (!hub) {
    PRX_LOG(OZN_INFO).put("ConnectionListener: Closing unknown VOZ connection from %s", peer.c_str());
    CloseById(info.id);
    return;
  }
  PRX_LOG(OZN_INFO).put("ConnectionListener: Got connection from VOZ %s(%s)", hub->uuid.c_str(), peer.c_str());
  // A record left under the same peer endpoint is overwritten, which is why HubDown compares
  // connection ids before it erases.
  hub_connections_[peer] = mpa::ConnectionStatus{info.net_info.peer_ep, hub->uuid, mpa::CONNECTED, info.id};
  const std::vector<Registration> callbacks = up_callbacks;
  lock.unlock();
  CallBack(callbacks, mpa::MPA_MODULE, hub->uuid, info.net_info.peer_ep, info.id);
}

void ConnectionListener::OnConnectionDown(const rpc::ConnectionInfo& info) {
  PRX_LOG(OZN_INFO).put("ConnectionListener: connection down %s", info.to_string().c_str());
  Lock lock(mutex_);
  const PeerKind kind = Classify(info);
  lock.unlock();
  switch (kind) {
    case PeerKind::kController: {
      std::lock_guard<std::mutex> order(events_);
      return ControllerDown(info);
    }
    case PeerKind::kHub:
      return HubDown(info);
    case PeerKind::kOther:
      PRX_LOG(OZN_DEBUG).put("Connection not from VUR or VOZ");
      return;
  }
}

void ConnectionListener::ControllerDown(const rpc::ConnectionInfo& info) {
  Lock lock(mutex_);
  // The id tells the recorded controller from one that was turned away. If connection 7 is
  // recorded and 9 was closed as surplus, the down event for 9 ends here and the record of 7
  // stays.
  if (vur_.connection_id != info.id || vur_.state != mpa::CONNECTED) {
    PRX_LOG(OZN_INFO).put("ConnectionListener: Ignoring VUR OnConnectionDown() for %s", info.net_info.peer_ep.c_str());
    return;
  }
  // The record itself stays CONNECTED until the callbacks return, so a subscriber that asks for
  // the controller's uuid or endpoint during the call still gets it.
  const mpa::ConnectionStatus gone = vur_;
  const std::vector<Registration> callbacks = down_callbacks;
  lock.unlock();
  CallBack(callbacks, mpa::PROXY_MODULE, gone.uuid, gone.endpoint, info.id);
  lock.lock();
  PRX_LOG(OZN_INFO).put("ConnectionListener: Clearing VUR connection state");
  // A new controller may have come up meanwhile: clear only the one that went.
  if (vur_.connection_id == info.id) mpa::ClearConnectionState(vur_);
}

void ConnectionListener::HubDown(const rpc::ConnectionInfo& info) {
  Lock lock(mutex_);
  const std::string peer = info.net_info.peer_ep.url();
  auto found = hub_connections_.find(peer);
  if (found == hub_connections_.end()) {
    PRX_LOG(OZN_INFO).put("ConnectionListener: Ignoring VOZ OnConnectionDown() for %s", peer.c_str());
    return;
  }
  const mpa::ConnectionStatus gone = found->second;
  const std::vector<Registration> callbacks = down_callbacks;
  lock.unlock();
  CallBack(callbacks, mpa::MPA_MODULE, gone.uuid, gone.endpoint, info.id);
  lock.lock();
  PRX_LOG(OZN_INFO).put("ConnectionListener: Clearing VOZ connection state");
  // Looked up again because the map may have changed while the mutex was free, which can
  // invalidate the earlier iterator. If the same peer endpoint has come back as another
  // connection, the ids differ and the new record is kept.
  found = hub_connections_.find(peer);
  if (found != hub_connections_.end() && found->second.connection_id == info.id) hub_connections_.erase(found);
}

// Reads the configuration and none of the state guarded by this class's mutex, so ControllerUp and
// Disconnect call it before they lock. The result is a copy.
std::optional<VurConfig> ConnectionListener::FindKnownVur(const std::string& uuid) {
  for (const VurConfig& entry : config_->VurConfigs()) {
    if (entry.UuidText() == uuid) return entry;
  }
  PRX_LOG(OZN_DEBUG).put("ConnectionListener: %s not in known ccps [%s]", uuid.c_str(),
                         boost::algorithm::join(config_->GetAllVurUuids(), ", ").c_str());
  return std::nullopt;
}

std::optional<mpa::VozInfo> ConnectionListener::FindVozInfo(const std::string& uuid) const {
  auto found = hub_infos_.find(uuid);
  if (found == hub_infos_.end()) return std::nullopt;
  return found->second;
}

// Call without the mutex, on a copy of the list: a subscriber may then query or register here
// without deadlock. Registrations for another module and empty callbacks are passed over.
void ConnectionListener::CallBack(const std::vector<Registration>& registrations, mpa::ModuleId module,
                                  const std::string& uuid, const net::Endpoint& endpoint, unsigned id) {
  for (const Registration& registration : registrations) {
    if (registration.module == module && registration.callback) registration.callback(uuid, endpoint, id);
  }
}

void ConnectionListener::CloseById(uint32_t id) {
  // After Stop nothing is closed: the transport ends the connections itself.
  if (connection_manager_) connection_manager_->Close(id);
}

// The endpoint serves the log texts only; the connection closed is the one in vur_, whatever
// endpoint is passed.
void ConnectionListener::CloseVurConnection(const std::string& endpoint) {
  PRX_LOG(OZN_DEBUG).put("ConnectionListener: endpoint %s, vur endpoint %s", endpoint.c_str(), vur_.endpoint.c_str());
  if (vur_.state != mpa::CONNECTED) {
    PRX_LOG(OZN_WARNING).put("ConnectionListener: not connected to VUR at %s. Nothing to disconnect", endpoint.c_str());
    return;
  }
  CloseById(vur_.connection_id);
}

void ConnectionListener::CloseVozConnection(const mpa::VozInfo& hub) {
  // By uuid: the records are keyed by the peer's endpoint, whose port is
  // the hub's own choice, never the configured one.
  bool closed = false;
  // The walk goes on after a match, since one hub may have several connections from different
  // ports. Nothing is erased here, which also keeps the iteration valid.
  for (const auto& [peer, status] : hub_connections_) {
    if (status.uuid != hub.uuid || status.state != mpa::CONNECTED) continue;
    CloseById(status.connection_id);
    closed = true;
  }
  if (!closed) {
    PRX_LOG(OZN_WARNING).put("ConnectionListener: not connected to VOZ at %s. Nothing to disconnect.",
                             hub.endpoint.c_str());
  }
}

// A uuid known as a controller is never looked up among the hubs, and one known as neither is
// ignored.
void ConnectionListener::Disconnect(const std::string& uuid) {
  PRX_LOG(OZN_INFO).put("ConnectionListener: Disconnect called for %s", uuid.c_str());
  std::optional<VurConfig> controller = FindKnownVur(uuid);
  Lock lock(mutex_);
  if (controller) {
    PRX_LOG(OZN_DEBUG).put("Disconnecting VUR");
    CloseVurConnection(controller->endpoint.url());
  } else if (auto hub = FindVozInfo(uuid)) {
    PRX_LOG(OZN_DEBUG).put("Disconnecting VOZ");
    CloseVozConnection(*hub);
  }
}

// Brings the connection and the local transport node id in line with the configuration. A
// connected controller missing from the new list is closed first. Then an empty node id withdraws
// the old one and closes the controller connection, an unchanged id changes nothing, and a new id
// replaces the old one in the transport.
void ConnectionListener::ControllerInfoReload() {
  PRX_LOG(OZN_INFO).put("ConnectionListener: Controller info reload.");
  const std::string newTn = config_->tnUuid();
  const std::vector<VurConfig> entries = config_->VurConfigs();
  Lock lock(mutex_);
  bool found = false;
  for (const VurConfig& entry : entries) found = found || entry.UuidText() == vur_.uuid;
  if (!found && vur_.state == mpa::CONNECTED) CloseVurConnection(vur_.endpoint.url());
  if (found && vur_.state == mpa::CONNECTED && newTn == tn_uuid_) {
    PRX_LOG(OZN_INFO).put("ConnectionListener: Master VUR node info has no change.");
    return;
  }
  rpc::RpcTransport& transport = provider_.rpc().transport();
  if (newTn.empty()) {
    PRX_LOG(OZN_INFO).put("ConnectionListener: Transport node uuid changes to NULL!");
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    tn_uuid_.clear();
    CloseVurConnection(vur_.endpoint.url());
    return;
  }
  if (newTn == tn_uuid_) return;
  // Returns with the mutex released, so nothing guarded may be touched after it.
  ChangeTransportNode(transport, tn_uuid_, newTn, lock);
}

}  // namespace ozn::OznProxy
