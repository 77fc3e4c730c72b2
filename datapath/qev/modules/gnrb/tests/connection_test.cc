// Switch connections on real portsets of the platform's switch: the port
// they open and its receive filter, duplicates and teaming updates, the
// refusals of delete, the multicast filter users and IPv6 multicast MACs,
// the bridge-sync role, and the host's pMAC list.
#include <string>
#include <vector>

#include "gnrb_tables_fixture.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {
namespace {

class ConnectionTest : public GnrTablesTest {
 protected:
  void TearDown() override {
    // The switches go after the connections on them.
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    gnrglobalCfg.l3ForwardingMode = 0;
    for (hxk_Portset* ps : switches_) hxk::net::Switch::Get().DestroyPortset(ps);
    GnrTablesTest::TearDown();
  }
  // Switch n: identity n0 n1 .. nf, its router port "rtr-n" known to it.
  GnrPortDesc MakeSwitch(uint8_t n) {
    GnrPortDesc d{};
    for (uint32_t i = 0; i < kSwitchIdLen; ++i) d.switchId[i] = static_cast<uint8_t>(n << 4 | i);
    snprintf(d.portName, sizeof d.portName, "rtr-%u", n);
    hxk::net::PortsetOptions o;
    o.name = "dvs" + std::to_string(n);
    o.gnsId = IdText(d);
    switches_.push_back(hxk::net::Switch::Get().CreatePortset(o));
    EXPECT_NE(switches_.back(), nullptr);
    EXPECT_EQ(hxk_GNSAddZVPort(o.gnsId.c_str(), d.portName), HXK_OK);
    return d;
  }
  static std::string IdText(const GnrPortDesc& d) {
    char t[kSwitchIdTextLen];
    GnrSwitchIdText(d.switchId, t);
    return t;
  }
  GnrConnection* Find(const GnrPortDesc& d) {
    GnrReadLock(gnrConnectionLock);
    GnrConnection* c = GnrFindConnectionInfoByMarrowId(IdText(d).c_str());
    GnrReadUnlock(gnrConnectionLock);
    return c;
  }
  static hxk_EthFRP Frp(const GnrConnection* c) {
    hxk_EthFRP f{};
    EXPECT_EQ(hxk_PortGetFRP(c->portId, &f), HXK_OK);
    return f;
  }
  static GnrTeamDesc Team(GnrTeamPolicy p) {
    GnrTeamDesc t{};
    t.policy = p;
    return t;
  }

  std::vector<hxk_Portset*> switches_;
};

TEST_F(ConnectionTest, OpensTheRouterPortWithItsFilterAndRefusesDuplicates) {
  GnrPortDesc d = MakeSwitch(1);
  ASSERT_EQ(GnrConnectionInfoSet(&d, nullptr, nullptr), HXK_OK);
  GnrConnection* c = Find(d);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->switchName, "dvs1");
  uint8_t mac[6];
  ASSERT_EQ(hxk_PortClientFixedEthAddrGet(c->portId, mac), HXK_OK);
  EXPECT_EQ(std::memcmp(mac, GNR_COMMON_VMAC, 6), 0) << "no pMAC: the common virtual MAC";
  hxk_PortID found = 0;
  ASSERT_EQ(hxk_PortFindByGNSPortID(IdText(d).c_str(), "rtr-1", &found), HXK_OK);
  EXPECT_EQ(found, c->portId);
  hxk_EthFRP f = Frp(c);
  EXPECT_EQ(f.flags, HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_ALLMULTI);
  EXPECT_EQ(std::memcmp(f.unicastAddr, GNR_COMMON_VMAC, 6), 0);
  hxk_Bool active = 0;
  ASSERT_EQ(hxk_PortIsInputActive(c->portId, &active), HXK_OK);
  EXPECT_TRUE(active) << "the port is unblocked";

  hxk_PortID port = c->portId;
  EXPECT_EQ(GnrConnectionInfoSet(&d, nullptr, nullptr), HXK_EADDRINUSE);
  EXPECT_EQ(gnrNumConnections, 1u);
  EXPECT_FALSE(c->hasTeam);
  GnrTeamDesc t = Team(kTeamSrcMac);
  EXPECT_EQ(GnrConnectionInfoSet(&d, nullptr, &t), HXK_OK) << "with teaming: an update";
  EXPECT_EQ(Find(d), c);
  EXPECT_EQ(c->portId, port);
  EXPECT_EQ(c->team.policy, kTeamSrcMac);
  EXPECT_FALSE(c->flags & kConnDisabled);
}

