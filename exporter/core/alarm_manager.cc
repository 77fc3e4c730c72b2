#include "exporter/core/alarm_manager.h"

#include <cstdio>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

AlarmManager* AlarmManager::mAMInstance = nullptr;
std::mutex AlarmManager::alarmManagerMutex_;
std::mutex AlarmManager::alarmConfigMutex_;

namespace {

std::string HexId(int64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
  return text;
}

// The instance id in the first eight bytes, the rest zero.
EventEntityUuid Entity(int64_t id) {
  EventEntityUuid entity{};
  std::memcpy(entity.bytes, &id, sizeof id);
  return entity;
}

}  // namespace

bool AlarmManager::CreateInstance() {
  AGG_LOG(OZN_INFO).put("AlarmManager: creating instance");
  std::lock_guard<std::mutex> lock(alarmManagerMutex_);
  if (mAMInstance != nullptr) return false;
  mAMInstance = new AlarmManager();
  return true;
}

AlarmManager* AlarmManager::GetInstance() {
  std::lock_guard<std::mutex> lock(alarmManagerMutex_);
  return mAMInstance;
}

AlarmManager::AlarmManager() : features_(16) {
  features_.max_load_factor(1.0);
  AGG_LOG(OZN_DEBUG).put("AlarmManager: instantiating");
}

std::shared_ptr<Feature> AlarmManager::RegisterFeature(const FeatureConfig& config) {
  AGG_LOG(OZN_INFO).put("AlarmManager: registering feature: %d", config.featureId);
  std::lock_guard<std::mutex> lock(alarmConfigMutex_);
  auto it = features_.find(config.featureId);
  if (it != features_.end()) {
    AGG_LOG(OZN_DEBUG).put("AlarmManager: feature already exists");
    return it->second;
  }
  auto feature = std::make_shared<Feature>(config);
  features_.emplace(config.featureId, feature);
  AGG_LOG(OZN_DEBUG).put("AlarmManager : %d %p %p", config.featureId, static_cast<void*>(this),
                         static_cast<void*>(feature.get()));
  return feature;
}

std::shared_ptr<Feature> AlarmManager::GetFeature(uint16_t feature_id) {
  std::lock_guard<std::mutex> lock(alarmConfigMutex_);
  auto it = features_.find(feature_id);
  return it == features_.end() ? nullptr : it->second;
}

void AlarmManager::GetAllFeatures(FeatureMap& out) {
  std::lock_guard<std::mutex> lock(alarmConfigMutex_);
  if (&out != &features_) out = features_;
}

void AlarmManager::UpdateEventCfg(uint16_t feature_id, uint16_t event_type_id, bool is_disabled, uint32_t threshold) {
  AGG_LOG(OZN_DEBUG).put("AlarmManager: update event cfg %d %d %d %d", feature_id, event_type_id, int(is_disabled),
                         int(threshold));
  if (auto feature = GetFeature(feature_id)) feature->UpdateEventCfg(event_type_id, is_disabled, threshold);
}

int64_t AlarmManager::MakeInstanceId(uint16_t feature_id, uint16_t event_type_id, uint8_t sequence) {
  // The fields overlap; they are combined as they are, in 32 bits.
  const int32_t id = int32_t((uint32_t(feature_id) << 8) | (uint32_t(event_type_id) << 4) | sequence);
  return int64_t(id);
}

Feature::Feature(const FeatureConfig& config)
    : config_(config), featureId_(config.featureId), callback_(config.configCallback), instances_(16) {
  instances_.max_load_factor(1.0);
  AGG_LOG(OZN_INFO).put("Alarm: alarm: Feature:Creating Feature with Id: %u", unsigned(featureId_));
}

Feature::~Feature() {
  if (source_ != nullptr) EventSource_Destroy(source_);
}

void Feature::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
  }
  SourceIdentity identity{kSourceId, featureId_};
  EventSourceHandle* source = EventSource_CreateEx(&identity);
  if (source == nullptr) {
    AGG_LOG(OZN_WARNING).put("Alarm: EventSource_Create failed");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_ != nullptr) EventSource_Destroy(source_);
    source_ = source;
  }
  if (EventSource_SetConfigCallback(source, callback_) != 0) {
    AGG_LOG(OZN_WARNING).put("Alarm: Set Config Callback failed for feature %d", featureId_);
    return;
  }
  if (EventSource_Start(source) != 0) {
    AGG_LOG(OZN_WARNING).put("Alarm: EventSource_Start failed for feature %d", featureId_);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  AGG_LOG(OZN_INFO).put("Alarm: alarm:Run:Event source started for feature %d", featureId_);
}

