// A barrier: the staged changes applied all at once, kind by kind.
#include <algorithm>

#include "exporter/aggsvc/base/agg_log.h"
#include "ipfix_config/config_manager.h"

namespace ozn::exporter::fw {

namespace v = talvor::ozn::velkdb;
using talvor::ozn::firewall::LcpFirewallMsg;

namespace {

using FirewallList = PendingUpdate::List<LcpFirewallMsg>;

enum FirewallKind { kContainer, kCollector, kProfile, kKinds };

struct KindTexts {
  const char* checking;
  const char* ignore;
};
constexpr KindTexts kKindTexts[kKinds] = {
    {"ipfix:checking container to delete: %s", "ipfix:found container to ignore: %s"},
    {"ipfix:checking collector config to delete: %s", "ipfix:found collector config to ignore: %s"},
    {"ipfix:checking profile to delete: %s", "ipfix:found profile to ignore: %s"},
};

// Judged in this order when a message carries more than one.
int KindOf(const LcpFirewallMsg& msg) {
  if (msg.has_container()) return kContainer;
  if (msg.has_ipfix_collector_config()) return kCollector;
  if (msg.has_ipfix_dfw_config()) return kProfile;
  return kKinds;
}

UuidKey IdOf(const LcpFirewallMsg& msg, int kind) {
  if (kind == kContainer) return UuidKeyOf(msg.container().id());
  if (kind == kCollector) return UuidKeyOf(msg.ipfix_collector_config().id());
  return UuidKeyOf(msg.ipfix_dfw_config().id());
}

bool HasId(const FirewallList& list, int kind, const UuidKey& id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return IdOf(*m, kind) == id; });
}

struct Sorted {
  FirewallList adds[kKinds];
  FirewallList deletes[kKinds];
};

// A delete whose object is also added is a modification: the object is
// changed in place instead of removed and made anew.
Sorted SortFirewall(FirewallList& adds, FirewallList& deletes) {
  Sorted sorted;
  for (auto& msg : adds) {
    const int kind = KindOf(*msg);
    if (kind == kKinds) continue;
    AGG_LOG(OZN_DEBUG).put("ipfix:processed a msg to add");
    sorted.adds[kind].push_back(std::move(msg));
  }
  for (auto& msg : deletes) {
    const int kind = KindOf(*msg);
    if (kind == kKinds) continue;
    const UuidKey id = IdOf(*msg, kind);
    const std::string text = UuidKeyText(id);
    AGG_LOG(OZN_DEBUG).put(kKindTexts[kind].checking, text.c_str());
    if (HasId(sorted.adds[kind], kind, id)) {
      AGG_LOG(OZN_DEBUG).put(kKindTexts[kind].ignore, text.c_str());
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("ipfix:processed a msg to delete");
    sorted.deletes[kind].push_back(std::move(msg));
  }
  return sorted;
}

template <typename M>
void DropModifiedDeletes(PendingUpdate::List<M>& deletes, const PendingUpdate::List<M>& adds, const char* ignore) {
  auto modified = [&](const std::unique_ptr<M>& del) {
    const UuidKey id = UuidKeyOf(del->id());
    const bool found = std::any_of(adds.begin(), adds.end(), [&](const auto& a) { return UuidKeyOf(a->id()) == id; });
    if (found) {
      AGG_LOG(OZN_DEBUG).put(ignore, UuidKeyText(id).c_str());
    }
    return found;
  };
  deletes.erase(std::remove_if(deletes.begin(), deletes.end(), modified), deletes.end());
}

template <typename M, typename Table>
void ApplyToTable(PendingUpdate::List<M>& deletes, PendingUpdate::List<M>& adds, Table& table, const char* deleting,
                  const char* adding) {
  for (auto& msg : deletes) {
    AGG_LOG(OZN_DEBUG).put(deleting, UuidKeyText(UuidKeyOf(msg->id())).c_str());
    table.Remove(*msg);
    msg.reset();
  }
  for (auto& msg : adds) {
    AGG_LOG(OZN_DEBUG).put(adding, UuidKeyText(UuidKeyOf(msg->id())).c_str());
    table.AddOrUpdate(*msg);
    msg.reset();
  }
}

}  // namespace

void CLumoIpfixConfigManager::monitorBarrierCallback() {
  AGG_LOG(OZN_DEBUG).put("ipfix:Receive velkdb monitor barrier");
  ApplyPendingUpdate();
  pending_ = PendingUpdate{};
  if (vifRefreshNeeded_) {
    RefreshVifs();
    vifRefreshNeeded_ = false;
  }
}

void CLumoIpfixConfigManager::ApplyPendingUpdate() {
  AGG_LOG(OZN_DEBUG).put("ipfix:Updating config");
  ApplyFirewallObjects();
  ApplyRelationsPortsSwitches();
}

