/*
 * Expands one stored rule into library rules and keeps what they refer to alive. The constructor
 * runs build, which first gathers section data and context profiles into Names, then makes the
 * first rule with a builder that also works out the address sides. The names found there are
 * reused for the remaining protocol and profile pairs, so the sides are resolved once. Merging and
 * the applied-to lists come last. This object owns the library rules and the literal addresses,
 * while containerCache holds only pointers to its members.
 */
#include "agents/config/dfw/dfw_rule.h"

#include <utility>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_rule_builder.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/rule.h"

namespace CfgAgent {

namespace fw = talvor::ozn::firewall;

std::map<std::string, uint8_t> BucketNameMap{{"src1", kPreFilterBucket}, {"dest1", kFilterBucket}};

// emplace leaves an entry that exists alone, so "src1" gives 1 each time, while an unknown name is
// added with 0. A lookup can therefore change the map, and callers on several threads need a
// common lock.
uint8_t BucketIdOf(const std::string& name) { return BucketNameMap.emplace(name, kFilterBucket).first->second; }

// The names the rules of one store rule share.
struct DfwRule::Names {
  std::string src, dst, extSrc, scheduler;
  std::vector<std::string> profiles;  // the mapped context profiles, in order
  uint8_t categoryId = 0, bucketId = 0;
  // The static empty string gives the reference something lasting to point at. An empty name tells
  // the builder to set no attribute profile.
  const std::string& firstProfile() const {
    static const std::string none;
    return profiles.empty() ? none : profiles.front();
  }
};

namespace {

template <class Uuid>
std::string TextOf(const Uuid& id) {
  return UuidToText(id.left(), id.right());
}

}  // namespace

DfwRule::DfwRule(const DfwRuleSection* owner, const LcpFirewallMsg& message, DfwRuleContainers& containers)
    : section(owner) {
  bool done = false;
  try {
    done = build(message, containers);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the raw rule and
    // address pointers gathered so far would leak without this.
    clear();
    throw;
  }
  if (!done) {
    clear();
    const fw::LcpRuleMsg& rule = message.rule();
    throw CInvalidRuleException(rule.id(), rule.uuid().left(), rule.uuid().right());
  }
}

DfwRule::~DfwRule() { clear(); }

void DfwRule::clear() {
  // The cache is emptied before the addresses are deleted, because its sets may point at them.
  // Every list is left empty, so a call followed by the destructor deletes nothing twice.
  for (LumoFirewall::CLumoFWRule* rule : rules) delete rule;
  rules.clear();
  containerCache.clear();
  for (LumoFirewall::CLumoFWAddress* address : srcAddresses) delete address;
  for (LumoFirewall::CLumoFWAddress* address : dstAddresses) delete address;
  srcAddresses.clear();
  dstAddresses.clear();
  appliedLsps.clear();
  appliedContainers.clear();
  built = false;
}

bool DfwRule::build(const LcpFirewallMsg& message, DfwRuleContainers& containers) {
  const fw::LcpRuleMsg& rule = message.rule();
  id = rule.id();
  priority = rule.priority();
  Names names;
  if (section == nullptr) {
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 has no section information", id);
  } else {
    setScheduler(containers, names);
    setCategoryAndBucket(rule, names);
  }
  DFW_LOG(LEVEL_TRACE, "dfw: rule %1 has %2 protocols", id, rule.protocol_size());
  DFW_LOG(LEVEL_TRACE, "dfw: rule %1 has %2 context profiles", id, rule.ctx_profile_id_size());
  mapContextProfiles(rule, containers, names);
  // If two profiles are asked for and one is found, the rule goes on with that one. If none is
  // found, it must stop here: firstProfile() would be empty and the rule would be built with no
  // profile condition at all. The record then counts as built but holds no library rules.
  if (rule.ctx_profile_id_size() > 0 && names.profiles.empty()) {
    DFW_LOG(LEVEL_ERROR, "dfw: rule %1 has %2 input and %3 mapped ctx profiles", id, rule.ctx_profile_id_size(), 0)
        .tag("errorCode:LCP01159");
    built = true;
    return true;
  }
  bool kept = true;
  if (!buildFirstRule(message, containers, names, kept)) return false;
  if (!kept) {
    built = true;
    return true;
  }
  if (!buildFurtherRules(message, names)) return false;
  mergeRules();
  setAppliedTo(rule);
  built = true;
  return true;
}

void DfwRule::addMembers(const std::string& name, const DfwAttributeSet& attributes) {
  // The set is new but the attributes in it are not owned. Unlike registerContainer, this replaces
  // an entry of the same name.
  auto members = std::make_unique<Members>(attributes.begin(), attributes.end());
  containerCache[name] = std::move(members);
}

void DfwRule::setScheduler(DfwRuleContainers& containers, Names& names) {
  if (!section->hasScheduler) {
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 has no section schedule", id);
    return;
  }
  const uint64_t left = section->schedulerLeft, right = section->schedulerRight;
  DfwAttributeSet attributes;
  if (!containers.findAttributes(left, right, attributes)) {
    DFW_LOG(LEVEL_ERROR, "dfw: rule %1 failed to find scheduler context profile %2: %3", id, left, right)
        .tag("errorCode:LCP01164");
    return;
  }
  DFW_LOG(LEVEL_TRACE, "dfw: rule %1 successfully found scheduler context profile %2 : %3", id, left, right);
  names.scheduler = UuidToText(left, right);
  addMembers(names.scheduler, attributes);
}

void DfwRule::setCategoryAndBucket(const fw::LcpRuleMsg& rule, Names& names) {
  if (section->hasCategoryId) {
    names.categoryId = static_cast<uint8_t>(section->categoryId);
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 found category id (%2) for category %3", id,
            static_cast<unsigned>(names.categoryId), section->categoryName);
  }
  if (section->bucketName.empty()) {
    DFW_LOG(LEVEL_DEBUG, "dfw: rule %1 no bucket id found", id);
    // A bucket named by the section wins over the action. Without one, RA_ALLOW_CONTINUE, which
    // the builder turns into FW_ACTION_GOTO_FILTER, goes to bucket 1 and other actions to bucket
    // 0.
    const bool preFilter = rule.action() == fw::RA_ALLOW_CONTINUE;
    names.bucketId = preFilter ? kPreFilterBucket : kFilterBucket;
    DFW_LOG(LEVEL_TRACE, preFilter ? "dfw: rule %1 default to PRE_FILTER bucket id (%2)"
                                   : "dfw: rule %1 default to FILTER bucket id (%2)",
            id, static_cast<unsigned>(names.bucketId));
    return;
  }
  names.bucketId = BucketIdOf(section->bucketName);
  DFW_LOG(LEVEL_TRACE, "dfw: rule %1 found bucket id (%2) for bucket %3", id, static_cast<unsigned>(names.bucketId),
          section->bucketName);
}

