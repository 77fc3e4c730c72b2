#include "rpc/monitoring/snmp_reporter.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/util.h"

namespace ozn::monitoring {

namespace pt = boost::property_tree;

SnmpReporter::SnmpReporter(std::vector<std::string> command) : command_(std::move(command)) {
  OZN_MON_LOG(OZN_DEBUG).put("SNMP reporter created");
}

SnmpReporter::~SnmpReporter() { OZN_MON_LOG(OZN_DEBUG).put("SNMP reporter destroyed"); }

bool SnmpReporter::Report(const ReportedEventPtr& report) {
  OZN_MON_LOG(OZN_DEBUG).put("SnmpReporter: Report called for entityId: %s",
                             boost::uuids::to_string(report->entity_id).c_str());
  if (report->config->disallow_snmp_trap) return false;
  if (report->config->suppress_snmp_trap) return false;
  RunTrapFileGenerationScript(JsonExport(report));
  return true;
}

std::string SnmpReporter::JsonExport(const ReportedEventPtr& report) {
  pt::ptree root, events, event;
  const Config& config = *report->config;
  const std::string& oid = report->status ? config.event_true_snmp_oid : config.event_false_snmp_oid;
  pt::ptree context;
  if (!report->feature_context.empty()) {
    try {
      std::istringstream in(report->feature_context);
      pt::read_json(in, context);
    } catch (const std::exception& e) {
      OZN_MON_LOG(OZN_WARNING)
          .put("SnmpReporter: Could not parse feature context %s: %s", report->feature_context.c_str(), e.what());
      context.clear();
    }
  }
  try {
    event.push_back(pt::ptree::value_type("feature_id", pt::ptree(std::to_string(config.feature_id))));
    event.push_back(pt::ptree::value_type("event_type", pt::ptree(config.event_type)));
    event.push_back(pt::ptree::value_type("event_severity", pt::ptree(config.severity)));
    event.push_back(pt::ptree::value_type("trap_oid", pt::ptree(oid)));
    event.push_back(
        pt::ptree::value_type("entity_id", pt::ptree(boost::uuids::to_string(report->entity_id))));
    if (!context.empty()) event.push_back(pt::ptree::value_type("context", context));
    events.push_back(pt::ptree::value_type("", event));
    root.push_back(pt::ptree::value_type("events", events));
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("SnmpReporter: Error serializing report %s", e.what());
    return std::string();
  }
}

void SnmpReporter::RunTrapFileGenerationScript(const std::string& document) {
  OZN_MON_LOG(OZN_DEBUG).put("SnmpReporter: Calling trap generation script with input: %s", document.c_str());
  std::string error;
  if (Util::ExecuteCmd(command_, document, error) < 0) {
    OZN_MON_LOG(OZN_WARNING).put("SnmpReporter: Failed to run trap generation script: %s", error.c_str());
  }
}

}  // namespace ozn::monitoring
