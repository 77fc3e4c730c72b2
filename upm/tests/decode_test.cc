// Decoding of store updates into graph operations, as seen in the graph and
// in what observers are handed.
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "upm/tests/upm_test_support.h"
#include "upm/upm_service_impl.h"

namespace ozn::upm::testing {
namespace {

// Keeps what the engine hands its observers, one entry per call in call order, so a test can check
// how many calls a batch caused and for which observer. The full synchronisation flag is not kept.
struct Recorder {
  struct Call {
    uint32_t observer;
    std::vector<ProfileUpdate> updates;
  };
  // The lambda holds this Recorder's address: the Recorder must stay where it is for as long as
  // the engine may call back. The tests therefore declare it before the engine, so that it is
  // destroyed after it.
  UPMServiceImpl::Callback callback() {
    return [this](const std::vector<ProfileUpdate>& updates, bool, uint32_t observer) {
      calls.push_back({observer, updates});
    };
  }
  std::vector<Call> calls;
};

// Lists the parent's children and searches them for the one key. Type and number must both match,
// since a parent may have ports, transport nodes and profiles as children.
bool HasRelation(UPMTable& table, NodeType parent_type, uint64_t parent, NodeType child_type, uint64_t child) {
  std::vector<NodeKey> children;
  table.FindChildNode(parent_type, Id(parent), &children);
  for (const auto& c : children) {
    if (c == NodeKey(child_type, Id(child))) return true;
  }
  return false;
}

TEST(Decode, WhatEachObjectKindTurnsInto) {
  Recorder recorder;
  UPMServiceImpl engine(recorder.callback());
  engine.AddProfileMonitor(ENTITY_TN, {pb::LATENCY_CONFIG});
  UPMTable& table = engine.table();

  // A changed port (old body present) is not a new node; only TN observers,
  // so a logical switch container makes no node either.
  engine.OnVelkdbMsgUpdate({Port(1, pb::OpMsg::SET, true), Port(2), Container(10),
                            Container(20, pb::ContainerMsg::LOG_SWTICH), Container(30, pb::ContainerMsg::EXCLUDE_LIST),
                            TransportNode(5)},
                           true);
  EXPECT_FALSE(table.FindNode(NODE_LSP, Id(1)));
  // The port gets its node although no observer watches ports; the lack of an LSP observer does
  // not keep it out.
  EXPECT_TRUE(table.FindNode(NODE_LSP, Id(2)));
  EXPECT_TRUE(table.FindNode(NODE_CONTAINER, Id(10)));
  EXPECT_FALSE(table.FindNode(NODE_LS, Id(20)));
  EXPECT_FALSE(table.FindNode(NODE_CONTAINER, Id(30)));
  EXPECT_TRUE(table.FindNode(NODE_TN, Id(5)));
  engine.OnVelkdbMsgUpdate({Port(2, pb::OpMsg::CLEAR)}, false);
  EXPECT_FALSE(table.FindNode(NODE_LSP, Id(2)));

  // A profile of a type nobody asked for: not even its relations.
  engine.OnVelkdbMsgUpdate({ProfileSet(Profile(100, pb::IPFIX_SWITCH, 1, {{10}, {}}))}, false);
  EXPECT_FALSE(table.FindNode(NODE_PROFILE, Id(100)));
  // Container 10 has had its node since the first batch, so the missing relation comes from the
  // profile's type and not from a missing parent.
  EXPECT_FALSE(HasRelation(table, NODE_CONTAINER, 10, NODE_PROFILE, 100));

  // Membership of the transport node from (10, 11) to (11, 12).
  engine.OnVelkdbMsgUpdate({Container(11), Container(12)}, false);
  const auto tn = pb::EntityGroupRelationMsg::TRANSPORT_NODE;
  engine.OnVelkdbMsgUpdate({Update(pb::ENTITY_GROUP_RELATION, Membership(5, {10, 11}, tn), pb::OpMsg::SET)}, false);
  EXPECT_TRUE(HasRelation(table, NODE_CONTAINER, 10, NODE_TN, 5));
  const auto before = Membership(5, {10, 11}, tn);
  // The update carries the old body beside the new one. Container 10 is only in the old list and
  // loses the transport node, 11 is in both and must keep it, 12 is only in the new list and gains
  // it.
  engine.OnVelkdbMsgUpdate({Update(pb::ENTITY_GROUP_RELATION, Membership(5, {11, 12}, tn), pb::OpMsg::SET, &before)},
                           false);
  EXPECT_FALSE(HasRelation(table, NODE_CONTAINER, 10, NODE_TN, 5));
  EXPECT_TRUE(HasRelation(table, NODE_CONTAINER, 11, NODE_TN, 5));
  EXPECT_TRUE(HasRelation(table, NODE_CONTAINER, 12, NODE_TN, 5));

  // Unknown types are logged and skipped, updates without a value silently.
  ozn::testing::LogCapture capture(OZN_ERROR);
  pb::MonitorUpdateMsg other;
  other.set_object_type(pb::LOG_SWITCH_CONFIG);
  // With a value set, only the type can be the reason this update is refused.
  other.set_value("x");
  pb::MonitorUpdateMsg empty;
  empty.set_object_type(pb::PROFILE);
  engine.OnVelkdbMsgUpdate({other, empty}, false);
  std::string log = capture.Stop();
  // Exactly one record: the refused type is logged, and the PROFILE update without a value adds
  // none.
  EXPECT_EQ(ozn::testing::CountOf(log, "UPMServiceImpl: Invalid velkdb message"), 1u);
}

// The IPFIX settings carry a priority and an applied-to list of their own, and those count instead
// of the outer message's.
TEST(Decode, AnIpfixProfileRanksByItsOwnSettings) {
  Recorder recorder;
  UPMServiceImpl engine(recorder.callback());
  engine.AddProfileMonitor(ENTITY_LSP, {pb::IPFIX_SWITCH});
  // Port 1 is on logical switch 20 and port 2 is in nothing, so each can be reached by only one of
  // the two applied-to entries below.
  engine.OnVelkdbMsgUpdate({Port(1), Port(2), Container(20, pb::ContainerMsg::LOG_SWTICH), Member(1, {20})}, true);

  pb::ProfileMsg ipfix;
  *ipfix.mutable_id() = Uuid(100);
  ipfix.set_profile_type(pb::IPFIX_SWITCH);
  // Differs from the 7 in the settings so that the result tells which of the two priorities was
  // used.
  ipfix.set_priority(50);
  auto* settings = ipfix.mutable_ipfix_switch_profile();
  settings->set_priority(7);
  *settings->mutable_applied_to()->add_logical_switch() = Uuid(20);
  *settings->mutable_applied_to()->add_logical_switch_port() = Uuid(2);
  engine.OnVelkdbMsgUpdate({ProfileSet(ipfix)}, false);

  // The same kind of member list that relates a port to a container relates it to an LS node here,
  // because 20 is a logical switch.
  EXPECT_TRUE(HasRelation(engine.table(), NODE_LS, 20, NODE_LSP, 1));
  ProfileMsg effective;
  ASSERT_TRUE(engine.QueryEffectiveProfile(ENTITY_LSP, Id(1), pb::IPFIX_SWITCH, &effective));
  EXPECT_EQ(effective.priority(), 7u);
  ASSERT_TRUE(engine.QueryEffectiveProfile(ENTITY_LSP, Id(2), pb::IPFIX_SWITCH, &effective));
  // The logical switch from the settings comes back in the effective profile's container list, as
  // its single entry; the port entry is not counted there.
  ASSERT_EQ(effective.applied_to().container_size(), 1);
  EXPECT_EQ(effective.applied_to().container(0).right(), 20u);
}

TEST(Decode, ObserversSeeOnlyChangesOfTheirTypes) {
  Recorder recorder;
  UPMServiceImpl engine(recorder.callback());
  // The returned number is the one the callback receives as its observer, which lets the calls be
  // told apart.
  const uint32_t ipd_only = engine.AddProfileMonitor(ENTITY_LSP, {pb::IP_DISCOVERY_CONFIG});
  const uint32_t both = engine.AddProfileMonitor(ENTITY_LSP, {pb::IP_DISCOVERY_CONFIG, pb::IPFIX_SWITCH});
  engine.OnVelkdbMsgUpdate({Port(1), ProfileSet(Profile(101, pb::IP_DISCOVERY_CONFIG, 1, {{}, {1}}))}, true);
  // Drops the calls made by the synchronisation, so that index 0 below is the first call for the
  // new profile.
  recorder.calls.clear();

  engine.OnVelkdbMsgUpdate({ProfileSet(Profile(100, pb::IPFIX_SWITCH, 1, {{}, {1}}))}, false);
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].observer, both);
  EXPECT_NE(recorder.calls[0].observer, ipd_only);
  const ProfileUpdate& update = recorder.calls[0].updates.at(0);
  // The unchanged IP discovery profile travels with the changed one.
  EXPECT_EQ(update.old_profiles.size(), 1u);
  // Before the change port 1 had only profile 101; afterwards it has 101 and 100, one for each
  // type the observer asked for.
  EXPECT_EQ(update.new_profiles.size(), 2u);
}

}  // namespace
}  // namespace ozn::upm::testing
