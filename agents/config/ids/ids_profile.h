// The IDS message cache's profile store: the signatures from the store,
// the IDS context profiles (each a set of signature references), and the
// agent's view of the engine's tenants. It writes the engine's files (a rule
// file and a tenant configuration per profile, the classification file,
// debug dumps) and, once per pass of the application, computes which
// tenants the engine must create and delete. Used only under the
// application's cache lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "agents/config/ids/ids_signatures.h"
#include "agents/config/ids/ids_types.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

inline constexpr uint32_t kFirstTenantId = 2;
inline constexpr uint32_t kLastTenantId = 4096;
// AllocateTenantId's answer when every id is taken.
inline constexpr uint32_t kNoTenantId = 0;

class IDSProfile : public ozn::RefCounted<IDSProfile, ozn::IRefCountable> {
 public:
  IDSProfile() = default;
  ~IDSProfile() override;

  void Initialize(const std::string& ruleDir, const std::string& confDir, const std::string& sigDumpDir);
  void Synchronize(const TenantTable& tenants);
  void ClearCache();
  void ResetTenants();
  void ListTenantNames(std::set<std::string>& names) const;

  bool CreateProfile(const std::string& name, const std::string& rules);
  bool DeleteProfile(const std::string& name);
  void UpdateProfileAttr(const std::string& name, const std::string& attr);
  bool UpdateSignatureMap(const std::string& json, uint32_t& count);
  void ClearSignatures(uint32_t& count);
  void SetClassificationConfig(const std::string& text);

  // The tenant operations of this pass; false when a profile could not get
  // a tenant id (it is tried again at the next pass).
  bool Finalize(TenantOps& ops);
  // Rewrites every engine file when the rule directory is empty or gone.
  void Persist();
  std::string GetTenantConfig(const std::string& name) const;
  void DumpSignatures() const;
  void DumpProfile(const std::string& name) const;

  // The next free id after the counter, wrapping from 4096 to 2;
  // kNoTenantId when every id is in `taken`.
  uint32_t AllocateTenantId(const TenantTable& taken);

  // For the application and the tests.
  const TenantTable& tenants() const { return tenants_; }
  const std::set<std::string>& profiles() const { return profiles_; }
  const SignatureMap& signatures() const { return signatures_; }
  std::string RuleFile(const std::string& name) const { return ruleDir_ + "/" + name + ".rules"; }
  std::string ConfigFile(const std::string& name) const { return confDir_ + "/" + name + ".yaml"; }

 private:
  using TenantIds = std::map<uint32_t, std::string>;

  bool RecomputeProfile(const std::string& name);
  void RecomputeAllProfiles(uint32_t& count);
  void DeleteAllProfiles(uint32_t& count);
  // False when some profile got no tenant id; it stays changed.
  bool computeDifference(TenantIds& creates, TenantIds& deletes);
  bool PlaceChanged(TenantTable& next, TenantIds& creates, TenantIds& deletes);

  // Files (ids_profile_files.cc).
  bool WriteProfileFiles(const std::string& name, const std::string& rules);
  bool RemoveTenantFiles(const std::string& name);
  void WriteClassificationConfig();
  void DumpSignaturesTo(const std::string& dir) const;
  void DumpProfileTo(const std::string& name, const std::string& dir) const;

  uint32_t counter_ = kFirstTenantId;
  std::string ruleDir_;
  std::string confDir_;
  std::string sigDumpDir_;
  std::string classification_;
  TenantTable tenants_;
  std::set<std::string> profiles_;
  std::set<std::string> changed_;
  // Profiles that found no free tenant id at the last pass.
  std::set<std::string> unplaced_;
  SignatureMap signatures_;
  std::map<std::string, SigKeySet> profileSigs_;
};

}  // namespace CfgAgent
