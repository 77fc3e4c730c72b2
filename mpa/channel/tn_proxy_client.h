// The process's one client of the node proxy. It keeps two local RPC
// connections: the information connection (appliance-proxy information:
// the transport node's UUID, the product version and the managers'
// appliance proxies, "VOZ"s, each with a master flag) and the forwarding
// connection, a gateway client whose streams the node proxy relays to the
// managers. Parts of the library register callbacks under a client name and
// hear of the forwarding connection coming up or going down and of a new
// appliance-proxy list.
//
//   tn_proxy_client.cc             instance, life, registration, getters
//   tn_proxy_client_info.cc        information connection, stub, subscription
//   tn_proxy_client_forwarding.cc  forwarding connection, notifications
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/messaging/applproxyinfo.rpc.pb.h"

#define TNPROXY_LOG(level) OZN_LOG(::ozn::level).subcomp("tnproxy-client")

namespace ozn {

class TnProxyClientCommon : public boost::enable_shared_from_this<TnProxyClientCommon> {
 public:
  typedef talvor::ozn::messaging::ApplProxyInfoService::Stub InfoStub;
  typedef std::function<void()> Callback;
  typedef std::function<void(rpc::CloseReason)> DownCallback;
  typedef std::map<std::string, bool> VozMap;

  static constexpr const char* kForwardingEndpoint = "tcp://127.0.0.1:4096";
  static constexpr int64_t kConnectTimeoutMs = 2000;
  static constexpr int32_t kStubFailureBudget = 100;
  static constexpr int64_t kStubRetryMs = 1000;
  static constexpr int64_t kReconnectWaitMs = 5000;

  // The first call makes the instance; later calls change nothing. The
  // forwarding endpoint is the node proxy's unless a caller (a test) says
  // otherwise.
  static void init(const std::string& name, const std::string& endpoint,
                   const std::string& forwardingEndpoint = kForwardingEndpoint);
  static boost::shared_ptr<TnProxyClientCommon> getInstance();
  static void uninit();

  TnProxyClientCommon(const std::string& name, const std::string& endpoint, const std::string& forwardingEndpoint);
  ~TnProxyClientCommon();
  TnProxyClientCommon(const TnProxyClientCommon&) = delete;
  TnProxyClientCommon& operator=(const TnProxyClientCommon&) = delete;

  void Start();
  void Stop();

  void SetTnProxyConnectionUp(const std::string& name, const Callback& fn);
  void SetUpdateStubs(const std::string& name, const Callback& fn);
  void SetTnProxyConnectionDown(const std::string& name, const DownCallback& fn);
  void removeClientCallbacks(const std::string& name);

  bool isConnectedForForwarding() const;
  bool stubCreationEnabled() const;
  std::string getTnUuidStr() const;
  VozMap getVozUuidMasterMap() const;
  std::string getMasterVozUuid() const;
  // A copy: the information connection's thread replaces it at any time.
  talvor::ozn::ProductVersionMsg GetProductVersion() const;
  AsioOznProvider& GetFwdProvider() { return fwdProvider_; }
  static RetryPolicy CreateRetryPolicy();

  const std::string& forwardingEndpoint() const { return fwdEndpoint_; }

  // One response of the information service's subscription (the
  // observer's Next; the fuzz target feeds it directly).
  void TakeResponse(const talvor::ozn::messaging::ApplProxyInfoRspMsg& rsp);

 private:
  class ApplProxyInfoObserver;
  typedef boost::weak_ptr<TnProxyClientCommon> Weak;

  // The instance's deleter: a release on one of its own dispatcher threads
  // hands the destruction to another thread.
  static void Release(TnProxyClientCommon* client);
  bool RunsOnOwnThread();

  void connectAndSubscribeForVozInfo();
  void connectForForwarding();
  rpc::ConnectionParams ConnectionParamsFor(bool forwarding);
  void ReConnect();
  void GetStub();
  void StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);
  void StubCreateDone_(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);
  void CallApplProxyInfoService();
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
  void OnForwardingConnectionUp(const rpc::ConnectionInfo& info);
  void OnForwardingConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
  // Callers hold stateLock_ shared.
  void NotifyClients(bool updateStub, bool connectTnProxy);
  // False when an entry lacked its id or master flag.
  bool ReplaceVozMap(const talvor::ozn::messaging::ApplProxyInfoRspMsg& rsp);

  static boost::shared_ptr<TnProxyClientCommon> self_;
  static std::mutex selfMutex_;

  std::unordered_map<std::string, DownCallback> connectionDownCallbacks_;
  std::unordered_map<std::string, Callback> connectionUpCallbacks_;
  std::unordered_map<std::string, Callback> updateStubCallbacks_;
  AsioOznProvider provider_;
  std::unique_ptr<rpc::ConnectionManager> connectionManager_;
  const std::string endpoint_;
  const std::string clientName_;
  const std::string fwdEndpoint_;
  bool stubCreationEnabled_ = false;
  bool stopped_ = true;
  boost::optional<InfoStub> stub_;
  boost::shared_ptr<Timer> retryTimer_;
  bool connectedForForwarding_ = false;
  AsioOznProvider fwdProvider_;
  std::unique_ptr<rpc::ConnectionManager> fwdConnectionManager_;
  mutable boost::shared_mutex vozMapLock_;
  VozMap vozUuidMasterMap_;
  // Guards the transport node's UUID and the product version, written on
  // the information connection's thread and read by the library's threads.
  mutable std::mutex identityLock_;
  std::string tnUuidStr_;
  talvor::ozn::ProductVersionMsg productVersion_;
  mutable boost::shared_mutex callbackLock_;
  mutable boost::shared_mutex stateLock_;
  // Only the information connection's thread changes it.
  int32_t stubFailuresLeft_ = kStubFailureBudget;
};

// The first hub, in text order, marked master; empty when none is.
std::string MasterOf(const std::map<std::string, bool>& hubs);

// The canonical text of a UuidMsg: `left` then `right`, most significant
// byte first.
std::string UuidMsgText(const talvor::ozn::UuidMsg& uuid);

}  // namespace ozn
