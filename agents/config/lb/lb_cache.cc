/*
 * Converts id keys to text and message form, and empties the cache's maps.
 */
#include "agents/config/lb/lb_cache.h"

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

std::string UuidKey::ToString() const { return UuidHalvesToString(left, right); }

lbv::UuidMsg UuidMsgOf(const UuidKey& key) {
  lbv::UuidMsg id;
  id.set_left(key.left);
  id.set_right(key.right);
  return id;
}

// The maps own their records, so pointers obtained earlier from Find dangle after this call.
void LbMsgCache::ClearLbCache() {
  CFGAGENT_LOG(LEVEL_INFO, "LB: Clear LB cache");
  serviceMap.clear();
  virtualServerMap.clear();
  poolMap.clear();
  appProfileMap.clear();
  containerMap.clear();
  lspMap.clear();
  ContainerLspMap.clear();
  persistProfileMap.clear();
}

}  // namespace CfgAgent
