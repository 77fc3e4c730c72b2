// The IPv4 route table through its add and delete rules: next hops shared
// by gateway and multipath, the refusals with their texts, longest-prefix
// lookup, soft flush, and a LIF's routes going with it.
#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gnr_dev.h"
#include "gnr_lpm.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

uint32_t Ip(const char* s) { return inet_addr(s); }
uint32_t Mask(uint32_t len) { return GnrLenToMask(len); }

class RouteTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    inst_ = Find(1);
    AddLif("lif-a", "10.1.1.0", 24);
    AddLif("lif-b", "10.2.2.0", 24);
  }
  void AddLif(const std::string& name, const char* subnet, uint32_t len) {
    ASSERT_NE(GnrTablesTest::AddLif(inst_, name, subnet, len), nullptr);
  }
  // One add or delete; the error text, if any, lands in err_.
  HXK_ReturnStatus Route(uint32_t op, uint32_t flags, const char* prefix, uint32_t len, const char* gw = nullptr,
                         const char* lif = nullptr) {
    err_[0] = '\0';
    errLen_ = 0;
    return GnrUpdateRoute(op, flags, Ip(prefix), Mask(len), gw ? Ip(gw) : 0, 1, lif,
                          lif ? static_cast<uint32_t>(strlen(lif)) : 0, err_, &errLen_);
  }
  HXK_ReturnStatus Gw(const char* prefix, uint32_t len, const char* gw, uint32_t extra = 0) {
    return Route(kRouteOpAdd, kRtGateway | extra, prefix, len, gw);
  }
  GnrRouteEntry* Lookup(const char* addr, uint32_t len = 32) {
    return GnrRouteLookup(Ip(addr), len, inst_->routeTable);
  }
  std::vector<std::string> Gateways(const char* prefix, uint32_t len) {
    std::vector<std::string> out;
    GnrRouteEntry* rt = Lookup(prefix, len);
    if (rt == nullptr || rt->prefixLen != len) return out;
    for (uint32_t i = 0; i < GnrRouteSlots(rt); ++i) {
      in_addr a{rt->slot[i].nh->address.addr};
      out.push_back(inet_ntoa(a));
    }
    return out;
  }
  std::string Err() const { return std::string(err_, errLen_); }
  // The table's exact lookup of prefix / len (below 32) gives what the tree
  // itself holds under that mask.
  bool ExactAsTree(const char* prefix, uint32_t len) {
    GnrRouteKey k{8, {0, 0, 0}, Ip(prefix)}, m{8, {0, 0, 0}, Mask(len)};
    radix_node* rn = rn_lookup_exact(&k, &m, inst_->routeTable);
    if (rn != nullptr && (rn->rn_flags & RNF_ROOT)) rn = nullptr;
    return Lookup(prefix, len) == reinterpret_cast<GnrRouteEntry*>(rn);
  }

  GnrInstance* inst_ = nullptr;
  char err_[GNR_ERROR_TEXT_LEN] = {};
  uint32_t errLen_ = 0;
};

