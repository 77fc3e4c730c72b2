/*
 * Runs one hxkhost with a virtual switch in its own network namespace, its uplink a veth into an
 * underlay namespace and its VM ports taps in one namespace per VM. Create builds the namespaces,
 * writes the configuration and calls StartHost, which waits for the host, tells the switch its
 * uplink and addresses the taps. From then on requests go over the admin socket through Ask, and
 * port ids and counters are parsed from the text of its "dump" reply. Namespaces and configuration
 * outlive the process, which is what RestartHost builds on.
 */
#include "tests/vswitch_lab/lab.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include "common/testing/files.h"
#include "common/testing/wait.h"
#include "platform/hxktest/admin_client.h"

namespace ozn::lab {

namespace {

using namespace std::chrono_literals;

bool Run(const std::vector<std::string>& argv, std::string* why) {
  testing::ProcessResult r = testing::RunProcess(argv);
  // *why is written only on failure and names the first two words, such as "ip -n".
  if (!r.ok()) *why = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.Describe();
  return r.ok();
}

// Without an entry in the options, VM 3 gets "uuid-vm3".
std::string VmUuid(const VSwitchLab::Options& options, int i) {
  auto it = options.vmUuid.find(i);
  return it != options.vmUuid.end() ? it->second : "uuid-vm" + std::to_string(i);
}

}  // namespace

std::unique_ptr<VSwitchLab> VSwitchLab::Create(const Options& options, std::string* why) {
  if (geteuid() != 0) {
    *why = "the lab needs root";
    return nullptr;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "no /dev/net/tun";
    return nullptr;
  }
  // Each early return below destroys this half-built lab and what it holds so far; the destructor
  // therefore copes with a host that was never started.
  std::unique_ptr<VSwitchLab> lab(new VSwitchLab);
  lab->files_ = std::make_unique<testing::TempDir>("vswitch-lab");
  if (!(lab->host_ = testing::NetNamespace::Create("vsh", why))) return nullptr;
  if (!(lab->underlay_ = testing::NetNamespace::Create("vsu", why))) return nullptr;
  // VMs count from 1 and the vector from 0, so VM i is vms_[i - 1] throughout.
  for (int i = 1; i <= options.vms; ++i) {
    auto ns = testing::NetNamespace::Create("vm" + std::to_string(i), why);
    if (!ns) return nullptr;
    lab->vms_.push_back(std::move(ns));
  }
  const std::string hostNs = lab->host_->name(), underNs = lab->underlay_->name();
  // The uplink: a veth from the host into the underlay.
  if (!Run({"ip", "-n", hostNs, "link", "add", "uplink0", "type", "veth", "peer", "name", "ul0", "netns", underNs},
           why) ||
      !Run({"ip", "-n", hostNs, "link", "set", "uplink0", "up"}, why) ||
      !Run({"ip", "-n", underNs, "link", "set", "ul0", "address", "02:00:00:10:00:fe", "up"}, why) ||
      !Run({"ip", "-n", underNs, "addr", "add", UnderlayIp() + "/24", "dev", "ul0"}, why))
    return nullptr;
  // With offloads on, a veth can pass frames with unfinished checksums or merged beyond the MTU,
  // and the switch would get them that way.
  for (auto [ns, dev] : {std::pair{hostNs, "uplink0"}, std::pair{underNs, "ul0"}}) {
    if (!Run({"ip", "netns", "exec", ns, "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro",
              "off"},
             why))
      return nullptr;
  }

  std::ostringstream yaml;
  const std::string root = (lab->files_->path() / "root").string();
  lab->socket_ = root + "/host.sock";
  yaml << "name: lab\nroot: " << root << "\npcpus: 4\nmodulePath: [" << HXK_MODULE_DIR << "]\n"
       << "modules: [oznt-core, oznt-traceflow, oznt-fc, ozn-vswitch";
  for (const std::string& m : options.extraModules) yaml << ", " << m;
  yaml << "]\nportsets:\n  - name: vs0\n    gnsId: gns-lab\n    ports:\n"
       << "      - {name: uplink0, uplink: true, backend: packet, zvPort: zv-up, vlanOffload: true}\n";
  // The port name "vm1.eth0" is the key by which PortOf later finds the port in a dump.
  for (int i = 1; i <= options.vms; ++i) {
    yaml << "      - {name: vm" << i << ".eth0, backend: tap, ifname: eth0, netns: " << lab->vms_[i - 1]->name()
         << ", mac: \"" << VmMac(i) << "\", vm: \"" << VmUuid(options, i) << "\", zvPort: zv-" << i
         << ", vlanOffload: true";
    if (auto it = options.rxfilter.find(i); it != options.rxfilter.end()) yaml << ", rxfilter: \"" << it->second << "\"";
    yaml << "}\n";
  }
  testing::WriteFile(lab->files_->file("host.yaml"), yaml.str());
  if (!lab->StartHost(why)) return nullptr;
  return lab;
}

// Also used for a restart, so it does all that a fresh process needs and reads the configuration
// Create left.
bool VSwitchLab::StartHost(std::string* why) {
  testing::ProcessOptions po;
  po.merge_stderr = true;
  hxkhost_ = std::make_unique<testing::Subprocess>(
      host_->Exec({HXKHOST_PATH, "--config", files_->file("host.yaml")}), po);
  if (!hxkhost_->WaitForOutput("hxkhost ready", 60s)) {
    *why = "hxkhost did not start: " + hxkhost_->out();
    return false;
  }
  // The switch's team policies use the uplink it is told of.
  std::string names(4 + 81, '\0');
  // The value is 85 bytes: a 1 in the first, the name from the fifth on, zeros elsewhere.
  names[0] = 1;
  names.replace(4, 7, "uplink0");
  std::string hex = "0x";
  // As unsigned char a byte prints as exactly two digits, which with the terminator fill b; a
  // negative char would widen to eight. The result starts 0x0100000075706c, the last three bytes
  // being "upl".
  for (unsigned char c : names) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  std::string reply = Ask("property set vs0 com.talvor.common.uplinkPorts " + hex);
  if (reply.rfind("ok", 0) != 0) {
    *why = "uplinkPorts: " + reply;
    return false;
  }
  // The taps belong to hxkhost, so their addresses can be set only once it is ready, and again
  // after a restart.
  for (int i = 1; i <= int(vms_.size()); ++i) {
    const auto& ns = *vms_[i - 1];
    if (!Run({"ip", "-n", ns.name(), "link", "set", "eth0", "address", VmMac(i), "up"}, why) ||
        !Run({"ip", "-n", ns.name(), "addr", "add", VmIp(i) + "/24", "dev", "eth0"}, why))
      return false;
  }
  return true;
}

bool VSwitchLab::StopHost(std::string* why) {
  hxkhost_->Kill(SIGTERM);
  if (!hxkhost_->Wait(30s)) {
    *why = "hxkhost did not stop";
    return false;
  }
  // A non-zero exit counts as a failure, so trouble during shutdown is not missed.
  if (hxkhost_->exit_code() != 0) {
    *why = "hxkhost ended with " + std::to_string(hxkhost_->exit_code()) + ": " + hxkhost_->out();
    return false;
  }
  return true;
}

// A failed stop prevents the start, so two hosts do not share one root and socket.
bool VSwitchLab::RestartHost(std::string* why) { return StopHost(why) && StartHost(why); }

VSwitchLab::~VSwitchLab() {
  // A host already ended by StopHost is left alone. A destructor cannot return an error, so a bad
  // end is recorded as a test failure.
  if (hxkhost_ && hxkhost_->running()) {
    hxkhost_->Kill(SIGTERM);
    if (!hxkhost_->Wait(30s)) {
      ADD_FAILURE() << "hxkhost did not stop";
    } else {
      EXPECT_EQ(hxkhost_->exit_code(), 0) << hxkhost_->out();
    }
  }
}

std::string VSwitchLab::Ask(const std::string& request) {
  // Each request opens its own connection, so nothing goes stale over a restart. "not connected"
  // lacks the "ok" prefix and so fails the callers' checks.
  hxk::test::AdminClient c(socket_);
  if (!c.connected()) return "not connected";
  c.SetTimeout(30s);
  return c.Ask(request);
}

std::string VSwitchLab::AskOk(const std::string& request) {
  std::string r = Ask(request);
  // The expectation is not fatal, so the caller gets the reply even when it is an error.
  EXPECT_EQ(r.rfind("ok", 0), 0u) << request << ": " << r;
  return r;
}

namespace {
// The fields of one port in a dump, "key=value" words after "port=NAME".
std::map<std::string, std::string> PortFields(const std::string& dump, const std::string& port) {
  std::map<std::string, std::string> out;
  // The space after the name keeps "uplink0" from matching a port called "uplink01".
  size_t at = dump.find("port=" + port + " ");
  if (at == std::string::npos) return out;
  size_t end = dump.find(" ; ", at);
  size_t bar = dump.find(" |", at);
  // The port's section ends at the nearer of the two separators, or at the end of the dump. From
  // "port=uplink0 id=5 up ; port=..." come port and id, while "up" has no equals sign and is
  // dropped.
  if (bar != std::string::npos && (end == std::string::npos || bar < end)) end = bar;
  std::istringstream in(dump.substr(at, end == std::string::npos ? std::string::npos : end - at));
  for (std::string w; in >> w;) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}
}  // namespace

// An unknown port gives an empty string, since the map's operator[] makes an empty value.
std::string VSwitchLab::PortOf(int i) { return PortFields(Ask("dump"), "vm" + std::to_string(i) + ".eth0")["id"]; }

uint64_t VSwitchLab::Counter(const std::string& port, const std::string& name) {
  auto f = PortFields(Ask("dump"), port);
  // A missing port or field reads as 0, so a misspelt name looks like a counter that never moved.
  return f.count(name) ? std::stoull(f[name]) : 0;
}

std::string VSwitchLab::SetPortProperty(int i, const std::string& key, const std::string& value) {
  // The id is looked up anew for each call, so it fits the host now running.
  return Ask("property set port:" + PortOf(i) + " " + key + " " + value);
}

// A running process is not enough: it must also answer a request, which a hung host would not.
bool VSwitchLab::HostAlive() { return hxkhost_ && hxkhost_->running() && Ask("modules").rfind("ok", 0) == 0; }

std::string VSwitchLab::HostOutput() { return hxkhost_ ? hxkhost_->out() : ""; }

}  // namespace ozn::lab
