// The manager-channel client of a daemon that talks to one manager-side
// service (`Stub`, its generated client stub). It follows the node proxy's
// list of appliance proxies ("VOZ"s), keeps one stub per VOZ over the
// forwarding connection and creates missing ones with back-off, starts the
// handshake once the master's stub exists, and sends the daemon's messages
// to the master (or a named VOZ).
//
//   mpa_client_private.h        the class, sending and the handshake
//   mpa_client_private_stubs.h  the stub map: updates, creation, stream loss
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "common/core/retry.h"
#include "mpa/channel/mpa_client.h"
#include "mpa/channel/mpa_client_app_layer.h"
#include "rpc/core/server.h"

namespace ozn {

// Makes the application layer of an app type; empty for types without one.
std::shared_ptr<MpaClientAppSpecific> CreateAppLayer(const std::string& appType,
                                                     const std::shared_ptr<MpaClient>& client);

template <class Stub>
class MpaClientPrivate : public MpaClient {
 public:
  typedef talvor::ozn::messaging::GenericUnifiedMsg Unified;
  typedef std::weak_ptr<MpaClientPrivate> Weak;

  static constexpr int32_t kFailureBudget = 100;
  static constexpr int64_t kUpdateRetryMs = 500;
  static constexpr std::chrono::seconds kPurgeEvery{300};

  MpaClientPrivate(AsioOznProvider& provider, AsioOznProvider& fwdProvider, MpaRxCallback callback,
                   const std::string& appType, const std::string& appId, int32_t clientType, uint16_t port)
      : MpaClient(provider, std::move(callback), appType, appId, clientType, port), fwdProvider_(fwdProvider) {
    setTnProxyClient(TnProxyClientCommon::getInstance());
  }
  ~MpaClientPrivate() override {
    MPACLIENT_LOG(OZN_DEBUG).put("MpaClientPrivate [%s] Dtor", appType().c_str());
    CancelOwn(updateTimer_);
    CancelOwn(purgeTimer_);
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    ClearTimerMap();
  }

  bool stubCreationInProgress() override {
    boost::shared_lock<boost::shared_mutex> lock(stubLock_);
    return !stubsReady_;
  }

  void RegisterWithTnProxyClient() override {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate::RegisterWithTnProxyClient", appType().c_str());
    const auto& tnproxy = tnProxyClient();
    if (!tnproxy) return;
    Weak self = Self();
    tnproxy->SetTnProxyConnectionUp(appType(), [self] {
      if (auto client = self.lock()) client->MarkTnProxyConnected();
    });
    tnproxy->SetTnProxyConnectionDown(appType(), [self](rpc::CloseReason reason) {
      if (auto client = self.lock()) client->MarkTnProxyAsDisconnected(reason);
    });
    tnproxy->SetUpdateStubs(appType(), [self] {
      if (auto client = self.lock()) client->updateStubMap();
    });
  }

