#include "agents/config/dfw/dfw_cache.h"

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_msg_cache.h"

namespace CfgAgent {

// The rule library's rules, address sets and containers are made from the
// tables by the object cache's conversion; until it is here the tables are
// the cache.
bool DfwCache::build(const DfwMsgCache& messages) {
  DFW_LOG(LEVEL_DEBUG, "dfw: object cache from %1 sections, %2 rules, %3 containers", messages.sections.size(),
          messages.rules.size(), messages.containers.size());
  return true;
}

bool DfwCache::updateChangedContainers(std::set<std::string>&) { return true; }

}  // namespace CfgAgent
