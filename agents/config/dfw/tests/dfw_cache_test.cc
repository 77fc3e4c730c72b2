// The object cache rebuilt from the message cache's tables: sections in
// their order with their rules, rules added, moved and deleted between
// builds, refused tables and rules, and what one logical port collects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_section.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dfw/tests/dfw_objects.h"
#include "common/testing/log_capture.h"
#include "lumofw/address.h"
#include "lumofw/rule.h"
#include "lumofw/rule_builder.h"

namespace CfgAgent::testing {
namespace {

// A rule record with one library rule, applied to the ports and containers
// its store object names. The tag picks a failure: "refused" the rule
// library's refusal, "broken" any other, "unbuilt" a record never built.
class TestRule : public DfwRuleRecord {
 public:
  // A tagged failure is thrown from the constructor, so it leaves through the factory and no
  // record exists afterwards. The exception carries the rule's number and both halves of its UUID,
  // which is what lets a failed build name the rule in its log line and its status.
  explicit TestRule(const LcpFirewallMsg& m) : id_(m.rule().id()), priority_(m.rule().priority()) {
    const auto& rule = m.rule();
    if (rule.tag() == "refused") throw CInvalidRuleException(rule.id(), rule.uuid().left(), rule.uuid().right());
    if (rule.tag() == "broken") throw std::runtime_error("broken");
    built_ = rule.tag() != "unbuilt";
    // Kept as UUID text, the form in which a port query carries its port and containers, so
    // matching is a plain set lookup.
    for (const auto& lsp : rule.applied_to().logical_switch_port()) lsps_.insert(UuidToText(lsp.left(), lsp.right()));
    for (const auto& c : rule.applied_to().container()) containers_.insert(UuidToText(c.left(), c.right()));
    LumoFirewall::CLumoFWRuleBuilder builder;
    builder.setId(rule.id());
    builder.setType(true);
    builder.setAction(1, "");
    // The record owns the built library rule; collections only borrow it.
    library_.reset(builder.buildRule());
  }
  uint32_t id() const override { return id_; }
  uint64_t priority() const override { return priority_; }
  void setTcpStrict(bool strict) override { strict_ = strict; }
  // Returns false only for a record that was never built. A rule that does not apply to the port
  // is no failure: it adds nothing and returns true, so the sections' collecting goes on.
  bool collectForFilter(const DfwPortQuery& port, DfwCollection& out) override {
    if (!built_) return false;
    const bool applied = lsps_.count(port.lspId) != 0 ||
                         std::any_of(containers_.begin(), containers_.end(),
                                     [&](const std::string& c) { return port.containerIds.count(c) != 0; });
    // A rule that names neither ports nor containers applies everywhere. Otherwise the port itself
    // or one of its containers must be named, unless the query skips the applied-to check.
    if (!port.skipAppliedTo && !(lsps_.empty() && containers_.empty()) && !applied) return true;
    // A borrowed pointer: it is valid only as long as this record lives, so a collection must not
    // outlive the rule's place in its section.
    out.rules.push_back(library_.get());
    // Indexing creates an empty entry. The names alone, such as "src-3" for rule 3, show the tests
    // which rules were collected.
    out.addrSets["src-" + std::to_string(id_)];
    out.attrContainers["ctx-" + std::to_string(id_)];
    return true;
  }
  bool strict() const { return strict_; }

 private:
  uint32_t id_;
  uint64_t priority_;
  bool built_ = true;
  bool strict_ = false;
  std::set<std::string> lsps_, containers_;
  std::unique_ptr<LumoFirewall::CLumoFWRule> library_;
};

// Ignores the section and the container table; a TestRule needs nothing but its message. Whatever
// the constructor throws passes through to the caller.
std::unique_ptr<DfwRuleRecord> MakeTestRule(const DfwSection&, const LcpFirewallMsg& m, DfwContainerTable*) {
  return std::make_unique<TestRule>(m);
}

// What a section list holds, one line per section: its id, priority,
// bucket, component type and TCP strictness, then its rules as id/priority.
std::string Describe(const DfwSectionList& list) {
  std::string text;
  for (const auto& section : list.all()) {
    text += ShortIds(section->idText()) + " p" + std::to_string(section->priority) + " '" + section->bucket + "' " +
            RuleComponentTypeText(section->componentType) + (section->tcpStrict ? " strict" : "") + ":";
    for (const auto& rule : section->rules) {
      text += " " + std::to_string(rule->id()) + "/" + std::to_string(rule->priority());
      // The strict mark can be read only from a TestRule, so records made by another factory are
      // listed without the "s".
      const auto* test = dynamic_cast<const TestRule*>(rule.get());
      if (test && test->strict()) text += "s";
    }
    text += "\n";
  }
  return text;
}

// The whole cache: its sections, then its containers and the containers of
// every port.
std::string Describe(const DfwCache& cache) {
  std::string text = Describe(cache.sectionList()) + "containers:";
  for (const auto& entry : cache.containers().containers) text += " " + ShortIds(ContainerIdText(entry.first));
  text += "\n";
  for (const auto& [lsp, ids] : cache.lspContainerMap()) {
    text += "port " + ShortIds(lsp) + ":";
    for (const auto& id : ids) text += " " + ShortIds(id);
    text += "\n";
  }
  return text;
}

// Holds one cache on an application of its own. The members are initialised in the order of their
// declaration, which matters because the application takes a raw pointer to the store and the
// cache one to the application.
class DfwCacheTest : public ::testing::Test {
 protected:
  DfwCacheTest()
      : store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        app_(new DfwMain(nullptr, nullptr, store_.get(), nullptr)),
        cache_(new DfwCache(app_.get())) {
    // The default for the fixture. Tests that need the rule builder's real records set another
    // factory before they build.
    cache_->setRuleFactory(MakeTestRule);
  }

