#include "proxy/mpa/heartbeat_manager.h"

#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

HeartbeatManager::HeartbeatManager(TimerFactory& timers, const TimerClock& clock, std::weak_ptr<ResetTarget> engine,
                                   ConfigHash* config_hash)
    : timers_(timers), clock_(clock), engine_(std::move(engine)), config_hash_(config_hash) {}

std::chrono::steady_clock::time_point HeartbeatManager::LastHeartbeat() {
  std::lock_guard<std::mutex> lock(heartbeat_mutex_);
  return last_heartbeat_;
}

void HeartbeatManager::SetLastHeartbeat() {
  std::lock_guard<std::mutex> lock(heartbeat_mutex_);
  last_heartbeat_ = clock_.SteadyNow();
}

bool HeartbeatManager::Start(uint32_t interval_ms) {
  if (interval_ms == 0) {
    MPA_LOG(OZN_INFO).put("HeartbeatManager: heartbeat interval must be non-zero");
    return false;
  }
  std::lock_guard<std::mutex> lock(monitoring_mutex_);
  if (!heartbeat_monitoring_) {
    heartbeat_interval_ = interval_ms;
    SetLastHeartbeat();
    std::weak_ptr<HeartbeatManager> weak = weak_from_this();
    monitor_timer_ = timers_.ScheduleRepeated(std::chrono::milliseconds(interval_ms),
                                              [weak] { HeartbeatMonitor(weak); }, TimerOptions::Default);
    heartbeat_monitoring_ = true;
  }
  MPA_LOG(OZN_INFO).put("HeartbeatManager: set heartbeat_monitoring_=true. heartbeat_interval_=%u",
                        heartbeat_interval_);
  return true;
}

void HeartbeatManager::Stop() {
  MPA_LOG(OZN_INFO).put("HeartbeatManager: Stopping heartbeat monitoring");
  std::lock_guard<std::mutex> lock(monitoring_mutex_);
  if (!heartbeat_monitoring_) return;
  heartbeat_monitoring_ = false;
  if (monitor_timer_) monitor_timer_->Cancel();
  monitor_timer_.reset();
}

void HeartbeatManager::HeartbeatMonitor(const std::weak_ptr<HeartbeatManager>& weak) {
  MPA_LOG(OZN_INFO).put("HeartbeatMonitor invoked");
  auto manager = weak.lock();
  if (!manager) {
    MPA_LOG(OZN_INFO).put("HeartbeatMonitor: HeartbeatManager already killed");
    return;
  }
  const auto now = manager->clock_.SteadyNow();
  const auto interval = std::chrono::milliseconds(manager->interval_ms());
  if (now - manager->LastHeartbeat() <= 2 * interval) return;
  MPA_LOG(OZN_INFO).put(
      "HeartbeatMonitor: Last received heartbeat was too old. Stop heartbeat monitoring and signal ForwardingEngine.");
  manager->Stop();
  if (auto engine = manager->engine_.lock()) {
    engine->SendResetSignal();
  } else {
    MPA_LOG(OZN_INFO).put(
        "HeartbeatMonitor: ForwardingEngine already deleted. Skipping issuing ForwardingEngine::RESET event to "
        "ForwardingEngine.");
  }
}

void HeartbeatManager::HeartbeatCallback(const std::optional<std::string>& hash) {
  MPA_LOG(OZN_INFO).put("HeartbeatManager: HeartbeatCallback");
  auto engine = engine_.lock();
  if (!engine) {
    MPA_LOG(OZN_INFO).put("HeartbeatManager: Ignoring heartbeat callback as ForwardingEngine has already been deleted.");
    return;
  }
  std::lock_guard<std::mutex> lock(monitoring_mutex_);
  if (!heartbeat_monitoring_) {
    MPA_LOG(OZN_INFO).put("HeartbeatManager: heartbeat monitoring is not on. Returning from callback.");
    return;
  }
  MPA_LOG(OZN_INFO).put("HeartbeatManager: Received heartbeat");
  SetLastHeartbeat();
  if (!hash) {
    MPA_LOG(OZN_DEBUG).put(
        "HeartbeatManager: heartbeat monitoring is on. But no change in configuration hash. Returning from callback.");
    return;
  }
  std::string old;
  if (!config_hash_->Replace(*hash, &old)) return;
  MPA_LOG(OZN_INFO).put(
      "HeartbeatManager: configuration hash mismatch in heartbeat callback. Old hash - %s, New hash - %s. Invoking "
      "RESET on Forwarding Engine",
      old.c_str(), hash->c_str());
  engine->SendResetSignal();
}

bool HeartbeatManager::monitoring() {
  std::lock_guard<std::mutex> lock(monitoring_mutex_);
  return heartbeat_monitoring_;
}

uint32_t HeartbeatManager::interval_ms() {
  std::lock_guard<std::mutex> lock(monitoring_mutex_);
  return heartbeat_interval_;
}

}  // namespace ozn::mpa
