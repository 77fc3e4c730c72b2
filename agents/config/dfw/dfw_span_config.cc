/*
 * Switches the two agents on and off and keeps their excluded VIFs and filters in line with the
 * kernel's tables. A full list arrives through ExcludeVifs, which compares it with the filter
 * repository and the recorded filters, sends the difference to the kernel and then stores the new
 * state. ExcludeFilters adds single filters on top of that. The queries read the stored
 * collections under a shared lock and do not ask the kernel.
 */
#include "agents/config/dfw/dfw_span_config.h"

#include <mutex>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

constexpr uint32_t kDfwAgentCode = 2;
constexpr uint32_t kSiAgentCode = 12;
// Serves both as the highest accepted type and as the first one without an element in the
// two-element arrays, so each direct index by type needs a check against it.
constexpr uint32_t kNoCollection = 2;

bool ValidType(uint32_t type) {
  if (type <= kNoCollection) return true;
  DFW_LOG(LEVEL_WARN, "dfw: Invalid RuleComponentType");
  return false;
}

// The collection a lookup reads: type 2 reads the firewall agent's.
uint32_t LookupIndex(uint32_t type) { return type == FILTER_TYPE_SI ? 1 : 0; }

}  // namespace

bool DfwSpanConfig::Init() {
  SetDefaultInclude(kDfwAgentName, kDfwAgentCode);
  dfwEnabled = true;
  SetDefaultInclude(kSiAgentName, kSiAgentCode);
  siEnabled = true;
  return RevalidateRunningVms();
}

// The include table is written before the revalidation so that the running VMs meet the new table.
// The flag changes last, so a reader on another thread sees the new state once the revalidation
// has returned.
void DfwSpanConfig::Enable(std::atomic<bool>& flag, const char* line, const char* agent, uint32_t code) {
  if (flag) return;
  DFW_LOG(LEVEL_INFO, line);
  SetDefaultInclude(agent, code);
  RevalidateRunningVms();
  flag = true;
}

void DfwSpanConfig::Disable(std::atomic<bool>& flag, const char* line, const char* agent) {
  if (!flag) return;
  DFW_LOG(LEVEL_INFO, line);
  ClearInclude(agent);
  RevalidateRunningVms();
  flag = false;
}

void DfwSpanConfig::EnableDfw() { Enable(dfwEnabled, "dfw: Enable DFW", kDfwAgentName, kDfwAgentCode); }
void DfwSpanConfig::EnableSi() { Enable(siEnabled, "dfw: Enable SI", kSiAgentName, kSiAgentCode); }
void DfwSpanConfig::DisableDfw() { Disable(dfwEnabled, "dfw: Disable DFW", kDfwAgentName); }
void DfwSpanConfig::DisableSi() { Disable(siEnabled, "dfw: Disable SI", kSiAgentName); }

// Indexes by type and reads the collections as they are, so the caller must pass 0 or 1 and
// already hold spanLock.
void DfwSpanConfig::LogExcluded(uint32_t type) const {
  DFW_LOG(LEVEL_INFO, type == FILTER_TYPE_SI ? "dfw: Excluded %1 vifs and actual %2 (si)filters"
                                             : "dfw: Excluded %1 vifs and actual %2 (dfw)filters",
          excludedVifs[type].size(), excludedFilters[type].size());
}

