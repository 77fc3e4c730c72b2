// The router on a switch with an uplink: frames from the wire to this
// host's pMAC are routed, routed frames leave with the pMAC (or the MAC the
// router names), what only the local router must answer stays off the
// wire, and the teaming that gives uplinks their pMACs.
#include <string>
#include <vector>

#include "gnr_dhcp.h"
#include "gnrb_forward_fixture.h"
#include "hxk/port.h"
#include "hxk/port_host.h"

namespace gnrbtest {
namespace {

constexpr uint8_t kRemoteMac[6] = {0x00, 0x50, 0x56, 0, 0, 0x99};
constexpr uint8_t kOtherPmac[6] = {0x02, 0x5a, 0x7e, 0xe0, 0, 1};
constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr char kUplinkAlias[] = "uplink1";

std::string Mac(const uint8_t* m) {
  char buf[18];
  snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

GnrTeamDesc Team(uint32_t policy, uint32_t uplinks, uint32_t second) {
  GnrTeamDesc t{};
  t.policy = policy;
  t.numUplinks = uplinks;
  t.numConfigured = second;
  for (uint32_t i = 0; i < uplinks && i < kTeamMaxUplinks; ++i) snprintf(t.uplink[i], kTeamUplinkNameLen, "uplink%u", i + 1);
  return t;
}

class UplinkTest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    GnrTeamDesc team = Team(kTeamSrcPort, 2, 1);
    ASSERT_EQ(GnrInitConnectionTeamInfo(conn_, &team), HXK_OK);
    hxk::net::PortOptions up;
    up.name = kUplinkAlias;
    up.uplink = true;
    up.backend = wire_;
    up.vlanOffload = true;
    up.gnsPortId = "zv-uplink1";
    uplink_ = hxk::net::Switch::Get().ConnectPort(ps_, up);
    ASSERT_NE(uplink_, 0u);
    // The switch's team: the one uplink.
    uint8_t names[4 + kTeamUplinkNameLen] = {1};
    std::memcpy(&names[4], kUplinkAlias, sizeof kUplinkAlias);
    ASSERT_EQ(hxk_GNSHostPropSet(hxk_PortsetName(ps_), "com.talvor.common.uplinkPorts", names, sizeof names), HXK_OK);
    host().drainEvents();
    ASSERT_EQ(UplinkEvent(kUplinkEventAdded), HXK_OK);
    ASSERT_FALSE(ozn_ListEmpty(&conn_->uplinks));
    ul_ = reinterpret_cast<GnrUplink*>(reinterpret_cast<char*>(conn_->uplinks.next) - offsetof(GnrUplink, link));
  }
  void TearDown() override {
    // As at unload: the connections stop before the instances go, so that
    // no operation still queued reads a table that is gone.
    GnrConnectionInfoCleanUp(0);
    ForwardTest::TearDown();
  }
  HXK_ReturnStatus UplinkEvent(uint64_t event) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(uplink_, 1, &ps);
    if (st != HXK_OK) return st;
    st = GnrHandleUplinkEvent(ps, uplink_, event, 1);
    hxk_PortsetRelease(ps);
    return st;
  }
  // A frame arriving on a port (the uplink from the wire, or a VM's).
  void Input(hxk_PortID port, const Bytes& f, uint16_t vlan) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, vlan);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortInput(port, &list);
  }
  // What the wire got since last asked whose source MAC is src.
  std::vector<Bytes> OnWire(const uint8_t* src) {
    std::vector<Bytes> out;
    for (auto& f : wire_->Take())
      if (f.size() >= 12 && std::memcmp(&f[6], src, 6) == 0) out.push_back(f);
    return out;
  }

  std::shared_ptr<hxk::net::MemPort> wire_ = std::make_shared<hxk::net::MemPort>();
  hxk_PortID uplink_ = 0;
  GnrUplink* ul_ = nullptr;
};

