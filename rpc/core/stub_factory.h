// Typed stubs on demand. A creation request opens one client channel for a
// service on an endpoint, retried by a retry policy and bounded by an optional
// time-out, and hands the stub (or nothing) to the caller's callback exactly
// once, always posted on the factory's dispatcher, never inline.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/core/context.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/provider.h"
#include "rpc/core/status.h"
#include "rpc/net/endpoint.h"

namespace ozn::rpc {

enum class StubCreationStatus : int { CREATED = 0, FAILED = 1 };
const char* StubCreationStatusToCStr(StubCreationStatus status);

// Where the factory gets the RPC connection for an endpoint (an address, an
// endpoint id or "service://<name>"): the process's RPC transport.
typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Connection>&)>
    connection_handler;
typedef boost::function<void(const net::Endpoint&, const connection_handler&)> connection_source;

class StubFactory {
 public:
  template <class Stub>
  using callback = boost::function<void(const boost::optional<Stub>&, StubCreationStatus)>;
  typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Channel>&)>
      channel_handler;

  StubFactory(connection_source transport, ChannelFactory& channel_factory, Dispatcher& dispatcher,
              TimerFactory& timer_factory)
      : core_(boost::make_shared<Core>(std::move(transport), channel_factory, dispatcher, timer_factory)) {}

  // Over the provider's RPC transport and channel factory.
  StubFactory(OznRpcProvider& provider, Dispatcher& dispatcher, TimerFactory& timer_factory);

  // One attempt, no time-out.
  template <class Stub>
  void create(const std::string& client, const std::string& endpoint, const callback<Stub>& cb);

  // Finds the service by name wherever it is registered, retrying by
  // `policy`; `timeout_ms` of 0 or less waits for ever.
  template <class Service>
  void try_create(const std::string& client, const callback<typename Service::Stub>& cb,
                  const RetryPolicy& policy, int64_t timeout_ms);

  template <class Stub>
  class StubCreator;

  // Obtains an open client channel for one service on an endpoint: asks the
  // transport for a connection, checks that it can carry a stream with the
  // wanted window, then makes and opens the channel. Lives until the
  // transport's answer was handled.
  class ChannelCreator : public boost::enable_shared_from_this<ChannelCreator> {
   public:
    ChannelCreator(ChannelFactory& factory, const net::Endpoint& endpoint, const std::string& service,
                   uint64_t window, const channel_handler& callback)
        : factory_(factory), endpoint_(endpoint), service_(service), window_(window), callback_(callback) {}

    void Create(const connection_source& transport);
    // A connection error reaches the callback unchanged; a connection that
    // refuses the window gives EOPNOTSUPP; the rest is the channel's open.
    void ConnectHandler(const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection);

   private:
    ChannelFactory& factory_;
    const net::Endpoint endpoint_;
    const std::string service_;
    const uint64_t window_;
    const channel_handler callback_;
  };

  Dispatcher& dispatcher() { return core_->dispatcher; }

  // Creators waiting for a retry are kept here, not by their own timers, so
  // that unlimited retries end with the factory instead of leaking.
  ~StubFactory();

 private:
  template <class Stub>
  friend class StubCreator;

  // What a creator needs of its factory. Creators hold it, since a request
  // in flight may be answered after the factory is gone (a caller that gave
  // up waiting); after that a creator makes no further attempt.
  struct Core {
    Core(connection_source t, ChannelFactory& c, Dispatcher& d, TimerFactory& f)
        : transport(std::move(t)), channel_factory(c), dispatcher(d), timers(f) {}

    // Asks the transport for a connection and opens a client channel for
    // `service` on it; `handler` gets the open result, never inline.
    void RequestChannel(const std::string& endpoint, const std::string& service, uint64_t window,
                        const channel_handler& handler);
    // False once the factory is gone: the creator is not kept for a retry.
    bool Keep(const boost::shared_ptr<void>& creator);
    void Forget(const boost::shared_ptr<void>& creator);

    const connection_source transport;
    ChannelFactory& channel_factory;
    Dispatcher& dispatcher;
    TimerFactory& timers;
    std::mutex pending_mutex;
    bool open = true;
    std::set<boost::shared_ptr<void>> pending;
  };

  const boost::shared_ptr<Core> core_;
};

namespace stub_detail {
std::string CreatorTag(const std::string& service, const std::string& endpoint, const std::string& client);
}  // namespace stub_detail

template <class Stub>
class StubFactory::StubCreator : public boost::enable_shared_from_this<StubFactory::StubCreator<Stub>> {
 public:
  StubCreator(StubFactory& factory, const std::string& client,
              const std::string& endpoint, const ClientContext& context, const RetryPolicy& policy,
              int64_t timeout_ms, uint64_t window)
      : core_(factory.core_),
        timer_factory_(core_->timers),
        tag_(stub_detail::CreatorTag(Stub::kServiceName, endpoint, client)),
        client_(client),
        endpoint_(endpoint),
        context_(context),
        policy_(policy),
        timeout_ms_(timeout_ms),
        window_(window) {}

  ~StubCreator() {
    try {
      boost::shared_ptr<Channel> channel;
      std::lock_guard<std::mutex> lock(mutex_);
      channel.swap(channel_);
    } catch (...) {
      AbortOnException("~StubCreator");
    }
  }

