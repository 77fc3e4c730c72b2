/*
 * Joins the profile library to an IpfixConfigObserver, which builds the port properties. Profile
 * notifications and port property requests go on to the observer, while effective-profile queries
 * go straight to the library. Start gives the observer its ruleset file before starting it and
 * registers the profile monitor last. Stop lets go of both under the global mutex, and from then
 * on the null checks turn calls that arrive late into no-ops.
 */
#include "agents/config/netsvc/ipfix_app.h"

#include <mutex>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

IpfixApp::IpfixApp(IConfigApp* link, StateCacheConfigTable* configTable,
                   std::shared_ptr<ozn::upm::IUPMService> profiles, IpfixPortSource* ports)
    : observer_(new IpfixConfigObserver(link, configTable, profiles, ports)), upm_(std::move(profiles)) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp create");
}

IpfixApp::~IpfixApp() { CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp destory"); }

void IpfixApp::Start(const std::string& rulesetFile) {
  CFGAGENT_LOG(LEVEL_INFO, "IpfixApp start");
  if (!observer_) return;
  observer_->SetRulesetFile(rulesetFile);
  observer_->start();
  if (!upm_) return;
  // The callback holds a counted reference, so this object lives for as long as the library keeps
  // the monitor.
  boost::intrusive_ptr<IpfixApp> self(this);
  upm_->AddProfileMonitor([self](const std::vector<ozn::upm::ProfileUpdate>& updates,
                                 bool fullSync) { self->UpmMonitorCallback(updates, fullSync); },
                          ozn::upm::ENTITY_LSP, {v::IPFIX_SWITCH}, 1);
}

void IpfixApp::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "IpfixApp stop");
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  if (observer_) observer_->stop();
  observer_.reset();
  // The profile library's monitor holds this application: letting go of the
  // library here keeps the two from holding each other for ever.
  upm_.reset();
}

void IpfixApp::UpmMonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
  CFGAGENT_LOG(LEVEL_INFO, "IpfixApp: Receive UPM callback, profileUpdateList size: %1, fullSync: %2",
               static_cast<unsigned long>(updates.size()), fullSync ? "TRUE" : "FALSE");
  // Takes its own reference under the mutex and makes the call after releasing it. If Stop drops
  // the member in between, the observer still lives until the call returns.
  boost::intrusive_ptr<IpfixConfigObserver> observer;
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    observer = observer_;
  }
  if (observer) observer->IpfixOZNProcessUpdatesFromUpm(updates, fullSync);
}

bool IpfixApp::GetPortIpfixConfigUpdate(const UuidMsg& portId, MarrowEntityUpdate& update) {
  return observer_ && observer_->GetPortIpfixConfigUpdate(portId, update);
}

void IpfixApp::GetEffectiveProfileByEntity(uint32_t entityType, const std::string& entityId,
                                           std::vector<ozn::upm::ProfileMsg>& out) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp: GetEffectiveProfileByEntity %1", SerializedUuidToString(entityId));
  if (!upm_) return;
  ozn::upm::ProfileMsg profile;
  if (upm_->QueryEffectiveProfile(static_cast<ozn::upm::EntityType>(entityType), entityId,
                                  ozn::upm::ProfileType::IPFIX_SWITCH, &profile)) {
    out.push_back(std::move(profile));
  }
}

void IpfixApp::GetIpfixEffectiveProfiles(std::vector<ozn::upm::ProfileUpdate>& out) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp: GetIpfixEffectiveProfiles");
  if (!upm_) return;
  std::vector<ozn::upm::ProfileUpdate> all;
  upm_->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, ozn::upm::ProfileType::IPFIX_SWITCH, &all);
  for (ozn::upm::ProfileUpdate& entry : all) {
    // Guards the log line only, as front() needs a non-empty list; the entry is passed on either
    // way.
    if (!entry.new_profiles.empty()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp: %1", UuidMsgToString(entry.new_profiles.front().id()));
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace CfgAgent
