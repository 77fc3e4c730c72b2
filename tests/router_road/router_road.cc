/*
 * Builds, drives and dismantles a two-host lab in which one logical router, present on both hosts,
 * joins two logical switches that carry VMs and Linux router namespaces. The constructor registers
 * a hook that adds ports and namespaces to a host; Make then addresses the namespaces and opens
 * the router's connection on both hosts. Up writes the configuration into the two stores, copies
 * what one host learned to the other as remote state, and pings across the router. Finish goes
 * backwards: router objects, then connections, then hosts. Calls into the management libraries
 * find their host through the process-wide variable HXK_ROOT, so it is set again before work on a
 * host, and calls for different hosts must not overlap.
 */
#include "tests/router_road/router_road.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "agents/config/statecache/types.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "tests/l2_road/controller.h"

namespace rroad {

using namespace std::chrono_literals;
using l2road::Id;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

// Callers pass k from 1, which gives 311 and 312; 310 itself is the id of the global configuration
// that MakeRouter writes.
v::UuidMsg RouterPortId(int k) { return Id(310 + k); }

// The result is the raw address in network order with zero bytes inside, hence the explicit
// length: "fd00:50::fe" becomes fd 00 00 50, eleven zero bytes and fe.
std::string Bytes16(const std::string& text) {
  in6_addr a{};
  inet_pton(AF_INET6, text.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

v::LogRouterConfigMsg Router() {
  v::LogRouterConfigMsg r;
  *r.mutable_id() = kRouter;
  r.set_gnr_id(kGnrId);
  r.set_name("dr-1");
  return r;
}

v::LogRouterPortConfigMsg RouterPort(int k, const std::string& net, const std::string& net6) {
  v::LogRouterPortConfigMsg p;
  *p.mutable_id() = RouterPortId(k);
  *p.mutable_log_router_id() = kRouter;
  p.mutable_mac()->set_mac(l2road::Mac(kRouterMac));
  auto* s4 = p.add_subnet();
  s4->add_ipv4(l2road::Ipv4(net + ".254"));
  s4->set_prefix_length(24);
  auto* s6 = p.add_subnet();
  s6->add_ipv6(Bytes16(net6 + "::fe"));
  s6->set_prefix_length(64);
  p.mutable_attachment()->set_link_type(v::DOWNLINK);
  p.mutable_attachment()->set_mtu(1500);
  p.set_admin_state_up(true);
  return p;
}

namespace {

// The switch port that links router port k.
v::UuidMsg LinkPortId(int k) { return Id(320 + k); }
// One fixed id means the lab has a single static route: Route rewrites or erases this row, and
// DeleteRouter removes it along with the router.
v::UuidMsg RouteId() { return Id(330); }
// The Linux router k's logical port and VIF.
v::UuidMsg LinuxRouterPortId(int k) { return Id(340 + k); }
std::string LinuxRouterVif(int k) { return "vif-lr" + std::to_string(k); }
// k becomes the last hex digit, so 1 gives 02:00:00:60:00:31. The values 1 and 2 are the eth0
// ports of lr1 and lr2; 3 is lr2's second port, eth1.
std::string LinuxRouterMac(int k) { return "02:00:00:60:00:3" + std::to_string(k); }
std::string RouterConnPort(const RoadHost& h) { return "rtr-" + h.name; }

// Starts from the L2 road's switch and replaces id, binding and VNI, so whatever else that switch
// sets holds here too. PublishAll stamps the same binding on the VTEPs it publishes.
v::LogSwitchConfigMsg Switch(const v::UuidMsg& id, uint32_t vni) {
  v::LogSwitchConfigMsg ls = l2road::LogicalSwitch();
  *ls.mutable_id() = id;
  ls.set_transport_binding(v::TRANSPORT_BINDING_VXLAN_STANDARD);
  ls.set_vni(vni);
  return ls;
}

v::LogSwitchPortConfigMsg VmPort(const v::UuidMsg& id, const v::UuidMsg& ls, const std::string& vif) {
  v::LogSwitchPortConfigMsg p = l2road::LogicalPort(id, vif);
  *p.mutable_log_switch_id() = ls;
  return p;
}

// The port is attached to a router port instead of a VIF. The pairing goes by k: link port 321
// names router port 311, which RouterPort(1, ...) creates, and DeleteRouter has to remove both.
v::LogSwitchPortConfigMsg LinkPort(int k, const v::UuidMsg& ls) {
  v::LogSwitchPortConfigMsg p;
  *p.mutable_id() = LinkPortId(k);
  *p.mutable_log_switch_id() = ls;
  *p.mutable_attachment()->mutable_link_attachment()->mutable_peer_router_port_uuid() = RouterPortId(k);
  p.set_admin_state_up(true);
  return p;
}

// Yields one list entry of the host's YAML configuration. The six-space indent has to match the
// rtrport entry, since these lines are appended to it.
std::string PortLine(const std::string& name, const std::string& ns, const std::string& mac, const v::UuidMsg& port,
                     const std::string& vif, const std::string& ifname = "eth0") {
  return "      - {name: " + name + ", backend: tap, ifname: " + ifname + ", netns: " + ns + ", mac: \"" + mac + "\", vm: uuid-" +
         name + ", zvPort: " + CfgAgent::UuidMsgToString(port) + ", vifId: " + vif + "}\n";
}

}  // namespace

RouterRoad::RouterRoad(const std::string& tag) : road_(tag, true, true), tag_(tag) {
  road_.AddModule("ozn_gnrb");
  road_.AddAgentApp(
      "    <app><name>gnrb</name><enabled>true</enabled>"
      "<config><hxklink><path>ozn_gnrb_hxklink</path></hxklink></config></app>");
  // The hook captures this and fills lr1_ and lr2_, whose raw pointers Make stores in the Vm
  // records. The object must therefore stay at its address, and the hook must have run before
  // those records are built.
  road_.Prepare([this, tag](RoadHost& h, std::string* why) {
    // The router module names a switch by its id in this form.
    h.gnsId = "60 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 0" + std::to_string(h.n);
    // The VLAN peer's bridged frames cross the uplink with their tag in the
    // frame's metadata.
    h.uplinkExtra = "vlanOffload: true";
    // The port only makes the switch know the router's zvPort; the module
    // opens its own port there.
    h.extraPorts = "      - {name: rtrport, zvPort: " + RouterConnPort(h) + "}\n";
    // The Linux routers sit crosswise: hostA (n = 1) gets lr2 and hostB gets lr1. Configure writes
    // the logical ports by the same split, so a change here needs one there.
    const int k = h.n == 2 ? 1 : 2;
    auto& lr = k == 1 ? lr1_ : lr2_;
    if (!(lr = ozn::testing::NetNamespace::Create(tag + "l" + std::to_string(k), why))) return false;
    h.extraPorts += PortLine("lr" + std::to_string(k) + ".eth0", lr->name(), LinuxRouterMac(k), LinuxRouterPortId(k),
                             LinuxRouterVif(k));
    // lr2 gets a second leg, eth1, which Configure puts on switch 1 while its eth0 is on switch 2.
    // That lets it forward between the two switches without the distributed router.
    if (k == 2) {
      h.extraPorts += PortLine("lr2.eth1", lr->name(), LinuxRouterMac(3), LinuxRouterPortId(3), LinuxRouterVif(3),
                               "eth1");
    }
    return true;
  });
}

// Meant to be asked before Make, while nothing has been created yet, so that an unfit machine
// leads to a skip and not to a failure.
bool RouterRoad::Runnable(std::string* why) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "the road needs root and taps";
    return false;
  }
  for (const char* p : {"ping", "iperf3"})
    if (!ozn::testing::Have(p)) {
      *why = std::string(p) + " not found";
      return false;
    }
  return true;
}

// On failure, made tells the caller whether the lab could be created at all: SetUp fails the test
// if it is true and skips otherwise. The Vm records point to namespaces owned elsewhere and are
// valid only as long as those live.
bool RouterRoad::Make(bool* made, std::string* why) {
  if (!road_.Make(made, why)) return false;
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  vm1_ = {"vm1", a.vm.get(), "192.168.50.1", "fd00:50::1", a.VmMac(), "192.168.50.254", "fd00:50::fe"};
  vm2_ = {"vm2", b.vm.get(), "192.168.60.2", "fd00:60::2", b.VmMac(), "192.168.60.254", "fd00:60::fe"};
  vm3_ = {"vm3", a.vm2.get(), "192.168.60.3", "fd00:60::3", a.Vm2Mac(), "192.168.60.254", "fd00:60::fe"};
  lrVm1_ = {"lr1", lr1_.get(), "192.168.60.31", "fd00:60::31", LinuxRouterMac(1), "192.168.60.254", "fd00:60::fe"};
  lrVm2_ = {"lr2", lr2_.get(), "192.168.60.32", "fd00:60::32", LinuxRouterMac(2), "192.168.60.254", "fd00:60::fe"};
  // The same namespace as lrVm2_, seen from switch 1. The empty gateway makes Address leave the
  // default routes alone, so lr2 keeps the ones through eth0.
  lrVm2s1_ = {"lr2", lr2_.get(), "192.168.50.32", "fd00:50::32", LinuxRouterMac(3), "", ""};
  for (const Vm* vm : {&vm1_, &vm2_, &vm3_, &lrVm1_, &lrVm2_})
    if (!Address(*vm, "eth0", why)) return false;
  if (!Address(lrVm2s1_, "eth1", why)) return false;
  // Both Linux routers carry the same address behind them, so a route to that network can move
  // from one to the other by its gateway alone while the destination stays the same.
  for (const Vm* lr : {&lrVm1_, &lrVm2_}) {
    // The network behind it: its loopback (no dummy links on every kernel).
    if (!Sh({"ip", "-n", lr->ns->name(), "addr", "add", "192.0.2.1/24", "dev", "lo"}, why)) return false;
  }
  // The connection must exist before Configure writes the router ports, because the module drops
  // ports that arrive ahead of it.
  for (RoadHost& h : hosts_)
    if (!Plumb(h, why)) return false;
  return true;
}

// Hosts without a namespace are passed over, so this also works after a Make that stopped halfway.
std::string RouterRoad::Dumps() {
  std::string out;
  for (RoadHost& h : hosts_) {
    if (!h.ns) continue;
    out += "==== " + h.name + " dump: " + h.Ask("dump") + "\n==== hxkhost\n" + l2road::Tail(h.Log()) +
           "\n==== realizerd\n" + l2road::Tail(h.AgentLog()) + "\n";
  }
  return out;
}

bool RouterRoad::Finish(std::string* why) {
  // The bridge's LIF holds the router's connection until it goes.
  bool ok = StopVlanPeer(why);
  // The call stands before "&& ok" here and below so that it runs even after an earlier step
  // failed; the other way round, one failure would leave the remaining steps undone. Unplumb needs
  // the hosts still running, so the road stops last.
  ok = Unplumb(why) && ok;
  return road_.Stop(why) && ok;
}

void RouterRoadTest::SetUp() {
  std::string why;
  if (!Runnable(&why)) GTEST_SKIP() << why;
  bool made = false;
  if (!Make(&made, &why)) {
    if (made) FAIL() << why;
    GTEST_SKIP() << why;
  }
}

// GoogleTest calls this after a skipped or failed SetUp too, so Finish has to cope with a lab that
// was partly built or not at all. The dumps come first because they query the running hosts.
void RouterRoadTest::TearDown() {
  if (HasFailure()) std::cerr << Dumps();
  std::string why;
  EXPECT_TRUE(Finish(&why)) << why;
}

// Can be run again on the same device, which RestartHost relies on: the old global addresses are
// flushed before the new ones are added, and routes are replaced.
bool RouterRoad::Address(const Vm& vm, const std::string& dev, std::string* why) {
  const std::string& ns = vm.ns->name();
  // IPv6 has to be on before the address is added below. The results are ignored here; if IPv6
  // stayed off, adding the address would fail and be reported. Without duplicate address detection
  // the address is usable at once.
  for (const std::string& key : {std::string("net.ipv6.conf.all.disable_ipv6=0"), "net.ipv6.conf." + dev + ".disable_ipv6=0",
                                "net.ipv6.conf." + dev + ".accept_dad=0"})
    RunProcess(vm.ns->Exec({"sysctl", "-q", "-w", key}));
  // The MTU of 1400 leaves room for the tunnel headers: VXLAN over IPv4 adds 50 bytes, so a full
  // packet takes 1450 on the underlay.
  if (!Sh({"ip", "-n", ns, "link", "set", "lo", "up"}, why) ||
      !Sh({"ip", "-n", ns, "link", "set", dev, "address", vm.mac, "mtu", "1400", "up"}, why) ||
      !Sh({"ip", "-n", ns, "addr", "flush", "dev", dev, "scope", "global"}, why) ||
      !Sh({"ip", "-n", ns, "addr", "add", vm.ip + "/24", "dev", dev}, why) ||
      !Sh({"ip", "-n", ns, "-6", "addr", "add", vm.ip6 + "/64", "dev", dev, "nodad"}, why))
    return false;
  if (vm.gateway.empty()) return true;
  // The gateways are the router ports' own addresses. They are reachable on the link only once the
  // subnets above are assigned, so these commands come last.
  return Sh({"ip", "-n", ns, "route", "replace", "default", "via", vm.gateway}, why) &&
         Sh({"ip", "-n", ns, "-6", "route", "replace", "default", "via", vm.gateway6}, why);
}

// The router module's port on the host's switch, as the host's tools open
// it through the router's management library.
bool RouterRoad::Plumb(RoadHost& h, std::string* why) {
  // The host's own connection to the port has to go first, as the module opens the same zvPort
  // below.
  const std::string r = h.Ask("vnic disconnect rtrport");
  if (r.substr(0, 2) != "ok") {
    *why = h.name + ": rtrport: " + r;
    return false;
  }
  setenv("HXK_ROOT", h.root.c_str(), 1);
  if (GNRHXK_PlumbGnrConnection(h.HostSwitch().c_str(), RouterConnPort(h).c_str(), 0, kRouterMac, "", "") != 0) {
    *why = h.name + ": the router's connection: errno " + std::to_string(errno) + "\n" + h.Log();
    return false;
  }
  return true;
}

// With a null copy this is a mere test for presence. The instance belongs to the library, so it is
// copied before the release. Any error from the lookup counts as absence.
bool RouterRoad::RouterIn(const RoadHost& h, GnrhxkInstance* copy) {
  setenv("HXK_ROOT", h.root.c_str(), 1);
  GnrhxkInstance* instance = nullptr;
  if (GNRHXK_GetInstance(CfgAgent::UuidMsgToString(kRouter).c_str(), &instance) != 0) return false;
  if (copy) *copy = *instance;
  GNRHXK_ReleaseInstance(instance);
  return true;
}

namespace {

std::string Ipv4Text(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &networkOrder, text, sizeof text);
  return text;
}

std::string Ipv6Text(const uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

std::string LifLine(const GnrhxkLif& lif) {
  const uint32_t ip = lif.ip, prefix = lif.prefixLen, segment = lif.segmentId, macHigh = lif.macHigh, type = lif.type,
                 flags = lif.flags, v6 = lif.numIpv6;
  const uint16_t macLow = lif.macLow;
  std::ostringstream out;
  out << "lif " << lif.name << " on " << lif.switchName << " " << Ipv4Text(ip) << "/" << prefix << " segment "
      << segment << " mac " << std::hex << macHigh << ":" << macLow << std::dec << " type " << type << " flags "
      << flags << " state " << int(lif.state) << " dad " << int(lif.dadMode) << " ra " << int(lif.raMode);
  // The module's count is capped by the size of the array, so a larger count cannot lead the loop
  // past its end. RouteLine does the same for next hops.
  for (uint32_t i = 0; i < std::min<uint32_t>(v6, std::size(lif.ipv6)); ++i) {
    const uint32_t p6 = lif.ipv6[i].prefixLen;
    out << " " << Ipv6Text(lif.ipv6[i].addr) << "/" << p6;
  }
  return out.str();
}

std::string RouteLine(const GnrhxkRoute& route) {
  const uint32_t dest = route.dest, mask = route.mask, flags = route.flags;
  std::ostringstream out;
  out << "route " << Ipv4Text(dest) << " mask " << Ipv4Text(mask) << " flags " << flags;
  for (int i = 0; i < std::min<int>(route.numNextHops, std::size(route.nextHop)); ++i) {
    const uint32_t gateway = route.nextHop[i].gateway;
    out << " via " << Ipv4Text(gateway) << " on " << route.nextHop[i].lif;
  }
  return out.str();
}

}  // namespace

// Returns an empty string if the host has no instance of the router. Otherwise the instance line
// comes first, outside the sort, and the rest follows in sorted order, so two dumps can be
// compared as text. A list that cannot be fetched adds no lines.
std::string RouterRoad::ModuleDump(const RoadHost& h) {
  GnrhxkInstance instance{};
  if (!RouterIn(h, &instance)) return "";
  const std::string name = CfgAgent::UuidMsgToString(kRouter);
  const uint32_t id = instance.routerId, mode = instance.mode, pmacHigh = instance.pmacHigh;
  const uint16_t pmacLow = instance.pmacLow;
  std::ostringstream head;
  head << "instance " << instance.name << " id " << id << " mode " << mode << " pmac " << std::hex << pmacHigh << ":"
       << pmacLow;
  std::vector<std::string> lines;
  GnrhxkList* lifs = nullptr;
  if (GNRHXK_GetLifs(name.c_str(), &lifs) == 0) {
    const auto* entries = static_cast<const GnrhxkLif*>(lifs->entries);
    for (int32_t i = 0; i < lifs->count; ++i) lines.push_back(LifLine(entries[i]));
    GNRHXK_ReleaseLifs(lifs);
  }
  GnrhxkList* routes = nullptr;
  if (GNRHXK_GetRoutes(name.c_str(), &routes) == 0) {
    const auto* entries = static_cast<const GnrhxkRoute*>(routes->entries);
    for (int32_t i = 0; i < routes->count; ++i) lines.push_back(RouteLine(entries[i]));
    GNRHXK_ReleaseRoutes(routes);
  }
  void* routes6 = nullptr;
  uint32_t count6 = 0;
  // Unlike the two lists above, this result is a plain buffer that the caller frees; just its
  // count is used.
  if (GNRHXK_GetRoutesv6(name.c_str(), &routes6, &count6) == 0) {
    lines.push_back("ipv6 routes " + std::to_string(count6));
    free(routes6);
  }
  // The module lists in the order it took them; a sync may take them in another.
  std::sort(lines.begin(), lines.end());
  std::string out = head.str() + "\n";
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

bool RouterRoad::RestartHost(RoadHost& h, std::string* why) {
  h.Stop();
  // The host's tools plumb the router's connection as the host comes up, and
  // the module drops router ports that come before it: realizerd is held
  // until then, and finds the module by itself when it goes on.
  h.agent->Kill(SIGSTOP);
  // The ports of the restarted host, with lr2 listed once for each of its two devices. They must
  // match what the hook configured for that host, since their addresses are set anew here.
  std::vector<std::pair<const Vm*, const char*>> vms = {{&vm2_, "eth0"}, {&lrVm1_, "eth0"}};
  if (h.n == 1) vms = {{&vm1_, "eth0"}, {&vm3_, "eth0"}, {&lrVm2_, "eth0"}, {&lrVm2s1_, "eth1"}};
  bool ok = road_.StartHost(h, why);
  for (const auto& [vm, dev] : vms) ok = ok && Address(*vm, dev, why);
  ok = ok && Plumb(h, why);
  // Sent whether or not the steps before it succeeded; otherwise realizerd would stay frozen and
  // could not act on a later SIGTERM.
  h.agent->Kill(SIGCONT);
  return ok;
}

// The messages carry ids alone, as erasing goes by key. Route, link ports, router ports and router
// leave in one write; switches, VM ports and the global configuration stay.
bool RouterRoad::DeleteRouter(RoadHost& h, std::string* why) {
  v::LogRouterPortConfigMsg rp1, rp2;
  *rp1.mutable_id() = RouterPortId(1);
  *rp2.mutable_id() = RouterPortId(2);
  v::LogSwitchPortConfigMsg link1, link2;
  *link1.mutable_id() = LinkPortId(1);
  *link2.mutable_id() = LinkPortId(2);
  v::LogRouterConfigMsg router;
  *router.mutable_id() = kRouter;
  v::FibMsg route;
  *route.mutable_id() = RouteId();
  if (!road_.Write(h, {&route, &link1, &link2, &rp1, &rp2, &router}, true, why)) return false;
  // The write changes the store, and the module follows later, so its state is polled. The message
  // is appended, which lets Unplumb gather the failures of both hosts.
  if (!Eventually([&] { return !RouterIn(h, nullptr); }, 30s, 200ms)) {
    *why += h.name + " keeps the router\n";
    return false;
  }
  return true;
}

// The router leaves the stores and so the modules; then the connection,
// which the module keeps while LIFs use it, goes before its host does. The
// instance goes before its LIFs are freed, and until then the module refuses
// the unplumb with EINVAL.
bool RouterRoad::Unplumb(std::string* why) {
  bool ok = true;
  for (RoadHost& h : hosts_) {
    // A host that is not running, or has no controller to write through, is passed over, so a
    // partly built lab can still be finished.
    if (!h.hxkhost || !h.hxkhost->running() || !h.controller) continue;
    if (!DeleteRouter(h, why)) ok = false;
    setenv("HXK_ROOT", h.root.c_str(), 1);
    int err = 0;
    const bool gone = Eventually(
        [&] {
          // EINVAL means "try again"; success or any other errno ends the wait at once. So EINVAL,
          // EINVAL, 0 ends well, while a different errno stops the polling but is still reported
          // below.
          err = GNRHXK_UnPlumbGnrConnection(h.HostSwitch().c_str()) == 0 ? 0 : errno;
          return err != EINVAL;
        },
        30s, 200ms);
    if (!gone || err != 0) {
      *why += h.name + ": the router's connection stays: errno " + std::to_string(err) + "\n";
      ok = false;
    }
  }
  return ok;
}

// Works in phases across both hosts: transport nodes and sessions, then tunnel addresses, then
// switches and VM ports, then the router. PublishAll later looks for the VTEPs whose addresses are
// checked here.
bool RouterRoad::Configure(std::string* why) {
  for (RoadHost& h : hosts_) {
    const v::TransportNodeConfigMsg tn =
        l2road::TransportNode(h.NodeId(), h.HostSwitch(), "vmk0", static_cast<uint32_t>(h.n));
    if (!road_.Write(h, {&tn}, false, why) || !road_.Session(h, why)) return false;
  }
  for (RoadHost& h : hosts_)
    if (!l2road::Road::VtepReady(h)) {
      *why = h.name + "'s VTEP has no address\n" + h.Log();
      return false;
    }
  const v::LogSwitchConfigMsg ls1 = Switch(kSwitch1, kVni1), ls2 = Switch(kSwitch2, kVni2);
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  const v::LogSwitchPortConfigMsg vm1 = VmPort(a.PortId(), kSwitch1, a.VifId()),
                                  vm3 = VmPort(a.Port2Id(), kSwitch2, a.Vif2Id()),
                                  lr2 = VmPort(LinuxRouterPortId(2), kSwitch2, LinuxRouterVif(2)),
                                  lr2s1 = VmPort(LinuxRouterPortId(3), kSwitch1, LinuxRouterVif(3)),
                                  vm2 = VmPort(b.PortId(), kSwitch2, b.VifId()),
                                  lr1 = VmPort(LinuxRouterPortId(1), kSwitch2, LinuxRouterVif(1));
  // Both hosts get both switches, even hostB, which has no VM on switch 1, because the router has
  // a link port on each switch on both hosts. VM ports go just to the host that runs them.
  return road_.Write(a, {&ls1, &ls2, &vm1, &vm3, &lr2, &lr2s1}, false, why) &&
         road_.Write(b, {&ls1, &ls2, &vm2, &lr1}, false, why) && MakeRouter(why);
}

bool RouterRoad::MakeRouter(std::string* why) {
  const v::LogRouterConfigMsg router = Router();
  // The router forwards IPv4 only unless told both families.
  v::GlobalConfigMsg global;
  *global.mutable_id() = l2road::Id(310);
  global.set_l3_forwarding_mode(v::IPV4_AND_IPV6);
  const v::LogRouterPortConfigMsg rp1 = RouterPort(1, "192.168.50", "fd00:50"),
                                  rp2 = RouterPort(2, "192.168.60", "fd00:60");
  const v::LogSwitchPortConfigMsg link1 = LinkPort(1, kSwitch1), link2 = LinkPort(2, kSwitch2);
  for (RoadHost& h : hosts_)
    if (!road_.Write(h, {&global, &router, &rp1, &rp2, &link1, &link2}, false, why)) return false;
  return true;
}

// For each switch, what each host learned (its VTEP, the MACs behind it)
// with the IPs the controller knows its VMs by, written as the other
// host's remote state. The router's MAC is each host's own.
bool RouterRoad::PublishAll(std::string* why) {
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  // One entry per host and switch, with the VMs whose MACs must have been learned there. lr2's
  // eth1 on switch 1 is not waited for and gets no IP entry.
  struct Side {
    RoadHost* host;
    v::UuidMsg ls;
    std::vector<const Vm*> vms;
  } sides[] = {{&a, kSwitch1, {&vm1_}},
               {&a, kSwitch2, {&vm3_, &lrVm2_}},
               {&b, kSwitch1, {}},
               {&b, kSwitch2, {&vm2_, &lrVm1_}}};
  for (const Side& side : sides) {
    v::LogSwitchStateMsg key, learned;
    *key.mutable_id() = side.ls;
    // Polled repeatedly, so the previous reading is cleared first. Complete means the host's own
    // VTEP and the MACs of the listed VMs are present.
    auto complete = [&] {
      learned.Clear();
      if (!road_.ReadObject(*side.host, v::LOG_SWITCH_STATE, key, &learned)) return false;
      if (!l2road::HasVtep(learned, side.host->VtepIp())) return false;
      for (const Vm* vm : side.vms)
        if (!l2road::HasMac(learned, vm->mac)) return false;
      return true;
    };
    // A side with VMs may take 90 s and then fails the call; one without them waits 20 s and goes
    // on with what there is.
    if (!Eventually(complete, side.vms.empty() ? 20s : 90s, 200ms)) {
      if (!side.vms.empty()) {
        *why = side.host->name + " learned too little on " + CfgAgent::UuidMsgToString(side.ls) + ": " +
               learned.DebugString();
        return false;
      }
      // A host with only the router on a switch may report nothing there.
      if (!l2road::HasVtep(learned, side.host->VtepIp())) learned.Clear();
    }
    v::LogSwitchFibMsg fib;
    *fib.mutable_id() = side.ls;
    for (const auto& e : learned.vtep()) {
      auto* vt = fib.add_vtep();
      *vt = e;
      vt->set_tn_binding_type(v::TRANSPORT_BINDING_VXLAN_STANDARD);
    }
    // The router's MAC is left out because the receiving host has it locally; published, it would
    // appear to lie behind the other host's VTEP.
    for (const auto& e : learned.mac())
      if (e.mac().mac() != l2road::Mac(kRouterMac)) *fib.add_mac() = e;
    for (const Vm* vm : side.vms) {
      auto* ip = fib.add_ip();
      ip->mutable_ip()->set_ipv4(l2road::Ipv4(vm->ip));
      ip->mutable_mac()->set_mac(l2road::Mac(vm->mac));
    }
    // The router's port as the controller knows it, on each host.
    auto* gw = fib.add_ip();
    // Compares only the low half of the id, so the two switches' ids must differ there.
    gw->mutable_ip()->set_ipv4(l2road::Ipv4(side.ls.right() == kSwitch1.right() ? "192.168.50.254" : "192.168.60.254"));
    gw->mutable_mac()->set_mac(l2road::Mac(kRouterMac));
    auto* gw6 = fib.add_ip();
    gw6->mutable_ip()->set_ipv6(Bytes16(side.ls.right() == kSwitch1.right() ? "fd00:50::fe" : "fd00:60::fe"));
    gw6->mutable_mac()->set_mac(l2road::Mac(kRouterMac));
    // What hostA learned goes into hostB's store and the other way round.
    if (!road_.Write(road_.Other(*side.host), {&fib}, false, why)) return false;
  }
  return true;
}

// What a host's overlay lists of each switch's network: its ports and
// their tunnel endpoints (127: none), for failure messages.
std::string RouterRoad::Overlay(const RoadHost& h) {
  setenv("HXK_ROOT", h.root.c_str(), 1);
  std::string out = h.name + " overlay:";
  for (uint32_t vni : {kVni1, kVni2}) {
    Gnl2Network* n = nullptr;
    out += "\n  " + std::to_string(vni) + ":";
    if (GNL2HXK_GetNetwork("vs0", vni, 0, &n) != 0) {
      out += " none";
      continue;
    }
    for (uint16_t i = 0; i < n->portCount; ++i)
      out += " " + std::string(n->ports[i].zvPortId) + "@" + std::to_string(n->ports[i].endpointId);
    GNL2HXK_ReleaseNetwork(n);
    // The remote MACs: MAC, VTEP address and flags of each entry.
    GnrhxkList* bridge = nullptr;
    if (GNL2HXK_GetBridgeTable("vs0", vni, &bridge) != 0) continue;
    out += "; MACs:";
    const auto* e = static_cast<const uint8_t*>(bridge->entries);
    // Entries are raw bytes at a fixed stride: the MAC at 0 to 5, the VTEP address at 12 to 15,
    // the flags at 16. The longest text is 37 characters, which fits the buffer.
    for (int32_t i = 0; i < bridge->count; ++i, e += GNL2HXK_MAC_ENTRY_LEN) {
      char text[64];
      std::snprintf(text, sizeof text, " %02x:%02x:%02x:%02x:%02x:%02x@%u.%u.%u.%u/%02x", e[0], e[1], e[2], e[3], e[4],
                    e[5], e[12], e[13], e[14], e[15], e[16]);
      out += text;
    }
    GNL2HXK_ReleaseBridgeTable(bridge);
    GnrhxkList* arp = nullptr;
    if (GNL2HXK_GetARPTable("vs0", vni, &arp) != 0) continue;
    out += "; ARP:";
    e = static_cast<const uint8_t*>(arp->entries);
    // Here the IPv4 address comes first, at 0 to 3, then the MAC at 4 to 9: c0 a8 32 01 prints as
    // 192.168.50.1.
    for (int32_t i = 0; i < arp->count; ++i, e += GNL2HXK_ARP_ENTRY_LEN) {
      char text[64];
      std::snprintf(text, sizeof text, " %u.%u.%u.%u=%02x:%02x:%02x:%02x:%02x:%02x/%02x", e[0], e[1], e[2], e[3], e[4],
                    e[5], e[6], e[7], e[8], e[9], e[10]);
      out += text;
    }
    GNL2HXK_ReleaseARPTable(arp);
  }
  return out + "\n";
}

bool RouterRoad::Wire(std::string* why) { return Configure(why) && PublishAll(why); }

bool RouterRoad::Up(std::string* why) {
  if (!Wire(why)) return false;
  // vm3 shares hostA with vm1, so the first ping tests routing within one host; vm2 adds the
  // tunnel to hostB. The order tells which part is at fault.
  for (const Vm* to : {&vm3_, &vm2_})
    if (!Eventually([&] { return Ping(vm1_, to->ip); }, 90s, 500ms)) {
      *why = "vm1 does not reach " + to->name + " through the router: " + PingText(vm1_, to->ip) + "\nvm1's neighbours:\n" +
             RunProcess(vm1_.ns->Exec({"ip", "neigh"})).out + to->name + "'s neighbours:\n" +
             RunProcess(to->ns->Exec({"ip", "neigh"})).out + Overlay(hosts_[0]) + Overlay(hosts_[1]);
      return false;
    }
  return true;
}

bool RouterRoad::Route(const std::string& prefix, const std::string& gateway, bool erase, std::string* why) {
  v::FibMsg fib;
  *fib.mutable_id() = RouteId();
  if (!erase) {
    *fib.mutable_router_id() = kRouter;
    fib.mutable_prefix()->set_ipv4(l2road::Ipv4(prefix));
    fib.mutable_prefix()->set_prefix_length(24);
    auto* nh = fib.add_nh();
    nh->mutable_ip()->set_ipv4(l2road::Ipv4(gateway));
    *nh->mutable_lrport_id() = RouterPortId(2);
    nh->set_route_type(v::STATIC);
    nh->set_admin_distance(1);
  }
  for (RoadHost& h : hosts_)
    if (!road_.Write(h, {&fib}, erase, why)) return false;
  return true;
}

// ping exits with success if at least one of the two requests is answered, so a single lost packet
// does not count as unreachable.
bool RouterRoad::Ping(const Vm& from, const std::string& to, bool six) {
  std::vector<std::string> argv = {"ping", "-c", "2", "-i", "0.2", "-W", "2", to};
  if (six) argv.insert(argv.begin() + 1, "-6");
  return RunProcess(from.ns->Exec(argv)).ok();
}

std::string RouterRoad::PingText(const Vm& from, const std::string& to) {
  ProcessOptions po;
  po.merge_stderr = true;
  return RunProcess(from.ns->Exec({"ping", "-c", "1", "-W", "2", to}), po).out;
}

// The server takes one run and exits, so its end is checked too. The client starts after the
// listening line has appeared, and --forceflush brings that line through the pipe without delay.
void RouterRoadTest::Iperf(const Vm& server, const Vm& client, const char* what) {
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess s(server.ns->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", server.ip}), po);
  ASSERT_TRUE(s.WaitForOutput("Server listening", 30s)) << what << ": " << s.out();
  const ozn::testing::ProcessResult r = RunProcess(
      client.ns->Exec({"timeout", "60", "iperf3", "-c", server.ip, "-t", "2", "--connect-timeout", "10000"}));
  EXPECT_TRUE(r.ok()) << what << ": " << r.Describe() << "\n" << s.out();
  EXPECT_TRUE(s.Wait(30s)) << what << ": the server saw no end of the run";
}

}  // namespace rroad