  // Hands the tables straight to the cache, past the message cache, so a test can edit a single
  // object between two builds.
  bool Build(const MsgTables& t) { return cache_->build(t.sections, t.containers, t.rules, t.relations, t.buckets); }

  // Declared first, so it is set before the application and the cache are constructed and outlives
  // them both.
  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<DfwMain> app_;
  boost::intrusive_ptr<DfwCache> cache_;
};

// Works on its own copy of the message, so calls can be nested around SectionMsg.
LcpFirewallMsg InCategory(LcpFirewallMsg m, const char* name, uint32_t id) {
  m.mutable_section()->set_category_name(name);
  m.mutable_section()->set_category_id(id);
  return m;
}

// Sections 1 to 4 with rules of distinct priorities, containers 20 and 21,
// port 30 in both and port 31 in 21.
MsgTables Seeded() {
  MsgTables t;
  // Each bucket covers a range of category ids. Section 2 with category 12 falls into 10 to 19 and
  // becomes "application"; section 4 with category 50 lies outside both ranges and gets an empty
  // bucket, as do sections 1 and 3, which name no category.
  t.buckets = {{"emergency", 1, 9}, {"application", 10, 19}};
  t.Put(SectionMsg(1, 20));
  t.Put(SectionMsg(3, 10));
  t.Put(InCategory(SectionMsg(2, 10), "ops", 12));
  t.Put(InCategory(SectionMsg(4, 5), "none", 50));
  t.Put(ContainerMsg(20));
  t.Put(ContainerMsg(21));
  // The arguments are the object's number, the rule id, the section and the priority. The rules of
  // section 2 are filed as 300, 100, 200, so filing order cannot pass for priority order.
  t.Put(RuleMsg(10, 7, 2, 300));
  t.Put(RuleMsg(11, 8, 2, 100));
  t.Put(RuleMsg(12, 9, 2, 200));
  t.Put(RuleMsg(13, 5, 1, 100));
  t.Put(RuleMsg(14, 6, 4, 1));
  t.Relate(30, {20, 21});
  t.Relate(31, {21});
  return t;
}

// Section 4 leads with priority 5. Sections 2 and 3 tie at 10 and fall back to their ids, although
// 3 was filed before 2. Within section 2 the rules come out as 8, 9, 7 for priorities 100, 200,
// 300.
TEST_F(DfwCacheTest, ABuildFilesSectionsByPriorityAndRulesByPriorityWithinThem) {
  EXPECT_TRUE(Build(Seeded()));
  EXPECT_EQ(Describe(*cache_),
            "#4 p5 '' dfw: 6/1\n"
            "#2 p10 'application' dfw: 8/100 9/200 7/300\n"
            "#3 p10 '' dfw:\n"
            "#1 p20 '' dfw: 5/100\n"
            "containers: #20 #21\n"
            "port #30: #20 #21\n"
            "port #31: #21\n");
  // A build that succeeds writes no status to the store.
  EXPECT_TRUE(WrittenStatuses(*store_).empty());
}

TEST_F(DfwCacheTest, ARebuildTakesTheTablesAsTheyNowAre) {
  ASSERT_TRUE(Build(Seeded()));
  // The tables hold their messages by pointer, so the edits below are made on a second set and not
  // on the objects given to the first build.
  MsgTables t = Seeded();
  t.rules.erase(ObjText(11));                                                 // rule 8 deleted
  // Section ids here differ only in their right half, so changing that half is enough to name
  // another section.
  t.rules[ObjText(10)]->mutable_rule()->mutable_section_id()->set_right(3);  // rule 7 moved to section 3
  t.rules[ObjText(12)]->mutable_rule()->set_priority(50);                    // rule 9 moved up
  t.Put(RuleMsg(15, 4, 3, 1));                                                // rule 4 added
  t.sections[ObjText(1)]->mutable_section()->set_priority(1);                // section 1 to the front
  t.sections[ObjText(1)]->mutable_section()->set_tcp_strict(true);
  t.sections.erase(ObjText(4));  // with its rule
  // The rule has to go along with its section: a rule whose section is missing makes the build
  // refuse the tables.
  t.rules.erase(ObjText(14));
  t.containers.erase(ObjText(20));
  t.Relate(30, {21});
  t.relations.erase(ObjText(31));
  EXPECT_TRUE(Build(t));
  // Section 1 moves from last to first as its priority drops from 20 to 1, and its strictness
  // reaches rule 5. Section 3 now holds the new rule 4 at priority 1 ahead of rule 7, which kept
  // its 300 when it moved.
  EXPECT_EQ(Describe(*cache_),
            "#1 p1 '' dfw strict: 5/100s\n"
            "#2 p10 'application' dfw: 9/50\n"
            "#3 p10 '' dfw: 4/1 7/300\n"
            "containers: #21\n"
            "port #30: #21\n");
}

// The message cache takes a batch that names a missing section; the object
// cache refuses it and keeps the build before it.
TEST_F(DfwCacheTest, TablesThatFailTheirChecksLeaveThePreviousBuild) {
  DfwMsgCache& messages = *app_->GetMsgCache();
  messages.UpdateDesiredState({Section(1), Rule(10, 1001, 1), Container(20), Relation(30, 20)}, true);
  ASSERT_TRUE(cache_->build(messages));
  const std::string before = Describe(*cache_);
  EXPECT_EQ(before, "#1 p10 '' dfw: 1001/1001\ncontainers: #20\nport #30: #20\n");

  // Section 2 has not been sent, so rule 1002 points nowhere. Container 21 and the relation of
  // port 31 are sound in themselves; they are in the batch to show that the refusal covers the
  // tables as a whole.
  messages.UpdateDesiredState({Rule(11, 1002, 2), Container(21), Relation(31, 21)}, false);
  // With false as the second argument the batch is added to what is held: rule 1001 is still there
  // beside 1002.
  ASSERT_EQ(messages.rules.size(), 2u) << "the message cache took the batch";
  ozn::testing::LogCapture log;
  EXPECT_FALSE(cache_->build(messages));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: validate DfwMsgCache failed"), std::string::npos) << text;
  EXPECT_EQ(Describe(*cache_), before);
  // The status gives the reason, then the rule id and the object's id, here rule 1002 stored as
  // object 11.
  EXPECT_EQ(WrittenStatuses(*store_), std::vector<std::string>{"1000  Bad rule (no existing section): 1002 #11"});

  // Only the section is sent. The message cache still holds the rule, container and relation of
  // the refused batch, so this build takes them all.
  messages.UpdateDesiredState({Section(2)}, false);
  EXPECT_TRUE(cache_->build(messages));
  EXPECT_EQ(Describe(*cache_),
            "#1 p10 '' dfw: 1001/1001\n#2 p10 '' dfw: 1002/1002\ncontainers: #20 #21\nport #30: #20\nport #31: #21\n");
}

// One way for a rule to fail while it is made, with the traces that failure has to leave.
struct FailingRule {
  const char* name;
  const char* tag;
  // The whole status expected in the store. A refusal by the rule library names the rule's object;
  // any other failure carries its code alone.
  const char* status;
  // Looked for as a part of the captured log, not compared with all of it.
  const char* line;
};

// These tables pass the checks, since the rule's section exists, so the failure comes later, while
// records are being made, and part of the new state is already in place.
TEST_F(DfwCacheTest, ARuleThatCannotBeMadeEndsTheBuildWithItsStatus) {
  const FailingRule cases[] = {
      {"refused by the rule library", "refused", "1000  #12", "dfw: build DfwCache failed: invaid rule: 9"},
      {"any other failure", "broken", "1102 ", "dfw: build DfwCache failed: unknown issue."},
  };
  for (const FailingRule& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new cache with a complete build, so that there are earlier sections,
    // containers and ports to compare with. The new cache needs its factory set again.
    cache_.reset(new DfwCache(app_.get()));
    cache_->setRuleFactory(MakeTestRule);
    ASSERT_TRUE(Build(Seeded()));
    MsgTables t;
    t.Put(SectionMsg(1, 20));
    t.Put(ContainerMsg(22));
    LcpFirewallMsg bad = RuleMsg(12, 9, 1, 5);
    bad.mutable_rule()->set_tag(c.tag);
    t.Put(bad);
    t.Relate(32, {22});
    ozn::testing::LogCapture log;
    EXPECT_FALSE(Build(t));
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("errorCode=\"LCP01158\""), std::string::npos);
    EXPECT_EQ(WrittenStatuses(*store_), std::vector<std::string>{c.status});
    // What was made stays; the ports are those of the build before.
    EXPECT_EQ(Describe(*cache_), "#1 p20 '' dfw:\ncontainers: #22\nport #30: #20 #21\nport #31: #21\n");
  }
}

// Sections 2 and 16 share priority 10, so their id text decides between them; section 256 follows
// with priority 20.
TEST_F(DfwCacheTest, SectionsRunByPriorityThenIdTextWhateverTheFilingOrder) {
  std::array<int, 3> order{0, 1, 2};
  const LcpFirewallMsg filed[] = {SectionMsg(0x100, 20), SectionMsg(0x2, 10), SectionMsg(0x10, 10)};
  // The indexes start in ascending order, which next_permutation needs in order to visit all six
  // filing orders.
  do {
    DfwSectionList list(nullptr, MakeTestRule);
    for (int i : order) list.addSection(filed[i], "");
    EXPECT_EQ(Describe(list), "#2 p10 '' dfw:\n#16 p10 '' dfw:\n#256 p20 '' dfw:\n");
  } while (std::next_permutation(order.begin(), order.end()));

  // A priority of the top half of the range still runs last.
  DfwSectionList list(nullptr, MakeTestRule);
  // This is 9223372036854775808. Compared as a signed number it would be negative and sort ahead
  // of 1, so the order shows that priorities are compared unsigned.
  list.addSection(SectionMsg(1, 1ull << 63), "");
  list.addSection(SectionMsg(2, 1), "");
  EXPECT_EQ(Describe(list), "#2 p1 '' dfw:\n#1 p9223372036854775808 '' dfw:\n");
}

// Filing a known section again updates its priority, component type and strictness and sorts it
// anew, while its rules stay with it. The bucket alone is fixed by the first filing: "emergency"
// survives both "application" and the empty name.
TEST_F(DfwCacheTest, ASectionFiledAgainMovesAndKeepsItsFirstBucket) {
  DfwSectionList list(nullptr, MakeTestRule);
  list.addSection(SectionMsg(1, 10), "emergency");
  list.addSection(SectionMsg(2, 20), "");
  list.addRule({0x1111111111111111ull, 1}, RuleMsg(10, 7, 1, 5));
  LcpFirewallMsg moved = SectionMsg(1, 30);
  moved.mutable_section()->set_component_name(fw::CN_SI);
  moved.mutable_section()->set_tcp_strict(true);
  list.addSection(moved, "application");
  EXPECT_EQ(Describe(list), "#2 p20 '' dfw:\n#1 p30 'emergency' si strict: 7/5s\n");
  moved.mutable_section()->clear_tcp_strict();
  list.addSection(moved, "");
  EXPECT_EQ(Describe(list), "#2 p20 '' dfw:\n#1 p30 'emergency' si: 7/5\n")
      << "strictness comes off the rules already there";
}

// Rule 9 leads with priority 50; the others, all at 100, stay in the order they were added.
// Strictness set on the section before any rule was added is given to each one that follows.
TEST_F(DfwCacheTest, RulesOfASectionKeepTheOrderTheyWereAddedWithinOnePriority) {
  DfwSectionList list(nullptr, MakeTestRule);
  LcpFirewallMsg section = SectionMsg(1, 10);
  section.mutable_section()->set_tcp_strict(true);
  list.addSection(section, "");
  const DfwSection::Id id{0x1111111111111111ull, 1};
  list.addRule(id, RuleMsg(10, 7, 1, 100));
  list.addRule(id, RuleMsg(11, 8, 1, 100));
  list.addRule(id, RuleMsg(12, 9, 1, 50));
  list.addRule(id, RuleMsg(13, 10, 1, 100));
  // The match is by rule id, not by object: object 14 replaces object 11 as rule 8. The new record
  // joins the end of its priority, so it now stands behind rule 10.
  list.addRule(id, RuleMsg(14, 8, 1, 100));  // the same id again: its record goes
  // Section 2 was not filed. The rule is dropped without an exception and no section is made for
  // it.
  list.addRule({0x1111111111111111ull, 2}, RuleMsg(15, 11, 2, 1));
  EXPECT_EQ(Describe(list), "#1 p10 '' dfw strict: 9/50s 7/100s 10/100s 8/100s\n");

  // A refused rule leaves its section without the old record.
  LcpFirewallMsg refused = RuleMsg(16, 7, 1, 100);
  refused.mutable_rule()->set_tag("refused");
  // The old record of rule 7 is removed before the new one is made, so when making it throws,
  // neither is left. The other rules are untouched.
  EXPECT_THROW(list.addRule(id, refused), CInvalidRuleException);
  EXPECT_EQ(Describe(list), "#1 p10 '' dfw strict: 9/50s 10/100s 8/100s\n");
}

// Per-section reports as "section: rule ids".
std::vector<std::string> Reports(const DfwSectionList& list, uint32_t type, const DfwPortQuery& port) {
  // Sections reported before a failure stay in the result, with "failed" as the last entry, so a
  // test sees how far the collecting got.
  std::vector<std::string> out;
  const bool ok = list.collectRulesPerSection(type, port, [&](const DfwCollection::RuleList& rules,
                                                              const std::string& section) {
    std::string text = ShortIds(section) + ":";
    for (const auto* rule : rules) text += " " + std::to_string(rule->id());
    out.push_back(text);
    return true;
  });
  if (!ok) out.push_back("failed");
  return out;
}

LcpFirewallMsg OfComponent(LcpFirewallMsg m, fw::ComponentName component) {
  m.mutable_section()->set_component_name(component);
  return m;
}

// A zero for the port or the container leaves that one out; with both zero the rule would apply to
// every port.
LcpFirewallMsg AppliedTo(LcpFirewallMsg m, uint64_t lsp, uint64_t container) {
  if (lsp) SetId(m.mutable_rule()->mutable_applied_to()->add_logical_switch_port(), lsp);
  if (container) SetId(m.mutable_rule()->mutable_applied_to()->add_container(), container);
  return m;
}

// Firewall section 1 (rule 1 for every port, rule 2 applied to port 30,
// rule 3 to the ports of container 20), service-insertion section 2 (rule
// 4), intrusion-detection section 3 (rule 5).
MsgTables ByComponent() {
  MsgTables t;
  t.Put(SectionMsg(1, 1));
  t.Put(OfComponent(SectionMsg(2, 2), fw::CN_SI));
  t.Put(OfComponent(SectionMsg(3, 3), fw::CN_IDS));
  t.Put(ContainerMsg(20));
  t.Put(RuleMsg(10, 1, 1, 1));
  t.Put(AppliedTo(RuleMsg(11, 2, 1, 2), 30, 0));
  t.Put(AppliedTo(RuleMsg(12, 3, 1, 3), 0, 20));
  t.Put(RuleMsg(13, 4, 2, 1));
  t.Put(RuleMsg(14, 5, 3, 1));
  t.Relate(31, {20});
  return t;
}

// The section type and the applied-to check act separately. A section of another type is still
// reported, but with no rules, so a reader sees every section whichever type is asked for.
TEST_F(DfwCacheTest, EachFilterCollectsTheSectionsOfItsTypeAndTheRulesAppliedToItsPort) {
  cache_->setRuleFactory(MakeTestRule);
  ASSERT_TRUE(Build(ByComponent()));
  // The filters differ only in how they reach the rules: vif-a by its port, vif-b by its port's
  // container 20, and vif-c has no logical port at all.
  app_->GetFilterRepo()->SetFilters(DfwMain::KIND_DFW, {{"vif-a", {false, {"f-a", "talvor-sfw", "", 0, "vif-a", ObjText(30)}, {}}},
                                                        {"vif-b", {false, {"f-b", "talvor-sfw", "", 0, "vif-b", ObjText(31)}, {}}},
                                                        {"vif-c", {false, {"f-c", "talvor-sfw", "", 0, "vif-c", ""}, {}}}});
  const auto rules = [&](const std::string& vif) {
    std::vector<std::string> out;
    const bool ok = cache_->getRules(vif, [&](const DfwCollection::RuleList& list, const std::string& section) {
      std::string text = ShortIds(section) + ":";
      for (const auto* rule : list) text += " " + std::to_string(rule->id());
      out.push_back(text);
      return true;
    });
    if (!ok) out.push_back("failed");
    return out;
  };
  // Rule 2 names port 30. Rule 3 is missing because that port is in no container, and section 2 is
  // empty because a firewall filter does not take service insertion rules. It does take the
  // intrusion-detection rule 5.
  EXPECT_EQ(rules("vif-a"), (std::vector<std::string>{"#1: 1 2", "#2:", "#3: 5"}));
  EXPECT_EQ(rules("vif-b"), (std::vector<std::string>{"#1: 1 3", "#2:", "#3: 5"}));
  EXPECT_EQ(rules("vif-c"), (std::vector<std::string>{"#1: 1", "#2:", "#3: 5"}));
  // An unknown VIF fails before any section is reported.
  EXPECT_EQ(rules("vif-x"), std::vector<std::string>{"failed"});

  const DfwSectionList& list = cache_->sectionList();
  // Asked of the list directly, the caller supplies the port's containers. They are left empty
  // here, so rule 3 does not apply.
  DfwPortQuery port{ObjText(30), {}, 0, false};
  EXPECT_EQ(Reports(list, RULE_COMPONENT_SI, port), (std::vector<std::string>{"#1:", "#2: 4", "#3:"}));
  EXPECT_EQ(Reports(list, RULE_COMPONENT_ALL, port), (std::vector<std::string>{"#1: 1 2", "#2: 4", "#3: 5"}));
  // From here on the applied-to lists are disregarded, which brings in rule 3 although the port is
  // not in container 20.
  port.skipAppliedTo = true;
  EXPECT_EQ(Reports(list, RULE_COMPONENT_DFW, port), (std::vector<std::string>{"#1: 1 2 3", "#2:", "#3: 5"}));

  // A callback that returns false makes the whole call return false.
  const bool stopped = list.collectRulesPerSection(RULE_COMPONENT_DFW, port, [](const auto&, const auto&) {
    return false;
  });
  EXPECT_FALSE(stopped);
}

// Port 31 gets rule 1, which applies everywhere, rule 3 through container 20, and rule 5. Rule 2
// belongs to port 30 and rule 4 to service insertion, so the names with 2 and 4 are absent.
TEST_F(DfwCacheTest, AFiltersAddressSetsAndProfilesAreReportedByName) {
  cache_->setRuleFactory(MakeTestRule);
  ASSERT_TRUE(Build(ByComponent()));
  app_->GetFilterRepo()->SetFilters(DfwMain::KIND_DFW, {{"vif-b", {false, {"f-b", "talvor-sfw", "", 0, "vif-b", ObjText(31)}, {}}}});
  std::vector<std::string> names;
  // The first parameter is generic, so one callback serves both address sets and profiles.
  const auto keep = [&](const auto&, const std::string& name) {
    names.push_back(name);
    return true;
  };
  EXPECT_TRUE(cache_->getAddrSets("vif-b", keep));
  EXPECT_TRUE(cache_->getProfiles("vif-b", keep));
  EXPECT_EQ(names, (std::vector<std::string>{"src-1", "src-3", "src-5", "ctx-1", "ctx-3", "ctx-5"}));

  names.clear();
  EXPECT_FALSE(cache_->getAddrSets("vif-x", keep));
  EXPECT_TRUE(names.empty());

  // A callback that declines makes both calls fail, and each failure is logged, unlike a plain
  // stop.
  const auto stop = [](const auto&, const std::string&) { return false; };
  ozn::testing::LogCapture log;
  EXPECT_FALSE(cache_->getAddrSets("vif-b", stop));
  EXPECT_FALSE(cache_->getProfiles("vif-b", stop));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: failed to get addr sets"), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode=\"LCP01157\""), std::string::npos);
  EXPECT_NE(text.find("dfw: failed to get profiles"), std::string::npos);
}

