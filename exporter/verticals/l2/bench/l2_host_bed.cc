#include "exporter/verticals/l2/bench/l2_host_bed.h"

#include <stdlib.h>

#include <cstdio>

#include "gns/gns_public.h"
#include "platform/hxktest/admin_client.h"

namespace ozn::exporter::bench {
namespace {

// The switch and the modules whose devices a pull reads.
constexpr const char* kModules = "[oznt-core, oznt-traceflow, oznt-fc, ozn-vswitch, oznt-swsec, oznt-kcp]";
constexpr const char* kPortControlOn = "com.talvor.ozn.kcp.enable";
constexpr const char* kSwitchSecurityOn = "com.talvor.vswitch.port.swsec.enabled";
constexpr char kOn[] = "true";
constexpr uint32_t kConfigProperty = 0x10;

// Each port a connected vNIC whose VIF is its own id, which is how the
// port-control module comes to know it.
std::string PortLine(int n, const std::string& id) {
  char mac[24];
  std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return "      - {name: vm" + std::to_string(n) + ".eth0, zvPort: " + id + ", vifId: " + id + ", mac: \"" + mac +
         "\"}\n";
}

}  // namespace

L2HostBed::L2HostBed(int ports, const std::string& switchId, const std::function<std::string(int)>& port) {
  std::string config = "name: host-1\npcpus: 4\nmachineMemory: 32G\nmodulePath: [" HXK_MODULE_DIR
                       "]\nnetstacks: [corvane]\n"
                       "portsets:\n  - name: vs0\n    gnsId: \"" +
                       switchId + "\"\n    ports:\n";
  for (int n = 1; n <= ports; ++n) config += PortLine(n, port(n));
  config += std::string("modules: ") + kModules + "\n";
  host_ = std::make_unique<hxk::test::HostProgram>(HXKHOST_PATH, config, "l2-bench-host");
  if (!host_->ready()) {
    why_ = "hxkhost did not come up: " + host_->err();
    return;
  }
  // Port control tracks the switch's ports only once it is turned on there.
  hxk::test::AdminClient admin(host_->root() + "/host.sock");
  const std::string answer = admin.Ask("property set vs0 " + std::string(kPortControlOn) + " true");
  if (answer != "ok") {
    why_ = "port control was not turned on: " + answer;
    return;
  }
  // Switch security keeps a port's counters once it filters the port.
  setenv("HXK_ROOT", host_->root().c_str(), 1);
  for (int n = 1; n <= ports; ++n) {
    if (MARROWHXK_PortDataSet(switchId.c_str(), port(n).c_str(), kSwitchSecurityOn, kOn, sizeof kOn,
                              kConfigProperty) != HXK_OK) {
      why_ = "switch security was not turned on for " + port(n);
      return;
    }
  }
  ready_ = true;
}

}  // namespace ozn::exporter::bench
