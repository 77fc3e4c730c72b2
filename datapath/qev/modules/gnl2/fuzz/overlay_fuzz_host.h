// The host an overlay fuzz target keeps for its whole process: the modules
// the overlay needs, its netstacks (in this process's network namespace),
// the overlay loaded quietly, and switch "vs0" (class vswitch, GNS id
// "gns-fuzz") with the overlay on; VM ports join it one by one. Header only:
// fuzz targets link no gtest.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/netstack_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/fuzz_host.h"

namespace gnl2fuzz {

struct OverlayFuzzHost : hxk::testing::FuzzHostBase {
  hxk_Portset* ps = nullptr;

  // `netstacks` beside the overlay's own "vxlan"; `more` modules loaded
  // after the overlay.
  void StartOverlay(const char* tag, std::initializer_list<const char*> netstacks = {},
                    std::initializer_list<const char*> more = {}) {
    Start(tag, true, {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"});
    std::string error;
    if (hxk::stack::AddNetstack(*host, "vxlan", "", &error) != HXK_OK) Fail(("vxlan: " + error).c_str());
    for (const char* stack : netstacks)
      if (hxk::stack::AddNetstack(*host, stack, "", &error) != HXK_OK) Fail((stack + (": " + error)).c_str());
    Load("ozn_gnl2", {"GNL2_LOG_LEVEL=0"});
    for (const char* m : more) Load(m);
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.className = "vswitch";
    o.gnsId = "gns-fuzz";
    ps = hxk::net::Switch::Get().CreatePortset(o);
    hxk_GNSHostPropSet("vs0", "com.talvor.ozn.gnl2.enabled", "true", 4);
    host->drainEvents();
  }

  // VM port "vm<n>.eth0" (switch port "zv-<n>", MAC 02:00:00:00:10:<n>) on
  // network `vni`.
  hxk_PortID AddVm(int n, uint32_t vni = 5001) {
    hxk::net::PortOptions po;
    po.name = "vm" + std::to_string(n) + ".eth0";
    po.backend = std::make_shared<hxk::net::MemPort>();
    po.gnsPortId = "zv-" + std::to_string(n);
    po.mac = {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)};
    hxk_GNSAddZVPort("gns-fuzz", po.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps, po);
    host->drainEvents();
    const uint32_t be = htonl(vni);
    hxk_GNSPortDataSet(p, "com.talvor.net.vxlan.id", &be, 4, HXK_GNS_PROP_POLICY);
    host->drainEvents();
    return p;
  }
};

}  // namespace gnl2fuzz
