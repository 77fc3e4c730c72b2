// The stub switch on one host: host interfaces and uplinks on memory back
// ends, frames put in by the test and counted where they come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

Mac MacOf(int n) { return {0x02, 0, 0, 0, 0x20, static_cast<uint8_t>(n)}; }
const Mac kOutside = {0x02, 0, 0, 0, 0x99, 0x01};

Bytes Frame(const Mac& dst, const Mac& src, int vlan = -1) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  if (vlan >= 0) f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)});
  f.insert(f.end(), {0x08, 0x00});
  f.resize(64, 0x5a);
  return f;
}

int VlanOf(const Bytes& f) { return f.size() >= 18 && f[12] == 0x81 && f[13] == 0 ? ((f[14] & 0xf) << 8) | f[15] : -1; }
// An untagged host's frames leave an uplink with a VLAN 0 tag.
bool IsRarp(const Bytes& f) {
  size_t at = VlanOf(f) >= 0 ? 16 : 12;
  return f.size() >= at + 2 && f[at] == 0x80 && f[at + 1] == 0x35;
}
// The announced address (the sender hardware address).
Mac RarpSource(const Bytes& f) {
  size_t at = (VlanOf(f) >= 0 ? 4 : 0) + 22;
  Mac m;
  std::copy(f.begin() + at, f.begin() + at + 6, m.begin());
  return m;
}

class StubSwitchTest : public hxk::testing::HostFixture {
 protected:
  struct Port {
    hxk_PortID id = HXK_PORT_INVALID;
    std::shared_ptr<hxk::net::MemPort> mem;
    Mac mac{};
  };
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk::net::SetDebugMode(true);
    Load("oznt-stubswitch");
    ps_ = Portset("hub0");
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    for (hxk_Portset* ps : portsets_) hxk::net::Switch::Get().DestroyPortset(ps);
    host().drainEvents();
    hxk::net::Switch::Get().DrainDeferredInput();
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }
  hxk_Portset* Portset(const std::string& name) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.className = "oznt-stubswitch";
    o.gnsId = "gns-" + name;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
    EXPECT_NE(ps, nullptr);
    portsets_.push_back(ps);
    return ps;
  }
  // A host interface (client type 1) with MAC MacOf(n); `vlan` >= 0 gives it
  // a port VLAN property with that access VLAN.
  Port Host(int n, int vlan = -1, uint32_t clientType = HXK_PORT_CLIENT_TCPIP, hxk_Portset* ps = nullptr) {
    Port p;
    p.mem = std::make_shared<hxk::net::MemPort>();
    p.mac = MacOf(n);
    hxk::net::PortOptions o;
    o.name = "vmk" + std::to_string(n);
    o.clientType = clientType;
    o.backend = p.mem;
    o.mac = p.mac;
    o.hasFrp = true;
    o.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
    std::memcpy(o.frp.unicastAddr, p.mac.data(), 6);
    o.vlanOffload = true;
    o.gnsPortId = "zv-" + o.name;
    if (vlan >= 0) {
      Bytes v(8, 0);
      uint16_t id = static_cast<uint16_t>(vlan);
      std::memcpy(&v[2], &id, 2);
      o.gnsData.push_back({"com.talvor.vswitch.port.vlan", v});
    }
    p.id = hxk::net::Switch::Get().ConnectPort(ps ? ps : ps_, o);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    host().drainEvents();
    return p;
  }
  Port Uplink(const std::string& name, bool up = true, hxk_Portset* ps = nullptr) {
    Port p;
    p.mem = std::make_shared<hxk::net::MemPort>();
    hxk::net::PortOptions o;
    o.name = name;
    o.uplink = true;
    o.backend = p.mem;
    o.linkUp = up;
    o.vlanOffload = true;
    p.id = hxk::net::Switch::Get().ConnectPort(ps ? ps : ps_, o);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    host().drainEvents();
    return p;
  }
  void Send(const Port& p, const Bytes& f) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    ASSERT_EQ(hxk_PortInput(p.id, &l), HXK_OK);
  }
  // Frames a port got, without announcements (those go to `rarps`).
  std::vector<Bytes> Got(Port& p) {
    hxk::net::Switch::Get().DrainDeferredInput();
    std::vector<Bytes> out;
    for (Bytes& f : p.mem->Take()) (IsRarp(f) ? rarps : out).push_back(std::move(f));
    return out;
  }
  std::vector<Mac> RarpsAt(Port& p) {
    rarps.clear();
    Got(p);
    std::vector<Mac> m;
    for (const Bytes& f : rarps) m.push_back(RarpSource(f));
    std::sort(m.begin(), m.end());
    return m;
  }
  void Link(const Port& p, bool up) {
    hxk::net::Switch::Get().SetUplinkLink(p.id, up);
    host().drainEvents();
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
  std::vector<hxk_Portset*> portsets_;
  hxk_Portset* ps_ = nullptr;
  std::vector<Bytes> rarps;
};

