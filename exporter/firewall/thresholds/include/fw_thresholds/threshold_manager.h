// Owner of the firewall's threshold monitors by name, behind one mutex. The
// monitoring thread creates, feeds, marks and deletes them, the profile
// thread changes thresholds by kind, and the command socket reads them:
// every change and every read of a monitor's fields happens under the
// mutex, readers on other threads take Snapshots().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fw_thresholds/threshold_monitor.h"
#include "lumofw/locks.h"

namespace ozn::exporter {

class ThresholdManager {
 public:
  using MonitorMap = std::map<std::string, std::shared_ptr<ThresholdMonitor>>;
  // Feature and event types of the firewall's resource alarms.
  static constexpr uint16_t kAlarmFeature = 31;
  static constexpr uint16_t kCpuEventType = 1;
  static constexpr uint16_t kHeapEventType = 3;

  explicit ThresholdManager(WallClock clock = SystemWallClock());
  ~ThresholdManager();
  ThresholdManager(const ThresholdManager&) = delete;
  ThresholdManager& operator=(const ThresholdManager&) = delete;

  bool CreateMonitor(const ThresholdMonitor& config);
  bool UpdateMonitor(const std::string& name, uint32_t value, uint32_t custom1, uint32_t custom2);
  bool MonitorExists(const std::string& name);
  bool SetThreshold(uint8_t kind, uint32_t value);
  bool MarkAllStale();
  bool DeleteStaleMonitors();
  // The monitors themselves, alive as long as the caller holds them; their
  // fields change under the manager's mutex, so read them through Snapshots.
  void GetMonitors(MonitorMap& out);
  // Every monitor's values and peaks, copied under the mutex, in name order.
  std::vector<MonitorSnapshot> Snapshots();

 private:
  static void ClearAlarm(const ThresholdMonitor& monitor);

  Locks::Mutex mutex_;
  MonitorMap monitors_;
  WallClock clock_;
};

}  // namespace ozn::exporter