TEST_F(UplinkTest, EachFrameOfARunIsTakenAsFromAnUplinkByItsOwnSourcePort) {
  // One context for a whole run, as the router port's element keeps it.
  GnrPktCtx ctx{};
  Ip4 h;
  const Bytes f = Frame(h);
  struct {
    hxk_PortID from;
    bool uplink;
  } run[] = {{vmPort_[0], false}, {uplink_, true}, {uplink_, true}, {vmPort_[0], false}, {0, false},
             {uplink_, true},     {vmPort_[1], false}};
  for (const auto& r : run) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktSrcPortIDSet(p, r.from);
    ASSERT_EQ(GnrParsePkt(p, &ctx, kParseRxAttr), HXK_OK);
    EXPECT_EQ((ctx.flags & kCtxFromUplink) != 0, r.uplink) << "from port " << r.from;
    hxk_PktRelease(p);
  }

  // A port connected as an uplink after a run is one for the next run.
  hxk::net::PortOptions up;
  up.name = "uplink2";
  up.uplink = true;
  up.backend = std::make_shared<hxk::net::MemPort>();
  const hxk_PortID second = hxk::net::Switch::Get().ConnectPort(ps_, up);
  ASSERT_NE(second, 0u);
  GnrPktCtx next{};
  for (hxk_PortID from : {vmPort_[0], second}) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktSrcPortIDSet(p, from);
    ASSERT_EQ(GnrParsePkt(p, &next, kParseRxAttr), HXK_OK);
    EXPECT_EQ((next.flags & kCtxFromUplink) != 0, from == second) << "from port " << from;
    hxk_PktRelease(p);
  }
  hxk::net::Switch::Get().DisconnectPort(second);
}

TEST_F(UplinkTest, TheUplinkTakesItsTeamEntrysPmacAndAnAddedEventAgainChangesNothing) {
  EXPECT_EQ(ul_->portId, uplink_);
  EXPECT_STREQ(ul_->alias, kUplinkAlias);
  EXPECT_EQ(ul_->pmacFromTeam, 1);
  EXPECT_EQ(std::memcmp(ul_->pmac, conn_->teamInfo.entry[0].pmac, 6), 0);
  EXPECT_EQ(std::memcmp(ul_->vmac, conn_->mac, 6), 0);
  ASSERT_EQ(UplinkEvent(kUplinkEventAdded), HXK_OK);
  EXPECT_EQ(conn_->uplinks.next->next, &conn_->uplinks) << "one record for the port";
}

TEST_F(UplinkTest, ReinstalledElementsFindTheUplinkWithItsPmac) {
  uint8_t pmac[6];
  std::memcpy(pmac, ul_->pmac, 6);
  GnrDisableConnection(conn_);
  EXPECT_TRUE(ozn_ListEmpty(&conn_->uplinks)) << "the records go with the elements";
  ASSERT_EQ(GnrEnableConnection(conn_), HXK_OK);
  ASSERT_FALSE(ozn_ListEmpty(&conn_->uplinks));
  auto* ul = reinterpret_cast<GnrUplink*>(reinterpret_cast<char*>(conn_->uplinks.next) - offsetof(GnrUplink, link));
  EXPECT_EQ(ul->portId, uplink_);
  EXPECT_EQ(std::memcmp(ul->pmac, pmac, 6), 0) << "the team entry's pMAC stays";
}

