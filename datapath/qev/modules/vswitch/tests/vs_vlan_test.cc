// VLAN policies of ports: access VLANs, guest tagging over VLAN ranges,
// nested tags, and the filter an uplink's driver is given.
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

// Sets VLAN policies on the ports of a switch with three VMs and one uplink, then checks which
// frames pass and which tag they carry. A test sends a frame in on one port and reads the frame
// that came out on another through One and VlanOf, in both directions where the policy works on
// both. A VLAN of -1 means untagged, in frames that are built as well as in those read back. The
// last tests look at the filter bitmap of the uplink and at policies that must be refused.
constexpr uint16_t kGuestTagging = 1;
const Mac kOutside{0x02, 0xbb, 0, 0, 0, 9};
const Mac kUnknown{0x02, 0xaa, 0, 0, 0, 1};

class VlanTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    for (int i = 1; i <= 3; ++i) vm_.push_back(AddVm(ps_, i));
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
  }
  // The single frame a port got (empty when it got none or several).
  Bytes One(Port& p) {
    // Got empties the port, so each check sees just the frames sent since the last read.
    auto got = Got(p);
    return got.size() == 1 ? got[0] : Bytes{};
  }
  hxk_Portset* ps_ = nullptr;
  std::vector<Port> vm_;
  Port up_;
};

