// Nested VLAN tags between metadata and frame, and the RARP announcement.
#include <cstring>
#include <vector>

#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_core.h"
#include "ozn_rarp.h"
#include "ozn_vlan_nested.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Untagged() {
  Bytes f(60, 0);
  for (int i = 0; i < 6; ++i) f[i] = 0x10 + i, f[6 + i] = 0x20 + i;
  f[12] = 0x08;
  f[13] = 0x06;
  for (size_t i = 14; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i);
  return f;
}

Bytes Tagged(uint8_t b0, uint8_t b1) {
  Bytes f = Untagged();
  Bytes tag = {0x81, 0x00, b0, b1};
  f.insert(f.begin() + 12, tag.begin(), tag.end());
  return f;
}

class NestedTagTest : public hxk::testing::HostFixture {
 protected:
  void TearDown() override {
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
  }
};

TEST_F(NestedTagTest, InsertInPlaceOrIntoAPrivateCopy) {
  hxk_Pkt* p = hxk::net::PacketFromBytes(Untagged());
  hxk_Pkt* out = nullptr;
  ASSERT_EQ(OZN_VLANPktInsertNestedTag(p, &out, 0x123, 5), HXK_OK);
  EXPECT_EQ(out, p);
  EXPECT_EQ(hxk::net::PacketBytes(p), Tagged(0xa1, 0x23));
  EXPECT_TRUE(OZN_VLANPktHasTag(p));

  // A shared frame: the original stays as it was, the copy carries the tag.
  hxk_Pkt* shared = hxk::net::PacketFromBytes(Untagged());
  hxk_Pkt* clone = nullptr;
  ASSERT_EQ(hxk_PktClone(shared, &clone), HXK_OK);
  ASSERT_EQ(OZN_VLANPktInsertNestedTag(clone, &out, 7, 0), HXK_OK);
  ASSERT_NE(out, clone);
  EXPECT_EQ(hxk::net::PacketBytes(out), Tagged(0x00, 0x07));
  EXPECT_EQ(hxk::net::PacketBytes(clone), Untagged());
  EXPECT_EQ(hxk::net::PacketBytes(shared), Untagged());
  for (hxk_Pkt* q : {p, shared, clone, out}) hxk_PktRelease(q);
}

TEST_F(NestedTagTest, StripPutsTheTagIntoMetadata) {
  struct Case {
    Bytes frame;
    HXK_ReturnStatus status;
    uint16_t vid;
    uint8_t prio;
  } cases[] = {
      {Tagged(0xb0, 0x0a), HXK_OK, 10, 5},  // drop-eligible bit (0x10) set: not carried over
      {Tagged(0x0f, 0xff), HXK_OK, 0xfff, 0},
      {Untagged(), HXK_NOT_FOUND, 0, 0},
      {Bytes(13, 0x81), HXK_NOT_FOUND, 0, 0},  // shorter than an Ethernet header
  };
  for (const Case& c : cases) {
    hxk_Pkt* p = hxk::net::PacketFromBytes(c.frame);
    hxk_Pkt* out = nullptr;
    EXPECT_EQ(OZN_VLANPktStripNestedTag(p, &out), c.status);
    if (c.status == HXK_OK) {
      ASSERT_EQ(out, p);
      EXPECT_EQ(hxk::net::PacketBytes(p), Untagged());
      EXPECT_EQ(hxk_PktVlanIDGet(p), c.vid);
      EXPECT_EQ(hxk_PktPriorityGet(p), c.prio);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(hxk::net::PacketBytes(p), c.frame);
    }
    hxk_PktRelease(p);
  }
  // A shared tagged frame is stripped in a copy; one mapped over 14 bytes
  // only still has its tag found.
  hxk_Pkt* shared = hxk::net::PacketFromBytes(Tagged(0x20, 0x05), 14);
  hxk_Pkt* clone = nullptr;
  ASSERT_EQ(hxk_PktClone(shared, &clone), HXK_OK);
  hxk_Pkt* out = nullptr;
  ASSERT_EQ(OZN_VLANPktStripNestedTag(clone, &out), HXK_OK);
  ASSERT_NE(out, clone);
  EXPECT_EQ(hxk::net::PacketBytes(out), Untagged());
  EXPECT_EQ(hxk_PktVlanIDGet(out), 5);
  EXPECT_EQ(hxk_PktPriorityGet(out), 1);
  EXPECT_EQ(hxk::net::PacketBytes(clone), Tagged(0x20, 0x05));
  for (hxk_Pkt* q : {shared, clone, out}) hxk_PktRelease(q);
}

class RarpTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("oznt-core");
  }
};

TEST_F(RarpTest, FrameIsFullyDefinedAndMarkedAsTheSwitchsOwn) {
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xaa, 0xbb, 0xcc};
  Bytes expect(60, 0);
  Bytes head = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x50, 0x56, 0xaa, 0xbb, 0xcc, 0x80, 0x35,
                0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x03, 0x00, 0x50, 0x56, 0xaa, 0xbb, 0xcc};
  std::copy(head.begin(), head.end(), expect.begin());
  std::copy(mac, mac + 6, expect.begin() + 32);
  uint8_t frame[OZN_RARP_FRAME_LEN];
  std::memset(frame, 0xee, sizeof frame);
  EXPECT_EQ(OZNARP_FillRARPPkt(frame, mac), 0);
  EXPECT_EQ(Bytes(frame, frame + 60), expect);

  hxk_Pkt* p = nullptr;
  ASSERT_EQ(OZNARP_CreateRARPPkt(mac, &p), HXK_OK);
  EXPECT_EQ(hxk::net::PacketBytes(p), expect);
  EXPECT_EQ(ozn_PktFlagGet(p) & OZN_PKT_FLAG_RARP, OZN_PKT_FLAG_RARP);
  hxk_PktRelease(p);
}

TEST_F(RarpTest, SendPutsTheFrameIntoThePortsInput) {
  std::vector<std::pair<hxk_PortID, Bytes>> seen;
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("ps0", [&](hxk_PortID src, hxk_PktList* l) {
    for (hxk_Pkt* p = hxk_PktListGetFirstPkt(l); p; p = hxk_PktListGetFirstPkt(l)) {
      seen.emplace_back(src, hxk::net::PacketBytes(hxk_PktListPopFirstPkt(l)));
      hxk_PktRelease(p);
    }
  });
  hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, {"vm1", false, nullptr});
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  ASSERT_EQ(OZNARP_SendRARP(port, mac), HXK_OK);
  hxk::net::Switch::Get().DrainDeferredInput();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, port);
  EXPECT_EQ(Bytes(seen[0].second.begin() + 6, seen[0].second.begin() + 12), Bytes(mac, mac + 6));
  EXPECT_EQ(OZNARP_SendRARP(0x7ffffff0, mac), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Unable to add pktlist to port Input Chainfor port :0x7ffffff0"), 1u);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

}  // namespace
