/*
 * Exchanges protocol versions with the controller behind the upstream connection and learns which
 * controller is this transport node's master. A connection coming up starts the chain: GetStub,
 * HandleStubResult, SendVersionExchange, OnVersionResponse, SendMastershipQuery, OnMasterResponse.
 * The answer either confirms the current controller to the listeners or sends the upstream to the
 * master it names, where the chain starts over. Repeated stub failures and failed calls move on to
 * another configured controller. The steps share the stub, the current controller and the
 * connection id under one mutex.
 */
#include "proxy/handshake_client.h"

#include "common/core/uuid.h"
#include "proxy/config_manager.h"
#include "proxy/mpa/ua_connection.h"
#include "proxy/mpa/uuid_words.h"
#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"

namespace ozn::OznProxy {

namespace hs = talvor::ozn::handshake;
using Weak = std::weak_ptr<VersionMastershipHandshakeClient>;

// Turns the text into two 64-bit words, the form the requests carry and in which OnMasterResponse
// compares controllers.
talvor::ozn::UuidMsg UuidMsgOf(const std::string& text) {
  UUID uuid;
  uuid.from_string(text.c_str());
  uint64_t words[2];
  uuid.integers(words);
  talvor::ozn::UuidMsg msg;
  msg.set_left(words[0]);
  msg.set_right(words[1]);
  return msg;
}

std::string UuidText(const talvor::ozn::UuidMsg& uuid) { return mpa::UuidWordsToString(uuid.left(), uuid.right()); }

// Serves a single version exchange and frees itself in CallStatus. Its weak pointer keeps a
// pending call from prolonging the client's life.
class VersionMastershipHandshakeClient::VersionObserver : public rpc::CallObserver<hs::VersionExchangeResponseMsg> {
 public:
  explicit VersionObserver(Weak client) : client_(std::move(client)) {}
  void Next(const hs::VersionExchangeResponseMsg& response) override {
    auto client = client_.lock();
    if (!client) {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring VersionResponse");
      return;
    }
    PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: received VersionResponse %s",
                          response.ShortDebugString().c_str());
    client->OnVersionResponse();
  }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: received CallStatus %s", status.ToString().c_str());
      client->OnCallStatus(status);
    } else {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring Version CallStatus %s",
                            status.ToString().c_str());
    }
    delete this;
  }

 private:
  Weak client_;
};

// Lives like VersionObserver, but passes the response on, since the master's UUID is in it. Both
// end in OnCallStatus, so a failure of either call is handled alike.
class VersionMastershipHandshakeClient::MastershipObserver : public rpc::CallObserver<hs::MastershipResponseMsg> {
 public:
  explicit MastershipObserver(Weak client) : client_(std::move(client)) {}
  void Next(const hs::MastershipResponseMsg& response) override {
    auto client = client_.lock();
    if (!client) {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring MasterResponse");
      return;
    }
    PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: received MasterResponse {\n%s}",
                          response.DebugString().c_str());
    client->OnMasterResponse(response);
  }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: received MasterResponse CallStatus %s",
                            status.ToString().c_str());
      client->OnCallStatus(status);
    } else {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring Mastership CallStatus %s",
                            status.ToString().c_str());
    }
    delete this;
  }

 private:
  Weak client_;
};

// Registers nothing with the upstream: weak_from_this() is empty until a shared_ptr owns the
// object, so RegisterConnectionCallbacks has to be called afterwards.
VersionMastershipHandshakeClient::VersionMastershipHandshakeClient(
    rpc::OznRpcProvider& rpc, TimerFactory& timers, std::shared_ptr<mpa::UAconnection> upstream,
    std::shared_ptr<ConfigManager> config, const std::string& clientId, const std::string& transportNode,
    ResetCallback connectionDown)
    : rpc_(rpc),
      timers_(timers),
      upstream_(std::move(upstream)),
      config_(std::move(config)),
      clientId_(clientId),
      transportNode_(transportNode),
      connectionDown_(std::move(connectionDown)) {}

