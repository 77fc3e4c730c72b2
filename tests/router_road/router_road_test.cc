// A distributed router the whole way (router_road.h): vm1 on switch 1
// reaches vm2 on the other host and vm3 on its own host on switch 2, by
// IPv4 and IPv6; a route through a Linux router on switch 2 is followed,
// moved to another Linux router and deleted; the VMs resolve the router's
// port by ARP and ND. Root only, else skipped.
#include <algorithm>
#include <cctype>

#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "tests/router_road/router_road.h"

namespace rroad {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST_F(RouterRoadTest, Vm1ReachesBothVmsOfTheOtherSwitchThroughTheRouter) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  for (const Vm* to : {&vm2_, &vm3_}) EXPECT_TRUE(Ping(*to, vm1_.ip)) << to->name << " back to vm1";
  // Resolved, not written: the gateway's entry in each VM is learned.
  for (const Vm* vm : {&vm1_, &vm2_, &vm3_}) {
    const std::string entry = RunProcess(vm->ns->Exec({"ip", "neigh", "show", vm->gateway, "dev", "eth0"})).out;
    EXPECT_NE(Lower(entry).find(std::string("lladdr ") + kRouterMac), std::string::npos) << vm->name << ": " << entry;
    EXPECT_EQ(entry.find("PERMANENT"), std::string::npos) << vm->name << ": " << entry;
  }
  Iperf(vm2_, vm1_, "vm1 to vm2 across the hosts");
  Iperf(vm3_, vm1_, "vm1 to vm3 on its own host");
}

TEST_F(RouterRoadTest, Vm1ReachesBothVmsOfTheOtherSwitchByIPv6) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  for (const Vm* to : {&vm2_, &vm3_})
    EXPECT_TRUE(Eventually([&] { return Ping(vm1_, to->ip6, true); }, 60s, 500ms)) << "ping -6 vm1 to " << to->name;
}

TEST_F(RouterRoadTest, ARouteThroughALinuxRouterIsFollowedMovedAndDeleted) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  // Each Linux router answers for 192.0.2.1 and sends vm1's side back
  // through the distributed router.
  for (const Vm* lr : {&lrVm1_, &lrVm2_})
    ASSERT_TRUE(ozn::testing::Sh({"ip", "-n", lr->ns->name(), "route", "replace", "192.168.50.0/24", "via", lr->gateway},
                                 &why))
        << why;
  EXPECT_NE(PingText(vm1_, "192.0.2.1").find("Net Unreachable"), std::string::npos) << "no route yet";

  ASSERT_TRUE(Route("192.0.2.0", lrVm1_.ip, false, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, "192.0.2.1"); }, 60s, 500ms))
      << "via lr1: " << PingText(vm1_, "192.0.2.1");

  if (ozn::testing::Have("tshark")) {
    ProcessOptions po;
    po.merge_stderr = true;
    Subprocess capture(lrVm2_.ns->Exec({"timeout", "60", "tshark", "-n", "-l", "-i", "eth0", "-c", "2", "-f",
                                        "icmp and src host " + vm1_.ip + " and dst host 192.0.2.1"}),
                       po);
    ASSERT_TRUE(capture.WaitForOutput("Capturing on", 30s)) << capture.out();
    ASSERT_TRUE(Route("192.0.2.0", lrVm2_.ip, false, &why)) << why;
    EXPECT_TRUE(Eventually([&] { return Ping(vm1_, "192.0.2.1"); }, 60s, 500ms))
        << "via lr2: " << PingText(vm1_, "192.0.2.1");
    EXPECT_TRUE(capture.WaitForOutput("Echo (ping) request", 30s)) << "lr2 saw none of vm1's echoes:\n"
                                                                    << capture.out();
  } else {
    ASSERT_TRUE(Route("192.0.2.0", lrVm2_.ip, false, &why)) << why;
    EXPECT_TRUE(Eventually([&] { return Ping(vm1_, "192.0.2.1"); }, 60s, 500ms));
  }

  ASSERT_TRUE(Route("192.0.2.0", "", true, &why)) << why;
  std::string text;
  EXPECT_TRUE(Eventually(
      [&] { return (text = PingText(vm1_, "192.0.2.1")).find("Net Unreachable") != std::string::npos; }, 60s, 500ms))
      << text;
}

TEST_F(RouterRoadTest, TheRoutersPortAnswersArpAndNeighbourSolicitation) {
  std::string why;
  ASSERT_TRUE(Wire(&why)) << why;
  if (ozn::testing::Have("arping")) {
    const auto r = RunProcess(vm1_.ns->Exec({"arping", "-c", "1", "-w", "5", "-I", "eth0", vm1_.gateway}));
    EXPECT_NE(Lower(r.out).find(kRouterMac), std::string::npos) << r.Describe();
  }
  if (ozn::testing::Have("ndisc6")) {
    const auto r = RunProcess(vm1_.ns->Exec({"ndisc6", "-1", "-r", "3", vm1_.gateway6, "eth0"}));
    EXPECT_NE(Lower(r.out).find(kRouterMac), std::string::npos) << r.Describe();
  }
}

}  // namespace
}  // namespace rroad