  void CreateAppSpecificInstance(const std::shared_ptr<MpaClient>& self) override {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] CreateAppSpecificInstance Begin", appType().c_str());
    auto layer = CreateAppLayer(appType(), self);
    {
      std::lock_guard<std::mutex> lock(layerLock_);
      appLayer_ = layer;
    }
    if (layer) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] CreateAppSpecificInstance Build Started", appType().c_str());
    }
    Weak weak = Self();
    purgeTimer_ = fwdProvider_.timers().ScheduleRepeated(
        kPurgeEvery, [weak] { PurgeStaleCallHandles(weak); }, TimerOptions::Default);
    MPACLIENT_LOG(OZN_INFO).put("[%s] CreateAppSpecificInstance End", appType().c_str());
  }

  void ReleaseAppSpecificInstance() override {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] ReleaseAppSpecificInstance ", appType().c_str());
    CancelOwn(purgeTimer_);
    std::lock_guard<std::mutex> lock(layerLock_);
    appLayer_.reset();
    hostServer_.reset();
    hostService_.reset();
  }

  std::shared_ptr<MpaClientAppSpecific> appLayer() {
    std::lock_guard<std::mutex> lock(layerLock_);
    return appLayer_;
  }

  // Caller holds the proxy lock exclusively.
  void AppInitHandshake() override {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate AppInitHandshake - Begin", appType().c_str());
    auto layer = appLayer();
    if (!layer) return;
    if (!layer->IsInitHandshakeNeeded()) {
      HandleAppInitSuccess();
      layer->SendRegistrationAckToVertical();
      return;
    }
    const uint32_t seq = GetNewAppInitSequenceNumber();
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientPrivate AppInitHandshake : seq: %d", appType().c_str(), seq);
    if (layer->InitHandshake(seq)) {
      WaitForAppInitHandshakeCompletion(seq);
      return;
    }
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientPrivate AppInitHandshake Failed, retry", appType().c_str());
    if (IsAppInitSequenceCurrent(seq)) {
      RetryAppInitHandshake();
    } else {
      MPACLIENT_LOG(OZN_INFO).put(
          "[%s] MpaClientPrivate AppInitHandshake : Not retrying app-init, curr-seq: (%d) is different from "
          "app_init_seq_num_",
          appType().c_str(), seq + 1);
    }
  }

  int32_t SendMsgViaTnProxy(rmqClientMessage* message, const std::string& vozId) override {
    if (!message) return -1;
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] SendMsgViaTnProxy: VOZ (%s) Message (%d)", appType().c_str(), vozId.c_str(),
                                 message->msgType);
    auto layer = appLayer();
    if (!layer) return -1;
    switch (message->msgType) {
      case kRmqClientRpcRequest:
      case kRmqTolvenPayload:
      case kRmqClientPublish:
        return layer->SendMsg(message, vozId);
      case kRmqClientRpcResponse:
        return layer->RespondMsg(message);
      default:
        MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientPrivate SendMsgViaTnProxy: Unsupported message (%d)",
                                    appType().c_str(), message->msgType);
        return -1;
    }
  }

  int32_t MsgHandler(Unified& unified, const std::string& vozId,
                     rpc::CallObserver<talvor::ozn::VoidMsg>* observer) override {
    auto stub = ChooseStub(vozId);
    if (!stub) {
      if (vozId.empty()) {
        MPACLIENT_LOG(OZN_INFO).put("[%s] MsgHandler : Invalid stub for Master VOZ ", appType().c_str());
      } else {
        MPACLIENT_LOG(OZN_INFO).put("[%s] MsgHandler : Invalid stub for VOZ (%s)", appType().c_str(), vozId.c_str());
      }
      return -1;
    }
    auto handle = stub->MsgHandler(Context(), unified, observer);
    handle.reset();
    return 0;
  }

  int32_t RpcMsgHandler(Unified& unified, const std::string& vozId, rpc::CallObserver<Unified>* observer) override {
    auto stub = ChooseStub(vozId);
    if (!stub) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] RpcMsgHandler for VOZ (%s) has invalid stub", appType().c_str(),
                                  vozId.c_str());
      return -1;
    }
    auto handle = stub->RpcMsgHandler(Context(), unified, observer);
    handle.reset();
    return 0;
  }

  void updateStubMap() override;
  void CleanUpForStubs() override;

  std::string getMasterVozUuid() {
    std::string master;
    {
      boost::shared_lock<boost::shared_mutex> lock(vozLock_);
      master = MasterOf(vozMap_);
    }
    MPACLIENT_LOG(OZN_DEBUG).put("MasterVoz uuid : %s.", master.c_str());
    return master;
  }
  bool isMasterVozUuid(const std::string& uuid) { return uuid == getMasterVozUuid(); }

  std::vector<boost::optional<Stub>> getMPStubs(bool masterOnly) {
    const std::string master = masterOnly ? getMasterVozUuid() : std::string();
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    std::vector<boost::optional<Stub>> stubs;
    if (!masterOnly) {
      for (const auto& [uuid, stub] : stubMap_) stubs.push_back(stub);
      return stubs;
    }
    auto it = stubMap_.find(master);
    if (it == stubMap_.end() || !it->second) {
      MPACLIENT_LOG(OZN_WARNING).put("[%s] getMPStubs No stub present for VOZ (%s)", appType().c_str(), master.c_str());
      return stubs;
    }
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] getMPStubs %s", appType().c_str(), master.c_str());
    stubs.push_back(it->second);
    return stubs;
  }

  boost::optional<Stub> getVozStub(const std::string& uuid) {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    auto it = stubMap_.find(uuid);
    const bool exists = it != stubMap_.end() && it->second;
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] getVozStub End, Voz: (%s), exist (%s)", appType().c_str(), uuid.c_str(),
                                 exists ? "true" : "false");
    return exists ? it->second : boost::none;
  }

  std::string getTnUuidStr() { return tnProxyClient() ? tnProxyClient()->getTnUuidStr() : std::string(); }

  // For tests: hubs with a stub, and whether the master's is there.
  size_t stubCount() {
    boost::shared_lock<boost::shared_mutex> lock(stubLock_);
    return stubMap_.size();
  }

 private:
  std::shared_ptr<MpaClientPrivate> Self() {
    return std::static_pointer_cast<MpaClientPrivate>(shared_from_this());
  }
  static void CancelOwn(boost::shared_ptr<Timer>& timer) {
    if (timer) timer->Cancel();
    timer.reset();
  }
  rpc::ClientContext Context() {
    rpc::ClientContext context;
    context.client_id = getTnUuidStr();
    return context;
  }
  boost::optional<Stub> ChooseStub(const std::string& vozId) {
    if (!vozId.empty()) return getVozStub(vozId);
    auto stubs = getMPStubs(true);
    return stubs.empty() ? boost::none : stubs.front();
  }
  static void PurgeStaleCallHandles(const Weak& weak) {
    MPACLIENT_LOG(OZN_DEBUG).put("PurgeStaleCallHandles Begin");
    auto client = weak.lock();
    if (!client) {
      MPACLIENT_LOG(OZN_WARNING).put("MpaClientPrivate has been destroyed already");
      return;
    }
    if (auto layer = client->appLayer()) {
      layer->PurgeStaleCallHandles();
      MPACLIENT_LOG(OZN_DEBUG).put("[%s] PurgeStaleCallHandles End", client->appType().c_str());
    }
  }

  void performUpdateStubMap();
  void GetStub(const std::string& uuid);
  void StubCreateDone_(const std::string& uuid, const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  void RetryStubCreation(const std::string& uuid);
  void GetStub_(const std::string& uuid);
  void OnStreamDown(const std::string& uuid, rpc::CloseReason reason);
  // Callers hold the stub lock.
  bool WaitForInfightStubCreateRequest();
  void RemoveVozUuidFromInflightSet(const std::string& uuid);
  void ClearTimerMap();

  AsioOznProvider& fwdProvider_;
  std::mutex layerLock_;
  std::shared_ptr<MpaClientAppSpecific> appLayer_;
  // What a service's own creation step keeps: the host service the managers
  // call the application through and the server that serves it (made once
  // per process, for the first application of the service).
  std::shared_ptr<void> hostService_;
  std::unique_ptr<rpc::Server> hostServer_;
  boost::shared_mutex stubLock_;
  bool stubsReady_ = false;
  int32_t failureBudget_ = kFailureBudget;
  std::unordered_map<std::string, boost::optional<Stub>> stubMap_;
  std::unordered_set<std::string> inFlight_;
  std::unordered_map<std::string, boost::shared_ptr<Timer>> timer_map_;
  std::unordered_map<std::string, RetryPolicy> retryPolicies_;
  bool updatePending_ = false;
  boost::shared_mutex vozLock_;
  std::map<std::string, bool> vozMap_;
  boost::shared_ptr<Timer> updateTimer_;
  boost::shared_ptr<Timer> purgeTimer_;
  bool busDropped_ = false;
  std::recursive_mutex updateLock_;
};

}  // namespace ozn

#include "mpa/channel/mpa_client_private_stubs.h"
