#include "agents/config/dfw/dfw_filter_ops.h"

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

// The rule sets and address sets a filter is given come with the object
// cache's conversion; until then a filter keeps what it has.
bool DfwFilterOps::CleanupFilter(const FilterRecord&) { return true; }
bool DfwFilterOps::ApplyRuleConfig(const FilterRecord&, bool) { return true; }
bool DfwFilterOps::UpdateAddrSets(const FilterRecord&, const std::set<std::string>&) { return true; }
bool DfwFilterOps::ApplyGlobalAddrSetConfig() { return true; }
bool DfwFilterOps::CleanGlobalAddrSets(bool) { return true; }

bool DfwFilterOps::SetExportVersion(const FilterRecord& filter, uint32_t version) {
  if (SetFilterExportVersion(filter.info, version)) return true;
  DFW_LOG(LEVEL_ERROR, "dfw: failed to set export version %1 of filter %2", version, filter.info.filterName);
  return false;
}

bool DfwFilterOps::SetFastpathFlag(const FilterRecord& filter, bool flag) {
  if (SetFilterFastpathFlag(filter.info, flag)) return true;
  DFW_LOG(LEVEL_ERROR, "dfw: failed to set fastpath flag %1 of filter %2", flag, filter.info.filterName);
  return false;
}

}  // namespace CfgAgent
