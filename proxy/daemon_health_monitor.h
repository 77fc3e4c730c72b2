// Watches one local daemon through its DaemonHealth service: an echo every
// 5 s, UP while one succeeded within the last 15 s.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "proxy/polling_client.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn::OznProxy {

// Numbering starts at 1, so a type left at 0 matches no agent.
enum AgentType : uint32_t { OPS_AGENT = 1, CFG_AGENT = 2, CFG_STORE = 3, AGENT_DAEMON = 4 };

const char* AgentTypeToString(uint32_t type);
const char* AgentStatusToString(uint32_t status);

// Has to be owned by a shared_ptr, as its callbacks find it through weak pointers.
class DaemonHealthMonitor : public PollingClient {
 public:
  using Stub = talvor::ozn::daemon::DaemonHealth::Stub;
  using EchoCallback = std::function<void(const std::string&, const rpc::Status&)>;

  static constexpr const char* kClientId = "nodeproxyd";

  // `name` is the daemon's endpoint id.
  DaemonHealthMonitor(const std::string& endpoint, uint32_t agentType, const std::string& name,
                      AsioOznProvider& provider);
  ~DaemonHealthMonitor() override;

  void SetDaemonHealthStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  void OnStreamDown(rpc::CloseReason reason);
  // Returns false, without ever calling done, while there is no stub.
  bool Echo(const std::string& text, const EchoCallback& done);
  void EchoCB(const std::string& reply, const rpc::Status& status);

  uint32_t agentType() const { return agentType_; }

 private:
  class EchoResponseObserver;

  // The three overrides are the base's way to the stub: ask for one, use it, drop it.
  void RequestStub() override;
  bool SendRequest() override;
  void ResetStub() override;
  const char* Name() const { return AgentTypeToString(agentType_); }

  const uint32_t agentType_;
  const std::string name_;
  // Empty before the first stub and after a stream went down; set, used and reset under mutex_
  // while the monitor lives.
  boost::optional<Stub> stub_;
};

}  // namespace ozn::OznProxy
