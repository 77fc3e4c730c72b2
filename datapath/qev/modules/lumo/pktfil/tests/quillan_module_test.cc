// The firewall's port mark as the enhanced datapath module itself takes
// it, in that module's test host: a vNIC attached to the module's switch
// after its filter was made is marked by the portset's "port enabled"
// event, and a filter's end unmarks it.
#include <gtest/gtest.h>

#include "lumo_pf/tests/engine_support.h"
#include "pktfil/lumo_pktfil.h"
#include "quillan_host.h"

namespace lumo::testing {
namespace {

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";

class QuillanModuleTest : public quillan_test::QuillanHost {
 protected:
  void SetUp() override {
    QuillanHost::SetUp();
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
  }
  void TearDown() override {
    // the filters end with their ports, before their layer does
    hxk::net::Switch::Get().Reset();
    host().drainEvents();
    if (started_) LumoStop(false);
    QuillanHost::TearDown();
  }
  static LumoPktfilFilter* Filter() {
    LumoPktfilFilter* f = LUMOPktfilFindFilterByName(kFilterName);
    if (f) LUMOPktfilReleaseFilter(f);
    return f;
  }

  bool started_ = false;
};

TEST_F(QuillanModuleTest, EnabledPortIsMarkedInTheModule) {
  hxk_Portset* ps = MakePortset("ps1", true);
  ASSERT_NE(ps, nullptr);
  void* h = nullptr;
  ASSERT_EQ(hxk_QuillanPortsetActivate(ps, 128, &h), HXK_OK);
  auto* sw = static_cast<QuillanSwitch*>(h);
  StartLcore(sw);

  hxk::net::PortOptions po{"vm1.eth0", false, nullptr, 0, kVmUuid, 1};
  po.pktfil.push_back({kLumoAgentFirewall, 1, 0});
  hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, std::move(po));
  host().drainEvents();
  ASSERT_NE(Filter(), nullptr);
  EXPECT_EQ(Filter()->quillanEnabled, 0) << "the module's switch does not serve the port yet";

  QuillanGenericAttach a{};
  a.portID = port;
  a.txRingSize = a.rxRingSize = 64;
  QuillanAttachOut out{};
  ASSERT_EQ(hxk_QuillanPortAttach(ps, port, QUILLAN_PORT_GENERIC, &a, &out), HXK_OK);
  ASSERT_NE(out.port, nullptr);
  EXPECT_EQ(out.port->cfgFlags & 1u, 0u);

  uint32_t enabled[3] = {5, 4, port};
  ASSERT_EQ(hxk_NetEventPortsetEventPost(ps, "talvor.quillan.portset.event", enabled), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(Filter()->quillanEnabled, 1);
  EXPECT_EQ(out.port->cfgFlags & 1u, 1u) << "the module hands the port's packets to the firewall";

  // What the filter's end does, with the filter still there to look at.
  LumoPktfilFilter* f = Filter();
  EXPECT_EQ(LUMOQuillanFilterHelper(f->handle, &f->quillanEnabled, false), HXK_OK);
  EXPECT_EQ(out.port->cfgFlags & 1u, 0u);
  ASSERT_EQ(hxk_QuillanPortDetach(port), HXK_OK);
  ASSERT_EQ(quillan_test::Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, quillan_test::kDeactivate, ps);
  host().drainEvents();
}

}  // namespace
}  // namespace lumo::testing
