/*
 * Holds the settings of one event type as plain values, fixed by a long constructor or copied from
 * another object. Two operations work on them: compare decides whether two configurations differ
 * in a chosen subset of fields, and ToJsonString renders nearly all of them for output. The field
 * list is written out by hand in both constructors and again in the JSON code, so a new field has
 * to be added in each place.
 */
#include "rpc/monitoring/config.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

// Many neighbouring parameters share a type, such as description and description_on_clear or the
// three suppress flags, so swapped arguments compile without complaint. Check the order at each
// call. Parameters carry the names of the members they fill; inside the initialisers' parentheses
// the name means the parameter.
Config::Config(uint16_t feature_id, const std::string& source_id, const std::string& config_key,
               const std::string& description, const std::string& description_on_clear, bool disallow_snmp_trap,
               const std::string& entity_resource_type, const std::string& event_true_snmp_oid,
               const std::string& event_false_snmp_oid, const std::string& event_id, const std::string& event_type,
               uint16_t event_type_id, const std::string& feature_name,
               boost::optional<std::string> interrupt_delta_log_level, bool is_disabled, bool is_poll_based,
               bool is_threshold_fixed, uint32_t min_sampling_interval, const std::string& recommended_action,
               uint8_t sample_size, uint32_t sampling_interval, uint8_t sensitivity, const std::string& severity,
               bool suppress_alarm, bool suppress_clear_oid, bool suppress_snmp_trap, int32_t threshold)
    : feature_id(feature_id),
      source_id(source_id),
      config_key(config_key),
      description(description),
      description_on_clear(description_on_clear),
      disallow_snmp_trap(disallow_snmp_trap),
      entity_resource_type(entity_resource_type),
      event_true_snmp_oid(event_true_snmp_oid),
      event_false_snmp_oid(event_false_snmp_oid),
      event_id(event_id),
      event_type(event_type),
      event_type_id(event_type_id),
      feature_name(feature_name),
      interrupt_delta_log_level(std::move(interrupt_delta_log_level)),
      is_disabled(is_disabled),
      is_poll_based(is_poll_based),
      is_threshold_fixed(is_threshold_fixed),
      min_sampling_interval(min_sampling_interval),
      recommended_action(recommended_action),
      sample_size(sample_size),
      sampling_interval(sampling_interval),
      sensitivity(sensitivity),
      severity(severity),
      suppress_alarm(suppress_alarm),
      suppress_clear_oid(suppress_clear_oid),
      suppress_snmp_trap(suppress_snmp_trap),
      threshold(threshold) {}

// The base is constructed afresh, not copied, so the new object has no link to the shared_ptr that
// owns the original. Calling shared_from_this on the copy works only once a shared_ptr owns it. A
// field left out of this list would be default-initialised instead of copied.
Config::Config(const Config& other)
    : boost::enable_shared_from_this<Config>(),
      feature_id(other.feature_id),
      source_id(other.source_id),
      config_key(other.config_key),
      description(other.description),
      description_on_clear(other.description_on_clear),
      disallow_snmp_trap(other.disallow_snmp_trap),
      entity_resource_type(other.entity_resource_type),
      event_true_snmp_oid(other.event_true_snmp_oid),
      event_false_snmp_oid(other.event_false_snmp_oid),
      event_id(other.event_id),
      event_type(other.event_type),
      event_type_id(other.event_type_id),
      feature_name(other.feature_name),
      interrupt_delta_log_level(other.interrupt_delta_log_level),
      is_disabled(other.is_disabled),
      is_poll_based(other.is_poll_based),
      is_threshold_fixed(other.is_threshold_fixed),
      min_sampling_interval(other.min_sampling_interval),
      recommended_action(other.recommended_action),
      sample_size(other.sample_size),
      sampling_interval(other.sampling_interval),
      sensitivity(other.sensitivity),
      severity(other.severity),
      suppress_alarm(other.suppress_alarm),
      suppress_clear_oid(other.suppress_clear_oid),
      suppress_snmp_trap(other.suppress_snmp_trap),
      threshold(other.threshold) {}

Config::~Config() = default;

// Compares eight fields and ignores the rest. Two configurations that differ only in severity,
// description or min_sampling_interval count as equal, while a threshold of 10 against 20 makes
// them differ. Do not use it as full equality.
bool Config::compare(const Config& other) const {
  return event_type_id == other.event_type_id && is_disabled == other.is_disabled &&
         sample_size == other.sample_size && sampling_interval == other.sampling_interval &&
         sensitivity == other.sensitivity && suppress_alarm == other.suppress_alarm &&
         suppress_snmp_trap == other.suppress_snmp_trap && threshold == other.threshold;
}

// Builds one object named after config_key with the settings as its members. source_id is not
// written, and config_key appears only as the outer name. A property tree stores text, so
// write_json quotes numbers and flags too: a threshold of 5 comes out as "5" and a set flag as
// "true".
std::string Config::ToJsonString() const {
  namespace pt = boost::property_tree;
  try {
    pt::ptree tree;
    // '|' separates the path so that a key with dots stays one member.
    auto put = [&](const char* member, const std::string& value) {
      // With a key of "a.b", the path "a.b|threshold" gives a member "a.b" holding "threshold".
      // The default '.' separator would nest "b" inside "a".
      tree.put(pt::ptree::path_type(config_key + "|" + member, '|'), value);
    };
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    put("feature_id", std::to_string(feature_id));
    put("description", description);
    put("description_on_clear", description_on_clear);
    put("disallow_snmp_trap", flag(disallow_snmp_trap));
    put("entity_resource_type", entity_resource_type);
    put("event_true_snmp_oid", event_true_snmp_oid);
    put("event_false_snmp_oid", event_false_snmp_oid);
    put("event_id", event_id);
    put("event_type", event_type);
    put("event_type_id", std::to_string(event_type_id));
    put("feature_name", feature_name);
    // An unset level leaves the member out altogether, so a reader can tell it from an empty
    // string.
    if (interrupt_delta_log_level) put("interrupt_delta_log_level", *interrupt_delta_log_level);
    put("is_disabled", flag(is_disabled));
    put("is_poll_based", flag(is_poll_based));
    put("is_threshold_fixed", flag(is_threshold_fixed));
    put("min_sampling_interval", std::to_string(min_sampling_interval));
    put("recommended_action", recommended_action);
    put("sample_size", std::to_string(static_cast<unsigned>(sample_size)));
    put("sampling_interval", std::to_string(sampling_interval));
    put("sensitivity", std::to_string(static_cast<unsigned>(sensitivity)));
    put("severity", severity);
    put("suppress_alarm", flag(suppress_alarm));
    put("suppress_clear_oid", flag(suppress_clear_oid));
    put("suppress_snmp_trap", flag(suppress_snmp_trap));
    put("threshold", std::to_string(threshold));
    std::ostringstream out;
    // The last argument asks for indented output, so the result spans several lines.
    pt::write_json(out, tree, true);
    return out.str();
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_DEBUG).put("Error serializing config %s", e.what());
    // Callers see a failure only as an empty string; the reason goes to the debug log. A
    // successful result is never empty, as it holds at least the braces.
    return std::string();
  }
}

}  // namespace ozn::monitoring