// The containers of a port, in id order, with their IP then MAC addresses;
// or every container of the cache, without a filter.
TEST_F(DfwCacheTest, ContainersOfAPortOrOfTheWholeCache) {
  MsgTables t;
  for (uint64_t c : {20, 21, 22}) t.Put(ContainerMsg(c));
  auto* first = t.containers.at(ObjText(20))->mutable_container();
  // The MAC is added before the IP address, yet the IP is expected first: the order follows the
  // kind of address, not the message.
  first->add_mac_address()->set_mac(0x005056000001ull);
  first->add_ip_address()->set_ipv4(0x0a000001);
  t.containers.at(ObjText(21))->mutable_container()->add_ip_address()->set_ipv4(0x0a000002);
  // The relation is out of order and names container 99, which is in no table. The build accepts
  // it; the gap shows up only when the port's containers are read.
  t.Relate(31, {21, 99, 20});
  ASSERT_TRUE(Build(t));
  app_->GetFilterRepo()->SetFilters(DfwMain::KIND_DFW,
                                    {{"vif-b", {false, {"f-b", "talvor-sfw", "", 0, "vif-b", ObjText(31)}, {}}}});
  std::vector<std::string> seen;
  const auto keep = [&](const std::vector<LumoFirewall::CLumoFWAddress*>& addresses, const std::string& id) {
    std::string text = ShortIds(id) + ":";
    for (const auto* a : addresses) text += " " + a->toString();
    seen.push_back(text);
    return true;
  };
  const LumoFirewall::fw_ether_ ether{{0x00, 0x50, 0x56, 0x00, 0x00, 0x01}};
  // The expected text is taken from the library's own address class, so the test does not fix how
  // a MAC is written.
  const std::string mac = " " + LumoFirewall::CLumoFWAddressEther(ether, false).toString();

  ozn::testing::LogCapture log;
  // The missing container 99 is logged and passed over, and the call still succeeds with the other
  // two.
  EXPECT_TRUE(cache_->getContainers("vif-b", keep, false));
  EXPECT_EQ(seen, (std::vector<std::string>{"#20: ip 10.0.0.1" + mac, "#21: ip 10.0.0.2"}));
  EXPECT_NE(log.Stop().find("dfw: Failed to find container with id: " + ObjText(99)), std::string::npos);

  seen.clear();
  EXPECT_FALSE(cache_->getContainers("vif-x", keep, false));
  EXPECT_TRUE(seen.empty());
  // With true as the last argument the VIF name plays no part, so an unknown one succeeds and
  // container 22, which is in no port and has no addresses, is listed as well.
  EXPECT_TRUE(cache_->getContainers("vif-x", keep, true)) << "the filter is not looked up";
  EXPECT_EQ(seen, (std::vector<std::string>{"#20: ip 10.0.0.1" + mac, "#21: ip 10.0.0.2", "#22:"}));

  ozn::testing::LogCapture stopped;
  EXPECT_FALSE(cache_->getContainers("", [](const auto&, const std::string&) { return false; }, true));
  const std::string text = stopped.Stop();
  EXPECT_NE(text.find("dfw: failed to get containers"), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode=\"LCP01101\""), std::string::npos) << text;
}

