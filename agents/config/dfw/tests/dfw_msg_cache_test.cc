// The firewall's message cache: a batch reaches the tables whole or not at
// all, and the flag word and dirty sets say what the process loop has to do.
#include <gtest/gtest.h>

#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/tests/dfw_rows.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/log_capture.h"

namespace CfgAgent::testing {
namespace {

// Feeds batches of store rows straight into the firewall's message cache and checks its tables,
// pending flags and dirty sets without running a process loop. Each test plays the part of the
// loop itself: it applies rows, then takes the flags and the changes as a pass would. Both takes
// reset what they return, so a test that wants to see the effect of one batch must first take what
// earlier batches left. Seed does this for the common starting state.
class DfwMsgCacheTest : public ::testing::Test {
 protected:
  // The app is built without its collaborators because these tests never start it; it just owns
  // the cache and the span configuration. cache_ refers into app_, so app_ has to be declared
  // first and must outlive it.
  DfwMsgCacheTest() : app_(new DfwMain(nullptr, nullptr, nullptr, nullptr)), cache_(*app_->GetMsgCache()) {}

  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  void Apply(const UpdateList& rows, bool fullSync = false) { cache_.UpdateDesiredState(rows, fullSync); }
  uint32_t Flags() { return cache_.takePendingFlags(); }
  // True means that each filter has to be configured again, and then both sets come back empty.
  // False means that just the ports and containers in the sets are affected, possibly none.
  bool Changes(DfwMsgCache::IdSet& lsps, DfwMsgCache::IdSet& containers) {
    return cache_.takeChanges(lsps, containers);
  }
  // A section with one rule and barrier 5, taken by a pass.
  void Seed() {
    // Sent as a full sync, so it also replaces whatever an earlier case left in the tables. That
    // lets a test call Seed again for each of its cases.
    Apply({Section(1), Rule(10, 1001, 1), Container(20), Barrier(5)}, true);
    Flags();
    DfwMsgCache::IdSet lsps, containers;
    Changes(lsps, containers);
  }
  std::set<std::string> Keys(const DfwMsgCache::MessageTable& table) {
    std::set<std::string> keys;
    for (const auto& entry : table) keys.insert(entry.first);
    return keys;
  }

