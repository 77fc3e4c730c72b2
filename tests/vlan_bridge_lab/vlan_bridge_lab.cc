/*
 * Joins two hosts, an outside VLAN peer and a user-space tagger into one test network, by ip and
 * ethtool commands and by the router module's device calls. Make lays the network and plumbs the
 * router connections, Bridge then configures the cluster on each host, and Finish undoes both even
 * when they stopped halfway. Device calls find their host through a process-wide environment
 * variable, so work on the two hosts has to run one after the other. HA state is read from the
 * hosts' logs, so it is the last logged change, not a live query.
 */
#include "tests/vlan_bridge_lab/vlan_bridge_lab.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "agents/config/statecache/types.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"

namespace vbridge {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

namespace {

constexpr uint32_t kOverlayNetwork = 2;
// With the detect multiplier of 3 that the HA frame test expects, a silent host is noticed after
// about 3 x 300 = 900 ms.
constexpr uint32_t kProbeIntervalMs = 300;
constexpr uint32_t kAllowedHops = 255;
constexpr char kBfdPortId[] = "bfdPort";

// The constructor writes this name into the host's configuration and Plumb passes it to the
// module; both must agree for the module to find the port.
std::string RouterConnPort(const RoadHost& h) { return "rtr-" + h.name; }
// The logical switch port of the host's endpoint, as the bridge LIF's name.
std::string EndpointPort(const RoadHost& h) { return "lp-vlan100-" + h.name; }
std::string NodeText(const RoadHost& h) { return CfgAgent::UuidMsgToString(h.NodeId()); }
// The host's number is the last byte, so the host with n = 2 has 02:00:00:aa:00:02. Both hosts
// derive the MACs by this one rule, which makes the node list on one match the BFD port on the
// other.
void HaMac(const RoadHost& h, uint8_t mac[6]) {
  const uint8_t m[6] = {0x02, 0x00, 0x00, 0xaa, 0x00, static_cast<uint8_t>(h.n)};
  std::copy(m, m + 6, mac);
}

// The variable still holds the previous host's root in a loop over hosts, so this goes before the
// first device call for each host.
void Root(const RoadHost& h) { setenv("HXK_ROOT", h.root.c_str(), 1); }

// Reads errno at the moment it is called, so it belongs right behind the failed call.
std::string Errno(const char* what) { return std::string(what) + ": errno " + std::to_string(errno); }

// Offloads off, so frames cross the veths whole, with their checksums and
// their tags in the bytes.
bool Whole(const std::string& ns, const std::string& dev, std::string* why) {
  return Sh({"ip", "netns", "exec", ns, "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off",
             "rxvlan", "off", "txvlan", "off"},
            why);
}

}  // namespace

VlanBridgeLab::VlanBridgeLab(const std::string& tag) : road_(tag, false, true) {
  road_.AddModule("ozn_gnrb");
  // The id's last byte is a 1 followed by the host's number, giving 11 for host 1 and 12 for host
  // 2; a number of two digits would break the 16-byte form.
  road_.Prepare([](RoadHost& h, std::string* why) {
    (void)why;
    // The router module names a switch by its id in this form.
    h.gnsId = "60 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 1" + std::to_string(h.n);
    h.uplinkExtra = "vlanOffload: true";
    // The ports only make the switch know the zvPorts; the module opens its
    // own ports there.
    h.extraPorts = "      - {name: rtrport, zvPort: " + RouterConnPort(h) + "}\n" +
                   "      - {name: bfdport, zvPort: " + kBfdPortId + "}\n";
    return true;
  });
}

bool VlanBridgeLab::Runnable(std::string* why) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "the lab needs root and taps";
    return false;
  }
  for (const char* p : {"ping", "iperf3", "tshark", "python3", "ethtool"})
    if (!ozn::testing::Have(p)) {
      *why = std::string(p) + " not found";
      return false;
    }
  return true;
}