TEST_F(DfwCacheTest, ACollectionThatFailsHandsOverNoRulesOrAddressSets) {
  MsgTables t = ByComponent();
  // Priority 2 puts rule 6 behind rule 5 in section 3, the last section, so everything else has
  // been collected by the time it fails.
  LcpFirewallMsg unbuilt = RuleMsg(15, 6, 3, 2);
  unbuilt.mutable_rule()->set_tag("unbuilt");
  t.Put(unbuilt);
  cache_->setRuleFactory(MakeTestRule);
  ASSERT_TRUE(Build(t));
  const DfwSectionList& list = cache_->sectionList();
  const DfwPortQuery port{ObjText(31), {ObjText(20)}, 0, false};

  DfwCollection out;
  ozn::testing::LogCapture log;
  EXPECT_FALSE(list.collectRules(RULE_COMPONENT_ALL, port, out));
  std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: failed to build rule sets"), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode=\"LCP01133\""), std::string::npos);
  // Rules and address sets are emptied on failure, so a caller cannot use half a rule set. The
  // attribute containers gathered up to then remain; "ctx-2" is missing only because rule 2
  // applies to port 30.
  EXPECT_TRUE(out.rules.empty());
  EXPECT_TRUE(out.addrSets.empty());
  std::vector<std::string> kept;
  for (const auto& entry : out.attrContainers) kept.push_back(entry.first);
  EXPECT_EQ(kept, (std::vector<std::string>{"ctx-1", "ctx-3", "ctx-4", "ctx-5"}));

  // Reported section by section, the first two have already been handed over when section 3 fails.
  // Rule 5 was collected before the failure but is not reported.
  EXPECT_EQ(Reports(list, RULE_COMPONENT_DFW, port), (std::vector<std::string>{"#1: 1 3", "#2:", "failed"}));

  // A type beyond all sections collects nothing.
  DfwCollection untouched;
  // Something to lose: the entry has to survive, which shows that an invalid type returns before
  // the collection is touched.
  untouched.addrSets["before"];
  ozn::testing::LogCapture warning;
  EXPECT_FALSE(list.collectRules(RULE_COMPONENT_ALL + 1, port, untouched));
  text = warning.Stop();
  EXPECT_NE(text.find("dfw: Invalid RuleComponentType"), std::string::npos);
  EXPECT_EQ(untouched.addrSets.size(), 1u);
  EXPECT_TRUE(untouched.rules.empty());
}

