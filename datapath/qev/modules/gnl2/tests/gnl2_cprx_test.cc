// The agent's instance-wide tables on the channel: routing domains of the
// distributed router and their VTEPs, BFD session requests and VTEP groups,
// as the module applies them to a portset with the overlay on.
#include <chrono>
#include <cstdio>

#include "gnl2_switch_fixture.h"
#include "ozn_gnl2.h"

namespace gnl2test {
namespace {

const std::string kRdX = "11111111111111111111111111111111";
const std::string kRdY = "22222222222222222222222222222222";
const std::string kRdXText = "11111111-1111-1111-1111-111111111111";

// A VTEP entry: 192.0.2.n, label n, segment 192.0.2.0, VXLAN.
std::string VtepEntry(int n) {
  char b[64];
  std::snprintf(b, sizeof b, "c00002%02x %08x c0000200 0200000000%02x 00", n, n, n);
  return b;
}

class Gnl2ControlPlaneTest : public Gnl2Vm1Test {
 protected:
  void Send(uint16_t type, const std::string& hex) {
    ASSERT_TRUE(agent_.Send(Msg(type, Hex(hex))));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  void RdConfig(const std::string& id) {
    Send(GNL2_MSG_CONFIGURE, "0103 001c " + inst_ + " 00001389 " + id);
  }
};

TEST_F(Gnl2ControlPlaneTest, RoutingDomainsFollowTheAgent) {
  // The router's configuration names a domain the instance lacks: it is
  // made and VNI 5001 joins it.
  RdConfig(kRdX);
  EXPECT_EQ(LogCount("[switch:vs0] Failed to find routingDomain with ID  " + kRdXText + "!"), 1u);
  EXPECT_EQ(LogCount("[network:5001] Attaching domainID " + kRdXText), 1u);
  // Its VTEP list, then a second domain named in the list, which drops X.
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdX + inst_ + " 00 0000 " + VtepEntry(9));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.9 added"), 1u);
  Update(GNL2_TLV_RD_LIST, inst_ + " 00 " + kRdY);
  EXPECT_EQ(LogCount("Removing routing domainrefernce as it is being deleted"), 1u);
  EXPECT_EQ(LogCount("Destroy GNl2 RoutingDomain, is global: False"), 1u);
  // X is gone: its VTEPs have nowhere to go.
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdX + inst_ + " 00 0000 " + VtepEntry(9));
  EXPECT_EQ(LogCount("RD " + kRdXText + " when processing Routing Domain VTEPMbrUpdate message"), 1u);
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.9 added"), 1u);
  // ...and went with it: in Y the same VTEP is new to the instance again.
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdY + inst_ + " 00 0000 " + VtepEntry(9));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.9 added"), 2u);

  // Membership changes: a join of a domain present clears its VTEPs, a
  // leave destroys it, a second leave finds nothing.
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdY + inst_ + " 00 0000 " + VtepEntry(7));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.7 added"), 1u);
  Send(GNL2_MSG_RD_MEMBERSHIP, inst_ + " 01 " + kRdY + " 00");
  EXPECT_EQ(LogCount("already exists, is global: False; its VTEPs cleared"), 1u);
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdY + inst_ + " 00 0000 " + VtepEntry(7));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.7 added"), 2u);
  Send(GNL2_MSG_RD_MEMBERSHIP, inst_ + " 00 " + kRdY + " 00");
  EXPECT_EQ(LogCount("Destroy GNl2 RoutingDomain, is global: False"), 2u);
  Send(GNL2_MSG_RD_MEMBERSHIP, inst_ + " 00 " + kRdY + " 00");
  EXPECT_EQ(LogCount("not found, is global: False"), 1u);
  // Other operations do nothing.
  Send(GNL2_MSG_RD_MEMBERSHIP, inst_ + " 07 " + kRdY + " 00");
  EXPECT_EQ(LogCount("Attach routing domain to instance, is global routing domain: False"), 2u);

  // The global domain: the instance was made with the controller-disconnected
  // one; an empty list ends it, a second changes nothing, a list with an ID
  // makes it, its VTEPs land in it, and an empty list ends it.
  EXPECT_EQ(LogCount("Attach routing domain to instance, is global routing domain: True"), 1u);
  Update(GNL2_TLV_RD_LIST, inst_ + " 01");
  EXPECT_EQ(LogCount("Destroy GNl2 RoutingDomain, is global: True"), 1u);
  Update(GNL2_TLV_RD_LIST, inst_ + " 01");
  EXPECT_EQ(LogCount("is global routing domain: True"), 2u);
  Update(GNL2_TLV_RD_LIST, inst_ + " 01 " + kRdX);
  EXPECT_EQ(LogCount("Attach routing domain to instance, is global routing domain: True"), 2u);
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdX + inst_ + " 01 0000 " + VtepEntry(10));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.10 added"), 1u);
  // Sent for any instance: this one stands for it.
  Update(GNL2_TLV_RD_VTEP_MEMBERS, kRdX + "ffffffff 01 0001 " + VtepEntry(10));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.10 deleted"), 1u);
  Update(GNL2_TLV_RD_LIST, inst_ + " 01");
  EXPECT_EQ(LogCount("Destroy GNl2 RoutingDomain, is global: True"), 2u);

  // An all-zero ID in the configuration takes the network out of its domain.
  RdConfig(kRdY);
  RdConfig(std::string(32, '0'));
  EXPECT_EQ(LogCount("[network:5001] Detaching routing domain"), 1u);
  EXPECT_EQ(LogCount("Failed to find network"), 0u);
}

