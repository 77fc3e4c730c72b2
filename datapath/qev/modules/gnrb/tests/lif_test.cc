// LIFs on a real switch connection: add with its connected route and hash
// slot, the refusals (duplicate subnet, name reused, unknown or other
// switch, a segment already held), the in-place update, removal by whom
// may remove, address delete by mask, the host's LIF limit, sedimented
// LIFs and the detach when the instance goes.
#include <arpa/inet.h>

#include <string>

#include "gnrb_tables_fixture.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {
namespace {

uint32_t Ip(const char* s) { return inet_addr(s); }

class LifTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    sw_ = Plumb(1);
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    ASSERT_EQ(Create(2, "r2"), HXK_OK);
  }
  void TearDown() override {
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    for (hxk_Portset* ps : switches_) hxk::net::Switch::Get().DestroyPortset(ps);
    GnrTablesTest::TearDown();
  }
  // The connection of switch n, by its identity text.
  std::string Plumb(uint8_t n) {
    GnrPortDesc d{};
    for (uint32_t i = 0; i < kSwitchIdLen; ++i) d.switchId[i] = static_cast<uint8_t>(n << 4 | i);
    snprintf(d.portName, sizeof d.portName, "rtr-%u", n);
    char id[kSwitchIdTextLen];
    GnrSwitchIdText(d.switchId, id);
    hxk::net::PortsetOptions o;
    o.name = "dvs" + std::to_string(n);
    o.gnsId = id;
    switches_.push_back(hxk::net::Switch::Get().CreatePortset(o));
    EXPECT_EQ(hxk_GNSAddZVPort(id, d.portName), HXK_OK);
    EXPECT_EQ(GnrConnectionInfoSet(&d, nullptr, nullptr), HXK_OK);
    return id;
  }
  HXK_ReturnStatus Add(uint32_t inst, const std::string& name, const char* addr, const char* mask, uint32_t vlan,
                       uint32_t flags = kLifLocal, const std::string* sw = nullptr,
                       uint32_t type = kLifTypeVlan) {
    uint32_t a = Ip(addr), m = Ip(mask);
    flags |= (a == 0 || m == 0) ? kLifEmpty : kLifRouting;
    return GnrAddLif(Name(name).text, inst, (sw ? *sw : sw_).c_str(), a, m, type, vlan, 0, flags, 0,
                     GNR_COMMON_VMAC, 0);
  }
  GnrLif* Lif(uint32_t inst, const std::string& name) {
    GnrInstance* i = Find(inst);
    GnrReadLock(i->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, i);
    GnrReadUnlock(i->lock);
    return lif;
  }
  GnrRouteEntry* Route(uint32_t inst, const char* prefix, uint32_t len) {
    GnrRouteEntry* rt = GnrRouteLookup(Ip(prefix), len, Find(inst)->routeTable);
    return rt != nullptr && rt->prefixLen == len ? rt : nullptr;
  }
  GnrConnection* Conn() {
    GnrReadLock(gnrConnectionLock);
    GnrConnection* c = GnrFindConnectionInfoByMarrowId(sw_.c_str());
    GnrReadUnlock(gnrConnectionLock);
    return c;
  }
  GnrLif* Hashed(uint32_t vlan) {
    GnrLif* lif = GnrGetLifByVniAndType(vlan, kLifTypeVlan);
    if (lif != nullptr) GnrReadUnlock(lif->inst->lock);
    return lif;
  }

  std::string sw_;
  std::vector<hxk_Portset*> switches_;
};

TEST_F(LifTest, AddInstallsTheConnectedRouteAndTheSegmentAndRefusesClashes) {
  ASSERT_EQ(Add(1, "lif-a", "10.0.1.9", "255.255.255.0", 100), HXK_OK);
  GnrLif* a = Lif(1, "lif-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->conn, Conn());
  EXPECT_EQ(Conn()->lifCount.load(), 1u);
  EXPECT_EQ(Find(1)->lifCount.load(), 1u);
  GnrRouteEntry* rt = Route(1, "10.0.1.0", 24);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->flags & (kRtConnected | kRtInterface), kRtConnected | kRtInterface);
  EXPECT_EQ(Hashed(100), a);

  struct Case {
    const char* what;
    const char* name;
    const char* addr;
    uint32_t vlan;
    HXK_ReturnStatus want;
  } cases[] = {
      {"same subnet", "lif-b", "10.0.1.1", 101, HXK_EADDRINUSE},
      {"name reused with another id", "lif-a", "10.0.1.9", 102, HXK_EXISTS},
  };
  for (const Case& c : cases) EXPECT_EQ(Add(1, c.name, c.addr, "255.255.255.0", c.vlan), c.want) << c.what;
  EXPECT_EQ(Lif(1, "lif-b"), nullptr);
  EXPECT_EQ(a->lifId, 100u);
  const std::string unknown = "ff ff ff ff ff ff ff ff-ff ff ff ff ff ff ff ff";
  EXPECT_EQ(Add(1, "lif-c", "10.0.3.1", "255.255.255.0", 103, kLifLocal, &unknown), HXK_FAILURE);
  std::string other = Plumb(2);
  EXPECT_EQ(Add(1, "lif-c", "10.0.3.1", "255.255.255.0", 103, kLifLocal, &other), HXK_FAILURE)
      << "an instance's LIFs share one switch";
  EXPECT_EQ(Add(1, "lif-c", "10.0.2.1", "255.255.255.0", 103), HXK_OK);
  EXPECT_EQ(Find(1)->lifCount.load(), 2u);

  // The same id and type update the LIF in place, and still say it exists.
  ASSERT_EQ(Add(1, "lif-a", "10.0.5.9", "255.255.255.0", 100), HXK_EXISTS);
  EXPECT_EQ(a->addr, Ip("10.0.5.9"));
  EXPECT_EQ(Route(1, "10.0.1.0", 24), nullptr) << "the old subnet's route went";
  EXPECT_NE(Route(1, "10.0.5.0", 24), nullptr);
}

