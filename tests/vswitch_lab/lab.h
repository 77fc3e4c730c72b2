// A host running the virtual switch between VMs and an underlay, all inside
// network namespaces the lab makes (root only): "host" runs hxkhost with the
// datapath modules; each VM is a namespace whose eth0 is a tap the host made
// there, a port of the switch vs0; the uplink is a veth from the host
// ("uplink0") into "underlay" ("ul0"), offloads off on both ends.
//
// Addresses: VM i is 10.210.0.i/24 with MAC 02:00:00:10:00:0i, the underlay
// 10.210.0.254/24. Other tests reuse the lab by adding modules and ports.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace ozn::lab {

class VSwitchLab {
 public:
  struct Options {
    int vms = 2;
    // A VM's receive filter beyond a guest's default (host.yaml's rxfilter).
    std::map<int, std::string> rxfilter;
    // Loaded after the core, traceflow, flow-cache and switch modules.
    std::vector<std::string> extraModules;
    // The VM's UUID instead of "uuid-vm<i>" (the packet filters' tables name
    // vNICs by UUID bytes).
    std::map<int, std::string> vmUuid;
  };
  // Null, with the reason in *why, when the lab cannot be made here (not
  // root, no namespaces, no tap device); tests skip then.
  static std::unique_ptr<VSwitchLab> Create(const Options& options, std::string* why);
  ~VSwitchLab();

  // One admin request to the host; its reply line.
  std::string Ask(const std::string& request);
  // Asks and adds a test failure unless the reply starts with "ok".
  std::string AskOk(const std::string& request);

  const testing::NetNamespace& vm(int i) const { return *vms_.at(i - 1); }
  const testing::NetNamespace& underlay() const { return *underlay_; }
  const testing::NetNamespace& host() const { return *host_; }
  static std::string VmIp(int i) { return "10.210.0." + std::to_string(i); }
  static std::string VmMac(int i) { return "02:00:00:10:00:0" + std::to_string(i); }
  static std::string UnderlayIp() { return "10.210.0.254"; }
  // The switch port of VM i ("0x..."), as the host's dump names it.
  std::string PortOf(int i);
  // A port's counter from the dump ("in", "out", "dropped", "switchDropped").
  uint64_t Counter(const std::string& port, const std::string& name);
  // Sets a port property of VM i's port (value "0x" + hex bytes).
  std::string SetPortProperty(int i, const std::string& key, const std::string& value);
  // The host stopped (it must exit cleanly) and started again on the same
  // file: its taps are made anew, the VMs addressed again.
  bool RestartHost(std::string* why);
  // The host still runs (a sanitizer report would have ended it).
  bool HostAlive();
  std::string HostOutput();
  const std::filesystem::path& dir() const { return files_->path(); }
  // The host's root, what HXK_ROOT names for its device users.
  std::string root() const { return (files_->path() / "root").string(); }

 private:
  VSwitchLab() = default;
  bool StartHost(std::string* why);
  bool StopHost(std::string* why);
  std::unique_ptr<testing::TempDir> files_;
  std::unique_ptr<testing::NetNamespace> host_, underlay_;
  std::vector<std::unique_ptr<testing::NetNamespace>> vms_;
  std::unique_ptr<testing::Subprocess> hxkhost_;
  std::string socket_;
};

}  // namespace ozn::lab
