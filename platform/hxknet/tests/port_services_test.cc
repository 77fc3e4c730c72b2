// What the overlay modules ask of ports and the host: queue features,
// unicast addresses and their announcement, resource-pool tags, the VXLAN
// port, the walk over portsets, and two packet calls.
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hxk/port_services.h"
#include "hxk/port_services_host.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

class PortServicesTest : public PacketTest {
 protected:
  // The scope opens after the base set-up and closes after the base tear-down, so host_ is still
  // current while PacketTest cleans up.
  void SetUp() override {
    PacketTest::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host_);
  }
  void TearDown() override {
    PacketTest::TearDown();
    scope_.reset();
  }
  hxk::Host host_;
  // Declared after host_, so it is destroyed first and cannot outlive the host it refers to.
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(PortServicesTest, PortFactsOfKnownPortsOnly) {
  hxk_Portset* ps = Switch::Get().CreatePortset(PortsetOptions{"ps-svc"});
  PortOptions o{"vm1", false, nullptr};
  o.mac = {0x02, 0, 0, 0, 0, 0x07};
  hxk_PortID p = Switch::Get().ConnectPort(ps, o);
  uint32_t f = 99;
  ASSERT_EQ(hxk_PortGetQueueFeatures(p, &f), HXK_OK);
  EXPECT_EQ(f, 0u);
  ASSERT_EQ(hxk_PortRequestQueueFeature(p, HXK_PORT_QUEUE_FEAT_LRO | HXK_PORT_QUEUE_FEAT_RSS), HXK_OK);
  ASSERT_EQ(hxk_PortGetQueueFeatures(p, &f), HXK_OK);
  EXPECT_EQ(f, HXK_PORT_QUEUE_FEAT_LRO | HXK_PORT_QUEUE_FEAT_RSS);
  // Clearing takes no mask: it drops LRO and RSS together.
  ASSERT_EQ(hxk_PortClearQueueFeature(p), HXK_OK);
  ASSERT_EQ(hxk_PortGetQueueFeatures(p, &f), HXK_OK);
  EXPECT_EQ(f, 0u);

  uint8_t mac[6] = {};
  ASSERT_EQ(hxk_PortGetUnicastAddr(p, mac), HXK_OK);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x07}));
  ASSERT_EQ(hxk_PortAdvertiseUnicastAddr(p), HXK_OK);
  ASSERT_EQ(hxk_PortAdvertiseUnicastAddr(p), HXK_OK);
  // Announcements are counted one by one; repeating an unchanged address is not merged into the
  // first.
  EXPECT_EQ(UnicastAdvertisements(p), 2u);

  Switch::Get().DisconnectPort(p);
  EXPECT_EQ(hxk_PortGetQueueFeatures(p, &f), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortRequestQueueFeature(p, 1), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortAdvertiseUnicastAddr(p), HXK_NOT_FOUND);
  // The port is already gone, yet a null result pointer gives HXK_BAD_PARAM, so the argument is
  // checked before the port is looked up.
  EXPECT_EQ(hxk_PortGetQueueFeatures(p, nullptr), HXK_BAD_PARAM);
}

TEST_F(PortServicesTest, ResourcePoolTagsCountTheirHolders) {
  uint16_t tag = AddResPool("netsched.pools.persist.vm");
  ASSERT_NE(tag, HXK_RESPOOL_TAG_NONE);
  // Adding a name that exists returns its tag again and takes no reference, as the count of 2
  // below shows.
  EXPECT_EQ(AddResPool("netsched.pools.persist.vm"), tag);
  // Each lookup by name takes one reference, which hxk_PortsetPutResPoolTag gives back.
  EXPECT_EQ(hxk_PortsetGetResPoolTag("netsched.pools.persist.vm"), tag);
  EXPECT_EQ(hxk_PortsetGetResPoolTag("netsched.pools.persist.vm"), tag);
  EXPECT_EQ(ResPoolRefs("netsched.pools.persist.vm"), 2);
  hxk_PortsetPutResPoolTag(tag);
  hxk_PortsetPutResPoolTag(tag);
  hxk_PortsetPutResPoolTag(tag);  // one too many: stays at none held
  EXPECT_EQ(ResPoolRefs("netsched.pools.persist.vm"), 0);
  EXPECT_EQ(hxk_PortsetGetResPoolTag("no.such.pool"), HXK_RESPOOL_TAG_NONE);
  // -1 means no such pool, which differs from 0, a pool nobody holds.
  EXPECT_EQ(ResPoolRefs("no.such.pool"), -1);
}

