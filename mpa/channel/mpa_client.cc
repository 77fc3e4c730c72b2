/*
 * Keeps the process-wide table of clients, one per application type, and routes each incoming bus
 * message to the client its appType names. Start brings up the shared event loop and the node
 * proxy client; Register then stores a client and gives it a bus client, and Open begins its
 * connection. UnRegister and Stop undo this. The registry lock guards the table and is taken
 * before a client's bus lock, an order that new code has to keep.
 */
#include "mpa/channel/mpa_client.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/core/library_log_level.h"
#include "mpa/busclient/rmq_client.h"

namespace ozn {

// runnerLock is separate from lock, so starting or stopping the event loop does not block message
// routing.
struct MpaClient::Registry {
  boost::shared_mutex lock;
  std::map<std::string, std::shared_ptr<MpaClient>> clients;
  std::map<std::string, uint64_t> reconnectWaitTime;
  std::map<std::string, uint64_t> connectMpaInterval;
  std::mutex runnerLock;
  boost::intrusive_ptr<RmqClientEventLoopThread> runner;
};

MpaClient::Registry& MpaClient::registry() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static Registry* registry = new Registry;
  return *registry;
}

// The provider is held by reference and must outlive the client. The bus client is made later, in
// RegisterInstance, because a virtual call from here would not reach a subclass's override.
MpaClient::MpaClient(AsioOznProvider& provider, MpaRxCallback callback, const std::string& appType,
                     const std::string& appId, int32_t clientType, uint16_t port)
    : provider_(provider),
      callback_(std::move(callback)),
      appType_(appType),
      appId_(appId),
      clientType_(clientType),
      port_(port),
      established_(provider.metrics(), "rmq/connection/establish"),
      received_(provider.metrics(), "rmq/msg/rx", metrics::tags{{"app", appType}}),
      sent_(provider.metrics(), "rmq/msg/tx", metrics::tags{{"app", appType}}) {}

MpaClient::~MpaClient() {
  // A timer callback holds only a weak reference (see Schedule), so one that fires despite the
  // cancelling finds no client and does nothing.
  CancelTimer(reconnectTimer_);
  CancelTimer(proxyRetryTimer_);
  CancelTimer(appInitTimer_);
  MPACLIENT_LOG(OZN_DEBUG).put("%s mpa client destroyed", appType_.c_str());
}

void MpaClient::Register(AsioOznProvider& provider, MpaRxCallback callback, const std::string& appType,
                         const std::string& appId, int32_t clientType, uint16_t port, uint64_t reconnectWaitTime,
                         uint64_t connectMpaInterval) {
  MPACLIENT_LOG(OZN_INFO).put("%s Register mpa client", appType.c_str());
  RegisterInstance(CreateInstance(provider, std::move(callback), appType, appId, clientType, port),
                   reconnectWaitTime, connectMpaInterval);
}

void MpaClient::RegisterInstance(const std::shared_ptr<MpaClient>& client, uint64_t reconnectWaitTime,
                                 uint64_t connectMpaInterval) {
  if (!client) return;
  const std::string& appType = client->appType();
  Registry& r = registry();
  boost::unique_lock<boost::shared_mutex> lock(r.lock);
  // A second registration for the same type replaces the first client and both of its times.
  r.clients[appType] = client;
  r.reconnectWaitTime[appType] = reconnectWaitTime;
  r.connectMpaInterval[appType] = connectMpaInterval;
  // These hooks run with the registry lock held exclusively, so an override must not call
  // GetInstance or anything else that takes it.
  client->CreateAppSpecificInstance(client);
  client->GetRmqClientInstance();
}

void MpaClient::UnRegister(const std::string& appType) {
  MPACLIENT_LOG(OZN_INFO).put("%s UnRegister mpa client", appType.c_str());
  Registry& r = registry();
  std::shared_ptr<MpaClient> client;
  {
    boost::unique_lock<boost::shared_mutex> lock(r.lock);
    auto it = r.clients.find(appType);
    if (it == r.clients.end()) return;
    // This reference outlives the erase and the lock scope, so if it is the last one the
    // destructor runs after the registry lock is released.
    client = it->second;
    client->PutRmqClientInstance();
    client->ReleaseAppSpecificInstance();
    if (client->tnProxyClient_) client->tnProxyClient_->removeClientCallbacks(appType);
    r.clients.erase(it);
  }
}

