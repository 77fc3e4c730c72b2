// Tunnel uplinks and teaming: a tunnel group per switch spreading the
// teaming's active uplinks over the endpoints.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

// ---- tunnel uplinks and teaming ----
// Two uplinks, both active in the switch's source-port teaming, two tunnel
// endpoints in one segment and four VMs; the controller knows a remote VM
// behind 10.9.0.2. The tunnel group puts endpoint 0 on uplink0 and
// endpoint 1 on uplink1, and each VM goes by the endpoint its port ID picks.
class Gnl2TeamTest : public TunnelLab {
 protected:
  static constexpr Mac kOther = {0x02, 0, 0, 0, 0x20, 0x02};

  void SetUp() override {
    Build(Lab().OverlayLater());
    if (ns_ == nullptr || HasFatalFailure()) return;
    up_[0] = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    up_[1] = Connect("uplink1", {0x02, 0, 0, 0, 0x0f, 0x02}, true);
    for (uint8_t i = 0; i < 4; ++i) {
      Mac m = kVm1Mac;
      m[5] = static_cast<uint8_t>(i + 1);
      vms_.push_back(Connect("vm" + std::to_string(i + 1), m));
      macs_.push_back(m);
    }
    ASSERT_NO_FATAL_FAILURE(TellUplinks({"uplink0", "uplink1"}));
    const Bytes team = ozn::vswitch::testing::TeamPolicy(3, {"uplink0", "uplink1"}, {});
    ASSERT_EQ(SwitchProp("com.talvor.vswitch.teaming", std::string(team.begin(), team.end())), HXK_OK);
    host().drainEvents();
    EnableOverlay();
    Interface("vmk0", "10.9.0.1/24");
    Interface("vmk1", "10.9.0.11/24");
    vmk_[0] = Hxknic("vmk0", 1, 1);
    vmk_[1] = Hxknic("vmk1", 2, 2);
    for (const char* n : {"vmk0", "vmk1"})
      ASSERT_TRUE(WaitLog(std::string("NETMASK[ffffff00] of VXLAN hxknic[") + n + "] on GNS[vs0] updated"));
    for (hxk_PortID vm : vms_) ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090002 00000007 0a090000 020000000b01 00")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.2 added"));
    ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389"
                                " c0a83202 0a090002 020000002002 020000000b01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
    for (hxk_PortID p : up_) Take(p);
  }
  void TearDown() override {
    for (hxk_PortID vm : vms_) PortProp(vm, "com.talvor.net.vxlan.id", 0);
    TunnelLab::TearDown();
  }

  // The endpoint the source-port teaming picks for a port.
  static int EndpointOf(hxk_PortID vm) { return static_cast<int>((vm >> 1) & 0xff) % 2; }
  // Where a frame of each VM to the remote VM left: "uplinkU vmkE", E by the
  // tunnel's outer source (address and MAC), "none" when nothing left.
  std::vector<std::string> Ways() {
    std::vector<std::string> got;
    for (size_t i = 0; i < vms_.size(); ++i) {
      Input(vms_[i], InnerFrame(kOther, macs_[i]));
      std::string way;
      for (int u = 0; u < 2; ++u)
        for (const Bytes& f : TunnelPackets(up_[u])) {
          const Bytes src(f.begin() + 26, f.begin() + 30);
          const int e = src == Bytes{10, 9, 0, 1} ? 0 : src == Bytes{10, 9, 0, 11} ? 1 : -1;
          const bool macOk = e >= 0 && f[6] == kVmkMac[0] && f[11] == e + 1;
          way += (way.empty() ? "" : "+") + ("uplink" + std::to_string(u)) + " vmk" + std::to_string(e) +
                 (macOk ? "" : " bad-mac");
        }
      got.push_back(way.empty() ? "none" : way);
    }
    return got;
  }
  // Each VM by its own endpoint, through `uplinkOf` that endpoint's uplink.
  std::vector<std::string> Expected(const std::array<int, 2>& uplinkOf) {
    std::vector<std::string> want;
    for (hxk_PortID vm : vms_)
      want.push_back("uplink" + std::to_string(uplinkOf[EndpointOf(vm)]) + " vmk" + std::to_string(EndpointOf(vm)));
    return want;
  }
  void Link(int u, bool up) {
    hxk::net::Switch::Get().SetUplinkLink(up_[u], up);
    host().drainEvents();
  }
  // The switch takes LACP events in order on a world of its own, after the
  // post returns: one it refuses marks where everything before it is done,
  // the overlay's teaming callbacks included.
  void LacpSettled() {
    const std::string refused = "Expecting only LACP net events, got:0";
    const size_t before = LogCount(refused);
    ASSERT_EQ(hxk::net::Switch::Get().PostLacpEvent(ps_, hxk_LACPLagEvent{}), HXK_OK);
    ASSERT_TRUE(WaitLog(refused, before + 1));
  }

  std::array<hxk_PortID, 2> up_{}, vmk_{};
  std::vector<hxk_PortID> vms_;
  std::vector<Mac> macs_;
};

