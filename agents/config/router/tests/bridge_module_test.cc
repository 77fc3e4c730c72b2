// The bridge application against the router module in a running hxkhost:
// an endpoint written before the module's baseline is done waits for the
// check, and reaches the module once the module's switch connection makes
// the baseline; what the module then holds is read back through libgnrb.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "agents/config/router/bridge_app.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_program.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ozn::testing::Eventually;

constexpr char kHostSwitch[] = "60 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f9";
constexpr char kRouterPortId[] = "rtr-b";
const UuidMsg kSwitch = Uuid(0x52, 1), kPort = Uuid(0x62, 1), kEndpoint = Uuid(0x72, 1), kCluster = Uuid(0x82, 1);

std::optional<GnrhxkBridgeInstance> Bridge(const std::string& name) {
  GnrhxkBridgeInstance* record = nullptr;
  if (GNRHXK_GetBridgeInstance(name.c_str(), &record) != 0) return std::nullopt;
  GnrhxkBridgeInstance copy = *record;
  GNRHXK_ReleaseBridgeInstance(record);
  return copy;
}

bool BaselineDone() {
  uint32_t status = 0;
  return GNRHXK_GetBridgeConfigStatus(&status) == 0 && (status & 1) != 0;
}

TEST(BridgeModuleTest, AnEndpointReachesTheModuleOnceItsBaselineIsDone) {
  hxk::test::HostProgram host(HXKHOST_PATH,
                              std::string("pcpus: 2\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                          "netstacks: [vxlan]\n"
                                          "portsets:\n"
                                          "  - name: dvs1\n"
                                          "    gnsId: '") +
                                  kHostSwitch + "'\n" + "    ports: [{name: rtrport, zvPort: " + kRouterPortId +
                                  "}]\n"
                                  "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, "
                                  "oznt-swsec, ozn_gnl2, ozn_gnrb]\n",
                              "gnr-bridge");
  ASSERT_TRUE(host.ready()) << host.err();
  setenv("HXK_ROOT", host.root().c_str(), 1);
  ScopedWorkers workers(2, 6);
  GnrStore store;
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  boost::intrusive_ptr<BridgeApp> bridge(BridgeApp::GetInstance());
  ASSERT_TRUE(bridge);
  store.config().UpdateDesiredState({}, true);
  ASSERT_FALSE(BaselineDone());

  store.AddSwitch(kSwitch, {.vni = 5001, .replication = 1});
  v3::LogSwitchPortConfigMsg m;
  *m.mutable_log_switch_id() = kSwitch;
  store.Config(LOG_SWITCH_PORT_CONFIG, kPort, LSP_SWITCH_ID, m);
  v3::LogSwitchPortConfigMsg a;
  auto* be = a.mutable_attachment()->mutable_bridge_endpoint_attachment();
  be->set_vlan(100);
  *be->mutable_bridge_endpoint_uuid() = kEndpoint;
  *be->mutable_bridge_cluster_uuid() = kCluster;
  store.Config(LOG_SWITCH_PORT_CONFIG, kPort, LSP_ATTACHMENT, a);
  const std::string switchText = UuidMsgToString(kSwitch);
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    EXPECT_TRUE(bridge->checkPending());
  }
  EXPECT_FALSE(Bridge(switchText)) << "the add waits for the baseline";

  // The host port only made the switch know the zvPort; the module opens
  // its own port there.
  hxk::test::AdminClient admin(host.root() + "/host.sock");
  ASSERT_TRUE(admin.connected());
  ASSERT_EQ(admin.Ask("vnic disconnect rtrport").substr(0, 2), "ok");
  ASSERT_EQ(GNRHXK_PlumbGnrConnection(kHostSwitch, kRouterPortId, 0, "", "", ""), 0) << errno << host.err();
  ASSERT_TRUE(BaselineDone());
  ASSERT_TRUE(Eventually([&] { return Bridge(switchText).has_value(); })) << host.err();
  const GnrhxkBridgeInstance held = *Bridge(switchText);
  EXPECT_EQ(held.id, 5001u);
  EXPECT_EQ(held.numNetworks, 2u) << "the overlay and the endpoint's VLAN";
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    EXPECT_TRUE(bridge->baselineDone());
  }

  store.config().UpdateDesiredState({VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, kPort.SerializeAsString(),
                                                     OPERATION_DELETE, LSP_ATTACHMENT, a.SerializeAsString())},
                                    false);
  EXPECT_TRUE(Eventually([&] {
    auto b = Bridge(switchText);
    return !b || b->numNetworks < 2;
  })) << host.err();
  app->Stop();
  bridge.reset();
  app.reset();
  // The endpoint's LIF leaves the connection when the connection's
  // dispatcher runs the deferred detach; until then the module refuses to
  // let the connection go.
  int unplumbErrno = 0;
  EXPECT_TRUE(Eventually([&] {
    if (GNRHXK_UnPlumbGnrConnection(kHostSwitch) == 0) return true;
    unplumbErrno = errno;
    return false;
  })) << unplumbErrno;
  EXPECT_TRUE(host.Stop()) << host.stopError();
}

}  // namespace
}  // namespace CfgAgent
