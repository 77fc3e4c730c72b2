// The record of one store firewall rule in the object cache: the
// rule-library rules made from it (one per protocol entry and context
// profile, merged where the library can), the containers those rules name
// with their members, and the logical ports and containers it applies to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_rule_containers.h"
#include "agents/config/dfw/dfw_store_objects.h"

namespace LumoFirewall {
class CLumoFWRule;
class ILumoFWObject;
}  // namespace LumoFirewall

namespace CfgAgent {

class DfwRuleBuilder;

// What a rule takes from the section it belongs to.
struct DfwRuleSection {
  bool hasScheduler = false;
  uint64_t schedulerLeft = 0, schedulerRight = 0;
  std::string categoryName;
  bool hasCategoryId = false;
  uint32_t categoryId = 0;
  std::string bucketName;
};

// Bucket name to bucket id: "src1" the PRE_FILTER bucket 1, "dest1" the
// FILTER bucket 0. A name not there is entered with 0.
uint8_t BucketIdOf(const std::string& name);
extern std::map<std::string, uint8_t> BucketNameMap;
inline constexpr uint8_t kFilterBucket = 0;
inline constexpr uint8_t kPreFilterBucket = 1;

class DfwRule {
 public:
  using Members = std::set<LumoFirewall::ILumoFWObject*>;

  // Converts the message's rule; throws CInvalidRuleException when the
  // library refuses one of its rules, and lets the library's own
  // exceptions pass, after releasing what was made.
  DfwRule(const DfwRuleSection* section, const LcpFirewallMsg& message, DfwRuleContainers& containers);
  ~DfwRule();
  DfwRule(const DfwRule&) = delete;
  DfwRule& operator=(const DfwRule&) = delete;

  // False only when the library refuses to build one of the rules.
  bool build(const LcpFirewallMsg& message, DfwRuleContainers& containers);
  void clear();
  // The first of a name wins: source and destination may name one container.
  void registerContainer(const std::string& name, const DfwAddressSet& literals, const DfwAddressSet& gathered);
  void mergeRules();
  // Sets the flag on every library rule when it changes.
  void setTcpStrict(bool strict);

  uint32_t id = 0;
  uint64_t priority = 0;
  bool built = false;
  const DfwRuleSection* section = nullptr;
  std::vector<LumoFirewall::CLumoFWRule*> rules;
  // The members belong to the container table or to the address sets below.
  std::map<std::string, std::unique_ptr<Members>> containerCache;
  DfwAddressSet srcAddresses, dstAddresses;
  std::set<std::string> appliedLsps;
  DfwContainerIds appliedContainers;
  bool hasAppliedTo = false;

 private:
  struct Names;

  void setScheduler(DfwRuleContainers& containers, Names& names);
  void setCategoryAndBucket(const talvor::ozn::firewall::LcpRuleMsg& rule, Names& names);
  void mapContextProfiles(const talvor::ozn::firewall::LcpRuleMsg& rule, DfwRuleContainers& containers,
                          Names& names);
  // False when refused; `kept` false when the rule was dropped for want of
  // members.
  bool buildFirstRule(const LcpFirewallMsg& message, DfwRuleContainers& containers, Names& names, bool& kept);
  bool takeSides(DfwRuleBuilder& builder, DfwRuleContainers& containers, Names& names);
  bool buildFurtherRules(const LcpFirewallMsg& message, const Names& names);
  void setAppliedTo(const talvor::ozn::firewall::LcpRuleMsg& rule);
  void addMembers(const std::string& name, const DfwAttributeSet& attributes);

  bool tcpStrict_ = false;
};

}  // namespace CfgAgent
