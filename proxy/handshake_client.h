// Keeps the proxy attached to its transport node's master controller: on
// each controller connection-up it gets a handshake stub through the
// controller's endpoint id, exchanges versions, follows the GetMaster stream
// and either records the session as connected (and tells its listeners) or
// moves the upstream connection to the master it was told of.
//
// Entered from the upstream connection, the stub factory, the call
// observers and its retry timer, on any dispatcher thread: one recursive
// mutex makes the entries run one at a time (listeners may call back in).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/timer.h"
#include "rpc/core/stub_factory.h"
#include "rpc/net/endpoint.h"
#include "talvor/ozn/handshake/version_mastership_handshake.rpc.pb.h"

namespace ozn::rpc {
class OznRpcProvider;
}
namespace ozn::mpa {
class UAconnection;
}

namespace ozn::OznProxy {

class ConfigManager;

class VersionMastershipHandshakeClient : public std::enable_shared_from_this<VersionMastershipHandshakeClient> {
 public:
  using Stub = talvor::ozn::handshake::VersionMastershipHandshake::Stub;
  using MastershipCallback = std::function<void(const std::string&)>;
  using ResetCallback = std::function<void()>;

  static constexpr int kStubRetries = 300;

  VersionMastershipHandshakeClient(rpc::OznRpcProvider& rpc, TimerFactory& timers,
                                   std::shared_ptr<mpa::UAconnection> upstream, std::shared_ptr<ConfigManager> config,
                                   const std::string& clientId, const std::string& transportNode,
                                   ResetCallback connectionDown);

  void RegisterConnectionCallbacks();
  void AddMastershipUpdateCallback(MastershipCallback callback);
  void AddResetCallback(ResetCallback callback);
  void Restart();

  void OnConnectionUp(const std::string& uuid, const net::Endpoint& endpoint, unsigned id);
  void OnConnectionDown(const std::string& uuid, const net::Endpoint& endpoint, unsigned id);
  void SetTnUuid(const std::string& uuid);
  void GetStub();

  static void StubWrapperFunc(const std::weak_ptr<VersionMastershipHandshakeClient>& weak, const std::string& uuid,
                              unsigned id, const boost::optional<Stub>& stub, rpc::StubCreationStatus status);

 private:
  class VersionObserver;
  class MastershipObserver;
  using Lock = std::lock_guard<std::recursive_mutex>;

  void HandleStubResult(const std::string& uuid, unsigned id, const boost::optional<Stub>& stub,
                        rpc::StubCreationStatus status);
  void SetSessionState(const std::string& uuid, int state);
  void Reset();
  void MoveToNextController();
  void SendVersionExchange();
  void SendMastershipQuery();
  void OnVersionResponse();
  void OnMasterResponse(const talvor::ozn::handshake::MastershipResponseMsg& response);
  void OnCallStatus(const rpc::Status& status);
  rpc::ClientContext Context() const;

  rpc::OznRpcProvider& rpc_;
  TimerFactory& timers_;
  boost::shared_ptr<Timer> retryTimer_;
  int stubRetriesLeft_ = kStubRetries;
  boost::optional<Stub> stub_;
  std::shared_ptr<mpa::UAconnection> upstream_;
  std::shared_ptr<ConfigManager> config_;
  std::string currentVur_;
  net::Endpoint currentEndpoint_;
  std::string clientId_;
  std::string transportNode_;
  unsigned connectionId_ = 0;
  std::vector<MastershipCallback> mastershipCallbacks_;
  std::vector<ResetCallback> resetCallbacks_;
  ResetCallback connectionDown_;
  std::recursive_mutex mutex_;
};

// The UUID text as the store's and the handshake's UuidMsg: all zero for
// what is no UUID.
talvor::ozn::UuidMsg UuidMsgOf(const std::string& text);
std::string UuidText(const talvor::ozn::UuidMsg& uuid);

}  // namespace ozn::OznProxy