TEST_F(Gnl2ControlPlaneTest, BfdRequestsStopAtAnUnknownNetwork) {
  // {local 10.9.0.1, remote 192.0.2.5, VNI, no routing domain}; the host has
  // no hxknic at that address, the second entry names no network of ours and
  // the third is not reached.
  const std::string zero(32, '0');
  const std::string entry = "0a090001 c0000205 00001389 " + zero;
  const std::string unknown = "0a090001 c0000205 00001e61 " + zero;
  Update(GNL2_TLV_BFD_SESSIONS, inst_ + " 0000 " + entry + unknown + entry);
  EXPECT_EQ(LogCount("[switch:vs0] Failed to get the hxknic for IP 10.9.0.1"), 1u);
  EXPECT_EQ(LogCount("[switch:vs0] Failed to find network for instance"), 1u);
  EXPECT_EQ(LogCount("Failed to process the BFD Session Update."), 1u);
  // A routing domain the instance lacks ends the request the same way.
  Update(GNL2_TLV_BFD_SESSIONS, inst_ + " 0000 0a090001 c0000205 00000000 " + kRdX);
  EXPECT_EQ(LogCount("[switch:vs0] Failed to find routing domain for instance"), 1u);
  EXPECT_EQ(LogCount("Failed to process the BFD Session Update."), 2u);
}

TEST_F(Gnl2ControlPlaneTest, VtepGroupRecordsAreReadByTheirMemberCounts) {
  // Group 0xA with 20 members (16 kept), then group 0xB: the second record
  // starts right after the 20th member.
  std::string members;
  for (int i = 0; i < 20; ++i) {
    char m[64];
    std::snprintf(m, sizeof m, "%08x c00002%02x 0200000000%02x 00 00", i + 1, i + 1, i + 1);
    members += m;
  }
  Update(GNL2_TLV_VTEP_GROUPS, inst_ + " 0001 0002 00000003 0000000a 01 00 00 14 " + members +
                                   " 0000000b 01 00 00 01 00000001 c0000201 020000000001 00 00");
  EXPECT_EQ(LogCount("Delete VTEP Group (3)"), 1u);
  EXPECT_EQ(LogCount("Add VTEP Group (A)"), 1u);
  EXPECT_EQ(LogCount("Add VTEP Group (B)"), 1u);
  // A full sync reads past the items it skips; references name groups of a
  // network.
  Update(GNL2_TLV_VTEP_GROUP_SYNC, inst_ + " 0002 0001 ffffffff ffffffff 0000000c 01 00 00 00");
  EXPECT_EQ(LogCount("Add VTEP Group (C)"), 1u);
  Update(GNL2_TLV_VTEP_GROUP_REFS, inst_ + " 00001389 0001 0000000a 0000000b 0000000c");
  EXPECT_EQ(LogCount("Unref VTEP Group (A)"), 1u);
  EXPECT_EQ(LogCount("Ref VTEP Group (B)"), 1u);
  EXPECT_EQ(LogCount("Ref VTEP Group (C)"), 1u);
}