void VersionMastershipHandshakeClient::RegisterConnectionCallbacks() {
  Weak weak = weak_from_this();
  upstream_->RegisterConnectionUpCallback(
      [weak](const std::string& uuid, const net::Endpoint& endpoint, unsigned id) {
        if (auto self = weak.lock()) self->OnConnectionUp(uuid, endpoint, id);
      },
      mpa::PROXY_MODULE);
  upstream_->RegisterConnectionDownCallback(
      [weak](const std::string& uuid, const net::Endpoint& endpoint, unsigned id) {
        if (auto self = weak.lock()) self->OnConnectionDown(uuid, endpoint, id);
      },
      mpa::PROXY_MODULE);
  upstream_->RegisterSetTnUuidCallback([weak](const std::string& uuid) {
    if (auto self = weak.lock()) self->SetTnUuid(uuid);
  });
}

// Listeners run in the order they were added, with the mutex held. One added after a master was
// confirmed hears nothing until the next confirmation.
void VersionMastershipHandshakeClient::AddMastershipUpdateCallback(MastershipCallback callback) {
  Lock lock(mutex_);
  mastershipCallbacks_.push_back(std::move(callback));
}

// These run on every Reset, planned moves to another controller included, whereas connectionDown_
// is called only when the current connection is lost.
void VersionMastershipHandshakeClient::AddResetCallback(ResetCallback callback) {
  Lock lock(mutex_);
  resetCallbacks_.push_back(std::move(callback));
}

rpc::ClientContext VersionMastershipHandshakeClient::Context() const {
  rpc::ClientContext context;
  context.client_id = clientId_;
  return context;
}

// The store has a UUID message type of its own, so the two words are copied across.
void VersionMastershipHandshakeClient::SetSessionState(const std::string& uuid, int state) {
  const talvor::ozn::UuidMsg id = UuidMsgOf(uuid);
  talvor::ozn::velkdb::UuidMsg vur;
  vur.set_left(id.left());
  vur.set_right(id.right());
  config_->UpdateVurSessionState(vur, static_cast<talvor::ozn::velkdb::VurSessionMsg::SessionState>(state));
}

// The caller holds the mutex. The session state goes first because it needs currentVur_, which is
// then cleared; a caller that still needs the old UUID saves it beforehand.
void VersionMastershipHandshakeClient::Reset() {
  SetSessionState(currentVur_, talvor::ozn::velkdb::VurSessionMsg::DISCONNECTED);
  stub_.reset();
  currentVur_.clear();
  currentEndpoint_ = net::Endpoint();
  for (const ResetCallback& callback : resetCallbacks_) callback();
}

// Begins again on the connection that is there. Without one it asks for nothing, and the next
// OnConnectionUp starts the chain.
void VersionMastershipHandshakeClient::Restart() {
  Lock lock(mutex_);
  if (stub_) Reset();
  if (!upstream_->IsConnectedToVur()) return;
  std::string uuid;
  net::Endpoint endpoint;
  upstream_->GetVurInfo(uuid, endpoint);
  currentVur_ = uuid;
  currentEndpoint_ = endpoint;
  GetStub();
}

void VersionMastershipHandshakeClient::OnConnectionUp(const std::string& uuid, const net::Endpoint& endpoint,
                                                      unsigned id) {
  Lock lock(mutex_);
  // Set before GetStub, which copies it into the request so that the answer can be matched to this
  // connection.
  connectionId_ = id;
  PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: connection up, uuid %s, endpoint %s", uuid.c_str(),
                        endpoint.url().c_str());
  // currentVur_ is empty at the start and after a Reset. After a redirect OnMasterResponse has
  // already filled it in, and this step is skipped.
  if (currentVur_.empty()) SetSessionState(uuid, talvor::ozn::velkdb::VurSessionMsg::DISCONNECTED);
  currentVur_ = uuid;
  currentEndpoint_ = endpoint;
  GetStub();
}

void VersionMastershipHandshakeClient::OnConnectionDown(const std::string& uuid, const net::Endpoint& endpoint,
                                                        unsigned) {
  Lock lock(mutex_);
  connectionId_ = 0;
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0304").put("VersionMastershipHandshakeClient: connection down, uuid %s, endpoint %s",
                                                  uuid.c_str(), endpoint.url().c_str());
  // Only the loss of the current controller counts. A planned move clears or replaces currentVur_
  // around its disconnect, so the event for the controller being left does not reach
  // connectionDown_.
  if (uuid != currentVur_ || endpoint.url() != currentEndpoint_.url()) return;
  Reset();
  if (connectionDown_) connectionDown_();
}

