// The command lists of one filter and of the shared pseudo filter: what the
// cached rules, address sets and attribute containers make of them, and the
// destruction of what the kernel holds and the new list no longer
// re-creates. No state between calls: the kernel is asked every time.
#include <cstring>
#include <memory>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/address.h"
#include "lumofw/address_list.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/rule.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_cmds.h"

namespace CfgAgent {

namespace {

using namespace LumoFirewall;
using CmdList = std::unique_ptr<CLumoFWCmdList>;

constexpr const char* kLayer3RuleSet = "mainrs";
constexpr const char* kLayer2RuleSet = "mainrs_L2";
constexpr FWAddrSetType_t kAddrSetType = 0;
constexpr uint32_t kInvalidComponent = 3;

// The list takes the command only once it holds it.
template <class Cmd>
void Append(CLumoFWCmdList& list, std::unique_ptr<Cmd> cmd) {
  list.addCmd(cmd.get());
  cmd.release();
}

// Longer names are cut to what the field holds, keeping its closing NUL.
FWAddrSetID_t AddrSetId(const std::string& name) {
  FWAddrSetID_t id;
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.name, name.data(), std::min(name.size(), sizeof id.name - 1));
  return id;
}

FWRuleSetID_t RuleSetId(const std::string& name) {
  FWRuleSetID_t id;
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.name, name.data(), std::min(name.size(), sizeof id.name - 1));
  return id;
}

std::string IdText(const FWAddrSetID_t& id) { return std::string(id.name, strnlen(id.name, sizeof id.name)); }

uint32_t ComponentOfAgent(const std::string& agent) {
  if (agent == kDfwAgentName) return RULE_COMPONENT_DFW;
  if (agent == kSiAgentName) return RULE_COMPONENT_SI;
  return kInvalidComponent;
}

const char* ComponentText(uint32_t type) { return type > RULE_COMPONENT_ALL ? "invalid" : RuleComponentTypeText(type); }

std::unique_ptr<CLumoFWCmdCreateAddrSet> CreateAddrSet(const std::string& name,
                                                       const std::set<CLumoFWAddress*>& addresses, int level) {
  const FWAddrSetID_t id = AddrSetId(name);
  auto list = std::make_unique<CLumoFWAddressList>(true);
  for (const CLumoFWAddress* address : addresses) list->addAddress(address);
  DFW_LOG(level, "dfw: created addrset %1 with %2 addresses", IdText(id), list->count());
  auto cmd = std::make_unique<CLumoFWCmdCreateAddrSet>(nullptr, id, kAddrSetType, list.get());
  list.release();
  return cmd;
}

std::unique_ptr<CLumoFWCmdCreateContainer> CreateContainer(const std::string& name,
                                                           const std::set<CLumoFWL7Attribute*>& attributes) {
  auto cmd = std::make_unique<CLumoFWCmdCreateContainer>(nullptr, name, kContainerAttrProfile);
  for (const CLumoFWL7Attribute* attribute : attributes) cmd->addElement(new CLumoFWL7Attribute(*attribute));
  return cmd;
}

// Creates every collected set and container, taking each name away from
// what the kernel holds; the maps are emptied.
void AppendCollectedSets(CLumoFWCmdList& list, DfwCollection& collected, DfwCache::Names& kernelSets,
                         bool logContainers) {
  for (const auto& [name, addresses] : collected.addrSets) {
    Append(list, CreateAddrSet(name, addresses, LEVEL_TRACE));
    kernelSets.erase(name);
  }
  collected.addrSets.clear();
  for (const auto& [name, attributes] : collected.attrContainers) {
    auto cmd = CreateContainer(name, attributes);
    if (logContainers) {
      DFW_LOG(LEVEL_TRACE, "dfw: adding attribute containers");
    }
    Append(list, std::move(cmd));
    kernelSets.erase(name);
  }
  collected.attrContainers.clear();
}

void AppendDestroyAddrSets(CLumoFWCmdList& list, const DfwCache::Names& names, const char* line) {
  for (const std::string& name : names) {
    const FWAddrSetID_t id = AddrSetId(name);
    DFW_LOG(LEVEL_TRACE, line, IdText(id));
    Append(list, std::make_unique<CLumoFWCmdDestroyAddrSet>(nullptr, id));
  }
}

