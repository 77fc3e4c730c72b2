// Firewall filters on ports of the enhanced datapath: the port is marked
// for the firewall while a firewall filter is on it, and the portset's
// events of ports moving to or from the enhanced datapath mark them again
// or forget the mark. The enhanced datapath here is the platform's port
// command hook, answered by a recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hxk/event.h"
#include "hxk/port.h"
#include "hxk/port_host.h"
#include "lumo_pf/tests/engine_support.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kEvent = "talvor.quillan.portset.event";
constexpr const char* kKey = "ozn.quillan.port.dfw.filter.conf";

struct Command {
  hxk_PortID port;
  uint32_t cmd;
  uint32_t flags;
  uint32_t len;
  uint8_t value;
  bool operator==(const Command&) const = default;
};

// The enhanced datapath's port commands as they arrive.
struct Datapath {
  std::mutex mu;
  std::vector<Command> commands;
  HXK_ReturnStatus answer = HXK_OK;

  static Datapath& Get() {
    static Datapath d;
    return d;
  }
  static HXK_ReturnStatus Port(hxk_PortID port, uint32_t cmd, uint32_t flags, void* record, uint32_t len, void*,
                               uint32_t*) {
    Datapath& d = Get();
    std::lock_guard<std::mutex> g(d.mu);
    const auto* rec = static_cast<const uint8_t*>(record);
    EXPECT_EQ(len, 137u);
    if (len != 137) return HXK_BAD_PARAM;
    EXPECT_STREQ(reinterpret_cast<const char*>(rec), kKey);
    uint32_t kind, zero;
    memcpy(&kind, rec + 128, 4);
    memcpy(&zero, rec + 132, 4);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(zero, 0u);
    d.commands.push_back({port, cmd, flags, len, rec[136]});
    return d.answer;
  }
  std::vector<Command> Take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Command> out;
    out.swap(commands);
    return out;
  }
};

class QuillanHooksTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override { config.buildType = "DEBUG"; }
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    Datapath::Get().Take();
    Datapath::Get().answer = HXK_OK;
    ops_.portCommand = Datapath::Port;
    ASSERT_EQ(hxk_QuillanRegisterOps(&ops_), HXK_OK);
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
    ps_ = MakePortset("vs0", true);
    ASSERT_NE(ps_, nullptr);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
      if (started_) LumoStop(false);
      (void)hxk_QuillanUnregisterOps(&ops_);
    }
    HostFixture::TearDown();
  }

  hxk_Portset* MakePortset(const std::string& name, bool enhanced) {
    hxk::net::PortsetOptions ps;
    ps.name = name;
    ps.gnsId = "ds-" + name;
    ps.quillan = enhanced;
    return hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
  }
  // A vNIC (or a container's port behind one) with a firewall filter.
  hxk_PortID Connect(hxk_Portset* ps, const std::string& name, uint32_t index, bool filtered = true,
                     uint32_t client = 0, hxk_PortID assoc = 0) {
    hxk::net::PortOptions o{name, false, nullptr, client, kVmUuid, index};
    o.associatedPort = assoc;
    if (filtered) o.pktfil.push_back({kLumoAgentFirewall, 1, 0});
    hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, std::move(o));
    host().drainEvents();
    return port;
  }
  static LumoPktfilFilter* Filter(const std::string& name) {
    LumoPktfilFilter* f = LUMOPktfilFindFilterByName((name + ".talvor-sfw").c_str());
    if (f) LUMOPktfilReleaseFilter(f);
    return f;
  }
  void Event(uint32_t type, hxk_PortID port) {
    uint32_t ev[3] = {type, 4, port};
    ASSERT_EQ(hxk_NetEventPortsetEventPost(ps_, kEvent, ev), HXK_OK);
    host().drainEvents();
  }

  hxk_QuillanOps ops_{};
  hxk_Portset* ps_ = nullptr;
  bool started_ = false;
};

