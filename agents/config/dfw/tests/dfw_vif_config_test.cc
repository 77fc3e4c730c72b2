// The command lists of a filter and of the shared sets: from store objects
// through the object cache to the rule library's commands (golden text),
// run against the firewall module and read back from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_filter_ops.h"
#include "agents/config/dfw/dfw_lsp_containers.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/tests/dfw_module_fixture.h"
#include "agents/config/dfw/tests/dfw_objects.h"
#include "common/testing/log_capture.h"
#include "lumofw/command.h"
#include "lumofw/config_api.h"
#include "lumofw/rule.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/spoofguard_api.h"
#include "agents/config/statecache/config_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {
namespace {

// Turns store objects into command lists, compares their text, runs them on the firewall module
// and reads the result back. Object ids appear in the expected texts in short form, so kWeb is
// #10. A change to tables_ takes effect only after the cache is built again, and the steps of a
// test depend on each other, because a list destroys what the module holds at that moment and no
// longer needs. The later fixture takes the same path through DfwFilterOps and adds the state
// cache and the runtime status.
enum : uint64_t { kSection = 1, kWeb = 10, kDb = 11, kGroup = 20, kOther = 21, kLsp = 30, kLsp2 = 31 };

TEST(LspContainerMapTest, BuildLookupAndRebuild) {
  MsgTables t;
  // The group is named twice: the map keeps all three entries, while a lookup into a set gives
  // two.
  t.Relate(kLsp, {kGroup, kOther, kGroup});
  t.Relate(kLsp2, {kWeb});
  LspContainerMap map;
  map.build(t.relations);
  EXPECT_EQ(map.entries().at(ObjText(kLsp)).size(), 3u) << "the relation's order, duplicates kept";
  std::set<std::string> ids;
  map.getContainerIds(ObjText(kLsp), ids);
  EXPECT_EQ(ids, (std::set<std::string>{ObjText(kGroup), ObjText(kOther)}));
  // A lookup adds to the set it is given and does not clear it: two ids from the first port and
  // one from the second make three.
  map.getContainerIds(ObjText(kLsp2), ids);
  EXPECT_EQ(ids.size(), 3u) << "two lookups make the union";
  ozn::testing::LogCapture log;
  map.getContainerIds(ObjText(99), ids);
  // A port the map does not know adds nothing and leaves earlier results in place.
  EXPECT_EQ(ids.size(), 3u);
  t.relations.erase(ObjText(kLsp));
  map.build(t.relations);
  EXPECT_EQ(map.entries().count(ObjText(kLsp)), 0u) << "a rebuild drops what the table lacks";
  EXPECT_EQ(map.entries().size(), 1u);
}

// A layer-3 rule from container kWeb applied to group kGroup (which the
// filter's port is in), a layer-2 rule of the port, and a layer-3 rule from
// kDb applied to a group the port is not in.
MsgTables Objects() {
  MsgTables t;
  t.Put(SectionMsg(kSection, 10));
  for (uint64_t c : {kWeb, kDb, kGroup, kOther}) t.Put(ContainerMsg(c));
  auto* web = t.containers.at(ObjText(kWeb))->mutable_container();
  web->add_ip_address()->set_ipv4(0xc0a80101);
  t.containers.at(ObjText(kDb))->mutable_container()->add_ip_address()->set_ipv4(0x0a000001);

  LcpFirewallMsg l3 = RuleMsg(100, 1001, kSection, 1);
  SetId(l3.mutable_rule()->mutable_from_address()->add_container(), kWeb);
  // The applied-to group decides which ports get the rule and does not show in the rule's text;
  // the source container shows as addrset #10.
  SetId(l3.mutable_rule()->mutable_applied_to()->add_container(), kGroup);
  t.Put(l3);
  LcpFirewallMsg l2 = RuleMsg(101, 1002, kSection, 2);
  l2.mutable_rule()->set_type(fw::RT_LAYER2);
  l2.mutable_rule()->set_action(fw::RA_DROP);
  // Applied to the port itself, so this rule needs no group relation to reach the filter.
  SetId(l2.mutable_rule()->mutable_applied_to()->add_logical_switch_port(), kLsp);
  t.Put(l2);
  LcpFirewallMsg elsewhere = RuleMsg(102, 1003, kSection, 3);
  SetId(elsewhere.mutable_rule()->mutable_from_address()->add_container(), kDb);
  SetId(elsewhere.mutable_rule()->mutable_applied_to()->add_container(), kOther);
  t.Put(elsewhere);
  // The port is related to kGroup alone. That brings it rule 1001 and keeps rule 1003, applied to
  // kOther, away.
  t.Relate(kLsp, {kGroup});
  return t;
}

// Fixture with the firewall loaded, a filter on port kLsp and an object cache built from
// Objects(). Its helpers run a list and read the module's state back, so a test can compare both
// the text and its effect.
class DfwVifConfigTest : public DfwModuleTest {
 protected:
  void SetUp() override {
    DfwModuleTest::SetUp();
    LoadFirewall();
    // This id links the filter to its rules; with an empty one the filter gets no rules at all.
    filter_.lspId = ObjText(kLsp);
    tables_ = Objects();
    ASSERT_TRUE(cache_.build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));
  }
  // The list's text, then it runs on the filter and is freed.
  std::string Run(CLumoFWCmdList* list, marrow_port_* port = nullptr) {
    // A null list fails the test here, and the early return keeps it from being used below.
    EXPECT_NE(list, nullptr);
    if (!list) return "";
    // The text is taken before the list is freed. Run consumes the list, so callers must not touch
    // the pointer afterwards.
    const std::string text = ShortIds(list->toString());
    // Without a port the list runs on the fixture's own filter; lists for the shared sets have to
    // be given SharedPort().
    EXPECT_EQ(FW_EvaluateConfigFile(handle_.get(), list, port ? port : &port_, nullptr), FW_STATUS_OK) << text;
    EXPECT_EQ(FW_FreeConfigFile(list), FW_STATUS_OK);
    return text;
  }
  // Reads the names from the module and not from the object cache; shared selects the sets of the
  // shared pseudo filter instead of the filter's own.
  DfwCache::Names KernelAddrSets(bool shared = false) {
    DfwCache::Names names;
    cache_.getKernelAddrSets(filter_, names, shared, handle_.get());
    return ShortNames(names);
  }
  DfwCache::Names KernelRuleSets() {
    DfwCache::Names names;
    cache_.getKernelRuleSets(filter_, names, handle_.get());
    return names;
  }
  uint32_t RuleCount(const char* ruleSet) {
    FWRuleSetID_t id{};
    // Copies without a length check, so the name must fit the id's fixed field.
    std::strcpy(id.name, ruleSet);
    FWRuleSetInfo_t info{};
    EXPECT_EQ(FW_GetRuleSetInfo(handle_.get(), &port_, nullptr, id, &info), FW_STATUS_OK);
    return info.count;
  }
  // The element texts of an attribute container of the filter.
  std::vector<std::string> ContainerElements(const std::string& name) {
    const FWAddrSetID_t id = AddrSetName(name.c_str());
    uint32_t type = 0, count = 0, size = 0;
    // The first call asks how many elements there are and how large they are; the second fetches
    // them into an array of that length.
    EXPECT_EQ(FW_GetAddrSetTypeAndSize(handle_.get(), &port_, nullptr, &type, &count, &size, id), FW_STATUS_OK);
    // An empty container ends here, without a second call.
    if (count == 0) return {};
    std::vector<char*> texts(count, nullptr);
    unsigned got = 0;
    EXPECT_EQ(FW_GetElementsOfContainer(handle_.get(), &port_, nullptr, count, size, texts.data(), id, &got),
              FW_STATUS_OK);
    std::vector<std::string> out;
    // Bounded by the array as well as by the reported number, in case the two differ; a null text
    // becomes an empty string.
    for (unsigned i = 0; i < got && i < count; ++i) out.emplace_back(texts[i] ? texts[i] : "");
    // The texts are released here with free, after they have been copied; freeing a null entry
    // does nothing.
    for (char* t : texts) std::free(t);
    return out;
  }
  static marrow_port_ SharedPort() {
    marrow_port_ shared{};
    // The port starts zeroed and at most size - 1 bytes are copied, so both names stay terminated.
    std::strncpy(shared.identifier, kSharedAddrSetFilter, sizeof shared.identifier - 1);
    std::strncpy(shared.agent, kDfwAgentName, sizeof shared.agent - 1);
    marrow_port_set(&shared, MARROW_PORT_FILTER, 0);
    return shared;
  }
  static DfwCache::Names ShortNames(const DfwCache::Names& names) {
    DfwCache::Names out;
    for (const auto& n : names) out.insert(ShortIds(n));
    return out;
  }
  MsgTables tables_;
};

