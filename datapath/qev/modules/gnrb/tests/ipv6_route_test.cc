// The IPv6 route table through its add and delete rules: connected /64s,
// gateways resolved through them, multipath, the refusals, link-local keys
// scoped by LIF id, and a flush that leaves the IPv4 table alone.
#include <arpa/inet.h>

#include <array>
#include <string>

#include "gnr_hxklink.h"
#include "gnr_ipv6.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

using Addr = std::array<uint8_t, kIpv6AddrLen>;
Addr A6(const char* s) {
  Addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1) << s;
  return a;
}

class Ipv6RouteTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    inst_ = Find(1);
    ASSERT_NE(GnrTablesTest::AddLif(inst_, "lif-a", "10.1.1.0", 24), nullptr);
    ASSERT_NE(GnrTablesTest::AddLif(inst_, "lif-b", "10.2.2.0", 24), nullptr);
    ASSERT_EQ(Route(kRouteOpAdd, kRtConnected | kRtInterface, "2001:db8:1::", 64, nullptr, "lif-a"), HXK_OK);
    ASSERT_EQ(Route(kRouteOpAdd, kRtConnected | kRtInterface, "2001:db8:2::", 64, nullptr, "lif-b"), HXK_OK);
  }
  HXK_ReturnStatus Route(uint32_t op, uint32_t flags, const char* prefix, uint32_t len, const char* gw = nullptr,
                         const char* lif = nullptr) {
    const Addr p = A6(prefix), g = gw ? A6(gw) : Addr{};
    GnrWriteLock(inst_->lock);
    HXK_ReturnStatus st = GnrUpdateRouteLockedv6(inst_, op, flags, p.data(), len, g.data(), lif,
                                                 lif ? static_cast<uint32_t>(strlen(lif)) : 0);
    GnrWriteUnlock(inst_->lock);
    return st;
  }
  HXK_ReturnStatus Gw(const char* prefix, uint32_t len, const char* gw) {
    return Route(kRouteOpAdd, kRtGateway, prefix, len, gw);
  }
  GnrRouteEntryv6* Lookup(const char* addr) { return GnrRouteLookupv6(inst_, A6(addr).data(), 128); }
  // The egress LIF for addr, or "" when unrouted.
  std::string Egress(const char* addr) {
    GnrRouteEntryv6* rt = Lookup(addr);
    if (rt == nullptr || GnrRouteSlotsv6(rt) == 0) return "";
    return rt->slot[0].nh->lif != nullptr ? rt->slot[0].nh->lif->name : "Null";
  }

  GnrInstance* inst_ = nullptr;
};

TEST_F(Ipv6RouteTest, ConnectedGatewayAndLongestPrefix) {
  EXPECT_EQ(Egress("2001:db8:1::77"), "lif-a");
  EXPECT_EQ(Egress("2001:db8:2::77"), "lif-b");
  EXPECT_EQ(Egress("2001:db8:3::1"), "");
  ASSERT_EQ(Gw("::", 0, "2001:db8:1::fe"), HXK_OK);
  ASSERT_EQ(Gw("2001:db8:3::", 48, "2001:db8:2::fe"), HXK_OK);
  ASSERT_EQ(Route(kRouteOpAdd, kRtBlackhole, "2001:db8:3:9::", 64), HXK_OK);
  EXPECT_EQ(Egress("2001:db8:3::1"), "lif-b") << "the gateway takes its connected route's LIF";
  EXPECT_EQ(Egress("2001:db8:3:9::1"), "Null");
  EXPECT_EQ(Egress("2001:db9::1"), "lif-a") << "the default route";
  EXPECT_EQ(inst_->routeCount6, 5u);
  // A second gateway makes the /48 multipath; deleting one keeps the other.
  ASSERT_EQ(Gw("2001:db8:3::", 48, "2001:db8:1::fd"), HXK_OK);
  GnrRouteEntryv6* rt = Lookup("2001:db8:3::1");
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(GnrRouteSlotsv6(rt), 2u);
  EXPECT_TRUE(rt->flags & kRtEcmp);
  const uint32_t gen = inst_->routeGen.load();
  ASSERT_EQ(Route(kRouteOpDelete, kRtGateway, "2001:db8:3::", 48, "2001:db8:2::fe"), HXK_OK);
  EXPECT_NE(inst_->routeGen.load(), gen) << "cached lookups must retire";
  EXPECT_EQ(Egress("2001:db8:3::1"), "lif-a");
  ASSERT_EQ(Route(kRouteOpDelete, kRtGateway, "2001:db8:3::", 48, "2001:db8:1::fd"), HXK_OK);
  EXPECT_EQ(Egress("2001:db8:3::1"), "lif-a") << "now by the default route";
  EXPECT_EQ(Lookup("2001:db8:3::1")->prefixLen, 0u);
}

