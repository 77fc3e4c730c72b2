// Recording profile requests and the pass that applies them, shared by the
// three filter features.
#include "agents/config/dfw/dfw_filter_feature.h"

#include <utility>

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace {

constexpr uint32_t kFirewallFilters = 0;

// Logs a profile without a type; true when it has one.
bool HasProfileType(const ProfileMsg& profile) {
  if (profile.has_profile_type()) return true;
  DFW_LOG(LEVEL_ERROR, "dfw: no profile type specified %1", profile.ShortDebugString()).tag("errorCode:LCP01153");
  return false;
}

}  // namespace

void ReportFilterSetting(FWStatus_t status, const char* failed, const std::string& vif, const FilterRecord& filter) {
  if (status == FW_STATUS_OK || status == FW_STATUS_PORT_NOT_FOUND) return;
  DFW_LOG(LEVEL_ERROR, failed, filter.info.filterName, vif, FW_StatusToString(status)).tag("errorCode:LCP01106");
}

template <class Record>
void DfwProfileFeature<Record>::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  fullSyncPending = false;
  requestMap.clear();
  DFW_LOG(LEVEL_INFO, texts_.stopped);
}

template <class Record>
void DfwProfileFeature<Record>::monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
  DFW_LOG(LEVEL_DEBUG, texts_.callback, fullSync, updates.size());
  std::lock_guard<std::mutex> lock(mutex);
  if (fullSync) {
    fullSyncPending = true;
    requestMap.clear();
  }
  for (const ozn::upm::ProfileUpdate& update : updates) recordUpdate(update);
  DFW_LOG(LEVEL_DEBUG, texts_.updated, requestMap.size());
}

// A port whose new profiles lack the feature's type asks for the default:
// that is how a profile taken away shows.
template <class Record>
void DfwProfileFeature<Record>::recordUpdate(const ozn::upm::ProfileUpdate& update) {
  const std::string lsp = SerializedUuidToString(update.id);
  if (update.new_profiles.empty() && texts_.emptyProfiles != nullptr) {
    DFW_LOG(LEVEL_INFO, texts_.emptyProfiles, lsp);
  }
  Record record = defaultRecord();
  for (const ProfileMsg& profile : update.new_profiles) {
    if (!HasProfileType(profile)) continue;
    if (profile.profile_type() == getProfileType()) {
      DFW_LOG(LEVEL_INFO, texts_.received, lsp, profile.ShortDebugString());
      record = parseProfile(profile);
    } else {
      DFW_LOG(LEVEL_DEBUG, texts_.unhandled, static_cast<int>(profile.profile_type()));
    }
  }
  requestMap[lsp] = record;
}

template <class Record>
void DfwProfileFeature<Record>::processConfig(const FilterMap& addedVifs, const FilterMap& deletedVifs) {
  std::map<std::string, Record> pending;
  bool fullSync = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending.swap(requestMap);
    fullSync = std::exchange(fullSyncPending, false);
  }
  if (pending.empty() && !fullSync && addedVifs.empty() && deletedVifs.empty()) return;
  DFW_LOG(LEVEL_INFO, texts_.processing, pending.size(), fullSync, addedVifs.size(), deletedVifs.size());
  cleanUpDeleted(deletedVifs);
  if (!pending.empty() || fullSync) applyPending(pending, fullSync);
  // A full synchronisation has already set every filter, the new ones too.
  if (!fullSync) configureAdded(addedVifs);
  if (!pending.empty()) {
    DFW_LOG(LEVEL_WARN, texts_.notApplied);
  }
  DFW_LOG(LEVEL_DEBUG, texts_.done);
}

template <class Record>
void DfwProfileFeature<Record>::cleanUpDeleted(const FilterMap& deletedVifs) const {
  for (const auto& [vif, filter] : deletedVifs) {
    applyConfig(vif, defaultRecord(), filter);
    DFW_LOG(LEVEL_INFO, texts_.cleanedUp, vif);
  }
}

template <class Record>
void DfwProfileFeature<Record>::applyPending(std::map<std::string, Record>& pending, bool fullSync) const {
  const FilterMap filters = dfwMain->GetFilterRepo()->GetFilters(kFirewallFilters);
  for (const auto& [vif, filter] : filters) {
    const std::string& lsp = filter.info.lspId;
    if (lsp.empty()) {
      DFW_LOG(LEVEL_WARN, "dfw: no lsp id for vif %1", vif);
      continue;
    }
    auto request = pending.find(lsp);
    if (request != pending.end()) {
      DFW_LOG(LEVEL_INFO, texts_.applyNew, vif, lsp);
      applyConfig(vif, request->second, filter);
      pending.erase(request);
    } else if (fullSync) {
      DFW_LOG(LEVEL_INFO, texts_.applyDefault, vif, lsp);
      applyConfig(vif, defaultRecord(), filter);
    } else {
      DFW_LOG(LEVEL_DEBUG, texts_.skipping, vif, lsp);
    }
  }
}

template <class Record>
void DfwProfileFeature<Record>::configureAdded(const FilterMap& addedVifs) const {
  for (const auto& [vif, filter] : addedVifs) {
    const std::string& lsp = filter.info.lspId;
    if (lsp.empty()) {
      DFW_LOG(LEVEL_WARN, "dfw: no lsp id for new vif %1", vif);
      continue;
    }
    applyConfig(vif, effectiveRecord(lsp), filter);
    DFW_LOG(texts_.configuredNewLevel, texts_.configuredNew, vif, lsp);
  }
}

// A failed query or a port without a profile of the type gives the default.
template <class Record>
Record DfwProfileFeature<Record>::effectiveRecord(const std::string& lsp) const {
  Record record = defaultRecord();
  ProfileList profiles;
  if (!filterConfig->QueryEffectiveProfiles(lsp, profiles)) return record;
  for (const ProfileMsg& profile : profiles) {
    if (!HasProfileType(profile)) continue;
    if (profile.profile_type() == getProfileType()) {
      DFW_LOG(LEVEL_INFO, texts_.queried, lsp, profile.ShortDebugString());
      record = parseProfile(profile);
    } else {
      DFW_LOG(LEVEL_DEBUG, texts_.invalidType, static_cast<int>(profile.profile_type()), lsp);
    }
  }
  return record;
}

template class DfwProfileFeature<LumoFirewall::FWFloodCfg_t>;
template class DfwProfileFeature<LumoFirewall::FWInstTimeout_>;
template class DfwProfileFeature<TTLConfig>;

}  // namespace CfgAgent