TEST_F(Gnl2TeamTest, EachVmLeavesByItsEndpointsUplinkAndFollowsItWhenAnUplinkFails) {
  int onOne = 0;
  for (hxk_PortID vm : vms_) onOne += EndpointOf(vm);
  ASSERT_TRUE(onOne > 0 && onOne < 4) << "the VMs use both endpoints";
  EXPECT_EQ(LogCount("initialized with 2 endpoints"), 1u);
  EXPECT_EQ(Ways(), Expected({0, 1}));
  // The hxknic records its uplink; the platform's teaming agrees.
  for (int e = 0; e < 2; ++e) {
    uint32_t n = 0, type = 0;
    hxk_PortID active[HXK_TEAM_MAX_ACTIVE_UPLINKS];
    ASSERT_EQ(hxk_TeamActiveUplinksGet(vmk_[e], active, &n), HXK_OK);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(hxk_TeamPolicyTypeGet(vmk_[e], &type), HXK_OK);
    EXPECT_EQ(type, 2u) << "source port";
  }

  // uplink1 fails: endpoint 1 moves to uplink0, and its VMs keep it.
  Link(1, false);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Ways() == Expected({0, 0}); }));
  EXPECT_EQ(Ways(), Expected({0, 0}));
  // Back up (after the teaming's up delay): endpoint 1 returns to uplink1,
  // endpoint 0 stays.
  Link(1, true);
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    host().advance(std::chrono::milliseconds(200));
    host().drainEvents();
    return Ways() == Expected({0, 1});
  }));
  EXPECT_EQ(Ways(), Expected({0, 1}));
  // Both down: no VM's frame leaves.
  Link(0, false);
  Link(1, false);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Ways() == std::vector<std::string>(4, "none"); }));
}

TEST_F(Gnl2TeamTest, AnExplicitPinOfHigherPriorityMovesTheVmToThatUplinksEndpoint) {
  const hxk_PortID vm = vms_[0];
  const int mine = EndpointOf(vm), other = 1 - mine;
  // Our own pins (priority 5) come back as changes and are left alone.
  EXPECT_GE(LogCount("Output Uplink change event with priority :5 was ignored"), 1u);
  const size_t changes = LogCount("endpoint changed");
  // The switch pins the VM to the other uplink with priority 7: the VM now
  // goes by the other uplink and from the endpoint that uplink carries.
  ASSERT_EQ(hxk_TeamOutputUplinkSet(vm, up_[other], 7), HXK_OK);
  host().drainEvents();
  std::vector<std::string> want = Expected({0, 1});
  want[0] = "uplink" + std::to_string(other) + " vmk" + std::to_string(other);
  EXPECT_EQ(Ways(), want);
  EXPECT_EQ(LogCount("endpoint changed"), changes + 1);
  EXPECT_EQ(LogCount("Tunnel client " + std::to_string(vm) + " endpoint changed (" + std::to_string(mine) + " -> " +
                     std::to_string(other) + ")"),
            1u);
}

