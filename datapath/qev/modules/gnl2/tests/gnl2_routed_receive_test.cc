// Routed multicast on receive: an edge's routed group replicated over its
// outer group, and the receivers read as VTEP records.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

// ---- routed multicast on receive ----
// A second domain with an outer group range, network 5001 attached to it in
// unicast mode; VTEP 10.9.0.3 (our segment) and 10.8.0.5 (segment 10.8.0.0)
// receive 239.1.1.1.
class Gnl2RoutedReceiveTest : public TunnelLab {
 protected:
  void SetUp() override {
    Build(Lab().Uplink().GeneveVtep().McastRouting());
    if (ns_ == nullptr || HasFatalFailure()) return;
    OZN_MRoutingDomainCreateRecord r{};
    std::memset(r.uuid, 0x6e, 16);
    std::memcpy(ranged_, r.uuid, 16);
    r.outerBase = inet_addr("239.100.0.0");
    r.outerMask = inet_addr("255.255.0.0");
    ASSERT_EQ(CoreExport<HXK_ReturnStatus (*)(const OZN_MRoutingDomainCreateRecord*, OZN_MRoutingDomain**)>(
                  "OZN_CreateMRoutingDomain")(&r, &rangedDomain_),
              HXK_OK);
    CoreExport<void (*)(OZN_MRoutingDomain*, uint64_t)>("OZN_MRoutingDomainSetRcvrExpireTimeMS")(rangedDomain_,
                                                                                                60000);
    CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(rangedDomain_,
                                                                                                      5001);
    ASSERT_EQ(Routing(true, 0x6e).first, HXK_OK);
    ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 1), HXK_OK);
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a080005 0000000a 0a080000 020000000b05 02")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.8.0.5 added"));
    for (uint32_t label : {8u, 10u})
      Input(uplink_, Geneve(IgmpFrame(kRemoteVmMac, kGroup, Igmp(0x16, kGroup)), LabelOption(label)));
    Take(vm1_);
    Take(uplink_);
  }
  void TearDown() override {
    if (rangedDomain_ != nullptr) {
      Routing(false);
      if (vm1_) hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip");
      CoreExport<HXK_ReturnStatus (*)(const uint8_t*)>("OZN_DestroyMRoutingDomain")(ranged_);
      host().advance(std::chrono::milliseconds(250));
    }
    TunnelLab::TearDown();
  }
  // A VM's UDP frame to `group`, from 10.0.0.2.
  static Bytes ToGroup(hxk::testing::Ip4 group) {
    const Mac dst = {0x01, 0x00, 0x5e, uint8_t(group[1] & 0x7f), group[2], group[3]};
    Ip4Header h{kRemoteVmMac, dst, -1, {10, 0, 0, 2}, group};
    return hxk::testing::UdpFrame(h, 7000, 7001, Bytes(40, 0x33));
  }
  uint32_t Outer(hxk::testing::Ip4 group) {
    uint32_t g;
    std::memcpy(&g, group.data(), 4);
    return CoreExport<uint32_t (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_GetMRoutingDomainOuterMcastGroup")(
        rangedDomain_, g);
  }

  static constexpr hxk::testing::Ip4 kGroup = {239, 1, 1, 1};
  OZN_MRoutingDomain* rangedDomain_ = nullptr;
  uint8_t ranged_[16];
};