TEST_F(LifTest, ASegmentHoldsTwoRouterLifsAtMost) {
  ASSERT_EQ(Add(1, "lif-a", "10.0.1.1", "255.255.255.0", 200), HXK_OK);
  ASSERT_EQ(Add(2, "lif-empty", "0.0.0.0", "0.0.0.0", 200), HXK_OK) << "refused with success";
  EXPECT_EQ(Lif(2, "lif-empty"), nullptr);
  ASSERT_EQ(Add(2, "lif-b", "10.0.2.1", "255.255.255.0", 200), HXK_OK) << "the second slot";
  ASSERT_EQ(Create(3, "r3"), HXK_OK);
  EXPECT_EQ(Add(3, "lif-c", "10.0.3.1", "255.255.255.0", 200), HXK_EADDRINUSE) << "no third slot";
  EXPECT_EQ(Lif(3, "lif-c"), nullptr);
  EXPECT_EQ(Find(3)->lifCount.load(), 0u);
  EXPECT_EQ(numVniLifHashEntries, 1u);
}

TEST_F(LifTest, RemovalBelongsToWhoeverAddedAndFreesTheConnection) {
  ASSERT_EQ(Add(1, "dev", "10.0.1.1", "255.255.255.0", 10, kLifLocal), HXK_OK);
  ASSERT_EQ(Add(1, "cp", "10.0.2.1", "255.255.255.0", 11, 0), HXK_OK);
  EXPECT_EQ(GnrRemoveLif(Name("cp").text, 1, kLifRemoveByDevice), HXK_BUSY);
  EXPECT_EQ(GnrRemoveLif(Name("dev").text, 1, 0), HXK_FAILURE);
  EXPECT_EQ(GnrRemoveLif(Name("none").text, 1, 0), HXK_NOT_FOUND);
  EXPECT_EQ(GnrRemoveLif(Name("dev").text, 9, kLifRemoveByDevice), HXK_NOT_FOUND);
  EXPECT_EQ(GnrConnectionInfoDelete(sw_.c_str()), HXK_FAILURE) << "LIFs use it";
  ASSERT_EQ(GnrRemoveLif(Name("dev").text, 1, kLifRemoveByDevice), HXK_OK);
  ASSERT_EQ(GnrRemoveLif(Name("cp").text, 1, 0), HXK_OK);
  EXPECT_EQ(Route(1, "10.0.1.0", 24), nullptr);
  EXPECT_EQ(Hashed(10), nullptr);
  EXPECT_EQ(numVniLifHashEntries, 0u);
  EXPECT_EQ(Conn()->lifCount.load(), 0u);
  EXPECT_EQ(GnrConnectionInfoDelete(sw_.c_str()), HXK_OK);
}

TEST_F(LifTest, AddressDeleteGoesByMask) {
  ASSERT_EQ(Add(1, "lif-a", "10.0.1.1", "255.255.255.0", 10), HXK_OK);
  const Name name("lif-a");
  const char* n = name.text;
  EXPECT_EQ(GnrLifIpSet(n, 1, kLifIpDel, Ip("10.0.1.1"), Ip("255.255.0.0")), HXK_FAILURE);
  EXPECT_EQ(GnrLifIpSet(n, 1, kLifIpDel, Ip("192.168.9.9"), Ip("255.255.255.0")), HXK_OK) << "the mask decides";
  GnrLif* lif = Lif(1, "lif-a");
  EXPECT_EQ(lif->addr, 0u);
  EXPECT_EQ(lif->flags & (kLifEmpty | kLifRouting), kLifEmpty);
  EXPECT_EQ(Route(1, "10.0.1.0", 24), nullptr);
  EXPECT_EQ(GnrLifIpSet(n, 1, kLifIpDel, Ip("10.0.1.1"), Ip("255.255.255.0")), HXK_NOT_FOUND);
  EXPECT_EQ(GnrLifIpSet(n, 1, kLifIpAdd, Ip("10.0.7.1"), 0), HXK_BAD_PARAM);
  ASSERT_EQ(GnrLifIpSet(n, 1, kLifIpAdd, Ip("10.0.7.1"), Ip("255.255.255.0")), HXK_OK);
  EXPECT_NE(Route(1, "10.0.7.0", 24), nullptr);
  EXPECT_EQ(GnrLifIpSet(Name("none").text, 1, kLifIpAdd, Ip("10.0.8.1"), Ip("255.255.255.0")), HXK_NOT_FOUND);
}

