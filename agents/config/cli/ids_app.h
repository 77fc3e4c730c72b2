// What the command socket asks of the intrusion-detection application. The
// first flag of the paired operations picks the side: false the agent's
// application, true the IDS engine behind it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/core/ref_counted.h"

namespace CfgAgent {

class IDSApp : public ozn::IRefCountable {
 public:
  // Whether it runs (application: IDS mode on; engine: connected) and for
  // how many seconds.
  virtual void getStatus(bool engine, bool& status, uint64_t& uptime) = 0;
  virtual void getProfiles(bool engine, std::set<std::string>& names) = 0;
  virtual bool DumpProfile(const std::string& name) = 0;
  virtual bool DumpSignatures() = 0;
  virtual void GetEngineLogLevel(bool engine, uint32_t& level) = 0;
  virtual bool SetEngineLogLevel(bool engine, uint32_t level) = 0;
  virtual void GetEngineAlertLog(bool& enabled) = 0;
  virtual bool SetEngineAlertLog(bool enabled) = 0;
  virtual void GetSyslogStatus(bool& enabled) = 0;
  virtual bool SetSyslogStatus(bool enabled) = 0;
  // The engine's counters as it sent them; left empty when it did not.
  virtual void GetEngineGlobalStats(std::string& text) = 0;
};

}  // namespace CfgAgent