  boost::intrusive_ptr<DfwMain> app_;
  DfwMsgCache& cache_;
};

// Rows that must not be lost and do not read; each abandons its whole batch.
struct BadRow {
  const char* name;
  VelkDBUpdateMsg row;
};

TEST_F(DfwMsgCacheTest, ABatchWithABadObjectLeavesTheCacheAsItWas) {
  v::RuleMsg noUuid;
  noUuid.set_id(7);
  v::BarrierMsg noNumber;
  *noNumber.mutable_id() = Id(99);
  v::RuleSectionMsg noId;
  noId.set_priority(3);
  const BadRow cases[] = {
      {"a rule that does not parse", RawRow(RULE, "\xff\xff\xff")},
      {"a rule without its uuid", Row(RULE, noUuid)},
      {"a section without its id", Row(RULE_SECTION, noId)},
      {"a container that does not parse", RawRow(CONTAINER, "\x0a\x05")},
      {"a barrier without its number", Row(BARRIER, noNumber)},
  };
  // The bad row stands behind good rows for the rule, container, relation and global tables and
  // before a new barrier. Had the batch been applied row by row, rule 11 or container 21 would
  // show up in the checks below.
  for (const BadRow& bad : cases) {
    SCOPED_TRACE(bad.name);
    Seed();
    ozn::testing::LogCapture log;
    Apply({Rule(11, 1002, 1), Container(21), Relation(30, 21), Global(3, 0, 0, 0), bad.row, Barrier(6)});
    const std::string text = log.Stop();
    EXPECT_NE(text.find("dfw: Failed to update DfwMsgCache, prepare failure"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(errorCode="LCP01105")"), std::string::npos);
    EXPECT_EQ(Keys(cache_.rules), std::set<std::string>{IdText(10)});
    EXPECT_EQ(Keys(cache_.containers), std::set<std::string>{IdText(20)});
    EXPECT_TRUE(cache_.lspGroupRelations.empty());
    EXPECT_EQ(cache_.barrierNumber, 5u);
    EXPECT_EQ(cache_.mpVersionMajor, 0u);
    EXPECT_TRUE(cache_.globalAddrMode);
    EXPECT_EQ(Flags(), 0u) << "nobody is woken";
    DfwMsgCache::IdSet lsps, containers;
    // False together with empty sets means there is nothing to do: the good rows of the abandoned
    // batch have left no dirty ids behind.
    EXPECT_FALSE(Changes(lsps, containers));
    EXPECT_TRUE(lsps.empty() && containers.empty());
  }
}

TEST_F(DfwMsgCacheTest, AnUnreadableDeleteOrUnknownTypeOnlySkipsItsRow) {
  Seed();
  ozn::testing::LogCapture log;
  // Unlike in the test above, the rows behind the two unusable ones still take effect: rule 11 is
  // added and the barrier moves from 5 to 6, so both flags are raised.
  Apply({RawRow(RULE, "\xff\xff", OPERATION_DELETE), VelkDBUpdateMsg(77, "", OPERATION_UPDATE, 0, ""),
         Rule(11, 1002, 1), Barrier(6)});
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: unexpected velkdb object type 77"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(errorCode="LCP01154")"), std::string::npos);
  EXPECT_EQ(Keys(cache_.rules), (std::set<std::string>{IdText(10), IdText(11)}));
  EXPECT_EQ(cache_.barrierNumber, 6u);
  EXPECT_EQ(Flags(), DFW_FLAG_CONFIG | DFW_FLAG_BARRIER);
}

TEST_F(DfwMsgCacheTest, ADeleteThatTheBatchAddsAgainReplacesTheEntry) {
  Seed();
  ozn::testing::LogCapture log;
  // Rule 10 is deleted and added again under the same uuid with number 4242, so the entry ends up
  // replaced, not removed. Rule 12 was never cached, and deleting it is logged without harming the
  // batch.
  Apply({Rule(10, 1001, 1, OPERATION_DELETE), Rule(10, 4242, 1), Rule(12, 1003, 1, OPERATION_DELETE)});
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: ignore deleting rule for update case: id 1001"), std::string::npos) << text;
  EXPECT_NE(text.find("dfw: DfwMsgCache: no rule to delete, no uuid match"), std::string::npos);
  ASSERT_EQ(cache_.rules.count(IdText(10)), 1u);
  EXPECT_EQ(cache_.rules.at(IdText(10))->rule().id(), 4242u);
  EXPECT_EQ(cache_.rules.at(IdText(10))->rule().type(), talvor::ozn::firewall::RT_LAYER3)
      << "the store's numbers sit one above";
  EXPECT_EQ(cache_.rules.at(IdText(10))->rule().action(), talvor::ozn::firewall::RA_PASS);

  // Without an add in the same batch the deletes do take effect, and both tables end up empty.
  Apply({Rule(10, 4242, 1, OPERATION_DELETE), Section(1, OPERATION_DELETE)});
  EXPECT_TRUE(cache_.rules.empty());
  EXPECT_TRUE(cache_.sections.empty());
}

TEST_F(DfwMsgCacheTest, ContainerAndRelationChangesAloneFillTheDirtySets) {
  Seed();
  // Added and deleted entries both count as changed: containers 21 and 20, and ports 30 and 31.
  // Port 32 belongs to a router, so its relation must not appear in the dirty ports.
  Apply({Container(21), Container(20, OPERATION_DELETE), Relation(30, 21), Relation(31, 20, OPERATION_DELETE),
         Relation(32, 21, OPERATION_UPDATE, v::EntityGroupRelationMsg::LOG_ROUTER_PORT)});
  EXPECT_EQ(Flags(), DFW_FLAG_CONFIG);
  DfwMsgCache::IdSet lsps, containers;
  EXPECT_FALSE(Changes(lsps, containers));
  EXPECT_EQ(lsps, (DfwMsgCache::IdSet{IdText(30), IdText(31)})) << "router ports are not the firewall's";
  EXPECT_EQ(containers, (DfwMsgCache::IdSet{IdText(20), IdText(21)}));
  EXPECT_EQ(Keys(cache_.containers), std::set<std::string>{IdText(21)});
  EXPECT_EQ(cache_.lspGroupRelations.count(IdText(30)), 1u);

  // A rule change means every filter again, and no dirty sets.
  Apply({Container(22), Rule(11, 1002, 1)});
  // The two sets still hold the ids from the take above, so finding them empty also shows that
  // takeChanges clears what it is given. Container 22 is not listed, because a full pass covers it
  // anyway.
  EXPECT_TRUE(Changes(lsps, containers));
  EXPECT_TRUE(lsps.empty() && containers.empty());
}

TEST_F(DfwMsgCacheTest, AFullSyncWithoutRowsClearsTheTablesAndTheExclusions) {
  Apply({Section(1), Rule(10, 1001, 1), Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {"vif-1", "vif-2"}, true)});
  DfwSpanConfig& span = *app_->GetSpanConfig();
  EXPECT_FALSE(span.DfwEnabled());
  EXPECT_EQ(span.ExcludedVifs(0), (DfwSpanConfig::Vifs{"vif-1", "vif-2"}));
  // Takes what the first batch left pending, so that the flag and the full change checked at the
  // end can come only from the empty full sync.
  Flags();
  DfwMsgCache::IdSet lsps, containers;
  Changes(lsps, containers);

