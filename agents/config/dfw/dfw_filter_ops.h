// What a pass of the process loop does to one filter, or to the shared
// address sets: the per-filter realization. Each operation reports success
// and logs its own failure.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "agents/config/dfw/filter_record.h"

namespace CfgAgent {

class DfwFilterOps {
 public:
  virtual ~DfwFilterOps() = default;

  virtual bool CleanupFilter(const FilterRecord& filter);
  virtual bool ApplyRuleConfig(const FilterRecord& filter, bool globalAddrMode);
  // Only the filter's address sets among `changed`.
  virtual bool UpdateAddrSets(const FilterRecord& filter, const std::set<std::string>& changed);
  virtual bool ApplyGlobalAddrSetConfig();
  virtual bool CleanGlobalAddrSets(bool referenceCheck);
  virtual bool SetExportVersion(const FilterRecord& filter, uint32_t version);
  virtual bool SetFastpathFlag(const FilterRecord& filter, bool flag);
};

}  // namespace CfgAgent
