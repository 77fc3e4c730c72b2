/*
 * Creates, starts, stops and destroys the shared client, stores its callbacks and hands out copies
 * of what it has learned. init builds the instance with both providers already running, Start
 * requests the two connections, and Stop tears them down but leaves the providers running.
 * Separate locks guard the connection state, the callback maps, the hub list and the identity;
 * where stateLock_ and callbackLock_ are both needed, stateLock_ is taken first. The last
 * reference may be dropped on any thread, so destruction goes through Release, which moves it off
 * the client's own threads.
 */
#include "mpa/channel/tn_proxy_client.h"

#include <chrono>
#include <functional>
#include <thread>

#include "common/core/uuid.h"
#include "rpc/core/provider.h"

namespace ozn {

boost::shared_ptr<TnProxyClientCommon> TnProxyClientCommon::self_;
std::mutex TnProxyClientCommon::selfMutex_;

namespace {

AsioOznProvider::Options WithoutSignals() {
  AsioOznProvider::Options options;
  options.stop_on_signals = false;
  return options;
}

// Runs the destruction of an instance whose last holder let go on one of
// the instance's own threads, which its destructor joins. One at a time:
// the next hand-off, and the end of the process, wait for the one before.
class Reaper {
 public:
  // Runs at process exit and waits for a destruction still under way, since destroying a joinable
  // std::thread ends the process.
  ~Reaper() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
  }
  void Hand(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning to a joinable std::thread would also call std::terminate, so the previous one is
    // joined first, finished or not.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(std::move(work));
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

std::string UuidMsgText(const talvor::ozn::UuidMsg& uuid) {
  const uint64_t words[2] = {uuid.left(), uuid.right()};
  UUID value;
  value.from_integers(words);
  return value.string();
}

void TnProxyClientCommon::init(const std::string& name, const std::string& endpoint,
                               const std::string& forwardingEndpoint) {
  TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon Init - (%s), (%s)", name.c_str(), endpoint.c_str());
  std::lock_guard<std::mutex> lock(selfMutex_);
  // selfMutex_ is held while the instance is built, so a concurrent getInstance waits for a
  // complete one. Release is the deleter because plain deletion is wrong on the client's own
  // threads.
  if (!self_) self_.reset(new TnProxyClientCommon(name, endpoint, forwardingEndpoint), &TnProxyClientCommon::Release);
}

// Checks both dispatchers of both providers, four in all, because the destructor waits for each
// provider and a wait made from one of their threads would be a wait for itself.
bool TnProxyClientCommon::RunsOnOwnThread() {
  for (AsioOznProvider* provider : {&provider_, &fwdProvider_}) {
    if (provider->dispatcher().RunsInThisThread() || provider->internal_dispatcher().RunsInThisThread()) return true;
  }
  return false;
}

void TnProxyClientCommon::Release(TnProxyClientCommon* client) {
  if (!client->RunsOnOwnThread()) {
    delete client;
    return;
  }
  // A callback of the client held the last reference: joining the thread
  // it runs on would never end.
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon released on its own thread, destroyed on another");
  TheReaper().Hand([client] { delete client; });
}

boost::shared_ptr<TnProxyClientCommon> TnProxyClientCommon::getInstance() {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon getInstance ");
  std::lock_guard<std::mutex> lock(selfMutex_);
  return self_;
}

void TnProxyClientCommon::uninit() {
  TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon UnInit ");
  // Declared outside the locked block so that the reference drops after selfMutex_ is free. The
  // destructor waits for running callbacks, and one that calls getInstance would otherwise wait
  // for the mutex held here.
  boost::shared_ptr<TnProxyClientCommon> last;
  {
    std::lock_guard<std::mutex> lock(selfMutex_);
    last.swap(self_);
  }
}

TnProxyClientCommon::TnProxyClientCommon(const std::string& name, const std::string& endpoint,
                                         const std::string& forwardingEndpoint)
    : provider_(WithoutSignals()),
      endpoint_(endpoint),
      clientName_(name),
      fwdEndpoint_(forwardingEndpoint),
      fwdProvider_(WithoutSignals()) {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon Ctor ... Begin");
  provider_.RunAsync(1);
  connectionManager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
  fwdProvider_.RunAsync(1);
  fwdConnectionManager_ = std::make_unique<rpc::ConnectionManager>(fwdProvider_.rpc());
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon Ctor ... End");
}

TnProxyClientCommon::~TnProxyClientCommon() {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon Dtor ... Begin");
  // The information side ends first: once its provider has stopped, no callback on its threads can
  // race with the reset of stub_ below, which takes no lock.
  connectionManager_.reset();
  provider_.StopAndWait(true);
  boost::shared_ptr<Timer> timer;
  {
    boost::unique_lock<boost::shared_mutex> lock(stateLock_);
    stopped_ = true;
    timer.swap(retryTimer_);
  }
  if (timer) timer->Cancel();
  stub_.reset();
  fwdConnectionManager_.reset();
  fwdProvider_.StopAndWait(true);
  {
    // Cleared only now, because a forwarding callback that ran before StopAndWait returned could
    // still have set the connected flag.
    boost::unique_lock<boost::shared_mutex> lock(stateLock_);
    connectedForForwarding_ = false;
    stubCreationEnabled_ = false;
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(vozMapLock_);
    vozUuidMasterMap_.clear();
  }
  stubFailuresLeft_ = kStubFailureBudget;
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon Dtor ... End");
}

RetryPolicy TnProxyClientCommon::CreateRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                     RetryPolicy::kUnlimitedAttempts);
}

void TnProxyClientCommon::Start() {
  TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon Start");
  connectAndSubscribeForVozInfo();
  connectForForwarding();
  boost::unique_lock<boost::shared_mutex> lock(stateLock_);
  stopped_ = false;
}

void TnProxyClientCommon::Stop() {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon Stop, Begin");
  const bool info = connectionManager_->TeardownConnection(net::Endpoint(endpoint_));
  TNPROXY_LOG(OZN_INFO).put("TeardownConnection status:%d ", info ? 1 : 0);
  const bool fwd = fwdConnectionManager_->TeardownConnection(net::Endpoint(fwdEndpoint_));
  TNPROXY_LOG(OZN_INFO).put("Teardown Forwarding Connection status:%d ", fwd ? 1 : 0);
  // The timer is taken out under the lock but cancelled outside it, so a timer callback that needs
  // stateLock_ is not held up by the cancelling thread. Callbacks, hub list and identity all
  // survive a Stop.
  boost::shared_ptr<Timer> timer;
  {
    boost::unique_lock<boost::shared_mutex> lock(stateLock_);
    stopped_ = true;
    timer.swap(retryTimer_);
  }
  if (timer) timer->Cancel();
  TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon Stop, End");
}

void TnProxyClientCommon::SetTnProxyConnectionUp(const std::string& name, const Callback& fn) {
  TNPROXY_LOG(OZN_INFO).put("[%s] TnProxyClientCommon SetTnProxyConnectionUp", name.c_str());
  // stateLock_ comes before callbackLock_, the order the notifications use; reversed, a
  // registration and a notification could block each other. A callback run by NotifyClients must
  // not register here, as its own thread holds both locks. A connection that is already up is not
  // reported to the new entry.
  boost::unique_lock<boost::shared_mutex> state(stateLock_);
  boost::unique_lock<boost::shared_mutex> lock(callbackLock_);
  connectionUpCallbacks_[name] = fn;
}

void TnProxyClientCommon::SetUpdateStubs(const std::string& name, const Callback& fn) {
  TNPROXY_LOG(OZN_INFO).put("[%s] TnProxyClientCommon SetUpdateStubs", name.c_str());
  boost::unique_lock<boost::shared_mutex> state(stateLock_);
  boost::unique_lock<boost::shared_mutex> lock(callbackLock_);
  updateStubCallbacks_[name] = fn;
}

void TnProxyClientCommon::SetTnProxyConnectionDown(const std::string& name, const DownCallback& fn) {
  TNPROXY_LOG(OZN_INFO).put("[%s] TnProxyClientCommon SetTnProxyConnectionDown", name.c_str());
  boost::unique_lock<boost::shared_mutex> lock(callbackLock_);
  connectionDownCallbacks_[name] = fn;
}

void TnProxyClientCommon::removeClientCallbacks(const std::string& name) {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon %s", name.c_str());
  // The exclusive lock waits for notifications in progress, which hold it shared, so after the
  // return no callback under this name runs until it is registered again. Called from inside a
  // callback, this would wait for itself. Unknown names are ignored.
  boost::unique_lock<boost::shared_mutex> lock(callbackLock_);
  connectionDownCallbacks_.erase(name);
  connectionUpCallbacks_.erase(name);
  updateStubCallbacks_.erase(name);
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon Client %s removed.", name.c_str());
}

bool TnProxyClientCommon::isConnectedForForwarding() const {
  boost::shared_lock<boost::shared_mutex> lock(stateLock_);
  return connectedForForwarding_;
}

bool TnProxyClientCommon::stubCreationEnabled() const {
  boost::shared_lock<boost::shared_mutex> lock(stateLock_);
  return stubCreationEnabled_;
}

std::string TnProxyClientCommon::getTnUuidStr() const {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(identityLock_);
    text = tnUuidStr_;
  }
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon::getTnUuidStr: %s", text.c_str());
  return text;
}

TnProxyClientCommon::VozMap TnProxyClientCommon::getVozUuidMasterMap() const {
  boost::shared_lock<boost::shared_mutex> lock(vozMapLock_);
  return vozUuidMasterMap_;
}

std::string MasterOf(const std::map<std::string, bool>& hubs) {
  // std::map iterates in text order, so with hubs 3 and 9 both marked the result is 3, whichever
  // came first in the response.
  for (const auto& [uuid, isMaster] : hubs) {
    if (isMaster) return uuid;
  }
  return "";
}

std::string TnProxyClientCommon::getMasterVozUuid() const {
  std::string master;
  {
    boost::shared_lock<boost::shared_mutex> lock(vozMapLock_);
    master = MasterOf(vozUuidMasterMap_);
  }
  TNPROXY_LOG(OZN_INFO).put("MasterVoz uuid : %s.", master.c_str());
  return master;
}

talvor::ozn::ProductVersionMsg TnProxyClientCommon::GetProductVersion() const {
  std::lock_guard<std::mutex> lock(identityLock_);
  return productVersion_;
}

}  // namespace ozn
