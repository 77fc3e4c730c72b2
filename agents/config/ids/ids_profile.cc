/*
 * Keeps each profile's signature references, resolves them to rule text and works out which engine
 * tenants have to come and go. A new reference list or signature map leads through
 * RecomputeProfile to CreateProfile, which writes the files and marks the profile as changed.
 * Finalize later compares the profiles and these marks with the tenant table, emits create and
 * delete operations, and clears the marks. A changed profile is not altered in place: it gets a
 * new tenant id and its old tenant is deleted. Names in changed_ and unplaced_ are also in
 * profiles_, which DeleteProfile upholds by erasing from all three.
 */
#include "agents/config/ids/ids_profile.h"

#include "agents/config/ids/ids_log.h"

namespace CfgAgent {

IDSProfile::~IDSProfile() { IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked", "~IDSProfile"); }

void IDSProfile::Initialize(const std::string& ruleDir, const std::string& confDir, const std::string& sigDumpDir) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked", __func__);
  ruleDir_ = ruleDir;
  confDir_ = confDir;
  sigDumpDir_ = sigDumpDir;
  ResetTenants();
}

void IDSProfile::Synchronize(const TenantTable& tenants) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked", __func__);
  tenants_ = tenants;
  // The counter restarts, but ids in the new table are still avoided, because AllocateTenantId
  // checks every candidate against the table it is given.
  counter_ = kFirstTenantId;
}

// Only the tenant view is dropped. With the table empty, computeDifference marks every known
// profile for creation.
void IDSProfile::ClearCache() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked", __func__);
  ResetTenants();
}

void IDSProfile::ResetTenants() {
  tenants_.clear();
  counter_ = kFirstTenantId;
}

void IDSProfile::ListTenantNames(std::set<std::string>& names) const {
  for (const auto& [name, id] : tenants_) names.insert(name);
}

uint32_t IDSProfile::AllocateTenantId(const TenantTable& taken) {
  // One turn of the whole range at most: with every id in use the search
  // would never end.
  for (uint32_t tries = 0; tries <= kLastTenantId - kFirstTenantId; ++tries) {
    // The counter moves before the test, so after a reset to 2 the first candidate is 3. Id 2
    // comes up only after the counter has passed 4096.
    counter_ = counter_ < kLastTenantId ? counter_ + 1 : kFirstTenantId;
    bool used = false;
    for (const auto& [name, id] : taken) used = used || id == counter_;
    if (!used) return counter_;
  }
  return kNoTenantId;
}

// Serves new and changed profiles alike; whether a tenant is created or replaced is decided later
// from the tenant table.
bool IDSProfile::CreateProfile(const std::string& name, const std::string& rules) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked for %2", __func__, name);
  profiles_.insert(name);
  changed_.insert(name);
  return WriteProfileFiles(name, rules);
}

// The tenant table is left alone on purpose: a name that is in tenants_ but no longer in profiles_
// is what computeDifference reads as a deletion.
bool IDSProfile::DeleteProfile(const std::string& name) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked for %2", __func__, name);
  profiles_.erase(name);
  changed_.erase(name);
  // A name left here would be put back among the changed ones by Finalize and get a tenant
  // although the profile is gone.
  unplaced_.erase(name);
  profileSigs_.erase(name);
  return RemoveTenantFiles(name);
}

