// What the command socket asks of the IDS application: from the engine, or
// from the application's own view.
#include <sys/time.h>

#include "agents/config/ids/ids_engine.h"
#include "agents/config/ids/ids_log.h"
#include "agents/config/ids/ids_main.h"
#include "agents/config/ids/ids_msg_cache.h"

namespace CfgAgent {

namespace {

constexpr uint32_t kMaxAgentLevel = LEVEL_TRACE;

}  // namespace

void IDSMain::GetEngineGlobalStats(std::string& text) {
  // A failed dump may leave partial text behind, so the caller gets an empty string instead.
  if (!engine_->dumpCounters(text)) text.clear();
}

void IDSMain::GetEngineLogLevel(bool engine, uint32_t& level) {
  if (engine) {
    engine_->getLogLevel(level);
    return;
  }
  level = static_cast<uint32_t>(cfgAgentIdsLogLevel);
}

bool IDSMain::SetEngineLogLevel(bool engine, uint32_t level) {
  if (engine) return engine_->setLogLevel(static_cast<int32_t>(level));
  // Only levels up to LEVEL_TRACE are stored; a higher one leaves the agent's current level as it
  // was.
  if (level <= kMaxAgentLevel) cfgAgentIdsLogLevel = static_cast<int>(level);
  return true;
}

bool IDSMain::SetEngineAlertLog(bool enabled) { return engine_->setAlertLog(enabled); }

void IDSMain::GetEngineAlertLog(bool& enabled) { engine_->getAlertLog(enabled); }

bool IDSMain::SetSyslogStatus(bool enabled) { return engine_->WriteIdsEvtSyslog(enabled); }

void IDSMain::GetSyslogStatus(bool& enabled) { engine_->GetIdsEvtSyslog(enabled); }

bool IDSMain::DumpSignatures() {
  // The cache does not lock in its dump methods, so the lock must be taken here before the call.
  std::lock_guard<std::mutex> lock(cacheLock_);
  return msgCache_->dumpSignatures();
}

bool IDSMain::DumpProfile(const std::string& name) {
  std::lock_guard<std::mutex> lock(cacheLock_);
  return msgCache_->dumpProfile(name);
}

void IDSMain::getProfiles(bool engine, std::set<std::string>& names) {
  if (engine) {
    // The engine's answer goes into a local table, so this branch needs no cache lock. When the
    // engine cannot list its tenants, the caller's set stays as it came in.
    TenantTable tenants;
    if (!engine_->listTenants(tenants)) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to get list of tenants", __func__)
          .tag("errorCode:IDSERR_ERROR_LIST_TENANTS");
      return;
    }
    for (const auto& [name, id] : tenants) names.insert(name);
  } else {
    std::lock_guard<std::mutex> lock(cacheLock_);
    msgCache_->listProfiles(names);
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Number of profiles is %2", __func__,
          static_cast<unsigned long>(names.size()));
}

void IDSMain::getStatus(bool engine, bool& status, uint64_t& uptime) {
  if (engine) {
    status = engine_->connected();
    // Uptime is asked for only while the engine is connected; otherwise the caller's value is left
    // untouched.
    if (status && !engine_->getUptime(uptime)) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to get uptime", __func__)
          .tag("errorCode:IDSERR_ERROR_LIST_TENANTS");
    }
    return;
  }
  std::lock_guard<std::mutex> lock(cacheLock_);
  status = msgCache_->hostIdsStatus() == IDS_STATUS_ENABLED;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // The wall clock can be set back after the start. With a start at 1000 and now at 990, the plain
  // difference of -10 would become a huge unsigned number, so the answer is 0.
  uptime = now.tv_sec > startTime_.tv_sec ? static_cast<uint64_t>(now.tv_sec - startTime_.tv_sec) : 0;
}

}  // namespace CfgAgent
