// Which profile each VIF of the host sends its flows to, and the poll
// cycle's records and exports.
#include <algorithm>
#include <iterator>
#include <limits>

#include "exporter/aggsvc/base/agg_log.h"
#include "ipfix_config/config_manager.h"

namespace ozn::exporter::fw {

namespace {

// Sorting comes first because unique drops only adjacent repeats. Repeats must go, as
// set_difference counts them: {x, x} minus {x} would leave one x, and a known VIF listed twice
// would look newly added.
std::vector<std::string> SortedSet(std::vector<std::string> vifs) {
  std::sort(vifs.begin(), vifs.end());
  vifs.erase(std::unique(vifs.begin(), vifs.end()), vifs.end());
  return vifs;
}

// Both inputs must be sorted, as SortedSet leaves them. For example, {a, b, c} minus {b} gives {a,
// c}.
std::vector<std::string> Minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// Compared as sets, so a list in another order changes nothing.
void CLumoIpfixConfigManager::UpdateFilters(const std::vector<std::string>& vifs) {
  std::vector<std::string> known;
  {
    // The lock covers just the copy, because RemoveVif and AddVif below each take it themselves.
    Locks::ScopedLock hold(mutex_);
    known = knownVifs_;
  }
  const std::vector<std::string> now = SortedSet(vifs);
  known = SortedSet(std::move(known));
  const std::vector<std::string> removed = Minus(known, now);
  const std::vector<std::string> added = Minus(now, known);
  if (!removed.empty() || !added.empty()) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Added %d filters; removed %d filters", int(added.size()), int(removed.size()));
  }
  // Only the differences are acted on: with a and b known and b and c now present, a is removed, c
  // is added, and b keeps its profile.
  for (const auto& vif : removed) RemoveVif(vif);
  for (const auto& vif : added) AddVif(vif);
}

// Among profiles of equal priority the first in uuid order keeps the VIF.
void CLumoIpfixConfigManager::AddVif(const std::string& vif) {
  Locks::ScopedLock hold(mutex_);
  if (vifProfiles_.count(vif) != 0) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Vif already exists: %s. Not added.", vif.c_str());
    return;
  }
  ProfilePtr pick;
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (const auto& [id, profile] : cfgProfiles_) {
    // Priority is tested first, so the costlier coverage check runs only for a profile that could
    // win. With covering profiles of priority 20, 10 and 10 in uuid order, the second replaces the
    // first and the third, being equal, does not replace the second.
    if (profile->priority() < best && profile->IsVifCovered(vif)) {
      pick = profile;
      best = profile->priority();
    }
  }
  if (pick) {
    vifProfiles_[vif] = pick;
    pick->setUsed(true);
    AGG_LOG(OZN_DEBUG).put("ipfix:Added vif %s, ipfix profile priority is %u.", vif.c_str(), best);
  } else {
    AGG_LOG(OZN_DEBUG).put("ipfix:Added vif %s is not covered by any ipfix profile.", vif.c_str());
  }
  // An uncovered VIF is recorded too. Without this, UpdateVifProfileMap would skip it when a
  // profile later offers to cover it, and each poll would treat it as new.
  if (std::find(knownVifs_.begin(), knownVifs_.end(), vif) == knownVifs_.end()) knownVifs_.push_back(vif);
}

// The former profile stays marked used until the next refresh.
void CLumoIpfixConfigManager::RemoveVif(const std::string& vif) {
  Locks::ScopedLock hold(mutex_);
  if (vifProfiles_.erase(vif) != 0) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Removed vif %s from profile map", vif.c_str());
  } else {
    AGG_LOG(OZN_DEBUG).put("ipfix:Vif %s is not covered by any profile.", vif.c_str());
  }
  knownVifs_.erase(std::remove(knownVifs_.begin(), knownVifs_.end(), vif), knownVifs_.end());
}

// An entry only ever moves to a profile of a lower priority number.
bool CLumoIpfixConfigManager::UpdateVifProfileMap(const std::vector<std::string>& vifs,
                                                  const CLumoIpfixConfigProfile* profile) {
  // Declared ahead of the lock so that it is released after it: should this be the last reference,
  // the profile is destroyed with the lock free.
  ProfilePtr offered;
  Locks::ScopedLock hold(mutex_);
  if (profile != nullptr) {
    auto found = cfgProfiles_.find(profile->uuid());
    // The pointer must match the stored profile, not just its uuid, so a profile that has since
    // been replaced or deleted cannot enter the map.
    if (found != cfgProfiles_.end() && found->second.get() == profile) offered = found->second;
  }
  if (!offered) {
    AGG_LOG(OZN_WARNING).put("ipfix:Invalid profile for update.");
    return false;
  }
  for (const auto& vif : vifs) {
    auto entry = vifProfiles_.find(vif);
    if (entry != vifProfiles_.end()) {
      // Ties stay with the present holder: against an entry at 10, offers at 10 or 20 are skipped
      // and one at 5 takes over.
      if (offered->priority() >= entry->second->priority()) continue;
      AGG_LOG(OZN_INFO).put("ipfix:Replaced vif profile map entry: priority old(%u), new (%u)",
                            entry->second->priority(), offered->priority());
      entry->second = offered;
      offered->setUsed(true);
      continue;
    }
    // A VIF outside the known list gets no entry. If it turns up later, AddVif picks its profile.
    if (std::find(knownVifs_.begin(), knownVifs_.end(), vif) == knownVifs_.end()) continue;
    vifProfiles_[vif] = offered;
    offered->setUsed(true);
    AGG_LOG(OZN_DEBUG).put("ipfix:Created new profile list for vif: %s", vif.c_str());
  }
  return true;
}

// Works in two steps. The profiles are copied out under the lock, which is then released because
// each offer takes it again; the shared pointers keep them alive meanwhile. The used flags are
// then recomputed from the finished map, which clears them on profiles that have lost their last
// VIF.
void CLumoIpfixConfigManager::RefreshVifs() {
  std::vector<ProfilePtr> profiles;
  {
    Locks::ScopedLock hold(mutex_);
    for (const auto& entry : cfgProfiles_) profiles.push_back(entry.second);
  }
  for (const auto& profile : profiles) profile->UpdateVifProfile();
  Locks::ScopedLock hold(mutex_);
  for (const auto& byId : cfgProfiles_) {
    const ProfilePtr& profile = byId.second;
    const bool used = std::any_of(vifProfiles_.begin(), vifProfiles_.end(),
                                  [&](const auto& entry) { return entry.second == profile; });
    profile->setUsed(used);
  }
}

// The profile runs under the manager's lock, as its fields change under it
// on the monitor thread.
void CLumoIpfixConfigManager::AddVifRecords(const uint8_t* records, uint32_t count, const std::string& vif) {
  Locks::ScopedLock hold(mutex_);
  auto found = vifProfiles_.find(vif);
  // Records for a VIF without a profile are dropped.
  if (found == vifProfiles_.end()) return;
  found->second->AddRecords(records, count, vif);
}

void CLumoIpfixConfigManager::ExportAll() {
  // Held for the whole pass, so neither the profile map nor a profile's fields can change between
  // or during exports.
  Locks::ScopedLock hold(mutex_);
  for (const auto& entry : cfgProfiles_) entry.second->Export();
}

}  // namespace ozn::exporter::fw
