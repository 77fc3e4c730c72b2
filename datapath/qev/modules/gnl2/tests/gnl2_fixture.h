// A host with the modules the overlay module needs and its netstack
// "vxlan"; the overlay module itself is loaded by the test or by SetUp.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/netstack_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "platform/hxktest/host_fixture.h"

namespace gnl2test {

// An export of a loaded module (modules are loaded locally), by default
// the overlay module.
template <class Fn>
Fn Export(const char* name, const char* module = "ozn_gnl2.so") {
  void* h = dlopen(module, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  Fn fn = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);
  return fn;
}

// A port of the distributed switch `gnsId` on `ps` whose frames `*mem`
// keeps; a kernel NIC is a tunnel-endpoint candidate, told of as enabled
// unless `enable` is false. Its switch port ID is "zv-" and its name unless
// one is given.
inline hxk_PortID ConnectZvPort(hxk_Portset* ps, const std::string& gnsId, const std::string& name,
                                const std::array<uint8_t, 6>& mac, bool uplink, bool kernelNic,
                                std::shared_ptr<hxk::net::MemPort>* mem, bool enable = true,
                                const std::string& gnsPortId = "") {
  hxk::net::PortOptions o;
  o.name = name;
  o.uplink = uplink;
  *mem = std::make_shared<hxk::net::MemPort>();
  o.backend = *mem;
  o.gnsPortId = gnsPortId.empty() ? "zv-" + name : gnsPortId;
  o.mac = mac;
  if (kernelNic) {
    o.clientType = HXK_PORT_CLIENT_TCPIP;
    // The host's stack programs its interface's filter as it opens it;
    // the switch keeps a port without one blocked.
    o.hasFrp = true;
    o.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_ALLMULTI;
    std::memcpy(o.frp.unicastAddr, mac.data(), 6);
  }
  hxk_GNSAddZVPort(gnsId.c_str(), o.gnsPortId.c_str());
  hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps, o);
  EXPECT_NE(p, HXK_PORT_INVALID);
  // The host tells of an enabled kernel NIC, which puts the overlay's
  // paths on it; this platform layer does not post the event itself.
  if (kernelNic && enable && p != HXK_PORT_INVALID) {
    EXPECT_EQ(hxk_NetEventPortEventPost(p, HXK_PORT_EVENT_ENABLE, nullptr), HXK_OK);
  }
  return p;
}

class Gnl2Test : public hxk::testing::HostFixture {
 protected:
  explicit Gnl2Test(bool loadOverlay = true) : loadOverlay_(loadOverlay) {}

  void SetUp() override {
    HostFixture::SetUp();
    // The user side of channels finds the host under its root.
    setenv("HXK_ROOT", root().c_str(), 1);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", netstackNetns_, &why), HXK_OK) << why;
    if (loadOverlay_) Load("ozn_gnl2");
  }

  void TearDown() override {
    if (HasFailure() || getenv("GNL2_TEST_LOG"))
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    HostFixture::TearDown();
  }

  bool HasHeap(const std::string& name) {
    for (const auto& h : host().liveHeaps())
      if (h.first == name) return true;
    return false;
  }
  // A host property of switch `sw` as text (the store keeps the terminator);
  // "" when it is not set.
  static std::string HostProp(const std::string& sw, const std::string& key) {
    for (const auto& s : hxk::gns::Snapshot().switches) {
      if (s.name != sw) continue;
      for (const auto& p : s.props)
        if (p.key == key) return std::string(p.value.begin(), std::find(p.value.begin(), p.value.end(), 0));
    }
    return "";
  }
  // The switch "vs0" the overlay tests run on.
  hxk_Portset* MakeVs0() {
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.className = "vswitch";
    o.gnsId = vs0GnsId_;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
    host().drainEvents();
    return ps;
  }
  // Whatever a test left: its ports go, then the overlay, then the switch,
  // so that the module's unload finds no instance. The status is that of
  // turning the overlay off.
  HXK_ReturnStatus LeaveVs0(const std::vector<hxk_PortID>& ports, hxk_Portset* ps) {
    for (hxk_PortID p : ports) hxk::net::Switch::Get().DisconnectPort(p);
    host().drainEvents();
    HXK_ReturnStatus st = hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled");
    host().drainEvents();
    if (ps) hxk::net::Switch::Get().DestroyPortset(ps);
    host().drainEvents();
    // A destroyed instance is let go by its timer's next run.
    for (int i = 0; i < 3; ++i) host().advance(std::chrono::seconds(1));
    hxk::net::Switch::Get().Reset();
    return st;
  }
  HXK_ReturnStatus SwitchProp(const std::string& key, const std::string& text) {
    HXK_ReturnStatus st = hxk_GNSHostPropSet("vs0", key.c_str(), text.c_str(), static_cast<uint32_t>(text.size()));
    host().drainEvents();
    return st;
  }
  // Switch security snoops the port's ARP and ND.
  static void Snoop(hxk_PortID port) {
    const uint8_t on[] = {'t', 'r', 'u', 'e', 0}, arpSnooping[] = {1, 0};
    ASSERT_EQ(hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.swsec.enabled", on, sizeof on, 0), HXK_OK);
    ASSERT_EQ(hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.swsec.discovery", arpSnooping, sizeof arpSnooping, 0),
              HXK_OK);
    const uint8_t ndSnooping[14] = {1, 0, 10};
    ASSERT_EQ(
        hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.swsec.discovery.ipv6", ndSnooping, sizeof ndSnooping, 0),
        HXK_OK);
  }
  // A port property holding the first `len` bytes of a big-endian value.
  HXK_ReturnStatus PortProp(hxk_PortID port, const char* key, uint32_t value, uint32_t len = 4) {
    uint32_t be = htonl(value);
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, key, &be, len, HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  }
  // A port of vs0 (`ps`) whose frames `*mem` keeps; a kernel NIC is a
  // tunnel-endpoint candidate.
  hxk_PortID ConnectMemPort(hxk_Portset* ps, const std::string& name, const std::array<uint8_t, 6>& mac, bool uplink,
                            bool kernelNic, std::shared_ptr<hxk::net::MemPort>* mem) {
    hxk_PortID p = ConnectZvPort(ps, vs0GnsId_, name, mac, uplink, kernelNic, mem, true, GnsPortId(name));
    host().drainEvents();
    return p;
  }
  bool WaitLog(const std::string& text, size_t count = 1) {
    return ozn::testing::Eventually([&] { return LogCount(text) >= count; });
  }

 protected:
  // The switch port ID of port `name` of vs0.
  std::string GnsPortId(const std::string& name) const {
    auto it = gnsPortIds_.find(name);
    return it != gnsPortIds_.end() ? it->second : "zv-" + name;
  }

  // The namespace of the netstack "vxlan"; empty: our own.
  std::string netstackNetns_;
  // vs0's switch ID and its ports' IDs where "zv-" and the name will not
  // do (traceflow names switches and ports by UUIDs), set before SetUp.
  std::string vs0GnsId_ = "gns-vs0";
  std::map<std::string, std::string> gnsPortIds_;

 private:
  bool loadOverlay_;
};

}  // namespace gnl2test