// A store batch through the message cache and a build with the rule
// builder's records: what one VIF's filter gets, as the library writes it.
TEST_F(DfwCacheTest, AStoreBatchBecomesTheLibraryRulesOfAFilter) {
  cache_->setRuleFactory(MakeDfwRuleRecord);
  v::ContainerMsg web;
  *web.mutable_id() = Id(20);
  web.add_ip_address()->set_ipv4(0x0a000001);
  web.add_ip_address()->set_ipv4(0x0a000002);
  const auto rule = [](uint64_t uuid, uint32_t id) {
    v::RuleMsg m;
    *m.mutable_uuid() = Id(uuid);
    m.set_id(id);
    *m.mutable_section_id() = Id(1);
    m.set_type(v::RT_LAYER3);
    m.set_action(v::RA_PASS);
    m.set_direction(v::RD_BOTH);
    // The rule id doubles as the priority, so rule 1001 comes before 1002 whichever is sent first.
    m.set_priority(id);
    return m;
  };
  v::RuleMsg toWeb = rule(10, 1001);
  auto* https = toWeb.add_protocol();
  https->set_ip_protocol(6);
  // The range has a start and no end, and the library's rule then names the single port 443.
  https->mutable_dst_ports()->add_range()->set_start(443);
  *toWeb.mutable_to_address()->add_container() = Id(20);
  v::RuleMsg drop = rule(11, 1002);
  drop.set_action(v::RA_DROP);

  DfwMsgCache& messages = *app_->GetMsgCache();
  // The drop rule is sent ahead of the accept rule, so the order in the result comes from the
  // priorities.
  messages.UpdateDesiredState({Section(1), Row(RULE, drop), Row(RULE, toWeb), Row(CONTAINER, web), Barrier(1)}, true);
  ASSERT_TRUE(cache_->build(messages));
  app_->GetFilterRepo()->SetFilters(DfwMain::KIND_DFW,
                                    {{"vif-a", {false, {"f-a", "talvor-sfw", "", 0, "vif-a", ObjText(30)}, {}}}});

  std::string text;
  EXPECT_TRUE(cache_->getRules("vif-a", [&](const DfwCollection::RuleList& rules, const std::string& section) {
    text += "section " + section + "\n";
    for (const auto* r : rules) text += r->toString() + "\n";
    return true;
  }));
  EXPECT_TRUE(cache_->getAddrSets("vif-a", [&](const auto& members, const std::string& name) {
    // Members run in address order, so their texts are sorted.
    std::set<std::string> texts;
    for (const auto* a : members) texts.insert(a->toString());
    text += "addrset " + name + ":";
    for (const std::string& member : texts) text += " " + member;
    text += "\n";
    return true;
  }));
  // The address set bears the id of container 20, and rule 1001 refers to it by that same name.
  // Neither rule names a port or container to apply to, so both reach port 30 without any
  // relation.
  EXPECT_EQ(text, "section " + ObjText(1) +
                      "\n"
                      "rule 1001 at 0 inout protocol tcp from any to addrset " + ObjText(20) +
                      " port 443 accept;\n"
                      "rule 1002 at 0 inout protocol any from any to any drop;\n"
                      "addrset " + ObjText(20) + ": ip 10.0.0.1 ip 10.0.0.2\n");
}

