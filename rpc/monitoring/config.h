// The definition of one event type of one feature. A record is never changed
// once published: every change is a new record that replaces the pointer, so
// holders of an old pointer keep a consistent old record.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

namespace ozn::monitoring {

class Config : public boost::enable_shared_from_this<Config> {
 public:
  Config(uint16_t feature_id, const std::string& source_id, const std::string& config_key,
         const std::string& description, const std::string& description_on_clear, bool disallow_snmp_trap,
         const std::string& entity_resource_type, const std::string& event_true_snmp_oid,
         const std::string& event_false_snmp_oid, const std::string& event_id, const std::string& event_type,
         uint16_t event_type_id, const std::string& feature_name,
         boost::optional<std::string> interrupt_delta_log_level, bool is_disabled, bool is_poll_based,
         bool is_threshold_fixed, uint32_t min_sampling_interval, const std::string& recommended_action,
         uint8_t sample_size, uint32_t sampling_interval, uint8_t sensitivity, const std::string& severity,
         bool suppress_alarm, bool suppress_clear_oid, bool suppress_snmp_trap, int32_t threshold);
  // Copies every field; the copy's self-reference stays empty until a shared
  // pointer owns it.
  Config(const Config& other);
  Config& operator=(const Config&) = delete;
  ~Config();

  // Equal in the settings that change how the type samples and reports:
  // id, disabled, window, interval, sensitivity, both suppressions and the
  // threshold. Texts and the other flags do not take part.
  bool compare(const Config& other) const;
  bool operator==(const Config& other) const { return compare(other); }
  bool operator!=(const Config& other) const { return !compare(other); }

  // {"<config_key>": {<member>: "<value>", ...}}, pretty-printed; empty when
  // it cannot be written.
  std::string ToJsonString() const;

  uint16_t feature_id;
  std::string source_id;
  std::string config_key;
  std::string description;
  std::string description_on_clear;
  bool disallow_snmp_trap;
  std::string entity_resource_type;
  std::string event_true_snmp_oid;
  std::string event_false_snmp_oid;
  std::string event_id;
  std::string event_type;
  uint16_t event_type_id;
  std::string feature_name;
  boost::optional<std::string> interrupt_delta_log_level;
  bool is_disabled;
  bool is_poll_based;
  bool is_threshold_fixed;
  uint32_t min_sampling_interval;
  std::string recommended_action;
  uint8_t sample_size;
  uint32_t sampling_interval;
  uint8_t sensitivity;
  std::string severity;
  bool suppress_alarm;
  bool suppress_clear_oid;
  bool suppress_snmp_trap;
  int32_t threshold;
};

typedef boost::shared_ptr<const Config> ConfigPtr;

}  // namespace ozn::monitoring
