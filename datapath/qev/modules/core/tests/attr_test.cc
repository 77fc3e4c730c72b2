/*
 * Exercises the core's packet attributes and flags, and the Geneve option conversions built on
 * them, against a single packet. The fixture allocates that packet once the core is loaded and
 * releases it before the core's own teardown. Tests write through the ozn_Pkt and ozn_Geneve
 * calls, then look either through the matching getters or straight into the attribute block, where
 * the mask shows which slots are in use.
 */
#include <cstring>

#include "datapath/qev/modules/core/tests/core_fixture.h"
#include "hxk/pkt_host.h"
#include "ozn_geneve_opts.h"

namespace ozn::core::testing {
namespace {

// Slots 0 to 11 are usable; 12 is one past the end and is refused.
constexpr uint64_t Slot(int n) { return OZN_PKT_ATTR_SLOT_BASE + n; }

class AttrTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(hxk_PktAlloc(60, &pkt_), HXK_OK);
  }
  // The packet goes before the base teardown, and the count must then be zero, so a test that
  // clones must release its clone itself.
  void TearDown() override {
    hxk_PktRelease(pkt_);
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
    CoreTest::TearDown();
  }
  // Must match the layout of the block behind oznPktAttrHandle: bit n of mask is set while
  // slots[n] holds a value.
  struct Block {
    uint32_t flags, mask;
    uint64_t slots[12];
  };
  // Looks the block up afresh on each call; nullptr when the lookup does not return HXK_OK.
  Block* CoreBlock() {
    void* addr = nullptr;
    return hxk_PktAttrGetAddr(pkt_, oznPktAttrHandle, &addr) == HXK_OK ? static_cast<Block*>(addr) : nullptr;
  }
  hxk_Pkt* pkt_ = nullptr;
};

TEST_F(AttrTest, SlotsShareOneBlockAndPlatformHandlesPassThrough) {
  ASSERT_EQ(ozn_PktAttrSet(pkt_, Slot(3), 33), HXK_OK);
  ASSERT_EQ(ozn_PktAttrSet(pkt_, Slot(7), 77), HXK_OK);
  ASSERT_NE(CoreBlock(), nullptr);
  // Slots 3 and 7 give 0x08 | 0x80 = 0x88; clearing slot 3 later leaves 0x80.
  EXPECT_EQ(CoreBlock()->mask, 0x88u);
  EXPECT_EQ(CoreBlock()->flags, 0u);
  EXPECT_EQ(ozn_PktAttrSet(pkt_, Slot(12), 1), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_PktAttrSet(pkt_, 0, 1), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_PktAttrClear(pkt_, Slot(4)), HXK_NOT_FOUND);
  ASSERT_EQ(ozn_PktAttrClear(pkt_, Slot(3)), HXK_OK);
  EXPECT_FALSE(ozn_PktAttrIsSet(pkt_, Slot(3)));
  uint64_t v = 0;
  EXPECT_EQ(ozn_PktAttrGet(pkt_, Slot(3), &v), HXK_NOT_FOUND);
  ASSERT_EQ(ozn_PktAttrGet(pkt_, Slot(7), &v), HXK_OK);
  EXPECT_EQ(v, 77u);

  hxk_PktAttrHandle other;
  ASSERT_EQ(hxk_PktAttrRegister("test.attr.u64", 1, 8, &other), HXK_OK);
  void* addr;
  ASSERT_EQ(hxk_PktAttrCreateAndSet(pkt_, other, &addr), HXK_OK);
  uint64_t value = 0x1234;
  std::memcpy(addr, &value, 8);
  ASSERT_EQ(ozn_PktAttrGet(pkt_, other, &v), HXK_OK);
  EXPECT_EQ(v, 0x1234u);
  EXPECT_TRUE(ozn_PktAttrIsSet(pkt_, other));
  EXPECT_EQ(CoreBlock()->mask, 0x80u) << "the core block is not touched";
  EXPECT_EQ(hxk_PktAttrDeregister(other), HXK_OK);

  EXPECT_EQ(ozn_PktFlagSet(pkt_, 4), HXK_BAD_PARAM);
  ASSERT_EQ(ozn_PktFlagSet(pkt_, OZN_PKT_FLAG_RARP), HXK_OK);
  EXPECT_EQ(ozn_PktFlagGet(pkt_), OZN_PKT_FLAG_RARP);
  EXPECT_EQ(CoreBlock()->mask, 0x80u);
}