bool VlanBridgeLab::Make(bool* made, std::string* why) {
  if (!road_.Make(made, why)) return false;
  // The peer's veth ends live in the underlay namespace, so that must exist first. Plumbing comes
  // last because it asks the running hosts.
  if (!MakePeer(why) || !road_.Up(why)) return false;
  for (RoadHost& h : hosts_)
    if (!Plumb(h, why)) return false;
  return true;
}

bool VlanBridgeLab::MakePeer(std::string* why) {
  if (!(peer_ = ozn::testing::NetNamespace::Create("vbp", why))) return false;
  const std::string u = road_.underlay().ns().name(), p = peer_->name();
  // Each command uses devices made by the ones before it, and the chain stops at the first failure
  // with its text in *why. The peer's MTU of 1400 stays 100 bytes under the usual Ethernet 1500,
  // room for the overlay's headers.
  if (!Sh({"ip", "-n", p, "link", "add", "eth0", "type", "veth", "peer", "name", "vp0", "netns", u}, why) ||
      !Sh({"ip", "-n", u, "link", "add", "vt0", "type", "veth", "peer", "name", kTrunkPort}, why) ||
      !Sh({"ip", "-n", u, "link", "set", kTrunkPort, "master", "br-underlay", "up"}, why) ||
      !Sh({"ip", "-n", p, "link", "set", "lo", "up"}, why) ||
      !Sh({"ip", "-n", p, "link", "set", "eth0", "address", kPeerMac, "mtu", "1400", "up"}, why) ||
      !Sh({"ip", "-n", p, "addr", "add", std::string(kPeerIp) + "/24", "dev", "eth0"}, why))
    return false;
  // Neither device joins br-underlay, so the peer's frames get there only through the tagger.
  for (const char* dev : {"vp0", "vt0"})
    if (!Sh({"ip", "-n", u, "link", "set", dev, "up"}, why)) return false;
  for (const char* dev : {"vp0", "vt0", kTrunkPort})
    if (!Whole(u, dev, why)) return false;
  if (!Whole(p, "eth0", why)) return false;
  ProcessOptions po;
  po.merge_stderr = true;
  tagger_ = std::make_unique<Subprocess>(
      road_.underlay().ns().Exec({"python3", VLAN_TAGGER_PATH, "vp0", "vt0", std::to_string(kVlan)}), po);
  // Frames sent before the tagger runs would be lost, hence the wait. With stderr merged, a Python
  // error also ends up in *why.
  if (!tagger_->WaitForOutput("tagging", 30s)) {
    *why = "the tagger did not start: " + tagger_->out();
    return false;
  }
  return true;
}

bool VlanBridgeLab::Plumb(RoadHost& h, std::string* why) {
  const std::string r = h.Ask("vnic disconnect rtrport");
  // An empty or short reply just compares unequal and counts as a refusal.
  if (r.substr(0, 2) != "ok") {
    *why = h.name + ": rtrport: " + r;
    return false;
  }
  Root(h);
  if (GNRHXK_PlumbGnrConnection(h.HostSwitch().c_str(), RouterConnPort(h).c_str(), 0, "", "", "") != 0) {
    *why = h.name + ": " + Errno("the router's connection") + "\n" + h.Log();
    return false;
  }
  return true;
}

bool VlanBridgeLab::Bridge(std::string* why) {
  // Set before the first host is touched, so that Unplumb also removes the bridge parts after a
  // failure halfway.
  bridged_ = true;
  for (RoadHost& h : hosts_)
    if (!BridgeHost(h, why)) return false;
  return true;
}

