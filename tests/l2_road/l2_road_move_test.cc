// A VM that moves to another port of its host: its vNIC leaves the port it
// was bound to and comes back, with the same MAC and IP, on a new port
// bound to a new logical port. The module reports the MAC gone with the
// old port and learned again behind the new one; the host's runtime state
// ends with the VM once, behind its host's VTEP, and its old VIF's state
// gone.
// Root only, else skipped.
#include "tests/l2_road/l2_road.h"

namespace {

using namespace l2road;

TEST_F(L2RoadTest, AVmMovedToAnotherPortIsLearnedThereAndItsOldPortsStateIsGone) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];

  auto vifState = [&](const std::string& vif) {
    v::VifStateMsg key, state;
    key.set_id(vif);
    return ReadObject(a, v::VIF_STATE, key, &state);
  };
  auto macs = [&](const v::LogSwitchStateMsg& s) {
    size_t n = 0;
    for (const auto& e : s.mac()) n += e.mac().mac() == Mac(a.VmMac());
    return n;
  };
  const std::string oldVif = a.VifId(), newVif = a.VifId() + "-moved";
  ASSERT_TRUE(Eventually([&] { return vifState(oldVif); }, 30s, 200ms)) << "the bound VIF has no state";

  // Unbound: the vNIC leaves its port, the controller deletes the port.
  ASSERT_EQ(a.Ask("vnic disconnect vm1.eth0"), "ok");
  v::LogSwitchPortConfigMsg old;
  *old.mutable_id() = a.PortId();
  ASSERT_TRUE(Write(a, {&old}, true));
  v::LogSwitchStateMsg state;
  EXPECT_TRUE(Eventually(
      [&] {
        state.Clear();
        return !ReadState(a, &state) || macs(state) == 0;
      },
      60s, 200ms))
      << "the MAC stays learned without its port: " << state.DebugString();
  EXPECT_TRUE(Eventually([&] { return !vifState(oldVif); }, 60s, 200ms)) << "the unbound VIF keeps its state";

  // Bound again: the VM, with its MAC and IP, on a new port of a new
  // logical port.
  std::string why;
  std::unique_ptr<ozn::testing::NetNamespace> moved = ozn::testing::NetNamespace::Create("l2am", &why);
  ASSERT_TRUE(moved) << why;
  v::LogSwitchPortConfigMsg port = *Port(a);
  *port.mutable_id() = Id(200 + a.n);
  port.mutable_attachment()->mutable_vif_attachment()->set_vif_id(newVif);
  const std::string r = a.Ask("vnic connect vs0 vm2.eth0 backend=tap ifname=eth0 netns=" + moved->name() +
                              " mac=" + a.VmMac() + " vm=uuid-" + a.name +
                              " zvPort=" + CfgAgent::UuidMsgToString(port.id()) + " vifId=" + newVif);
  ASSERT_EQ(r.substr(0, 2), "ok") << r;
  a.vm = std::move(moved);
  ASSERT_TRUE(Write(a, {&port}));
  ASSERT_TRUE(Sh({"ip", "-n", a.vm->name(), "link", "set", "eth0", "address", a.VmMac(), "mtu", "1400", "up"}, &why))
      << why;
  ASSERT_TRUE(Sh({"ip", "-n", a.vm->name(), "addr", "replace", a.VmIp() + "/24", "dev", "eth0"}, &why)) << why;

  // The VM once, behind hostA's VTEP; the new VIF's state, not the old one's.
  ASSERT_TRUE(StateWhere(
      a,
      [&](const v::LogSwitchStateMsg& s) { return HasVtep(s, a.VtepIp()) && macs(s) == 1; }, &state))
      << state.DebugString();
  for (const auto& e : state.mac()) {
    if (e.mac().mac() == Mac(a.VmMac())) {
      EXPECT_EQ(e.vtep_ip().ipv4(), Ipv4(a.VtepIp())) << e.DebugString();
    }
  }
  EXPECT_TRUE(Eventually([&] { return vifState(newVif); }, 30s, 200ms)) << "the new VIF has no state";
  EXPECT_FALSE(vifState(oldVif));

  // What hostA learned now goes to hostB as before.
  ASSERT_TRUE(Publish(state, a));
  // ...and the moved VM is reached across the tunnel again.
  EXPECT_TRUE(Eventually([&] { return a.PingFromVm(b.VmIp()); }, 60s, 200ms)) << "the moved VM to hostB's";
  EXPECT_TRUE(Eventually([&] { return b.PingFromVm(a.VmIp()); }, 30s, 200ms)) << "and back";
}

}  // namespace
