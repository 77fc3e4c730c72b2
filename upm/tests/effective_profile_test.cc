// Effective profiles computed by the engine from store updates: levels and
// priorities, what a batch recomputes, and what is reported.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "upm/library_log_level.h"
#include "upm/tests/upm_test_support.h"
#include "upm/upm_service_impl.h"

namespace ozn::upm::testing {
namespace {

using Batch = std::vector<pb::MonitorUpdateMsg>;

// The engine with one observer per entity kind of interest; records what
// each observer was handed.
class Engine {
 public:
  // The callback writes into this object's calls through its address, so an Engine must not be
  // copied or moved once built.
  explicit Engine(std::vector<std::pair<EntityType, std::vector<ProfileType>>> observers = {
                      {ENTITY_LSP, {pb::IPFIX_SWITCH, pb::IP_DISCOVERY_CONFIG}}})
      : impl([this](const std::vector<ProfileUpdate>& updates, bool full_sync, uint32_t observer) {
          calls.push_back({observer, full_sync, updates});
        }) {
    // Observers are registered before a test can feed anything, so the first batch already finds
    // them.
    for (const auto& [entity, types] : observers) impl.AddProfileMonitor(entity, types);
  }
  void Feed(const Batch& batch, bool full_sync = false) { impl.OnVelkdbMsgUpdate(batch, full_sync); }
  // Profile id number effective for the port, per type; -1 for none.
  int Effective(uint64_t port, ProfileType type) {
    ProfileMsg out;
    if (!impl.QueryEffectiveProfile(ENTITY_LSP, Id(port), type, &out)) return -1;
    // The tests' numbers sit in the right half of the UUID: Profile(100, ...) reads back as 100.
    return static_cast<int>(out.id().right());
  }
  struct Call {
    uint32_t observer;
    bool full_sync;
    std::vector<ProfileUpdate> updates;
  };
  // Declared before impl, so it exists before the callback can run and is destroyed after the
  // engine.
  std::vector<Call> calls;
  UPMServiceImpl impl;
};

// Ports 1..3, containers 10, 11 and logical switch 20; port 1 is in all three.
Batch Topology() {
  // Port 2 is only in container 10 and port 3 only on the switch, so each level can also be seen
  // alone.
  return {Port(1), Port(2), Port(3), Container(10), Container(11), Container(20, pb::ContainerMsg::LOG_SWTICH),
          Member(1, {10, 11, 20}), Member(2, {10}), Member(3, {20})};
}

// The levels, strongest first, are the port itself, its logical switch, then its containers;
// within a level the smaller priority number wins. In the last case port 1 takes IPFIX 100 from
// container 10, but for IP discovery its own 101 beats 102 on switch 20, while port 3 has only
// 102.
TEST(EffectiveProfile, LevelsWinOverPrioritiesAndPrioritiesDecideWithinALevel) {
  const auto IPFIX = pb::IPFIX_SWITCH;
  const auto IPD = pb::IP_DISCOVERY_CONFIG;
  struct Case {
    const char* name;
    std::vector<pb::ProfileMsg> profiles;
    std::map<uint64_t, int> ipfix;  // port -> effective profile, -1 none
    std::map<uint64_t, int> ipd;
  } cases[] = {
      {"smaller priority wins on the port itself",
       {Profile(100, IPFIX, 10, {{}, {1}}), Profile(101, IPFIX, 5, {{}, {1}})}, {{1, 101}, {2, -1}}, {}},
      {"the same, delivered the other way round",
       {Profile(101, IPFIX, 5, {{}, {1}}), Profile(100, IPFIX, 10, {{}, {1}})}, {{1, 101}}, {}},
      {"the port's own profile beats its container whatever the priorities",
       {Profile(100, IPFIX, 1, {{10}, {}}), Profile(101, IPFIX, 100, {{}, {1}})}, {{1, 101}, {2, 100}}, {}},
      {"the logical switch beats a container of the port",
       {Profile(100, IPFIX, 1, {{10}, {}}), Profile(101, IPFIX, 50, {{20}, {}})}, {{1, 101}, {2, 100}, {3, 101}}, {}},
      {"between two containers of the port the priority decides",
       {Profile(100, IPFIX, 9, {{10}, {}}), Profile(101, IPFIX, 3, {{11}, {}})}, {{1, 101}, {2, 100}, {3, -1}}, {}},
      {"each type picks its own level",
       {Profile(100, IPFIX, 1, {{10}, {}}), Profile(101, IPD, 1, {{}, {1}}), Profile(102, IPD, 1, {{20}, {}})},
       {{1, 100}, {2, 100}, {3, -1}}, {{1, 101}, {2, -1}, {3, 102}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, as profiles of an earlier one would otherwise still compete.
    Engine engine;
    engine.Feed(Topology(), true);
    // One batch per profile, in the listed order; that is what makes the first two cases differ.
    for (const auto& p : c.profiles) engine.Feed({ProfileSet(p)});
    // Ports left out of a case's map are not checked; a port expected to have no profile must be
    // listed with -1.
    for (const auto& [port, want] : c.ipfix) EXPECT_EQ(engine.Effective(port, IPFIX), want) << "port " << port;
    for (const auto& [port, want] : c.ipd) EXPECT_EQ(engine.Effective(port, IPD), want) << "port " << port;
  }
}

TEST(EffectiveProfile, AContainersOwnContainersAreNotConsulted) {
  Engine engine;
  // Container 11 holds container 10 as a member; only 10 holds the port.
  engine.Feed({Port(1), Container(10), Container(11), Member(1, {10}),
               Update(pb::ENTITY_GROUP_RELATION, Membership(10, {11}), pb::OpMsg::SET)},
              true);
  engine.Feed({ProfileSet(Profile(100, pb::IPFIX_SWITCH, 1, {{11}, {}}))});
  // Port 1's direct container is 10, which has no profile. A lookup that went on from 10 to 11
  // would give 100 here.
  EXPECT_EQ(engine.Effective(1, pb::IPFIX_SWITCH), -1);
}

TEST(EffectiveProfile, OneChangeRecomputesOnlyTheEntitiesItReaches) {
  Engine engine;
  Batch topology;
  for (uint64_t p = 1; p <= 6; ++p) topology.push_back(Port(p));
  topology.push_back(Container(10));
  topology.push_back(Container(11));
  // Ports 1 and 2 go into container 10, ports 3 to 6 into container 11.
  for (uint64_t p = 1; p <= 6; ++p) topology.push_back(Member(p, {p <= 2 ? 10u : 11u}));
  engine.Feed(topology, true);
  pb::ProfileMsg on_a = Profile(100, pb::IPFIX_SWITCH, 5, {{10}, {}});
  engine.Feed({ProfileSet(on_a)});
  engine.calls.clear();

  // A change of the profile on container 10 looks at ports 1 and 2 only.
  pb::ProfileMsg changed = on_a;
  // Changes the content but neither priority nor applied-to list, so the same profile stays
  // effective and a report is still due.
  changed.mutable_ipfix_switch_profile()->set_max_flows(9);
  std::string log;
  {
    // The library has a threshold of its own that starts at INFO; it must be raised as well, or
    // debug records would be missing from the capture.
    ozn::testing::ScopedLevel level(library_log_level, OZN_DEBUG);
    ozn::testing::LogCapture capture(OZN_DEBUG);
    engine.Feed({ProfileSet(changed, &on_a)});
    log = capture.Stop();
  }
  // One record for each port looked at: 2 for container 10, where recomputing everything would
  // give 6.
  EXPECT_EQ(ozn::testing::CountOf(log, "UPMTable::FindImpactedLocalEntity: LSP"), 2u);
  ASSERT_EQ(engine.calls.size(), 1u);
  std::set<std::string> reported;
  for (const auto& u : engine.calls[0].updates) reported.insert(u.id);
  EXPECT_EQ(reported, (std::set<std::string>{Id(1), Id(2)}));

  // Only the applied-to list changes, to the same ports: nothing to report.
  engine.calls.clear();
  // Port 1 now gets profile 100 at the port level instead of through container 10. The winner and
  // its content stay the same, and reports leave the applied-to list out, so old and new do not
  // differ.
  pb::ProfileMsg also_port = changed;
  *also_port.mutable_applied_to()->add_logical_switch_port() = Uuid(1);
  engine.Feed({ProfileSet(also_port, &changed)});
  EXPECT_TRUE(engine.calls.empty());
  // The same content again: nothing either.
  engine.Feed({ProfileSet(also_port, &also_port)});
  EXPECT_TRUE(engine.calls.empty());
}

TEST(EffectiveProfile, ReportsCarryOldAndNewProfilesWithoutAppliedTo) {
  Engine engine;
  engine.Feed({Port(1), Container(10), Member(1, {10})}, true);
  // A full synchronisation calls the observer even without changes; that call must not be counted
  // below.
  engine.calls.clear();
  pb::ProfileMsg profile = Profile(100, pb::IPFIX_SWITCH, 5, {{10}, {}});
  engine.Feed({ProfileSet(profile)});
  ASSERT_EQ(engine.calls.size(), 1u);
  ASSERT_EQ(engine.calls[0].updates.size(), 1u);
  const ProfileUpdate& added = engine.calls[0].updates[0];
  EXPECT_TRUE(added.old_profiles.empty());
  ASSERT_EQ(added.new_profiles.size(), 1u);
  EXPECT_FALSE(added.new_profiles[0].has_applied_to());
  // Queries keep the applied-to list.
  ProfileMsg stored;
  ASSERT_TRUE(engine.impl.QueryEffectiveProfile(ENTITY_LSP, Id(1), pb::IPFIX_SWITCH, &stored));
  EXPECT_TRUE(stored.has_applied_to());

  engine.Feed({ProfileClear(profile)});
  ASSERT_EQ(engine.calls.size(), 2u);
  // The calls were not cleared after the add, so the removal is the second one.
  const ProfileUpdate& removed = engine.calls[1].updates.at(0);
  EXPECT_EQ(removed.old_profiles.size(), 1u);
  EXPECT_TRUE(removed.new_profiles.empty());
  std::vector<ProfileMsg> all;
  // This overload asks for the profiles of all types at once and returns false when the port has
  // none left.
  EXPECT_FALSE(engine.impl.QueryEffectiveProfile(ENTITY_LSP, Id(1), &all));
}

TEST(EffectiveProfile, NodesThatArriveLateTakeEffectWhenTheirEntitiesAreReached) {
  Engine engine;
  // Applied to a port without a node: nothing; the port's own add computes it.
  engine.Feed({ProfileSet(Profile(100, pb::IPFIX_SWITCH, 5, {{}, {1}}))}, true);
  EXPECT_EQ(engine.Effective(1, pb::IPFIX_SWITCH), -1);
  engine.Feed({Port(1)});
  // The relation from profile 100 to port 1 was kept while the port had no node, so adding the
  // port is enough and the profile need not be sent again.
  EXPECT_EQ(engine.Effective(1, pb::IPFIX_SWITCH), 100);

  // A container named before its node exists adds nothing by its own node...
  engine.Feed({Port(2), Member(2, {10}), ProfileSet(Profile(101, pb::IPFIX_SWITCH, 5, {{10}, {}}))});
  engine.Feed({Container(10)});
  // Adding the container's node does not recompute the ports that were already its members.
  EXPECT_EQ(engine.Effective(2, pb::IPFIX_SWITCH), -1);
  // ...until a later batch reaches its entities.
  const pb::EntityGroupRelationMsg before = Membership(2, {10});
  // Container 12 has neither node nor profile; adding it serves only to make the batch reach port
  // 2, which then finds 101 through container 10.
  engine.Feed({Member(2, {10, 12}, &before)});
  EXPECT_EQ(engine.Effective(2, pb::IPFIX_SWITCH), 101);
}

TEST(EffectiveProfile, AFullSynchronisationCallsEveryObserverEvenWithNothing) {
  Engine engine({{ENTITY_LSP, {pb::IPFIX_SWITCH}}, {ENTITY_TN, {pb::LATENCY_CONFIG}}});
  engine.Feed({}, true);
  // One call per observer, the transport node one included, although the batch held nothing.
  ASSERT_EQ(engine.calls.size(), 2u);
  for (const auto& call : engine.calls) {
    EXPECT_TRUE(call.full_sync);
    EXPECT_TRUE(call.updates.empty());
  }
  engine.calls.clear();
  // An incremental batch without changes, by contrast, calls nobody.
  engine.Feed({});
  EXPECT_TRUE(engine.calls.empty());
}

// Uses the table directly, without an engine or observers around it.
TEST(UPMTable, DeletingAMissingNodeWarnsAndChangesNothing) {
  UPMTable table;
  table.AddNode(NODE_LSP, Id(1));
  ozn::testing::LogCapture capture(OZN_WARNING);
  table.DeleteNode(NODE_LSP, Id(2));
  EXPECT_NE(capture.Stop().find("UPMTable::DeleteNode: Ignore nonexistent node LSP (id 00000000-0000-1002-0000-"
                                "000000000002)"),
            std::string::npos);
  EXPECT_TRUE(table.FindNode(NODE_LSP, Id(1)));
  // A single byte is not a whole UUID, and the formatter answers with an empty string instead of a
  // partial one.
  EXPECT_EQ(UPMTable::GetUUIDFormatString("\xff"), "");
}

}  // namespace
}  // namespace ozn::upm::testing
