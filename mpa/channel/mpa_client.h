// A daemon's client of the managers for one application type. It registers
// with the management-plane agent over the message bus and keeps that
// registration up, keeps the application-initialisation handshake (numbers,
// a 30 s time-out, a 1 s retry) and the state of the node proxy's forwarding
// path. Once the node proxy reports the managers' appliance proxies the bus
// registration ends for good and messages go as RPC calls forwarded by the
// node proxy ("ozn rpc" mode), supplied by a per-service subclass through
// the virtual operations; the daemon sees one callback either way.
//
//   mpa_client.cc          class-wide registry, life, defaults, hex dump
//   mpa_client_bus.cc      bus registration, delivery, sending
//   mpa_client_appinit.cc  handshake numbers and timers, node proxy events
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "common/core/timer.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "mpa/busclient/bus_message.h"
#include "mpa/channel/rmq_client_wrapper.h"
#include "mpa/channel/tn_proxy_client.h"
#include "rpc/binding/call_observer.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/messaging/generic_unified_messaging.pb.h"

#define MPACLIENT_LOG(level) OZN_LOG(::ozn::level).subcomp("mpa-client")

namespace ozn {

typedef std::function<void(rmqClientMessage*)> MpaRxCallback;

struct MpaClientStatus {
  std::string appType;
  int32_t state;
  int32_t cookie;
};

// Local bus message kinds the client reads.
enum : uint32_t {
  kRmqRegistrationAck = 2,
  kRmqClientPayload = 3,
  kRmqTolvenPayload = 4,
  kRmqClientClose = 5,
  kRmqMpRpcRequest = 8,
  kRmqMpRpcResponse = 9,
  kRmqClientRpcRequest = 10,
  kRmqClientRpcResponse = 11,
  kRmqClientPublish = 12,
  kRmqMpPublish = 13,
};

class MpaClient : public std::enable_shared_from_this<MpaClient> {
 public:
  enum State : int32_t { Disconnected = 1, Connected = 2 };

  static constexpr uint64_t kAppInitTimeoutUs = 30000000;
  static constexpr uint64_t kAppInitRetryUs = 1000000;
  static constexpr uint64_t kCloseReconnectUs = 1000000;

  MpaClient(AsioOznProvider& provider, MpaRxCallback callback, const std::string& appType,
            const std::string& appId, int32_t clientType, uint16_t port);
  virtual ~MpaClient();
  MpaClient(const MpaClient&) = delete;
  MpaClient& operator=(const MpaClient&) = delete;

  // Class-wide; times in microseconds.
  static void Register(AsioOznProvider& provider, MpaRxCallback callback, const std::string& appType,
                       const std::string& appId, int32_t clientType, uint16_t port, uint64_t reconnectWaitTime,
                       uint64_t connectMpaInterval);
  // Register's second half: stores a client made elsewhere (a test's).
  static void RegisterInstance(const std::shared_ptr<MpaClient>& client, uint64_t reconnectWaitTime,
                               uint64_t connectMpaInterval);
  static std::shared_ptr<MpaClient> CreateInstance(AsioOznProvider& provider, MpaRxCallback callback,
                                                   const std::string& appType, const std::string& appId,
                                                   int32_t clientType, uint16_t port);
  // Makes the client of an application type whose managers' service the
  // library does not know itself (a daemon's own); `fwdProvider` is the node
  // proxy client's. Empty: the bus alone carries the type.
  typedef std::function<std::shared_ptr<MpaClient>(AsioOznProvider& provider, AsioOznProvider& fwdProvider,
                                                   MpaRxCallback callback, const std::string& appType,
                                                   const std::string& appId, int32_t clientType, uint16_t port)>
      Maker;
  // Later makers for one type replace earlier ones.
  static void AddMaker(const std::string& appType, Maker maker);
  static void UnRegister(const std::string& appType);
  static std::shared_ptr<MpaClient> GetInstance(const std::string& appType);
  // `infoEndpoint` and `forwardingEndpoint` are the node proxy's unless a
  // caller (a test) names others.
  static void Start(const std::string& name, const std::string& infoEndpoint = "tcp://127.0.0.1:9004",
                    const std::string& forwardingEndpoint = TnProxyClientCommon::kForwardingEndpoint);
  static void Stop();
  static void GetMpaClientStatus(std::vector<MpaClientStatus>& out);
  static void MpaClientRxCallbackWrapper(rmqClientMessage* message);

  // Virtual operations, defaults for a client without an rpc mode.
  virtual bool stubCreationInProgress();
  virtual void updateStubMap();
  virtual void AppInitHandshake();
  virtual void CreateAppSpecificInstance(const std::shared_ptr<MpaClient>& self);
  virtual void ReleaseAppSpecificInstance();
  virtual void RegisterWithTnProxyClient();
  virtual int32_t SendMsgViaTnProxy(rmqClientMessage* message, const std::string& vozId);
  virtual int32_t MsgHandler(talvor::ozn::messaging::GenericUnifiedMsg& unified, const std::string& vozId,
                             rpc::CallObserver<talvor::ozn::VoidMsg>* observer);
  virtual int32_t RpcMsgHandler(talvor::ozn::messaging::GenericUnifiedMsg& unified, const std::string& vozId,
                                rpc::CallObserver<talvor::ozn::messaging::GenericUnifiedMsg>* observer);
  virtual void GetRmqClientInstance();
  virtual void PutRmqClientInstance();
  virtual void CleanUpForStubs();