TEST_F(StubSwitchTest, HostFramesReachTheOtherHostsAndTheFirstUplinkOnly) {
  Port h1 = Host(1), h2 = Host(2), h3 = Host(3);
  Port vm = Host(4, -1, HXK_PORT_CLIENT_VNIC);  // accepted, not served
  Port u1 = Uplink("uplink0"), u2 = Uplink("uplink1");
  // Another hub of the class shares the module's slots but not its frames.
  hxk_Portset* other = Portset("hub1");
  Port stranger = Host(9, -1, HXK_PORT_CLIENT_TCPIP, other);
  for (Port* p : {&h1, &h2, &h3, &vm, &u1, &u2, &stranger}) Got(*p);

  Send(h1, Frame(kOutside, h1.mac));
  auto n = [&](Port& p) { return Got(p).size(); };
  EXPECT_EQ((std::vector<size_t>{n(h1), n(h2), n(h3), n(vm), n(u1), n(u2), n(stranger)}),
            (std::vector<size_t>{0, 1, 1, 0, 1, 0, 0}));
  for (Port* up : {&u1, &u2}) {
    Send(*up, Frame(h2.mac, kOutside));
    EXPECT_EQ((std::vector<size_t>{n(h1), n(h2), n(h3), n(vm), n(u1), n(u2), n(stranger)}),
              (std::vector<size_t>{1, 1, 1, 0, 0, 0, 0}));
  }
  // A port that is not served may still send: its frames go nowhere.
  Send(vm, Frame(kOutside, vm.mac));
  EXPECT_EQ((std::vector<size_t>{n(h1), n(h2), n(h3), n(u1)}), (std::vector<size_t>{0, 0, 0, 0}));
  // The uplinks hold the datapath's services while enabled.
  EXPECT_EQ(hxk::net::Switch::Get().UplinkServices(u1.id).size(), 14u);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(u1.id, false), HXK_OK);
  EXPECT_TRUE(hxk::net::Switch::Get().UplinkServices(u1.id).empty());
  ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(u1.id, true), HXK_OK);
}

TEST_F(StubSwitchTest, TheNextUplinkTakesOverAndEveryHostIsAnnouncedOnce) {
  Port h1 = Host(1), h2 = Host(2);
  Port u1 = Uplink("uplink0");
  // The first uplink up announces the hosts.
  EXPECT_EQ(RarpsAt(u1), (std::vector<Mac>{h1.mac, h2.mac}));
  Port u2 = Uplink("uplink1");
  EXPECT_TRUE(RarpsAt(u2).empty());
  EXPECT_TRUE(RarpsAt(u1).empty()) << "a second uplink changes nothing";
  Send(h1, Frame(kOutside, h1.mac));
  EXPECT_EQ(Got(u1).size(), 1u);
  EXPECT_EQ(Got(u2).size(), 0u);

  Link(u1, false);
  EXPECT_EQ(RarpsAt(u2), (std::vector<Mac>{h1.mac, h2.mac}));
  Send(h1, Frame(kOutside, h1.mac));
  EXPECT_EQ(Got(u1).size(), 0u);
  EXPECT_EQ(Got(u2).size(), 1u);
  // Back up, the first stays out of use: the one in use carries on.
  Link(u1, true);
  EXPECT_TRUE(RarpsAt(u2).empty());
  Send(h1, Frame(kOutside, h1.mac));
  EXPECT_EQ(Got(u1).size(), 0u);
  EXPECT_EQ(Got(u2).size(), 1u);
  // Both gone: nothing leaves; one back: the hosts are announced through it.
  Link(u2, false);
  Link(u1, false);
  Got(h2);
  Send(h1, Frame(kOutside, h1.mac));
  EXPECT_EQ(Got(u1).size() + Got(u2).size(), 0u);
  EXPECT_EQ(Got(h2).size(), 1u);
  Link(u2, true);
  EXPECT_EQ(RarpsAt(u2), (std::vector<Mac>{h1.mac, h2.mac}));
  // A disconnected uplink in use hands over as a link loss does.
  Link(u1, true);
  hxk::net::Switch::Get().DisconnectPort(u2.id);
  host().drainEvents();
  EXPECT_EQ(RarpsAt(u1), (std::vector<Mac>{h1.mac, h2.mac}));
}