std::shared_ptr<MpaClient> MpaClient::GetInstance(const std::string& appType) {
  Registry& r = registry();
  boost::shared_lock<boost::shared_mutex> lock(r.lock);
  auto it = r.clients.find(appType);
  return it == r.clients.end() ? nullptr : it->second;
}

void MpaClient::Start(const std::string& name, const std::string& infoEndpoint,
                      const std::string& forwardingEndpoint) {
  MPACLIENT_LOG(OZN_INFO).put("Starting MPA client event loop thread...");
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.runnerLock);
    // A repeated Start keeps the running loop; only after Stop has dropped the runner is a new one
    // made.
    if (!r.runner) r.runner = StartRmqEventLoop();
  }
  TnProxyClientCommon::init(name, infoEndpoint, forwardingEndpoint);
}

// Leaves the registered clients in the table, so callers close and unregister their own first, as
// CommunicationHandler::Stop does.
void MpaClient::Stop() {
  MPACLIENT_LOG(OZN_INFO).put("Stopping MPA client event loop thread...");
  if (auto tnproxy = TnProxyClientCommon::getInstance()) tnproxy->Stop();
  rmqClient_StopNETEventLoop();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.runnerLock);
  r.runner.reset();
}

void MpaClient::GetMpaClientStatus(std::vector<MpaClientStatus>& out) {
  Registry& r = registry();
  boost::shared_lock<boost::shared_mutex> lock(r.lock);
  for (const auto& [appType, client] : r.clients) {
    boost::shared_lock<boost::shared_mutex> bus(client->busLock_);
    out.push_back(MpaClientStatus{appType, client->state_, client->cookie_});
  }
}

void MpaClient::MpaClientRxCallbackWrapper(rmqClientMessage* message) {
  if (!message) return;
  Registry& r = registry();
  // Held shared during the whole delivery, so UnRegister waits until it is over. A callback must
  // not call Register, UnRegister or Open on this thread: they need the lock exclusively and would
  // deadlock.
  boost::shared_lock<boost::shared_mutex> lock(r.lock);
  const std::string appType = message->appType ? message->appType : "";
  auto it = r.clients.find(appType);
  if (it == r.clients.end()) {
    MPACLIENT_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_INVALID_MSG_HANDLER").put(
        "No callback function for app type %s", appType.c_str());
    // No client takes the buffer over, so it is freed here; clearing the pointer keeps the caller
    // from using it again.
    free(message->recvBuffer);
    message->recvBuffer = nullptr;
    return;
  }
  it->second->MpaClientRxCallback(message);
}

// Gives 0 for a type never registered; UnRegister leaves the times in place, so they can still be
// read after it.
uint64_t MpaClient::ReconnectWaitTime(const std::string& appType) {
  Registry& r = registry();
  boost::shared_lock<boost::shared_mutex> lock(r.lock);
  auto it = r.reconnectWaitTime.find(appType);
  return it == r.reconnectWaitTime.end() ? 0 : it->second;
}

uint64_t MpaClient::ConnectMpaInterval(const std::string& appType) {
  Registry& r = registry();
  boost::shared_lock<boost::shared_mutex> lock(r.lock);
  auto it = r.connectMpaInterval.find(appType);
  return it == r.connectMpaInterval.end() ? 0 : it->second;
}

void MpaClient::Open() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] Starting MPA client thread...\n", appType_.c_str());
  {
    Registry& r = registry();
    boost::unique_lock<boost::shared_mutex> lock(r.lock);
    // A client that is no longer registered skips the node proxy, but still goes on to connect
    // below.
    if (r.clients.count(appType_)) {
      MPACLIENT_LOG(OZN_DEBUG).put("[%s] Calling RegisterWithTnProxyClient\n", appType_.c_str());
      RegisterWithTnProxyClient();
    }
  }
  // Called after the registry lock is released, since the time lookups take that lock again.
  ConnectMpaStateTrans();
}

bool MpaClient::stubCreationInProgress() { return false; }

void MpaClient::updateStubMap() { MPACLIENT_LOG(OZN_INFO).put("[%s] RPC Service Not Implemented.", appType_.c_str()); }

void MpaClient::AppInitHandshake() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClient AppInitHandshake - Begin", appType_.c_str());
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClient AppInitHandshake - End", appType_.c_str());
}

void MpaClient::CreateAppSpecificInstance(const std::shared_ptr<MpaClient>&) {
  MPACLIENT_LOG(OZN_INFO).put("[%s] CreateAppSpecificInstance : Not Implemented.", appType_.c_str());
}

