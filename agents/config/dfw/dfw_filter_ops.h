// What a pass of the process loop does to one filter, or to the shared
// address sets: the per-filter realization. Each operation asks the object
// cache for a command list, runs it on the filter's port, turns a failure
// into the firewall's runtime status, reports success and logs its own
// failure. Without an owner the list operations leave the kernel alone.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "agents/config/dfw/filter_record.h"
#include "lumofw/lumofw.h"

namespace LumoFirewall {
class CLumoFWCmdList;
}  // namespace LumoFirewall

namespace CfgAgent {

class DfwMain;

// Kernel-side runtime-status error ids of a list that failed to run.
inline constexpr uint32_t kKernelOutOfMemoryError = 1100;
inline constexpr uint32_t kIoctlFailureError = 1101;

class DfwFilterOps {
 public:
  // Null handle: the process's connection.
  explicit DfwFilterOps(DfwMain* owner = nullptr, fwlibhandle_* handle = nullptr) : owner_(owner), handle_(handle) {}
  virtual ~DfwFilterOps() = default;

  virtual bool CleanupFilter(const FilterRecord& filter);
  virtual bool ApplyRuleConfig(const FilterRecord& filter, bool globalAddrMode);
  // Only the filter's address sets among `changed`.
  virtual bool UpdateAddrSets(const FilterRecord& filter, const std::set<std::string>& changed);
  virtual bool ApplyGlobalAddrSetConfig();
  virtual bool CleanGlobalAddrSets(bool referenceCheck);
  virtual bool SetExportVersion(const FilterRecord& filter, uint32_t version);
  virtual bool SetFastpathFlag(const FilterRecord& filter, bool flag);

  // The VIF's MAC in the state cache: its runtime MAC, else for a container
  // VIF the first MAC bound to its logical port; 0 when there is none.
  uint64_t findFilterMacAddr(const std::string& vifId) const;
  // Hands the record's MAC to the filter; a failure is only logged.
  void setVifMacAddress(const std::string& vifId, const FilterRecord& filter);

 private:
  fwlibhandle_* handle() const;
  // Runs and frees the list; a failure is reported with `failed` (%1 the
  // filter, %2 the VIF, %3 the status text).
  bool run(LumoFirewall::CLumoFWCmdList* list, marrow_port_& port, const FilterEntry& entry, const char* failed);
  // The runtime status of a status code other than success.
  void reportStatus(FWStatus_t status);

  DfwMain* owner_;
  fwlibhandle_* handle_;
};

}  // namespace CfgAgent
