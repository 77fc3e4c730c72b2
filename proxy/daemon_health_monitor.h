// Watches one local daemon: keeps a connection to its RPC server and a
// DaemonHealth stub on it, echoes every 5 s (one echo outstanding at a
// time) and calls it UP while an echo succeeded within the last 15 s.
//
// The timers, the connection keeper, the stub factory and the echo
// completions call in on any dispatcher thread: one mutex serialises them.
// The status is read without it (by the reporting and the command socket).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
}
namespace ozn::rpc {
class OznRpcProvider;
}

namespace ozn::OznProxy {

enum AgentType : uint32_t { OPS_AGENT = 1, CFG_AGENT = 2, CFG_STORE = 3, AGENT_DAEMON = 4 };
enum AgentStatus : uint32_t { AGENT_INVALID = 0, AGENT_UP = 1, AGENT_DOWN = 2 };

const char* AgentTypeToString(uint32_t type);
const char* AgentStatusToString(uint32_t status);

class DaemonHealthMonitor : public std::enable_shared_from_this<DaemonHealthMonitor> {
 public:
  using Stub = talvor::ozn::daemon::DaemonHealth::Stub;
  using EchoCallback = std::function<void(const std::string&, const rpc::Status&)>;

  static constexpr std::chrono::seconds kTick{5};
  static constexpr std::chrono::seconds kUpWindow{15};
  static constexpr const char* kClientId = "nodeproxyd";

  // `name` is the daemon's endpoint id.
  DaemonHealthMonitor(const std::string& endpoint, uint32_t agentType, const std::string& name,
                      AsioOznProvider& provider);
  ~DaemonHealthMonitor();
  DaemonHealthMonitor(const DaemonHealthMonitor&) = delete;
  DaemonHealthMonitor& operator=(const DaemonHealthMonitor&) = delete;

  void Start();
  void OnRpcConnect(const rpc::ConnectionInfo& info);
  void OnRpcClose();
  void OnRpcFailure();
  void RequestDaemonHealthStub();
  void SetDaemonHealthStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  void OnStreamDown(rpc::CloseReason reason);
  void ResetStub();
  void DaemonHealthTimerCB();
  bool Echo(const std::string& text, const EchoCallback& done);
  void EchoCB(const std::string& reply, const rpc::Status& status);

  uint32_t status() const { return status_.load(); }
  uint32_t agentType() const { return agentType_; }

 private:
  class EchoResponseObserver;
  using Lock = std::lock_guard<std::recursive_mutex>;
  using Weak = std::weak_ptr<DaemonHealthMonitor>;

  const char* Name() const { return AgentTypeToString(agentType_); }

  const std::string endpoint_;
  const uint32_t agentType_;
  const std::string name_;
  std::atomic<uint32_t> status_{AGENT_DOWN};
  rpc::OznRpcProvider& rpc_;
  boost::optional<rpc::ConnectionKeeper> keeper_;
  TimerFactory& timers_;
  boost::shared_ptr<Timer> stubRetryTimer_;
  RetryPolicy stubRetryPolicy_{std::chrono::milliseconds(5000)};
  boost::optional<Stub> stub_;
  bool echoIdle_ = true;
  std::chrono::steady_clock::time_point lastEcho_;
  boost::shared_ptr<Timer> healthTimer_;
  std::recursive_mutex mutex_;
};

}  // namespace ozn::OznProxy
