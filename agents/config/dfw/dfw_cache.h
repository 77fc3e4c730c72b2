// The firewall object cache: what the process loop rebuilds from the
// message cache, and the lists of what the kernel holds for a filter, which
// the configuration compares with what it creates.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"
#include "lumofw/lumofw.h"

namespace CfgAgent {

class DfwMsgCache;

// The name of the pseudo filter that holds the shared address sets.
inline constexpr const char* kSharedAddrSetFilter = "shared-addrset-filter-";

class DfwCache : public ozn::RefCounted<DfwCache, ozn::IRefCountable> {
 public:
  using Names = std::set<std::string>;

  // Rebuilds from the message cache's tables; called with its mutex held.
  bool build(const DfwMsgCache& messages);
  // Adds the composite containers that include a changed one.
  bool updateChangedContainers(std::set<std::string>& changed);

  // What the kernel holds: the filter's address sets and containers, or with
  // `shared` those of the shared pseudo filter; the shared ones no anchor
  // refers to; the filter's rule sets. Null handle: the process's
  // connection. False after logging when the kernel could not be asked;
  // names found are added to the set.
  bool getKernelAddrSets(const FilterEntry& filter, Names& names, bool shared, fwlibhandle_* handle = nullptr);
  bool getUnreferencedSharedAddrSets(Names& names, fwlibhandle_* handle = nullptr);
  bool getKernelRuleSets(const FilterEntry& filter, Names& names, fwlibhandle_* handle = nullptr);

  // Identity firewall and intrusion detection modes, copied before each pass.
  uint32_t featureFlags = 0;
};

}  // namespace CfgAgent