TEST_F(Gnl2TeamTest, AReplicateRequestIsTakenOnlyFromTheEndpointsUplink) {
  // Unicast replication with the multicast proxy: an MTEP's request to one
  // of our endpoints is copied to the VTEPs of our segment back out of the
  // uplink it came in on, the one that carries that endpoint.
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vms_[0], "com.talvor.net.vxlan.mcastip", 1), HXK_OK);
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac);
  struct Case {
    int endpoint, uplink;
    bool copied;
  } cases[] = {{0, 0, true}, {0, 1, false}, {1, 1, true}, {1, 0, false}};
  for (const Case& c : cases) {
    const hxk::testing::Ip4 to = c.endpoint == 0 ? hxk::testing::Ip4{10, 9, 0, 1} : hxk::testing::Ip4{10, 9, 0, 11};
    const size_t wrong = LogCount("Packet on wrong Uplink");
    Input(up_[c.uplink], Vxlan(bcast, 5001, {10, 8, 0, 5}, to, 0x0a));
    const std::string what = "to vmk" + std::to_string(c.endpoint) + " by uplink" + std::to_string(c.uplink);
    std::vector<Bytes> copies = TunnelPackets(up_[c.uplink]);
    EXPECT_TRUE(TunnelPackets(up_[1 - c.uplink]).empty()) << what;
    if (c.copied) {
      ASSERT_EQ(copies.size(), 1u) << what;
      EXPECT_EQ(Bytes(copies[0].begin() + 30, copies[0].begin() + 34), (Bytes{10, 9, 0, 2})) << what;
      EXPECT_EQ(LogCount("Packet on wrong Uplink"), wrong) << what;
    } else {
      EXPECT_TRUE(copies.empty()) << what;
      EXPECT_EQ(LogCount("Packet on wrong Uplink: " + std::to_string(up_[c.uplink]) + " for HXKNIC: " +
                         std::to_string(vmk_[c.endpoint])),
                1u)
          << what;
    }
    for (hxk_PortID vm : vms_) Take(vm);
  }
  ASSERT_EQ(hxk_GNSPortDataClear(vms_[0], "com.talvor.net.vxlan.mcastip"), HXK_OK);
}

TEST_F(Gnl2TeamTest, TheGroupHasThirtyTwoEndpointSlots) {
  // Endpoints 2 to 32 join the two of SetUp; the one of ID 32 has no slot.
  std::vector<hxk_PortID> more;
  for (int id = 2; id <= 32; ++id) {
    const std::string name = "vmk" + std::to_string(id);
    Interface(name);
    more.push_back(Hxknic(name, uint32_t(id + 1), id + 1));
  }
  auto endpointFlag = [](hxk_PortID p) {
    uint32_t f = 0;
    EXPECT_EQ(hxk_PortFlagsGet(p, &f), HXK_OK);
    return (f & HXK_PORT_FLAG_TUNNEL_ENDPOINT) != 0;
  };
  EXPECT_TRUE(endpointFlag(more[29])) << "ID 31";
  EXPECT_FALSE(endpointFlag(more[30])) << "ID 32";
  EXPECT_EQ(LogCount("Added endpoint(31)"), 1u);
  EXPECT_EQ(LogCount("Added endpoint(32)"), 0u);
  // The VMs keep their endpoints; ID 32 leaves without touching the group.
  EXPECT_EQ(Ways(), Expected({0, 1}));
  const size_t notMembers = LogCount("is not initialized");
  ASSERT_EQ(hxk_GNSPortDataClear(more[30], kHxknicKey), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(LogCount("is not initialized"), notMembers);
  hxknics_.erase(std::find(hxknics_.begin(), hxknics_.end(), more[30]));
  EXPECT_EQ(Ways(), Expected({0, 1}));
}

TEST_F(Gnl2TeamTest, TheUplinksOfOneLagCountOnceAndEitherMayBringRequests) {
  auto& sw = hxk::net::Switch::Get();
  const hxk_PortID lag = sw.CreateLag(ps_, "lag0", 7);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  for (hxk_PortID u : up_) {
    ASSERT_EQ(sw.LagAddMember(lag, u), HXK_OK);
    ASSERT_EQ(sw.LagMemberLink(u, true), HXK_OK);
  }
  // The members are the switch's before the policy names their LAG.
  ASSERT_NO_FATAL_FAILURE(LacpSettled());
  const Bytes team = ozn::vswitch::testing::TeamPolicy(4, {"lag0"}, {});
  ASSERT_EQ(SwitchProp("com.talvor.vswitch.teaming", std::string(team.begin(), team.end())), HXK_OK);
  host().drainEvents();
  // Both members are one uplink of the group, the LAG port.
  ASSERT_TRUE(WaitLog("Found lag port:" + std::to_string(lag) + " with lag Id:7, lag Name:lag0."));
  EXPECT_TRUE(WaitLog("Endpoint 1 uses ravnic:" + std::to_string(lag)));
  // Each VM leaves by a member, from its own endpoint.
  for (const std::string& way : Ways()) EXPECT_TRUE(way == "uplink0 vmk0" || way == "uplink1 vmk0" ||
                                                    way == "uplink0 vmk1" || way == "uplink1 vmk1")
      << way;
  // A request may come by either member.
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vms_[0], "com.talvor.net.vxlan.mcastip", 1), HXK_OK);
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac);
  for (int u = 0; u < 2; ++u) {
    Input(up_[u], Vxlan(bcast, 5001, {10, 8, 0, 5}, {10, 9, 0, 11}, 0x0a));
    EXPECT_EQ(TunnelPackets(up_[u]).size(), 1u) << "by uplink" << u;
  }
  EXPECT_EQ(LogCount("Packet on wrong Uplink"), 0u);
  ASSERT_EQ(hxk_GNSPortDataClear(vms_[0], "com.talvor.net.vxlan.mcastip"), HXK_OK);
  for (hxk_PortID u : up_) ASSERT_EQ(sw.LagRemoveMember(u), HXK_OK);
  ASSERT_NO_FATAL_FAILURE(LacpSettled());
}