// A firewall filter marks its port while it lives; a port of a portset
// without the enhanced datapath is left alone.
TEST_F(QuillanHooksTest, FilterMarksItsPortWhileItLives) {
  hxk::Host::Scope scope(host());
  hxk_Portset* plain = MakePortset("vs1", false);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(Connect(plain, "vm2.eth0", 2), HXK_PORT_INVALID);
  ASSERT_NE(Filter("vm2.eth0"), nullptr);
  EXPECT_EQ(Filter("vm2.eth0")->quillanEnabled, 0);
  EXPECT_TRUE(Datapath::Get().Take().empty());

  hxk_PortID port = Connect(ps_, "vm1.eth0", 1);
  ASSERT_NE(Filter("vm1.eth0"), nullptr);
  EXPECT_EQ(Filter("vm1.eth0")->quillanEnabled, 1);
  EXPECT_EQ(Datapath::Get().Take(), (std::vector<Command>{{port, 0xFFF, 0, 137, 1}}))
      << "marked while the portset is held";
  hxk::net::Switch::Get().DisconnectPort(port);
  host().drainEvents();
  EXPECT_EQ(Filter("vm1.eth0"), nullptr);
  EXPECT_EQ(Datapath::Get().Take(), (std::vector<Command>{{port, 0xFFF, 1, 137, 0}}))
      << "unmarked after the portset was given back";
}

// A container's port is marked through the VM port it stands behind; a
// refused mark leaves the filter working unmarked, and its end sends nothing.
TEST_F(QuillanHooksTest, ContainerPortsAndRefusedMarks) {
  hxk::Host::Scope scope(host());
  hxk_PortID vm = Connect(ps_, "vm1.eth0", 1, false);
  hxk_PortID ctr = Connect(ps_, "ctr1.eth0", 7, true, HXK_PORT_CLIENT_CONTAINER, vm);
  ASSERT_NE(Filter("ctr1.eth0"), nullptr);
  EXPECT_EQ(Filter("ctr1.eth0")->quillanEnabled, 1);
  EXPECT_EQ(Datapath::Get().Take(), (std::vector<Command>{{vm, 0xFFF, 0, 137, 1}}));
  hxk::net::Switch::Get().DisconnectPort(ctr);
  host().drainEvents();
  EXPECT_EQ(Datapath::Get().Take(), (std::vector<Command>{{vm, 0xFFF, 1, 137, 0}}));

  Datapath::Get().answer = HXK_FAILURE;
  hxk_PortID port = Connect(ps_, "vm3.eth0", 3);
  ASSERT_NE(Filter("vm3.eth0"), nullptr);
  EXPECT_EQ(Filter("vm3.eth0")->quillanEnabled, 0);
  EXPECT_EQ(Datapath::Get().Take().size(), 1u);
  hxk::net::Switch::Get().DisconnectPort(port);
  host().drainEvents();
  EXPECT_TRUE(Datapath::Get().Take().empty()) << "an unmarked port is not unmarked";
}

// Ports moving off the enhanced datapath forget the mark without a
// command; moving back marks the port and the container ports behind it.
TEST_F(QuillanHooksTest, PortsetEventsFollowThePorts) {
  hxk::Host::Scope scope(host());
  hxk_PortID vm = Connect(ps_, "vm1.eth0", 1);
  hxk_PortID ctr = Connect(ps_, "ctr1.eth0", 7, true, HXK_PORT_CLIENT_CONTAINER, vm);
  hxk_PortID bare = Connect(ps_, "vm4.eth0", 4, false);
  Datapath::Get().Take();

  Event(6, vm);
  EXPECT_EQ(Filter("vm1.eth0")->quillanEnabled, 0);
  EXPECT_EQ(Filter("ctr1.eth0")->quillanEnabled, 0) << "the container behind it too";
  EXPECT_TRUE(Datapath::Get().Take().empty());

  Event(5, vm);
  EXPECT_EQ(Filter("vm1.eth0")->quillanEnabled, 1);
  EXPECT_EQ(Filter("ctr1.eth0")->quillanEnabled, 1);
  EXPECT_EQ(Datapath::Get().Take(), (std::vector<Command>{{vm, 0xFFF, 0, 137, 1}, {vm, 0xFFF, 0, 137, 1}}))
      << "the container's filter marks the VM port it stands behind";

  // Events that change nothing.
  Event(5, bare);
  Event(5, ctr);  // not a VM's vNIC
  Event(3, vm);
  EXPECT_TRUE(Datapath::Get().Take().empty());
  uint32_t shortEv[3] = {5, 3, vm};
  EXPECT_EQ(LumoQuillanPortsetEventCB(ps_, shortEv), HXK_NOT_SUPPORTED);
  uint32_t otherPs[3] = {6, 4, vm};
  hxk_Portset* plain = MakePortset("vs1", false);
  EXPECT_EQ(LumoQuillanPortsetEventCB(plain, otherPs), HXK_OK);
  EXPECT_EQ(Filter("vm1.eth0")->quillanEnabled, 1) << "another portset's event";
  EXPECT_TRUE(Datapath::Get().Take().empty());
}

}  // namespace
}  // namespace lumo::testing