void DfwSpanConfig::ExcludeVifs(const Vifs& vifs, uint32_t type) {
  if (!ValidType(type)) return;
  DFW_LOG(LEVEL_INFO, "dfw: Excluding %1 vifs in full sync case", vifs.size());
  FilterMap current;
  // The repository is read before spanLock is taken, which keeps the lock order. Without an owner
  // or repository nothing is added, but stale entries are still removed.
  if (type < kNoCollection && owner != nullptr && owner->GetFilterRepo() != nullptr) {
    current = owner->GetFilterRepo()->GetFilters(type);
    DFW_LOG(LEVEL_DEBUG, type == FILTER_TYPE_SI ? "dfw: Found %1 active si filters from filter repo"
                                                : "dfw: Found %1 active dfw filters from filter repo",
            current.size());
  }
  FilterMap toAdd;
  std::vector<FilterRecord> add, remove;
  std::vector<std::string> removed;
  // With filters recorded for a and b, a new list of b, c, d and repository filters for b and c,
  // this adds b and c and the next loop removes a. VIF d has no filter yet and ends up in
  // excludedVifs alone.
  for (const std::string& vif : vifs) {
    auto it = current.find(vif);
    if (it == current.end()) continue;
    DFW_LOG(LEVEL_DEBUG, "dfw: need to add filter of vif %1 into exclude table", vif);
    toAdd.insert(*it);
    add.push_back(it->second);
  }
  if (type < kNoCollection) {
    std::shared_lock<std::shared_mutex> lock(spanLock);
    for (const auto& [vif, record] : excludedFilters[type]) {
      if (vifs.count(vif) != 0) continue;
      DFW_LOG(LEVEL_DEBUG, "dfw: need to remove filter of vif %1 from exclude table", vif);
      removed.push_back(vif);
      remove.push_back(record);
    }
  }
  // The kernel request runs between the two locked blocks, so a query made meanwhile is not held
  // up and still sees the old collections.
  const bool updated = (!add.empty() || !remove.empty()) && UpdateExcludeTable(add, remove, type);
  if (type < kNoCollection) {
    std::unique_lock<std::shared_mutex> lock(spanLock);
    for (auto& [vif, record] : toAdd) excludedFilters[type][vif] = record;
    for (const std::string& vif : removed) excludedFilters[type].erase(vif);
    excludedVifs[type] = vifs;
    LogExcluded(type);
  }
  if (updated) RevalidateRunningVms();
}

bool DfwSpanConfig::ExcludeFilters(const FilterMap& filters, uint32_t type) {
  if (!ValidType(type)) return false;
  std::vector<FilterRecord> add;
  for (const auto& [vif, record] : filters) add.push_back(record);
  // A refused add returns before the collections are touched, so they do not record filters the
  // kernel did not take.
  if (!AddToExcludeTable(add, type)) return false;
  std::unique_lock<std::shared_mutex> lock(spanLock);
  if (type < kNoCollection) {
    for (const auto& [vif, record] : filters) excludedFilters[type][vif] = record;
    LogExcluded(type);
  }
  // spanLock is still held exclusively here, so the revalidation must not take it again.
  return RevalidateRunningVms();
}

bool DfwSpanConfig::IsVifExcluded(const std::string& vif, uint32_t type) const {
  if (!ValidType(type)) return false;
  std::shared_lock<std::shared_mutex> lock(spanLock);
  return excludedVifs[LookupIndex(type)].count(vif) != 0;
}

// Asks whether a filter was recorded as excluded; a VIF can be on the exclusion list without one.
bool DfwSpanConfig::IsFilterExcluded(const std::string& vif, uint32_t type) const {
  if (!ValidType(type)) return false;
  std::shared_lock<std::shared_mutex> lock(spanLock);
  return excludedFilters[LookupIndex(type)].count(vif) != 0;
}

// For an invalid type or type 2 the caller's set stays as it was, not emptied.
void DfwSpanConfig::GetRuleComponents(Vifs& out, uint32_t type) const {
  if (!ValidType(type) || type == kNoCollection) return;
  std::shared_lock<std::shared_mutex> lock(spanLock);
  out = excludedVifs[type];
}

DfwSpanConfig::Vifs DfwSpanConfig::ExcludedVifs(uint32_t type) const {
  std::shared_lock<std::shared_mutex> lock(spanLock);
  // No range check is needed, since LookupIndex yields 0 or 1 for whatever type is passed.
  return excludedVifs[LookupIndex(type)];
}

}  // namespace CfgAgent