// Layer-3 rules go into mainrs and layer-2 rules into mainrs_L2. The root comes last because it
// names a rule set that must exist by then. Rule 1003 is absent, as the port is not in its group.
const std::string kRuleSets =
    "create ruleset mainrs with {\nrule 1001 at 0 inout protocol any from addrset #10 to any accept;\n\n}\n;\n"
    "create ruleset mainrs_L2 with {\nrule 1002 at 0 inout ethertype any from any to any drop;\n\n}\n;\n"
    "set root ruleset mainrs for marrowport \":0\";\n";
const std::string kWebSet = "create addrset #10 with {ip 192.168.1.1};\n";

TEST_F(DfwVifConfigTest, FullConfigurationReplacesWhatTheFilterNoLongerUses) {
  // What an earlier configuration left: a rule set of another name, a set
  // still in use and two that are not.
  CLumoFWRuleBuilder b;
  // The old rule set is made directly through the library: the builder makes a rule, the rule
  // writes itself into a record, and the record goes to the module.
  b.setId(10);
  b.setType(true);
  b.setAction(FW_ACTION_ACCEPT, "");
  std::unique_ptr<CLumoFWRule> rule(b.buildRule());
  FWRule_ record{};
  unsigned written = 0;
  ASSERT_TRUE(rule->toMessage(&record, sizeof record, &written));
  FWRuleSetID_t old{};
  std::strcpy(old.name, "old");
  ASSERT_EQ(FW_CreateRuleSet(handle_.get(), &port_, nullptr, old, FWRuleSetID_t{}, 1, &record), FW_STATUS_OK);
  ASSERT_EQ(KernelRuleSets(), DfwCache::Names{"old"});
  CreateAddrSet(ObjText(kWeb).c_str());
  CreateAddrSet("stale");
  // A name of the greatest length, which the destroy command must carry uncut.
  CreateAddrSet(std::string(FW_ADDRSET_NAME_MAX, 'n').c_str());

  ozn::testing::LogCapture log;
  // The order matters: address sets come before the rules that name them, and unused address sets
  // are destroyed at the very end, when no rule set refers to them any more. #10 is already there
  // and is still created again, which replaces its content.
  EXPECT_EQ(Run(cache_.getVifConfig("vif-1", filter_, false, handle_.get())),
            kWebSet + "destroy ruleset old;\n" + kRuleSets + "destroy addrset " + std::string(FW_ADDRSET_NAME_MAX, 'n') +
                ";\ndestroy addrset stale;\n");
  EXPECT_NE(log.Stop().find("dfw: Collected 1 l3 rules and 1 l2 rules for vif vif-1"), std::string::npos);
  EXPECT_EQ(KernelRuleSets(), (DfwCache::Names{"mainrs", "mainrs_L2"}));
  EXPECT_EQ(RuleCount("mainrs"), 1u);
  EXPECT_EQ(RuleCount("mainrs_L2"), 1u);
  EXPECT_EQ(KernelAddrSets(), DfwCache::Names{"#10"});

  // Sent again whole: nothing else is destroyed.
  EXPECT_EQ(Run(cache_.getVifConfig("vif-1", filter_, false, handle_.get())), kWebSet + kRuleSets);
}

