// A host with the core, traceflow, flow-cache and virtual switch modules and
// one "vswitch" portset of a distributed switch, with VM ports and uplinks on
// memory back ends. Every test ends with its portsets destroyed (the module
// holds a use count per switch), no packet alive and no ownership fault.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "hxkuser/hxku.h"
#include "ozn_vswitch.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::vswitch::testing {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Mac;

inline Mac MacOf(int n) { return {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)}; }

// An Ethernet frame: destination, source, optional 802.1Q tag, type, payload
// up to `len` bytes in all (at least the header).
inline Bytes EthFrame(const Mac& dst, const Mac& src, int vlan = -1, uint16_t type = 0x0800, size_t len = 64,
                      uint8_t pcp = 0) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  if (vlan >= 0) {
    f.push_back(0x81);
    f.push_back(0x00);
    f.push_back(static_cast<uint8_t>((pcp << 5) | ((vlan >> 8) & 0x0f)));
    f.push_back(static_cast<uint8_t>(vlan & 0xff));
  }
  f.push_back(static_cast<uint8_t>(type >> 8));
  f.push_back(static_cast<uint8_t>(type & 0xff));
  while (f.size() < len) f.push_back(static_cast<uint8_t>(f.size()));
  return f;
}

// The VLAN ID of a tagged frame, -1 for an untagged one.
inline int VlanOf(const Bytes& f) {
  if (f.size() < 18 || f[12] != 0x81 || f[13] != 0x00) return -1;
  return ((f[14] & 0x0f) << 8) | f[15];
}

// A reverse ARP frame: the switch's announcement of an address. It enters
// the port's input like the guest's frames, so a mirror copy of it may carry
// the session's tag outside the frame's own.
inline bool IsRarp(const Bytes& f) {
  size_t at = 12;
  while (f.size() >= at + 6 && f[at] == 0x81 && f[at + 1] == 0x00) at += 4;
  return f.size() >= at + 2 && f[at] == 0x80 && f[at + 1] == 0x35;
}

// The 2616-byte teaming record ("com.talvor.vswitch.teaming"), failing
// uplinks by their link state.
inline Bytes TeamPolicy(uint32_t lb, const std::vector<std::string>& active, const std::vector<std::string>& standby,
                        uint32_t flags = 0) {
  Bytes v(2616, 0);
  uint32_t crit = 128, na = static_cast<uint32_t>(active.size()), ns = static_cast<uint32_t>(standby.size());
  std::memcpy(&v[0], &lb, 4);
  std::memcpy(&v[4], &crit, 4);
  std::memcpy(&v[12], &flags, 4);
  std::memcpy(&v[16], &na, 4);
  std::memcpy(&v[20], &ns, 4);
  size_t i = 0;
  for (const auto* list : {&active, &standby})
    for (const std::string& n : *list) {
      if (i < 32) std::snprintf(reinterpret_cast<char*>(&v[24 + 81 * i]), 81, "%s", n.c_str());
      ++i;
    }
  return v;
}

// The switch property naming the uplinks the team policies use.
inline Bytes UplinkPorts(const std::vector<std::string>& names) {
  Bytes v(4 + 81 * names.size(), 0);
  uint32_t n = static_cast<uint32_t>(names.size());
  std::memcpy(v.data(), &n, 4);
  for (size_t i = 0; i < names.size(); ++i)
    std::snprintf(reinterpret_cast<char*>(v.data() + 4 + 81 * i), 81, "%s", names[i].c_str());
  return v;
}

// The port's VLAN policy ("com.talvor.vswitch.port.vlan"): an access VLAN
// (ranges empty) or trunk ranges.
inline Bytes PortVlan(uint16_t vlanID, const std::vector<std::pair<uint16_t, uint16_t>>& ranges = {},
                      uint16_t flags = 0) {
  Bytes v(8 + 4 * ranges.size(), 0);
  std::memcpy(&v[0], &flags, 2);
  std::memcpy(&v[2], &vlanID, 2);
  uint16_t n = static_cast<uint16_t>(ranges.size());
  std::memcpy(&v[6], &n, 2);
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::memcpy(&v[8 + 4 * i], &ranges[i].first, 2);
    std::memcpy(&v[10 + 4 * i], &ranges[i].second, 2);
  }
  return v;
}

