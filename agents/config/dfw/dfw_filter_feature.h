// The three per-filter settings that come from port profiles rather than
// rules: flood protection, session timeouts and the DNS cache's time to
// live. Profile callbacks only record one request per logical switch port;
// a pass of the filter configuration monitor's worker turns the requests, a
// full synchronisation and the VIFs that came or went into one kernel call
// per affected filter.
//
// Lock: each feature's mutex guards `requestMap` and `fullSyncPending` and is
// never held across a kernel, filter-repository or profile-manager call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"
#include "lumofw/lumofw.h"
#include "lumofw/timeout_cmds.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "upm/upm_table.h"

namespace CfgAgent {

class DfwMain;
class DfwFilterConfig;

using ProfileMsg = talvor::ozn::velkdb::ProfileMsg;
using ProfileList = std::vector<ProfileMsg>;

// The kernel keeps flood limits as signed words and reads a negative one as
// "leave as it is", so a larger limit could never be applied.
inline constexpr uint32_t kFloodLimitMax = 0x7fffffff;

// The DNS cache's time to live as the kernel takes it.
struct TTLConfig {
  enum Mode : uint8_t { USE_TTL = 0, NEVER_EXPIRE = 1, AUTO = 2 };
  uint8_t mode = AUTO;
  uint32_t ttl = 0;
  bool operator==(const TTLConfig&) const = default;
};

// No limits, SYN cache and spoofing off.
extern const LumoFirewall::FWFloodCfg_t defaultFloodConfig;
// The library's defaults; the timeout feature's constructor selects the
// eleven timeouts a profile can carry.
extern LumoFirewall::FWInstTimeout_ defaultTimeoutConfig;
inline constexpr unsigned kProfileTimeoutCount = 11;

// Logs a failed setting; 0 and 21 (the filter's port is gone) count as done.
void ReportFilterSetting(FWStatus_t status, const char* failed, const std::string& vif, const FilterRecord& filter);

class DfwFilterFeature : public ozn::RefCounted<DfwFilterFeature, ozn::IRefCountable> {
 public:
  ~DfwFilterFeature() override = default;
  virtual void stop() = 0;
  virtual talvor::ozn::velkdb::ProfileType getProfileType() const = 0;
  virtual void monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) = 0;
  virtual void processConfig(const FilterMap& addedVifs, const FilterMap& deletedVifs) = 0;
};

// The log texts of one feature; a null text is not written.
struct FeatureTexts {
  const char* destroyed;
  const char* stopped;
  const char* callback;
  const char* emptyProfiles;  // null: the default is recorded before every update
  const char* received;
  const char* unhandled;
  const char* updated;
  const char* processing;
  const char* cleanedUp;
  const char* applyNew;
  const char* applyDefault;
  const char* skipping;
  const char* queried;
  const char* invalidType;
  const char* configuredNew;
  int configuredNewLevel;
  const char* notApplied;
  const char* done;
};

// What the three features share: recording requests and running a pass.
// `Record` is the kernel's record of the setting.
template <class Record>
class DfwProfileFeature : public DfwFilterFeature {
 public:
  void stop() override;
  void monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) override;
  void processConfig(const FilterMap& addedVifs, const FilterMap& deletedVifs) override;

 protected:
  DfwProfileFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig, const FeatureTexts& texts)
      : dfwMain(dfwMain), filterConfig(filterConfig), texts_(texts) {}

  virtual Record defaultRecord() const = 0;
  // A profile it cannot use is logged and gives the default.
  virtual Record parseProfile(const ProfileMsg& profile) const = 0;
  // Logs its own outcome.
  virtual void applyConfig(const std::string& vif, const Record& record, const FilterRecord& filter) const = 0;

  std::mutex mutex;
  bool fullSyncPending = false;
  std::map<std::string, Record> requestMap;
  DfwMain* const dfwMain;
  DfwFilterConfig* const filterConfig;

 private:
  void recordUpdate(const ozn::upm::ProfileUpdate& update);
  void cleanUpDeleted(const FilterMap& deletedVifs) const;
  void applyPending(std::map<std::string, Record>& pending, bool fullSync) const;
  void configureAdded(const FilterMap& addedVifs) const;
  Record effectiveRecord(const std::string& lsp) const;

  const FeatureTexts& texts_;
};

class DfwFloodFeature : public DfwProfileFeature<LumoFirewall::FWFloodCfg_t> {
 public:
  DfwFloodFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig);
  ~DfwFloodFeature() override;
  talvor::ozn::velkdb::ProfileType getProfileType() const override { return talvor::ozn::velkdb::DFW_FLOOD; }
  LumoFirewall::FWFloodCfg_t parseProfile(const ProfileMsg& profile) const override;

 protected:
  LumoFirewall::FWFloodCfg_t defaultRecord() const override { return defaultFloodConfig; }
  void applyConfig(const std::string& vif, const LumoFirewall::FWFloodCfg_t& record,
                   const FilterRecord& filter) const override;
};

class DfwTimeoutFeature : public DfwProfileFeature<LumoFirewall::FWInstTimeout_> {
 public:
  DfwTimeoutFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig);
  ~DfwTimeoutFeature() override;
  talvor::ozn::velkdb::ProfileType getProfileType() const override {
    return talvor::ozn::velkdb::DFW_SESSION_TIMER;
  }
  LumoFirewall::FWInstTimeout_ parseProfile(const ProfileMsg& profile) const override;

 protected:
  LumoFirewall::FWInstTimeout_ defaultRecord() const override { return defaultTimeoutConfig; }
  void applyConfig(const std::string& vif, const LumoFirewall::FWInstTimeout_& record,
                   const FilterRecord& filter) const override;
};

class DfwDnsProfileConfigFeature : public DfwProfileFeature<TTLConfig> {
 public:
  DfwDnsProfileConfigFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig);
  ~DfwDnsProfileConfigFeature() override;
  talvor::ozn::velkdb::ProfileType getProfileType() const override { return talvor::ozn::velkdb::DFW_DNS; }
  TTLConfig parseProfile(const ProfileMsg& profile) const override;

  static TTLConfig defaultTTLConfig;

 protected:
  TTLConfig defaultRecord() const override { return defaultTTLConfig; }
  void applyConfig(const std::string& vif, const TTLConfig& record, const FilterRecord& filter) const override;
};

}  // namespace CfgAgent
