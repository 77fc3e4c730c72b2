/*
 * Opens one tap in each of two namespaces, configures their addresses and links, and connects both
 * as ports of a new portset whose callback sends each packet list to the opposite port. Prepare
 * runs after the taps are open, since it needs the devices to exist, and before the ports are
 * connected. The first failing step puts its reason in *why and returns false.
 */
#include "tap_switch.h"

#include "common/testing/subprocess.h"
#include "hxk/port_host.h"

namespace hxk::testing {

namespace {

using ozn::testing::RunProcess;

bool Prepare(const TapEnd& e, std::string* why) {
  bool v6 = false;
  for (const std::string& a : e.addrs) v6 |= a.find(':') != std::string::npos;
  // IPv6 is switched before the addresses are added, because a device with it disabled takes no
  // IPv6 address.
  for (std::string conf : {"all", "default", e.dev.c_str()}) {
    RunProcess(e.ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf." + conf + ".disable_ipv6=" + (v6 ? "0" : "1")}));
  }
  for (const std::string& a : e.addrs) {
    std::vector<std::string> args = {"addr", "add", a, "dev", e.dev};
    // Without nodad an IPv6 address stays tentative during duplicate address detection and cannot
    // be used at once.
    if (a.find(':') != std::string::npos) args.push_back("nodad");
    if (!e.ns->Ip(args)) return (*why = "address " + a, false);
  }
  if (!e.ns->Ip({"link", "set", e.dev, "up"}) || !e.ns->Ip({"link", "set", "lo", "up"})) {
    return (*why = "links of " + e.dev, false);
  }
  RunProcess(e.ns->Exec({"ethtool", "-K", e.dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
  return true;
}

}  // namespace

bool WireTapSwitch(const TapEnd& vnic, const TapEnd& peer, const std::string& vmUuid, uint32_t vnicIndex,
                   const char* agent, TapSwitch* out, std::string* why, const std::string& portset) {
  auto& sw = net::Switch::Get();
  net::PortsetOptions ps;
  ps.name = portset;
  ps.gnsId = "ds-" + portset;
  // The lambda reads the port ids from *out on each call, as they are assigned after the portset
  // is made.
  out->portset = sw.CreatePortset(ps, [out](hxk_PortID src, hxk_PktList* list) {
    hxk_PortOutput(src == out->filtered ? out->peer : out->filtered, list, 1);
  });
  if (!out->portset) return (*why = "no portset", false);
  auto t1 = net::TapPort::Open(vnic.dev, vnic.ns->name(), why, &vnic.mac);
  if (!t1) return false;
  auto t2 = net::TapPort::Open(peer.dev, peer.ns->name(), why, &peer.mac);
  if (!t2) return false;
  if (!Prepare(vnic, why) || !Prepare(peer, why)) return false;
  net::PortOptions o1{vnic.dev + ".eth0", false, t1, 0, vmUuid, vnicIndex, vnic.lsp};
  if (agent) o1.pktfil.push_back({agent, 0, 0});
  out->filtered = sw.ConnectPort(out->portset, std::move(o1));
  out->peer = sw.ConnectPort(out->portset, {peer.dev + ".eth0", false, t2, 0, {}, 0, peer.lsp});
  if (out->filtered == HXK_PORT_INVALID || out->peer == HXK_PORT_INVALID) return (*why = "ports", false);
  return true;
}

}  // namespace hxk::testing
