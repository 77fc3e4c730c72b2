/*
 * Keeps the named usage monitors in one map behind mutex_. A polling cycle marks all of them
 * stale, creates or updates those it has a reading for, then deletes those that count as stale,
 * sending a zero status for their alarm first. An update resets the stale count, so the order
 * mark, update, delete must hold. Threshold changes go to all monitors of one kind, and readers
 * take either the shared monitors or value snapshots.
 */
#include "fw_thresholds/threshold_manager.h"

#include <exception>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/core/alarm_manager.h"
#include "fw_thresholds/alarm_context.h"

namespace ozn::exporter {

ThresholdManager::ThresholdManager(WallClock clock) : clock_(std::move(clock)) {}

ThresholdManager::~ThresholdManager() {
  // Monitors still held by a reader outlive the manager: they go quietly.
  Locks::ScopedLock lock(mutex_);
  // The flag must be set before the map lets go, because the monitor's destructor reads it to
  // decide whether to report a clear.
  for (auto& [name, monitor] : monitors_) monitor->SetManagerClosing();
  monitors_.clear();
}

bool ThresholdManager::CreateMonitor(const ThresholdMonitor& config) {
  Locks::ScopedLock lock(mutex_);
  try {
    // A duplicate name is refused, and the existing monitor keeps its threshold and history.
    if (monitors_.count(config.name()) != 0) {
      AGG_LOG(OZN_WARNING).put("Create monitor: %s already existed", config.name().c_str());
      return false;
    }
    auto monitor = std::make_shared<ThresholdMonitor>();
    // Only name, kind, threshold and tolerance are copied, so the new monitor starts with no
    // samples and needs the manager's clock set separately.
    monitor->CopyConfig(config);
    monitor->SetClock(clock_);
    monitors_.emplace(monitor->name(), monitor);
    AGG_LOG(OZN_INFO).put("Created monitor: N(%s), V(%u), T(%u)", monitor->name().c_str(), monitor->threshold(),
                          monitor->tolerance());
    return true;
  } catch (const std::exception& e) {
    AGG_LOG(OZN_WARNING).put("Create monitor: caught exception %s", e.what());
    return false;
  }
}

bool ThresholdManager::UpdateMonitor(const std::string& name, uint32_t value, uint32_t custom1, uint32_t custom2) {
  Locks::ScopedLock lock(mutex_);
  auto it = monitors_.find(name);
  if (it == monitors_.end()) {
    AGG_LOG(OZN_WARNING).put("Update monitor: %s does not exist", name.c_str());
    return false;
  }
  ThresholdMonitor& monitor = *it->second;
  monitor.Update(value);
  monitor.SetCustom(custom1, custom2);
  // A reading is what keeps a monitor alive: this resets the count that MarkAllStale raises.
  monitor.MarkStale(false);
  return true;
}

bool ThresholdManager::MonitorExists(const std::string& name) {
  Locks::ScopedLock lock(mutex_);
  return monitors_.count(name) != 0;
}

bool ThresholdManager::SetThreshold(uint8_t kind, uint32_t value) {
  Locks::ScopedLock lock(mutex_);
  for (auto& [name, monitor] : monitors_) {
    if (uint8_t(monitor->kind()) == kind) monitor->SetThreshold(value);
  }
  return true;
}

bool ThresholdManager::MarkAllStale() {
  Locks::ScopedLock lock(mutex_);
  for (auto& [name, monitor] : monitors_) monitor->MarkStale(true);
  return true;
}

void ThresholdManager::ClearAlarm(const ThresholdMonitor& monitor) {
  // The clear carries the reading's own context at 0, so its sample stays
  // a JSON document.
  uint16_t eventType = 0;
  std::string context;
  if (uint8_t(monitor.kind()) == kMonitorCpu) {
    eventType = kCpuEventType;
    context = CpuAlarmContext(0);
  } else if (uint8_t(monitor.kind()) == kMonitorHeap) {
    eventType = kHeapEventType;
    context = HeapAlarmContext(monitor.name(), 0);
  } else {
    return;
  }
  AlarmManager* alarms = AlarmManager::GetInstance();
  if (alarms == nullptr) return;
  if (auto feature = alarms->GetFeature(kAlarmFeature)) {
    feature->UpdateStatus(eventType, monitor.name(), context, uint16_t(0));
  }
}

bool ThresholdManager::DeleteStaleMonitors() {
  Locks::ScopedLock lock(mutex_);
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (!it->second->IsStale()) {
      ++it;
      continue;
    }
    AGG_LOG(OZN_INFO).put("Deleting staled monitor: %s", it->first.c_str());
    // The alarm is cleared while the monitor still exists, since erase may destroy it.
    ClearAlarm(*it->second);
    it = monitors_.erase(it);
  }
  return true;
}

void ThresholdManager::GetMonitors(MonitorMap& out) {
  Locks::ScopedLock lock(mutex_);
  // The map is copied but its monitors are shared, so a held monitor goes on changing and survives
  // its deletion here.
  out = monitors_;
}

std::vector<MonitorSnapshot> ThresholdManager::Snapshots() {
  Locks::ScopedLock lock(mutex_);
  std::vector<MonitorSnapshot> out;
  out.reserve(monitors_.size());
  for (const auto& [name, monitor] : monitors_) out.push_back(monitor->Snapshot());
  return out;
}

}  // namespace ozn::exporter
