// The switch with the flow cache on: what the slow path records lets the
// cache replay later frames of a flow, tags included, and a policy change
// sends the flow back to the switch.
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"

namespace ozn::vswitch::testing {
namespace {

const Mac kUnknown{0x02, 0xaa, 0, 0, 0, 1};

class FlowCacheTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.net.portset.fc.enabled", std::string("true")), HXK_OK);
  }
  void TearDown() override {
    hxk_GNSHostPropClear("vs0", "com.talvor.net.portset.fc.enabled");
    host().drainEvents();
    VSwitchTest::TearDown();
  }
  uint64_t Stat(int index) {
    FC_CacheStats s{};
    int fd = hxku_open("/dev/fc", 0);
    EXPECT_GE(fd, 0);
    FCIOCtlData d{0, sizeof s, 0, reinterpret_cast<uint64_t>(&s)};
    EXPECT_EQ(hxku_ioctl(fd, FC_IOCMD_GET_FLOW_CACHE_STATS, &d), 0);
    hxku_close(fd);
    return s.v[index];
  }
  Bytes Tcp(const Mac& src, const Mac& dst, uint8_t host) {
    hxk::testing::Ip4Header h{src, dst, -1, {10, 0, 0, 1}, {10, 0, 0, host}};
    return hxk::testing::TcpFrame(h, 40000, 80, 1, 0, Bytes(20, 0x5a));
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_, up_;
};

TEST_F(FlowCacheTest, LaterFramesOfAFlowAreReplayedPastTheSwitch) {
  const Bytes f = Tcp(vm1_.mac, vm2_.mac, 2);
  Send(vm1_.id, f);
  EXPECT_EQ(PortCounter(ps_, vm1_.id, 0), 1u);
  Send(vm1_.id, std::vector<Bytes>{f, f, f});
  auto got = Got(vm2_);
  ASSERT_EQ(got.size(), 4u);
  for (auto& g : got) EXPECT_EQ(g, f);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NHITS), 3u);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NMISSES), 1u);
  EXPECT_EQ(PortCounter(ps_, vm1_.id, 0), 4u) << "the port's counters take the cache's frames in";
}

TEST_F(FlowCacheTest, ReplayedFramesKeepThePortsVlanAndAChangeRetiresTheFlow) {
  ASSERT_EQ(SetVlan(vm1_.id, 10), HXK_OK);
  const Bytes f = Tcp(vm1_.mac, kUnknown, 9);
  for (int i = 0; i < 4; ++i) Send(vm1_.id, f);
  auto got = Got(up_);
  ASSERT_EQ(got.size(), 4u);
  for (auto& g : got) EXPECT_EQ(VlanOf(g), 10);
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NHITS), 3u);
  // The port moves to VLAN 20: no frame leaves with the old tag.
  ASSERT_EQ(SetVlan(vm1_.id, 20), HXK_OK);
  for (int i = 0; i < 3; ++i) Send(vm1_.id, f);
  got = Got(up_);
  ASSERT_EQ(got.size(), 3u);
  for (auto& g : got) EXPECT_EQ(VlanOf(g), 20);
}

}  // namespace
}  // namespace ozn::vswitch::testing