void VersionMastershipHandshakeClient::SetTnUuid(const std::string& uuid) {
  {
    Lock lock(mutex_);
    PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: Set transport node uuid %s", uuid.c_str());
    clientId_ = uuid;
    transportNode_ = uuid;
  }
  // Both fields are set by now, so the new stub's client id and the next requests carry the new
  // UUID.
  Restart();
}

// Locks again although callers such as Restart already hold the mutex, so it has to be a recursive
// one; the retry timer comes in without it.
void VersionMastershipHandshakeClient::GetStub() {
  Lock lock(mutex_);
  if (stub_) {
    stub_.reset();
    PRX_LOG(OZN_WARNING).put("VersionMastershipHandshakeClient: Called GetStub() when stub already exists");
  }
  Weak weak = weak_from_this();
  // Copied because currentVur_ and connectionId_ may have moved on when the answer comes;
  // HandleStubResult compares the two pairs.
  const std::string uuid = currentVur_;
  const unsigned id = connectionId_;
  rpc_.stub_factory().create<Stub>(clientId_, "ozn://" + currentVur_,
                                   [weak, uuid, id](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                                     StubWrapperFunc(weak, uuid, id, stub, status);
                                   });
}

void VersionMastershipHandshakeClient::StubWrapperFunc(const Weak& weak, const std::string& uuid, unsigned id,
                                                       const boost::optional<Stub>& stub,
                                                       rpc::StubCreationStatus status) {
  if (auto self = weak.lock()) self->HandleStubResult(uuid, id, stub, status);
}

// The old UUID is saved before Reset clears it: it names the connection to drop and is what
// GetNextVurUuid starts from.
void VersionMastershipHandshakeClient::MoveToNextController() {
  const std::string previous = currentVur_;
  Reset();
  upstream_->Disconnect(previous);
  upstream_->Connect(config_->GetNextVurUuid(previous));
}

void VersionMastershipHandshakeClient::HandleStubResult(const std::string& uuid, unsigned id,
                                                        const boost::optional<Stub>& stub,
                                                        rpc::StubCreationStatus status) {
  Lock lock(mutex_);
  if (status != rpc::StubCreationStatus::CREATED) {
    // With a count of 3, for example, the first two failures leave 2 and 1 and are retried; the
    // third leaves 0 and changes the controller.
    if (--stubRetriesLeft_ < 1) {
      PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: stub retries expired, connecting to different VUR");
      // Refilled here so that the next controller gets the full number of tries.
      stubRetriesLeft_ = kStubRetries;
      MoveToNextController();
      return;
    }
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0305").put("VersionMastershipHandshakeClient: stub failed, retrying");
    Weak weak = weak_from_this();
    // GetStub reads currentVur_ when the timer fires, so the retry goes to whichever controller is
    // current then.
    retryTimer_ = timers_.Schedule(std::chrono::seconds(1), [weak] {
      if (auto self = weak.lock()) self->GetStub();
    });
    return;
  }
  // A stub asked for on connection 7 is dropped once connection 8 is up, because OnConnectionUp
  // has made a request of its own for 8.
  if (id != connectionId_) {
    PRX_LOG(OZN_INFO).put(
        "VersionMastershipHandshakeClient: Got stub from outdated connection id %u, ignore it. Current connection Id: "
        "%u",
        id, connectionId_);
    return;
  }
  // The connection id still fits but the chosen controller has changed, so this stub leads to the
  // wrong one.
  if (uuid != currentVur_) {
    PRX_LOG(OZN_DEBUG).put(
        "VersionMastershipHandshakeClient: Got stub for %s, while expecting for %s. Retrying to get stub for expected "
        "uuid.",
        uuid.c_str(), currentVur_.c_str());
    GetStub();
    return;
  }
  PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient:Stub callback got SUCCESS status, uuid: %s, connection ID: %u",
                        uuid.c_str(), id);
  // An accepted stub ends the run of failures, so later ones are counted afresh.
  stubRetriesLeft_ = kStubRetries;
  stub_ = stub;
  PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: created stub successfully");
  SendVersionExchange();
}

