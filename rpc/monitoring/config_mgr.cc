#include "rpc/monitoring/config_mgr.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace {

// Every value of the property tree is text; numbers must be decimal and fit
// the field, booleans "true", "false", "1" or "0".
template <typename T>
T Number(const pt::ptree& entry, const char* member) {
  const std::string text = entry.get_child(member).data();
  long long value;
  try {
    size_t used = 0;
    value = std::stoll(text, &used, 10);
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    throw std::runtime_error(std::string("invalid number for ") + member + ": \"" + text + "\"");
  }
  if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max())) {
    throw std::runtime_error(std::string("number out of range for ") + member + ": " + text);
  }
  return static_cast<T>(value);
}

bool Flag(const pt::ptree& entry, const char* member) {
  const std::string text = entry.get_child(member).data();
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  throw std::runtime_error(std::string("invalid boolean for ") + member + ": \"" + text + "\"");
}

std::string Text(const pt::ptree& entry, const char* member) { return entry.get_child(member).data(); }

std::time_t ModificationTime(const std::string& path) {
  const auto time = fs::last_write_time(path);
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
}

}  // namespace

ConfigMgr::ConfigMgr(uint16_t feature_id, const std::string& source_id, EventSource& source, ProviderHolder& provider,
                     uint32_t check_period_ms, const std::string& definitions_path,
                     const std::string& customisations_path)
    : feature_id_(feature_id),
      source_id_(source_id),
      source_(source),
      provider_(provider),
      check_period_ms_(check_period_ms),
      definitions_path_(definitions_path),
      customisations_path_(customisations_path) {
  OZN_MON_LOG(OZN_INFO).put("Creating ConfigMgr for source_id: %s, feature_id: %u", source_id_.c_str(),
                            static_cast<unsigned>(feature_id_));
  try {
    if (fs::exists(customisations_path_)) customisations_time_ = ModificationTime(customisations_path_);
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_DEBUG).put("Custom events config file check exception: %s", e.what());
  }
}

ConfigMgr::~ConfigMgr() {
  OZN_MON_LOG(OZN_INFO).put("Destroying ConfigMgr for source_id: %s, feature_id: %u", source_id_.c_str(),
                            static_cast<unsigned>(feature_id_));
}

bool ConfigMgr::Init() {
  OZN_MON_LOG(OZN_DEBUG).put("ConfigMgr Init for source_id: %s, feature_id: %u", source_id_.c_str(),
                             static_cast<unsigned>(feature_id_));
  if (!ReadAndProcessConfig(definitions_path_, false, false)) return false;
  std::error_code error;
  if (fs::exists(customisations_path_, error)) ReadAndProcessConfig(customisations_path_, false, true);
  return true;
}

bool ConfigMgr::ReadAndProcessConfig(const std::string& path, bool notify, bool customisation) {
  try {
    pt::ptree tree;
    pt::read_json(path, tree);
    ProcessConfig(tree, notify, customisation);
    LogAllConfigs();
    return true;
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("Error processing event config from file: %s. %s", path.c_str(), e.what());
    return false;
  }
}