TEST_F(Ipv6RouteTest, RefusalsLeaveTheTableAsItWas) {
  ASSERT_EQ(Gw("2001:db8:5::", 48, "2001:db8:1::1"), HXK_OK);
  struct Case {
    const char* what;
    HXK_ReturnStatus got, want;
  };
  const Case cases[] = {
      {"gateway ::", Gw("2001:db8:6::", 48, "::"), HXK_BAD_PARAM},
      {"gateway off every connected route", Gw("2001:db8:6::", 48, "2001:db8:9::1"), HXK_FAILURE},
      {"duplicate gateway", Gw("2001:db8:5::", 48, "2001:db8:1::1"), HXK_EADDRINUSE},
      {"interface route through no LIF", Route(kRouteOpAdd, kRtInterface, "2001:db8:6::", 48, nullptr, "nosuch"),
       HXK_NOT_FOUND},
      {"blackhole on a connected /64", Route(kRouteOpAdd, kRtBlackhole, "2001:db8:1::", 64), HXK_EADDRINUSE},
      {"prefix length 129", Gw("2001:db8:6::", 129, "2001:db8:1::1"), HXK_BAD_PARAM},
      {"absent route", Route(kRouteOpDelete, kRtGateway, "2001:db8:7::", 48, "2001:db8:1::1"), HXK_NOT_FOUND},
      {"connected route by a plain delete", Route(kRouteOpDelete, kRtInterface, "2001:db8:1::", 64), HXK_NOT_FOUND},
      {"device delete of a learned route",
       Route(kRouteOpDelete, kRtGateway | kRtStatic, "2001:db8:5::", 48, "2001:db8:1::1"), HXK_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(inst_->cpCounter[kCpRouteDup], 1u);
  EXPECT_EQ(inst_->cpCounter[kCpNhAddErr], 2u) << "the gateway off every route and the missing LIF";
  EXPECT_EQ(inst_->cpCounter[kCpRouteAddErr], 1u);
  EXPECT_EQ(inst_->cpCounter[kCpRouteNotFound], 1u);
  EXPECT_EQ(inst_->cpCounter[kCpRouteDelErr], 2u);
  EXPECT_EQ(Egress("2001:db8:5::1"), "lif-a");
  EXPECT_EQ(Egress("2001:db8:6::1"), "");
  EXPECT_EQ(Egress("2001:db8:1::1"), "lif-a");
  EXPECT_EQ(inst_->routeCount6, 3u);
  // Eight next hops at most; the route keeps its eight.
  for (int i = 2; i <= 8; ++i)
    ASSERT_EQ(Gw("2001:db8:5::", 48, ("2001:db8:1::" + std::to_string(i)).c_str()), HXK_OK) << i;
  EXPECT_EQ(Gw("2001:db8:5::", 48, "2001:db8:1::9"), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(GnrRouteSlotsv6(Lookup("2001:db8:5::1")), 8u);
}

TEST_F(Ipv6RouteTest, AFlowKeepsItsSlotAndFlowsSpreadOverAll) {
  const Addr dst = A6("2001:db8:3::1");
  std::array<int, 8> hits{};
  for (int i = 0; i < 400; ++i) {
    Addr src = A6("2001:db8:1::");
    src[14] = static_cast<uint8_t>(i >> 8);
    src[15] = static_cast<uint8_t>(i);
    const uint32_t slot = GnrIpv6EcmpIndex(src.data(), dst.data(), 8);
    ASSERT_LT(slot, 8u);
    EXPECT_EQ(GnrIpv6EcmpIndex(src.data(), dst.data(), 8), slot) << "the same flow, the same slot";
    hits[slot]++;
  }
  for (uint32_t s = 0; s < 8; ++s) EXPECT_GT(hits[s], 20) << "slot " << s;
  EXPECT_EQ(GnrIpv6EcmpIndex(dst.data(), dst.data(), 1), 0u);
}

TEST_F(Ipv6RouteTest, LinkLocalKeysCarryTheLifId) {
  struct Case {
    const char* addr;
    bool scoped;
  };
  const Case cases[] = {
      {"fe80::1", true},          {"febf::1", true},           {"fec0::1", false},
      {"ff02::1:ff00:1", true},   {"ff02::1:ff12:3456", true}, {"ff02::1", false},
      {"ff02::1:fe00:1", false},  {"ff05::1:ff00:1", false},   {"2001:db8::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GnrIpv6IsScoped(A6(c.addr).data()), c.scoped) << c.addr;

  Addr on5{}, on6{};
  GnrIpv6ScopeKey(A6("fe80::1").data(), 5, on5.data());
  GnrIpv6ScopeKey(A6("fe80::1").data(), 6, on6.data());
  EXPECT_EQ((std::array<uint8_t, 6>{on5[0], on5[1], on5[2], on5[3], on5[4], on5[5]}),
            (std::array<uint8_t, 6>{0xfe, 0x80, 5, 0, 0, 0}));
  EXPECT_NE(on5, on6);
  Addr global{};
  GnrIpv6ScopeKey(A6("2001:db8::1").data(), 5, global.data());
  EXPECT_EQ(global, A6("2001:db8::1")) << "a global address is its own key";

  // A link-local route installed scoped is found by the key of its LIF only.
  char text[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, on5.data(), text, sizeof text), nullptr);
  ASSERT_EQ(Route(kRouteOpAdd, kRtInterface | kRtLinkScoped, text, 128, nullptr, "lif-b"), HXK_OK);
  EXPECT_EQ(Egress(text), "lif-b");
  ASSERT_NE(inet_ntop(AF_INET6, on6.data(), text, sizeof text), nullptr);
  EXPECT_EQ(Egress(text), "");
  EXPECT_EQ(Egress("fe80::1"), "");
}

TEST_F(Ipv6RouteTest, ALifsRoutesGoWithIt) {
  ASSERT_EQ(Gw("2001:db8:5::", 48, "2001:db8:1::fe"), HXK_OK);
  ASSERT_EQ(Gw("2001:db8:5::", 48, "2001:db8:2::fe"), HXK_OK);
  ASSERT_EQ(Gw("2001:db8:6::", 48, "2001:db8:1::fe"), HXK_OK);
  ASSERT_EQ(Route(kRouteOpAdd, kRtBlackhole, "2001:db8:7::", 48), HXK_OK);
  inst_->fibQueryPending = 0;
  GnrWriteLock(inst_->lock);
  GnrDeleteLifAssociatedRoutesLockedv6(inst_, GnrGetLifByName("lif-a", inst_));
  GnrWriteUnlock(inst_->lock);
  EXPECT_EQ(Egress("2001:db8:5::1"), "lif-b") << "the other gateway stays";
  EXPECT_EQ(GnrRouteSlotsv6(Lookup("2001:db8:5::1")), 1u);
  EXPECT_EQ(Egress("2001:db8:6::1"), "");
  EXPECT_EQ(Egress("2001:db8:1::1"), "") << "its connected route";
  EXPECT_EQ(Egress("2001:db8:7::1"), "Null") << "a blackhole egresses through no LIF";
  EXPECT_EQ(inst_->routeCount6, 3u);
  EXPECT_EQ(inst_->fibQueryPending, 1);
}

// The channel's route messages reach the table through the instance id.
TEST_F(Ipv6RouteTest, ByInstanceIdAsTheChannelSendsThem) {
  const Addr p = A6("2001:db8:8::"), g = A6("2001:db8:2::fe");
  EXPECT_EQ(GnrUpdateRoutev6(kRouteOpAdd, kRtGateway, p.data(), 48, g.data(), 99, nullptr, 0), HXK_NOT_FOUND);
  ASSERT_EQ(GnrUpdateRoutev6(kRouteOpAdd, kRtGateway, p.data(), 48, g.data(), 1, nullptr, 0), HXK_OK);
  EXPECT_EQ(Egress("2001:db8:8::1"), "lif-b");
  ASSERT_EQ(GnrUpdateRoutev6(kRouteOpDelete, kRtGateway, p.data(), 48, nullptr, 1, nullptr, 0), HXK_OK);
  EXPECT_EQ(Egress("2001:db8:8::1"), "");
}

TEST_F(Ipv6RouteTest, FlushEmptiesOnlyTheIpv6Table) {
  ASSERT_EQ(Gw("2001:db8:5::", 48, "2001:db8:1::1"), HXK_OK);
  const uint32_t v4 = inst_->routeCount;
  GnrWriteLock(inst_->lock);
  GnrRouteTableFlushv6(inst_);
  GnrWriteUnlock(inst_->lock);
  EXPECT_EQ(inst_->routeCount6, 0u);
  EXPECT_EQ(inst_->routeCount, v4);
  EXPECT_EQ(Egress("2001:db8:1::1"), "");
  ASSERT_EQ(Route(kRouteOpAdd, kRtConnected | kRtInterface, "2001:db8:1::", 64, nullptr, "lif-a"), HXK_OK);
  EXPECT_EQ(Egress("2001:db8:1::1"), "lif-a") << "the table takes routes again";
  // The instance flush empties both tables.
  ASSERT_EQ(GnrRouteProcessFlushInstance(inst_, 0), HXK_OK);
  EXPECT_EQ(inst_->routeCount6, 0u);
}

}  // namespace
}  // namespace gnrbtest