void CLumoIpfixConfigManager::ApplyFirewallObjects() {
  Sorted sorted = SortFirewall(pending_.firewallAdds, pending_.firewallDeletes);
  for (auto& msg : sorted.deletes[kContainer]) {
    AGG_LOG(OZN_DEBUG).put("ipfix:deleting container %s", UuidKeyText(IdOf(*msg, kContainer)).c_str());
    containerTable_.Remove(*msg);
  }
  for (auto& msg : sorted.adds[kContainer]) {
    AGG_LOG(OZN_DEBUG).put("ipfix:adding a container: %s", UuidKeyText(IdOf(*msg, kContainer)).c_str());
    containerTable_.AddOrUpdate(std::move(msg));
  }
  for (auto& msg : sorted.deletes[kCollector]) {
    AGG_LOG(OZN_DEBUG).put("ipfix:deleting collector config %s", UuidKeyText(IdOf(*msg, kCollector)).c_str());
    DeleteCollectorConfig(*msg);
  }
  for (auto& msg : sorted.adds[kCollector]) {
    AGG_LOG(OZN_DEBUG).put("ipfix:adding a collector: %s", UuidKeyText(IdOf(*msg, kCollector)).c_str());
    ApplyCollectorConfig(std::move(msg));
  }
  for (auto& msg : sorted.deletes[kProfile]) {
    AGG_LOG(OZN_DEBUG).put("ipfix:deleting a config profile: %s", UuidKeyText(IdOf(*msg, kProfile)).c_str());
    DeleteCfgProfile(*msg);
  }
  for (auto& msg : sorted.adds[kProfile]) {
    AGG_LOG(OZN_DEBUG).put("ipfix:adding a config profile: %s", UuidKeyText(IdOf(*msg, kProfile)).c_str());
    ApplyCfgProfile(std::move(msg));
  }
}

void CLumoIpfixConfigManager::ApplyRelationsPortsSwitches() {
  PendingUpdate& p = pending_;
  DropModifiedDeletes(p.relationDeletes, p.relationAdds, "ipfix:found entity group relation msg to ignore: %s");
  DropModifiedDeletes(p.portDeletes, p.portAdds, "ipfix:found logical switch port config msg to ignore: %s");
  DropModifiedDeletes(p.switchDeletes, p.switchAdds, "ipfix:found logical switch config msg to ignore: %s");
  ApplyToTable(p.relationDeletes, p.relationAdds, entityGroupRelationTable_, "ipfix:deleting Entity Group Relation: %s",
               "ipfix:adding Entity Group Relation: %s");
  ApplyToTable(p.portDeletes, p.portAdds, logicalSwitchPortTable_, "ipfix:deleting LSP config: %s",
               "ipfix:adding LSP config: %s");
  ApplyToTable(p.switchDeletes, p.switchAdds, logicalSwitchTable_, "ipfix:deleting LS config: %s",
               "ipfix:adding LS config: %s");
}

void CLumoIpfixConfigManager::ApplyCollectorConfig(std::unique_ptr<LcpFirewallMsg> msg) {
  const UuidKey id = UuidKeyOf(msg->ipfix_collector_config().id());
  CollectorPtr config;
  {
    Locks::ScopedLock hold(collectorConfigTable_.mutex);
    CollectorPtr& entry = collectorConfigTable_.map[id];
    if (!entry) {
      entry = parts_.makeCollectorConfig(id);
      entry->SetPollInterval(pollInterval_);
    }
    config = entry;
  }
  if (config->Apply(std::move(msg)) != 0) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Ipfix collector config applied failed for %s.", UuidKeyText(id).c_str());
  }
}

void CLumoIpfixConfigManager::DeleteCollectorConfig(const LcpFirewallMsg& msg) {
  const UuidKey id = UuidKeyOf(msg.ipfix_collector_config().id());
  CollectorPtr gone;
  {
    Locks::ScopedLock hold(collectorConfigTable_.mutex);
    auto found = collectorConfigTable_.map.find(id);
    if (found != collectorConfigTable_.map.end()) {
      gone = std::move(found->second);
      collectorConfigTable_.map.erase(found);
    }
  }
  if (!gone) {
    AGG_LOG(OZN_WARNING).put("ipfix:Collector config not found: %s", UuidKeyText(id).c_str());
  }
}

void CLumoIpfixConfigManager::ApplyCfgProfile(std::unique_ptr<LcpFirewallMsg> msg) {
  const UuidKey id = UuidKeyOf(msg->ipfix_dfw_config().id());
  const std::string text = UuidKeyText(id);
  ProfilePtr profile;
  {
    Locks::ScopedLock hold(mutex_);
    ProfilePtr& entry = cfgProfiles_[id];
    if (!entry) {
      entry = std::make_shared<CLumoIpfixConfigProfile>(id, *this, parts_);
      AGG_LOG(OZN_DEBUG).put("ipfix:Added new cfg profile for %s.", text.c_str());
    }
    profile = entry;
  }
  if (profile->Update(std::move(msg)) != 0) {
    AGG_LOG(OZN_WARNING).put("ipfix:Cfg profile applied failed for %s.", text.c_str());
  } else {
    AGG_LOG(OZN_DEBUG).put("ipfix:Updated cfg profile for %s.", text.c_str());
  }
}

// The profile itself goes with its last reference, outside the lock.
void CLumoIpfixConfigManager::DeleteCfgProfile(const LcpFirewallMsg& msg) {
  const UuidKey id = UuidKeyOf(msg.ipfix_dfw_config().id());
  ProfilePtr gone;
  Locks::ScopedLock hold(mutex_);
  auto found = cfgProfiles_.find(id);
  if (found == cfgProfiles_.end()) return;
  AGG_LOG(OZN_DEBUG).put("ipfix:Deleting from cfg profiles for cfg uuid: %s", UuidKeyText(id).c_str());
  gone = std::move(found->second);
  cfgProfiles_.erase(found);
  for (auto it = vifProfiles_.begin(); it != vifProfiles_.end();) {
    if (it->second != gone) {
      ++it;
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("ipfix:Deleting from vif profiles for vif uuid: %s", it->first.c_str());
    it = vifProfiles_.erase(it);
  }
}

}  // namespace ozn::exporter::fw