TEST_F(DfwVifConfigTest, WithoutRulesOrWithSharedSets) {
  CreateAddrSet(ObjText(kWeb).c_str());
  // Without rules both rule sets are still created, empty, and the root is set.
  const std::string empty =
      "create ruleset mainrs;\ncreate ruleset mainrs_L2;\nset root ruleset mainrs for marrowport \":0\";\n";
  FilterEntry noLsp = filter_;
  noLsp.lspId.clear();
  EXPECT_EQ(Run(cache_.getVifConfig("vif-1", noLsp, false, handle_.get())), empty);
  // An empty VIF id has the same effect as a filter without a logical port.
  EXPECT_EQ(Run(cache_.getVifConfig("", filter_, false, handle_.get())), empty);
  EXPECT_EQ(KernelAddrSets(), DfwCache::Names{"#10"}) << "nothing asked, nothing destroyed";
  // Null means that there is nothing to send, which is not a failure.
  EXPECT_EQ(cache_.getVifAddrSetConfig("", filter_, {ObjText(kWeb)}, handle_.get()), nullptr);

  // The shared sets hold what the rules use: the filter's own are destroyed.
  marrow_port_ shared = SharedPort();
  // The order is fixed: the shared sets are filled, the filter is switched to them, and then the
  // rules that name them arrive. With the shared flag the list creates no sets and destroys the
  // filter's own #10, left from the start of the test.
  Run(cache_.getGlobalContainerConfig(handle_.get()), &shared);
  ASSERT_EQ(FW_ConfigSharedAddrSet(handle_.get(), &port_, nullptr, 1), FW_STATUS_OK);
  EXPECT_EQ(Run(cache_.getVifConfig("vif-1", filter_, true, handle_.get())), kRuleSets + "destroy addrset #10;\n");
  EXPECT_EQ(KernelAddrSets(), DfwCache::Names{});

  FilterEntry other = filter_;
  // An agent name that belongs to no rule component gives null from both calls, with a log line to
  // tell it from having nothing to send.
  other.agentName = "talvor-other";
  ozn::testing::LogCapture log;
  EXPECT_EQ(cache_.getVifConfig("vif-1", other, false, handle_.get()), nullptr);
  EXPECT_EQ(cache_.getVifAddrSetConfig("vif-1", other, {ObjText(kWeb)}, handle_.get()), nullptr);
  EXPECT_NE(log.Stop().find("dfw: Invalid RuleComponentType"), std::string::npos);
}

