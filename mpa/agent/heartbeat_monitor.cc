#include "mpa/agent/heartbeat_monitor.h"

#include <exception>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

std::time_t Now() { return std::time(nullptr); }

}  // namespace

Monitor::Monitor(unsigned intervalSeconds, std::function<void()> callback, unsigned stopTimeoutSeconds,
                 unsigned initialDelaySeconds, unsigned misses)
    : shared_(std::make_shared<Shared>()), stopTimeout_(stopTimeoutSeconds) {
  if (intervalSeconds == 0) {
    MPA_LOG(OZN_WARNING).put("Invalid monitor interval: %u sec. Setting interval to default: %d sec", 0u,
                             static_cast<int>(kDefaultMonitorIntervalSeconds));
    intervalSeconds = kDefaultMonitorIntervalSeconds;
  }
  shared_->interval = std::chrono::seconds(intervalSeconds);
  shared_->expiry = std::chrono::seconds(uint64_t{intervalSeconds} * misses);
  shared_->callback = std::move(callback);
  shared_->initialDelay = std::chrono::seconds(initialDelaySeconds);
  shared_->lastHeartbeat = Now();
}

Monitor::~Monitor() {
  if (thread_.joinable()) thread_.detach();
}

bool Monitor::Shared::Sleep(std::chrono::seconds length) {
  std::unique_lock<std::mutex> lock(stateLock);
  return !wake.wait_for(lock, length, [this] { return interrupted; });
}

std::time_t Monitor::Shared::LastHeartbeat() {
  std::lock_guard<std::recursive_mutex> lock(timeLock);
  return lastHeartbeat;
}

void Monitor::Start() {
  std::thread next(Body(shared_));
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(next);
  std::unique_lock<std::mutex> lock(shared_->stateLock);
  while (shared_->state != RDY) {
    if (shared_->startCondition.wait_for(lock, std::chrono::seconds(kMonitorStartWaitSeconds)) ==
            std::cv_status::timeout &&
        shared_->state != RDY) {
      // The thread ends by itself once it wakes; nothing waits for it.
      shared_->interrupted = true;
      shared_->wake.notify_all();
      thread_.detach();
      throw MonitorException("Monitor thread failed to start");
    }
    MPA_LOG(OZN_DEBUG).put("Monitor thread in RDY (state: %d)", static_cast<int>(shared_->state));
  }
}

void Monitor::Touch() {
  std::lock_guard<std::recursive_mutex> lock(shared_->timeLock);
  shared_->lastHeartbeat = Now();
}

bool Monitor::InterruptAndJoin(std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->stateLock);
  shared_->interrupted = true;
  shared_->wake.notify_all();
  if (!shared_->wake.wait_for(lock, timeout, [this] { return shared_->ended; })) return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

HeartBeatMonitor::HeartBeatMonitor(unsigned intervalSeconds, std::function<void()> callback,
                                   unsigned stopTimeoutSeconds, unsigned initialDelaySeconds, unsigned misses)
    : Monitor(intervalSeconds, std::move(callback), stopTimeoutSeconds, initialDelaySeconds, misses) {
  MPA_LOG(OZN_DEBUG).put("Starting heartbeat monitor thread");
  Start();
}

HeartBeatMonitor::~HeartBeatMonitor() {
  if (!Stop(stopTimeout_)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA122")
        .put("Heartbeat monitor thread does not terminated with %d seconds", static_cast<int>(stopTimeout_.count()));
  }
}

bool HeartBeatMonitor::Stop(std::chrono::seconds timeout) {
  MPA_LOG(OZN_DEBUG).put("Signal termination of heartbeat monitor thread");
  {
    std::lock_guard<std::mutex> lock(shared_->stateLock);
    if (shared_->state == INIT) {
      MPA_LOG(OZN_DEBUG).put("HB monitor INIT");
      shared_->interrupted = true;
      shared_->wake.notify_all();
      return true;
    }
    MPA_LOG(OZN_DEBUG).put("Interrupt HB monitor");
  }
  return InterruptAndJoin(timeout);
}

std::function<void()> HeartBeatMonitor::Body(std::shared_ptr<Shared> shared) {
  return [shared] {
    try {
      if (shared->Sleep(shared->initialDelay)) {
        MPA_LOG(OZN_DEBUG).put(
            "Heartbeat monitor thread checks for heartbeats every %d seconds and expires if no heartbeat is "
            "received for %d seconds",
            static_cast<int>(shared->interval.count()), static_cast<int>(shared->expiry.count()));
        {
          std::lock_guard<std::mutex> lock(shared->stateLock);
          shared->state = RDY;
          shared->startCondition.notify_one();
        }
        while (shared->Sleep(shared->interval)) {
          const std::time_t elapsed = Now() - shared->LastHeartbeat();
          if (elapsed < shared->expiry.count()) continue;
          MPA_LOG(OZN_ERROR).tag("errorCode:MPA110")
              .put("No heartbeat detected for %d seconds. Terminate connection", static_cast<int>(elapsed));
          shared->callback();
        }
      }
      MPA_LOG(OZN_DEBUG).put("state monitor thread is interrupted. terminating");
    } catch (const std::exception& e) {
      // Past here nothing would catch it but the end of the process.
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA122").put("Heartbeat monitor thread failed: %s", e.what());
    }
    std::lock_guard<std::mutex> lock(shared->stateLock);
    shared->ended = true;
    shared->wake.notify_all();
  };
}

}  // namespace OznMpa
