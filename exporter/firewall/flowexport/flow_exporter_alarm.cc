/*
 * Turns the results of broker deliveries into one alarm instance and relays received event
 * settings to the alarm manager. The constructor registers the feature, adds the instance and then
 * runs it; OnDelivery and Clear change the alarm through Update, and Raised reads it back from the
 * feature. When there is no manager, or registration gives nothing, feature_ stays empty, so
 * updates do nothing and Raised returns false.
 */
#include "exporter/aggsvc/base/agg_log.h"
#include "flowexport/flow_exporter_alarm.h"

using ozn::OZN_DEBUG;

FlowExporterAlarm::FlowExporterAlarm(ozn::exporter::AlarmManager* manager) {
  if (manager == nullptr) return;
  ozn::exporter::FeatureConfig config;
  config.featureId = kFeatureId;
  config.configCallback = &FlowExporterAlarm::ConfigCallback;
  config.configMap[kEventType] = ozn::exporter::EventTypeConfig{kEventType, false, 0};
  feature_ = manager->RegisterFeature(config);
  if (!feature_) return;
  feature_->RegisterInstance(kEventType, kInstance);
  feature_->Run();
}

int32_t FlowExporterAlarm::ConfigCallback(EventTypeCfgSampleChg* configs, int32_t count) {
  AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: Received config cb with %d configs", count);
  auto* manager = ozn::exporter::AlarmManager::GetInstance();
  // A null array is skipped whatever the count, and the callback still returns 0.
  for (int32_t i = 0; configs != nullptr && i < count; ++i) {
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: Event type: %u", unsigned(configs[i].eventTypeId));
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: isDisabled: %u", unsigned(configs[i].isDisabled));
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: thresholdValue: %u", unsigned(configs[i].threshold));
    if (manager != nullptr) {
      manager->UpdateEventCfg(kFeatureId, configs[i].eventTypeId, configs[i].isDisabled,
                              uint32_t(configs[i].threshold));
    }
  }
  return 0;
}

// Codes other than 0 and the three time-outs leave the alarm as it was: -192 raises it, a later 5
// changes nothing, and 0 clears it.
void FlowExporterAlarm::OnDelivery(int error_code) {
  if (error_code == 0) {
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarm: clear alarm");
    Update(false);
    return;
  }
  if (error_code == kMessageTimedOut || error_code == kOperationTimedOut || error_code == kRequestTimedOut) {
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarm: set alarm kafka");
    Update(true);
  }
}

void FlowExporterAlarm::Clear() { Update(false); }

bool FlowExporterAlarm::Raised() const {
  if (!feature_) return false;
  const auto instances = feature_->Instances();
  const auto it = instances.find(kInstance);
  return it != instances.end() && it->second.isRaised;
}

void FlowExporterAlarm::Update(bool raise) {
  if (feature_) feature_->UpdateStatus(kEventType, kInstance, "", raise);
}
