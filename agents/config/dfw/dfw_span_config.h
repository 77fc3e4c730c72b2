// Which vNICs the firewall module filters at all. The host's packet-filter
// table device keeps, per agent, a default include table (the agent's
// filter goes on every vNIC) and an exclude table (vNICs that get no filter
// of the agent). The span configuration keeps those tables in step with the
// store's spans and revalidates the running VMs after a change, so the new
// tables take effect.
//
// Rule component types index the collections: 0 the firewall agent, 1 the
// service-insertion agent; 2 is accepted but selects none, above 2 is
// invalid.
//
// Locks: `spanLock` guards the collections; the kernel requests, the VM list
// script and a revalidation's sleep run without it, except in
// `ExcludeFilters`. The filter repository's lock is taken before it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class DfwMain;

class DfwSpanConfig : public ozn::RefCounted<DfwSpanConfig, ozn::IRefCountable> {
 public:
  using Vifs = std::set<std::string>;
  using Vnics = std::set<std::string>;
  // World id to VM UUID.
  using Vms = std::map<uint32_t, std::array<uint8_t, 16>>;

  explicit DfwSpanConfig(DfwMain* owner = nullptr) : owner(owner) {}

  // Both agents' default include tables, both enabled, then the running VMs
  // revalidated (its result).
  bool Init();
  // Nothing happens when the agent is already in that state.
  void EnableDfw();
  void EnableSi();
  void DisableDfw();
  void DisableSi();
  // The whole exclusion list of a type: the kernel's exclude table and the
  // collections brought in line with it.
  void ExcludeVifs(const Vifs& vifs, uint32_t type);
  // Newly seen filters whose VIF is excluded, added to the kernel's table.
  bool ExcludeFilters(const FilterMap& filters, uint32_t type);
  bool IsVifExcluded(const std::string& vif, uint32_t type) const;
  bool IsFilterExcluded(const std::string& vif, uint32_t type) const;

  // Command-socket queries.
  void GetFirewallStatus(bool& enabled) const { enabled = dfwEnabled; }
  void GetRuleComponents(Vifs& out, uint32_t type) const;

  bool DfwEnabled() const { return dfwEnabled; }
  bool SiEnabled() const { return siEnabled; }
  Vifs ExcludedVifs(uint32_t type) const;

  // The kernel side, each logging its own failures.
  bool RevalidateRunningVms();
  static bool ReadRunningVms(Vms& vms);
  static bool RevalidateVm(uint32_t worldId, const std::array<uint8_t, 16>& uuid);
  static bool ReadExcludeTable(uint32_t type, Vnics& vnics);
  static bool ReplaceExcludeTable(uint32_t type, const Vnics& vnics);
  static bool UpdateExcludeTable(const std::vector<FilterRecord>& add, const std::vector<FilterRecord>& remove,
                                 uint32_t type);
  static bool AddToExcludeTable(const std::vector<FilterRecord>& add, uint32_t type);
  // The entries of a table read from the kernel; false after logging for a
  // malformed one (what was read before it stays in `vnics`).
  static bool ParseExcludeTable(const uint8_t* data, size_t len, Vnics& vnics);

 private:
  static bool SetDefaultInclude(const char* agent, uint32_t code);
  static bool ClearInclude(const char* agent);
  void Enable(std::atomic<bool>& flag, const char* line, const char* agent, uint32_t code);
  void Disable(std::atomic<bool>& flag, const char* line, const char* agent);
  void LogExcluded(uint32_t type) const;

  mutable std::shared_mutex spanLock;
  Vifs excludedVifs[2];
  FilterMap excludedFilters[2];
  // Read by the command socket's thread without the lock.
  std::atomic<bool> dfwEnabled{false};
  std::atomic<bool> siEnabled{false};
  DfwMain* owner;
};

}  // namespace CfgAgent