void DfwRule::mapContextProfiles(const fw::LcpRuleMsg& rule, DfwRuleContainers& containers, Names& names) {
  for (const talvor::ozn::UuidMsg& profile : rule.ctx_profile_id()) {
    DfwAttributeSet attributes;
    if (!containers.findAttributes(profile.left(), profile.right(), attributes)) {
      DFW_LOG(LEVEL_ERROR, "dfw: rule %1 failed to find context profile %2: %3", id, profile.left(), profile.right())
          .tag("errorCode:LCP01159");
      continue;
    }
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 successfully found context profile %2 : %3", id, profile.left(),
            profile.right());
    const std::string name = TextOf(profile);
    // A profile listed twice gives one name, and so no second set of equal rules.
    if (containerCache.count(name) != 0) continue;
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 adding context profile %2 : %3 to container cache", id, profile.left(),
            profile.right());
    addMembers(name, attributes);
    names.profiles.push_back(name);
  }
}

bool DfwRule::buildFirstRule(const LcpFirewallMsg& message, DfwRuleContainers& containers, Names& names,
                             bool& kept) {
  DFW_LOG(LEVEL_TRACE, "dfw: building rule of first protocol and ctx profile %1", names.firstProfile());
  // Index 0 also serves a rule with no protocol entries: the builder skips an index out of range
  // and sets no protocol. Only this builder gets the composite registry; later ones are handed the
  // names it arrived at.
  DfwRuleBuilder builder(message, &containers.registry(), 0, names.firstProfile(), names.scheduler,
                         names.categoryId, names.bucketId);
  std::unique_ptr<LumoFirewall::CLumoFWRule> rule(builder.buildRule());
  if (!rule) return false;
  // Until the sides prove usable the unique_ptr keeps the rule, so a dropped one is deleted on
  // return. That is still success, told apart from a refusal by kept.
  kept = takeSides(builder, containers, names);
  if (kept) rules.push_back(rule.release());
  return true;
}

