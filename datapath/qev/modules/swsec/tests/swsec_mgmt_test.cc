// The management interface as a tool reaches it: over the interface's
// socket, with the signature built here from the record sizes, never from
// the module's own table.
#include <cstdlib>

#include "common/testing/wait.h"
#include "hxkuser/hxkmgmt.h"
#include "platform/hxkdev/local.h"
#include "swsec_fixture.h"
#include "swsec_v6_frames.h"

namespace ozn::swsec::testing {
namespace {

class SwSecMgmtTest : public SwSecTest {
 protected:
  void SetUp() override {
    SwSecTest::SetUp();
    setenv("HXK_ROOT", root().c_str(), 1);
    saved_ = hxk::dev::GetLocalMgmtOpener();
    hxk::dev::SetLocalMgmtOpener(nullptr);
    const uint32_t sizes[9][3] = {{16, 112, 335924}, {17, 112, 3407}, {18, 148, 4}, {19, 1793, 2372},
                                  {20, 112, 614412}, {21, 112, 4808}, {22, 112, 965}, {23, 112, 335924},
                                  {24, 1, 4}};
    for (int i = 0; i < 9; ++i) {
      table_[i] = {};
      table_[i].location = HXK_MGMT_LOCATION_KERNEL;
      table_[i].synchronous = 1;
      table_[i].numParams = 2;
      table_[i].paramTypes[0] = HXK_MGMT_PARAM_IN;
      table_[i].paramTypes[1] = HXK_MGMT_PARAM_OUT;
      table_[i].paramSizes[0] = sizes[i][1];
      table_[i].paramSizes[1] = sizes[i][2];
      table_[i].callbackId = sizes[i][0];
    }
    sig_.version = 0x01000000;
    std::snprintf(sig_.name, sizeof sig_.name, "SwitchSecurity.15945993");
    std::snprintf(sig_.vendor, sizeof sig_.vendor, "Talvor Inc.");
    sig_.numCallbacks = 9;
    sig_.callbacks = table_;
    ASSERT_EQ(hxk_MgmtUserInit(&sig_, 0, &user_), HXK_OK);
  }
  void TearDown() override {
    if (user_) hxk_MgmtUserDestroy(user_);
    hxk::dev::SetLocalMgmtOpener(saved_);
    unsetenv("HXK_ROOT");
    SwSecTest::TearDown();
  }

  Bytes PortKey(const std::string& zv, const std::string& gns = "gns-sw") {
    Bytes k(112, 0);
    std::memcpy(k.data(), gns.data(), gns.size());
    std::memcpy(k.data() + 48, zv.data(), zv.size());
    return k;
  }
  Bytes Call(uint64_t id, Bytes in, size_t outLen) {
    Bytes out(outLen, 0xee);
    EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(user_, 0, id, 2, in.data(), out.data()), HXK_OK);
    return out;
  }
  static uint32_t U32(const Bytes& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  }
  static std::string Str(const Bytes& b, size_t off) { return reinterpret_cast<const char*>(b.data() + off); }

