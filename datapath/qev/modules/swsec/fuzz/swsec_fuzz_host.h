// The host both switch-security fuzzers run in: the modules loaded on a
// manual clock, one activated switch "vs0" and a VM port "zv-1" on it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace swsec_fuzz {

// Builds the small world a fuzz target drives: StartHost runs once per process and brings up host,
// scope, modules, portset and port in that order. SetPortKey then configures the port through its
// properties and aborts on a refused value.
struct FuzzHost {
  std::unique_ptr<hxk::Host> host;
  // Declared after host so that it is destroyed before the host it was built on.
  std::unique_ptr<hxk::Host::Scope> scope;
  hxk_PortID port = HXK_PORT_INVALID;
};

inline void SetPortKey(hxk_PortID port, const char* key, const std::vector<uint8_t>& v) {
  if (hxk_GNSPortDataSet(port, key, v.data(), static_cast<uint32_t>(v.size()), 0) != HXK_OK) std::abort();
}

inline void StartHost(FuzzHost* w, const std::string& tag) {
  hxk::HostConfig c;
  // The process id keeps fuzzers that run side by side out of each other's directory.
  c.root = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(c.root);
  c.manualClock = true;
  w->host = std::make_unique<hxk::Host>(c);
  w->scope = std::make_unique<hxk::Host::Scope>(*w->host);
  for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec"})
    if (w->host->load(m) != HXK_OK) std::abort();
  hxk::net::PortsetOptions o;
  o.name = "vs0";
  o.gnsId = "gns-fuzz";
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [](hxk_PortID, hxk_PktList* l) {
    hxk_PktListReleaseAllPkts(l);
  });
  hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.activate.15945993", ps);
  // The activation posted above is handled here, before the port connects.
  w->host->drainEvents();
  hxk::net::PortOptions po{"vm1.eth0", false, nullptr};
  po.gnsPortId = "zv-1";
  w->port = hxk::net::Switch::Get().ConnectPort(ps, po);
}

}  // namespace swsec_fuzz
