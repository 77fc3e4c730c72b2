// Supervision threads that check at a fixed interval how long ago the last
// sign of life came, and call back once that reaches the expiry. The
// thread holds only the shared record below, never the monitor, so a
// monitor destroyed while its callback still blocks (an engine post may
// wait minutes) leaves nothing dangling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "mpa/busclient/mpa_exception.h"

namespace OznMpa {

class MonitorException : public MpaException {
 public:
  using MpaException::MpaException;
};

inline constexpr unsigned kDefaultMonitorIntervalSeconds = 60;
inline constexpr unsigned kMonitorStartWaitSeconds = 3;

class Monitor {
 public:
  enum : uint32_t { INIT = 0, RDY = 1 };

  // An interval of 0 becomes 60 seconds; expiry is interval times misses.
  Monitor(unsigned intervalSeconds, std::function<void()> callback, unsigned stopTimeoutSeconds,
          unsigned initialDelaySeconds, unsigned misses);
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the thread and waits until it checks; MonitorException when it
  // does not within a 3-second wait.
  void Start();
  void Touch();
  virtual bool Stop(std::chrono::seconds timeout) = 0;

  std::chrono::seconds GetInterval() const { return shared_->interval; }
  std::chrono::seconds GetExpiry() const { return shared_->expiry; }

 protected:
  // What the thread and the monitor share.
  struct Shared {
    std::chrono::seconds expiry;
    std::chrono::seconds interval;
    std::function<void()> callback;
    std::chrono::seconds initialDelay;
    std::recursive_mutex timeLock;
    std::time_t lastHeartbeat = 0;
    std::mutex stateLock;
    std::condition_variable startCondition;
    std::condition_variable wake;
    uint32_t state = INIT;
    bool interrupted = false;
    bool ended = false;

    // Sleeps `length` unless interrupted; false when interrupted.
    bool Sleep(std::chrono::seconds length);
    std::time_t LastHeartbeat();
  };

  // The thread's body, holding only `shared`.
  virtual std::function<void()> Body(std::shared_ptr<Shared> shared) = 0;
  // Interrupts the thread; true when it ended within `timeout` (joined).
  bool InterruptAndJoin(std::chrono::seconds timeout);

  std::thread thread_;
  std::shared_ptr<Shared> shared_;
  std::chrono::seconds stopTimeout_;
};

class HeartBeatMonitor : public Monitor {
 public:
  // Already checking when constructed, or MonitorException.
  HeartBeatMonitor(unsigned intervalSeconds, std::function<void()> callback, unsigned stopTimeoutSeconds,
                   unsigned initialDelaySeconds, unsigned misses);
  ~HeartBeatMonitor() override;
  bool Stop(std::chrono::seconds timeout) override;

 protected:
  std::function<void()> Body(std::shared_ptr<Shared> shared) override;
};

}  // namespace OznMpa
