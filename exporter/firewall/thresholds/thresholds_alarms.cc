// Alarm feature 31 of the firewall's resource readings: registered once, at
// the end of the first cycle, with the instances that cycle found.
#include "exporter/aggsvc/base/agg_log.h"
#include "fw_thresholds/lumo_thresholds.h"

namespace ozn::exporter {

// Without an alarm manager or a registered feature there is no alarmFeature_, and the readings
// then skip their status updates. Poll calls this once and does not retry.
void CLumoThresholdsQEV::SetupAlarms() {
  AlarmManager* alarms = AlarmManager::GetInstance();
  if (alarms == nullptr) return;
  FeatureConfig config;
  config.featureId = ThresholdManager::kAlarmFeature;
  config.configCallback = cfgCb;
  for (uint16_t type : {ThresholdManager::kCpuEventType, ThresholdManager::kHeapEventType}) {
    config.configMap.emplace(type, EventTypeConfig{type, false, kAlarmThreshold});
  }
  alarmFeature_ = alarms->RegisterFeature(config);
  if (!alarmFeature_) return;
  // Instances are registered before Run. The CPU has one fixed name; the heap names are those
  // ReadHeapLine collected, which is why Poll reads the heaps first.
  alarmFeature_->RegisterInstance(ThresholdManager::kCpuEventType, kCpuMonitor);
  for (const std::string& name : heapNames_) alarmFeature_->RegisterInstance(ThresholdManager::kHeapEventType, name);
  alarmFeature_->Run();
}

int32_t CLumoThresholdsQEV::cfgCb(EventTypeCfgSampleChg* records, int32_t count) {
  AGG_LOG(OZN_DEBUG).put("DFWAlarmCfg: Received config cb with %d configs", count);
  // A null array, or a count of zero or less, applies nothing, and the callback still returns 0.
  for (int32_t i = 0; i < count && records != nullptr; ++i) {
    const EventTypeCfgSampleChg& r = records[i];
    AGG_LOG(OZN_DEBUG).put("DFWAlarmCfg: Event type: %u", unsigned(r.eventTypeId));
    AGG_LOG(OZN_DEBUG).put("DFWAlarmCfg: isDisabled: %u", unsigned(r.isDisabled));
    AGG_LOG(OZN_DEBUG).put("DFWAlarmCfg: thresholdValue: %u", unsigned(r.threshold));
    // Without an alarm manager the record is logged but not applied.
    if (AlarmManager* alarms = AlarmManager::GetInstance()) {
      alarms->UpdateEventCfg(ThresholdManager::kAlarmFeature, r.eventTypeId, r.isDisabled, uint32_t(r.threshold));
    }
  }
  return 0;
}

}  // namespace ozn::exporter