TEST_F(StubSwitchTest, HostsAreTaggedWithTheirAccessVlan) {
  Port tagged = Host(1, 10), plain = Host(2), zero = Host(3, 0);
  Port u = Uplink("uplink0");
  Got(u);
  struct Case {
    const char* name;
    Port* from;
    int guestVlan;
    int wantAtUplink;  // VLAN of the copy at the uplink; -2: none arrives
  } cases[] = {
      {"access VLAN 10", &tagged, -1, 10},
      {"no property: untagged", &plain, -1, -1},
      {"VLAN 0 property: untagged", &zero, -1, -1},
      {"a guest's own VLAN is dropped", &plain, 5, -2},
      {"a guest's own VLAN on an access port too", &tagged, 7, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(*c.from, Frame(kOutside, c.from->mac, c.guestVlan));
    std::vector<Bytes> at = Got(u);
    if (c.wantAtUplink == -2) {
      EXPECT_TRUE(at.empty());
      continue;
    }
    ASSERT_EQ(at.size(), 1u);
    // VLAN 0 leaves as a priority tag or untagged; either carries no VLAN.
    EXPECT_EQ(std::max(VlanOf(at[0]), 0), std::max(c.wantAtUplink, 0));
    for (Port* p : {&tagged, &plain, &zero}) Got(*p);
  }
  // Towards the hosts the tag is taken off: what arrives is untagged.
  Send(u, Frame(tagged.mac, kOutside, 10));
  for (Port* p : {&tagged, &plain, &zero}) {
    std::vector<Bytes> at = Got(*p);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(VlanOf(at[0]), -1);
  }
}

TEST_F(StubSwitchTest, TheSixtyFifthHostConnectsButIsNotServed) {
  Port u = Uplink("uplink0");
  // A VLAN property without data refuses the connect and frees the slot.
  hxk::net::PortOptions bad;
  bad.name = "vmk99";
  bad.clientType = HXK_PORT_CLIENT_TCPIP;
  bad.gnsPortId = "zv-vmk99";
  bad.gnsData.push_back({"com.talvor.vswitch.port.vlan", {}});
  EXPECT_EQ(hxk::net::Switch::Get().ConnectPort(ps_, bad), HXK_PORT_INVALID);
  EXPECT_EQ(LogCount("Failed to get vlan config for port: "), 1u);
  std::vector<Port> hosts;
  for (int i = 1; i <= 65; ++i) hosts.push_back(Host(i));
  Send(u, Frame(kOutside, kOutside));
  size_t served = 0;
  for (int i = 0; i < 64; ++i) served += Got(hosts[i]).size();
  EXPECT_EQ(served, 64u);
  EXPECT_EQ(Got(hosts[64]).size(), 0u);
  // A freed slot serves the next host.
  hxk::net::Switch::Get().DisconnectPort(hosts[0].id);
  host().drainEvents();
  Port late = Host(70);
  Send(u, Frame(kOutside, kOutside));
  EXPECT_EQ(Got(late).size(), 1u);
}

}  // namespace