TEST_F(UplinkTest, FramesFromTheWireToThisHostsPmacAreRouted) {
  StaticNeighbour(l2_, "10.0.2.5", kVm2Mac);
  struct Case {
    const char* name;
    const uint8_t* dst;
    bool routed;
  } cases[] = {
      {"to this host's pMAC", nullptr, true},
      {"to another host's pMAC", kOtherPmac, false},
  };
  for (const Case& c : cases) {
    Ip4 h;
    h.src = A("10.0.1.99");
    h.dst = A("10.0.2.5");
    Input(uplink_, Frame(h, c.dst != nullptr ? c.dst : ul_->pmac, kRemoteMac), kVlan1);
    if (!c.routed) {
      ExpectOneOrNone(1, {}, "", c.name);
      continue;
    }
    std::vector<Bytes> got = Await(1, 1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(Dissect(got, {"eth.dst", "ip.src", "ip.dst", "ip.ttl"}), Mac(kVm2Mac) + ";10.0.1.99;10.0.2.5;63\n")
        << c.name;
  }
  EXPECT_EQ(conn_->inReplaced.load(), 1u);
}

TEST_F(UplinkTest, RoutedFramesLeaveTheUplinkFromThePmacUnlessTheInstanceNamesAMac) {
  StaticNeighbour(l2_, "10.0.2.9", kRemoteMac);
  const uint8_t named[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    const char* name;
    const uint8_t* creationMac;
  } cases[] = {{"no MAC named", nullptr}, {"the instance's MAC", named}};
  for (const Case& c : cases) {
    std::memset(inst_->creationMac, 0, 6);
    if (c.creationMac != nullptr) std::memcpy(inst_->creationMac, c.creationMac, 6);
    const uint8_t* want = c.creationMac != nullptr ? c.creationMac : ul_->pmac;
    Ip4 h;
    h.dst = A("10.0.2.9");
    ToRouter(Frame(h), kVlan1);
    std::vector<Bytes> got;
    ASSERT_TRUE(Eventually([&] {
      for (auto& f : OnWire(want)) got.push_back(f);
      return !got.empty();
    })) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(Dissect(got, {"eth.dst", "eth.src", "ip.dst", "ip.ttl"}), Mac(kRemoteMac) + ";" + Mac(want) + ";10.0.2.9;63\n")
        << c.name;
  }
}

TEST_F(UplinkTest, WhatOnlyTheLocalRouterAnswersStaysOffTheWire) {
  const Bytes forLif = Arp(kArpOpRequest, kVm1Mac, A("10.0.1.5"), kBroadcast, A("10.0.1.1"));
  const Bytes forPeer = Arp(kArpOpRequest, kVm1Mac, A("10.0.1.5"), kBroadcast, A("10.0.1.77"));
  Input(vmPort_[0], forLif, 0);
  Input(vmPort_[0], forPeer, 0);
  // The switch's copies reach the wire as they came, in order.
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : OnWire(kVm1Mac)) got.push_back(f);
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Dissect(got, {"arp.dst.proto_ipv4"}), "10.0.1.77\n");
  EXPECT_EQ(conn_->outDropped.load(), 1u);
}

TEST_F(UplinkTest, AClientsDhcpBroadcastLeavesTheUplinkOnlyWithoutARelay) {
  // A discover from port 68 to 67, broadcast.
  Ip4 h;
  h.src = 0;
  h.dst = 0xffffffff;
  h.payload = kUdpHdrLen + 240;
  Bytes f = Frame(h, kBroadcast);
  auto* udp = reinterpret_cast<GnrUdpHdr*>(&f[kEthHdrLen + kIpHdrLen]);
  udp->sport = htons(kDhcpClientPort);
  udp->dport = htons(kDhcpServerPort);
  Input(vmPort_[0], f, 0);
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& one : OnWire(kVm1Mac)) got.push_back(one);
    return !got.empty();
  })) << "no relay: the wire gets it";
  auto* cfg = static_cast<GnrDhcpRelayConfig*>(GNR_Alloc(GnrDhcpRelaySize(1)));
  cfg->count = 1;
  cfg->server[0].family = kRelayV4;
  const uint32_t server = A("10.0.2.50");
  std::memcpy(cfg->server[0].addr, &server, 4);
  ASSERT_EQ(GnrLifConfigDhcpRelay(Name("l1").text, 1, cfg), HXK_OK);
  const uint64_t dropped = conn_->outDropped.load();
  Input(vmPort_[0], f, 0);
  ASSERT_TRUE(Eventually([&] { return conn_->outDropped.load() == dropped + 1; }));
  EXPECT_TRUE(OnWire(kVm1Mac).empty());
}

