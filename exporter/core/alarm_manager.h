// The exporter's alarm features on the event-monitoring client: one event
// source ("OZN_EXPORTER", feature id) per feature, its event types' settings
// and its named alarm instances. Features are read by the command socket
// while the owners and the monitoring client's thread update them: each
// feature guards its tables with a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rpc/monitoring/event_source_c.h"

namespace ozn::exporter {

struct EventTypeConfig {
  uint16_t eventTypeId = 0;
  bool isDisabled = false;
  uint16_t threshold = 0;
};

struct FeatureConfig {
  uint16_t featureId = 0;
  EventSourceConfigCallback configCallback = nullptr;
  std::unordered_map<uint16_t, EventTypeConfig> configMap;
};

struct AlarmInstance {
  uint16_t eventTypeId = 0;
  int64_t instanceId = 0;
  bool isRaised = false;
};

class Feature {
 public:
  static constexpr const char* kSourceId = "OZN_EXPORTER";
  static constexpr int32_t kNothingSent = 4;

  explicit Feature(const FeatureConfig& config);
  ~Feature();
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  void Run();
  // True when the name was registered already.
  bool RegisterInstance(uint16_t event_type_id, const std::string& name);
  bool UpdateStatus(uint16_t event_type_id, const std::string& name, const std::string& context, bool raise);
  bool UpdateStatus(uint16_t event_type_id, const std::string& name, const std::string& context, uint16_t value);
  void UpdateEventCfg(uint16_t event_type_id, bool is_disabled, uint32_t threshold);

  // Consistent copies for readers on other threads (the command socket).
  std::unordered_map<uint16_t, EventTypeConfig> EventTypes() const;
  std::unordered_map<std::string, AlarmInstance> Instances() const;
  uint16_t InstanceCount() const;
  bool running() const;
  uint16_t featureId() const { return featureId_; }
  EventSourceHandle* source() const;

 private:
  int32_t Send(uint16_t event_type_id, int64_t instance_id, bool raise, const std::string& context);
  void MarkRaised(const std::string& name, bool raise);

  mutable std::mutex mutex_;
  FeatureConfig config_;
  const uint16_t featureId_;
  EventSourceConfigCallback callback_;
  EventSourceHandle* source_ = nullptr;
  bool running_ = false;
  uint16_t instanceCount_ = 0;
  std::unordered_map<std::string, AlarmInstance> instances_;
};

class AlarmManager {
 public:
  using FeatureMap = std::unordered_map<uint16_t, std::shared_ptr<Feature>>;

  static bool CreateInstance();
  static AlarmManager* GetInstance();

  std::shared_ptr<Feature> RegisterFeature(const FeatureConfig& config);
  std::shared_ptr<Feature> GetFeature(uint16_t feature_id);
  void GetAllFeatures(FeatureMap& out);
  void UpdateEventCfg(uint16_t feature_id, uint16_t event_type_id, bool is_disabled, uint32_t threshold);
  static int64_t MakeInstanceId(uint16_t feature_id, uint16_t event_type_id, uint8_t sequence);

 private:
  AlarmManager();

  FeatureMap features_;

  static AlarmManager* mAMInstance;
  static std::mutex alarmManagerMutex_;
  static std::mutex alarmConfigMutex_;
};

}  // namespace ozn::exporter
