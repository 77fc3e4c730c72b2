// A distributed router the whole way (router_road.h): vm1 on switch 1
// reaches vm2 on the other host and vm3 on its own host on switch 2, by
// IPv4 and IPv6; a route through a Linux router on switch 2 is followed,
// moved to another Linux router and deleted; the VMs resolve the router's
// port by ARP and ND; a deleted router leaves the hosts and comes back. Root
// only, else skipped.
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>

#include "agents/config/statecache/types.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"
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

// A barrier written after the router comes back processed by the router's
// application on each host.
TEST_F(RouterRoadTest, ABarrierAfterTheRouterComesBackProcessed) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  v::BarrierMsg barrier;
  *barrier.mutable_id() = l2road::Id(350);
  barrier.set_desired_state_version(7);
  for (RoadHost& h : hosts_) ASSERT_TRUE(road_.Write(h, {&barrier}, false, &why)) << why;
  for (RoadHost& h : hosts_) {
    v::ProcessedBarrierMsg key, done;
    key.set_vertical_id(v::VERTICAL_ID_L3);
    EXPECT_TRUE(Eventually(
        [&] { return road_.ReadObject(h, v::PROCESSED_BARRIER, key, &done) && done.barrier_num() == 7; }, 30s, 100ms))
        << h.name << ": " << done.DebugString();
  }
}

// hostA's realizerd restarts and syncs its router module in full, and
// nothing is lost: vm1 still reaches vm3 through hostA's router, by both
// families. Then hostB's hxkhost stops with its router configured: the
// switch goes before the modules unload, the router's port with it, and
// the router's LIFs are still freed rather than waited for.
TEST_F(RouterRoadTest, ARestartedAgentSyncsTheRouterAndAHostStopsWithItsRouterConfigured) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  const char* const kFullSync = "Full Sync Message: state = Done";
  const size_t syncs = l2road::Count(a.Log(), kFullSync);
  ASSERT_TRUE(road_.StopAgent(a, &why)) << why;
  ASSERT_TRUE(road_.StartAgent(a, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return l2road::Count(a.Log(), kFullSync) > syncs; }, 60s, 200ms))
      << "the restarted agent synced nothing";
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, vm3_.ip); }, 60s, 500ms)) << "vm1 to vm3";
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, vm3_.ip6, true); }, 60s, 500ms)) << "ping -6 vm1 to vm3";

  ASSERT_TRUE(road_.StopAgent(b, &why)) << why;
  b.Stop();
  EXPECT_EQ(l2road::Count(b.Log(), "Instance Deletion failure"), 0u) << "the router module's teardown";
}

// The router deleted in both stores while both hosts run: each module lets
// go of it with its LIFs and routes, and vm1 reaches nothing through it.
// Made again under the same id, it routes as before.
TEST_F(RouterRoadTest, ADeletedRouterLeavesBothModulesAndOneMadeAgainRoutes) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  ASSERT_TRUE(ozn::testing::Sh(
      {"ip", "-n", lrVm1_.ns->name(), "route", "replace", "192.168.50.0/24", "via", lrVm1_.gateway}, &why))
      << why;
  const std::string name = CfgAgent::UuidMsgToString(kRouter);
  const uint32_t behind = inet_addr("192.0.2.1"), host = inet_addr("255.255.255.255");
  // Its LIFs and the route through lr1, as each module holds them.
  auto routes = [&](const RoadHost& h) {
    GnrhxkInstance instance{};
    if (!RouterIn(h, &instance) || instance.numLifs < 2) return false;
    GnrhxkRoute* r = nullptr;
    if (GNRHXK_GetResolveRoute(name.c_str(), behind, host, 0, &r) != 0) return false;
    const bool via = r->dest == inet_addr("192.0.2.0");
    GNRHXK_ReleaseRoute(r);
    return via;
  };
  auto reached = [&] { return Ping(vm1_, vm2_.ip) && Ping(vm1_, vm3_.ip) && Ping(vm1_, "192.0.2.1"); };
  ASSERT_TRUE(Route("192.0.2.0", lrVm1_.ip, false, &why)) << why;
  for (const RoadHost& h : hosts_) EXPECT_TRUE(Eventually([&] { return routes(h); }, 30s, 200ms)) << h.name;
  ASSERT_TRUE(Eventually(reached, 60s, 500ms)) << "before: " << PingText(vm1_, "192.0.2.1");

  for (RoadHost& h : hosts_) ASSERT_TRUE(DeleteRouter(h, &why)) << why;
  for (const RoadHost& h : hosts_) {
    setenv("HXK_ROOT", h.root.c_str(), 1);
    GnrhxkList* lifs = nullptr;
    EXPECT_TRUE(GNRHXK_GetLifs(name.c_str(), &lifs) != 0 || lifs->count == 0)
        << h.name << " lists LIFs of the deleted router";
    GNRHXK_ReleaseLifs(lifs);
    GnrhxkRoute* r = nullptr;
    EXPECT_NE(GNRHXK_GetResolveRoute(name.c_str(), behind, host, 0, &r), 0) << h.name << " resolves through it";
    GNRHXK_ReleaseRoute(r);
    GnrhxkList* all = nullptr;
    ASSERT_EQ(GNRHXK_GetInstances(&all), 0) << h.name << ": errno " << errno;
    EXPECT_EQ(all->count, 0) << h.name << " keeps router instances";
    GNRHXK_ReleaseInstances(all);
  }
  for (const Vm* to : {&vm2_, &vm3_}) {
    EXPECT_TRUE(Eventually([&] { return !Ping(vm1_, to->ip); }, 30s, 500ms)) << "vm1 still reaches " << to->name;
  }
  EXPECT_FALSE(Ping(vm1_, "192.0.2.1")) << "vm1 still reaches lr1's network";

  ASSERT_TRUE(MakeRouter(&why)) << why;
  ASSERT_TRUE(Route("192.0.2.0", lrVm1_.ip, false, &why)) << why;
  for (const RoadHost& h : hosts_) EXPECT_TRUE(Eventually([&] { return routes(h); }, 30s, 200ms)) << h.name;
  EXPECT_TRUE(Eventually(reached, 60s, 500ms))
      << "made again: vm2 " << PingText(vm1_, vm2_.ip) << "\nvm3 " << PingText(vm1_, vm3_.ip) << "\nlr1 "
      << PingText(vm1_, "192.0.2.1");
}

}  // namespace
}  // namespace rroad
