// Watches the managers' heartbeats once the engine is ready: a silence of
// more than twice the interval, or a heartbeat naming another configuration
// hash, raises RESET on the engine.
//
// Lock order: monitoring_mutex_, then heartbeat_mutex_, then the hash record's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/core/timer.h"
#include "proxy/mpa/mpa_defs.h"

namespace ozn::mpa {

class HeartbeatManager : public std::enable_shared_from_this<HeartbeatManager> {
 public:
  HeartbeatManager(TimerFactory& timers, const TimerClock& clock, std::weak_ptr<ResetTarget> engine,
                   ConfigHash* config_hash);

  // False only for interval 0; a second start keeps the first interval.
  bool Start(uint32_t interval_ms);
  void Stop();
  // One heartbeat, with the configuration hash it carried if any.
  void HeartbeatCallback(const std::optional<std::string>& hash);

  bool monitoring();
  uint32_t interval_ms();

  // Run by the monitor timer.
  static void HeartbeatMonitor(const std::weak_ptr<HeartbeatManager>& manager);

 private:
  std::chrono::steady_clock::time_point LastHeartbeat();
  void SetLastHeartbeat();

  TimerFactory& timers_;
  const TimerClock& clock_;
  std::mutex monitoring_mutex_;
  bool heartbeat_monitoring_ = false;
  std::mutex heartbeat_mutex_;
  std::chrono::steady_clock::time_point last_heartbeat_{};
  const std::weak_ptr<ResetTarget> engine_;
  ConfigHash* const config_hash_;
  uint32_t heartbeat_interval_ = 0;
  boost::shared_ptr<Timer> monitor_timer_;
};

}  // namespace ozn::mpa