  void Open();
  void OpenCustom();
  void ConnectMpaStateTrans();
  void ConnectMpaStateTrans_Custom();
  void StartWaitMpaTimer(uint64_t microseconds);  // bus lock held
  void WaitMpaTimeout();
  void MpaClientRxCallback(rmqClientMessage* message);
  int32_t SendMsg(rmqClientMessage* message);
  int32_t SendMsg(rmqClientMessage* message, const std::string& vozId);
  bool CanSendViaTnProxy();
  void DisconnectMpa();
  void MarkMpaDisconnected();
  void HandleClose();
  void Close();
  void setstate(State state);

  uint32_t GetNewAppInitSequenceNumber();
  uint32_t GetCurrentAppInitSequence() const;
  bool IsAppInitSequenceCurrent(uint32_t seq) const;
  // The next four and HandleAppInitSuccess: proxy lock held by the caller.
  void WaitForAppInitHandshakeCompletion(uint32_t seq);
  void StartWaitAppInitTimer(uint64_t microseconds, uint32_t seq);
  void RetryAppInitHandshake();
  void StartWaitTnProxyTimer(uint64_t microseconds);
  void WaitAppInitTimeout(uint32_t seq);
  void WaitTnProxyTimeout();
  bool CompleteAppInitHanshake(uint32_t seq);
  void HandleAppInitSuccess();
  bool AppInitDone() const;

  void MarkTnProxyConnected();
  void MarkTnProxyAsDisconnected(rpc::CloseReason reason);
  void HandleTnProxyConnected();
  void HandleTnProxyDisconnected();
  bool isConnectedToTnProxy() const;
  bool isOznRpcEnabled() const;
  void setTnProxyClient(const boost::shared_ptr<TnProxyClientCommon>& client) { tnProxyClient_ = client; }
  const boost::shared_ptr<TnProxyClientCommon>& tnProxyClient() const { return tnProxyClient_; }
  bool GetMpVersion(int32_t& major, int32_t& minor) const;
  static bool ackRequiredForApp(const std::string& appType);

  const std::string& appType() const { return appType_; }
  int32_t cookie() const;
  int32_t state() const;
  bool acknowledged() const;
  AsioOznProvider& provider() { return provider_; }

 protected:
  // Tests stand in their own bus client.
  void SetRmqClient(const boost::intrusive_ptr<RmqClientInterface>& client);
  // The proxy lock, for subclasses that run AppInitHandshake under it.
  boost::shared_mutex& proxyLock() { return proxyLock_; }
  // Under the proxy lock.
  void ClearAppInitCompleted();

 private:
  typedef std::weak_ptr<MpaClient> Weak;
  struct Registry;
  static Registry& registry();
  static uint64_t ReconnectWaitTime(const std::string& appType);
  static uint64_t ConnectMpaInterval(const std::string& appType);

  // Drops and cancels a pending timer.
  static void CancelTimer(boost::shared_ptr<Timer>& timer);
  boost::shared_ptr<Timer> Schedule(uint64_t microseconds, std::function<void(MpaClient&)> fn);
  void DeliverToDaemon(rmqClientMessage* message);
  void HandleCloseMessage(rmqClientMessage* message);
  boost::intrusive_ptr<RmqClientInterface> busClient() const;

  AsioOznProvider& provider_;
  const MpaRxCallback callback_;
  const std::string appType_;
  const std::string appId_;
  const int32_t clientType_;
  const uint16_t port_;

  // Opened by OpenCustom: reconnects go to `port_`.
  std::atomic<bool> custom_{false};
  boost::intrusive_ptr<RmqClientInterface> rmqClient_;
  State state_ = Disconnected;
  int32_t cookie_ = 0;
  bool acknowledged_ = false;
  boost::shared_ptr<Timer> reconnectTimer_;

  boost::shared_ptr<Timer> proxyRetryTimer_;
  boost::shared_ptr<Timer> appInitTimer_;
  bool tnproxyConnected_ = false;
  // Read under the bus lock too, where the proxy lock may not be taken.
  std::atomic<bool> rpcMode_{false};
  bool appInitCompleted_ = false;
  std::atomic<uint32_t> app_init_seq_num_{0};
  boost::shared_ptr<TnProxyClientCommon> tnProxyClient_;

  std::mutex connectLock_;
  mutable boost::shared_mutex busLock_;
  mutable boost::shared_mutex proxyLock_;

  metrics::Metric<metrics::UnitCounterT<uint64_t>> established_;
  metrics::Metric<metrics::UnitCounterT<uint64_t>> received_;
  metrics::Metric<metrics::UnitCounterT<uint64_t>> sent_;
};

// Trace-level lines of up to 16 bytes each: a 48-character hex column and
// the bytes, unprintable ones as ".".
void LogHexDump(const char* label, const uint8_t* data, uint64_t length);
// The lines LogHexDump writes, for its callers' tests.
std::vector<std::pair<std::string, std::string>> HexDumpLines(const uint8_t* data, uint64_t length);

}  // namespace ozn
