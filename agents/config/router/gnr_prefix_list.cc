#include "agents/config/router/gnr_prefix_list.h"

#include "agents/config/router/gnr_prefix_list_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

std::string KeyText(const std::string& key) { return SerializedUuidToString(key); }

}  // namespace

void GnrPrefixLists::Send(const v3::PrefixListMsg& list, RecordBatch& batch) {
  const std::string refusal = PrefixListRefusal(list);
  if (!refusal.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: prefix list %2 (index %3) not sent: %4", appName_, UuidMsgToString(list.id()),
                 list.index(), refusal)
        .tag("errorCode:LCP00028");
    return;
  }
  host_.AppendRecord(batch, BuildPrefixListUpdate(list));
}

void GnrPrefixLists::ProcessPrefixListUpdate(const std::list<v3::PrefixListMsg>& lists, bool add,
                                             RecordBatch& batch) {
  for (const v3::PrefixListMsg& list : lists) {
    const std::string key = list.id().SerializeAsString(), text = UuidMsgToString(list.id());
    const auto it = refs_.find(key);
    if (!add) {
      if (it == refs_.end()) {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: Delete prefixList %2 (index %3) not found in map", appName_, text,
                     list.index())
            .tag("errorCode:LCP00029");
        continue;
      }
      CFGAGENT_LOG(LEVEL_INFO, "%1: Delete prefixList %2 (index %3) ref count %4", appName_, text, list.index(),
                   it->second);
      refs_.erase(it);
    } else if (it == refs_.end()) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Add prefixList %2 (index %3) to map", appName_, text, list.index());
      refs_.emplace(key, 0);
    } else {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Update prefixList %2 (index %3) ref count %4", appName_, text, list.index(),
                   it->second);
      if (it->second != 0) Send(list, batch);
    }
  }
}

void GnrPrefixLists::ReferencePrefixLists(const v3::LogRouterPortConfigMsg& port, RecordBatch& batch) {
  const std::string portText = UuidMsgToString(port.id());
  std::list<std::string> added;
  for (const v3::RoutingPolicyMsg& policy : port.routing_policy()) {
    for (const v3::PrefixListNextHopPairMsg& pair : policy.prefixlist_policy_route()) {
      const std::string key = pair.prefix_list_id().SerializeAsString();
      const std::string text = UuidMsgToString(pair.prefix_list_id());
      const auto it = refs_.find(key);
      if (it == refs_.end()) {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: prefix list %2 not found in ref map when reference lif %3", appName_, text,
                     portText)
            .tag("errorCode:LCP00029");
        continue;
      }
      CFGAGENT_LOG(LEVEL_INFO, "%1: prefix list %2 ref %3 when reference lif %4", appName_, text, it->second,
                   portText);
      if (it->second == 0) {
        v3::PrefixListMsg list;
        if (l3Table_.GetPrefixList(pair.prefix_list_id(), list)) {
          Send(list, batch);
        } else {
          CFGAGENT_LOG(LEVEL_ERROR, "%1: prefix list %2 not found in L3 cache when reference lif %3", appName_, text,
                       portText)
              .tag("errorCode:LCP00029");
        }
      }
      ++it->second;
      added.push_back(key);
    }
  }
  const std::string portKey = port.id().SerializeAsString();
  const auto old = portLists_.find(portKey);
  if (old == portLists_.end()) {
    if (added.empty()) return;
    CFGAGENT_LOG(LEVEL_INFO, "%1: create LRP prefix list ref map entry for lif %2", appName_, portText);
    portLists_.emplace(portKey, std::move(added));
    return;
  }
  for (const std::string& key : old->second) {
    const auto it = refs_.find(key);
    if (it == refs_.end()) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: prefix list %2 not found in ref map when remove old reference lif %3", appName_,
                   KeyText(key), portText)
          .tag("errorCode:LCP00029");
      continue;
    }
    CFGAGENT_LOG(LEVEL_INFO, "%1: prefix list %2 ref %3 when remove old reference lif %4", appName_, KeyText(key),
                 it->second, portText);
    --it->second;
  }
  if (added.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: remove LRP prefix list ref map entry for lif %2", appName_, portText);
    portLists_.erase(old);
  } else {
    old->second = std::move(added);
  }
}

void GnrPrefixLists::UnreferencePrefixLists(const v3::LogRouterPortConfigMsg& port) {
  const std::string portText = UuidMsgToString(port.id());
  for (const v3::RoutingPolicyMsg& policy : port.routing_policy()) {
    for (const v3::PrefixListNextHopPairMsg& pair : policy.prefixlist_policy_route()) {
      const std::string text = UuidMsgToString(pair.prefix_list_id());
      const auto it = refs_.find(pair.prefix_list_id().SerializeAsString());
      if (it == refs_.end()) {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: prefix list %2 not found in ref map when unreference lif %3", appName_, text,
                     portText)
            .tag("errorCode:LCP00029");
        continue;
      }
      CFGAGENT_LOG(LEVEL_INFO, "%1: prefix list %2 ref %3 when unreference lif %4", appName_, text, it->second,
                   portText);
      --it->second;
    }
  }
  if (portLists_.erase(port.id().SerializeAsString()) != 0) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: remove LRP preffix list ref map entry for lif %2 when unreference", appName_,
                 portText);
  }
}

void GnrPrefixLists::GetPrefixListIndexes(const v3::LogRouterPortConfigMsg& port,
                                          std::map<std::string, uint32_t>& indexes) const {
  for (const v3::RoutingPolicyMsg& policy : port.routing_policy()) {
    for (const v3::PrefixListNextHopPairMsg& pair : policy.prefixlist_policy_route()) {
      const std::string key = pair.prefix_list_id().SerializeAsString();
      if (indexes.count(key) != 0) continue;
      uint32_t index = 0;
      if (l3Table_.GetPrefixListIndex(pair.prefix_list_id(), index)) {
        indexes.emplace(key, index);
      } else {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: prefix list %2 not found when get index", appName_,
                     UuidMsgToString(pair.prefix_list_id()))
            .tag("errorCode:LCP00029");
      }
    }
  }
}

void GnrPrefixLists::FullSyncPrefixList() {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync prefix list", appName_);
  std::list<v3::PrefixListMsg> lists;
  l3Table_.GetAllPrefixLists(lists);
  CFGAGENT_LOG(LEVEL_INFO, "%1: Full sync prefixList old reference map size %2", appName_, refs_.size());
  refs_.clear();
  for (const v3::PrefixListMsg& list : lists) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Full sync add prefixList %2 (index %3) to map", appName_,
                 UuidMsgToString(list.id()), list.index());
    refs_.emplace(list.id().SerializeAsString(), 0);
  }
}

}  // namespace CfgAgent
