// The wiring of the two-host overlay labs (root only): an underlay
// namespace whose bridge floods groups to every port, hosts plugged into it
// by veths, and on each host an hxkhost child with an uplink, a tunnel
// endpoint tap ("vmk0") in the host's namespace and a VM tap in a namespace
// of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"

namespace ozn::testing {

// Runs argv; false with what failed in *why.
bool Sh(const std::vector<std::string>& argv, std::string* why);

class Underlay {
 public:
  static std::unique_ptr<Underlay> Create(const std::string& tag, std::string* why);
  const NetNamespace& ns() const { return *ns_; }
  // A veth `dev` in `ns` (up, offloads off: frames cross whole) whose peer
  // `port` is on the bridge.
  bool Plug(const NetNamespace& ns, const std::string& dev, const std::string& port, std::string* why) const;

 private:
  std::unique_ptr<NetNamespace> ns_;
};

// One host: namespace, VM namespace and hxkhost. Host n (1, 2, ...) has
// VTEP 10.9.0.n and VM 192.168.50.n with MACs of their own.
struct LabHost {
  std::string name;
  int n = 0;
  std::unique_ptr<NetNamespace> ns, vm;
  std::unique_ptr<Subprocess> hxkhost;
  std::string root, socket, log;
  std::string vmMac;  // set: the VM's MAC instead of its own
  std::string gnsId;  // set: the switch's gnsId instead of "gns-<name>"
  std::string uplinkExtra;  // set: more YAML fields of the uplink's port

  std::string HostSwitch() const { return gnsId.empty() ? "gns-" + name : gnsId; }

  std::string VtepIp() const { return "10.9.0." + std::to_string(n); }
  std::string VmIp() const { return "192.168.50." + std::to_string(n); }
  std::string VtepMac() const { return "02:00:00:09:00:0" + std::to_string(n); }
  std::string VmMac() const { return vmMac.empty() ? "02:00:00:50:00:0" + std::to_string(n) : vmMac; }
  std::string Log() const;
  // One admin request ("error ..." or "not connected" when it fails).
  std::string Ask(const std::string& request) const;
  // The host's id of a port by name ("" if unknown) and a port property.
  std::string PortOf(const std::string& port) const;
  bool PortProp(const std::string& port, const std::string& key, const std::string& value) const;
  bool PingFromVm(const std::string& to) const;

  // Makes the namespaces and plugs "uplink0" into the underlay as port
  // "ul<n>".
  bool Make(const Underlay& underlay, const std::string& tag, std::string* why);
  // The host's YAML (root set first): switch "vs0" (gnsId HostSwitch())
  // with uplink0, vmk0 and "vm1.eth0"; `vmPortExtra` is added to the VM
  // port's fields; `netstacks` the YAML list of netstacks.
  std::string Yaml(const std::string& moduleDir, const std::vector<std::string>& modules,
                   const std::string& vmPortExtra, const std::string& netstacks = "[vxlan]") const;
  // hxkhost on `config` under `root` (its lines to a file: a pipe no one
  // drains while the test waits fills, and the host's datapath stops), then
  // the taps addressed and the switch told of its uplink and the overlay.
  bool Start(const std::string& program, const std::string& config, std::string* why);
  // SIGTERM and a clean exit, else a failure with the host's last lines.
  void Stop();
};

}  // namespace ozn::testing
