// A portset with the overlay module loaded at level 5 and a test agent on
// its channel in session: VM ports, their binding to networks through
// switch properties, and frames sent into them.
#pragma once

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxk/port_services_host.h"

namespace gnl2test {

class Gnl2BindingTest : public Gnl2Test {
 protected:
  Gnl2BindingTest() : Gnl2Test(false) {}

  void SetUp() override {
    Gnl2Test::SetUp();
    // Level 5 shows what happens to the VTEP lists.
    Load("ozn_gnl2", {"GNL2_LOG_LEVEL=5"});
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    ps_ = MakeVs0();
    ASSERT_NE(ps_, nullptr);
    std::string why;
    ASSERT_TRUE(agent_.Connect(&why)) << why;
    OpenSession(1);
  }

  void TearDown() override {
    agent_.Close();
    LeaveVs0(vms_, ps_);
    scope_.reset();
    Gnl2Test::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  void OpenSession(uint32_t id) {
    ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, id)));
    Bytes ack = agent_.NextOf(GNL2_MSG_SESSION_CTRL);
    ASSERT_EQ(ack.size(), 13u);
    EXPECT_EQ(ack[8], GNL2_SESSION_OPEN_ACK);
  }
  // The messages of the synchronisation up to its end, without the end.
  std::vector<std::string> RestOfSync() {
    std::vector<std::string> got;
    for (;;) {
      Bytes m = agent_.Next();
      if (m.empty()) return got;
      if (gnl2wire::Be16(m.data()) == GNL2_MSG_SESSION_CTRL && m[8] == GNL2_SESSION_FULL_SYNC_END) return got;
      got.push_back(ToHex(m));
    }
  }

  HXK_ReturnStatus BindPort(hxk_PortID port, uint32_t id) {
    uint32_t be = htonl(id);
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, "com.talvor.net.vxlan.id", &be, 4, HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  }
  hxk_PortID AddVm(int n) {
    hxk::net::PortOptions o;
    o.name = "vm" + std::to_string(n) + ".eth0";
    auto mem = std::make_shared<hxk::net::MemPort>();
    o.backend = mem;
    o.gnsPortId = "zv-" + std::to_string(n);
    o.mac = {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)};
    hxk_GNSAddZVPort("gns-vs0", o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    vms_.push_back(p);
    mems_[p] = mem;
    host().drainEvents();
    return p;
  }
  // The instance ID from the module's instance join.
  std::string EnableOverlay() {
    EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
    Bytes join = agent_.NextOf(GNL2_MSG_INSTANCE_CHANGE);
    EXPECT_EQ(join.size(), 9u);
    if (join.size() != 9) return "";
    EXPECT_EQ(join[8], 1);
    return ToHex(Bytes(join.begin() + 4, join.begin() + 8));
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  std::vector<hxk_PortID> vms_;
  std::map<hxk_PortID, std::shared_ptr<hxk::net::MemPort>> mems_;

  static Bytes Frame(const Bytes& dst, int src) {
    Bytes f = dst;
    for (uint8_t b : {0x02, 0, 0, 0, 0x10}) f.push_back(b);
    f.push_back(static_cast<uint8_t>(src));
    f.push_back(0x08);
    f.push_back(0x00);
    f.resize(64, 0x5a);
    return f;
  }
  static Bytes MacOf(int n) { return {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)}; }
  void Send(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
  }
  // Frames a port received from `src` (the switch's own announcements aside).
  size_t From(hxk_PortID port, int src) {
    size_t n = 0;
    for (const Bytes& f : mems_[port]->Take())
      if (f.size() >= 12 && f[11] == src && f[6] == 0x02 && f[10] == 0x10) ++n;
    return n;
  }
  Agent agent_;
};

// The overlay on, its instance ID in inst_, VM 1 bound to network 5001.
class Gnl2Vm1Test : public Gnl2BindingTest {
 protected:
  void SetUp() override {
    Gnl2BindingTest::SetUp();
    if (HasFatalFailure()) return;
    inst_ = EnableOverlay();
    ASSERT_FALSE(inst_.empty());
    vm1_ = AddVm(1);
    ASSERT_EQ(BindPort(vm1_, 5001), HXK_OK);
    agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP);
  }
  // One update TLV in its own message; the state query after it makes sure
  // the module is done with it.
  void Update(uint16_t tlv, const std::string& hex) {
    ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(tlv, Hex(hex)))));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }

  std::string inst_;
  hxk_PortID vm1_ = 0;
};

}  // namespace gnl2test
