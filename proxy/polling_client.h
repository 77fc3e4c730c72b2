// What the node proxy's watchers of local daemons share: a kept connection
// to the daemon, a stub asked for after each connect (retried with
// back-off until one comes), one request every 5 s with at most one
// outstanding, and the daemon counted UP while a request succeeded within
// the last 15 s. The watcher says what the stub is and what it asks; one
// without an endpoint asks through a client of its own.
//
// The keeper, the stub factory, the timers and the completions call in on
// any dispatcher thread: one mutex serialises them. The status is read
// without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "common/logging/logger.h"
#include "proxy/proxy_log.h"
#include "rpc/binding/call_observer.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"

namespace ozn {
class AsioOznProvider;
}
namespace ozn::rpc {
class OznRpcProvider;
}

namespace ozn::OznProxy {

enum AgentStatus : uint32_t { AGENT_INVALID = 0, AGENT_UP = 1, AGENT_DOWN = 2 };

// The watcher's log texts, whole, and how it counts.
struct PollSettings {
  std::string connecting;
  std::string tick;
  std::string up;
  std::string down;
  std::string connected;   // the connection follows
  std::string stubFailed;  // the endpoint follows
  LibraryLogLevel stubFailedLevel = OZN_DEBUG;
  std::string requestFailed;  // the status follows
  LibraryLogLevel requestFailedLevel = OZN_WARNING;
  std::string closed;
  // False: DOWN until a first request succeeded, not UP for the first 15 s.
  bool upFromStart = true;
};

// The observer of one call whose answer the completion needs: keeps the
// last response, hands it over with the status and deletes itself.
template <class Msg>
class KeptResponseObserver : public rpc::CallObserver<Msg> {
 public:
  using Done = std::function<void(const Msg&, const rpc::Status&)>;
  // `received` is logged at each response.
  KeptResponseObserver(const char* received, Done done) : received_(received), done_(std::move(done)) {}
  void Next(const Msg& response) override {
    PRX_LOG(OZN_DEBUG).put("%s", received_);
    response_ = response;
  }
  void CallStatus(const rpc::Status& status) override {
    done_(response_, status);
    delete this;
  }

 private:
  const char* const received_;
  Msg response_;
  Done done_;
};

class PollingClient : public std::enable_shared_from_this<PollingClient> {
 public:
  static constexpr std::chrono::seconds kTick{5};
  static constexpr std::chrono::seconds kUpWindow{15};

  virtual ~PollingClient();
  PollingClient(const PollingClient&) = delete;
  PollingClient& operator=(const PollingClient&) = delete;

  void Start();
  // Drops the stub, the connection and both timers.
  void Stop();
  uint32_t status() const { return status_.load(); }

  void OnRpcConnect(const rpc::ConnectionInfo& info);
  void OnRpcClose();
  void PollTimerCB();

 protected:
  using Lock = std::lock_guard<std::recursive_mutex>;

  PollingClient(std::string endpoint, AsioOznProvider& provider, PollSettings settings, bool watchFailures);

  // The watcher's part; each takes the mutex itself when it needs it.
  // Asks the stub factory; its answer goes to StubResult.
  virtual void RequestStub() {}
  // Sends one request, whose completion calls RequestDone; false without a stub.
  virtual bool SendRequest() = 0;
  virtual void ResetStub() {}

  // After the stub factory answered (the watcher kept the stub first).
  void StubResult(bool created);
  void RequestDone(const rpc::Status& status);

  template <class Self>
  std::weak_ptr<Self> WeakSelf() {
    return std::static_pointer_cast<Self>(shared_from_this());
  }

  const std::string endpoint_;
  rpc::OznRpcProvider& rpc_;
  std::recursive_mutex mutex_;

 private:
  void Connect();
  void MarkDown();

  const PollSettings settings_;
  const bool watchFailures_;
  std::atomic<uint32_t> status_{AGENT_DOWN};
  boost::optional<rpc::ConnectionKeeper> keeper_;
  TimerFactory& timers_;
  boost::shared_ptr<Timer> stubRetryTimer_;
  RetryPolicy stubRetryPolicy_{std::chrono::milliseconds(5000)};
  bool requestAllowed_ = true;
  std::chrono::steady_clock::time_point lastResponse_;
  boost::shared_ptr<Timer> pollTimer_;
};

}  // namespace ozn::OznProxy