  void Create(const callback<Stub>& cb) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Initiating stub creation", tag_.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = cb;
    ScheduleTimeoutTimer();
    DoRequestChannel();
  }

 private:
  typedef boost::weak_ptr<StubCreator> weak;

  void ScheduleTimeoutTimer() {
    if (timeout_ms_ <= 0) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Stub creation timeout is infinite", tag_.c_str());
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Scheduling stub creation timeout of %li ms", tag_.c_str(),
                            static_cast<long>(timeout_ms_));
    weak self = this->shared_from_this();
    std::string tag = tag_;
    timeout_timer_ = timer_factory_.Schedule(std::chrono::milliseconds(timeout_ms_), [self, tag] {
      if (auto creator = self.lock()) {
        creator->TimeoutReached();
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring timeout callback - already destroyed", tag.c_str());
      }
    });
  }

  // Caller holds the lock.
  void DoRequestChannel() {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Requesting new channel", tag_.c_str());
    boost::shared_ptr<StubCreator> self = this->shared_from_this();
    core_->RequestChannel(endpoint_, Stub::kFullServiceName, window_,
                            [self](const boost::system::error_code& error,
                                   const boost::shared_ptr<Channel>& channel) { self->OnChannel(error, channel); });
  }

  void OnChannel(const boost::system::error_code& error, const boost::shared_ptr<Channel>& channel) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Got channel callback with status %i-%s", tag_.c_str(), error.value(),
                            error.message().c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = true;
    if (!error && channel) {
      channel_ = channel;
      timeout_timer_.reset();
    }
    if (timed_out_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring channel callback - already timed out", tag_.c_str());
      return;
    }
    if (!error && channel) {
      boost::shared_ptr<Channel> taken;
      taken.swap(channel_);
      PostCallback(Stub(client_, endpoint_, context_, taken), StubCreationStatus::CREATED);
      return;
    }
    done_ = false;
    if (RequestRetry()) return;
    done_ = true;
    PostCallback(boost::none, StubCreationStatus::FAILED);
  }

  // Caller holds the lock. True when a further attempt is scheduled.
  bool RequestRetry() {
    int64_t delay = policy_.NextDelay();
    if (delay < 0) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Maximum number of attempts reached", tag_.c_str());
      return false;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Scheduling channel request in %li ms", tag_.c_str(), static_cast<long>(delay));
    boost::shared_ptr<StubCreator> self = this->shared_from_this();
    if (!core_->Keep(self)) return false;
    weak waiting = self;
    retry_timer_ = timer_factory_.Schedule(std::chrono::milliseconds(delay), [waiting] {
      boost::shared_ptr<StubCreator> creator = waiting.lock();
      if (!creator) return;
      creator->core_->Forget(creator);
      std::lock_guard<std::mutex> lock(creator->mutex_);
      creator->DoRequestChannel();
    });
    return true;
  }

  void TimeoutReached() {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Timeout reached (%li ms)", tag_.c_str(), static_cast<long>(timeout_ms_));
    std::lock_guard<std::mutex> lock(mutex_);
    timed_out_ = true;
    if (done_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring timeout callback - already done", tag_.c_str());
      return;
    }
    PostCallback(boost::none, StubCreationStatus::FAILED);
  }

  // Caller holds the lock; the callback runs on the dispatcher after it.
  void PostCallback(const boost::optional<Stub>& stub, StubCreationStatus status) {
    if (status == StubCreationStatus::CREATED) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Successfully created stub", tag_.c_str());
    } else {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Failed to create stub in time", tag_.c_str());
    }
    callback<Stub> cb;
    cb.swap(callback_);
    if (cb) core_->dispatcher.Post([cb, stub, status] { cb(stub, status); });
  }

  const boost::shared_ptr<Core> core_;
  TimerFactory& timer_factory_;
  std::mutex mutex_;
  const std::string tag_;
  const std::string client_;
  const std::string endpoint_;
  const ClientContext context_;
  RetryPolicy policy_;
  const int64_t timeout_ms_;
  callback<Stub> callback_;
  bool timed_out_ = false;
  boost::shared_ptr<Timer> retry_timer_;
  boost::shared_ptr<Timer> timeout_timer_;
  bool done_ = false;
  boost::shared_ptr<Channel> channel_;
  const uint64_t window_;
};

template <class Stub>
void StubFactory::create(const std::string& client, const std::string& endpoint, const callback<Stub>& cb) {
  RetryPolicy once(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0);
  auto creator = boost::make_shared<StubCreator<Stub>>(*this, client, endpoint, ClientContext(), once, -1, 0);
  creator->Create(cb);
}

template <class Service>
void StubFactory::try_create(const std::string& client, const callback<typename Service::Stub>& cb,
                             const RetryPolicy& policy, int64_t timeout_ms) {
  using Stub = typename Service::Stub;
  auto creator = boost::make_shared<StubCreator<Stub>>(
      *this, client, std::string("service://") + Stub::kFullServiceName, ClientContext(), policy, timeout_ms, 0);
  creator->Create(cb);
}

}  // namespace ozn::rpc