TEST_F(ConnectionTest, DeleteRefusesWhileLifsUseItThenClosesThePort) {
  GnrPortDesc d = MakeSwitch(2);
  const uint8_t pmac[6] = {0x02, 0, 0, 0, 0x77, 1};
  ASSERT_EQ(GnrConnectionInfoSet(&d, pmac, nullptr), HXK_OK);
  GnrConnection* c = Find(d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(Frp(c).unicastAddr, pmac, 6), 0);
  std::string id = IdText(d);
  EXPECT_EQ(GnrConnectionInfoDelete("00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00"), HXK_NOT_FOUND);
  c->lifCount.store(1);
  EXPECT_EQ(GnrConnectionInfoDelete(id.c_str()), HXK_FAILURE);
  EXPECT_EQ(Find(d), c);
  c->lifCount.store(0);
  ASSERT_EQ(GnrConnectionInfoDelete(id.c_str()), HXK_OK);
  EXPECT_EQ(Find(d), nullptr);
  EXPECT_EQ(gnrNumConnections, 0u);
  hxk_PortID found = 0;
  EXPECT_NE(hxk_PortFindByGNSPortID(id.c_str(), "rtr-2", &found), HXK_OK) << "port disconnected";
  EXPECT_EQ(hxk_GNSRemoveZVPort(id.c_str(), "rtr-2"), HXK_NOT_FOUND) << "and removed from the switch";
}

