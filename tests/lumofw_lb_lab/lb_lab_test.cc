// The distributed load balancer on real connections. vm1 sits behind a tap
// whose switch port is filtered by the firewall and carries the logical
// switch port the service names; the other port's tap leads into "lan", a
// bridge to vm2 and vm3 that also routes the virtual addresses' subnet, so
// vm1 reaches a virtual address through lan's gateway address, its filter
// rewrites the destination to a member and the member answers vm1 directly.
// Everyone finds everyone by ARP. The module is loaded as hxkhost loads
// it; rules and the balancer's configuration arrive through its device.
// Needs root, /dev/net/tun, curl, python3, ethtool and ss; skipped otherwise.
#include "tests/lumofw_lb_lab/lb_lab_fixture.h"

namespace {

using namespace lblab;

// The service came before vm1's port and balances once the filter is up:
// round robin over two members of equal weight alternates curl's
// connections between them, each logged on creation; the persistent
// virtual server gives every connection of vm1 the same member.
TEST_F(LbLabPortLaterTest, SpreadByRoundRobinAndHeldByPersistence) {
  constexpr int kConnections = 8;
  std::map<std::string, int> served;
  std::vector<std::string> want;
  std::string previous;
  for (int i = 0; i < kConnections; ++i) {
    Answer a = Curl(kBalanced);
    ASSERT_FALSE(a.member.empty());
    EXPECT_NE(a.member, previous) << "connection " << i << " went to the member before";
    previous = a.member;
    ++served[a.member];
    want.push_back(Line(Named(a.member), a.clientPort, "Create"));
  }
  EXPECT_EQ(served, (std::map<std::string, int>{{"vm2", kConnections / 2}, {"vm3", kConnections / 2}}));
  EXPECT_TRUE(Eventually([&] { return Logged("Create").size() >= want.size(); }, 5s));
  EXPECT_EQ(Logged("Create"), want);

  served.clear();
  for (int i = 0; i < 6; ++i) ++served[Curl(kPersistent).member];
  EXPECT_EQ(served.size(), 1u) << "members of the persistent virtual server: " << served.size();
  EXPECT_EQ(served.begin()->second, 6);
}

// A full synchronisation without the member a held connection went to:
// new connections go to the other member, and the held one is closed on
// its next packet, the access log writing its close.
TEST_F(LbLabTest, MemberRemovedByFullSyncDrains) {
  ASSERT_EQ(Update(Service(Both())), 0u);
  ozn::testing::WriteFile(dir_.file("held.py"), kHeldClient);
  Subprocess held(vm1_->Exec({"/usr/bin/python3", dir_.file("held.py"), kBalanced}), {.merge_stderr = true});
  ASSERT_TRUE(held.WaitForOutput("port ", 10s)) << held.out();
  ASSERT_TRUE(Eventually([&] { return Logged("Create").size() == 1; }, 5s));
  const std::string created = Logged("Create")[0];
  const Member& gone = created.find(kMembers[0].addr) != std::string::npos ? kMembers[0] : kMembers[1];
  const Member& kept = &gone == &kMembers[0] ? kMembers[1] : kMembers[0];
  const std::string heldPort = created.substr(created.find("Client.Port: '") + 14);
  const std::string port = heldPort.substr(0, heldPort.find('\''));
  ASSERT_EQ(created, Line(gone, port, "Create"));

  ASSERT_EQ(Update(Service({{kept.addr, kMemberPort}}, true)), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Curl(kBalanced).member, kept.name) << "connection " << i;
  ASSERT_TRUE(held.Write("send\n"));
  ASSERT_TRUE(held.WaitForOutput("sent", 10s)) << held.out();
  const std::string close = Line(gone, port, "Close");
  auto closed = [&] {
    for (const std::string& l : Logged("Close")) {
      if (l == close) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(closed, 30s, 100ms)) << "no close of the held connection; closes:\n"
                                              << testing::PrintToString(Logged("Close"));
  held.CloseStdin();
}

}  // namespace