TEST_F(VlanTest, AccessPortTagsOutgoingAndTakesOnlyItsVlan) {
  ASSERT_EQ(SetVlan(vm_[0].id, 10), HXK_OK);
  ASSERT_EQ(SetVlan(vm_[2].id, 10), HXK_OK);
  Send(vm_[0].id, EthFrame(kUnknown, vm_[0].mac));
  EXPECT_EQ(VlanOf(One(up_)), 10);

  struct Case {
    const char* what;
    int vlan;
    bool delivered;
  } cases[] = {{"its VLAN", 10, true}, {"another VLAN", 20, false}, {"untagged", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Send(up_.id, EthFrame(vm_[0].mac, kOutside, c.vlan));
    Bytes got = One(vm_[0]);
    EXPECT_EQ(!got.empty(), c.delivered);
    if (!got.empty()) {
      EXPECT_EQ(VlanOf(got), -1) << "the guest sees no tag";
    }
  }
  // Ports of one VLAN reach each other; a port outside it does not.
  Send(vm_[0].id, EthFrame(vm_[2].mac, vm_[0].mac));
  EXPECT_EQ(VlanOf(One(vm_[2])), -1);
  // vm_[1] has no access VLAN, so its address is unknown on VLAN 10. The frame is treated like one
  // for an outside host and leaves by the uplink with tag 10.
  Send(vm_[0].id, EthFrame(vm_[1].mac, vm_[0].mac));
  EXPECT_TRUE(One(vm_[1]).empty());
  EXPECT_EQ(VlanOf(One(up_)), 10) << "on VLAN 10 that address is not local";
  // A guest may not tag on an access port.
  Send(vm_[0].id, EthFrame(kUnknown, vm_[0].mac, 30));
  EXPECT_TRUE(One(up_).empty());
}

TEST_F(VlanTest, GuestTaggingCarriesTheRangesOnly) {
  ASSERT_EQ(SetVlan(vm_[1].id, 0, {{10, 12}, {40, 40}}, kGuestTagging), HXK_OK);
  for (int vid : {10, 11, 12, 40}) {
    SCOPED_TRACE(vid);
    Send(vm_[1].id, EthFrame(kUnknown, vm_[1].mac, vid));
    EXPECT_EQ(VlanOf(One(up_)), vid);
    Send(up_.id, EthFrame(vm_[1].mac, kOutside, vid));
    EXPECT_EQ(VlanOf(One(vm_[1])), vid) << "the guest gets its tag";
  }
  // 9 and 13 lie just outside 10 to 12, and 41 just above the single-VLAN range 40. An untagged
  // frame belongs to no range and is dropped in both directions as well.
  for (int vid : {9, 13, 41, -1}) {
    SCOPED_TRACE(vid);
    Send(vm_[1].id, EthFrame(kUnknown, vm_[1].mac, vid));
    EXPECT_TRUE(One(up_).empty());
    Send(up_.id, EthFrame(vm_[1].mac, kOutside, vid));
    EXPECT_TRUE(One(vm_[1]).empty());
  }
}

TEST_F(VlanTest, NestedTagKeepsTheGuestTagInsideTheAccessTag) {
  ASSERT_EQ(SetVlan(vm_[0].id, 10), HXK_OK);
  uint32_t on = 1;
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.vlanNestedTag", AsBytes(on)), HXK_OK);
  Send(vm_[0].id, EthFrame(kUnknown, vm_[0].mac, 100));
  Bytes out = One(up_);
  ASSERT_GE(out.size(), 22u);
  EXPECT_EQ(VlanOf(out), 10) << "outer tag";
  // The outer tag sits at bytes 12 to 15 and the guest's at 16 to 19. Dropping four bytes from the
  // front moves the inner tag to offset 12, where VlanOf looks.
  Bytes inner(out.begin() + 4, out.end());
  EXPECT_EQ(VlanOf(inner), 100) << "the guest's tag inside";

  // Back in: the outer tag goes, the guest's stays.
  Bytes in = EthFrame(vm_[0].mac, kOutside, 100);
  Bytes both(in.begin(), in.begin() + 12);
  // Puts a second tag between the addresses and the guest's tag: type 0x8100, then 0x000a, which
  // is VLAN 10.
  for (uint8_t b : {0x81, 0x00, 0x00, 0x0a}) both.push_back(b);
  both.insert(both.end(), in.begin() + 12, in.end());
  Send(up_.id, both);
  Bytes got = One(vm_[0]);
  EXPECT_EQ(VlanOf(got), 100);
  EXPECT_EQ(got.size(), in.size());

  // Without the setting a guest tag on that port is refused.
  on = 0;
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.vlanNestedTag", AsBytes(on)), HXK_OK);
  Send(vm_[0].id, EthFrame(kUnknown, vm_[0].mac, 100));
  EXPECT_TRUE(One(up_).empty());
}

TEST_F(VlanTest, UplinkFilterHoldsItsRanges) {
  ASSERT_EQ(SetVlan(up_.id, 0, {{10, 12}}, kGuestTagging), HXK_OK);
  std::vector<uint8_t> bitmap;
  ASSERT_TRUE(hxk::net::Switch::Get().UplinkVlanFilter(up_.id, &bitmap));
  ASSERT_EQ(bitmap.size(), 512u);
  std::vector<int> set;
  // One bit per VLAN id, lowest bit first: VLAN 10 is bit 2 of byte 1. VLAN 0 is expected too,
  // although the policy names only 10 to 12.
  for (int v = 0; v < 4096; ++v)
    if (bitmap[v / 8] & (1 << (v % 8))) set.push_back(v);
  EXPECT_EQ(set, (std::vector<int>{0, 10, 11, 12}));
}

TEST_F(VlanTest, BadPoliciesAreRefused) {
  struct Case {
    const char* what;
    uint16_t vlan;
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    uint16_t flags;
  } cases[] = {
      {"VLAN above 4094", 4095, {}, 0},
      {"ranges without guest tagging", 0, {{1, 2}}, 0},
  };
  // 4095 is one above the highest valid id. The second case has a valid range, but ranges count
  // only with guest tagging on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetVlan(vm_[0].id, c.vlan, c.ranges, c.flags), HXK_BAD_PARAM);
  }
  EXPECT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.vlan", Bytes(7, 0)), HXK_BAD_PARAM) << "short";
  // The port keeps working untagged.
  Send(vm_[0].id, EthFrame(kUnknown, vm_[0].mac));
  EXPECT_EQ(VlanOf(One(up_)), -1);
}

}  // namespace
}  // namespace ozn::vswitch::testing
