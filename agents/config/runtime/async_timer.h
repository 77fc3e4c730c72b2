// One-shot timer on the process-wide io service that calls a member function
// of its owner. The timer keeps its owner alive and a pending wait keeps the
// timer alive, so an owner may drop its timer while a wait is pending; a wait
// that completes after Cancel, or while the owner is being destroyed, is
// ignored. A periodic timer is one whose callback starts it again.
//
// Start and Cancel may be called from the owner's threads while the callback
// runs on an io thread: the asio timer is touched only under the timer's own
// mutex, and the flags are atomic.
#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

template <class T>
class AsyncTimer : public boost::enable_shared_from_this<AsyncTimer<T>> {
 public:
  using Callback = void (T::*)();

  AsyncTimer(boost::asio::io_service& io, Callback callback, T* owner)
      : timer_(io), callback_(callback), owner_(owner) {
    CFGAGENT_LOG(LEVEL_DEBUG, "AsyncTimer construct, timerObj is %1, pObj is %2", static_cast<const void*>(owner),
                 static_cast<const void*>(this));
  }
  AsyncTimer(const AsyncTimer&) = delete;
  AsyncTimer& operator=(const AsyncTimer&) = delete;
  ~AsyncTimer() {
    Cancel();
    CFGAGENT_LOG(LEVEL_DEBUG, "AsyncTimer destruct, timerObj is %1, pObj is %2",
                 static_cast<const void*>(owner_.get()), static_cast<const void*>(this));
  }

  void Start(uint64_t intervalMicros) {
    cancelled_ = false;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      timer_.expires_after(Interval(intervalMicros));
      timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        self->TimerCallback(ec);
      });
    } catch (const boost::system::system_error& e) {
      CFGAGENT_LOG(LEVEL_ERROR, "async_wait failed, interval %1 us, error : %2", intervalMicros, e.what())
          .tag("errorCode:LCP00113");
    }
  }

  void Cancel() {
    cancelled_ = true;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      timer_.cancel();
      CFGAGENT_LOG(LEVEL_DEBUG, "Timer cancelled");
    } catch (const boost::system::system_error& e) {
      CFGAGENT_LOG(LEVEL_ERROR, "cancel timer failed : %1", e.what()).tag("errorCode:LCP00114");
    }
  }

  void TimerCallback(const boost::system::error_code& ec) {
    if (cancelled_ || destroying_) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Ignoring timer callback triggered for cancelled timer");
      return;
    }
    if (ec) {
      CFGAGENT_LOG(LEVEL_ERROR, "timer callback failed, Error code : %1, %2", ec.message(), ec.category().name())
          .tag("errorCode:LCP00113");
      return;
    }
    ((*owner_).*callback_)();
  }

  // Set by an owner that is going away: a wait that completes now is ignored.
  void SetDestroying() { destroying_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  // Intervals beyond the clock's range end at its largest time.
  static std::chrono::steady_clock::duration Interval(uint64_t micros) {
    using D = std::chrono::steady_clock::duration;
    const uint64_t maxMicros =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(D::max()).count());
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto room = std::chrono::duration_cast<std::chrono::microseconds>(D::max() - now).count();
    uint64_t limit = room > 0 ? static_cast<uint64_t>(room) : 0;
    if (micros > limit) micros = limit;
    if (micros > maxMicros) micros = maxMicros;
    return std::chrono::duration_cast<D>(std::chrono::microseconds(static_cast<int64_t>(micros)));
  }

  std::mutex mutex_;
  boost::asio::steady_timer timer_;
  const Callback callback_;
  const boost::intrusive_ptr<T> owner_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> destroying_{false};
};

}  // namespace CfgAgent