TEST_F(ConnectionTest, FailuresLeaveNothingListed) {
  GnrPortDesc unknown{};
  unknown.switchId[0] = 0xee;
  snprintf(unknown.portName, sizeof unknown.portName, "rtr-x");
  EXPECT_NE(GnrConnectionInfoSet(&unknown, nullptr, nullptr), HXK_OK) << "no such switch";
  GnrPortDesc d = MakeSwitch(3);
  snprintf(d.portName, sizeof d.portName, "not-added");
  EXPECT_EQ(GnrConnectionInfoSet(&d, nullptr, nullptr), HXK_NOT_FOUND) << "a port the switch does not know";
  EXPECT_EQ(GnrConnectionInfoSet(nullptr, nullptr, nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(gnrNumConnections, 0u);
  EXPECT_TRUE(ozn_ListEmpty(&gnrConnectionList));
}

TEST_F(ConnectionTest, ForwardingModeOneLeavesPortsWithoutAcceptMulticast) {
  gnrglobalCfg.l3ForwardingMode = 1;
  GnrPortDesc a = MakeSwitch(4), b = MakeSwitch(5);
  ASSERT_EQ(GnrConnectionInfoSet(&a, nullptr, nullptr), HXK_OK);
  ASSERT_EQ(GnrConnectionInfoSet(&b, nullptr, nullptr), HXK_OK);
  for (const GnrPortDesc* d : {&a, &b}) EXPECT_FALSE(Frp(Find(*d)).flags & HXK_ETH_FILTER_ALLMULTI);
  GnrFRPInitialize(0);
  for (const GnrPortDesc* d : {&a, &b}) EXPECT_TRUE(Frp(Find(*d)).flags & HXK_ETH_FILTER_ALLMULTI);
  // Two users: the flag stays until the last one goes.
  GnrConnection* c = Find(a);
  ASSERT_EQ(GnrInitializeMcastFRP(c), HXK_OK);
  GnrFRPInitialize(1);
  EXPECT_TRUE(Frp(c).flags & HXK_ETH_FILTER_ALLMULTI);
  EXPECT_FALSE(Frp(Find(b)).flags & HXK_ETH_FILTER_ALLMULTI);
  ASSERT_EQ(GnrTeardownMcastFRP(c), HXK_OK);
  EXPECT_FALSE(Frp(c).flags & HXK_ETH_FILTER_ALLMULTI);
  ASSERT_EQ(GnrTeardownMcastFRP(c), HXK_OK) << "no user left: nothing to undo";
  EXPECT_EQ(c->mcastFrpRefs.load(), 0u);
}

TEST_F(ConnectionTest, Ipv6MulticastMacsAreCountedAndTheFilterHoldsThirtyTwo) {
  GnrPortDesc d = MakeSwitch(6);
  ASSERT_EQ(GnrConnectionInfoSet(&d, nullptr, nullptr), HXK_OK);
  GnrLif lif{};
  lif.conn = Find(d);
  uint8_t addr[16] = {0xfe, 0x80};
  addr[12] = 0xff, addr[13] = 0x01, addr[14] = 0x02, addr[15] = 0x03;
  GnrPortFilterMacs macs{};
  ASSERT_EQ(GnrSetupIpv6McastFRP(&lif, addr), HXK_OK);
  ASSERT_EQ(GnrSetupIpv6McastFRP(&lif, addr), HXK_OK);
  GnrCollectPortFilter(&lif, &macs);
  EXPECT_EQ(Frp(lif.conn).multicastCount, 0u) << "the port changes only when the list is applied";
  ASSERT_EQ(GnrApplyPortFilter(&macs), HXK_OK);
  ASSERT_EQ(GnrApplyPortFilter(&macs), HXK_OK);
  hxk_EthFRP f = Frp(lif.conn);
  ASSERT_EQ(f.multicastCount, 1u) << "one MAC for both, however often applied";
  EXPECT_TRUE(f.flags & HXK_ETH_FILTER_MULTICAST);
  const uint8_t want[6] = {0x33, 0x33, 0xff, 0x01, 0x02, 0x03};
  EXPECT_EQ(std::memcmp(f.multicastAddrs[0], want, 6), 0);
  GnrCleanupIpv6McastFRP(&lif, addr);
  EXPECT_FALSE(ozn_ListEmpty(&lif.conn->mcastFilters));
  GnrCleanupIpv6McastFRP(&lif, addr);
  EXPECT_TRUE(ozn_ListEmpty(&lif.conn->mcastFilters));
  GnrCollectPortFilter(&lif, &macs);
  ASSERT_EQ(GnrApplyPortFilter(&macs), HXK_OK);
  EXPECT_EQ(Frp(lif.conn).multicastCount, 0u) << "the MAC leaves with its last address";

  // Past the port's room: the records' first 32 are taken, in order.
  for (uint8_t i = 0; i < 33; ++i) {
    addr[15] = static_cast<uint8_t>(0x10 + i);
    ASSERT_EQ(GnrSetupIpv6McastFRP(&lif, addr), HXK_OK) << int(i);
  }
  GnrCollectPortFilter(&lif, &macs);
  ASSERT_EQ(GnrApplyPortFilter(&macs), HXK_OK);
  size_t records = 0;
  for (ozn_ListLink* l = lif.conn->mcastFilters.next; l != &lif.conn->mcastFilters; l = l->next) ++records;
  EXPECT_EQ(records, 33u) << "the 33rd is kept as a record";
  f = Frp(lif.conn);
  ASSERT_EQ(f.multicastCount, HXK_ETH_MAX_EXACT_MULTICAST_ADDRS);
  const uint8_t last[6] = {0x33, 0x33, 0xff, 0x01, 0x02, 0x10 + 31};
  EXPECT_EQ(std::memcmp(f.multicastAddrs[HXK_ETH_MAX_EXACT_MULTICAST_ADDRS - 1], last, 6), 0);
  GnrFreeMcastFilterInfo(lif.conn);
}

TEST_F(ConnectionTest, RemovingTheFirstConnectionMovesTheBridgeSyncRole) {
  GnrPortDesc a = MakeSwitch(7), b = MakeSwitch(8), c = MakeSwitch(9);
  for (const GnrPortDesc* d : {&a, &b, &c}) ASSERT_EQ(GnrConnectionInfoSet(d, nullptr, nullptr), HXK_OK);
  EXPECT_TRUE(Find(a)->bridgeSyncDispatch);
  EXPECT_FALSE(Find(b)->bridgeSyncDispatch);
  ASSERT_EQ(GnrConnectionInfoDelete(IdText(a).c_str()), HXK_OK);
  EXPECT_TRUE(Find(b)->bridgeSyncDispatch);
  EXPECT_FALSE(Find(c)->bridgeSyncDispatch);
  ASSERT_EQ(GnrConnectionInfoDelete(IdText(c).c_str()), HXK_OK);
  EXPECT_TRUE(Find(b)->bridgeSyncDispatch) << "a later connection's removal keeps the role where it is";
}

TEST_F(ConnectionTest, SwitchIdentityTextsRoundTripAndRefuseOthers) {
  uint8_t id[kSwitchIdLen];
  EXPECT_TRUE(GnrParseSwitchId("50 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", id));
  char back[kSwitchIdTextLen];
  GnrSwitchIdText(id, back);
  EXPECT_STREQ(back, "50 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8");
  for (const char* bad : {"", "50 1a 2b 3c 4d 5e 6f 70 81 92 a3 b4 c5 d6 e7 f8",
                          "50 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7", "50 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8x"})
    EXPECT_FALSE(GnrParseSwitchId(bad, id)) << bad;
}

TEST_F(ConnectionTest, PmacListKeepsEachMacOnceNewestFirst) {
  const uint8_t m1[6] = {0, 0x50, 0x56, 0, 0, 1}, m2[6] = {0, 0x50, 0x56, 0, 0, 2};
  char buf[256];
  uint32_t len = 99;
  ASSERT_EQ(GnrGetPmacList(buf, sizeof buf, &len), HXK_OK);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(GnrAddPmactoList(0x11, m1), HXK_OK);
  ASSERT_EQ(GnrAddPmactoList(0x22, m2), HXK_OK);
  EXPECT_EQ(GnrAddPmactoList(0x33, m1), HXK_EADDRINUSE);
  EXPECT_EQ(gnrNumPmacs, 2u);
  ASSERT_EQ(GnrGetPmacList(buf, sizeof buf, &len), HXK_OK);
  const std::string want = "0x22              00:50:56:00:00:02 \n0x11              00:50:56:00:00:01 \n";
  EXPECT_EQ(std::string(buf, len), want);
  EXPECT_EQ(GnrGetPmacList(buf, static_cast<uint32_t>(want.size()), &len), HXK_BUF_TOO_SMALL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(GnrRemovePmacFromList(m1), HXK_OK);
  EXPECT_EQ(GnrRemovePmacFromList(m1), HXK_NOT_FOUND);
  EXPECT_EQ(gnrNumPmacs, 1u);
}

}  // namespace
}  // namespace gnrbtest