// A port leaves its network while a teaming event is delivered: the leaving
// holds the instance lock, and the event's handler, moving another VM to a
// new endpoint, wants it. The leaving posts its events only once the lock is
// down, so both end.
TEST_F(Gnl2TeamTest, APortLeavingWhileATeamingEventMovesAnotherVmEndsBoth) {
  const hxk_PortID leaving = vms_[0], moved = vms_[1];
  const int other = 1 - EndpointOf(moved);
  const size_t changes = LogCount("endpoint changed");
  // The event world is held at a gate of ours until the leaving is under the
  // instance lock; then, still on the event world, the switch pins the other
  // VM, whose teaming event is delivered there at once.
  std::function<void()> atGate = [&] {
    ozn::testing::Eventually([&] { return LogCount("Client " + std::to_string(leaving) + " left tunnel group") > 0; },
                             std::chrono::seconds(10));
    hxk_TeamOutputUplinkSet(moved, up_[other], 7);
  };
  ASSERT_EQ(hxk_NetEventRegister("test.gate"), HXK_OK);
  hxk_NetEventHandle gate = nullptr;
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                nullptr, "test.gate", [](hxk_Portset*, void*, void* f) { (*static_cast<std::function<void()>*>(f))(); },
                &atGate, &gate),
            HXK_OK);
  auto onHost = [this](std::function<void()> f) {
    return std::async(std::launch::async, [this, f] {
      hxk::Host::Scope scope(host());
      f();
    });
  };
  auto gated = onHost([] { hxk_NetEventPortsetEventPost(nullptr, "test.gate", nullptr); });
  auto left = onHost([&] { PortProp(leaving, "com.talvor.net.vxlan.id", 0); });
  // A deadlock cannot be undone: the watchdog ends the run.
  for (auto* f : {&gated, &left})
    if (f->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: the leaving port and the teaming event deadlocked\n");
      std::_Exit(1);
    }
  host().drainEvents();
  EXPECT_EQ(LogCount("endpoint changed"), changes + 1);
  std::vector<std::string> want = Expected({0, 1});
  want[0] = "none";
  want[1] = "uplink" + std::to_string(other) + " vmk" + std::to_string(other);
  EXPECT_EQ(Ways(), want);
  EXPECT_EQ(hxk_NetEventPortsetEventUnsubscribe(gate), HXK_OK);
  EXPECT_EQ(hxk_NetEventUnregister("test.gate"), HXK_OK);
}

}  // namespace
}  // namespace gnl2test
