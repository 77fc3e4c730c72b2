#include "rpc/monitoring/event_logger.h"

#include <cstdlib>
#include <cstring>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/monitoring/config.h"
#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/reporting_mgr.h"

namespace ozn::monitoring {

namespace {

int32_t EnvironmentLevel() {
  const char* text = std::getenv("EVENT_LOG_LEVEL");
  if (text == nullptr) return OZN_INFO;
  static const struct {
    const char* name;
    int32_t level;
  } kNames[] = {{"PANIC", 1}, {"ERROR", 2}, {"WARNING", 3}, {"INFO", 4}, {"VERBOSE", 5}, {"TRIVIA", 6}};
  for (const auto& n : kNames) {
    if (std::strcmp(text, n.name) == 0) return n.level;
  }
  return OZN_INFO;
}

int32_t SeverityLevel(const std::string& severity) {
  if (severity == "critical") return OZN_FATAL;
  if (severity == "error") return OZN_ERROR;
  if (severity == "warning") return OZN_WARNING;
  if (severity == "info") return OZN_INFO;
  return 0;
}

}  // namespace

EventLogger::EventLogger() { OZN_MON_LOG(OZN_INFO).put("Event logger is created."); }

EventLogger::~EventLogger() { OZN_MON_LOG(OZN_INFO).put("Event logger is destroyed."); }

void EventLogger::AdjustLogLevel() {
  // Reports come from several threads at once: one store of the final
  // value, never a passing INFO that another thread could read.
  Logger::logLevel.store(EnvironmentLevel());
}

bool EventLogger::OutputEventReport(const std::string& severity, const std::string& message,
                                    const boost::shared_ptr<const ReportedEvent>& event) {
  AdjustLogLevel();
  const std::string state = std::string("eventState:") + (event->status ? "On" : "Off");
  const std::string feature = "eventFeatureName:" + event->config->feature_name;
  const std::string sev = "eventSev:" + severity;
  const std::string type = "eventType:" + event->config->event_type;
  const int32_t level = SeverityLevel(severity);
  if (level == 0) {
    OZN_MON_LOG(OZN_INFO).put("Invalid event severity: %s", severity.c_str());
    return false;
  }
  if (!LogEnabled(level)) return true;
  const std::string entity = boost::uuids::to_string(event->entity_id);
  Logger(static_cast<LibraryLogLevel>(level))
      .s2comp(kLogComponent)
      .entid(entity.c_str())
      .tag(state.c_str())
      .tag(feature.c_str())
      .tag(sev.c_str())
      .tag(type.c_str())
      .put("%s", message.c_str());
  return true;
}

}  // namespace ozn::monitoring
