// Writes one structured syslog record per monitored event at the severity
// its event type names. Stateless; shared by the event types and the
// reporting worker.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

namespace ozn::monitoring {

struct ReportedEvent;

class EventLogger {
 public:
  EventLogger();
  ~EventLogger();
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  // Sets the process threshold from EVENT_LOG_LEVEL (PANIC .. TRIVIA; INFO
  // when unset or unknown), in one store.
  static void AdjustLogLevel();
  // False only for a severity other than "critical", "error", "warning" or
  // "info"; true when written or suppressed by the process threshold.
  bool OutputEventReport(const std::string& severity, const std::string& message,
                         const boost::shared_ptr<const ReportedEvent>& event);
};

}  // namespace ozn::monitoring
