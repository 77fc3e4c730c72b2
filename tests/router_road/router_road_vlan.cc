// The VLAN peer of the router road: a namespace on the underlay whose eth0's
// other end ("vp0") is the access side of a user-space tagger; its trunk
// side "vt0" is paired with "vt1" on br-underlay, where hostA's router
// module bridges VLAN 100 onto switch 1 as the agent's bridge application
// asks.
#include <csignal>

#include "agents/config/statecache/types.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "tests/router_road/router_road.h"

namespace rroad {

using namespace std::chrono_literals;
using l2road::Id;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

namespace {

constexpr uint16_t kVlan = 100;
constexpr char kPeerMac[] = "02:00:00:64:00:01";
constexpr char kTrunkPort[] = "vt1";
// What the module counts in a bridge: the overlay's network and the VLAN's.
constexpr uint32_t kBridgedNetworks = 2;

v::UuidMsg EndpointPortId() { return Id(350); }

v::LogSwitchPortConfigMsg EndpointPort(bool erase) {
  v::LogSwitchPortConfigMsg p;
  *p.mutable_id() = EndpointPortId();
  if (erase) return p;
  *p.mutable_log_switch_id() = kSwitch1;
  auto* be = p.mutable_attachment()->mutable_bridge_endpoint_attachment();
  be->set_vlan(kVlan);
  *be->mutable_bridge_cluster_uuid() = Id(351);
  *be->mutable_bridge_endpoint_uuid() = Id(352);
  // One host bridges: no HA between hosts, so it forwards once its hold
  // time is over.
  be->set_ha_enable(false);
  p.set_admin_state_up(true);
  return p;
}

// Offloads off, so frames cross the veths whole, with their checksums and
// their tags in the bytes the tagger reads.
bool Whole(const std::string& ns, const std::string& dev, std::string* why) {
  return Sh({"ip", "netns", "exec", ns, "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off",
             "rxvlan", "off", "txvlan", "off"},
            why);
}

// The networks the module bridges switch 1 with; 0 without its bridge.
uint32_t BridgedNetworks(const RoadHost& h) {
  setenv("HXK_ROOT", h.root.c_str(), 1);
  GnrhxkBridgeInstance* record = nullptr;
  if (GNRHXK_GetBridgeInstance(CfgAgent::UuidMsgToString(kSwitch1).c_str(), &record) != 0) return 0;
  const uint32_t n = record->numNetworks;
  GNRHXK_ReleaseBridgeInstance(record);
  return n;
}

}  // namespace

bool RouterRoad::VlanPeerRunnable(std::string* why) {
  for (const char* p : {"python3", "ethtool"})
    if (!ozn::testing::Have(p)) {
      *why = std::string(p) + " not found";
      return false;
    }
  return true;
}

bool RouterRoad::MakeVlanPeer(std::string* why) {
  if (!(peerNs_ = ozn::testing::NetNamespace::Create(tag_ + "v", why))) return false;
  const std::string u = road_.underlay().ns().name(), p = peerNs_->name();
  vlanPeer_ = {"vlan peer", peerNs_.get(), "192.168.50.100", "", kPeerMac, "192.168.50.254", ""};
  if (!Sh({"ip", "-n", p, "link", "add", "eth0", "type", "veth", "peer", "name", "vp0", "netns", u}, why) ||
      !Sh({"ip", "-n", u, "link", "add", "vt0", "type", "veth", "peer", "name", kTrunkPort}, why) ||
      !Sh({"ip", "-n", u, "link", "set", kTrunkPort, "master", "br-underlay", "up"}, why) ||
      !Sh({"ip", "-n", p, "link", "set", "lo", "up"}, why) ||
      !Sh({"ip", "-n", p, "link", "set", "eth0", "address", kPeerMac, "mtu", "1400", "up"}, why) ||
      !Sh({"ip", "-n", p, "addr", "add", vlanPeer_.ip + "/24", "dev", "eth0"}, why) ||
      !Sh({"ip", "-n", p, "route", "replace", "default", "via", vlanPeer_.gateway}, why))
    return false;
  for (const char* dev : {"vp0", "vt0"})
    if (!Sh({"ip", "-n", u, "link", "set", dev, "up"}, why)) return false;
  for (const char* dev : {"vp0", "vt0", kTrunkPort})
    if (!Whole(u, dev, why)) return false;
  if (!Whole(p, "eth0", why)) return false;
  ProcessOptions po;
  po.merge_stderr = true;
  tagger_ = std::make_unique<Subprocess>(
      road_.underlay().ns().Exec({"python3", VLAN_TAGGER_PATH, "vp0", "vt0", std::to_string(kVlan)}), po);
  if (!tagger_->WaitForOutput("tagging", 30s)) {
    *why = "the tagger did not start: " + tagger_->out();
    return false;
  }
  return true;
}

bool RouterRoad::BridgeVlan(bool erase, std::string* why) {
  RoadHost& a = hosts_[0];
  const v::LogSwitchPortConfigMsg port = EndpointPort(erase);
  if (!road_.Write(a, {&port}, erase, why)) return false;
  bridged_ = !erase;
  const bool held = Eventually(
      [&] { return erase ? BridgedNetworks(a) < kBridgedNetworks : BridgedNetworks(a) == kBridgedNetworks; }, 30s,
      200ms);
  if (!held) {
    *why += a.name + (erase ? " keeps the VLAN's bridge\n" : " does not bridge the VLAN\n") + l2road::Tail(a.Log());
    return false;
  }
  return true;
}

bool RouterRoad::StopVlanPeer(std::string* why) {
  bool ok = true;
  if (bridged_ && hosts_[0].hxkhost && hosts_[0].hxkhost->running() && hosts_[0].controller)
    ok = BridgeVlan(true, why);
  if (tagger_ && tagger_->running()) {
    tagger_->Kill(SIGTERM);
    tagger_->Wait(10s);
  }
  return ok;
}

}  // namespace rroad