// Later steps refer to earlier ones: nodes and profile name the cluster, and the endpoint, which
// takes part in HA, comes last, when the BFD port is there.
bool VlanBridgeLab::BridgeHost(RoadHost& h, std::string* why) {
  const std::string r = h.Ask("vnic disconnect bfdport");
  if (r.substr(0, 2) != "ok") {
    *why = h.name + ": bfdport: " + r;
    return false;
  }
  Root(h);
  const std::string sw = h.HostSwitch();
  auto fail = [&](const char* what) {
    *why = h.name + ": " + Errno(what) + "\n" + l2road::Tail(h.Log());
    return false;
  };
  if (GNRHXK_BridgeClusterSet(kCluster, 1) != 0) return fail("cluster");
  // Each host is told of both nodes, itself included.
  for (const RoadHost& node : hosts_) {
    uint8_t mac[6];
    HaMac(node, mac);
    if (GNRHXK_BridgeClusterNodeSet(kCluster, NodeText(node).c_str(), mac, 1) != 0) return fail("cluster node");
  }
  uint32_t labels[16] = {};
  in_addr cp{};
  // inet_pton stores the address in network byte order, and it is passed on unswapped.
  inet_pton(AF_INET, h.VtepIp().c_str(), &cp);
  if (GNRHXK_BridgeLocalTransportNodeSet(NodeText(h).c_str(), sw.c_str(), kBfdPortId, cp.s_addr, labels, 1) != 0)
    return fail("local transport node");
  if (GNRHXK_BridgeClusterBfdHAProfileSet(kCluster, 1, kProbeIntervalMs, kAllowedHops) != 0) return fail("HA profile");
  uint8_t mac[6];
  HaMac(h, mac);
  if (GNRHXK_PlumbBFDPortConnection(sw.c_str(), kBfdPortId, mac) != 0) return fail("BFD port");
  // The port name given here is the one HaState searches the log for.
  if (GNRHXK_AddBridgeEndpoint(EndpointPort(h).c_str(), sw.c_str(), kBridge, kOverlayNetwork, l2road::kVni,
                               EndpointPort(h).c_str(), kVlan, 0, kCluster, 1) != 0)
    return fail("endpoint");
  return true;
}

