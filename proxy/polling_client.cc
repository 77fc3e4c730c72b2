/*
 * Judges a local daemon by the age of its last good answer. Each connect asks for a stub through
 * RequestStub, whose answer arrives in StubResult and permits a request; the repeated timer sends
 * one through SendRequest when permitted, and RequestDone renews the permit and, on success, the
 * time that the next tick measures. The callbacks made here hold weak references, so a client that
 * has gone is not called.
 */
#include "proxy/polling_client.h"

#include "proxy/proxy_log.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy {

PollingClient::PollingClient(std::string endpoint, AsioOznProvider& provider, PollSettings settings,
                             bool watchFailures)
    : endpoint_(std::move(endpoint)),
      rpc_(provider.rpc()),
      settings_(std::move(settings)),
      watchFailures_(watchFailures),
      timers_(provider.timers()) {}

// By now no shared owner is left, so a callback that still fires finds its weak reference expired
// and does nothing.
PollingClient::~PollingClient() { Stop(); }

void PollingClient::Stop() {
  Lock lock(mutex_);
  keeper_.reset();
  if (pollTimer_) pollTimer_->Cancel();
  if (stubRetryTimer_) stubRetryTimer_->Cancel();
  pollTimer_.reset();
  stubRetryTimer_.reset();
}

// The object must already be owned by a shared_ptr: otherwise the weak reference is empty and no
// tick ever does anything. Without an endpoint no connection is made, but the polling still runs.
void PollingClient::Start() {
  Lock lock(mutex_);
  std::weak_ptr<PollingClient> weak = weak_from_this();
  if (!endpoint_.empty()) Connect();
  if (settings_.upFromStart) lastResponse_ = std::chrono::steady_clock::now();
  pollTimer_ = timers_.ScheduleRepeated(
      kTick,
      [weak] {
        if (auto self = weak.lock()) self->PollTimerCB();
      },
      TimerOptions());
}

void PollingClient::Connect() {
  std::weak_ptr<PollingClient> weak = weak_from_this();
  auto builder = rpc_.NewConnectionKeeperBuilder(net::Endpoint(endpoint_));
  builder
      .setRetryPolicy(RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                                  RetryPolicy::kUnlimitedAttempts))
      .setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::Reconnect, RetryPolicy()))
      .setConnectCallback([weak](const rpc::ConnectionInfo& info) {
        if (auto self = weak.lock()) self->OnRpcConnect(info);
      })
      .setCloseCallback([weak](const net::Endpoint&, rpc::CloseReason) {
        if (auto self = weak.lock()) self->OnRpcClose();
      });
  // A failed dial is then handled like a close: the stub is dropped.
  if (watchFailures_) {
    builder.setFailureCallback([weak](rpc::ConnectionKeeper::FailureReason) {
      if (auto self = weak.lock()) self->OnRpcClose();
    });
  }
  keeper_ = builder.build();
  if (!settings_.connecting.empty()) {
    PRX_LOG(OZN_DEBUG).put("%s%s", settings_.connecting.c_str(), endpoint_.c_str());
  }
  keeper_->Connect();
}

void PollingClient::OnRpcConnect(const rpc::ConnectionInfo& info) {
  RequestStub();
  PRX_LOG(OZN_DEBUG).put("%s%s", settings_.connected.c_str(), info.to_string().c_str());
}

void PollingClient::OnRpcClose() {
  PRX_LOG(OZN_DEBUG).put("%s", settings_.closed.c_str());
  ResetStub();
}

void PollingClient::StubResult(bool created) {
  Lock lock(mutex_);
  if (!created) {
    const int64_t delay = stubRetryPolicy_.NextDelay();
    OZN_LIB_LOG(log_level, settings_.stubFailedLevel)
        .subcomp(kLogSubcomp)
        .put("%s%s", settings_.stubFailed.c_str(), endpoint_.c_str());
    std::weak_ptr<PollingClient> weak = weak_from_this();
    stubRetryTimer_ = timers_.Schedule(std::chrono::milliseconds(delay), [weak] {
      if (auto self = weak.lock()) self->RequestStub();
    });
    return;
  }
  // A new stub renews the permit too, so a request that never completed on the old one cannot
  // block the polling.
  requestAllowed_ = true;
}

void PollingClient::MarkDown() {
  uint32_t up = AGENT_UP;
  status_.compare_exchange_strong(up, AGENT_DOWN);
  PRX_LOG(OZN_DEBUG).put("%s", settings_.down.c_str());
}

void PollingClient::PollTimerCB() {
  Lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  PRX_LOG(OZN_DEBUG).put("%s", settings_.tick.c_str());
  // With a success at 2 s, the ticks at 5, 10 and 15 s keep the daemon up; the one at 20 s, 18 s
  // after it, marks it down.
  if (now - lastResponse_ <= kUpWindow) {
    PRX_LOG(OZN_DEBUG).put("%s", settings_.up.c_str());
    uint32_t down = AGENT_DOWN;
    status_.compare_exchange_strong(down, AGENT_UP);
  } else {
    MarkDown();
  }
  if (!requestAllowed_) return;
  // Cleared before the send, so that a completion running inside SendRequest is not overwritten
  // afterwards.
  requestAllowed_ = false;
  if (!SendRequest()) {
    // No completion follows a request that was not sent, so the permit is given back here, or
    // polling would end for good.
    requestAllowed_ = true;
    MarkDown();
  }
}

void PollingClient::RequestDone(const rpc::Status& status) {
  Lock lock(mutex_);
  requestAllowed_ = true;
  // A failure leaves the time alone: the daemon goes down only when the window runs out.
  if (status.ok()) {
    lastResponse_ = std::chrono::steady_clock::now();
    return;
  }
  OZN_LIB_LOG(log_level, settings_.requestFailedLevel)
      .subcomp(kLogSubcomp)
      .put("%s%s", settings_.requestFailed.c_str(), status.ToString().c_str());
}

}  // namespace ozn::OznProxy
