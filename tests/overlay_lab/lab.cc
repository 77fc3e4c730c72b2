#include "lab.h"

#include <cstdio>
#include <cstdlib>

#include "common/testing/files.h"

namespace ozn::lab {

namespace {

constexpr const char* kVni = "0x00001389";    // 5001
constexpr const char* kGroup = "0xef010101";  // 239.1.1.1

std::string HexMac(const std::string& mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out += c;
  return out;
}

}  // namespace

bool OverlayHosts::Make(bool* made, std::string* why, bool startFirst) {
  *made = false;
  files = std::make_unique<ozn::testing::TempDir>(tag_ + "-lab");
  if (!(underlay = ozn::testing::Underlay::Create(tag_ + "u", why))) return false;
  *made = true;
  hosts.resize(2);
  for (int i = 0; i < 2; ++i) {
    OverlayHost& h = hosts[i];
    h.n = i + 1;
    h.name = i == 0 ? "hostA" : "hostB";
    if (!h.Make(*underlay, tag_ + (i == 0 ? "a" : "b"), why) || ((i > 0 || startFirst) && !StartHost(h, why)))
      return false;
  }
  return true;
}

std::vector<OverlayPeer> OverlayHosts::Peers() const {
  std::vector<OverlayPeer> peers;
  for (const OverlayHost& h : hosts) peers.push_back({h.n, h.VtepMac(), h.VmMac()});
  return peers;
}

bool OverlayHosts::StartHost(OverlayHost& h, std::string* why) {
  h.root = (files->path() / (h.name + "-root")).string();
  const std::string file = files->file(h.name + ".yaml");
  ozn::testing::WriteFile(file, h.Yaml(HXK_MODULE_DIR,
                                       {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch",
                                        "oznt-swsec", "ozn_gnl2"},
                                       "vm: uuid-" + h.name + ", zvPort: zv-1"));
  if (!h.Start(HXKHOST_PATH, file, why)) return false;
  if (!h.PortProp("vmk0", "com.talvor.ozn.vxlan.hxknic", "0x0000000" + std::to_string(h.n)) ||
      !h.PortProp("vm1.eth0", "com.talvor.net.vxlan.mcastip", kGroup) ||
      !h.PortProp("vm1.eth0", "com.talvor.net.vxlan.id", kVni))
    return false;
  // The channel of this host is under its root.
  setenv("HXK_ROOT", h.root.c_str(), 1);
  if (!h.agent.Connect(why)) return false;
  if (!h.agent.Send(gnl2test::SessionCtrl(GNL2_SESSION_OPEN, h.n))) return false;
  h.agent.NextOf(GNL2_MSG_SESSION_CTRL);
  return true;
}

bool OverlayHosts::Tables(OverlayHost& h, const std::vector<OverlayPeer>& peers, std::string* why) {
  std::string vteps, arps;
  int count = 0;
  char b[64];
  for (const OverlayPeer& p : peers) {
    if (p.n == h.n) continue;
    ++count;
    std::snprintf(b, sizeof b, " 0a09000%d 0000000%d 0a090000 ", p.n, p.n);
    vteps += b + HexMac(p.vtepMac) + " 00";
    std::snprintf(b, sizeof b, " c0a8320%d 0a09000%d ", p.n, p.n);
    arps += b + HexMac(p.vmMac) + " " + HexMac(p.vtepMac);
  }
  std::snprintf(b, sizeof b, "0005 %04x 0005 %04x ffffffff 00001389 0000", 4 + 14 + 19 * count, 14 + 19 * count);
  if (!h.agent.Send(gnl2test::Hex(b + vteps))) return false;
  std::snprintf(b, sizeof b, "0005 %04x 0006 %04x ffffffff 00001389", 4 + 12 + 20 * count, 12 + 20 * count);
  if (!h.agent.Send(gnl2test::Hex(b + arps))) return false;
  if (h.agent.AskOutOfSync() != 0) {
    *why = h.name + " is out of sync";
    return false;
  }
  return true;
}

void OverlayHosts::Stop() {
  for (OverlayHost& h : hosts)
    if (h.hxkhost) h.Stop();
}

}  // namespace ozn::lab