  hxk_MgmtCallbackInfo table_[9];
  hxk_MgmtApiSignature sig_{};
  hxk_MgmtUserHandle user_ = nullptr;
  hxk::dev::LocalMgmtOpener saved_ = nullptr;
};

TEST_F(SwSecMgmtTest, BindingsConfigurationAndDeletion) {
  // Before a filter: the port is found, the filter is not; an unknown port
  // gives the lookup's status.
  EXPECT_EQ(U32(Call(16, PortKey("zv-1"), 335924), 335920), uint32_t(HXK_NOT_FOUND));
  Bytes unknown = Call(17, PortKey("zv-nope"), 3407);
  EXPECT_NE(U32(unknown, 3403), 0u);

  Enable();
  Discover(true, true);
  SecurityValue v;
  v.features = SEC_PORT_SPOOFGUARD | SEC_TX_BCAST_LIMIT;
  v.txBcast = 100;
  v.portList = {Entry(SWSEC_ENTRY_IPV4 | SWSEC_ENTRY_MAC, 0, VmMac(1), {10, 0, 0, 0}, 24)};
  ASSERT_EQ(Set(kSecurity, v.Build()), HXK_OK);
  Send({Arp(1, VmMac(1), VmMac(1), {10, 0, 0, 5}, {10, 0, 0, 9}), Arp(1, VmMac(1), VmMac(1), {10, 0, 0, 6}, {10, 0, 0, 9})});
  Send({hxk::testing::UdpFrame(Ip4Header{VmMac(1), {0x02, 0, 0, 0, 0x99, 1}, -1, {10, 0, 1, 5}, {10, 0, 0, 9}}, 1, 2,
                               Bytes(8, 0))});  // dropped: outside the /24

  Bytes list = Call(16, PortKey("zv-1"), 335924);
  EXPECT_EQ(U32(list, 335920), 0u);
  ASSERT_EQ(U32(list, 335916), 2u);
  EXPECT_EQ(Str(list, 4), "02:00:00:00:10:01");
  EXPECT_EQ(Str(list, 104), "10.0.0.5");
  EXPECT_EQ(Str(list, 204), "ARP Snooping");
  EXPECT_EQ(Str(list, 304), "600");
  EXPECT_EQ(Str(list, 404), "N/A");
  EXPECT_EQ(Str(list, 804 + 104), "10.0.0.6");

  Bytes cfg = Call(17, PortKey("zv-1"), 3407);
  EXPECT_EQ(U32(cfg, 3403), 0u);
  EXPECT_EQ(Str(cfg, 3), "DHCP snooping,ARP snooping,Port Spoof guard,");
  EXPECT_EQ(Str(cfg, 503), "TX Bcast rate limit = 100");
  EXPECT_EQ(Str(cfg, 1003), "1");
  EXPECT_EQ(Str(cfg, 1203), "2");
  EXPECT_EQ(Str(cfg, 2203), "600");

  Bytes wl = Call(20, PortKey("zv-1"), 614412);
  EXPECT_EQ(U32(wl, 307200), 0u);
  ASSERT_EQ(U32(wl, 614404), 1u);
  EXPECT_EQ(Str(wl, 307204 + 100), "02:00:00:00:10:01");
  EXPECT_EQ(Str(wl, 307204 + 200), "10.0.0.0/24");

  // Counters of a batch: the second key has no filter.
  Bytes batch(1793, 0);
  Bytes k1 = PortKey("zv-1"), k2 = PortKey("zv-nope");
  std::copy(k1.begin(), k1.end(), batch.begin());
  std::copy(k2.begin(), k2.end(), batch.begin() + 112);
  std::copy(k1.begin(), k1.end(), batch.begin() + 224);
  batch[1792] = 3;
  Bytes stats = Call(19, batch, 2372);
  EXPECT_EQ(U32(stats, 2368), 0u);
  uint64_t sgV4 = 0;
  std::memcpy(&sgV4, stats.data() + 8 * SWSEC_STAT_SG_IPV4, 8);
  EXPECT_EQ(sgV4, 1u);
  EXPECT_EQ(U32(stats, 144), 0u);
  EXPECT_NE(U32(stats, 148 + 144), 0u);
  EXPECT_EQ(U32(stats, 296 + 144), 0u);
  batch[1792] = 17;
  EXPECT_EQ(U32(Call(19, batch, 2372), 2368), uint32_t(HXK_BAD_PARAM));

  // The BPDU list: disabled, then 30 addresses after one exception.
  EXPECT_EQ(U32(Call(22, PortKey("zv-1"), 965), 961), uint32_t(HXK_IS_DISABLED));
  SecurityValue b;
  b.features = SEC_BPDU_FILTER;
  b.bpdu = {{0x01, 0x80, 0xc2, 0, 0, 0}};
  ASSERT_EQ(Set(kSecurity, b.Build()), HXK_OK);
  Bytes macs = Call(22, PortKey("zv-1"), 965);
  EXPECT_EQ(macs[960], 30);
  EXPECT_EQ(Str(macs, 0), "01:80:c2:00:00:01");

  // Delete one binding by key, then by method.
  Bytes del(148, 0);
  std::copy(k1.begin(), k1.end(), del.begin());
  uint32_t type = 2;
  std::memcpy(del.data() + 112, &type, 4);
  Mac m = VmMac(1);
  std::memcpy(del.data() + 116 + 2, m.data(), 6);
  const uint8_t ip[4] = {10, 0, 0, 5};
  std::memcpy(del.data() + 116 + 9, ip, 4);
  EXPECT_EQ(U32(Call(18, del, 4), 0), 0u);
  EXPECT_EQ(Bindings().size(), 1u);
  type = 3;
  std::memcpy(del.data() + 112, &type, 4);
  uint32_t snoop = 2;
  std::memcpy(del.data() + 116, &snoop, 4);
  Call(18, del, 4);
  EXPECT_TRUE(Bindings().empty());

  // Delete-on-expiry off: an expired ARP binding stays, stale.
  EXPECT_EQ(U32(Call(24, Bytes{0}, 4), 0), 0u);
  Send({Arp(1, VmMac(1), VmMac(1), {10, 0, 0, 7}, {10, 0, 0, 9})});
  EXPECT_TRUE(AdvanceUntil(std::chrono::seconds(601),
                           [&] { return Str(Call(17, PortKey("zv-1"), 3407), 1503) == "1"; }));
  EXPECT_EQ(Bindings(1).size(), 1u);
  Call(24, Bytes{1}, 4);
}

// IPv6 bindings as tools read them, their counters, a delete by key, and
// stale ND bindings making room once delete-on-expiry is off.
TEST_F(SwSecMgmtTest, Ipv6BindingsCountersAndStaleEviction) {
  Enable();
  Bytes v6 = {1, 1, 10};
  v6.resize(14, 0);
  ASSERT_EQ(Set(kDiscoveryV6, v6), HXK_OK);
  SecurityValue sec;
  sec.features = SEC_RA_GUARD;
  ASSERT_EQ(Set(kSecurity, sec.Build()), HXK_OK);
  Send({Icmp6(VmMac(1), kAddr2, kAllNodes, 135, NdBody(kAllNodes, LlOpt(1, kOptMac)))});
  Send({ClientMsg(Msg(3, 0x20, Cat({kClientId, kServerId, IaNa(7)})))});
  Deliver({ServerMsg(Msg(7, 0x20, Cat({kClientId, kServerId, IaNa(0xab, IaAddr(kAddr, 1800, 3600)), IaNa(7, IaAddr(kAddr, 1800, 3600))})))});
  EXPECT_EQ(Send({Icmp6(VmMac(1), kLinkLocal, kAllNodes, 134, Bytes(12, 0))}), 0u);

  Bytes list = Call(23, PortKey("zv-1"), 335924);
  EXPECT_EQ(U32(list, 335920), 0u);
  ASSERT_EQ(U32(list, 335916), 2u);
  const size_t e0 = 308736, e1 = e0 + 906;
  // Aging order: the ND binding ends first.
  EXPECT_EQ(Str(list, e0 + 4), "02:00:00:00:77:07");
  EXPECT_EQ(Str(list, e0 + 104), "2001:db8:0:0:0:0:0:51");
  EXPECT_EQ(Str(list, e0 + 204), "ND Snooping");
  EXPECT_EQ(Str(list, e0 + 304), "600");
  EXPECT_EQ(Str(list, e0 + 404), "N/A");
  EXPECT_EQ(Str(list, e1 + 104), "2001:db8:0:0:0:0:0:50");
  EXPECT_EQ(Str(list, e1 + 204), "DHCPv6 Snooping");
  EXPECT_EQ(Str(list, e1 + 404), "7") << "the IAID the request asked for";
  EXPECT_EQ(Str(list, e1 + 504), "fe80:0:0:0:0:0:0:1");
  EXPECT_EQ(Str(list, e1 + 604), "3600");
  EXPECT_EQ(Str(list, e1 + 704), "1800");
  uint16_t duidLen = 0;
  std::memcpy(&duidLen, list.data() + e1 + 804, 2);
  EXPECT_EQ(duidLen, kDuid.size());
  EXPECT_EQ(Str(list, e1 + 806), "000100012a2b2c2d020000001001");

  Bytes cfg = Call(17, PortKey("zv-1"), 3407);
  EXPECT_EQ(Str(cfg, 3), "ND snooping,DHCPv6 snooping,RA Guard");
  for (auto [off, want] : {std::pair<size_t, const char*>{2403, "15"}, {2503, "1"}, {2603, "0"}, {2803, "1"},
                           {3003, "0"}, {3103, "0"}, {3203, "14"}, {3303, "600"}})
    EXPECT_EQ(Str(cfg, off), want) << off;
  Bytes batch(1793, 0);
  Bytes k1 = PortKey("zv-1");
  std::copy(k1.begin(), k1.end(), batch.begin());
  batch[1792] = 1;
  Bytes stats = Call(19, batch, 2372);
  uint64_t ra = 0;
  std::memcpy(&ra, stats.data() + 8 * SWSEC_STAT_RA_GUARD, 8);
  EXPECT_EQ(ra, 1u);

  // The DHCPv6 binding by its key.
  Bytes del(148, 0);
  std::copy(k1.begin(), k1.end(), del.begin());
  uint32_t type = 2;
  std::memcpy(del.data() + 112, &type, 4);
  Mac m = VmMac(1);
  std::memcpy(del.data() + 116 + 2, m.data(), 6);
  del[116 + 8] = 1;
  std::memcpy(del.data() + 116 + 9, kAddr.data(), 16);
  EXPECT_EQ(U32(Call(18, del, 4), 0), 0u);
  EXPECT_EQ(U32(Call(23, PortKey("zv-1"), 335924), 335916), 1u);

  // Delete-on-expiry off: expired ND bindings stay stale, and at the limit
  // a new one takes the place of the oldest stale one.
  EXPECT_EQ(U32(Call(24, Bytes{0}, 4), 0), 0u);
  for (int i = 0; i < 14; ++i) {
    Ip6 a = kAddr;
    a[15] = uint8_t(i);
    Send({Icmp6(VmMac(1), a, kAllNodes, 135, NdBody(kAllNodes))});
  }
  EXPECT_TRUE(AdvanceUntil(std::chrono::seconds(600),
                           [&] { return Str(Call(17, PortKey("zv-1"), 3407), 2603) == "15"; }));
  Send({Icmp6(VmMac(1), kLinkLocal, kAllNodes, 135, NdBody(kAllNodes))});
  cfg = Call(17, PortKey("zv-1"), 3407);
  EXPECT_EQ(Str(cfg, 2503), "15");
  EXPECT_EQ(Str(cfg, 2603), "14");
  bool oldestGone = true;
  for (auto& e : Bindings(1))
    if (std::memcmp(e.addr, kAddr2.data(), 16) == 0) oldestGone = false;
  EXPECT_TRUE(oldestGone) << "the first stale binding made room";
  Call(24, Bytes{1}, 4);
}

}  // namespace
}  // namespace ozn::swsec::testing
