// The object cache's record of a store rule: the rule's conversion, with
// what the section gives it, and its collection for a port.
#include <memory>

#include "agents/config/dfw/dfw_container.h"
#include "agents/config/dfw/dfw_rule.h"
#include "agents/config/dfw/dfw_section.h"
#include "lumofw/address.h"
#include "lumofw/l7_attribute.h"

namespace CfgAgent {

namespace {

DfwRuleSection SectionOf(const DfwSection& section) {
  DfwRuleSection out;
  out.hasScheduler = section.hasScheduler;
  out.schedulerLeft = section.schedulerId.first;
  out.schedulerRight = section.schedulerId.second;
  out.categoryName = section.categoryName;
  out.hasCategoryId = section.hasCategory;
  out.categoryId = section.categoryId;
  out.bucketName = section.bucket;
  return out;
}

class DfwCachedRule : public DfwRuleRecord {
 public:
  DfwCachedRule(const DfwSection& owner, const LcpFirewallMsg& message, DfwContainerTable& containers)
      : section_(SectionOf(owner)), rule_(&section_, message, containers) {
    splitMembers();
    for (const ContainerId& id : rule_.appliedContainers) appliedContainers_.insert(ContainerIdText(id));
  }

  uint32_t id() const override { return rule_.id; }
  uint64_t priority() const override { return rule_.priority; }
  void setTcpStrict(bool strict) override { rule_.setTcpStrict(strict); }

  bool collectForFilter(const DfwPortQuery& port, DfwCollection& out) override {
    DfwRuleHoldings holdings;
    holdings.id = rule_.id;
    holdings.built = rule_.built;
    holdings.rules = rule_.rules;
    holdings.addrSetCache = &addrSets_;
    holdings.attrContainerCache = &attrContainers_;
    holdings.appliedLsps = &rule_.appliedLsps;
    holdings.appliedContainers = &appliedContainers_;
    holdings.hasAppliedTo = rule_.hasAppliedTo;
    return CollectRuleForFilter(holdings, port, out);
  }

 private:
  // The rule keeps a container's members untyped; a filter takes them as
  // address sets or as attribute containers. A container with no members
  // may stand for either.
  void splitMembers() {
    for (const auto& [name, members] : rule_.containerCache) {
      std::set<LumoFirewall::CLumoFWAddress*> addresses;
      std::set<LumoFirewall::CLumoFWL7Attribute*> attributes;
      for (LumoFirewall::ILumoFWObject* member : *members) {
        if (auto* address = dynamic_cast<LumoFirewall::CLumoFWAddress*>(member)) addresses.insert(address);
        if (auto* attribute = dynamic_cast<LumoFirewall::CLumoFWL7Attribute*>(member)) attributes.insert(attribute);
      }
      const bool empty = addresses.empty() && attributes.empty();
      if (!addresses.empty() || empty) addrSets_.emplace(name, std::move(addresses));
      if (!attributes.empty() || empty) attrContainers_.emplace(name, std::move(attributes));
    }
  }

  DfwRuleSection section_;  // before the rule, which points at it
  DfwRule rule_;
  DfwCollection::AddrSetMap addrSets_;
  DfwCollection::AttrContainerMap attrContainers_;
  std::set<std::string> appliedContainers_;
};

}  // namespace

std::unique_ptr<DfwRuleRecord> MakeDfwRuleRecord(const DfwSection& section, const LcpFirewallMsg& message,
                                                 DfwContainerTable* containers) {
  return std::make_unique<DfwCachedRule>(section, message, *containers);
}

}  // namespace CfgAgent