// A LAG's events reach the announcements only for a state change of a LAG
// the teaming names; malformed ones are refused.
TEST_F(UplinkTest, LagEventsAreCheckedAndOnlyATeamedLagsStateAnnounces) {
  auto event = [](uint32_t type, const char* lag, uint32_t lagState = HXK_LACP_LINK_UP) {
    hxk_LACPLagEvent e{};
    e.eventType = type;
    e.lagLinkStatus = lagState;
    e.portLinkStatus = HXK_LACP_LINK_UP;
    snprintf(e.lagName, sizeof e.lagName, "%s", lag);
    return e;
  };
  struct Case {
    const char* name;
    const char* eventName;
    hxk_LACPLagEvent e;
    HXK_ReturnStatus want;
  } cases[] = {
      {"another event", "portset.other", event(HXK_LACP_EVENT_LAG_STATE, "uplink2"), HXK_NOT_FOUND},
      {"type 8", HXK_PORTSET_EVENT_LACP_LAG, event(8, "uplink2"), HXK_BAD_PARAM},
      {"link state 3", HXK_PORTSET_EVENT_LACP_LAG, event(HXK_LACP_EVENT_LAG_STATE, "uplink2", 3), HXK_BAD_PARAM},
      {"not a state change", HXK_PORTSET_EVENT_LACP_LAG, event(HXK_LACP_EVENT_UPLINK_ADD, "uplink2"), HXK_NOT_FOUND},
      {"a LAG the teaming does not name", HXK_PORTSET_EVENT_LACP_LAG, event(HXK_LACP_EVENT_LAG_STATE, "lag9"),
       HXK_NOT_FOUND},
      {"a teamed LAG", HXK_PORTSET_EVENT_LACP_LAG, event(HXK_LACP_EVENT_LAG_STATE, "uplink2"), HXK_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(GnrHandleLACPEvent(conn_, c.eventName, &c.e), c.want) << c.name;
}

// The teaming the control plane gives: refused as a whole when it cannot
// be right, else each uplink name with a fresh pMAC.
TEST_F(UplinkTest, TeamingIsCheckedAndEachNameGetsAPmac) {
  struct Case {
    const char* name;
    GnrTeamDesc team;
    HXK_ReturnStatus want;
    uint32_t teamClass;
  } cases[] = {
      {"33 uplinks", Team(kTeamSrcPort, 33, 0), HXK_BAD_PARAM, 0},
      {"fewer uplinks than the second count", Team(kTeamSrcPort, 1, 2), HXK_BAD_PARAM, 0},
      {"type 0", Team(kTeamUnknown, 1, 0), HXK_BAD_PARAM, 0},
      {"type 6", Team(6, 1, 0), HXK_BAD_PARAM, 0},
      {"LACP v2 on no LAG", Team(kTeamLacpV2, 1, 0), HXK_BAD_PARAM, 0},
      {"source IP", Team(kTeamSrcIp, 3, 1), HXK_OK, 1},
      {"source MAC", Team(kTeamSrcMac, 2, 2), HXK_OK, 2},
      {"default", Team(kTeamNone, 1, 0), HXK_OK, 3},
  };
  for (Case& c : cases) {
    EXPECT_EQ(GnrInitConnectionTeamInfo(conn_, &c.team), c.want) << c.name;
    const GnrTeamInfo& t = conn_->teamInfo;
    if (c.want != HXK_OK) {
      EXPECT_EQ(t.type, static_cast<uint32_t>(kTeamUnknown)) << c.name;
      continue;
    }
    EXPECT_EQ(t.teamClass, c.teamClass) << c.name;
    ASSERT_EQ(t.numUplinks, c.team.numUplinks) << c.name;
    for (uint32_t i = 0; i < t.numUplinks; ++i) {
      EXPECT_STREQ(t.entry[i].name, c.team.uplink[i]) << c.name;
      EXPECT_EQ(Mac(t.entry[i].pmac).substr(0, 9), "02:5a:7e:") << c.name;
      EXPECT_EQ(t.entry[i].pmac[3] & 0xe0, 0xe0) << c.name;
    }
  }
}

}  // namespace
}  // namespace gnrbtest