TEST_F(RouteTest, GatewaysAreSharedAndMultipath) {
  ASSERT_EQ(Gw("10.0.0.0", 8, "10.1.1.1"), HXK_OK);
  EXPECT_EQ(Gw("10.0.0.0", 8, "10.1.1.1"), HXK_EADDRINUSE);
  EXPECT_EQ(Err().rfind("Found existing entry 0x", 0), 0u) << Err();
  EXPECT_NE(Err().find("Address:0xa PrefixLen: 8"), std::string::npos) << Err();
  EXPECT_EQ(inst_->cpCounter[kCpRouteDup], 1u);
  // Another gateway is a second next hop, and the route is multipath.
  ASSERT_EQ(Gw("10.0.0.0", 8, "10.2.2.1"), HXK_OK);
  GnrRouteEntry* rt = Lookup("10.0.0.0", 8);
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->flags & kRtEcmp);
  EXPECT_EQ(Gateways("10.0.0.0", 8), (std::vector<std::string>{"10.1.1.1", "10.2.2.1"}));
  EXPECT_EQ(std::string(rt->slot[1].nh->lif->name), "lif-b") << "the gateway's connected LIF";
  // Another route through the same gateway shares its record.
  ASSERT_EQ(Gw("20.0.0.0", 8, "10.1.1.1"), HXK_OK);
  EXPECT_EQ(Lookup("20.0.0.0", 8)->slot[0].nh, rt->slot[0].nh);
  EXPECT_EQ(inst_->nhCount, 2u);
  // Deleting one gateway keeps the route; deleting the last removes it.
  EXPECT_EQ(Route(kRouteOpDelete, kRtGateway, "10.0.0.0", 8, "10.1.1.1"), HXK_OK);
  EXPECT_EQ(Gateways("10.0.0.0", 8), (std::vector<std::string>{"10.2.2.1"}));
  EXPECT_EQ(inst_->nhCount, 2u) << "10.1.1.1 still serves 20/8";
  EXPECT_EQ(Route(kRouteOpDelete, kRtGateway, "10.0.0.0", 8, "10.2.2.1"), HXK_OK);
  EXPECT_EQ(Lookup("10.9.9.9"), nullptr);
  EXPECT_EQ(inst_->nhCount, 1u);
  EXPECT_EQ(inst_->routeCount, 3u) << "two connected routes and 20/8";
}

TEST_F(RouteTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* what;
    std::function<HXK_ReturnStatus()> call;
    HXK_ReturnStatus want;
    std::string text;
  };
  ASSERT_EQ(Gw("30.0.0.0", 8, "10.1.1.1", kRtCp), HXK_OK);
  const Case cases[] = {
      {"gateway 0", [&] { return Route(kRouteOpAdd, kRtGateway, "40.0.0.0", 8, "0.0.0.0"); }, HXK_BAD_PARAM,
       "Gateway route of IP 0 is not allowed"},
      {"gateway off every subnet", [&] { return Gw("40.0.0.0", 8, "192.168.9.9"); }, HXK_FAILURE,
       "No existing LIF found for Gateway address: 0x0909a8c0"},
      {"interface route through no LIF",
       [&] { return Route(kRouteOpAdd, kRtInterface, "40.0.0.0", 8, nullptr, "nosuch"); }, HXK_NOT_FOUND, ""},
      {"blackhole on a connected subnet", [&] { return Route(kRouteOpAdd, kRtBlackhole, "10.1.1.0", 24); },
       HXK_EADDRINUSE, "Interface route already exists with this subnet"},
      {"absent route", [&] { return Route(kRouteOpDelete, kRtGateway, "50.0.0.0", 8, "10.1.1.1"); }, HXK_NOT_FOUND,
       "Unable to find appropriate route entry"},
      {"connected route by a plain delete", [&] { return Route(kRouteOpDelete, kRtInterface, "10.1.1.0", 24); },
       HXK_NOT_FOUND, "Connected route can only be deleted when LIF is deleted"},
      {"static delete of a learned route",
       [&] { return Route(kRouteOpDelete, kRtGateway | kRtStatic, "30.0.0.0", 8, "10.1.1.1"); }, HXK_NOT_FOUND,
       "Deletion is for static route rtEntry 0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(Err().rfind(c.text, 0), 0u) << c.what << ": " << Err();
  }
  EXPECT_EQ(Gateways("30.0.0.0", 8), (std::vector<std::string>{"10.1.1.1"})) << "refusals change nothing";
  EXPECT_EQ(inst_->routeCount, 3u);
}