TEST_F(PortServicesTest, VxlanPortIsTheHostsOwn) {
  // Ports are passed in network byte order, hence htons on both sides of the comparison.
  EXPECT_EQ(hxk_VXLANConfiguredPortGetPrimary(), htons(4789));
  EXPECT_TRUE(hxk_VXLANConfiguredPortIsVXLAN(htons(4789)));
  EXPECT_EQ(hxk_VXLANConfiguredPortSetPrimary(0), HXK_BAD_PARAM);
  // Setting the primary port replaces the old one rather than adding to it, so 4789 no longer
  // counts as VXLAN on this host.
  ASSERT_EQ(hxk_VXLANConfiguredPortSetPrimary(htons(8472)), HXK_OK);
  EXPECT_TRUE(hxk_VXLANConfiguredPortIsVXLAN(htons(8472)));
  EXPECT_FALSE(hxk_VXLANConfiguredPortIsVXLAN(htons(4789)));
  EXPECT_FALSE(hxk_VXLANConfiguredPortIsVXLAN(0));
  // Another host keeps the standard port.
  hxk::Host other;
  // This inner scope makes the new host current for the last check and ends before the fixture's
  // own scope does.
  hxk::Host::Scope scope(other);
  EXPECT_EQ(hxk_VXLANConfiguredPortGetPrimary(), htons(4789));
}

TEST_F(PortServicesTest, WalkOverPortsetsStopsAtTheFirstRefusal) {
  for (const char* n : {"ps-a", "ps-b", "ps-c"}) Switch::Get().CreatePortset(PortsetOptions{n});
  struct Walk {
    std::vector<std::string> seen;
    std::string stopAt;
  } w;
  // stopAt is empty in the first walk and matches no portset name, so that walk runs to the end.
  auto cb = [](hxk_Portset* ps, void* data) -> HXK_ReturnStatus {
    auto* walk = static_cast<Walk*>(data);
    walk->seen.push_back(hxk_PortsetName(ps));
    return walk->seen.back() == walk->stopAt ? HXK_BUSY : HXK_OK;
  };
  EXPECT_EQ(hxk_PortsetForAllPortsets(1, cb, &w), HXK_OK);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"ps-a", "ps-b", "ps-c"}));
  w = {{}, "ps-b"};
  EXPECT_EQ(hxk_PortsetForAllPortsets(0, cb, &w), HXK_BUSY);
  // The portset that refused is in the list, because its name is recorded before the status is
  // chosen.
  EXPECT_EQ(w.seen, (std::vector<std::string>{"ps-a", "ps-b"}));
  EXPECT_EQ(hxk_PortsetForAllPortsets(0, nullptr, nullptr), HXK_BAD_PARAM);
}

TEST_F(PortServicesTest, PaddingAddsZerosAndTheCheckFlagTravelsWithCopies) {
  std::vector<uint8_t> frame(40, 0xab);
  // The same 40-byte frame is built with two segment arguments, so padding and the flag are
  // checked for both.
  for (uint32_t segment : {0u, 16u}) {
    SCOPED_TRACE(segment);
    hxk_Pkt* p = PacketFromBytes(frame, segment, HXK_PKT_DEFAULT_HEADROOM, segment);
    ASSERT_EQ(hxk_PktPadFrame(p, 60), HXK_OK);
    // 40 bytes of 0xab followed by 20 zeros; starting from a zeroed buffer means leftover memory
    // in the padding would be noticed.
    std::vector<uint8_t> want(60, 0);
    std::copy(frame.begin(), frame.end(), want.begin());
    EXPECT_EQ(PacketBytes(p), want);
    ASSERT_EQ(hxk_PktPadFrame(p, 50), HXK_OK);  // long enough already
    // The length is a minimum: asking for 50 does not cut the 60 bytes down.
    EXPECT_EQ(PacketBytes(p).size(), 60u);
    EXPECT_FALSE(hxk_PktGetEncapCsumVfd(p));
    hxk_PktSetEncapCsumVfd(p);
    hxk_Pkt* copy = nullptr;
    ASSERT_EQ(hxk_PktCopy(p, &copy), HXK_OK);
    EXPECT_TRUE(hxk_PktGetEncapCsumVfd(copy));
    // The copy is a packet of its own and needs its own release besides that of p.
    hxk_PktRelease(copy);
    hxk_PktRelease(p);
  }
}

}  // namespace
}  // namespace hxk::net::testing