void IDSProfile::UpdateProfileAttr(const std::string& name, const std::string& attr) {
  // Invalid input keeps the references the profile already has.
  if (name.empty() || attr.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::Inputs for updating profile attr are invalid")
        .tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  SigKeySet& refs = profileSigs_[name];
  // The new list replaces the old one as a whole; references missing from it are dropped.
  refs = ParseSignatureRefs(attr);
  IDS_LOG(LEVEL_INFO,
          "ids: IDSProfile:: Profile attr stored successfully,  profile name: %1, <sig,rev> tuples in msg: %2", name,
          static_cast<unsigned long>(refs.size()));
  RecomputeProfile(name);
}

bool IDSProfile::RecomputeProfile(const std::string& name) {
  if (name.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::Profile name empty for recompute profile").tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  auto entry = profileSigs_.find(name);
  if (entry == profileSigs_.end()) return false;
  std::string rules;
  unsigned long resolved = 0;
  for (const SigKey& key : entry->second) {
    auto sig = signatures_.find(key);
    // A reference without a known rule is skipped but stays in the profile. With three references
    // and two known rules the file gets two lines, and the third follows when a later signature
    // map triggers a recompute. Profiles and signatures may therefore arrive in either order.
    if (sig == signatures_.end() || sig->second.empty()) continue;
    rules += sig->second;
    rules += '\n';
    ++resolved;
  }
  IDS_LOG(LEVEL_INFO,
          "ids: IDSProfile:: Recompute Profile sigs done successfully, Profile name: %1, Total sig/rev tuples: %2, "
          "Tuples resolved: %3, Total sigs in map: %4",
          name, static_cast<unsigned long>(entry->second.size()), resolved,
          static_cast<unsigned long>(signatures_.size()));
  return CreateProfile(name, rules);
}

void IDSProfile::RecomputeAllProfiles(uint32_t& count) {
  count = 0;
  std::set<std::string> names;
  for (const auto& [name, refs] : profileSigs_) names.insert(name);
  for (const auto& name : names) {
    if (RecomputeProfile(name)) ++count;
  }
}

bool IDSProfile::UpdateSignatureMap(const std::string& json, uint32_t& count) {
  count = 0;
  if (json.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::Sign map input empty").tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  // Parsing goes into a separate map, so a list that cannot be parsed leaves the current
  // signatures and profiles as they are, with count at 0.
  SignatureMap next;
  if (!ParseSignatureList(json, next)) return false;
  signatures_ = std::move(next);
  IDS_LOG(LEVEL_INFO, "ids: IDSProfile::%1: New sign map stored successfully, total sign count: %2", __func__,
          static_cast<unsigned long>(signatures_.size()));
  // Every profile is rebuilt and marked as changed, even if none of its own rules differ, so each
  // one gets a fresh tenant at the next Finalize.
  RecomputeAllProfiles(count);
  return true;
}

void IDSProfile::ClearSignatures(uint32_t& count) {
  signatures_.clear();
  // This also drops the profiles' reference lists, so a later signature file alone does not bring
  // the profiles back; their rows have to arrive again.
  DeleteAllProfiles(count);
}

void IDSProfile::DeleteAllProfiles(uint32_t& count) {
  count = 0;
  // DeleteProfile erases from profileSigs_, which would invalidate an iterator over it and destroy
  // the key passed by reference. The loop therefore walks a copy of the names.
  std::set<std::string> names;
  for (const auto& [name, refs] : profileSigs_) names.insert(name);
  for (const auto& name : names) {
    DeleteProfile(name);
    ++count;
  }
}

void IDSProfile::SetClassificationConfig(const std::string& text) {
  classification_ = text;
  WriteClassificationConfig();
}

bool IDSProfile::computeDifference(TenantIds& creates, TenantIds& deletes) {
  // With no known tenants there is nothing to delete or replace, so every profile is created and
  // the change marks do not matter.
  if (tenants_.empty()) {
    bool placed = true;
    for (const auto& name : profiles_) {
      IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Marking profile (%2) for CREATE", __func__, name);
      const uint32_t id = AllocateTenantId(tenants_);
      if (id == kNoTenantId) {
        IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::%1: No free tenant id for profile %2", __func__, name)
            .tag("errorCode:IDSERR_INTERNAL");
        unplaced_.insert(name);
        placed = false;
        continue;
      }
      tenants_[name] = id;
      creates[id] = name;
    }
    return placed;
  }
  // Changes go into a copy, because tenants_ is being walked here and must also keep the old ids
  // visible to PlaceChanged.
  TenantTable next = tenants_;
  for (const auto& [name, id] : tenants_) {
    if (profiles_.count(name) != 0) continue;
    IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Marking profile (%2, %3) for DELETE", __func__, name, id);
    deletes[id] = name;
    next.erase(name);
  }
  const bool placed = PlaceChanged(next, creates, deletes);
  tenants_ = std::move(next);
  return placed;
}

// Each changed profile gets a fresh tenant: the one it had, if any, goes.
bool IDSProfile::PlaceChanged(TenantTable& next, TenantIds& creates, TenantIds& deletes) {
  bool placed = true;
  for (const auto& name : changed_) {
    auto held = next.find(name);
    if (held != next.end()) {
      IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Marking profile (%2) for UPDATE", "computeDifference", name);
      // A profile held at id 5 gets 5 in deletes and, if 8 is the next free id, 8 in creates.
      deletes[held->second] = name;
    } else {
      IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Marking profile (%2) for CREATE", "computeDifference", name);
    }
    // The old table is checked rather than next: it still lists the tenants being deleted in this
    // pass, so none of their ids is handed out before the engine has dropped them.
    const uint32_t id = AllocateTenantId(tenants_);
    if (id == kNoTenantId) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::%1: No free tenant id for profile %2", "computeDifference", name)
          .tag("errorCode:IDSERR_INTERNAL");
      // Its old tenant is deleted all the same; the profile waits for an id.
      next.erase(name);
      unplaced_.insert(name);
      placed = false;
      continue;
    }
    next[name] = id;
    creates[id] = name;
  }
  return placed;
}

bool IDSProfile::Finalize(TenantOps& ops) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked", __func__);
  TenantIds creates, deletes;
  // Profiles that found no id last time are tried again as changed ones.
  changed_.insert(unplaced_.begin(), unplaced_.end());
  // Must be emptied before computeDifference runs, which fills it again with the profiles that
  // still find no id.
  unplaced_.clear();
  const bool placed = computeDifference(creates, deletes);
  for (const auto& [id, name] : creates) {
    const std::string file = ConfigFile(name);
    IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Profile (%2, %3) set for CREATE", __func__, id, file);
    // For a replaced profile, the create and the delete operation name the same configuration file
    // and differ in the tenant id.
    ops.insert({TENANT_CREATE, file, id});
  }
  for (const auto& [id, name] : deletes) {
    const std::string file = ConfigFile(name);
    IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Profile (%2, %3) set for DELETE", __func__, id, file);
    ops.insert({TENANT_DELETE, file, id});
  }
  // Clearing is right even when some profile was not placed, since unplaced_ carries its name to
  // the next pass.
  changed_.clear();
  return placed;
}

}  // namespace CfgAgent