TEST_F(AttrTest, GeneveOptionsToAttributesAndBack) {
  // With no option supplied the call still succeeds, but must not create an attribute.
  OZN_GeneveEncapData in{};
  EXPECT_EQ(ozn_GenevePopulatePktAttrFromEncapData(pkt_, &in), HXK_OK);
  EXPECT_FALSE(ozn_PktAttrIsSet(pkt_, geneveOptPktAttrHandle)) << "six zero mirror bytes are no option";

  // Read as a big-endian number, the last two bytes give 0x0102 once the top bit is dropped.
  uint8_t local[8] = {0x80, 0, 0, 0, 0, 0, 0x01, 0x02};  // top bit set
  uint8_t remote[28] = {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 5};
  uint8_t spf[36];
  std::memset(spf, 0xab, sizeof spf);
  in.mirrorU32 = 0x11223344;
  in.mirrorU16 = 0x5566;
  in.spfData = spf;
  in.localVnicLatency = local;
  in.remoteVnicLatency = remote;
  ASSERT_EQ(ozn_GenevePopulatePktAttrFromEncapData(pkt_, &in), HXK_OK);
  uint64_t lv = 0;
  ASSERT_EQ(ozn_PktGetLatLocalVnicData(pkt_, &lv), HXK_OK);
  EXPECT_EQ(lv, 0x0102u) << "top bit cleared";
  EXPECT_TRUE(ozn_PktIsInSpf(pkt_));
  EXPECT_EQ(ozn_PktFlagGet(pkt_) & OZN_PKT_FLAG_E2E_LATENCY, OZN_PKT_FLAG_E2E_LATENCY);
  EXPECT_EQ(ozn_PktGetE2ELatFlag(pkt_), 3);

  OZN_GeneveEncapData out{};
  // The list may ask for more than the packet carries: the call still succeeds, and tunnelLatency,
  // which was not supplied, stays null.
  const uint8_t types[] = {130, 131, 1, 6, 7, 99};
  ASSERT_EQ(ozn_GenevePopulateEncapDataFromPktAttr(pkt_, &out, sizeof types, types), HXK_OK);
  EXPECT_EQ(out.mirrorU32, 0x11223344u);
  EXPECT_EQ(out.mirrorU16, 0x5566u);
  ASSERT_NE(out.spfData, nullptr);
  EXPECT_EQ(std::memcmp(out.spfData, spf, 36), 0);
  EXPECT_EQ(out.tunnelLatency, nullptr);
  ASSERT_NE(out.localVnicLatency, nullptr);
  ASSERT_NE(out.remoteVnicLatency, nullptr);
  uint64_t r64;
  // The input's first eight bytes were a big-endian 9, so a plain native read giving 9 shows they
  // were converted on the way in.
  std::memcpy(&r64, out.remoteVnicLatency, 8);
  EXPECT_EQ(r64, 9u) << "stored in host order";

  // A count of zero is accepted only when the list is null too.
  EXPECT_EQ(ozn_GenevePopulateEncapDataFromPktAttr(pkt_, &out, 0, types), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_GenevePopulateEncapDataFromPktAttr(pkt_, &out, 0, nullptr), HXK_OK);
  // Copies keep the attributes.
  hxk_Pkt* clone;
  ASSERT_EQ(hxk_PktClone(pkt_, &clone), HXK_OK);
  EXPECT_TRUE(ozn_PktIsInSpf(clone));
  hxk_PktRelease(clone);
}

}  // namespace
}  // namespace ozn::core::testing