namespace {

// What follows `head` to the end of its line, on the last line in `log`
// that holds it; "" if none.
std::string LastAfter(const std::string& log, const std::string& head) {
  // For a log with "Bridge: br-vlan100 is disabled" and later "Bridge: br-vlan100 is enabled", the
  // head up to "is " yields "enabled". A last line without its newline is returned as far as it
  // goes.
  const size_t at = log.rfind(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  const size_t end = log.find('\n', from);
  return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

// The module answers no query of an endpoint's HA state (its status and
// endpoint-list commands are not served), so the lab reads what the module
// logs as it changes: the endpoint's last HA state and whether its bridge
// forwards, which it does only once Active.
std::string VlanBridgeLab::HaState(const RoadHost& h) {
  // The VLAN number is spelled out in the text, so it has to change together with kVlan.
  return LastAfter(h.Log(), "EP: " + EndpointPort(h) + ", VLAN ID: 100]HA state change from ");
}

bool VlanBridgeLab::Forwarding(const RoadHost& h) {
  return LastAfter(h.Log(), std::string("Bridge: ") + kBridge + " is ") == "enabled";
}

bool VlanBridgeLab::SessionsUp(const RoadHost& h) {
  // The comma is part of the match, so a longer state name starting with "Up" does not count. An
  // empty result gives false.
  return LastAfter(h.Log(), std::string("[Cluster: ") + kCluster + "] Aggregate BFD state: old ").find(" new Up,") !=
         std::string::npos;
}

RoadHost* VlanBridgeLab::Active() {
  RoadHost* active = nullptr;
  for (RoadHost& h : hosts_) {
    // A stopped host's log still ends with its last state, so only running hosts are considered.
    if (!h.hxkhost || !h.hxkhost->running() || !Forwarding(h)) continue;
    // Two forwarding hosts give null as none does, which lets a polling caller wait for exactly
    // one.
    if (active != nullptr) return nullptr;
    active = &h;
  }
  return active;
}

// Errors are appended to *why and the work goes on, so one failed step does not leave the rest
// plumbed.
bool VlanBridgeLab::Unplumb(RoadHost& h, std::string* why) {
  Root(h);
  bool ok = true;
  if (bridged_) {
    constexpr char kTrunkGone[] = "Destroyed vxlan trunk";
    // Counted before the delete, because the log may already hold such a line: with 1 there, the
    // wait ends at 2.
    const size_t trunks = l2road::Count(h.Log(), kTrunkGone);
    if (GNRHXK_DelBridgeEndpoint(EndpointPort(h).c_str(), kBridge) != 0) {
      *why += h.name + ": " + Errno("endpoint delete") + "\n";
      ok = false;
    } else if (!Eventually([&] { return l2road::Count(h.Log(), kTrunkGone) > trunks; }, 30s, 100ms)) {
      *why += h.name + ": the overlay trunk stays after the last endpoint\n";
      ok = false;
    }
    // The BFD port goes after the trunk; it is not plumbed when the bridging
    // failed before it.
    GNRHXK_UnPlumbBFDPortConnection(h.HostSwitch().c_str());
  }
  // The module keeps the connection while LIFs use it and refuses with
  // EINVAL until they have left through its queue.
  int err = 0;
  const bool gone = Eventually(
      [&] {
        // errno means something only after a failure, so success is recorded as 0. EINVAL is
        // retried; another error ends the wait at once and is reported below.
        err = GNRHXK_UnPlumbGnrConnection(h.HostSwitch().c_str()) == 0 ? 0 : errno;
        return err != EINVAL;
      },
      30s, 200ms);
  if (!gone || err != 0) {
    *why += h.name + ": the router's connection stays: errno " + std::to_string(err) + "\n";
    ok = false;
  }
  return ok;
}

bool VlanBridgeLab::Finish(std::string* why) {
  bool ok = true;
  // Device calls need a live hxkhost, so unplumbing precedes the road's stop; a failure on one
  // host does not spare the other.
  for (RoadHost& h : hosts_)
    if (h.hxkhost && h.hxkhost->running() && !Unplumb(h, why)) ok = false;
  if (!road_.Stop(why)) ok = false;
  if (tagger_ && tagger_->running()) {
    tagger_->Kill(SIGTERM);
    tagger_->Wait(10s);
  }
  return ok;
}

std::string VlanBridgeLab::Dumps() {
  std::string out;
  for (RoadHost& h : hosts_) {
    // Hosts without a namespace are passed over, so this also works after a failed Make.
    if (!h.ns) continue;
    out += "==== " + h.name + " endpoint HA state (from, to) " + HaState(h) + (Forwarding(h) ? ", forwarding" : "") + "\n==== dump: " + h.Ask("dump") +
           "\n==== hxkhost\n" + l2road::Tail(h.Log()) + "\n";
  }
  if (tagger_) out += "==== tagger\n" + tagger_->out() + "\n";
  return out;
}

bool VlanBridgeLab::PeerPing(const std::string& to, int count) const {
  return RunProcess(peer_->Exec({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to})).ok();
}

// Sends a new ping, so the text shows the state when the message is built, not the attempt that
// failed.
std::string VlanBridgeLab::PeerPingText(const std::string& to) const {
  ProcessOptions po;
  po.merge_stderr = true;
  return RunProcess(peer_->Exec({"ping", "-c", "1", "-W", "2", to}), po).out;
}

void VlanBridgeLabTest::SetUp() {
  std::string why;
  if (!Runnable(&why)) GTEST_SKIP() << why;
  bool made = false;
  if (!Make(&made, &why)) {
    // FAIL returns from SetUp, so the skip below is reached only when no namespaces were made.
    if (made) FAIL() << why << "\n" << Dumps();
    GTEST_SKIP() << why;
  }
}

void VlanBridgeLabTest::TearDown() {
  // The dump asks the hosts, so it must come before Finish stops them. GoogleTest calls TearDown
  // after a skipped or failed SetUp too.
  if (HasFailure()) std::cerr << Dumps();
  std::string why;
  EXPECT_TRUE(Finish(&why)) << why;
}

}  // namespace vbridge