class VSwitchTest : public hxk::testing::HostFixture {
 protected:
  struct Port {
    hxk_PortID id = HXK_PORT_INVALID;
    std::shared_ptr<hxk::net::MemPort> mem;
    Mac mac{};
    std::string name;
  };

  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk::net::SetDebugMode(true);
    hxk::net::Stats().shared_write_faults = 0;
    ASSERT_EQ(hxk::net::Stats().live_packets.load(), 0);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"}) Load(m);
    if (loadSwitch_) Load("ozn-vswitch", vswitchParams_);
  }

  void TearDown() override {
    if (HasFailure() || getenv("VS_TEST_LOG"))
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    for (hxk_Portset* ps : portsets_) hxk::net::Switch::Get().DestroyPortset(ps);
    portsets_.clear();
    host().drainEvents();
    hxk::net::Switch::Get().DrainDeferredInput();
    // Event work the switch handed to its helper queue holds the module
    // until it has run.
    EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount("ozn-vswitch") <= 0; }));
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
    EXPECT_EQ(hxk::net::Stats().shared_write_faults.load(), 0);
  }

  int UseCount(const std::string& module) {
    for (const hxk::ModuleState& m : host().modules())
      if (m.name == module) return m.useCount;
    return -1;
  }

  // A vswitch portset of a distributed switch (version 100 unless said),
  // run by the enhanced datapath when `enhanced`.
  hxk_Portset* MakeSwitch(const std::string& name = "vs0", uint32_t version = 100, bool enhanced = false) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.className = "vswitch";
    o.gnsId = "gns-" + name;
    o.version = version;
    o.quillan = enhanced;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
    EXPECT_NE(ps, nullptr);
    portsets_.push_back(ps);
    host().drainEvents();
    return ps;
  }
  void DestroySwitch(hxk_Portset* ps) {
    hxk::net::Switch::Get().DestroyPortset(ps);
    portsets_.erase(std::find(portsets_.begin(), portsets_.end(), ps));
    host().drainEvents();
  }

  // A VM's vNIC port with MAC MacOf(n), a zvPort of the switch.
  Port AddVm(hxk_Portset* ps, int n, hxk::net::PortOptions o = {}) {
    Port p;
    p.mem = std::make_shared<hxk::net::MemPort>();
    p.mac = MacOf(n);
    p.name = "vm" + std::to_string(n) + ".eth0";
    o.name = p.name;
    o.uplink = false;
    o.backend = p.mem;
    // A vNIC hands tags over as metadata, as the switch expects.
    o.vlanOffload = true;
    std::copy(p.mac.begin(), p.mac.end(), o.mac.begin());
    if (o.gnsPortId.empty()) o.gnsPortId = "zv-" + std::to_string(n);
    if (o.vmUUID.empty()) o.vmUUID = "uuid-vm" + std::to_string(n);
    p.id = hxk::net::Switch::Get().ConnectPort(ps, o);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    host().drainEvents();
    return p;
  }

  Port AddUplink(hxk_Portset* ps, const std::string& name, bool linkUp = true) {
    Port p;
    p.mem = std::make_shared<hxk::net::MemPort>();
    p.name = name;
    hxk::net::PortOptions o;
    o.name = name;
    o.uplink = true;
    o.backend = p.mem;
    o.linkUp = linkUp;
    o.vlanOffload = true;
    o.gnsPortId = "zv-" + name;
    p.id = hxk::net::Switch::Get().ConnectPort(ps, o);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    host().drainEvents();
    return p;
  }

  HXK_ReturnStatus SetUplinkPorts(hxk_Portset* ps, const std::vector<std::string>& names) {
    return SwitchProp(ps, "com.talvor.common.uplinkPorts", UplinkPorts(names));
  }
  HXK_ReturnStatus SwitchProp(hxk_Portset* ps, const std::string& key, const Bytes& value) {
    HXK_ReturnStatus st = hxk_GNSHostPropSet(hxk_PortsetName(ps), key.c_str(), value.data(),
                                             static_cast<uint32_t>(value.size()));
    host().drainEvents();
    return st;
  }
  HXK_ReturnStatus SwitchProp(hxk_Portset* ps, const std::string& key, const std::string& text) {
    return SwitchProp(ps, key, Bytes(text.begin(), text.end()));
  }
  HXK_ReturnStatus PortProp(hxk_PortID port, const std::string& key, const Bytes& value) {
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, key.c_str(), value.data(), static_cast<uint32_t>(value.size()),
                                             HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  }
  template <class T>
  static Bytes AsBytes(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  }

  // Learning on a port (macManagement): flooding of unknown destinations
  // too when asked.
  HXK_ReturnStatus SetLearning(hxk_PortID port, bool learn, bool flood = false, uint32_t limit = 4096,
                               uint32_t dropOverLimit = 0) {
    Bytes v(11, 0);
    v[0] = 1;  // MAC change allowed
    v[1] = learn;
    v[2] = flood;
    std::memcpy(&v[3], &limit, 4);
    std::memcpy(&v[7], &dropOverLimit, 4);
    return PortProp(port, "com.talvor.vswitch.port.macManagement", v);
  }
  HXK_ReturnStatus SetVlan(hxk_PortID port, uint16_t vlanID, const std::vector<std::pair<uint16_t, uint16_t>>& ranges = {},
                           uint16_t flags = 0) {
    return PortProp(port, "com.talvor.vswitch.port.vlan", PortVlan(vlanID, ranges, flags));
  }

  // The switch's own counters of a port (query 3): 0..5 unicast, multicast
  // and broadcast frames and bytes, 6 dropped.
  uint64_t PortCounter(hxk_Portset* ps, hxk_PortID port, uint32_t selector) {
    VSQueryPortStats q{port, 0, selector, 0, 0};
    EXPECT_EQ(hxk_PortsetQuery(ps, VS_QUERY_PORT_STATS, &q), HXK_OK);
    return q.value;
  }

  // What a port's back end got since the last call, without the switch's
  // own address announcements (RARP) and general queries, which its worlds
  // send when they like; those are kept in `rarps` and `queries`.
  std::vector<Bytes> Got(Port& p) {
    std::vector<Bytes> out;
    for (Bytes& f : p.mem->Take()) {
      if (IsRarp(f)) rarps[p.id].push_back(std::move(f));
      else if (hxk::testing::IsSwitchGeneralQuery(f)) queries[p.id].push_back(std::move(f));
      else out.push_back(std::move(f));
    }
    return out;
  }
  std::map<hxk_PortID, std::vector<Bytes>> rarps, queries;

  void Send(hxk_PortID port, const std::vector<Bytes>& frames) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (auto& f : frames) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
  }
  void Send(hxk_PortID port, const Bytes& frame) { Send(port, std::vector<Bytes>{frame}); }

  // One command of the "vswitch" device, opened as a user tool would.
  static HXK_ReturnStatus Ioctl(uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t outLen) {
    int fd = hxku_open("/dev/vswitch", 0);
    if (fd < 0) return HXK_NOT_FOUND;
    VSIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
    int r = hxku_ioctl(fd, cmd, &d);
    HXK_ReturnStatus st = HXK_OK;
    if (r < 0) st = static_cast<HXK_ReturnStatus>(hxku_last_status());
    hxku_close(fd);
    return st;
  }
  template <class Out>
  static HXK_ReturnStatus Ioctl(uint32_t cmd, const VSIOCtlQuery& q, Out* out, uint32_t outLen = sizeof(Out)) {
    return Ioctl(cmd, &q, sizeof q, out, outLen);
  }
  static VSIOCtlQuery Query(const char* name) {
    VSIOCtlQuery q{};
    std::snprintf(q.name, sizeof q.name, "%s", name);
    return q;
  }

  std::vector<hxk_Portset*> portsets_;
  std::vector<std::string> vswitchParams_;
  bool loadSwitch_ = true;  // false: the test loads ozn-vswitch itself
  std::unique_ptr<hxk::Host::Scope> scope_;
};

}  // namespace ozn::vswitch::testing
