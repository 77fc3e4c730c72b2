// Learning on the manual clock: aging, refresh by traffic, limits and their
// policies, the switch-wide limit, and the port's learning statistics.
#include <chrono>

#include "common/testing/wait.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

// An address neither VM owns. vm1 sends frames from it, so traffic to it reaches vm1 only while
// the switch has it learned.
const Mac kContainer{0x02, 0xdd, 0, 0, 0, 1};

// The 28-byte value of "com.talvor.vswitch.port.macLearningStats".
struct __attribute__((packed)) LearningStats {
  // Packed because the 8-byte counters follow a 4-byte one: 4 + 3 * 8 = 28, where natural
  // alignment would pad to 32 and Stats would refuse the length.
  uint32_t numMACsLearned;
  uint64_t noLearningAllowedPkts, noLearningDroppedPkts, numMACsMoved;
};
static_assert(sizeof(LearningStats) == 28);

// Builds the 8-byte property value: aging time in bytes 0 to 2, low byte first, byte 3 left zero,
// limit in bytes 4 to 7. 600 s is 0x258, so it starts 58 02 00. Bits of agingSeconds above the
// 24th are lost.
Bytes MacLearning(uint32_t agingSeconds, uint32_t limit) {
  Bytes v(8, 0);
  v[0] = agingSeconds & 0xff;
  v[1] = (agingSeconds >> 8) & 0xff;
  v[2] = (agingSeconds >> 16) & 0xff;
  std::memcpy(&v[4], &limit, 4);
  return v;
}

class LearningTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
    uint32_t security = 1;  // vm1 speaks for the containers behind it
    ASSERT_EQ(PortProp(vm1_.id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
  }
  // Where a frame to `mac` from vm2 goes: 1 vm1, 0 the uplink, -1 nowhere.
  int Where(const Mac& mac) {
    Send(vm2_.id, EthFrame(mac, vm2_.mac));
    // Both ports are read on each call, so no frame is left over to mislead the next one. A frame
    // seen at both counts as vm1.
    size_t a = Got(vm1_).size(), u = Got(up_).size();
    return a ? 1 : u ? 0 : -1;
  }
  void Advance(std::chrono::seconds s) {
    host().advance(s);
    host().drainEvents();
  }
  LearningStats Stats(hxk_PortID port) {
    LearningStats s{};
    const void* v = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(hxk_GNSPortDataGet(port, "com.talvor.vswitch.port.macLearningStats", &v, &len), HXK_OK);
    // A failed EXPECT does not stop the helper, so the copy is guarded; on failure the caller gets
    // zeros.
    if (v && len == sizeof s) std::memcpy(&s, v, sizeof s);
    return s;
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_, up_;
};

TEST_F(LearningTest, LearnedAddressAgesOutUnlessTrafficRefreshesIt) {
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.macLearning", MacLearning(10, 65536)), HXK_OK);
  ASSERT_EQ(SetLearning(vm1_.id, true), HXK_OK);
  // Traffic keeps the address, also across the aging world's first sleep,
  // which it began under the old aging time of 600 s.
  for (int i = 0; i < 250; ++i) {
    Send(vm1_.id, EthFrame(vm2_.mac, kContainer));
    // Half the aging time of 10 s, so each frame comes before the address is due. The 250 rounds
    // cover 1250 s.
    Advance(std::chrono::seconds(5));
    if (i % 50 == 0) {
      EXPECT_EQ(Where(kContainer), 1) << "at " << i * 5 << " s";
    }
  }
  EXPECT_EQ(Where(kContainer), 1);
  // Silence from now: younger than the aging time it stays, then it goes.
  Send(vm1_.id, EthFrame(vm2_.mac, kContainer));
  Got(vm2_);
  Advance(std::chrono::seconds(9));
  EXPECT_EQ(Where(kContainer), 1);
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    Advance(std::chrono::seconds(1));
    // Where sends to the address, not from it, so probing does not refresh it. Each clock second
    // also gets up to 100 ms of real time for the aging to take effect.
    gone = ozn::testing::Eventually([&] { return Where(kContainer) == 0; }, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(Stats(vm1_.id).numMACsLearned, 0u);
}

TEST_F(LearningTest, PortLimitPolicyDecidesWhatHappensToNewAddresses) {
  struct Case {
    uint32_t dropPolicy;
    int thirdDelivered;  // frames of the third source reaching vm2
  } cases[] = {{0, 1}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropPolicy);
    // Both cases reuse the port and the three addresses, so learning is turned off before each
    // policy is set.
    ASSERT_EQ(SetLearning(vm1_.id, false), HXK_OK);
    ASSERT_EQ(SetLearning(vm1_.id, true, false, 2, c.dropPolicy), HXK_OK);
    for (uint8_t m = 1; m <= 3; ++m) Send(vm1_.id, EthFrame(vm2_.mac, Mac{0x02, 0xdd, 0, 0, 1, m}));
    // Policy 0 passes the third frame unlearned, 3 in all; policy 1 drops it, leaving 2.
    EXPECT_EQ(Got(vm2_).size(), 2u + c.thirdDelivered);
    EXPECT_EQ(Where(Mac{0x02, 0xdd, 0, 0, 1, 1}), 1);
    EXPECT_EQ(Where(Mac{0x02, 0xdd, 0, 0, 1, 2}), 1);
    EXPECT_EQ(Where(Mac{0x02, 0xdd, 0, 0, 1, 3}), 0) << "not learned over the limit";
    LearningStats s = Stats(vm1_.id);
    EXPECT_EQ(s.numMACsLearned, 2u);
    // The policy picks the counter. The probes above enter at vm2, so vm1 counts just the one
    // frame over its limit.
    EXPECT_EQ(c.dropPolicy ? s.noLearningDroppedPkts : s.noLearningAllowedPkts, 1u);
  }
}

TEST_F(LearningTest, LoweringTheSwitchLimitForgetsLearnedAddresses) {
  ASSERT_EQ(SetLearning(vm1_.id, true), HXK_OK);
  for (uint8_t m = 1; m <= 3; ++m) Send(vm1_.id, EthFrame(vm2_.mac, Mac{0x02, 0xdd, 0, 0, 2, m}));
  Got(vm2_);
  ASSERT_EQ(Where(Mac{0x02, 0xdd, 0, 0, 2, 1}), 1);
  // Three addresses are held when the limit becomes 2. All are forgotten, not just the excess one,
  // as the zero count below shows.
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.macLearning", MacLearning(600, 2)), HXK_OK);
  EXPECT_EQ(Where(Mac{0x02, 0xdd, 0, 0, 2, 1}), 0);
  EXPECT_EQ(Stats(vm1_.id).numMACsLearned, 0u);
  // Learning goes on under the new limit.
  for (uint8_t m = 1; m <= 3; ++m) Send(vm1_.id, EthFrame(vm2_.mac, Mac{0x02, 0xdd, 0, 0, 2, m}));
  EXPECT_EQ(Stats(vm1_.id).numMACsLearned, 2u);
  // 1000001 fits in the 24 bits, so the switch sees the full number and refuses the aging time;
  // the limit of 2 was accepted above.
  EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.macLearning", MacLearning(1000001, 2)), HXK_BAD_PARAM);
}

TEST_F(LearningTest, StatisticsRestoreKeepsTheLearnedCount) {
  // With room for one address and policy 0, the second source passes unlearned, so both counters
  // are nonzero before the restore.
  ASSERT_EQ(SetLearning(vm1_.id, true, false, 1, 0), HXK_OK);
  Send(vm1_.id, EthFrame(vm2_.mac, Mac{0x02, 0xdd, 0, 0, 3, 1}));
  Send(vm1_.id, EthFrame(vm2_.mac, Mac{0x02, 0xdd, 0, 0, 3, 2}));
  LearningStats s = Stats(vm1_.id);
  ASSERT_EQ(s.numMACsLearned, 1u);
  ASSERT_EQ(s.noLearningAllowedPkts, 1u);
  LearningStats restore{};
  // Differs from the true count of 1, so a restore that took it over would show.
  restore.numMACsLearned = 99;
  restore.noLearningAllowedPkts = 7;
  restore.noLearningDroppedPkts = 8;
  restore.numMACsMoved = 9;
  ASSERT_EQ(PortProp(vm1_.id, "com.talvor.vswitch.port.macLearningStats", AsBytes(restore)), HXK_OK);
  s = Stats(vm1_.id);
  EXPECT_EQ(s.numMACsLearned, 1u);
  // Restored counters replace the old ones: 7, not 1 + 7.
  EXPECT_EQ(s.noLearningAllowedPkts, 7u);
  EXPECT_EQ(s.noLearningDroppedPkts, 8u);
  EXPECT_EQ(s.numMACsMoved, 9u);
}

}  // namespace
}  // namespace ozn::vswitch::testing