// The multicast proxy flag follows link changes of state 0 only; switching
// it off lets the network's VTEPs age out instead of dropping them at once.
TEST_F(Gnl2ControlPlaneTest, ProxyFlagsFollowTheLinkAndAgeTheVteps) {
  auto link = [&](int state, int mcast) {
    char b[64];
    std::snprintf(b, sizeof b, " %02x 00001389 %02x 00", state, mcast);
    Send(GNL2_MSG_LINK_CHANGE, inst_ + b);
  };
  link(0, 1);
  EXPECT_EQ(LogCount("Control plane link up"), 1u);
  Update(GNL2_TLV_VTEP_MEMBERS, inst_ + " 00001389 0000 " + VtepEntry(1));
  EXPECT_EQ(LogCount("Multicast proxy not enabled"), 0u);
  // Up again with the proxy off: said to be up already, the flag applied.
  link(0, 0);
  EXPECT_EQ(LogCount("Ignore LINK_UP if current state is already up"), 1u);
  Update(GNL2_TLV_VTEP_MEMBERS, inst_ + " 00001389 0000 " + VtepEntry(2));
  EXPECT_EQ(LogCount("Multicast proxy not enabled"), 1u);
  // Any other state leaves the flags alone.
  link(2, 1);
  EXPECT_EQ(LogCount("Ignore LINK_UP if current state is already up"), 2u);
  Update(GNL2_TLV_VTEP_MEMBERS, inst_ + " 00001389 0000 " + VtepEntry(3));
  EXPECT_EQ(LogCount("Multicast proxy not enabled"), 2u);
  // 192.0.2.1 came while the proxy was on: still there, it goes after the
  // expiration time (60 s) with the VTEPs added since.
  EXPECT_EQ(LogCount("deleted from LS 5001"), 0u);
  link(0, 1);
  Send(GNL2_MSG_CONFIGURE, "0101 000d " + inst_ + " 00001389 00");
  for (int i = 0; i < 59; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(LogCount("VTEP 192.0.2.1 deleted from LS 5001"), 0u);
  for (int i = 0; i < 3; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitLog("VTEP 192.0.2.1 deleted from LS 5001"));
  EXPECT_EQ(LogCount("VTEP 192.0.2.2 deleted from LS 5001"), 1u);
  // Link down is logged with the controller's address.
  Send(GNL2_MSG_CONTROLLER_IP, inst_ + " 00001389 0a000009");
  link(1, 0);
  EXPECT_EQ(LogCount("Control plane link down[IP: 10.0.0.9] for VNI[5001]"), 1u);
}

// The router's neighbour entries go to its trunk ports only; a MAC's
// automatic refresh is found by switch, network and MAC.
TEST_F(Gnl2ControlPlaneTest, RouterServicesFindTheirPortAndEntry) {
  using Neighbor = HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, const OZNL2_NeighborEntry*);
  auto add = Export<Neighbor>("OZNL2_AddNeighborEntry");
  auto remove = Export<Neighbor>("OZNL2_RemoveNeighborEntry");
  auto removeV6 = Export<Neighbor>("OZNL2_RemoveNeighborEntryv6");
  auto enable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, int32_t)>("OZNL2_PortEnableTrunking");
  auto disable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t)>("OZNL2_PortDisableTrunking");
  auto refresh = Export<HXK_ReturnStatus (*)(const char*, uint32_t, const uint8_t*, hxk_Bool)>(
      "OZNL2_AutoRefreshMACEntry");
  ASSERT_TRUE(add && remove && removeV6 && enable && disable && refresh);
  OZNL2_NeighborEntry e{5001, {0x02, 0, 0, 0, 0x30, 0x09}, OZNL2_NEIGHBOR_STATIC, 0, {10, 0, 0, 9}, 0};
  // A VM port is no trunk port.
  EXPECT_EQ(add(ps_, vm1_, &e), HXK_BAD_PARAM);
  EXPECT_EQ(remove(ps_, vm1_, &e), HXK_BAD_PARAM);
  hxk_PortID dr = AddVm(9);
  ASSERT_EQ(enable(ps_, dr, 1), HXK_OK);
  char tag[32];
  std::snprintf(tag, sizeof tag, "[port:0x%x]", dr);
  // On a trunk port the entries reach the instance's IP cache, which has
  // none of these to remove.
  EXPECT_NE(remove(ps_, dr, &e), HXK_OK);
  EXPECT_EQ(LogCount(std::string(tag) + " Remove neighbor entry failed for IP [10.0.0.9]"), 1u);
  OZNL2_NeighborEntry e6{
      5001, {0x02, 0, 0, 0, 0x30, 0x09}, OZNL2_NEIGHBOR_STATIC, 0, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 0};
  EXPECT_NE(removeV6(ps_, dr, &e6), HXK_OK);
  EXPECT_EQ(LogCount(std::string(tag) + " Remove neighbor entry failed for IP [fe80:0:0:0:0:0:0:9]"), 1u);
  ASSERT_EQ(disable(ps_, dr), HXK_OK);
  // Without the overlay on a portset there is no instance to ask.
  hxk::net::PortsetOptions o;
  o.name = "vs1";
  o.className = "vswitch";
  hxk_Portset* other = hxk::net::Switch::Get().CreatePortset(o);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(add(other, 1, &e), HXK_WOULD_BLOCK);
  hxk::net::Switch::Get().DestroyPortset(other);

  const uint8_t mac[6] = {0x02, 0, 0, 0, 0xaa, 0x01}, group[6] = {0x03, 0, 0, 0, 0xaa, 0x01};
  EXPECT_EQ(refresh("gns-none", 5001, mac, 1), HXK_WOULD_BLOCK);
  EXPECT_EQ(refresh("gns-vs0", 7777, mac, 1), HXK_NOT_FOUND);
  EXPECT_NE(refresh("gns-vs0", 5001, group, 1), HXK_OK);
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Setting AutoRefresh for BTE entry of  MAC [03:00:00:00:aa:01] failed"),
            1u);
  // A MAC the table lacks is held for refresh and asked for.
  EXPECT_EQ(refresh("gns-vs0", 5001, mac, 1), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_QUERY)), "00060016" "00040012" + inst_ + "00001389" "02000000aa01");
}

