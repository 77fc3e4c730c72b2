// The rule sections of the object cache: every store section with its rule
// records, the sections by ascending priority (then id text) and the rules
// of a section by ascending priority (then the order they were added). That
// order is the order in which rules reach a filter.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/config/dfw/dfw_store_objects.h"

namespace LumoFirewall {
class CLumoFWRule;
class CLumoFWAddress;
class CLumoFWL7Attribute;
}  // namespace LumoFirewall

namespace CfgAgent {

class DfwContainerTable;
class DfwSection;

// Which sections a collection takes: the firewall's, the service
// insertion's, or all of them.
enum RuleComponentType : uint32_t { RULE_COMPONENT_DFW = 0, RULE_COMPONENT_SI = 1, RULE_COMPONENT_ALL = 2 };

// The logical port a collection is for.
struct DfwPortQuery {
  std::string lspId;
  std::set<std::string> containerIds;  // UUID texts of the containers the port belongs to
  uint32_t featureFlags = 0;           // DFW_MODE_IDFW, DFW_MODE_IDS
  bool skipAppliedTo = false;
};

// What a collection hands over; every object stays owned by its rule record.
struct DfwCollection {
  using RuleList = std::vector<LumoFirewall::CLumoFWRule*>;
  using AddrSetMap = std::map<std::string, std::set<LumoFirewall::CLumoFWAddress*>>;
  using AttrContainerMap = std::map<std::string, std::set<LumoFirewall::CLumoFWL7Attribute*>>;

  RuleList rules;
  AddrSetMap addrSets;
  AttrContainerMap attrContainers;
};

// What a section holds of one rule. The rule builder's record plugs in
// through the list's factory; its constructor may throw
// CInvalidRuleException for a rule the rule library refuses.
class DfwRuleRecord {
 public:
  virtual ~DfwRuleRecord() = default;
  virtual uint32_t id() const = 0;
  virtual uint64_t priority() const = 0;
  // Sets the flag on every library rule of the record when it changes.
  virtual void setTcpStrict(bool strict) = 0;
  // Adds what the record holds for the port; false only when the record
  // was never built.
  virtual bool collectForFilter(const DfwPortQuery& port, DfwCollection& out) = 0;
};

using DfwRuleFactory =
    std::function<std::unique_ptr<DfwRuleRecord>(const DfwSection&, const LcpFirewallMsg&, DfwContainerTable*)>;

// The rule builder's record of a store rule, whose conversion finds what
// the rule names in the table and registers its composites there.
std::unique_ptr<DfwRuleRecord> MakeDfwRuleRecord(const DfwSection& section, const LcpFirewallMsg& message,
                                                 DfwContainerTable* containers);

// What one rule record holds, as collection for a port reads it: its
// library rules in order, the members of every container they name, and
// what the rule is applied to (UUID texts).
struct DfwRuleHoldings {
  uint32_t id = 0;
  bool built = false;
  std::vector<LumoFirewall::CLumoFWRule*> rules;
  const DfwCollection::AddrSetMap* addrSetCache = nullptr;
  const DfwCollection::AttrContainerMap* attrContainerCache = nullptr;
  const std::set<std::string>* appliedLsps = nullptr;
  const std::set<std::string>* appliedContainers = nullptr;
  bool hasAppliedTo = false;
};

// A record's collection for one port: its rules when the rule applies to
// the port (identity-firewall and IDS rules only while those modes are on),
// and the containers they name, entered once whoever names them first. The
// containers of a left-out rule still go in. False only for a record that
// was never built.
bool CollectRuleForFilter(const DfwRuleHoldings& record, const DfwPortQuery& port, DfwCollection& out);

const char* RuleComponentTypeText(uint32_t type);

class DfwSection {
 public:
  using Id = std::pair<uint64_t, uint64_t>;

  DfwSection(const LcpFirewallMsg& message, const std::string& bucketName);
  ~DfwSection();
  DfwSection(const DfwSection&) = delete;
  DfwSection& operator=(const DfwSection&) = delete;

  void update(const LcpFirewallMsg& message);
  // Replaces the record of the same rule id; the new record goes behind
  // those of lower or equal priority. A refused rule throws, the old record
  // already gone.
  void addRule(const LcpFirewallMsg& message, DfwContainerTable* containers, const DfwRuleFactory& factory);
  bool collectRules(uint32_t type, const DfwPortQuery& port, DfwCollection& out) const;
  void clearRules() { rules.clear(); }

  std::string getSchedulerText() const;
  Id getId() const { return id; }
  std::string idText() const;

  std::vector<std::unique_ptr<DfwRuleRecord>> rules;
  uint32_t componentType = RULE_COMPONENT_DFW;
  Id id{0, 0};
  Id schedulerId{0, 0};
  uint64_t priority = 0;
  bool tcpStrict = false;
  bool hasScheduler = false;
  std::string categoryName;
  std::string bucket;
  uint32_t categoryId = 0;
  bool hasCategory = false;
};

class DfwSectionList {
 public:
  // The report of a per-section collection: the section's rules and its id
  // text; false stops the walk.
  using SectionReport = std::function<bool(const DfwCollection::RuleList&, const std::string&)>;

  // Every rule is made by the factory.
  DfwSectionList(DfwContainerTable* containers, DfwRuleFactory factory);
  ~DfwSectionList();
  DfwSectionList(const DfwSectionList&) = delete;
  DfwSectionList& operator=(const DfwSectionList&) = delete;

  // A section already filed is updated in place (keeping its first bucket)
  // and moved to its new place.
  void addSection(const LcpFirewallMsg& message, const std::string& bucketName);
  bool insertByPriority(std::unique_ptr<DfwSection> section);
  std::unique_ptr<DfwSection> takeSection(const talvor::ozn::UuidMsg& id);
  DfwSection* findSectionOfRule(const LcpFirewallMsg& message) const;
  void addRule(DfwSection::Id sectionId, const LcpFirewallMsg& message);
  void addRule(DfwSection& section, const LcpFirewallMsg& message);
  // Each id's first section in the list's order, the one the lookups above
  // find: a rebuild files thousands of rules, each a walk of the list
  // otherwise.
  std::map<DfwSection::Id, DfwSection*> sectionsById() const;
  void clear() { sections_.clear(); }

  // Collects section after section; a failure empties the rule list and
  // the address sets.
  bool collectRules(uint32_t type, const DfwPortQuery& port, DfwCollection& out) const;
  // One report per section, skipped ones with an empty list.
  bool collectRulesPerSection(uint32_t type, const DfwPortQuery& port, const SectionReport& report) const;

  const std::list<std::unique_ptr<DfwSection>>& all() const { return sections_; }
  void setRuleFactory(DfwRuleFactory factory);

 private:
  DfwContainerTable* containers_;
  DfwRuleFactory factory_;
  std::list<std::unique_ptr<DfwSection>> sections_;
};

}  // namespace CfgAgent