void AppendDestroyRuleSet(CLumoFWCmdList& list, const std::string& name) {
  Append(list, std::make_unique<CLumoFWCmdDestroyRuleSet>(nullptr, RuleSetId(name)));
}

struct RuleCounts {
  unsigned layer3 = 0, layer2 = 0;
};

// "mainrs" and "mainrs_L2" with the collected rules, and the root jumping
// to them. The rules stay the object cache's.
RuleCounts AppendRuleSets(CLumoFWCmdList& list, DfwCollection::RuleList& rules) {
  auto layer3 = std::make_unique<CLumoFWRuleList>(true);
  auto layer2 = std::make_unique<CLumoFWRuleList>(true);
  RuleCounts counts;
  for (CLumoFWRule* rule : rules) {
    if (rule->isLayer3()) {
      layer3->addRule(rule);
      DFW_LOG(LEVEL_TRACE, "dfw: added layer3 rule %1", rule->id());
      ++counts.layer3;
    } else {
      layer2->addRule(rule);
      DFW_LOG(LEVEL_TRACE, "dfw: added layer2 rule %1", rule->id());
      ++counts.layer2;
    }
  }
  rules.clear();
  const FWRuleSetID_t none{};
  auto create3 = std::make_unique<CLumoFWCmdCreateRuleSet>(nullptr, RuleSetId(kLayer3RuleSet), none, layer3.get());
  layer3.release();
  Append(list, std::move(create3));
  DFW_LOG(LEVEL_TRACE, "dfw: created layer3 ruleset");
  auto create2 = std::make_unique<CLumoFWCmdCreateRuleSet>(nullptr, RuleSetId(kLayer2RuleSet), none, layer2.get());
  layer2.release();
  Append(list, std::move(create2));
  DFW_LOG(LEVEL_TRACE, "dfw: created layer2 ruleset");
  Append(list, std::make_unique<CLumoFWCmdSetRootRuleSet>(nullptr, RuleSetId(kLayer3RuleSet),
                                                          RuleSetId(kLayer2RuleSet)));
  return counts;
}

}  // namespace

void DfwCache::collectForFilter(const FilterEntry& filter, uint32_t type, DfwCollection& out, Names& kernelSets,
                                Names* kernelRuleSets, fwlibhandle_* handle) {
  DfwPortQuery port;
  port.lspId = filter.lspId;
  lspContainers->getContainerIds(port.lspId, port.containerIds);
  port.featureFlags = featureFlags.load();
  sections->collectRules(type, port, out);
  getKernelAddrSets(filter, kernelSets, false, handle);
  if (kernelRuleSets) getKernelRuleSets(filter, *kernelRuleSets, handle);
}

CLumoFWCmdList* DfwCache::getVifConfig(const std::string& vifId, const FilterEntry& filter, bool globalAddrSets,
                                       fwlibhandle_* handle) {
  CmdList list = std::make_unique<CLumoFWCmdList>();
  const uint32_t type = ComponentOfAgent(filter.agentName);
  if (type > RULE_COMPONENT_ALL) {
    DFW_LOG(LEVEL_WARN, "dfw: Invalid RuleComponentType");
    return nullptr;
  }
  DfwCollection collected;
  Names kernelSets, kernelRuleSets;
  if (!vifId.empty() && !filter.lspId.empty()) {
    DFW_LOG(LEVEL_TRACE, "dfw: Getting %1 config of vif: %2 ,lsp %3", ComponentText(type), vifId, filter.lspId);
    collectForFilter(filter, type, collected, kernelSets, &kernelRuleSets, handle);
    // With the shared sets the filter keeps none of its own.
    if (!globalAddrSets) AppendCollectedSets(*list, collected, kernelSets, false);
  }
  DFW_LOG(LEVEL_TRACE, "dfw: destroying unused rulesets");
  for (const std::string& name : kernelRuleSets) {
    if (name == kLayer2RuleSet || name == kLayer3RuleSet) continue;
    DFW_LOG(LEVEL_TRACE, "dfw: destroying unused ruleset: %1", RuleSetId(name).name);
    AppendDestroyRuleSet(*list, name);
  }
  const RuleCounts counts = AppendRuleSets(*list, collected.rules);
  DFW_LOG(LEVEL_TRACE, "dfw: destroying unused addrsets and containers");
  AppendDestroyAddrSets(*list, kernelSets, "dfw: destroying unused addrset/containers: %1");
  if (!vifId.empty()) {
    DFW_LOG(LEVEL_INFO, "dfw: Collected %1 l3 rules and %2 l2 rules for vif %3", counts.layer3, counts.layer2,
            vifId);
  }
  return list.release();
}

