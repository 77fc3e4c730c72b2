// One host per fuzzing process with the datapath modules and a switch of a
// distributed switch: vm1 on an access VLAN, vm2 guest tagging VLANs 1-100,
// vm3 learning, two uplinks. A panic of the platform (a broken rule) ends the
// run like a crash.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/fuzz_host.h"

namespace ozn::vswitch::fuzz {

struct FuzzHost : hxk::testing::FuzzHostBase {
  hxk_Portset* ps = nullptr;
  std::vector<hxk_PortID> ports;  // vm1, vm2, vm3, uplink0, uplink1
  std::vector<std::shared_ptr<hxk::net::MemPort>> mems;

  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

  void Drain() {
    for (auto& m : mems) m->Take();
  }

  // An input of the frame targets into its port: byte 0 picks the source
  // port (low 3 bits) and whether frames arrive partly mapped (bit 3); then
  // frames as u8 length + bytes, at most 64.
  void InputFrames(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const hxk_PortID src = ports[data[0] % ports.size()];
    const bool split = data[0] & 8;
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (size_t at = 1; at < size && hxk_PktListGetCount(&list) < 64;) {
      size_t len = data[at++];
      if (len > size - at) len = size - at;
      std::span<const uint8_t> frame(data + at, len);
      at += len;
      hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frame, split ? 10 : 0, HXK_PKT_DEFAULT_HEADROOM, 7));
    }
    hxk_PortInput(src, &list);
    hxk_PktListReleaseAllPkts(&list);
  }

  static void PortProp(hxk_PortID port, const char* key, const void* v, uint32_t len) {
    hxk_GNSPortDataSet(port, key, v, len, HXK_GNS_PROP_POLICY);
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    // $HXK_ROOT stays as the run found it
    h->Start("vswitch-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"}, false);
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.gnsId = "gns-fuzz";
    h->ps = hxk::net::Switch::Get().CreatePortset(o);
    for (int i = 0; i < 5; ++i) {
      auto mem = std::make_shared<hxk::net::MemPort>();
      hxk::net::PortOptions po;
      po.uplink = i >= 3;
      po.name = po.uplink ? "uplink" + std::to_string(i - 3) : "vm" + std::to_string(i + 1) + ".eth0";
      po.backend = mem;
      po.vlanOffload = true;
      po.gnsPortId = "zv-" + std::to_string(i);
      if (!po.uplink) po.mac = {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(i + 1)};
      h->ports.push_back(hxk::net::Switch::Get().ConnectPort(h->ps, po));
      h->mems.push_back(mem);
    }
    uint8_t names[4 + 2 * 81] = {2};
    std::snprintf(reinterpret_cast<char*>(&names[4]), 81, "uplink0");
    std::snprintf(reinterpret_cast<char*>(&names[4 + 81]), 81, "uplink1");
    hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", names, sizeof names);
    const uint16_t access[4] = {0, 10, 0, 0};
    PortProp(h->ports[0], "com.talvor.vswitch.port.vlan", access, sizeof access);
    const uint16_t trunk[6] = {1, 0, 0, 1, 1, 100};
    PortProp(h->ports[1], "com.talvor.vswitch.port.vlan", trunk, sizeof trunk);
    uint8_t learn[11] = {1, 1, 1};
    const uint32_t limit = 64;
    std::memcpy(&learn[3], &limit, 4);
    PortProp(h->ports[2], "com.talvor.vswitch.port.macManagement", learn, sizeof learn);
    const uint32_t open = 0;
    PortProp(h->ports[2], "com.talvor.vswitch.port.security", &open, 4);
    h->host->drainEvents();
    h->CheckPanics();
    return h;
  }
};

}  // namespace ozn::vswitch::fuzz