// Rules whose destinations name the same containers share one composite,
// which a change of any of its containers then names too.
TEST_F(DfwCacheTest, AChangedContainerBringsTheCompositesBuiltOnIt) {
  cache_->setRuleFactory(MakeDfwRuleRecord);
  MsgTables t;
  t.Put(SectionMsg(1, 10));
  t.Put(ContainerMsg(20));
  t.Put(ContainerMsg(21));
  // Rules 7 and 8 each name containers 20 and 21 as destinations, which yields one composite and
  // not two.
  for (uint32_t id : {7, 8}) {
    LcpFirewallMsg rule = RuleMsg(id, id, 1, id);
    for (uint64_t container : {20, 21}) SetId(rule.mutable_rule()->mutable_to_address()->add_container(), container);
    t.Put(rule);
  }
  ASSERT_TRUE(Build(t));
  const auto& composites = cache_->containers().composites.compositeByName;
  ASSERT_EQ(composites.size(), 1u);
  // The name is read from the cache, so the test does not depend on how composite names are
  // formed.
  const std::string composite = composites.begin()->first;

  // The set is both input and output: the names of affected composites are added to it. Container
  // 21 brings in the composite, while 22 belongs to none and leaves the set as it was, still with
  // a result of true.
  std::set<std::string> changed{ObjText(21)};
  EXPECT_TRUE(cache_->updateChangedContainers(changed));
  EXPECT_EQ(changed, (std::set<std::string>{ObjText(21), composite}));
  changed = {ObjText(22)};
  EXPECT_TRUE(cache_->updateChangedContainers(changed));
  EXPECT_EQ(changed, std::set<std::string>{ObjText(22)});
}

}  // namespace
}  // namespace CfgAgent::testing