bool Feature::RegisterInstance(uint16_t event_type_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (instances_.count(name) != 0) return true;
  const uint16_t sequence = instanceCount_++;
  instances_.emplace(name, AlarmInstance{event_type_id,
                                         AlarmManager::MakeInstanceId(featureId_, event_type_id, uint8_t(sequence)),
                                         false});
  AGG_LOG(OZN_INFO).put("Alarm: Feature registered instance with name %s", name.c_str());
  return false;
}

int32_t Feature::Send(uint16_t event_type_id, int64_t instance_id, bool raise, const std::string& context) {
  EventSourceHandle* source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = source_;
  }
  return EventSource_SetEventInstanceSample(source, event_type_id, Entity(instance_id), raise, context.c_str());
}

void Feature::MarkRaised(const std::string& name, bool raise) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = instances_.find(name);
  if (it != instances_.end()) it->second.isRaised = raise;
}

bool Feature::UpdateStatus(uint16_t event_type_id, const std::string& name, const std::string& context, bool raise) {
  AGG_LOG(OZN_DEBUG).put("Alarm: UpdateStatus(%d, %s, %s, raise=%d)", event_type_id, name.c_str(), context.c_str(),
                         int(raise));
  int64_t instance_id = 0;
  bool sendable = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = instances_.find(name);
    if (it == instances_.end()) return false;
    if (it->second.eventTypeId != event_type_id) {
      AGG_LOG(OZN_WARNING).put("Alarm: UpdateStatus(%d, %s, %s, %d) event type not found", event_type_id,
                               name.c_str(), context.c_str(), int(raise));
      return false;
    }
    instance_id = it->second.instanceId;
    auto type = config_.configMap.find(event_type_id);
    sendable = running_ && type != config_.configMap.end() && !type->second.isDisabled;
  }
  int32_t status = kNothingSent;
  if (sendable) {
    status = Send(event_type_id, instance_id, raise, "{" + context + "\"entity_id\":\"" + HexId(instance_id) + "\"}");
    MarkRaised(name, raise);
  }
  if (status == 0) return true;
  AGG_LOG(OZN_WARNING).put("Alarm: EventSource_SetEventInstanceSample failed, status: %d", status);
  return false;
}

bool Feature::UpdateStatus(uint16_t event_type_id, const std::string& name, const std::string& context,
                           uint16_t value) {
  int64_t instance_id = 0;
  uint16_t threshold = 0;
  int32_t status = kNothingSent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = instances_.find(name);
    if (it == instances_.end()) {
      AGG_LOG(OZN_WARNING).put("Alarm: UpdateStatus(%d, %s, %s, %d) event type not found", event_type_id,
                               name.c_str(), context.c_str(), int(value));
      return false;
    }
    if (it->second.eventTypeId != event_type_id) return false;
    instance_id = it->second.instanceId;
    auto type = config_.configMap.find(event_type_id);
    if (running_ && type != config_.configMap.end()) {
      if (type->second.isDisabled) {
        AGG_LOG(OZN_DEBUG).put("Alarm: event type id (%d) is disabled.", event_type_id);
      } else {
        threshold = type->second.threshold;
        status = 0;
      }
    }
  }
  if (status == 0) {
    const bool raise = value >= threshold;
    AGG_LOG(OZN_DEBUG).put("Alarm: UpdateStatus(%d, %s, %s, %d), isRaise(%d)", event_type_id, name.c_str(),
                           context.c_str(), int(value), int(raise));
    status = Send(event_type_id, instance_id, raise,
                  "{" + context + ",\"system_usage_threshold\":\"" + std::to_string(threshold) +
                      "\",\"entity_id\":\"" + HexId(instance_id) + "\"}");
    MarkRaised(name, raise);
    if (status == 0) return true;
  }
  AGG_LOG(OZN_DEBUG).put("Alarm: EventSource_SetEventInstanceSample failed, status: %d", status);
  return false;
}

void Feature::UpdateEventCfg(uint16_t event_type_id, bool is_disabled, uint32_t threshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = config_.configMap.find(event_type_id);
  if (it == config_.configMap.end()) return;
  it->second.isDisabled = is_disabled;
  it->second.threshold = uint16_t(threshold);
}

std::unordered_map<uint16_t, EventTypeConfig> Feature::EventTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.configMap;
}

std::unordered_map<std::string, AlarmInstance> Feature::Instances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_;
}

uint16_t Feature::InstanceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instanceCount_;
}

EventSourceHandle* Feature::source() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return source_;
}

bool Feature::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace ozn::exporter
