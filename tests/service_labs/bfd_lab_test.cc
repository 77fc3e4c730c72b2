// Tunnel BFD on the two-host road: each realizerd also runs the BFD table,
// which pairs the host's own tunnel endpoint with the one the controller
// published for the other host on the logical switch and sends the session
// to the overlay module; the modules then run BFD between the hosts across
// the underlay; an endpoint the controller withdraws takes its session
// away. Each host's sessions are read through its overlay device.
// Root only, else skipped.
#include <map>
#include <string>

#include "tests/l2_road/l2_road.h"
#include "tests/overlay_lab/lab.h"

namespace l2road {
namespace {

class BfdLabTest : public L2RoadTest {
 protected:
  BfdLabTest() : L2RoadTest(false, true, "slbf") {
    road_.AddAgentApp("    <app><name>bfd</name><enabled>true</enabled><config></config></app>");
  }
  static std::string States(const RoadHost& h) {
    std::string out;
    for (const auto& [remote, state] : ozn::lab::BfdStates(h.root))
      out += h.name + " -> " + remote + ": " + std::to_string(state) + "\n";
    return out.empty() ? h.name + ": no session\n" : out;
  }
  bool Up(const RoadHost& from, const RoadHost& to) {
    const auto states = ozn::lab::BfdStates(from.root);
    const auto it = states.find(to.VtepIp());
    return it != states.end() && it->second == ozn::lab::kBfdUp;
  }
};

TEST_F(BfdLabTest, TunnelSessionsBetweenTheHostsComeUpFromTheStore) {
  RoadUp();
  if (HasFatalFailure()) return;
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  EXPECT_TRUE(Eventually([&] { return Up(a, b) && Up(b, a); }, 60s, 200ms))
      << States(a) << States(b) << Tail(a.AgentLog());
  // One session a host: to the other's endpoint only.
  EXPECT_EQ(ozn::lab::BfdStates(a.root).size(), 1u) << States(a);
  EXPECT_EQ(ozn::lab::BfdStates(b.root).size(), 1u) << States(b);

  // The controller takes hostB's endpoint off the switch on hostA: hostA's
  // session goes with it, and hostB, which still asks for its own, sees the
  // tunnel down.
  v::LogSwitchFibMsg empty;
  *empty.mutable_id() = kSwitch;
  ASSERT_TRUE(Write(a, {&empty}));
  EXPECT_TRUE(Eventually([&] { return ozn::lab::BfdStates(a.root).count(b.VtepIp()) == 0; }, 60s, 200ms))
      << States(a) << Tail(a.AgentLog());
  EXPECT_TRUE(Eventually([&] {
    const auto states = ozn::lab::BfdStates(b.root);
    const auto it = states.find(a.VtepIp());
    return it != states.end() && it->second == ozn::lab::kBfdDown;
  }, 60s, 200ms)) << States(b);
}

}  // namespace
}  // namespace l2road
