// What one store transaction brings to the firewall's message cache,
// collected before any of it reaches the tables.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "agents/config/dfw/dfw_msg_cache.h"

namespace CfgAgent {

struct DfwMsgCache::Batch {
  using Messages = std::map<std::string, std::unique_ptr<LcpFirewallMsg>>;
  using Relations = std::unordered_map<std::string, std::unique_ptr<talvor::ozn::velkdb::EntityGroupRelationMsg>>;

  // An id may stand in both the added and the deleted map of its kind; ApplyDeletes then lets the
  // addition win.
  Messages addedSections, deletedSections;
  Messages addedContainers, deletedContainers;
  Messages addedRules, deletedRules;
  Relations addedRelations, deletedRelations;
  std::set<std::string> dfwExclusions, siExclusions;

  // Zero means that no barrier came with the batch.
  uint64_t barrier = 0;
  uint32_t versionMajor = 0, versionMinor = 0;
  // These defaults count only once `globalConfigSeen` is set.
  bool globalAddrMode = defEnableGlobalAddress;
  bool fastpathMode = defEnableFastpathLookup;
  bool dfwExcludeAll = false, siExcludeAll = false;

  bool globalConfigSeen = false;
  bool dfwSpanSeen = false, siSpanSeen = false;
  bool idfwChanged = false, idsChanged = false;

  // A mode change counts as an object, so ApplyObjects runs and raises DFW_FLAG_CONFIG even when
  // no table entry changes.
  bool ObjectsPresent() const {
    return !addedSections.empty() || !deletedSections.empty() || !addedContainers.empty() ||
           !deletedContainers.empty() || !addedRules.empty() || !deletedRules.empty() || !addedRelations.empty() ||
           !deletedRelations.empty() || idfwChanged || idsChanged;
  }
};

}  // namespace CfgAgent