// A network whose controller link stays down is reported on the fifth
// check in a row, once; the link coming back starts the count again.
TEST_F(Gnl2ControlPlaneTest, AControllerLinkDownFiveChecksInARowIsReportedOnce) {
  auto cpdown = [] {
    size_t n = 0;
    for (const auto& e : hxk::gns::TakeEvents()) {
      if (std::string(e.event.name) != "com.talvor.vxlan.network.cpdown") continue;
      EXPECT_EQ(e.event.numArgs, 2u);
      EXPECT_EQ(std::string(e.event.args[0].value), "5001");
      EXPECT_EQ(std::string(e.event.args[1].value), "10.0.0.9");
      ++n;
    }
    return n;
  };
  Send(GNL2_MSG_CONTROLLER_IP, inst_ + " 00001389 0a000009");
  hxk::gns::TakeEvents();
  // The network starts with its link down.
  for (int i = 0; i < 4; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(cpdown(), 0u);
  host().advance(std::chrono::seconds(1));
  EXPECT_EQ(cpdown(), 1u);
  EXPECT_EQ(LogCount("Control plane connection of VXLAN network[5001] is down"), 1u);
  for (int i = 0; i < 5; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(cpdown(), 0u);
  // Up, then down again: five more checks for the next report.
  Send(GNL2_MSG_LINK_CHANGE, inst_ + " 02 00001389 00 00");
  for (int i = 0; i < 5; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(cpdown(), 0u);
  Send(GNL2_MSG_LINK_CHANGE, inst_ + " 01 00001389 00 00");
  for (int i = 0; i < 5; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(cpdown(), 1u);
}

// Tables sent for whichever instance there is, with none: dropped, named.
TEST_F(Gnl2BindingTest, InstanceWideTablesWithoutAnInstanceAreDropped) {
  const struct {
    const char* hex;
    const char* log;
  } cases[] = {
      {"0005 0018 000c 0014 ffffffff 0000 0001 00000009 01 00 00 00", "Ignoring VTEP Group sync msg, no instances configured."},
      {"0005 0010 000d 000c ffffffff 0000 0000", "Ignoring VTEP Group sync msg, no instances configured."},
      {"0005 000d 000a 0009 ffffffff 00", "Ignoring routing domain list sync msg, no instances configured."},
      {"0005 001f 0009 001b 00112233445566778899aabbccddeeff ffffffff 00 0000",
       "Ignoring routing domain VTEP mbr msg, no instances configured."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const size_t before = LogCount(c.log);
    ASSERT_TRUE(agent_.Send(Hex(c.hex)));
    EXPECT_EQ(agent_.AskOutOfSync(), 0);
    EXPECT_EQ(LogCount(c.log), before + 1);
  }
  EXPECT_EQ(LogCount("Add VTEP Group"), 0u);
}

}  // namespace
}  // namespace gnl2test