TEST_F(LifTest, TheHostsLifLimitIsRefusedWithSuccess) {
  char addr[32];
  for (uint32_t i = 0; i < kMaxVniLifHashEntries; ++i) {
    snprintf(addr, sizeof addr, "10.%u.%u.1", i >> 8, i & 255);
    ASSERT_EQ(Add(1, "l" + std::to_string(i), addr, "255.255.255.255", 1000 + i), HXK_OK) << i;
  }
  EXPECT_EQ(numVniLifHashEntries, kMaxVniLifHashEntries);
  EXPECT_EQ(Add(2, "over", "11.0.0.1", "255.255.255.0", 50000), HXK_OK);
  EXPECT_EQ(Lif(2, "over"), nullptr);
  EXPECT_EQ(gnrConfigRealizationGlobalState.lifLimit, 1);
  ASSERT_EQ(GnrRemoveLif(Name("l7").text, 1, kLifRemoveByDevice), HXK_OK);
  EXPECT_EQ(gnrConfigRealizationGlobalState.lifFreedAfterLimit, 1) << "the control plane may send again";
  gnrConfigRealizationGlobalState = {};
}

TEST_F(LifTest, SedimentedLifsFollowTheEdge) {
  ASSERT_EQ(Add(1, "sed", "10.0.1.1", "255.255.255.0", 10, kLifLocal | kLifSedimented), HXK_OK);
  GnrLif* lif = Lif(1, "sed");
  EXPECT_FALSE(lif->state & kLifStateEnabled) << "the edge is not active";
  EXPECT_EQ(Hashed(10), nullptr);
  ASSERT_EQ(GnrStatusChangeLif(Find(1), Name("sed").text, 0), HXK_OK);
  EXPECT_TRUE(lif->state & kLifStateEnabled);
  EXPECT_EQ(Hashed(10), lif);
  ASSERT_EQ(GnrStatusChangeLif(Find(1), Name("sed").text, 1), HXK_OK);
  EXPECT_FALSE(lif->state & kLifStateEnabled);
  EXPECT_EQ(Hashed(10), nullptr);
  EXPECT_EQ(GnrStatusChangeLif(Find(1), Name("none").text, 1), HXK_NOT_FOUND);
}

TEST_F(LifTest, AConnectionTheSwitchDroppedTakesItsLifsInEveryInstance) {
  ASSERT_EQ(Add(1, "a", "10.0.1.1", "255.255.255.0", 10), HXK_OK);
  ASSERT_EQ(Add(2, "b", "10.0.2.1", "255.255.255.0", 11), HXK_OK);
  GnrConnection* c = Conn();
  // As the switch's property clearing leaves it for the helper queue.
  c->flags |= kConnBeingRemoved;
  GnrDisableConnection(c);
  GnrRemoveConnectionFromList(c);
  __atomic_add_fetch(&gnrConnBeingDeleted, 1, __ATOMIC_ACQ_REL);
  GnrDeleteConnectionCallback(c);
  EXPECT_EQ(gnrConnBeingDeleted, 0u);
  EXPECT_EQ(Lif(1, "a"), nullptr);
  EXPECT_EQ(Lif(2, "b"), nullptr);
  EXPECT_EQ(Find(1)->lifCount.load(), 0u);
  EXPECT_EQ(Route(2, "10.0.2.0", 24), nullptr);
  EXPECT_EQ(numVniLifHashEntries, 0u);
  EXPECT_EQ(gnrNumConnections, 0u);
}

TEST_F(LifTest, DestroyingTheInstanceDetachesItsLifs) {
  ASSERT_EQ(Add(1, "a", "10.0.1.1", "255.255.255.0", 10), HXK_OK);
  ASSERT_EQ(Add(1, "b", "10.0.2.1", "255.255.255.0", 11), HXK_OK);
  Destroy(1);
  EXPECT_EQ(Conn()->lifCount.load(), 0u);
  EXPECT_EQ(numVniLifHashEntries, 0u);
  EXPECT_EQ(GnrConnectionInfoDelete(sw_.c_str()), HXK_OK);
}

}  // namespace
}  // namespace gnrbtest