TEST_F(RouteTest, EightNextHopsAtMost) {
  for (int i = 1; i <= 8; ++i)
    ASSERT_EQ(Gw("60.0.0.0", 8, ("10.1.1." + std::to_string(i)).c_str()), HXK_OK) << i;
  EXPECT_EQ(Gw("60.0.0.0", 8, "10.1.1.9"), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(Err(), "Max next hops reached");
  EXPECT_EQ(inst_->cpCounter[kCpNhAddErr], 1u);
  // Deleting slot 0 of the eight moves the last into its place.
  GnrRouteEntry* rt = Lookup("60.0.0.0", 8);
  GnrNextHop* last = rt->slot[7].nh;
  ASSERT_EQ(Route(kRouteOpDelete, kRtGateway, "60.0.0.0", 8, "10.1.1.1"), HXK_OK);
  EXPECT_EQ(rt->slot[0].nh, last);
  EXPECT_EQ(GnrRouteSlots(rt), 7u);
}

TEST_F(RouteTest, LongestPrefixWithDefaultAndHostRoutes) {
  ASSERT_EQ(Gw("0.0.0.0", 0, "10.1.1.254"), HXK_OK);
  ASSERT_EQ(Gw("10.9.0.0", 16, "10.2.2.254"), HXK_OK);
  ASSERT_EQ(Gw("10.9.9.9", 32, "10.1.1.7"), HXK_OK);
  EXPECT_EQ(Lookup("8.8.8.8")->prefixLen, 0) << "the default route covers the rest";
  EXPECT_EQ(Lookup("10.9.1.1")->prefixLen, 16);
  GnrRouteEntry* host = Lookup("10.9.9.9");
  EXPECT_EQ(host->prefixLen, 32);
  EXPECT_TRUE(host->flags & kRtHost);
  EXPECT_EQ(Lookup("10.1.1.77")->prefixLen, 24);
  EXPECT_TRUE(Lookup("10.1.1.77")->flags & kRtConnected);
  EXPECT_EQ(Lookup("10.9.0.0", 8), nullptr) << "no 10/8 is there";
}

// Past a handful of routes forwarding looks up the flat table; it follows
// every add, next hop, replacement and delete the tree sees.
TEST_F(RouteTest, ForwardingLookupsOfABigTableFollowTheTree) {
  auto prefix = [](uint32_t i) {
    in_addr a{htonl(0x14000000u + (i << 10))};  // 20.0.0.0 on in /22 steps
    return std::string(inet_ntoa(a));
  };
  for (uint32_t i = 0; i < 2 * kLpmBuildRoutes; ++i)
    ASSERT_EQ(Gw(prefix(i).c_str(), 22 + i % 11, i % 2 ? "10.1.1.1" : "10.2.2.1"), HXK_OK) << prefix(i);
  ASSERT_EQ(Gw("20.0.0.0", 8, "10.1.1.9"), HXK_OK);
  ASSERT_NE(inst_->routeTable->rnh_lpm->root, nullptr);
  auto sameAsTree = [&](const char* addr) {
    GnrRouteKey k{8, {0, 0, 0}, Ip(addr)};
    radix_node* rn = rn_match(&k, inst_->routeTable);
    return Lookup(addr) == reinterpret_cast<GnrRouteEntry*>(rn);
  };
  for (const char* a : {"20.0.0.1", "20.0.3.255", "20.0.4.0", "20.0.130.7", "20.200.0.1", "10.1.1.5", "9.9.9.9"})
    EXPECT_TRUE(sameAsTree(a)) << a;
  // A second next hop keeps the entry; a replacement is a new one.
  ASSERT_EQ(Gw("20.0.0.0", 22, "10.2.2.7"), HXK_OK);
  EXPECT_EQ(GnrRouteSlots(Lookup("20.0.0.1")), 2u);
  ASSERT_EQ(Route(kRouteOpAdd, kRtInterface, "20.0.4.0", 23, nullptr, "lif-b"), HXK_OK);
  EXPECT_TRUE(Lookup("20.0.4.1")->flags & kRtInterface);
  EXPECT_TRUE(sameAsTree("20.0.4.1"));
  ASSERT_EQ(Route(kRouteOpDelete, 0, "20.0.4.0", 23), HXK_OK);
  EXPECT_EQ(Lookup("20.0.4.1")->prefixLen, 8) << "the cover takes over";
  ASSERT_EQ(GnrRouteProcessFlushInstance(inst_, 0), HXK_OK);
  EXPECT_EQ(Lookup("20.0.0.1"), nullptr);
  EXPECT_EQ(inst_->routeTable->rnh_lpm->root, nullptr) << "an emptied table gives its memory back";
}

TEST_F(RouteTest, ReplacingAndBlackholes) {
  ASSERT_EQ(Gw("70.0.0.0", 8, "10.1.1.1"), HXK_OK);
  // An interface route replaces a gateway route of the same prefix.
  ASSERT_EQ(Route(kRouteOpAdd, kRtInterface, "70.0.0.0", 8, nullptr, "lif-b"), HXK_OK);
  GnrRouteEntry* rt = Lookup("70.0.0.0", 8);
  EXPECT_TRUE(rt->flags & kRtInterface);
  EXPECT_FALSE(rt->flags & kRtGateway);
  EXPECT_EQ(std::string(rt->slot[0].nh->lif->name), "lif-b");
  EXPECT_EQ(inst_->nhCount, 0u) << "the gateway record went with its last slot";
  // A blackhole replaces it; a second blackhole is a duplicate.
  ASSERT_EQ(Route(kRouteOpAdd, kRtBlackhole, "70.0.0.0", 8), HXK_OK);
  EXPECT_TRUE(Lookup("70.0.0.0", 8)->flags & kRtBlackhole);
  EXPECT_EQ(Route(kRouteOpAdd, kRtBlackhole, "70.0.0.0", 8), HXK_EADDRINUSE);
  EXPECT_EQ(Route(kRouteOpDelete, kRtBlackhole, "70.0.0.0", 8), HXK_OK);
  EXPECT_EQ(Lookup("70.1.1.1"), nullptr);
}

TEST_F(RouteTest, SoftFlushKeepsWhatIsSentAgain) {
  ASSERT_EQ(Gw("80.0.0.0", 8, "10.1.1.1", kRtCp), HXK_OK);
  ASSERT_EQ(Gw("80.0.0.0", 8, "10.2.2.1", kRtCp), HXK_OK);
  ASSERT_EQ(Gw("81.0.0.0", 8, "10.1.1.1", kRtCp), HXK_OK);
  ASSERT_EQ(Gw("82.0.0.0", 8, "10.1.1.1", kRtStatic), HXK_OK);
  ASSERT_EQ(GnrRouteProcessFlushInstance(inst_, 1), HXK_OK);
  // Sent again during the flush: one of the two gateways of 80/8.
  EXPECT_EQ(Gw("80.0.0.0", 8, "10.2.2.1", kRtCp), HXK_OK);
  GnrRouteProcessSoftFlushComplete(inst_);
  EXPECT_EQ(Gateways("80.0.0.0", 8), (std::vector<std::string>{"10.2.2.1"}));
  EXPECT_EQ(Lookup("81.1.1.1"), nullptr) << "not sent again";
  EXPECT_EQ(Gateways("82.0.0.0", 8), (std::vector<std::string>{"10.1.1.1"})) << "not the control plane's";
  EXPECT_FALSE(inst_->flags & kInstRouteSoftFlush);
  for (const char* p : {"80.0.0.0", "81.0.0.0", "82.0.0.0"}) EXPECT_TRUE(ExactAsTree(p, 8)) << p;
  EXPECT_EQ(Lookup("81.0.0.0", 8), nullptr);
  // A hard flush empties the table; what is added after it is found again.
  ASSERT_EQ(GnrRouteProcessFlushInstance(inst_, 0), HXK_OK);
  EXPECT_EQ(inst_->routeCount, 0u);
  EXPECT_EQ(inst_->nhCount, 0u);
  for (const char* p : {"80.0.0.0", "82.0.0.0"}) EXPECT_EQ(Lookup(p, 8), nullptr) << p;
  ASSERT_EQ(Route(kRouteOpAdd, kRtBlackhole, "81.0.0.0", 8), HXK_OK);
  EXPECT_NE(Lookup("81.0.0.0", 8), nullptr);
  EXPECT_TRUE(ExactAsTree("81.0.0.0", 8));
  EXPECT_TRUE(ExactAsTree("80.0.0.0", 8));
}

TEST_F(RouteTest, LifsRoutesGoWithIt) {
  ASSERT_EQ(Gw("90.0.0.0", 8, "10.1.1.1"), HXK_OK);
  ASSERT_EQ(Gw("90.0.0.0", 8, "10.2.2.1"), HXK_OK);
  ASSERT_EQ(Gw("91.0.0.0", 8, "10.1.1.1"), HXK_OK);
  GnrWriteLock(inst_->lock);
  GnrDeleteLifAssociatedRoutesLocked(inst_, GnrGetLifByName("lif-a", inst_));
  GnrWriteUnlock(inst_->lock);
  EXPECT_EQ(Gateways("90.0.0.0", 8), (std::vector<std::string>{"10.2.2.1"}));
  EXPECT_EQ(Lookup("91.1.1.1"), nullptr);
  EXPECT_EQ(Lookup("10.1.1.1"), nullptr) << "its connected route";
  EXPECT_EQ(inst_->fibQueryPending, 1);
  // Destroying the instance takes the LIFs and every route and next hop;
  // the heap is checked empty at the end.
  Destroy(1);
}

TEST_F(RouteTest, ReadOutWithTheirNextHops) {
  ASSERT_EQ(Gw("30.0.0.0", 8, "10.1.1.1"), HXK_OK);
  ASSERT_EQ(Gw("30.0.0.0", 8, "10.2.2.1"), HXK_OK);
  ASSERT_EQ(Route(kRouteOpAdd, kRtInterface, "40.0.0.0", 8, nullptr, "lif-b"), HXK_OK);
  ASSERT_EQ(Route(kRouteOpAdd, kRtBlackhole, "50.0.0.0", 8), HXK_OK);
  GnrRouteInfo r;
  auto get = [&](const char* addr, uint32_t mask, uint32_t src, uint8_t select) {
    return GnrGetLookupRoute(Ip(addr), mask, src, &r, inst_->routeTable, select);
  };
  // Every next hop in slot order, with the LIF its gateway is reached on.
  ASSERT_EQ(get("30.0.0.0", Mask(8), 0, 0), HXK_OK);
  EXPECT_EQ(r.prefix, Ip("30.0.0.0"));
  EXPECT_EQ(r.mask, Mask(8));
  EXPECT_EQ(r.flags & (kRtUp | kRtGateway | kRtEcmp), kRtUp | kRtGateway | kRtEcmp);
  EXPECT_EQ(r.refCount, 1u);
  ASSERT_EQ(r.hopCount, 2);
  EXPECT_EQ(r.hop[0].gateway, Ip("10.1.1.1"));
  EXPECT_STREQ(r.hop[0].lif, "lif-a");
  EXPECT_EQ(r.hop[1].gateway, Ip("10.2.2.1"));
  EXPECT_STREQ(r.hop[1].lif, "lif-b");
  EXPECT_EQ(r.hop[2].gateway, 0u);
  // Resolving picks the one slot a flow from the source takes; an address
  // inside the prefix with the host mask finds it by longest match.
  for (const char* src : {"1.1.1.1", "1.1.1.2"}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(get("30.5.6.7", Mask(32), Ip(src), 1), HXK_OK);
    EXPECT_EQ(r.prefix, Ip("30.0.0.0"));
    ASSERT_EQ(r.hopCount, 1);
    const uint32_t slot = GnrEcmpIndex(Ip(src), Ip("30.5.6.7"), 2);
    EXPECT_EQ(r.hop[0].gateway, slot == 0 ? Ip("10.1.1.1") : Ip("10.2.2.1"));
  }
  EXPECT_NE(GnrEcmpIndex(Ip("1.1.1.1"), Ip("30.5.6.7"), 2), GnrEcmpIndex(Ip("1.1.1.2"), Ip("30.5.6.7"), 2))
      << "the two sources above take both slots";
  ASSERT_EQ(get("40.0.0.0", Mask(8), 0, 0), HXK_OK);
  EXPECT_EQ(r.hopCount, 1);
  EXPECT_EQ(r.hop[0].gateway, 0u);
  EXPECT_STREQ(r.hop[0].lif, "lif-b");
  ASSERT_EQ(get("50.0.0.0", Mask(8), 0, 1), HXK_OK);
  EXPECT_EQ(r.hopCount, 1);
  EXPECT_STREQ(r.hop[0].lif, "Null");
  const uint64_t before = r.lookups;
  ASSERT_EQ(get("50.0.0.0", Mask(8), 0, 1), HXK_OK);
  EXPECT_EQ(r.lookups, before + 1);
  EXPECT_EQ(get("50.0.0.0", Mask(16), 0, 0), HXK_NOT_FOUND) << "no 50/16";
  EXPECT_EQ(get("99.0.0.1", Mask(32), 0, 1), HXK_NOT_FOUND);
}

// The list copies the prefixes, then makes each record afresh: a route gone
// in between is left out, and a table larger than the copy is refused, not
// cut.
TEST_F(RouteTest, ListSkipsWhatWentAndIsNeverCut) {
  ASSERT_EQ(Gw("30.0.0.0", 8, "10.1.1.1"), HXK_OK);
  ASSERT_EQ(Gw("31.0.0.0", 8, "10.1.1.1"), HXK_OK);
  ASSERT_EQ(Gw("32.0.0.0", 8, "10.1.1.1"), HXK_OK);  // five with the two connected routes
  auto keysOf = [](uint32_t n) {
    return std::unique_ptr<GnrRouteKeyList, void (*)(void*)>(GnrRouteKeyListAlloc(n), GNR_Free);
  };
  auto small = keysOf(4);
  EXPECT_EQ(GnrGetRoutes(small.get(), inst_->routeTable), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(GnrGetRoutes(small.get(), nullptr), HXK_NOT_FOUND);
  auto keys = keysOf(5);
  ASSERT_EQ(GnrGetRoutes(keys.get(), inst_->routeTable), HXK_OK);
  ASSERT_EQ(keys->count, 5u);
  ASSERT_EQ(Route(kRouteOpDelete, kRtGateway, "31.0.0.0", 8, "10.1.1.1"), HXK_OK);
  std::vector<uint8_t> out(5 * sizeof(GnrRouteRecord));
  auto put = [&](uint32_t outLen) {
    GnrDevCall c{};
    c.out = out.data();
    c.outLen = outLen;
    HXK_ReturnStatus st = GnrDevPutRoutes(&c, 1, *keys);
    return std::make_pair(st, c.produced);
  };
  auto [st, produced] = put(static_cast<uint32_t>(out.size()));
  ASSERT_EQ(st, HXK_OK);
  ASSERT_EQ(produced, 4 * sizeof(GnrRouteRecord));
  for (uint32_t i = 0; i < 4; ++i) {
    GnrRouteRecord rec;
    std::memcpy(&rec, out.data() + i * sizeof rec, sizeof rec);
    EXPECT_NE(rec.prefix, Ip("31.0.0.0")) << i;
    EXPECT_EQ(rec.one, 1);
  }
  EXPECT_EQ(put(3 * sizeof(GnrRouteRecord)).first, HXK_LIMIT_EXCEEDED);
  GnrDevCall none{};
  EXPECT_EQ(GnrDevPutRoutes(&none, 99, *keys), HXK_NOT_FOUND) << "the instance itself is gone";
}

TEST(EcmpIndex, FoldsBothAddressesToASlot) {
  struct Case {
    uint32_t src, dst, n, want;
  };
  // 0x5A folds to 5 ^ 0xA = 15.
  const Case cases[] = {{0x5A, 0, 3, 0}, {0x5A, 0, 4, 3}, {0x5A, 0, 1, 0}, {0x01020304, 0x01020304, 8, 0},
                        {0x0000FF00, 0x00000F00, 8, 7}, {0x10000000, 0, 8, 1}, {0x12345678, 0x9abcdef0, 8, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(GnrEcmpIndex(c.src, c.dst, c.n), c.want) << std::hex << c.src << " " << c.dst << " " << c.n;
    EXPECT_EQ(GnrEcmpIndex(c.dst, c.src, c.n), c.want) << "both directions";
  }
}

}  // namespace
}  // namespace gnrbtest
