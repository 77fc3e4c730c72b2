// What one rule record hands over when a filter's configuration is made or
// the command line asks for one logical port.
#include <algorithm>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_section.h"
#include "lumofw/address.h"
#include "lumofw/container_id.h"
#include "lumofw/rule.h"

namespace CfgAgent {

namespace {

// Copies one named container from a record's cache into the collection. An empty name, a name
// already entered, a null cache or an unknown name gives false and leaves the map as it was. The
// result only decides whether a log line is written; a miss does not fail the collection.
template <class Map>
bool Enter(const Map* cache, Map& map, const std::string& name) {
  if (name.empty() || map.count(name) != 0 || cache == nullptr) return false;
  const auto it = cache->find(name);
  if (it == cache->end()) return false;
  map.emplace(name, it->second);
  return true;
}

template <class Map>
bool EnterProfile(const Map* cache, Map& map, const LumoFirewall::CLumoFWContainerID* profile) {
  return profile != nullptr && Enter(cache, map, profile->getContainerID());
}

std::string NameOf(const LumoFirewall::CLumoFWAddress* address) { return address ? address->getName() : ""; }

// A record without a restriction applies to every port; otherwise one match in either list is
// enough. A rule applied to container C1 takes a port in C1 and C2 even when its lspId is not
// listed. A restricted record with both lists null or empty matches no port.
bool AppliesTo(const DfwRuleHoldings& record, const DfwPortQuery& port) {
  if (port.skipAppliedTo || !record.hasAppliedTo) return true;
  if (record.appliedLsps && record.appliedLsps->count(port.lspId) != 0) {
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 matchs direct applied to", record.id);
    return true;
  }
  if (record.appliedContainers &&
      std::any_of(record.appliedContainers->begin(), record.appliedContainers->end(),
                  [&](const std::string& id) { return port.containerIds.count(id) != 0; })) {
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 matchs grouping applied to", record.id);
    return true;
  }
  DFW_LOG(LEVEL_TRACE, "dfw: rule %1 does not match applied to", record.id);
  return false;
}

// The containers every library rule names, and those only the first one
// carries for the whole record.
void EnterContainers(const DfwRuleHoldings& record, const LumoFirewall::CLumoFWRule& rule, bool first,
                     DfwCollection& out) {
  if (rule.hasAttributeProfile() && EnterProfile(record.attrContainerCache, out.attrContainers, rule.getAttributeProfile())) {
    DFW_LOG(LEVEL_TRACE, "dfw: got context profile %1 from cache", rule.getAttributeProfile()->getContainerID());
  }
  if (rule.hasTimeAttributeProfile() &&
      EnterProfile(record.attrContainerCache, out.attrContainers, rule.getTimeAttributeProfile())) {
    DFW_LOG(LEVEL_TRACE, "dfw: got time based context profile %1 from cache",
            rule.getTimeAttributeProfile()->getContainerID());
  }
  // Source, destination and extended source are read from the record's first library rule alone,
  // so a later rule naming a different one would not get that container entered here.
  if (!first) return;
  const std::string source = NameOf(rule.source());
  if (Enter(record.addrSetCache, out.addrSets, source)) {
    DFW_LOG(LEVEL_TRACE, "dfw: got src container %1 from cache", source);
  }
  const std::string destination = NameOf(rule.destination());
  if (Enter(record.addrSetCache, out.addrSets, destination)) {
    DFW_LOG(LEVEL_TRACE, "dfw: got dst container %1 from cache", destination);
  }
  if (rule.hasExtSrcProfile() && EnterProfile(record.attrContainerCache, out.attrContainers, rule.getExtSrcProfile())) {
    DFW_LOG(LEVEL_TRACE, "dfw: got extended src  %1 from cache", rule.getExtSrcProfile()->getContainerID());
  }
}

}  // namespace

bool CollectRuleForFilter(const DfwRuleHoldings& record, const DfwPortQuery& port, DfwCollection& out) {
  // False travels up and ends the collection of the whole section list. The two checks after it
  // return true with the output untouched, because a rule that has nothing for this port is no
  // error.
  if (!record.built) return false;
  if (record.rules.empty()) return true;
  if (!AppliesTo(record, port)) return true;
  DFW_LOG(LEVEL_TRACE, "dfw: Fetching rule %1 from cache", record.id);
  bool first = true;
  for (LumoFirewall::CLumoFWRule* rule : record.rules) {
    bool take = true;
    // The two mode tests are independent, so a rule with both profiles needs both flags. With IDS
    // off and three rules of which the second has an IDS profile, the first and third are pushed.
    if (rule->hasExtSrcProfile() && (port.featureFlags & DFW_MODE_IDFW) == 0) {
      DFW_LOG(LEVEL_TRACE, "dfw: Skipped rule %1 due to IDFW is disabled", record.id);
      take = false;
    }
    if (rule->hasIDSProfile() && (port.featureFlags & DFW_MODE_IDS) == 0) {
      DFW_LOG(LEVEL_TRACE, "dfw: Skipped rule %1 due to IDS is disabled", record.id);
      take = false;
    }
    if (take) out.rules.push_back(rule);
    // Runs for a left-out rule as well: if the first rule is skipped, the rules after it still
    // depend on the source and destination containers entered through it.
    EnterContainers(record, *rule, first, out);
    first = false;
  }
  return true;
}

}  // namespace CfgAgent
