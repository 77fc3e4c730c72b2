// First reporter: the event type's description, placeholders filled from the
// entity and the context, written through the event logger. A text with a
// placeholder left unfilled is not logged as an event.
#pragma once

#include <string>

#include "rpc/monitoring/reporting_mgr.h"

namespace ozn::monitoring {

class SyslogReporter : public Reporter {
 public:
  explicit SyslogReporter(EventLogger& logger);
  ~SyslogReporter() override;

  bool Report(const ReportedEventPtr& report) override;
  // True when a '{' is followed, anywhere later, by a '}'.
  static bool AnyUndefinedKey(const std::string& text);

 private:
  EventLogger& event_logger_;
};

}  // namespace ozn::monitoring
