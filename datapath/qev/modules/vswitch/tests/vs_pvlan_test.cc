// Private VLANs on a loaded switch: the map key's refusals (a refused map
// leaves the old one), port references, and which ports a frame of an
// isolated, community or promiscuous port reaches.
#include "vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

constexpr uint16_t kPvlan = 2;  // the port policy's private-VLAN flag

struct Rec {
  uint16_t primary, secondary;
  uint8_t type;
};
Bytes Map(const std::vector<Rec>& recs) {
  Bytes v;
  for (const Rec& r : recs) {
    Bytes e = {uint8_t(r.primary), uint8_t(r.primary >> 8), uint8_t(r.secondary), uint8_t(r.secondary >> 8),
               r.type, 0, 0, 0};
    v.insert(v.end(), e.begin(), e.end());
  }
  return v;
}

class PvlanTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    for (int n = 1; n <= 5; ++n) vm_.push_back(AddVm(ps_, n));
  }
  HXK_ReturnStatus SetMap(const Bytes& v) { return SwitchProp(ps_, "com.talvor.vswitch.pvlanMap", v); }
  // Whether a unicast frame from VM a reaches VM b.
  bool Reaches(int a, int b) {
    Send(vm_[a - 1].id, EthFrame(vm_[b - 1].mac, vm_[a - 1].mac));
    return !Got(vm_[b - 1]).empty();
  }
  hxk_Portset* ps_ = nullptr;
  std::vector<Port> vm_;
};

TEST_F(PvlanTest, MapRefusalsLeaveTheOldMap) {
  ASSERT_EQ(SetMap(Map({{10, 10, 1}, {10, 11, 2}, {10, 12, 3}})), HXK_OK);
  ASSERT_EQ(SetVlan(vm_[4].id, 100), HXK_OK);  // a plain access VLAN
  struct Case {
    const char* what;
    Bytes value;
    HXK_ReturnStatus want;
    const char* line;
  } cases[] = {
      {"length not a multiple of 8", Bytes(12, 0), HXK_BAD_PARAM, "Invalid PVLAN map data length 12"},
      {"type 4", Map({{10, 10, 1}, {10, 13, 4}}), HXK_BAD_PARAM, "Invalid PVLAN port type 4"},
      {"VLAN 0", Map({{0, 0, 1}}), HXK_BAD_PARAM, "Invalid PVLAN mapping (0, 0)"},
      {"VLAN 4095", Map({{10, 4095, 2}}), HXK_BAD_PARAM, "Invalid PVLAN mapping (10, 4095)"},
      {"primary record of another type", Map({{20, 20, 3}}), HXK_BAD_PARAM, nullptr},
      {"promiscuous secondary", Map({{20, 21, 1}}), HXK_BAD_PARAM, nullptr},
      {"second isolated secondary", Map({{10, 10, 1}, {10, 11, 2}, {10, 12, 3}, {10, 13, 2}}), HXK_EXISTS, nullptr},
      {"access VLAN as primary", Map({{100, 100, 1}}), HXK_EXISTS, nullptr},
      {"access VLAN as secondary", Map({{10, 10, 1}, {10, 100, 3}}), HXK_EXISTS, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetMap(c.value), c.want) << c.what;
    if (c.line) {
      EXPECT_GE(LogCount(c.line), 1u) << c.what;
    }
    // The old map still stands: VLAN 11 is an isolated VLAN of 10.
    ASSERT_EQ(SetVlan(vm_[0].id, 11, {}, kPvlan), HXK_OK) << c.what;
    ASSERT_EQ(SetVlan(vm_[0].id, 0), HXK_OK);
  }
}

TEST_F(PvlanTest, ASecondaryWithoutItsPrimaryRecordMakesThePrimaryAndPortsHoldTheirSlots) {
  ASSERT_EQ(SetMap(Map({{30, 31, 3}})), HXK_OK);
  EXPECT_EQ(SetVlan(vm_[0].id, 30, {}, kPvlan), HXK_OK) << "30 became a primary";
  EXPECT_EQ(SetVlan(vm_[1].id, 31, {}, kPvlan), HXK_OK);
  EXPECT_EQ(SetVlan(vm_[2].id, 32, {}, kPvlan), HXK_FAILURE) << "not in the map";
  EXPECT_EQ(SetVlan(vm_[2].id, 31), HXK_FAILURE) << "a mapped VLAN needs the private-VLAN flag";
  // The community VLAN is in use: it cannot go, and neither can its primary.
  EXPECT_EQ(SetMap(Map({})), HXK_BUSY);
  EXPECT_GE(LogCount("PVLAN mapping (30,31) can't be deleted - refCount 1"), 1u);
  ASSERT_EQ(SetVlan(vm_[1].id, 0), HXK_OK);
  EXPECT_EQ(SetMap(Map({})), HXK_BUSY);
  EXPECT_GE(LogCount("PVLAN primary (30,30) can't be deleted - refCount 1"), 1u);
  ASSERT_EQ(SetVlan(vm_[0].id, 0), HXK_OK);
  EXPECT_EQ(SetMap(Map({})), HXK_OK);
  EXPECT_EQ(SetVlan(vm_[0].id, 30, {}, kPvlan), HXK_FAILURE) << "the map is empty";
}

TEST_F(PvlanTest, IsolatedCommunityAndPromiscuousReach) {
  ASSERT_EQ(SetMap(Map({{10, 10, 1}, {10, 11, 2}, {10, 12, 3}})), HXK_OK);
  // vm1 promiscuous, vm2 and vm3 isolated, vm4 and vm5 community.
  const uint16_t vlans[] = {10, 11, 11, 12, 12};
  for (int n = 0; n < 5; ++n) ASSERT_EQ(SetVlan(vm_[n].id, vlans[n], {}, kPvlan), HXK_OK);
  struct Case {
    int from, to;
    bool reaches;
  } cases[] = {
      {2, 1, true}, {2, 3, false}, {2, 4, false},  // isolated: the promiscuous port only
      {4, 1, true}, {4, 5, true},  {4, 2, false},  // community: its community and the promiscuous port
      {1, 2, true}, {1, 4, true},                  // promiscuous: everyone
  };
  for (const Case& c : cases) EXPECT_EQ(Reaches(c.from, c.to), c.reaches) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace ozn::vswitch::testing