// A change of a group's members sends only that set.
TEST_F(DfwVifConfigTest, AddressSetUpdateSendsOnlyTheChangedSets) {
  // The filter must hold #10 first, since an update sends only sets that the filter already has.
  Run(cache_.getVifConfig("vif-1", filter_, false, handle_.get()));
  auto* web = tables_.containers.at(ObjText(kWeb))->mutable_container();
  web->clear_ip_address();
  web->add_ip_address()->set_ipv4(0xc0a80109);
  ASSERT_TRUE(cache_.build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));

  // kDb is named as changed too, but the filter does not hold it, so it is left out.
  EXPECT_EQ(Run(cache_.getVifAddrSetConfig("vif-1", filter_, {ObjText(kWeb), ObjText(kDb)}, handle_.get())),
            "create addrset #10 with {ip 192.168.1.9};\n");
  FWAddrSetID_t id = AddrSetName(ObjText(kWeb).c_str());
  uint32_t type = 0, count = 0, size = 0;
  ASSERT_EQ(FW_GetAddrSetTypeAndSize(handle_.get(), &port_, nullptr, &type, &count, &size, id), FW_STATUS_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(RuleCount("mainrs"), 1u) << "rules untouched";
  // Names the filter does not hold.
  EXPECT_EQ(cache_.getVifAddrSetConfig("vif-1", filter_, {ObjText(kDb), "x"}, handle_.get()), nullptr);

  // A changed set the filter holds and no longer uses: the whole list.
  CreateAddrSet("stale");
  ozn::testing::LogCapture log;
  EXPECT_EQ(Run(cache_.getVifAddrSetConfig("vif-1", filter_, {"stale"}, handle_.get())),
            "create addrset #10 with {ip 192.168.1.9};\n" + kRuleSets + "destroy addrset stale;\n");
  EXPECT_NE(log.Stop().find("dfw: Re-evaluate the vif vif-1 (container is missing)"), std::string::npos);
}

// A profile's values are written in the order of their set, which follows
// their addresses and so varies from run to run: compared sorted.
std::string SortedValues(std::string text) {
  // Matches one bracketed entry, with the key as group 1 and the value list as group 2.
  static const std::regex kValues(R"(\[ ([A-Z_]+) : ([^\]]*)\])");
  std::string out;
  // Marks the end of what has been copied so far; the text between two matches is carried over
  // unchanged.
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kValues), end; it != end; ++it) {
    std::vector<std::string> values;
    std::stringstream list((*it)[2].str());
    // Splits at commas and strips leading blanks, so [ APP_ID : APP_HTTP, APP_DNS] becomes [
    // APP_ID : APP_DNS, APP_HTTP]. No value may be blank: substr would throw.
    for (std::string v; std::getline(list, v, ',');) values.push_back(v.substr(v.find_first_not_of(' ')));
    std::sort(values.begin(), values.end());
    out.append(at, (*it)[0].first).append("[ " + (*it)[1].str() + " : ");
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
    out += "]";
    at = (*it)[0].second;
  }
  return out.append(at, text.cend());
}