  Apply({}, true);
  EXPECT_TRUE(span.DfwEnabled());
  EXPECT_TRUE(span.ExcludedVifs(0).empty());
  EXPECT_TRUE(cache_.rules.empty() && cache_.sections.empty());
  EXPECT_EQ(Flags(), DFW_FLAG_CONFIG);
  EXPECT_TRUE(Changes(lsps, containers));
}

TEST_F(DfwMsgCacheTest, SwitchesVersionAndBarrierSetTheirFlagsWhenTheyChange) {
  struct Case {
    const char* name;
    UpdateList rows;
    uint32_t flags;
  };
  // The cases run in this order on one cache, so each starts from the state the previous one left.
  // Barrier 5 raises no flag because Seed already set it, and the second identity firewall row
  // changes nothing because the first has just turned it on.
  const Case cases[] = {
      {"the same barrier again", {Barrier(5)}, 0},
      {"barrier 0 is no barrier", {Barrier(0)}, 0},
      {"a new barrier", {Barrier(8)}, DFW_FLAG_BARRIER},
      {"a version and both switches off",
       {Global(2, 5, 0, 0)},
       DFW_FLAG_MP_VERSION | DFW_FLAG_GLOBAL_ADDR | DFW_FLAG_FASTPATH},
      {"no firewall part: both switches back on, version 0.0", {Global(-1, 0, -1, -1)},
       DFW_FLAG_MP_VERSION | DFW_FLAG_GLOBAL_ADDR | DFW_FLAG_FASTPATH},
      {"two in one batch: the second wins", {Global(3, 1, 0, 1), Global(3, 1, 1, 1)}, DFW_FLAG_MP_VERSION},
      {"identity firewall on", {HostConfig(v::DrammClusterHostConfigMsg::ENABLED)}, DFW_FLAG_CONFIG | DFW_FLAG_IDFW_MODE},
      {"identity firewall already on", {HostConfig(v::DrammClusterHostConfigMsg::ENABLED)}, 0},
      {"host configuration deleted", {HostConfig(v::DrammClusterHostConfigMsg::ENABLED, OPERATION_DELETE)},
       DFW_FLAG_CONFIG | DFW_FLAG_IDFW_MODE},
  };
  Seed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.rows);
    EXPECT_EQ(Flags(), c.flags);
  }
  EXPECT_EQ(cache_.mpVersionMajor, 3u);
  EXPECT_EQ(cache_.barrierNumber, 8u);
  EXPECT_EQ(cache_.modeFlags.load() & DFW_MODE_IDFW, 0u);
  // Turning the mode on and deleting the host configuration count as one update each; the repeated
  // row in between does not, which makes two.
  EXPECT_EQ(cache_.idfwUpdateCount, 2u);
}

TEST_F(DfwMsgCacheTest, SpansAloneWakeNobody) {
  Seed();
  ozn::testing::LogCapture log;
  // The excluded VIF reaches the span configuration at once, but no flag is raised, so a pass
  // would not be started for it.
  Apply({Span(v::ConfigSpanMsg::SERVICE_INSERTION, {"vif-9"}, false)});
  EXPECT_NE(log.Stop().find("dfw: No config apart from config span, do nothing"), std::string::npos);
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(app_->GetSpanConfig()->ExcludedVifs(1), DfwSpanConfig::Vifs{"vif-9"});
}

}  // namespace
}  // namespace CfgAgent::testing
