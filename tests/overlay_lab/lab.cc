/*
 * Brings up two hosts in turn on one bridge and acts as the agent of each. A host is started,
 * given its port properties and taken into a session, and only then can Tables send it the peers.
 * HXK_ROOT picks the host that is reached; it belongs to the whole process, so it is set again
 * before a host's channel or device is opened.
 */
#include "lab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/testing/files.h"
#include "hxkuser/hxku.h"
#include "ozn_gnl2_dev.h"

namespace ozn::lab {

namespace {

constexpr const char* kVni = "0x00001389";    // 5001
constexpr const char* kGroup = "0xef010101";  // 239.1.1.1

// Lets a MAC be spliced into hex text: "02:00:00:09:00:01" becomes "020000090001".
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
  // Yaml writes root into the config, so it has to be set first.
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
  // Both lengths count their own type and length fields. A VTEP row is 4 + 4 + 4 + 6 + 1 = 19
  // bytes after 14 fixed ones, so two peers give 52 (0034) inside and 56 (0038) outside.
  std::snprintf(b, sizeof b, "0005 %04x 0005 %04x ffffffff 00001389 0000", 4 + 14 + 19 * count, 14 + 19 * count);
  if (!h.agent.Send(gnl2test::Hex(b + vteps))) return false;
  // An ARP row is two addresses and two MACs, 20 bytes, after 12 fixed ones.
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

// Asks first for the switches, then for the BFD table of the first one named. A failed step gives
// an empty map, which a polling caller can take as no session yet.
std::map<std::string, int> BfdStates(const std::string& root) {
  std::map<std::string, int> got;
  setenv("HXK_ROOT", root.c_str(), 1);
  int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
  if (fd < 0) return got;
  auto ask = [fd](uint32_t cmd, gnl2test::Bytes& in, gnl2test::Bytes* out, uint32_t len) {
    out->assign(len, 0);
    GnrIoctlData d{uint32_t(in.size()), reinterpret_cast<uint64_t>(in.data()), len,
                   reinterpret_cast<uint64_t>(out->data())};
    if (hxku_ioctl(fd, cmd, &d) < 0) return false;
    // Cut to the length the ioctl reported, so the size checks below see only what was answered.
    out->resize(d.dataOutLen);
    return true;
  };
  gnl2test::Bytes q(GNL2_IOCTL_IN_MAX, 0), sw, table;
  if (ask(GNL2_IOC_GET_SWITCHES, q, &sw, 4096) && sw.size() > 64) {
    const std::string name(reinterpret_cast<const char*>(sw.data() + 64));
    std::memcpy(q.data() + GNL2_Q_SWITCH_NAME, name.data(), name.size());
    if (ask(GNL2_IOC_GET_BFD_TABLE, q, &table, 4 + 6144 * GNL2_BFD_SESSION_REC_LEN) && table.size() >= 4) {
      uint32_t n;
      std::memcpy(&n, table.data(), 4);
      // Record i is read only if the answer reaches its end, whatever the count says.
      for (uint32_t i = 0; i < n && table.size() >= 4 + (i + 1) * GNL2_BFD_SESSION_REC_LEN; ++i) {
        const uint8_t* r = table.data() + 4 + i * GNL2_BFD_SESSION_REC_LEN;
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", r[4], r[5], r[6], r[7]);
        uint16_t state;
        std::memcpy(&state, r + 8, 2);
        got[ip] = state;
      }
    }
  }
  hxku_close(fd);
  return got;
}

}  // namespace ozn::lab