CLumoFWCmdList* DfwCache::getVifAddrSetConfig(const std::string& vifId, const FilterEntry& filter,
                                              const Names& changed, fwlibhandle_* handle) {
  const uint32_t type = ComponentOfAgent(filter.agentName);
  if (type > RULE_COMPONENT_ALL) {
    DFW_LOG(LEVEL_WARN, "dfw: Invalid RuleComponentType");
    return nullptr;
  }
  if (vifId.empty() || filter.lspId.empty()) return nullptr;
  DFW_LOG(LEVEL_TRACE, "dfw: Getting %1 config of vif %2, lsp %3", ComponentText(type), vifId, filter.lspId);
  DfwCollection collected;
  Names kernelSets;
  collectForFilter(filter, type, collected, kernelSets, nullptr, handle);
  CmdList list = std::make_unique<CLumoFWCmdList>();
  for (const std::string& name : kernelSets) {
    if (changed.count(name) == 0) continue;
    const auto addresses = collected.addrSets.find(name);
    const auto attributes = collected.attrContainers.find(name);
    if (addresses != collected.addrSets.end()) {
      Append(*list, CreateAddrSet(name, addresses->second, LEVEL_DEBUG));
    } else if (attributes != collected.attrContainers.end()) {
      Append(*list, CreateContainer(name, attributes->second));
    } else {
      DFW_LOG(LEVEL_INFO, "dfw: Re-evaluate the vif %1 (container is missing)", vifId);
      list.reset();
      return getVifConfig(vifId, filter, false, handle);
    }
  }
  if (list->size() == 0) return nullptr;
  return list.release();
}

CLumoFWCmdList* DfwCache::getFilterCleanupConfig(const FilterEntry& filter, fwlibhandle_* handle) {
  CmdList list = std::make_unique<CLumoFWCmdList>();
  Names ruleSets, addrSets;
  getKernelRuleSets(filter, ruleSets, handle);
  getKernelAddrSets(filter, addrSets, false, handle);
  for (const std::string& name : ruleSets) {
    DFW_LOG(LEVEL_TRACE, "dfw: destroying unused ruleset %1", name);
    AppendDestroyRuleSet(*list, name);
  }
  Append(*list, std::make_unique<CLumoFWCmdSetRootRuleSet>(nullptr));
  DFW_LOG(LEVEL_TRACE, "dfw: destroying unused addrsets");
  AppendDestroyAddrSets(*list, addrSets, "dfw: destroying unused addrset: %1");
  return list.release();
}

CLumoFWCmdList* DfwCache::getGlobalContainerConfig(fwlibhandle_* handle) {
  CmdList list = std::make_unique<CLumoFWCmdList>();
  DFW_LOG(LEVEL_TRACE, "dfw: Getting global container config");
  DfwPortQuery everyRule;
  everyRule.featureFlags = featureFlags.load();
  everyRule.skipAppliedTo = true;
  DfwCollection collected;
  sections->collectRules(RULE_COMPONENT_ALL, everyRule, collected);
  Names kernelSets;
  getKernelAddrSets(FilterEntry{}, kernelSets, true, handle);
  AppendCollectedSets(*list, collected, kernelSets, true);
  DFW_LOG(LEVEL_TRACE, "dfw: destroying unused global addrsets and containers");
  AppendDestroyAddrSets(*list, kernelSets, "dfw: destroying unused addrset/containers: %1");
  return list.release();
}

CLumoFWCmdList* DfwCache::getGlobalContainerCleanupConfig(bool checkReferences, fwlibhandle_* handle) {
  CmdList list = std::make_unique<CLumoFWCmdList>();
  DFW_LOG(LEVEL_TRACE, "dfw: Getting global container config");
  Names names;
  if (checkReferences) {
    getUnreferencedSharedAddrSets(names, handle);
  } else {
    getKernelAddrSets(FilterEntry{}, names, true, handle);
  }
  AppendDestroyAddrSets(*list, names, "dfw: destroying addrset/containers: %1");
  return list.release();
}

}  // namespace CfgAgent