// A rule with a context profile: the profile goes to the filter as an
// attribute container, between its address sets and the rule sets that
// name it, and an update of the profile sends only the container.
TEST_F(DfwVifConfigTest, ContextProfilesGoAsAttributeContainers) {
  constexpr uint64_t kProfile = 40;
  tables_.Put(ContainerMsg(kProfile));
  AddAttribute(tables_, kProfile, "APP_ID", "APP_HTTP");
  // Object 100 is rule 1001; naming the profile there is what brings it to the filter.
  SetId(tables_.rules.at(ObjText(100))->mutable_rule()->add_ctx_profile_id(), kProfile);
  ASSERT_TRUE(cache_.build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));
  const std::string rules =
      "create ruleset mainrs with {\nrule 1001 at 0 inout protocol any from addrset #10 to any with attribute profile "
      "#40 accept;\n\n}\n;\n"
      "create ruleset mainrs_L2 with {\nrule 1002 at 0 inout ethertype any from any to any drop;\n\n}\n;\n"
      "set root ruleset mainrs for marrowport \":0\";\n";
  EXPECT_EQ(Run(cache_.getVifConfig("vif-1", filter_, false, handle_.get())),
            kWebSet + "create attrprofile #40 with {\n[ APP_ID : APP_HTTP]\n}\n;\n" + rules);
  EXPECT_EQ(KernelAddrSets(), (DfwCache::Names{"#10", "#40"})) << "the kernel lists containers with the sets";
  EXPECT_EQ(ContainerElements(ObjText(kProfile)), std::vector<std::string>{"APP_ID : APP_HTTP"});

  // A second value under the same key joins the first, and both appear in one bracket of the
  // container.
  AddAttribute(tables_, kProfile, "APP_ID", "APP_DNS");
  ASSERT_TRUE(cache_.build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));
  EXPECT_EQ(SortedValues(Run(cache_.getVifAddrSetConfig("vif-1", filter_, {ObjText(kProfile)}, handle_.get()))),
            "create attrprofile #40 with {\n[ APP_ID : APP_DNS, APP_HTTP]\n}\n;\n");
  EXPECT_EQ(ContainerElements(ObjText(kProfile)).size(), 2u);

  // The shared sets hold it once for every filter.
  marrow_port_ shared = SharedPort();
  const std::string profileSet = "create attrprofile #40 with {\n[ APP_ID : APP_DNS, APP_HTTP]\n}\n;\n";
  // The shared list also holds #11, which this filter's rules do not use, because it covers the
  // rules of all ports.
  EXPECT_EQ(SortedValues(Run(cache_.getGlobalContainerConfig(handle_.get()), &shared)),
            kWebSet + "create addrset #11 with {ip 10.0.0.1};\n" + profileSet);
  EXPECT_EQ(KernelAddrSets(true), (DfwCache::Names{"#10", "#11", "#40"}));

  // No longer named by a rule: destroyed after the root is set, and from
  // the shared sets.
  tables_.rules.at(ObjText(100))->mutable_rule()->clear_ctx_profile_id();
  ASSERT_TRUE(cache_.build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));
  EXPECT_EQ(Run(cache_.getVifConfig("vif-1", filter_, false, handle_.get())),
            kWebSet + kRuleSets + "destroy addrset #40;\n");
  EXPECT_EQ(KernelAddrSets(), DfwCache::Names{"#10"});
  EXPECT_EQ(Run(cache_.getGlobalContainerConfig(handle_.get()), &shared),
            kWebSet + "create addrset #11 with {ip 10.0.0.1};\ndestroy addrset #40;\n");
}

TEST_F(DfwVifConfigTest, CleanupRemovesEverythingOfTheFilter) {
  // On a filter without configuration the cleanup only resets the root, so it can run at any time.
  EXPECT_EQ(Run(cache_.getFilterCleanupConfig(filter_, handle_.get())), "set root ruleset \"\" and \"\" for marrowport \":0\";\n");
  Run(cache_.getVifConfig("vif-1", filter_, false, handle_.get()));
  // The address set goes last, after the rule sets that name it.
  EXPECT_EQ(Run(cache_.getFilterCleanupConfig(filter_, handle_.get())),
            "destroy ruleset mainrs;\ndestroy ruleset mainrs_L2;\nset root ruleset \"\" and \"\" for marrowport \":0\";\n"
            "destroy addrset #10;\n");
  EXPECT_EQ(KernelRuleSets(), DfwCache::Names{});
  EXPECT_EQ(KernelAddrSets(), DfwCache::Names{});
}

