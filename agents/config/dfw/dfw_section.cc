/*
 * Keeps the rule sections sorted in the order their rules must reach a filter, and gathers those
 * rules for one logical port. A section message goes through addSection, which takes an already
 * filed section out of the list, updates it and files it again by priority. A rule message is
 * matched to its section by id and becomes a record made by the factory. Collection walks sections
 * and records in order, appends to one DfwCollection and stops at the first failure. Nothing here
 * takes a lock, so callers must keep changes and walks apart.
 */
#include "agents/config/dfw/dfw_section.h"

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace fw = talvor::ozn::firewall;

namespace {

DfwSection::Id IdOf(const talvor::ozn::UuidMsg& id) { return {id.left(), id.right()}; }

std::string IdText(const DfwSection::Id& id) { return UuidToText(id.first, id.second); }

// Sections run by ascending priority, then by ascending id text.
bool RunsBefore(const DfwSection& a, const DfwSection& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  // The id text breaks a tie, so two sections of priority 10 end up in the same order whichever
  // was filed first.
  return a.idText() < b.idText();
}

}  // namespace

const char* RuleComponentTypeText(uint32_t type) { return FilterTypeToText(type); }

DfwSection::DfwSection(const LcpFirewallMsg& message, const std::string& bucketName) : bucket(bucketName) {
  update(message);
}

DfwSection::~DfwSection() { clearRules(); }

std::string DfwSection::idText() const { return IdText(id); }

std::string DfwSection::getSchedulerText() const { return hasScheduler ? IdText(schedulerId) : std::string(); }

void DfwSection::update(const LcpFirewallMsg& message) {
  const fw::LcpRuleSectionMsg& section = message.section();
  // Read before the flag is overwritten; the end of the method compares the two to decide whether
  // the records must be told.
  const bool wasStrict = tcpStrict;
  id = IdOf(section.id());
  priority = section.priority();
  tcpStrict = section.has_tcp_strict() && section.tcp_strict();
  // Without a scheduler in the message schedulerId keeps its earlier value, so hasScheduler must
  // be checked before that id is used.
  hasScheduler = section.has_scheduler();
  if (hasScheduler) schedulerId = IdOf(section.scheduler());
  DFW_LOG(LEVEL_DEBUG, "dfw: section %1 tcp strict is: %2", idText(), tcpStrict);

  // Reset first, so a section whose message no longer names SI falls back to the firewall type.
  // IDS sections keep this type as well and are collected with the firewall's.
  componentType = RULE_COMPONENT_DFW;
  if (section.has_component_name()) {
    switch (section.component_name()) {
      case fw::CN_SI:
        componentType = RULE_COMPONENT_SI;
        DFW_LOG(LEVEL_DEBUG, "dfw: section %1 is pelix", idText());
        break;
      case fw::CN_IDS:
        DFW_LOG(LEVEL_DEBUG, "dfw: section %1 is IDS", idText());
        break;
      case fw::CN_DFW:
        DFW_LOG(LEVEL_DEBUG, "dfw: section %1 is firewall", idText());
        break;
      default:
        DFW_LOG(LEVEL_DEBUG, "dfw: section %1 is default (firewall)", idText());
        break;
    }
  }
  // A message without a category name leaves the category of an earlier message in place.
  if (section.has_category_name()) {
    categoryName = section.category_name();
    categoryId = section.category_id();
    hasCategory = true;
  }
  if (tcpStrict != wasStrict) {
    for (auto& rule : rules) rule->setTcpStrict(tcpStrict);
  }
}

void DfwSection::addRule(const LcpFirewallMsg& message, DfwContainerTable* containers,
                         const DfwRuleFactory& factory) {
  const uint64_t rulePriority = message.rule().priority();
  const uint32_t ruleId = message.rule().id();
  // The old record goes first, so the position worked out below does not count it.
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if ((*it)->id() == ruleId) {
      rules.erase(it);
      break;
    }
  }
  // Equal priorities are stepped over too: with 10, 20, 20, 30 filed, a new rule of 20 stops at
  // index 3, just before the 30.
  auto next = rules.begin();
  while (next != rules.end() && (*next)->priority() <= rulePriority) ++next;
  const size_t at = static_cast<size_t>(next - rules.begin());

  std::unique_ptr<DfwRuleRecord> record = factory(*this, message, containers);
  // A new record gets the flag here because update passes it on only when it changes.
  record->setTcpStrict(tcpStrict);
  if (at < rules.size()) {
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
    DFW_LOG(LEVEL_TRACE, "dfw: inserted rule %1 (priority %2) into section %3", ruleId, rulePriority, idText());
  } else {
    rules.push_back(std::move(record));
    DFW_LOG(LEVEL_TRACE, "dfw: appended rule %1 (priority %2) into section %3", ruleId, rulePriority, idText());
  }
}