void VersionMastershipHandshakeClient::SendVersionExchange() {
  hs::VersionExchangeRequestMsg request;
  *request.mutable_transport_node() = UuidMsgOf(transportNode_);
  // Offers 3.0, 2.5 and 2.4, in this order in the message.
  for (const auto& [major, minor] : {std::pair{3u, 0u}, std::pair{2u, 5u}, std::pair{2u, 4u}}) {
    auto* version = request.add_supported_version();
    version->set_major(major);
    version->set_minor(minor);
  }
  PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: version rpc sending %s", request.ShortDebugString().c_str());
  // Restart asks for a new stub if the upstream is connected; the exchange is then sent from
  // HandleStubResult.
  if (!stub_) {
    Restart();
    return;
  }
  stub_->ExchangeVersion(Context(), request, new VersionObserver(weak_from_this()));
}

// Runs from the observer's Next, so mastership is asked for only after the controller has answered
// the version exchange.
void VersionMastershipHandshakeClient::OnVersionResponse() {
  Lock lock(mutex_);
  SendMastershipQuery();
}

void VersionMastershipHandshakeClient::SendMastershipQuery() {
  hs::MastershipRequestMsg request;
  *request.mutable_transport_node() = UuidMsgOf(transportNode_);
  PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: mastership rpc query sending %s",
                        request.ShortDebugString().c_str());
  if (!stub_) {
    Restart();
    return;
  }
  stub_->GetMaster(Context(), request, new MastershipObserver(weak_from_this()));
}

void VersionMastershipHandshakeClient::OnMasterResponse(const hs::MastershipResponseMsg& response) {
  Lock lock(mutex_);
  const talvor::ozn::UuidMsg current = UuidMsgOf(currentVur_);
  const talvor::ozn::UuidMsg& master = response.master_node();
  // The controller named itself. Only now is its session marked CONNECTED; until then an open
  // connection alone does not count.
  if (master.left() == current.left() && master.right() == current.right()) {
    SetSessionState(currentVur_, talvor::ozn::velkdb::VurSessionMsg::CONNECTED);
    PRX_LOG(OZN_DEBUG).put("VersionMastershipHandshakeClient: Calling mastership update callbacks");
    for (const MastershipCallback& callback : mastershipCallbacks_) callback(currentVur_);
    return;
  }
  const std::string previous = currentVur_;
  Reset();
  const std::string masterText = UuidText(master);
  std::string endpoint;
  // The master's UUID is set after the old connection is dropped and before Connect, so that
  // OnConnectionUp finds it. No stub is requested here; that waits for the connection.
  if (config_->GetVurEndpoint(masterText, endpoint)) {
    PRX_LOG(OZN_INFO).put("Master VUR is - %s. Attempting get new stub.", masterText.c_str());
    upstream_->Disconnect(previous);
    currentVur_ = masterText;
    currentEndpoint_ = net::Endpoint(endpoint);
    upstream_->Connect(masterText);
    return;
  }
  // The master is not in the configuration. The known UUIDs are joined with ", " for the log, and
  // Restart asks again over the existing connection, which was not dropped.
  std::string known;
  for (const std::string& uuid : config_->GetAllVurUuids()) known += (known.empty() ? "" : ", ") + uuid;
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0501").put(
      "VersionMastershipHandshakeClient: received MasterResponse UUID {%s} not in {%s}", masterText.c_str(),
      known.c_str());
  Restart();
}

void VersionMastershipHandshakeClient::OnCallStatus(const rpc::Status& status) {
  Lock lock(mutex_);
  // After a success Next has already done the work, and a broken connection is dealt with by
  // OnConnectionDown. Any other status means giving up on this controller.
  if (status.code == rpc::Status::SUCCESS || status.code == rpc::Status::COMMUNICATION_ERROR) return;
  PRX_LOG(OZN_INFO).put("VersionMastershipHandshakeClient: Trying a different VUR.");
  MoveToNextController();
}

}  // namespace ozn::OznProxy