// Every rule's sets, whatever it is applied to, under the shared pseudo
// filter.
TEST_F(DfwVifConfigTest, SharedSetsOfEveryRule) {
  marrow_port_ shared = SharedPort();
  const std::string sets = kWebSet + "create addrset #11 with {ip 10.0.0.1};\n";
  EXPECT_EQ(Run(cache_.getGlobalContainerConfig(handle_.get()), &shared), sets);
  EXPECT_EQ(KernelAddrSets(true), (DfwCache::Names{"#10", "#11"}));
  EXPECT_EQ(KernelAddrSets(), DfwCache::Names{}) << "not the filter's own";

  // Object 102 is the only rule that uses kDb; without it #11 has no user and the next list
  // destroys it.
  tables_.rules.erase(ObjText(102));
  ASSERT_TRUE(cache_.build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));
  EXPECT_EQ(Run(cache_.getGlobalContainerConfig(handle_.get()), &shared), kWebSet + "destroy addrset #11;\n");
  EXPECT_EQ(Run(cache_.getGlobalContainerCleanupConfig(false, handle_.get()), &shared), "destroy addrset #10;\n");
  EXPECT_EQ(KernelAddrSets(true), DfwCache::Names{});
  // With nothing left the cleanup gives an empty list and not null. It is not run, so the pointer
  // has to free it.
  std::unique_ptr<CLumoFWCmdList> none(cache_.getGlobalContainerCleanupConfig(false, handle_.get()));
  EXPECT_EQ(none->size(), 0u);
}