// The containers the first rule's sides name, with their members; false
// when a side names only containers the table lacks.
bool DfwRule::takeSides(DfwRuleBuilder& builder, DfwRuleContainers& containers, Names& names) {
  if (builder.hasSrcName()) {
    DfwContainerIds ids;
    DfwAddressSet gathered;
    names.src = builder.takeSrc(ids, srcAddresses);
    // The order of the two tests matters: collectAddresses also fills gathered, and testing the
    // literals first would skip it whenever there are some. A side with literal addresses is kept
    // even if no container is found.
    if (!containers.collectAddresses(ids, gathered) && srcAddresses.empty()) {
      DFW_LOG(LEVEL_ERROR, "dfw: rule %1 has no valid src addresses", id).tag("errorCode:LCP01131");
      return false;
    }
    registerContainer(names.src, srcAddresses, gathered);
  }
  if (builder.hasDstName()) {
    DfwContainerIds ids;
    DfwAddressSet gathered;
    names.dst = builder.takeDst(ids, dstAddresses);
    // Both sides may use one container, which is then registered already. takeDst has still run,
    // so the destination's literals have left the builder and belong to dstAddresses.
    if (names.dst != names.src) {
      if (!containers.collectAddresses(ids, gathered) && dstAddresses.empty()) {
        DFW_LOG(LEVEL_ERROR, "dfw: rule %1 has no valid dst addresses", id).tag("errorCode:LCP01132");
        return false;
      }
      registerContainer(names.dst, dstAddresses, gathered);
    }
  }
  if (builder.hasExtSrcName()) {
    DfwContainerIds ids;
    DfwAttributeSet attributes;
    names.extSrc = builder.takeExtSrc(ids);
    if (!containers.collectAttributes(ids, attributes)) {
      DFW_LOG(LEVEL_ERROR, "dfw: rule %1 has not valid ext source", id).tag("errorCode:LCP01132");
      return false;
    }
    addMembers(names.extSrc, attributes);
  }
  return true;
}

// Protocol entries with the first profile, then each further profile with
// every entry.
bool DfwRule::buildFurtherRules(const LcpFirewallMsg& message, const Names& names) {
  const int protocols = message.rule().protocol_size();
  const int profiles = static_cast<int>(names.profiles.size());
  auto add = [&](int protocol, const std::string& profile) {
    DfwRuleBuilder builder(message, protocol, names.src, names.dst, names.extSrc, profile, names.scheduler,
                           names.categoryId, names.bucketId);
    LumoFirewall::CLumoFWRule* rule = builder.buildRule();
    if (rule == nullptr) return false;
    rules.push_back(rule);
    return true;
  };
  // With protocols 0 to 2 and profiles A and B, buildFirstRule made 0A; these loops add 1A and 2A,
  // then 0B, then 1B and 2B, six in all. Protocol 0 has its own loop so that a rule without
  // protocol entries still gets one library rule per profile. On a refusal the rules made so far
  // stay in the list for clear() to delete.
  for (int p = 1; p < protocols; ++p) {
    DFW_LOG(LEVEL_TRACE, "dfw: building rule of protocol #%1 and context profile %2", p + 1, names.firstProfile());
    if (!add(p, names.firstProfile())) return false;
  }
  for (int c = 1; c < profiles; ++c) {
    DFW_LOG(LEVEL_TRACE, "dfw: building rule of protocol 0 and context profile %2", id, names.profiles[c]);
    if (!add(0, names.profiles[c])) return false;
  }
  for (int c = 1; c < profiles; ++c) {
    for (int p = 1; p < protocols; ++p) {
      DFW_LOG(LEVEL_TRACE, "dfw: building rule of protocol #%1 and context profile %2", p + 1, names.profiles[c]);
      if (!add(p, names.profiles[c])) return false;
    }
  }
  return true;
}

void DfwRule::registerContainer(const std::string& name, const DfwAddressSet& literals,
                                const DfwAddressSet& gathered) {
  if (containerCache.count(name) != 0) {
    DFW_LOG(LEVEL_TRACE, "dfw: (rule %1) src and dst point to the same container", id);
    return;
  }
  auto members = std::make_unique<Members>(literals.begin(), literals.end());
  members->insert(gathered.begin(), gathered.end());
  DFW_LOG(LEVEL_TRACE, "dfw:     container %1 has %2 addresses", name, members->size());
  containerCache[name] = std::move(members);
}

void DfwRule::mergeRules() {
  for (size_t i = 0; i < rules.size(); ++i) {
    for (size_t j = i + 1; j < rules.size();) {
      // On success rule i has taken over rule j, which is deleted. j stays put because erase moves
      // the next rule into its place: with A, B, C and B merged into A, C is now at 1.
      if (rules[i]->combineRule(rules[j])) {
        delete rules[j];
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
}

void DfwRule::setAppliedTo(const fw::LcpRuleMsg& rule) {
  if (!rule.has_applied_to()) return;
  for (const talvor::ozn::UuidMsg& lsp : rule.applied_to().logical_switch_port()) {
    appliedLsps.insert(TextOf(lsp));
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 is applied to lsp %2", id, TextOf(lsp));
  }
  for (const talvor::ozn::UuidMsg& container : rule.applied_to().container()) {
    appliedContainers.insert(MakeContainerId(container.left(), container.right()));
    DFW_LOG(LEVEL_TRACE, "dfw: rule %1 is applied to container %2", id, TextOf(container));
  }
  // Set even when both lists are empty, so an empty applied-to part can be told from none.
  hasAppliedTo = true;
}

void DfwRule::setTcpStrict(bool strict) {
  // Only rules already in the list get the flag, so this belongs after build.
  if (strict == tcpStrict_) return;
  tcpStrict_ = strict;
  for (LumoFirewall::CLumoFWRule* rule : rules) rule->setTCPStrict(strict);
}

}  // namespace CfgAgent
