// A distributed router the whole way (router_road.h): vm1 on switch 1
// reaches vm2 on the other host and vm3 on its own host on switch 2, by
// IPv4 and IPv6; a route through a Linux router on switch 2 is followed,
// moved to another Linux router and deleted; the VMs resolve the router's
// port by ARP and ND; an address vm1 claims fails the router's duplicate
// address detection; a peer behind a VLAN tagger on the underlay reaches
// vm1 through hostA's bridge and vm2 through the router; a host restarted
// under its agent gets its router again; a deleted router leaves the hosts
// and comes back. Root only, else skipped.
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "agents/config/statecache/types.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "common/testing/python.h"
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

// hostA's router port on switch 1 checks a second address, which only
// hostA's store gives it (no other router port holds it), by duplicate
// address detection while vm1 claims it: vm1 answers each of the router's probes with an advertisement to all
// nodes (scapy). The module marks the address duplicate and reports it, and
// hostA's realizerd writes the port's DAD state row with the failure under
// the version the control plane gave.
TEST_F(RouterRoadTest, AnAddressVm1ClaimsFailsDetectionAndShowsInThePortsDadState) {
  const std::string python = ozn::testing::FindPython3With("scapy.all");
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  std::string why;
  ASSERT_TRUE(Wire(&why)) << why;
  RoadHost& a = hosts_[0];
  const std::string claimed = "fd00:51::fe";

  // Probes a second apart, enough of them that vm1's answer comes while the
  // address is still tentative; loose, so the port routes on meanwhile.
  v::DadProfileConfigMsg profile;
  *profile.mutable_dad_profile_id() = l2road::Id(360);
  profile.set_dad_mode(v::DadProfileConfigMsg::DAD_LOOSE);
  profile.set_wait_time(1);
  profile.set_ns_retries(30);
  v::LogRouterConfigMsg router = Router();
  *router.mutable_dad_profile_id() = profile.dad_profile_id();
  v::LogRouterPortConfigMsg port = RouterPort(1, "192.168.50", "fd00:50");
  auto* second = port.add_subnet();
  second->add_ipv6(Bytes16(claimed));
  second->set_prefix_length(64);
  ASSERT_TRUE(road_.Write(a, {&profile, &router, &port}, false, &why)) << why;

  const std::string claim = R"(
import socket, struct, sys
from scapy.all import Ether, IPv6, ICMPv6ND_NS, ICMPv6ND_NA, ICMPv6NDOptDstLLAddr, sendp, sniff
mac, own, claimed = sys.argv[1:]
want = socket.inet_pton(socket.AF_INET6, claimed)
# In the address's solicited-node group, as its owner would be: the switch
# sends the group's frames only to the ports that joined it.
group = socket.inet_pton(socket.AF_INET6, 'ff02::1:ff00:0')[:13] + want[13:]
member = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, group + struct.pack('@I', socket.if_nametoindex('eth0')))
def probe(p):
    return (ICMPv6ND_NS in p and p[IPv6].src == '::' and
            socket.inet_pton(socket.AF_INET6, p[ICMPv6ND_NS].tgt) == want)
def answer(p):
    na = (Ether(src=mac, dst='33:33:00:00:00:01') / IPv6(src=own, dst='ff02::1', hlim=255) /
          ICMPv6ND_NA(tgt=claimed, R=0, S=0, O=1) / ICMPv6NDOptDstLLAddr(lladdr=mac))
    sendp(na, iface='eth0', verbose=False)
    print('answered', flush=True)
sniff(iface='eth0', lfilter=probe, prn=answer, timeout=60,
      started_callback=lambda: print('listening', flush=True))
)";
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess claimer(vm1_.ns->Exec({"timeout", "90", python, "-c", claim, vm1_.mac, vm1_.ip6, claimed}), po);
  ASSERT_TRUE(claimer.WaitForOutput("listening", 30s)) << claimer.out();

  const v::UuidMsg version = l2road::Id(361);
  v::LogRouterPortFibDadStateMsg desired;
  *desired.mutable_id() = RouterPortId(1);
  auto* tentative = desired.add_state();
  tentative->mutable_ip()->set_ipv6(Bytes16(claimed));
  tentative->set_status(v::DadStateMsg::DADSTATUS_TENTATIVE);
  *tentative->mutable_version() = version;
  ASSERT_TRUE(road_.Write(a, {&desired}, false, &why)) << why;

  v::LogRouterPortDadStateMsg key, reported;
  *key.mutable_id() = RouterPortId(1);
  EXPECT_TRUE(Eventually(
      [&] {
        reported.Clear();
        return road_.ReadObject(a, v::LOG_ROUTER_PORT_DAD_STATE, key, &reported) && reported.state_size() > 0;
      },
      60s, 200ms))
      << "no DAD state of the port; vm1's claimer:\n"
      << claimer.out();
  EXPECT_TRUE(claimer.WaitForOutput("answered", 1s)) << "vm1 saw no probe:\n" << claimer.out();
  ASSERT_EQ(reported.state_size(), 1) << reported.DebugString();
  const v::DadStateMsg& state = reported.state(0);
  EXPECT_EQ(state.status(), v::DadStateMsg::DADSTATUS_FAILURE) << reported.DebugString();
  EXPECT_EQ(state.ip().ipv6(), Bytes16(claimed)) << reported.DebugString();
  EXPECT_EQ(state.version().SerializeAsString(), version.SerializeAsString()) << reported.DebugString();
}