// The realization of the application: its cache's lists run on the filter,
// failures turned into the runtime status.
class DfwRealizationTest : public DfwVifConfigTest {
 protected:
  // The base fixture must go first, because it fills the tables and the filter used here. The
  // application has an object cache of its own, which is built separately; the inherited one still
  // serves to read names back.
  void SetUp() override {
    DfwVifConfigTest::SetUp();
    store_.reset(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
    app_.reset(new DfwMain(table_.get(), nullptr, store_.get(), nullptr));
    ASSERT_TRUE(app_->GetCache()->build(tables_.sections, tables_.containers, tables_.rules, tables_.relations, {}));
    record_.info = filter_;
    record_.info.vifId = kVifId;
  }
  // The MAC the filter holds, read back from the module.
  std::string GuardMac() {
    // The call wants room for the guard's address records and the size of that room, though only
    // the MAC is used here.
    std::vector<FWAddress_> records(1024);
    unsigned enabled = 0, count = static_cast<unsigned>(records.size());
    fw_ether_ mac{};
    EXPECT_EQ(FW_CheckSpoofGuard(handle_.get(), &port_, nullptr, &enabled, records.data(), &count, &mac), FW_STATUS_OK);
    return MacToText(mac.octet);
  }
  // The table and the store are declared before the application, which is given raw pointers to
  // them, so the application is destroyed first.
  boost::intrusive_ptr<StateCacheConfigTable> table_{new StateCacheConfigTable};
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<DfwMain> app_;
  FilterRecord record_;
};

TEST_F(DfwRealizationTest, ListsRunOnTheFilterAndFailuresBecomeTheRuntimeStatus) {
  DfwFilterOps ops(app_.get(), handle_.get());
  // The shared sets have to be in place before rules that rely on them are applied with the shared
  // flag.
  EXPECT_TRUE(ops.ApplyGlobalAddrSetConfig());
  EXPECT_TRUE(ops.ApplyRuleConfig(record_, true));
  EXPECT_EQ(KernelRuleSets(), (DfwCache::Names{"mainrs", "mainrs_L2"}));
  EXPECT_EQ(RuleCount("mainrs"), 1u);
  EXPECT_EQ(KernelAddrSets(true), (DfwCache::Names{"#10", "#11"}));
  // The filter holds no sets of its own, so there is no list to run, and that counts as success.
  EXPECT_TRUE(ops.UpdateAddrSets(record_, {ObjText(kWeb)})) << "nothing of the filter's own";
  EXPECT_TRUE(ops.CleanupFilter(record_));
  EXPECT_EQ(KernelRuleSets(), DfwCache::Names{});
  EXPECT_TRUE(ops.CleanGlobalAddrSets(false));
  EXPECT_EQ(KernelAddrSets(true), DfwCache::Names{});
  EXPECT_EQ(WrittenStatuses(*store_), std::vector<std::string>{});

  // A filter the kernel no longer knows is done with; no status.
  FilterRecord gone = record_;
  gone.info.filterName = "vm9.eth0.talvor-sfw";
  EXPECT_TRUE(ops.ApplyRuleConfig(gone, false));
  EXPECT_TRUE(ops.CleanupFilter(gone));
  EXPECT_EQ(WrittenStatuses(*store_), std::vector<std::string>{});

  // A rule whose set the shared filter lacks is refused by the kernel.
  ozn::testing::LogCapture log;
  // The shared sets were cleaned above, so rule 1001 names an addrset #10 that is not there. This
  // time the failure returns false and writes a status.
  EXPECT_FALSE(ops.ApplyRuleConfig(record_, true));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: Failed to apply rule config to filter vm1.eth0.talvor-sfw of vif vif-1: ioctl failed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(errorCode="LCP01106")"), std::string::npos);
  EXPECT_EQ(WrittenStatuses(*store_), std::vector<std::string>{"1101 "});

  FilterRecord other = record_;
  other.info.agentName = "talvor-other";
  ozn::testing::LogCapture refused;
  // No list can be made for this agent name, and here that is a failure, unlike an update with
  // nothing to send.
  EXPECT_FALSE(ops.ApplyRuleConfig(other, false));
  EXPECT_NE(refused.Stop().find("dfw: Invalid RuleComponentType"), std::string::npos);
}

// Before its rules the filter gets the VIF's MAC from the state cache: the
// runtime MAC, else for a container VIF the bound MAC of its logical port.
TEST_F(DfwRealizationTest, TheVifsMacFromTheStateCacheGoesToTheFilter) {
  DfwFilterOps ops(app_.get(), handle_.get());
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_INFO);
  // One update row for the state cache; the value is a serialized message, or empty.
  const auto Row = [](uint32_t type, const std::string& id, uint32_t property, const std::string& value) {
    return VelkDBUpdateMsg(type, id, OPERATION_UPDATE, property, value);
  };
  // Expects success each time: trouble with the MAC is logged but must not stop the rules.
  const auto apply = [&](const FilterRecord& record) {
    ozn::testing::LogCapture log;
    EXPECT_TRUE(ops.ApplyRuleConfig(record, true));
    return log.Stop();
  };
  // The shared sets make the module keep the MAC it is given.
  ASSERT_TRUE(ops.ApplyGlobalAddrSetConfig());
  std::string text = apply(record_);
  EXPECT_NE(text.find("dfw: Could not find lsp for vif vif-1 in state cache (findFilterMacAddr)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("dfw: Set vif"), std::string::npos) << "no MAC sent";
  EXPECT_NE(text.find("dfw: Applied rule config to filter vm1.eth0.talvor-sfw of vif vif-1"), std::string::npos);

  // A container VIF: the first binding of its port that names a MAC.
  UuidMsg lsp;
  lsp.set_left(0x1111111111111111ull);
  lsp.set_right(kLsp);
  v::LogSwitchPortConfigMsg attachment, bindings;
  // The port is found through its attachment, which names the VIF.
  attachment.mutable_attachment()->mutable_vif_attachment()->set_vif_id(kVifId);
  const std::string id = lsp.SerializeAsString();
  // The first update of this port sends a row without a property ahead of the attachment; later
  // ones send the changed property alone.
  table_->UpdateDesiredState({Row(LOG_SWITCH_PORT_CONFIG, id, INVALID_PROPERTY, ""),
                              Row(LOG_SWITCH_PORT_CONFIG, id, LSP_ATTACHMENT,
                               attachment.SerializeAsString())},
                             false);
  text = apply(record_);
  EXPECT_NE(text.find("dfw: Could not find container mac for vif vif-1 in state cache"), std::string::npos) << text;
  // A binding with only a VLAN gives a port with bindings but no MAC, which has a log line of its
  // own.
  bindings.add_address_binding()->set_vlan(5);
  table_->UpdateDesiredState(
      {Row(LOG_SWITCH_PORT_CONFIG, id, LSP_ADDRESS_BINDINGS, bindings.SerializeAsString())}, false);
  EXPECT_NE(apply(record_).find("dfw: There is no mac for container vif vif-1 in state cache"), std::string::npos);
  // The message keeps its earlier binding, so this MAC is in the second place and still wins; the
  // one added after it must be passed over.
  bindings.add_address_binding()->mutable_mac_address()->set_mac(0x0a0b0c0d0e0full);
  bindings.add_address_binding()->mutable_mac_address()->set_mac(0x0102030405ull);
  table_->UpdateDesiredState(
      {Row(LOG_SWITCH_PORT_CONFIG, id, LSP_ADDRESS_BINDINGS, bindings.SerializeAsString())}, false);
  text = apply(record_);
  EXPECT_NE(text.find("dfw: Set vif vif-1 mac address to 0a:0b:0c:0d:0e:0f"), std::string::npos) << text;
  EXPECT_EQ(GuardMac(), "0a:0b:0c:0d:0e:0f");

  // The runtime MAC comes first, sent most significant octet first.
  v::VifStateMsg state;
  state.set_id(kVifId);
  // The port's binding stays in the cache, so the new MAC in the filter shows which source goes
  // first.
  state.add_vif_mac()->set_mac(0xaabbccddeeffull);
  table_->UpdateRuntimeState({Row(VIF_STATE, kVifId, INVALID_PROPERTY, ""),
                              Row(VIF_STATE, kVifId, VIF_MAC, state.SerializeAsString())},
                             false);
  text = apply(record_);
  EXPECT_NE(text.find("dfw: Set vif vif-1 mac address to aa:bb:cc:dd:ee:ff"), std::string::npos) << text;
  EXPECT_EQ(GuardMac(), "aa:bb:cc:dd:ee:ff");
  // A record that holds it already sends nothing.
  FilterRecord known = record_;
  // The record's own MAC is compared with the one found, and equal values save the call to the
  // module.
  known.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(apply(known).find("dfw: Set vif"), std::string::npos);

  // Runtime state without a MAC, or one that does not parse: nothing sent,
  // the port's binding not asked.
  state.clear_vif_mac();
  // The binding still names a usable MAC, so the missing Set line shows that a present runtime
  // state rules it out.
  table_->UpdateRuntimeState({Row(VIF_STATE, kVifId, VIF_MAC, state.SerializeAsString())}, false);
  text = apply(record_);
  EXPECT_NE(text.find("dfw: There is no mac for vif vif-1 in state cache"), std::string::npos) << text;
  EXPECT_EQ(text.find("dfw: Set vif"), std::string::npos);
  // A lone 0xff opens a number that never ends, so the bytes cannot be parsed as a message.
  table_->UpdateRuntimeState({Row(VIF_STATE, kVifId, VIF_MAC, "\xff")}, false);
  text = apply(record_);
  EXPECT_NE(text.find("dfw: Could not parse mac for vif vif-1 in state cache"), std::string::npos) << text;
  EXPECT_EQ(text.find("dfw: Set vif"), std::string::npos);

  // A filter the module does not know refuses the MAC; the rules still count.
  FilterRecord gone = record_;
  // Only the VIF id is changed; the filter name stays. The module refuses the MAC for it, and
  // apply still expects the call to succeed.
  gone.info.vifId = "vif-9";
  state.add_vif_mac()->set_mac(1);
  table_->UpdateRuntimeState({Row(VIF_STATE, "vif-9", INVALID_PROPERTY, ""),
                              Row(VIF_STATE, "vif-9", VIF_MAC, state.SerializeAsString())},
                             false);
  text = apply(gone);
  EXPECT_NE(text.find("dfw: Failed to set mac address of vif vif-9: switch port not found"), std::string::npos)
      << text;
}

// The per-filter settings of a pass log each result under the filter's name.
TEST_F(DfwRealizationTest, ExportVersionAndFastpathSettingsLogTheirResult) {
  DfwFilterOps ops(app_.get(), handle_.get());
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  FilterRecord gone = record_;
  gone.info.filterName = "vm9.eth0.talvor-sfw";
  gone.info.vifId.clear();
  ozn::testing::LogCapture log;
  EXPECT_TRUE(ops.SetExportVersion(record_, kDfwExportVersion));
  EXPECT_TRUE(ops.SetFastpathFlag(record_, true));
  // An unknown filter is a failure for these settings, while ApplyRuleConfig and CleanupFilter
  // treat it as done.
  EXPECT_FALSE(ops.SetExportVersion(gone, kDfwExportVersion));
  EXPECT_FALSE(ops.SetFastpathFlag(gone, false));
  const std::string text = log.Stop();
  // The fastpath lines are matched only up to the value, so the test does not fix how the flag is
  // written.
  for (const char* line : {"dfw: successfully updated export version for kif vm1.eth0.talvor-sfw to 1100",
                           "dfw: successfully updated fastpath mode for kif vm1.eth0.talvor-sfw to ",
                           "dfw: failed to update export version for kif vm9.eth0.talvor-sfw to 1100",
                           "dfw: failed to update fastpath mode for kif vm9.eth0.talvor-sfw to "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace CfgAgent::testing
