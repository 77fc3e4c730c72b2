#include "rpc/monitoring/syslog_reporter.h"

#include <sstream>

#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/monitoring/event_logger.h"
#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

SyslogReporter::SyslogReporter(EventLogger& logger) : event_logger_(logger) {
  OZN_MON_LOG(OZN_DEBUG).put("Syslog reporter created");
}

SyslogReporter::~SyslogReporter() { OZN_MON_LOG(OZN_DEBUG).put("Syslog reporter destroyed"); }

bool SyslogReporter::Report(const ReportedEventPtr& report) {
  const std::string context = report->feature_context;
  const std::string entity = boost::uuids::to_string(report->entity_id);
  OZN_MON_LOG(OZN_DEBUG).put("SyslogReporter: entityId = %s, Feature context = %s", entity.c_str(), context.c_str());
  std::string message = report->status ? report->config->description : report->config->description_on_clear;
  boost::replace_all(message, "{entity_id}", entity);
  boost::replace_all(message, "\n", " ");
  if (!context.empty()) {
    boost::property_tree::ptree tree;
    try {
      std::istringstream in(context);
      boost::property_tree::read_json(in, tree);
    } catch (const std::exception& e) {
      OZN_MON_LOG(OZN_WARNING).put("ReportingMgr: %s. Unable to serialize feature context", e.what());
      OZN_MON_LOG(OZN_INFO).put("Error message: %s", message.c_str());
      return false;
    }
    for (const auto& member : tree) {
      const std::string key = "{" + member.first + "}";
      // An object or array member has no text of its own.
      const std::string value = member.second.empty() ? member.second.data() : std::string();
      OZN_MON_LOG(OZN_DEBUG).put("key = %s, val = %s", key.c_str(), value.c_str());
      boost::replace_all(message, key, value);
    }
  }
  if (AnyUndefinedKey(message)) {
    OZN_MON_LOG(OZN_INFO).put("Error message: %s", message.c_str());
    return false;
  }
  return event_logger_.OutputEventReport(report->config->severity, message, report);
}

bool SyslogReporter::AnyUndefinedKey(const std::string& text) {
  const size_t open = text.find('{');
  if (open == std::string::npos || text.find('}', open) == std::string::npos) {
    OZN_MON_LOG(OZN_DEBUG).put("No undefined keys");
    return false;
  }
  OZN_MON_LOG(OZN_INFO).put("Undefined keys found");
  return true;
}

}  // namespace ozn::monitoring
