#include "agents/config/router/gnr_multicast.h"

#include "agents/config/router/gnr_global_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

void GnrMulticast::ProcessMutlicastConfigUpdate(const MulticastChanges& changes, RecordBatch& batch) {
  CFGAGENT_LOG(LEVEL_INFO, "ProcessMutlicastConfigUpdate called");
  for (const auto& [config, add] : changes) ProcessChange(config, add, batch);
  CFGAGENT_LOG(LEVEL_INFO, "ProcessMutlicastConfigUpdate : done");
}

void GnrMulticast::ProcessChange(const v3::MulticastConfigMsg& config, bool add, RecordBatch& batch) {
  const std::string configText = UuidMsgToString(config.id());
  CFGAGENT_LOG(LEVEL_INFO, "ProcessMutlicastConfigUpdate : sent update tokernel for LR %1 : ", configText);
  uint32_t gnrId = 0;
  if (!l3Table_.GetRouterGnrId(config.lr_uuid(), gnrId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "multicast config update, GNR ID not found for LR %1", configText)
        .tag("errorCode:LCP00029");
    return;
  }
  cache_[gnrId] = {config, add};
  const bool disable = !add || (config.has_enabled() && !config.enabled());
  if (!disable && !CanEnable(config)) return;
  host_.AppendRecord(batch, BuildMulticastUpdate(gnrId, config, !disable));
  CFGAGENT_LOG(LEVEL_INFO, "ProcessMutlicastConfigUpdate : sent update tokernel for GNR ID %1 : ", gnrId);
}

bool GnrMulticast::CanEnable(const v3::MulticastConfigMsg& config) const {
  const std::string configText = UuidMsgToString(config.id());
  if (!config.has_igmp_config()) {
    CFGAGENT_LOG(LEVEL_INFO, "multicast config update without igmp config LR %1", configText);
    return false;
  }
  if (!config.has_replication_range_msg()) {
    CFGAGENT_LOG(LEVEL_INFO, "multicast config update without replication range msg LR %1", configText);
    return false;
  }
  return true;
}

void GnrMulticast::FullSyncMulticastConfig(const UuidMsg& routerId, uint32_t gnrId, RecordBatch& batch) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: FullSyncMulticastConfig for gnr %2", appName_, gnrId);
  v3::MulticastConfigMsg config;
  bool add = false;
  if (auto it = cache_.find(gnrId); it != cache_.end()) {
    std::tie(config, add) = it->second;
  } else {
    StateCacheL3Table::MulticastConfig stored;
    if (!l3Table_.GetMulticastConfig(routerId, stored)) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Didn't find the MulticastConfig in both local cache & in L3 State Cache, for gnr %2",
                   appName_, gnrId);
      return;
    }
    config = stored.config;
  }
  // Unlike a change, a full sync's add sends the enable form even for a
  // configuration switched off: its enabled byte is 0 then.
  if (add && !CanEnable(config)) return;
  host_.AppendRecord(batch, BuildMulticastUpdate(gnrId, config, add));
  CFGAGENT_LOG(LEVEL_INFO, "FullSyncMulticastConfig : sent update tokernel for GNR ID %1 : ", gnrId);
}

}  // namespace CfgAgent
