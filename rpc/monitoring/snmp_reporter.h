// Second reporter: describes the event as a JSON trap document and hands it
// on standard input to the trap-file generation script.
#pragma once

#include <string>
#include <vector>

#include "rpc/monitoring/reporting_mgr.h"

namespace ozn::monitoring {

class SnmpReporter : public Reporter {
 public:
  // `command`: program and arguments of the trap script.
  explicit SnmpReporter(std::vector<std::string> command);
  ~SnmpReporter() override;

  // True when the script was run; false when the type suppresses traps.
  bool Report(const ReportedEventPtr& report) override;
  // {"events": [{feature_id, event_type, event_severity, trap_oid,
  // entity_id[, context]}]}, every value a string; empty when it cannot be
  // written.
  static std::string JsonExport(const ReportedEventPtr& report);
  void RunTrapFileGenerationScript(const std::string& document);

 private:
  const std::vector<std::string> command_;
};

}  // namespace ozn::monitoring