bool DfwSection::collectRules(uint32_t type, const DfwPortQuery& port, DfwCollection& out) const {
  // RULE_COMPONENT_ALL meets neither test and so takes every section. A section of the other kind
  // is skipped with true, since false would end the whole collection.
  if ((type == RULE_COMPONENT_DFW && componentType != RULE_COMPONENT_DFW) ||
      (type == RULE_COMPONENT_SI && componentType != RULE_COMPONENT_SI)) {
    DFW_LOG(LEVEL_DEBUG, "dfw: skip non-%1 rule section %2", RuleComponentTypeText(type), idText());
    return true;
  }
  for (const auto& rule : rules) {
    DFW_LOG(LEVEL_TRACE, "dfw: getting rules from a rule msg");
    if (!rule->collectForFilter(port, out)) return false;
  }
  return true;
}

DfwSectionList::DfwSectionList(DfwContainerTable* containers, DfwRuleFactory factory)
    : containers_(containers), factory_(std::move(factory)) {}

DfwSectionList::~DfwSectionList() = default;

void DfwSectionList::setRuleFactory(DfwRuleFactory factory) { factory_ = std::move(factory); }

void DfwSectionList::addSection(const LcpFirewallMsg& message, const std::string& bucketName) {
  // Taken out before the update, because a changed priority would otherwise leave the section at
  // the wrong place in the sorted list.
  std::unique_ptr<DfwSection> section = takeSection(message.section().id());
  if (!section) {
    section = std::make_unique<DfwSection>(message, bucketName);
  } else {
    // The same object is updated, so its rules survive and pointers to it stay valid.
    section->update(message);
    DFW_LOG(LEVEL_TRACE, "dfw: replaced old section msg %1", section->idText());
  }
  insertByPriority(std::move(section));
}

bool DfwSectionList::insertByPriority(std::unique_ptr<DfwSection> section) {
  auto it = sections_.begin();
  while (it != sections_.end() && !RunsBefore(*section, **it)) ++it;
  // Text and priority are saved for the log lines, as the move below leaves section null.
  const std::string text = section->idText();
  const uint64_t priority = section->priority;
  const bool appended = it == sections_.end();
  sections_.insert(it, std::move(section));
  if (appended) {
    DFW_LOG(LEVEL_TRACE, "dfw:   appended section: %1 with priority %2", text, priority);
  } else {
    DFW_LOG(LEVEL_TRACE, "dfw:   inserted section %1 with priority %2", text, priority);
  }
  return true;
}

std::unique_ptr<DfwSection> DfwSectionList::takeSection(const talvor::ozn::UuidMsg& id) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if ((*it)->id == IdOf(id)) {
      // Ownership leaves the list before the erase, which would otherwise destroy the section
      // together with its rules.
      std::unique_ptr<DfwSection> section = std::move(*it);
      sections_.erase(it);
      return section;
    }
  }
  return nullptr;
}

DfwSection* DfwSectionList::findSectionOfRule(const LcpFirewallMsg& message) const {
  const DfwSection::Id wanted = IdOf(message.rule().section_id());
  for (const auto& section : sections_) {
    if (section->id == wanted) return section.get();
  }
  return nullptr;
}

void DfwSectionList::addRule(DfwSection::Id sectionId, const LcpFirewallMsg& message) {
  for (const auto& section : sections_) {
    if (section->id == sectionId) {
      section->addRule(message, containers_, factory_);
      return;
    }
  }
}

void DfwSectionList::addRule(DfwSection& section, const LcpFirewallMsg& message) {
  section.addRule(message, containers_, factory_);
}

// The pointers are borrowed from the list, so the map must not be used after one of its sections
// is destroyed.
std::map<DfwSection::Id, DfwSection*> DfwSectionList::sectionsById() const {
  std::map<DfwSection::Id, DfwSection*> byId;
  for (const auto& section : sections_) byId.emplace(section->id, section.get());
  return byId;
}

bool DfwSectionList::collectRules(uint32_t type, const DfwPortQuery& port, DfwCollection& out) const {
  if (type > RULE_COMPONENT_ALL) {
    DFW_LOG(LEVEL_WARN, "dfw: Invalid RuleComponentType");
    return false;
  }
  for (const auto& section : sections_) {
    DFW_LOG(LEVEL_TRACE, "dfw: getting rules of section %1", section->idText());
    if (!section->collectRules(type, port, out)) {
      DFW_LOG(LEVEL_ERROR, "dfw: failed to build rule sets").tag("errorCode:LCP01133");
      out.rules.clear();
      out.addrSets.clear();
      return false;
    }
  }
  return true;
}

bool DfwSectionList::collectRulesPerSection(uint32_t type, const DfwPortQuery& port,
                                            const SectionReport& report) const {
  // One collection serves the whole walk and only its rule list is emptied for each section. The
  // containers pile up unreported, which spares copying a name that is already entered.
  DfwCollection shared;
  for (const auto& section : sections_) {
    shared.rules.clear();
    DFW_LOG(LEVEL_TRACE, "dfw: building rules of section %1 with type %2", section->idText(),
            RuleComponentTypeText(type));
    // The report is not called for a section whose collection failed, and a report that returns
    // false ends the walk the same way.
    if (!section->collectRules(type, port, shared) || !report(DfwCollection::RuleList(shared.rules),
                                                              section->idText())) {
      DFW_LOG(LEVEL_ERROR, "dfw: failed to get rule sets").tag("errorCode:LCP01133");
      return false;
    }
  }
  return true;
}

}  // namespace CfgAgent
