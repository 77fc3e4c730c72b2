// A distributed router on the two-host road (tests/l2_road): each hxkhost
// also runs the router module, plumbed to the host's switch as a router
// port, and each realizerd the router application. The controller writes
// two logical switches, a router with a port on each, and the VM ports:
//
//   switch 1 (VNI 5001, 192.168.50.0/24, fd00:50::/64): vm1 on hostA
//   switch 2 (VNI 5002, 192.168.60.0/24, fd00:60::/64): vm2 on hostB, vm3
//     on hostA, and two Linux routers (lr1 on hostB, lr2 on hostA) that
//     each hold 192.0.2.1/24 behind them; lr2 also has a link on switch 1
//     (192.168.50.32), so it can route between the switches
//
// The router's port on each switch is .254 and ::fe with one MAC on both
// hosts; the VMs route through it and resolve it and each other by ARP and
// ND. Root only, else skipped.
//
// The VLAN peer, made on request: a namespace on the underlay behind a
// user-space tagger (VLAN 100, 192.168.50.100, its gateway the router's
// port on switch 1), which hostA's router module bridges onto switch 1 as
// a bridge endpoint row in hostA's store asks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "gnrbmgmt/gnrhxk.h"
#include "tests/l2_road/road.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace rroad {

namespace v = l2road::v;
using l2road::RoadHost;

const v::UuidMsg kSwitch1 = l2road::kSwitch, kSwitch2 = l2road::Id(2);
constexpr uint32_t kVni1 = l2road::kVni, kVni2 = 5002;
const v::UuidMsg kRouter = l2road::Id(300);
constexpr uint32_t kGnrId = 7001;
constexpr char kRouterMac[] = "02:00:00:ee:00:01";

// Router port k (1, 2), on switch k.
v::UuidMsg RouterPortId(int k);
// The router as MakeRouter writes it.
v::LogRouterConfigMsg Router();
// Router port k: "<net>.254/24" and "<net6>::fe/64" with the router's MAC.
v::LogRouterPortConfigMsg RouterPort(int k, const std::string& net, const std::string& net6);
// The 16 bytes of an IPv6 address's text.
std::string Bytes16(const std::string& text);

// A namespace on the road with its address on one switch.
struct Vm {
  std::string name;
  const ozn::testing::NetNamespace* ns = nullptr;
  std::string ip, ip6, mac, gateway, gateway6;
};

// The road with the router, for the tests and the lab's benchmark.
class RouterRoad {
 public:
  // `tag` names the road's namespaces and files.
  explicit RouterRoad(const std::string& tag);
  // Root, taps and the tools the road runs; else *why says what is missing.
  static bool Runnable(std::string* why);
  // The road made, the VMs addressed and the router's ports plumbed; *made
  // tells whether namespaces exist (a failure after is not a reason to skip).
  bool Make(bool* made, std::string* why);
  // The router gone from the stores and the modules, then the road.
  bool Finish(std::string* why);
  // Each host's dump and logs, for failure messages.
  std::string Dumps();

  // The switches, the router and the ports written, and what each host
  // learned published to the other.
  bool Wire(std::string* why);
  // Wired, and vm1 reaching vm2 and vm3 by ping.
  bool Up(std::string* why);
  // A route of the router to `prefix`/24 via `gateway` (through router
  // port 2), written to both hosts; with `erase`, deleted.
  bool Route(const std::string& prefix, const std::string& gateway, bool erase, std::string* why);
  // The router with its ports and the switches' links to them, written to
  // both hosts.
  bool MakeRouter(std::string* why);
  // The router, its ports, their links and the route deleted in one
  // transaction on `h`, and its module rid of the router.
  bool DeleteRouter(RoadHost& h, std::string* why);
  // The router as `h`'s module holds it; false while it holds none.
  static bool RouterIn(const RoadHost& h, GnrhxkInstance* copy);
  // What `h`'s module holds of the router, one line per instance, LIF and
  // IPv4 route in a fixed order, without counters, times or references;
  // "" while it holds no router.
  static std::string ModuleDump(const RoadHost& h);
  // `h`'s hxkhost stopped and started again under its running realizerd,
  // the host's VMs addressed again on their new taps and the router's
  // connection plumbed again.
  bool RestartHost(RoadHost& h, std::string* why);

  // The VLAN peer behind its tagger on the underlay, not yet bridged.
  bool MakeVlanPeer(std::string* why);
  // The bridge endpoint of switch 1 on VLAN 100 written to hostA's store
  // and the module holding its bridge; with `erase`, the endpoint deleted
  // and its bridge gone.
  bool BridgeVlan(bool erase, std::string* why);
  // The tools the VLAN peer needs; else *why says what is missing.
  static bool VlanPeerRunnable(std::string* why);

  // ping from `from` (IPv4 or, with `six`, IPv6): whether every echo came back.
  static bool Ping(const Vm& from, const std::string& to, bool six = false);
  // What one ping from `from` printed.
  static std::string PingText(const Vm& from, const std::string& to);
  static std::string Overlay(const RoadHost& h);

  l2road::Road road_;
  std::vector<RoadHost>& hosts_ = road_.hosts;
  std::unique_ptr<ozn::testing::NetNamespace> lr1_, lr2_;
  Vm vm1_, vm2_, vm3_, lrVm1_, lrVm2_;
  // lr2's second link, on switch 1: lr2 as a Linux router between the
  // switches.
  Vm lrVm2s1_;
  // The VLAN peer; its ns is null until made.
  Vm vlanPeer_;
  std::unique_ptr<ozn::testing::NetNamespace> peerNs_;
  std::unique_ptr<ozn::testing::Subprocess> tagger_;

 private:
  bool Plumb(RoadHost& h, std::string* why);
  bool Unplumb(std::string* why);
  bool Address(const Vm& vm, const std::string& dev, std::string* why);
  bool Configure(std::string* why);
  bool PublishAll(std::string* why);
  bool StopVlanPeer(std::string* why);
  bool bridged_ = false;
  std::string tag_;
};

class RouterRoadTest : public ::testing::Test, public RouterRoad {
 protected:
  RouterRoadTest() : RouterRoad("rt") {}
  void SetUp() override;
  void TearDown() override;
  void Iperf(const Vm& server, const Vm& client, const char* what);
};

}  // namespace rroad
