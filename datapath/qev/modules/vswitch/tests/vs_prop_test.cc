// The distributed switch's keys: what each handler accepts and refuses,
// what a change does to frames, values stored before the switch followed
// its keys, and the values the switch answers itself.
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

const Mac kUnknown{0x02, 0xaa, 0, 0, 0, 1};

Bytes Text(const std::string& s, size_t len = 0) {
  Bytes b(s.begin(), s.end());
  if (len) b.resize(len, 0);
  return b;
}

Bytes UplinkNames(uint32_t count, size_t len) {
  Bytes v(len, 0);
  std::memcpy(v.data(), &count, 4);
  for (uint32_t i = 0; i < count && 4 + 81 * (i + 1) <= len; ++i)
    std::snprintf(reinterpret_cast<char*>(&v[4 + 81 * i]), 81, "uplink%u", i);
  return v;
}

class PropTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_, up_;
};

TEST_F(PropTest, ValuesOfTheWrongShapeAreRefused) {
  const char* kOverride = "com.talvor.vswitch.port.teaming.override";
  const char* kLs = "com.talvor.vswitch.port.logicalswitch.teaming";
  struct SwitchCase {
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
  } switchCases[] = {
      {"com.talvor.vswitch.multicastFilter", Text("Snooping"), HXK_BAD_PARAM},
      {"com.talvor.vswitch.multicastFilter", Text("legacyFiltering"), HXK_OK},
      {"com.talvor.common.uplinkPorts", UplinkNames(33, 4 + 81 * 33), HXK_LIMIT_EXCEEDED},
      {"com.talvor.common.uplinkPorts", UplinkNames(2, 166), HXK_OK},
      {"com.talvor.common.uplinkPorts", UplinkNames(2, 167), HXK_BAD_PARAM},
      {"com.talvor.common.uplinkPorts", Bytes(3, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.teaming", Bytes(2615, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.logicalswitch.teaming", Bytes(3, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.disabled", Text("yes"), HXK_BAD_PARAM},
      {"com.talvor.vswitch.macLearning", Bytes(7, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.macLearning.learnStatic", Text("tru"), HXK_BAD_PARAM},
  };
  for (const SwitchCase& c : switchCases) {
    SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.value.size()) + " bytes");
    EXPECT_EQ(SwitchProp(ps_, c.key, c.value), c.want);
  }
  EXPECT_EQ(LogCount("vs0: bad parameter data is Snooping"), 1u);
  EXPECT_EQ(LogCount("Too may uplink ports specified: 33"), 1u);

  struct PortCase {
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
  } portCases[] = {
      {kOverride, Text("uplink0", 82), HXK_BAD_PARAM},
      {kOverride, Text("uplink0", 81), HXK_OK},
      {kOverride, Bytes{}, HXK_BAD_PARAM},
      {kLs, Text("vs0-TeamLSP", 136), HXK_BAD_PARAM},
      {kLs, Text("vs0-TeamLSP", 135), HXK_OK},
      {"com.talvor.vswitch.port.security", Bytes(3, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.port.teaming.policy", Bytes(2617, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.port.extraEthFRP", Bytes(199, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.port.macManagement", Bytes(10, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.port.vlanNestedTag", Bytes(5, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.port.priority", Bytes(3, 0), HXK_BAD_PARAM},
      {"com.talvor.vswitch.port.macLearningStats", Bytes(27, 0), HXK_BAD_PARAM},
  };
  for (const PortCase& c : portCases) {
    SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.value.size()) + " bytes");
    EXPECT_EQ(PortProp(vm1_.id, c.key, c.value), c.want);
  }
  uint32_t on = 1;
  EXPECT_EQ(PortProp(up_.id, "com.talvor.vswitch.port.vlanNestedTag", AsBytes(on)), HXK_NOT_SUPPORTED)
      << "not on an uplink";
}

TEST_F(PropTest, DisabledSwitchStopsItsVmPortsUntilEnabled) {
  auto reaches = [&] {
    Send(vm1_.id, EthFrame(vm2_.mac, vm1_.mac));
    return Got(vm2_).size() == 1;
  };
  ASSERT_TRUE(reaches());
  // The value is compared over its own length: "t" says true.
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.disabled", Text("t")), HXK_OK);
  EXPECT_FALSE(reaches());
  // A port that connects meanwhile stays blocked too.
  Port vm3 = AddVm(ps_, 3);
  Send(vm3.id, EthFrame(vm2_.mac, vm3.mac));
  EXPECT_TRUE(Got(vm2_).empty());
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.disabled", Text("false")), HXK_OK);
  EXPECT_TRUE(reaches());
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.disabled", Text("true")), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropClear("vs0", "com.talvor.vswitch.disabled"), HXK_OK);
  host().drainEvents();
  EXPECT_TRUE(reaches()) << "clearing the key enables forwarding";
}

TEST_F(PropTest, PriorityMarksTheFramesOfATaggedPort) {
  ASSERT_EQ(SetVlan(vm1_.id, 10), HXK_OK);
  uint32_t prio = 5;
  ASSERT_EQ(PortProp(vm1_.id, "com.talvor.vswitch.port.priority", AsBytes(prio)), HXK_OK);
  Send(vm1_.id, EthFrame(kUnknown, vm1_.mac));
  auto got = Got(up_);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(VlanOf(got[0]), 10);
  EXPECT_EQ(got[0][14] >> 5, 5) << "priority code point";
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_.id, "com.talvor.vswitch.port.priority"), HXK_OK);
  host().drainEvents();
  Send(vm1_.id, EthFrame(kUnknown, vm1_.mac));
  got = Got(up_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][14] >> 5, 0);
}

TEST_F(PropTest, SwitchAnswersVlanStatusAndStatisticsOfItsPorts) {
  ASSERT_EQ(SetVlan(vm1_.id, 0, {{10, 12}, {20, 20}}, 1), HXK_OK);
  const void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSPortDataGet(vm1_.id, "com.talvor.common.port.volatile.vlan", &v, &len), HXK_OK);
  ASSERT_EQ(len, 12u);
  uint16_t w[6];
  std::memcpy(w, v, 12);
  EXPECT_EQ(std::vector<uint16_t>(w, w + 6), (std::vector<uint16_t>{0, 2, 10, 12, 20, 20}));

  ASSERT_EQ(hxk_GNSPortDataGet(up_.id, "com.talvor.common.port.volatile.status", &v, &len), HXK_OK);
  ASSERT_EQ(len, sizeof(hxk_GNSPortStatus));
  hxk_GNSPortStatus st;
  std::memcpy(&st, v, sizeof st);
  EXPECT_EQ(st.flags, 3u);
  EXPECT_EQ(st.portID, up_.id);
  hxk::net::Switch::Get().SetUplinkLink(up_.id, false);
  host().drainEvents();
  ASSERT_EQ(hxk_GNSPortDataGet(up_.id, "com.talvor.common.port.volatile.status", &v, &len), HXK_OK);
  std::memcpy(&st, v, sizeof st);
  EXPECT_EQ(st.flags, 1u);
  EXPECT_STREQ(st.displayStr, "pNic link status is down");

  for (int i = 0; i < 3; ++i) Send(vm2_.id, EthFrame(vm1_.mac, vm2_.mac, -1, 0x0800, 100));
  ASSERT_EQ(hxk_GNSPortDataGet(vm2_.id, "com.talvor.common.port.statistics", &v, &len), HXK_OK);
  ASSERT_EQ(len, sizeof(hxk_GNSPortStatistics));
  hxk_GNSPortStatistics s;
  std::memcpy(&s, v, sizeof s);
  EXPECT_EQ(s.pktsInUnicast, 3u);
  EXPECT_EQ(s.bytesInUnicast, 300u);
}

class PropReplayTest : public VSwitchTest {
 protected:
  void SetUp() override {
    loadSwitch_ = false;
    VSwitchTest::SetUp();
  }
};

TEST_F(PropReplayTest, ValuesStoredBeforeTheSwitchStartedApply) {
  // The portset and its ports exist before the module: its class meets them
  // when it loads.
  hxk_Portset* ps = MakeSwitch();
  Port vm1 = AddVm(ps, 1);
  Port up = AddUplink(ps, "uplink0");
  Bytes names(4 + 81, 0);
  names[0] = 1;
  std::snprintf(reinterpret_cast<char*>(&names[4]), 81, "uplink0");
  ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", names.data(), 85), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.vswitch.disabled", "true", 4), HXK_OK);
  uint16_t vlan[4] = {0, 30, 0, 0};
  ASSERT_EQ(hxk_GNSPortDataSet(vm1.id, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
  Load("ozn-vswitch");
  host().drainEvents();
  Send(vm1.id, EthFrame(kUnknown, vm1.mac));
  EXPECT_TRUE(Got(up).empty()) << "disabled before it started";
  ASSERT_EQ(SwitchProp(ps, "com.talvor.vswitch.disabled", Text("false")), HXK_OK);
  Send(vm1.id, EthFrame(kUnknown, vm1.mac));
  auto got = Got(up);
  ASSERT_EQ(got.size(), 1u) << "the uplink named before the start carries it";
  EXPECT_EQ(VlanOf(got[0]), 30) << "the port's stored VLAN";
}

}  // namespace
}  // namespace ozn::vswitch::testing