TEST_F(Gnl2RoutedReceiveTest, AnEdgesRoutedGroupGoesOverItsOuterGroupIntoOurSegment) {
  const Bytes frame = ToGroup(kGroup);
  // Neither the replicate nor the edge-offload request: only delivered.
  Input(uplink_, Geneve(frame, LabelOption(8)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  // The edge asks us to replicate for it: one copy into our segment over
  // the outer group the domain maps the group to, the requests cleared.
  const uint32_t outer = Outer(kGroup);
  const uint8_t* o = reinterpret_cast<const uint8_t*>(&outer);
  ASSERT_EQ(o[0], 239);
  ASSERT_EQ(o[1], 100);
  Input(uplink_, Geneve(frame, LabelOption(8, 0x40)));
  EXPECT_EQ(Take(vm1_).size(), 1u) << "still delivered here";
  std::vector<Bytes> out = Take(uplink_);
  ASSERT_EQ(out.size(), 1u);
  const Bytes c = out[0];
  ASSERT_EQ(c.size(), frame.size() + 58);
  EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 12)),
            ToHex(Bytes{0x01, 0x00, 0x5e, uint8_t(o[1] & 0x7f), o[2], o[3], 0x02, 0, 0, 0, 0x0a, 0x01}));
  EXPECT_EQ(c[22], 1) << "TTL";
  EXPECT_EQ(Bytes(c.begin() + 26, c.begin() + 30), (Bytes{10, 9, 0, 1}));
  EXPECT_EQ(Bytes(c.begin() + 30, c.begin() + 34), Bytes(o, o + 4));
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(c.data() + 14, 20)), 0) << "outer IPv4 checksum";
  EXPECT_EQ(c[54] & 0x50, 0) << "replicate and edge-offload requests cleared";
  EXPECT_EQ(Bytes(c.begin() + 58, c.end()), frame);
  // The remote segment's MTEP is reached by the gateway, whose MAC is not
  // known here: that copy fails alone.
  EXPECT_EQ(LogCount("Edge offload replication requested"), 1u);
  EXPECT_EQ(LogCount("Failed to do edge offload replication to pkt"), 1u);
  // With the gateway known the MTEP 10.8.0.5 gets its copy too, made from
  // the segment's copy, asking it to replicate into its own segment.
  ASSERT_TRUE(ns_->Ip({"neigh", "replace", "10.9.0.254", "lladdr", "02:00:00:00:0f:fe", "dev", "vmk0", "nud",
                       "permanent"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.9.0.254", "dev", "vmk0"}));
  ASSERT_TRUE(WaitLog("Gateway MAC changed [02:00:00:00:0f:fe]"));
  Input(uplink_, Geneve(frame, LabelOption(8, 0x40)));
  Take(vm1_);
  out = Take(uplink_);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], c) << "the segment's copy as before";
  const Bytes& m = out[1];
  EXPECT_EQ(ToHex(Bytes(m.begin(), m.begin() + 6)), "020000000ffe") << "to the gateway";
  EXPECT_EQ(m[22], 64);
  EXPECT_EQ(Bytes(m.begin() + 26, m.begin() + 34), (Bytes{10, 9, 0, 1, 10, 8, 0, 5}));
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(m.data() + 14, 20)), 0);
  EXPECT_EQ(m[54] & 0x50, 0x10) << "replicate request set, edge request cleared";
  EXPECT_EQ(Bytes(m.begin() + 58, m.end()), frame);
  EXPECT_EQ(LogCount("Failed to do edge offload replication to pkt"), 1u);
  // A group nobody receives: no copy.
  Input(uplink_, Geneve(ToGroup({239, 1, 1, 9}), LabelOption(8, 0x40)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  // IGMP and the link-local block are not routed: without the replicate
  // request nothing is copied.
  Input(uplink_, Geneve(ToGroup({224, 0, 0, 9}), LabelOption(8, 0x40)));
  EXPECT_TRUE(Take(uplink_).empty());
}

TEST_F(Gnl2RoutedReceiveTest, ADomainWithoutOuterGroupsAllocatesNone) {
  // The fixture's first domain maps no outer groups.
  ASSERT_EQ(Routing(true).first, HXK_OK);
  Input(uplink_, Geneve(ToGroup(kGroup), LabelOption(8, 0x50)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_EQ(LogCount("Multicast group not allocated"), 1u);
}

// The core reads a group's remote receivers as the device's VTEP records.
TEST_F(Gnl2RoutedReceiveTest, TheCoreReadsAGroupsReceiversAsVtepRecords) {
  auto get = CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t, void*)>("OZN_MRoutingDomainGetRemoteRcvrs");
  struct Query {
    uint32_t reserved;
    int32_t status;
    uint8_t* out;
    uint32_t size;
    uint32_t produced;
  };
  uint32_t g;
  std::memcpy(&g, kGroup.data(), 4);
  Bytes buf(79876, 0xee);
  Query q{0, 0, buf.data(), uint32_t(buf.size()), 0};
  ASSERT_EQ(get(rangedDomain_, g, &q), HXK_OK);
  ASSERT_EQ(q.produced, 4u + 2 * 39);
  // label, IPv4, segment, MTEP flag, MAC, BFD up count (our one endpoint,
  // without BFD); then the seconds to expiry (of 60) and since the
  // refresh, read apart.
  struct Row {
    const char* vtep;
    std::string head;
  } rows[] = {
      {"10.9.0.3", "08000000 0a090003 0a090000 00 020000000b02 01000000"},
      {"10.8.0.5", "0a000000 0a080005 0a080000 01 020000000b05 01000000"},
  };
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    const uint8_t* r = buf.data() + 4 + 39 * i;
    got.push_back(ToHex(Bytes(r, r + 23)));
    uint64_t expire, since;
    std::memcpy(&expire, r + 23, 8);
    std::memcpy(&since, r + 31, 8);
    EXPECT_TRUE(expire >= 59 && expire <= 60) << expire;
    EXPECT_EQ(since, 0u);
  }
  uint32_t count;
  std::memcpy(&count, buf.data(), 4);
  EXPECT_EQ(count, 2u);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const Row& r : rows) want.push_back(ToHex(Hex(r.head)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A buffer short of 2048 records is refused; the status is the caller's.
  q = {0, 0, buf.data(), 79875, 0};
  EXPECT_EQ(get(rangedDomain_, g, &q), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(q.status, int32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(LogCount("dataOut length [79875] too small"), 1u);
  q = {0, 7, buf.data(), uint32_t(buf.size()), 0};
  EXPECT_EQ(uint32_t(get(rangedDomain_, g, &q)), 7u);
}

}  // namespace
}  // namespace gnl2test