// A peer on the underlay's VLAN 100, behind a tagger, which hostA's module
// bridges onto switch 1 from a bridge endpoint row in hostA's store: it
// reaches vm1, resolved by ARP, and vm2 on the other host through the
// router, only while the endpoint is there.
TEST_F(RouterRoadTest, TheVlanPeerBehindTheTaggerReachesVm1ThroughTheBridge) {
  std::string why;
  if (!VlanPeerRunnable(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(Up(&why)) << why;
  ASSERT_TRUE(MakeVlanPeer(&why)) << why;
  EXPECT_FALSE(Ping(vlanPeer_, vm1_.ip)) << "reached before the bridge";
  ASSERT_TRUE(BridgeVlan(false, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return Ping(vlanPeer_, vm1_.ip); }, 60s, 500ms))
      << "bridged to vm1: " << PingText(vlanPeer_, vm1_.ip);
  for (const auto& [ns, ip, mac] : {std::tuple{vlanPeer_.ns, vm1_.ip, vm1_.mac}, {vm1_.ns, vlanPeer_.ip, vlanPeer_.mac}}) {
    const std::string entry = RunProcess(ns->Exec({"ip", "neigh", "show", ip, "dev", "eth0"})).out;
    EXPECT_NE(Lower(entry).find("lladdr " + Lower(mac)), std::string::npos) << ns->name() << ": " << entry;
    EXPECT_EQ(entry.find("PERMANENT"), std::string::npos) << ns->name() << ": " << entry;
  }
  // Routed: the gateway is the router's port on switch 1, answered through
  // the bridge, and vm2 is on switch 2 of the other host.
  EXPECT_TRUE(Eventually([&] { return Ping(vlanPeer_, vm2_.ip); }, 60s, 500ms))
      << "routed to vm2: " << PingText(vlanPeer_, vm2_.ip) << "\n"
      << RunProcess(vlanPeer_.ns->Exec({"ip", "neigh", "show", "dev", "eth0"})).out;
  const std::string gw = RunProcess(vlanPeer_.ns->Exec({"ip", "neigh", "show", vlanPeer_.gateway, "dev", "eth0"})).out;
  EXPECT_NE(gw.find("lladdr "), std::string::npos) << "gateway: " << gw;
  EXPECT_EQ(gw.find("PERMANENT"), std::string::npos) << "gateway: " << gw;
  ASSERT_TRUE(BridgeVlan(true, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return !Ping(vlanPeer_, vm1_.ip); }, 30s, 500ms)) << "reached after the bridge left";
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

// hostA's hxkhost stops with the router configured and comes back under its
// running realizerd, empty. The router app links to the new module by
// itself and sends the router again, its ports and its route through lr2:
// the module holds what it held before, and hostA's router carries vm1's
// ping, ping -6 and TCP to vm3 and its ping to lr2's network again; across
// the hosts, to vm2 and to the route moved to lr1.
TEST_F(RouterRoadTest, AHostRestartedUnderItsRunningAgentGetsItsRouterAgain) {
  std::string why;
  ASSERT_TRUE(Up(&why)) << why;
  RoadHost& a = hosts_[0];
  // lr2 answers vm1 over its own link on switch 1.
  ASSERT_TRUE(Route("192.0.2.0", lrVm2_.ip, false, &why)) << why;
  ASSERT_TRUE(Eventually([&] { return Ping(vm1_, "192.0.2.1"); }, 60s, 500ms)) << PingText(vm1_, "192.0.2.1");
  const std::string before = ModuleDump(a);
  ASSERT_NE(before.find("via " + lrVm2_.ip), std::string::npos) << before;

  const char* const kLinked = "l3: hxklink up";
  const size_t links = l2road::Count(a.AgentLog(), kLinked);
  ASSERT_TRUE(RestartHost(a, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return l2road::Count(a.AgentLog(), kLinked) > links; }, 30s, 200ms))
      << "the router app never linked to the new module";
  std::string after;
  // Without the same tables the pings below only wait out their time; end
  // here, so the hosts' logs are printed before the test's time runs out.
  ASSERT_TRUE(Eventually([&] { return (after = ModuleDump(a)) == before; }, 60s, 500ms))
      << "before:\n" << before << "after:\n" << after;

  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, vm3_.ip); }, 60s, 500ms)) << "vm1 to vm3: " << PingText(vm1_, vm3_.ip);
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, vm3_.ip6, true); }, 60s, 500ms)) << "ping -6 vm1 to vm3";
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, "192.0.2.1"); }, 60s, 500ms))
      << "through lr2: " << PingText(vm1_, "192.0.2.1");
  Iperf(vm3_, vm1_, "vm1 to vm3 after the restart");

  // Across the hosts: the router's connection was plumbed as hostA came up,
  // before its overlay's tunnel endpoint, and still reaches the tunnel.
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, vm2_.ip); }, 60s, 500ms))
      << "vm1 to vm2: " << PingText(vm1_, vm2_.ip) << Overlay(a) << Overlay(hosts_[1]);
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, vm2_.ip6, true); }, 60s, 500ms)) << "ping -6 vm1 to vm2";
  ASSERT_TRUE(ozn::testing::Sh(
      {"ip", "-n", lrVm1_.ns->name(), "route", "replace", "192.168.50.0/24", "via", lrVm1_.gateway}, &why))
      << why;
  ASSERT_TRUE(Route("192.0.2.0", lrVm1_.ip, false, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return Ping(vm1_, "192.0.2.1"); }, 60s, 500ms))
      << "through lr1: " << PingText(vm1_, "192.0.2.1") << Overlay(a);
  Iperf(vm2_, vm1_, "vm1 to vm2 after the restart");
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