void MpaClient::ReleaseAppSpecificInstance() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] ReleaseAppSpecificInstance : Not Implemented.", appType_.c_str());
}

void MpaClient::RegisterWithTnProxyClient() {}

int32_t MpaClient::SendMsgViaTnProxy(rmqClientMessage*, const std::string& vozId) {
  MPACLIENT_LOG(OZN_INFO).put("[%s] SendMsgViaTnProxy: (%s) Not Implemented!", appType_.c_str(), vozId.c_str());
  return -1;
}

// This default and the next return 0 without reading the message or answering the observer; a
// subclass with an rpc mode has to override them.
int32_t MpaClient::MsgHandler(talvor::ozn::messaging::GenericUnifiedMsg&, const std::string&,
                              rpc::CallObserver<talvor::ozn::VoidMsg>*) {
  return 0;
}

int32_t MpaClient::RpcMsgHandler(talvor::ozn::messaging::GenericUnifiedMsg&, const std::string&,
                                 rpc::CallObserver<talvor::ozn::messaging::GenericUnifiedMsg>*) {
  return 0;
}

void MpaClient::GetRmqClientInstance() { SetRmqClient(new RmqClient); }

void MpaClient::PutRmqClientInstance() { SetRmqClient(nullptr); }

void MpaClient::SetRmqClient(const boost::intrusive_ptr<RmqClientInterface>& client) {
  boost::unique_lock<boost::shared_mutex> lock(busLock_);
  rmqClient_ = client;
}

// Returns a counted reference, so the bus client stays alive for the caller even if
// PutRmqClientInstance clears the member meanwhile.
boost::intrusive_ptr<RmqClientInterface> MpaClient::busClient() const {
  boost::shared_lock<boost::shared_mutex> lock(busLock_);
  return rmqClient_;
}

void MpaClient::CleanUpForStubs() { MPACLIENT_LOG(OZN_INFO).put("[%s] CleanUpForStubs: Not Implemented!", appType_.c_str()); }

bool MpaClient::ackRequiredForApp(const std::string& appType) {
  return appType == "SwitchingVertical" || appType == "ControllerMgmtVertical";
}

// Needs both numbers: without a node proxy client, or with either one unset, it returns false and
// leaves the outputs untouched.
bool MpaClient::GetMpVersion(int32_t& major, int32_t& minor) const {
  if (!tnProxyClient_) return false;
  const talvor::ozn::ProductVersionMsg version = tnProxyClient_->GetProductVersion();
  if (!version.has_major() || !version.has_minor()) return false;
  major = static_cast<int32_t>(version.major());
  minor = static_cast<int32_t>(version.minor());
  return true;
}

void MpaClient::CancelTimer(boost::shared_ptr<Timer>& timer) {
  if (timer) timer->Cancel();
  timer.reset();
}

boost::shared_ptr<Timer> MpaClient::Schedule(uint64_t microseconds, std::function<void(MpaClient&)> fn) {
  // Weak, so that a pending timer does not keep an unregistered client alive; while fn runs, the
  // locked reference does.
  Weak self = weak_from_this();
  return provider_.timers().Schedule(std::chrono::microseconds(microseconds), [self, fn] {
    if (auto client = self.lock()) fn(*client);
  });
}

std::vector<std::pair<std::string, std::string>> HexDumpLines(const uint8_t* data, uint64_t length) {
  static constexpr uint64_t kPerLine = 16;
  std::vector<std::pair<std::string, std::string>> lines;
  for (uint64_t start = 0; start < length; start += kPerLine) {
    std::string hex;
    std::string chars;
    for (uint64_t i = start; i < start + kPerLine && i < length; ++i) {
      // Two hex digits, a space and the terminating zero.
      char digits[4];
      snprintf(digits, sizeof digits, "%02x ", data[i]);
      hex += digits;
      chars += std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
    }
    // Pads a short last line so the character column stays aligned: 20 bytes give two lines, the
    // second with 4 * 3 = 12 characters widened to 48.
    hex.resize(kPerLine * 3, ' ');
    lines.emplace_back(hex, chars);
  }
  return lines;
}

void LogHexDump(const char* label, const uint8_t* data, uint64_t length) {
  // Checked first, so that no lines are built when tracing is off.
  if (!LogEnabled(OZN_TRACE)) return;
  for (const auto& [hex, chars] : HexDumpLines(data, length)) {
    MPACLIENT_LOG(OZN_TRACE).put("%s: %s %s\n", label, hex.c_str(), chars.c_str());
  }
}

}  // namespace ozn
