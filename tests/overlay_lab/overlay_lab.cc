/*
 * Wires hosts to a bridge with veths, runs hxkhost in each host's namespace and steers it with
 * text requests on its admin socket. The calls build on each other: Make creates the namespaces
 * that Yaml names, Yaml's text has to be in the config file before Start, and Start sets the
 * socket and log that the later requests and Stop use. Setup steps stop at the first failure and
 * pass its reason up in *why.
 */
#include "tests/overlay_lab/overlay_lab.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/testing/files.h"
#include "common/testing/wait.h"
#include "platform/hxktest/admin_client.h"

namespace ozn::testing {

using namespace std::chrono_literals;

// The fourth word goes into the message because "ip -n <ns> link ..." has its subcommand there,
// giving "ip link: ...".
bool Sh(const std::vector<std::string>& argv, std::string* why) {
  ProcessResult r = RunProcess(argv);
  if (!r.ok()) *why = argv[0] + " " + (argv.size() > 3 ? argv[3] : "") + ": " + r.Describe();
  return r.ok();
}

std::unique_ptr<Underlay> Underlay::Create(const std::string& tag, std::string* why) {
  std::unique_ptr<Underlay> u(new Underlay);
  if (!(u->ns_ = NetNamespace::Create(tag, why))) return nullptr;
  const std::string name = u->ns_->name();
  // With snooping on, the bridge could hold group frames back from ports where it saw no member
  // join.
  if (!Sh({"ip", "-n", name, "link", "add", "br-underlay", "type", "bridge", "mcast_snooping", "0"}, why) ||
      !Sh({"ip", "-n", name, "link", "set", "br-underlay", "up"}, why))
    return nullptr;
  return u;
}

bool Underlay::Plug(const NetNamespace& ns, const std::string& dev, const std::string& port, std::string* why) const {
  const std::string u = ns_->name();
  return Sh({"ip", "-n", ns.name(), "link", "add", dev, "type", "veth", "peer", "name", port, "netns", u}, why) &&
         Sh({"ip", "-n", u, "link", "set", port, "master", "br-underlay", "up"}, why) &&
         Sh({"ip", "-n", ns.name(), "link", "set", dev, "up"}, why) &&
         Sh({"ip", "netns", "exec", ns.name(), "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro",
             "off"},
            why);
}

std::string LabHost::Log() const { return ReadFileIfAny(log); }

std::string LabHost::Ask(const std::string& request) const {
  hxk::test::AdminClient c(socket);
  if (!c.connected()) return "not connected";
  c.SetTimeout(30s);
  return c.Ask(request);
}

// The space after the name keeps "vm1" from matching "vm1.eth0". The id is the first " id=" within
// 200 characters from there.
std::string LabHost::PortOf(const std::string& port) const {
  std::string dump = Ask("dump");
  size_t at = dump.find("port=" + port + " ");
  if (at == std::string::npos) return "";
  std::smatch m;
  std::string rest = dump.substr(at, 200);
  return std::regex_search(rest, m, std::regex(R"( id=(\S+))")) ? m[1].str() : "";
}

// The reply is reported through gtest, as there is no *why to carry it.
bool LabHost::PortProp(const std::string& port, const std::string& key, const std::string& value) const {
  std::string r = Ask("property set port:" + PortOf(port) + " " + key + " " + value);
  EXPECT_EQ(r, "ok") << name << " " << port << " " << key;
  return r == "ok";
}

bool LabHost::PingFromVm(const std::string& to) const {
  return RunProcess(vm->Exec({"ping", "-c", "1", "-W", "1", to})).ok();
}

// Needs n set: it makes the bridge port's name unique, "ul2" for host 2.
bool LabHost::Make(const Underlay& underlay, const std::string& tag, std::string* why) {
  return (ns = NetNamespace::Create(tag, why)) && (vm = NetNamespace::Create(tag + "v", why)) &&
         underlay.Plug(*ns, "uplink0", "ul" + std::to_string(n), why);
}

std::string LabHost::Yaml(const std::string& moduleDir, const std::vector<std::string>& modules,
                          const std::string& vmPortExtra, const std::string& netstacks) const {
  std::ostringstream yaml;
  yaml << "name: " << name << "\nroot: " << root << "\npcpus: 2\nmodulePath: [" << moduleDir << "]\n"
       << "netstacks: " << netstacks << "\nmodules: [";
  for (size_t i = 0; i < modules.size(); ++i) yaml << (i ? ", " : "") << modules[i];
  yaml << "]\nportsets:\n  - name: vs0\n    gnsId: '" << HostSwitch() << "'\n    ports:\n"
       << "      - {name: uplink0, uplink: true, backend: packet, zvPort: zv-up"
       << (uplinkExtra.empty() ? "" : ", " + uplinkExtra) << "}\n"
       << "      - {name: vmk0, backend: tap, netns: " << ns->name() << ", client: hxknic, vlan: 0, mac: \""
       << VtepMac() << "\", zvPort: zv-vmk0}\n"
       << "      - {name: vm1.eth0, backend: tap, ifname: eth0, netns: " << vm->name() << ", mac: \"" << VmMac()
       << "\", " << vmPortExtra << "}\n";
  return yaml.str();
}

bool LabHost::Start(const std::string& program, const std::string& config, std::string* why) {
  socket = root + "/host.sock";
  log = root + ".log";
  // Readiness is read from this file, so an old "hxkhost ready" would pass for the new host's.
  std::filesystem::remove(log);
  ProcessOptions po;
  po.merge_stderr = true;
  // exec leaves no shell between the child and hxkhost when Stop signals it, and passing the paths
  // as arguments spares quoting them.
  hxkhost = std::make_unique<Subprocess>(
      ns->Exec({"sh", "-c", "exec \"$0\" --config \"$1\" >\"$2\" 2>&1", program, config, log}), po);
  auto ready = [&] { return Log().find("hxkhost ready") != std::string::npos; };
  // A host that exits early ends the wait at once; the second ready() tells that from success.
  if (!Eventually([&] { return ready() || hxkhost->Wait(0ms); }, 60s) || !ready()) {
    *why = name + " did not start: " + Log();
    return false;
  }
  const std::string h = ns->name(), v = vm->name();
  // The taps are hxkhost's, so they are addressed only once it is ready. MTU 1400 leaves room for
  // the tunnel: 1400 + 14 Ethernet + 8 VXLAN + 8 UDP + 20 IP = 1450, under 1500.
  if (!Sh({"ip", "-n", h, "link", "set", "vmk0", "address", VtepMac(), "up"}, why) ||
      !Sh({"ip", "-n", h, "addr", "replace", VtepIp() + "/24", "dev", "vmk0"}, why) ||
      !Sh({"ip", "-n", v, "link", "set", "eth0", "address", VmMac(), "mtu", "1400", "up"}, why) ||
      !Sh({"ip", "-n", v, "addr", "replace", VmIp() + "/24", "dev", "eth0"}, why))
    return false;
  // The switch's teaming sends on the uplinks it is told of: a count, then
  // names of 81 bytes.
  std::string names(4 + 81, '\0');
  // The count is little-endian, so the 85 bytes start 01000000 75706c696e6b30 and the rest stay
  // zero.
  names[0] = 1;
  names.replace(4, 7, "uplink0");
  std::string hex = "0x";
  for (unsigned char ch : names) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  std::string r = Ask("property set vs0 com.talvor.common.uplinkPorts " + hex);
  if (r != "ok") {
    *why = name + " uplinkPorts: " + r;
    return false;
  }
  r = Ask("property set vs0 com.talvor.ozn.gnl2.enabled true");
  if (r != "ok") {
    *why = name + " overlay: " + r;
    return false;
  }
  return true;
}

// Does nothing for a host never started or already gone, so it can be called again.
void LabHost::Stop() {
  if (!hxkhost || !hxkhost->running()) return;
  hxkhost->Kill(SIGTERM);
  if (hxkhost->Wait(60s)) {
    EXPECT_EQ(hxkhost->exit_code(), 0) << Log();
    return;
  }
  // What the host did up to its unload says what it still waits for.
  const std::string out = Log();
  // Without "Waiting for", find gives npos and min turns it into the log's end. If it stands at
  // 12000, characters 4000 to 11999 are shown.
  size_t end = std::min(out.size(), out.find("Waiting for"));
  ADD_FAILURE() << name << " did not stop on SIGTERM:\n" << out.substr(end > 8000 ? end - 8000 : 0, 8000);
  hxkhost->Kill(SIGKILL);
  hxkhost->Wait(30s);
}

}  // namespace ozn::testing