void ConfigMgr::ProcessConfig(const pt::ptree& tree, bool notify, bool customisation) {
  for (const auto& [key, entry] : tree) {
    boost::shared_ptr<Config> config;
    if (!customisation) {
      const uint16_t feature = Number<uint16_t>(entry, "feature_id");
      if (feature != feature_id_) continue;
      const std::string description = Text(entry, "description");
      const std::string on_clear = Text(entry, "description_on_clear");
      const bool disallow = Flag(entry, "disallow_snmp_trap");
      const std::string resource = Text(entry, "entity_resource_type");
      const std::string true_oid = Text(entry, "event_true_snmp_oid");
      const std::string false_oid = Text(entry, "event_false_snmp_oid");
      const std::string event_id = Text(entry, "event_id");
      const std::string event_type = Text(entry, "event_type");
      const uint16_t type_id = Number<uint16_t>(entry, "event_type_id");
      const std::string feature_name = Text(entry, "feature_name");
      boost::optional<std::string> delta;
      if (auto child = entry.get_child_optional("interrupt_delta_log_level")) delta = child->data();
      const bool disabled = Flag(entry, "is_disabled");
      const bool poll = Flag(entry, "is_poll_based");
      const bool fixed = Flag(entry, "is_threshold_fixed");
      const uint32_t min_interval = Number<uint32_t>(entry, "min_sampling_interval");
      const std::string action = Text(entry, "recommended_action");
      const uint8_t sample_size = Number<uint8_t>(entry, "sample_size");
      const uint32_t interval = Number<uint32_t>(entry, "sampling_interval");
      const uint8_t sensitivity = Number<uint8_t>(entry, "sensitivity");
      const std::string severity = Text(entry, "severity");
      const bool suppress_alarm = Flag(entry, "suppress_alarm");
      const bool suppress_clear = Flag(entry, "suppress_clear_oid");
      const bool suppress_trap = Flag(entry, "suppress_snmp_trap");
      const int32_t threshold = Number<int32_t>(entry, "threshold");
      config = boost::make_shared<Config>(feature_id_, source_id_, key, description, on_clear, disallow, resource,
                                          true_oid, false_oid, event_id, event_type, type_id, feature_name, delta,
                                          disabled, poll, fixed, min_interval, action, sample_size, interval,
                                          sensitivity, severity, suppress_alarm, suppress_clear, suppress_trap,
                                          threshold);
    } else {
      OZN_MON_LOG(OZN_DEBUG).put("Config key = %s", key.c_str());
      auto stored = configs_.find(key);
      if (stored == configs_.end()) {
        OZN_MON_LOG(OZN_DEBUG).put("Unable to find config key");
        LogAllConfigs();
        continue;
      }
      config = boost::make_shared<Config>(*stored->second);
      config->is_disabled = Flag(entry, "is_disabled");
      config->sampling_interval = Number<uint32_t>(entry, "sampling_interval");
      config->sensitivity = Number<uint8_t>(entry, "sensitivity");
      config->suppress_alarm = Flag(entry, "suppress_alarm");
      config->suppress_snmp_trap = Flag(entry, "suppress_snmp_trap");
      config->threshold = Number<int32_t>(entry, "threshold");
    }
    auto stored = configs_.find(key);
    if (stored != configs_.end()) {
      if (*stored->second == *config) continue;
      OZN_MON_LOG(OZN_INFO).put("Updated config for eventTypeId: %u, config: %s",
                                static_cast<unsigned>(config->event_type_id), config->ToJsonString().c_str());
      if (notify) source_.UpdateConfig(config);
      stored->second = config;
    } else {
      configs_[key] = config;
    }
  }
}

void ConfigMgr::Start() {
  timer_ = provider_->timers().ScheduleRepeated(
      std::chrono::nanoseconds(static_cast<int64_t>(check_period_ms_) * 1000000), [this] { ConfigMonitor(); },
      TimerOptions::Default);
  started_ = true;
  OZN_MON_LOG(OZN_INFO).put("Config monitoring started for source_id: %s, feature_id: %u", source_id_.c_str(),
                            static_cast<unsigned>(feature_id_));
}

void ConfigMgr::Stop() {
  if (started_ && timer_) timer_->Cancel();
}

void ConfigMgr::ConfigMonitor() {
  OZN_MON_LOG(OZN_DEBUG).put("ConfigMonitor invoked for source_id: %s, feature_id: %u", source_id_.c_str(),
                             static_cast<unsigned>(feature_id_));
  try {
    if (!fs::exists(customisations_path_)) return;
    const std::time_t time = ModificationTime(customisations_path_);
    if (time == customisations_time_) return;
    customisations_time_ = time;
    ReadAndProcessConfig(customisations_path_, true, true);
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("Error while checking event config changes = %s", e.what());
  }
}

void ConfigMgr::LogAllConfigs() const {
  if (!LogEnabled(OZN_DEBUG, library_log_level)) return;
  for (const auto& [key, config] : configs_) {
    OZN_MON_LOG(OZN_DEBUG).put("Key = %s, Value =%s", key.c_str(), config->ToJsonString().c_str());
  }
}

std::vector<ConfigPtr> ConfigMgr::GetAllConfigs() const {
  std::vector<ConfigPtr> all;
  for (const auto& [key, config] : configs_) all.push_back(config);
  return all;
}

}  // namespace ozn::monitoring
