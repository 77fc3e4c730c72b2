// The IDS component of the message dispatcher (type 9). It reads the five
// kinds of store rows that concern intrusion detection (barrier, host
// configuration, context profiles, global configuration, signatures),
// keeps the host's IDS status, the event syslog switch and the last
// barrier, hands signatures and profiles to the profile store, records what
// changed as flags and wakes the application. Everything runs under the
// application's cache lock; the application is woken after it is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "agents/config/ids/ids_profile.h"
#include "agents/config/ids/ids_types.h"
#include "agents/config/statecache/component.h"

namespace CfgAgent {

class IDSMain;

// The gzip data inflated; empty (and logged) when it is empty or not gzip.
std::string DecompressSignatureFile(const std::string& input);
// 8-4-4-4-12 lower-case text of the two halves.
std::string UuidToString(uint64_t left, uint64_t right);

class IDSMsgCache : public ozn::RefCounted<IDSMsgCache, Component> {
 public:
  IDSMsgCache(std::mutex* cacheLock, IDSMain* app);

  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;

  // Takes the cache lock itself.
  bool initialize(const std::string& confDir, const std::string& ruleDir, const std::string& sigDumpDir);
  // The rest with the cache lock held.
  bool synchronize(const TenantTable& tenants);
  bool persist();
  uint32_t GetFlags() const { return flags_; }
  bool GetIdsEvtSyslogToggle() const { return syslogToggle_; }
  void ClearFlags() { flags_ = 0; }
  void clearCache();
  bool saveProfiles(TenantOps& ops);
  void listProfiles(std::set<std::string>& names) const;
  bool dumpSignatures();
  bool dumpProfile(const std::string& name);

  uint32_t hostIdsStatus() const { return hostIdsStatus_; }
  uint64_t barrierNumber() const { return barrierNumber_; }
  IDSProfile& profileStore() { return *profile_; }

 private:
  // Each false ends the batch.
  bool HandleBarrier(const VelkDBUpdateMsg& row);
  bool HandleHostConfig(const VelkDBUpdateMsg& row);
  bool HandleContextProfile(const VelkDBUpdateMsg& row);
  void HandleGlobalConfig(const VelkDBUpdateMsg& row);
  bool HandleIdsSignatures(const VelkDBUpdateMsg& row);
  bool ApplyRows(const UpdateList& rows);

  uint32_t flags_ = 0;
  bool syslogToggle_ = false;
  std::string hostConfigId_;
  std::mutex* cacheLock_;
  uint32_t hostIdsStatus_ = IDS_STATUS_DISABLED;
  uint64_t barrierNumber_ = 0;
  boost::intrusive_ptr<IDSProfile> profile_;
  IDSMain* app_;
};

}  // namespace CfgAgent
