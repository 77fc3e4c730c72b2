// Tunnel uplinks and teaming: a tunnel group per switch spreading the
// teaming's active uplinks over the endpoints.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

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
