// One logical switch between two hosts, the whole way: on hostA and hostB
// a store-server, hxkhost with the switch, port-control and overlay
// modules, and realizerd; the test is the controller, a store client of
// both stores over their Unix sockets. It writes the logical switch, each
// host's port and transport node, reads what each host learned (its VTEP,
// its VM's MAC) from that host's runtime state and writes it, with the VM's
// IP, as the other host's remote state; the VMs then reach each other over
// VXLAN. Port security the controller sets on a port acts on what the VM
// sends (scapy frames).
// Root only, else skipped.
#include "tests/l2_road/l2_road.h"

namespace {

using namespace l2road;

TEST_F(L2RoadTest, LearnedStateCrossesToTheOtherHostAndTheVmsReachEachOther) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  ResolvedByArp();
  Iperf(hosts_[1], hosts_[0], "hostA's VM to hostB's");
  Iperf(hosts_[0], hosts_[1], "hostB's VM to hostA's");
}

// hostB's hxkhost comes back with its VM on another MAC, and its agent
// with it once the VTEP has its address (the module reports a VTEP whose
// address comes after its ports only in a session's replay): a new session,
// the module's replay, and the full-sync write that leaves only what the
// new module reported; the remote state goes to the new module again.
TEST_F(L2RoadTest, ARestartedHostIsSynchronisedAndWhatVanishedIsSwept) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  const std::string oldMac = b.VmMac();
  const size_t sessions = Count(b.AgentLog(), "L2 Mapping Session control type: Session Open ACK");
  StopAgent(b);
  b.Stop();
  b.vmMac = "02:00:00:50:00:12";
  std::string why;
  ASSERT_TRUE(StartHost(b, &why)) << why;
  ASSERT_TRUE(StartAgent(b, &why)) << why;
  ASSERT_TRUE(VtepReady(b)) << b.Log();
  StopAgent(b);
  ASSERT_TRUE(StartAgent(b, &why)) << why;
  v::LogSwitchStateMsg learned;
  ASSERT_TRUE(StateWhere(
      b,
      [&](const v::LogSwitchStateMsg& s) {
        return HasVtep(s, b.VtepIp()) && HasMac(s, b.VmMac()) && !HasMac(s, oldMac);
      },
      &learned))
      << learned.DebugString();
  EXPECT_GT(Count(b.AgentLog(), "L2 Mapping Session control type: Session Open ACK"), sessions);
  ASSERT_TRUE(Publish(learned, b));
  EXPECT_TRUE(Eventually([&] { return a.PingFromVm(b.VmIp()); }, 90s, 200ms)) << "hostA's VM to hostB's";
  EXPECT_TRUE(Eventually([&] { return b.PingFromVm(a.VmIp()); }, 30s, 200ms)) << "and back";
}

// The switch came to the agents as store updates (their stores were empty
// when they started). hostB's hxkhost alone restarts under its running
// agent: the new session gets the whole configuration again (the tunnel
// endpoint's property among it), the module reports its VTEP and VM, and
// the traffic comes back.
TEST_F(L2RoadTest, AHostRestartedUnderItsRunningAgentIsConfiguredAgain) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  const char* const kResync = "ConfigApp: Start full sync with DP after DP connection is up";
  const size_t resyncs = Count(b.AgentLog(), kResync);
  b.Stop();
  std::string why;
  ASSERT_TRUE(StartHost(b, &why)) << why;
  v::LogSwitchStateMsg state;
  EXPECT_TRUE(StateWhere(
      b, [&](const v::LogSwitchStateMsg& s) { return HasVtep(s, b.VtepIp()) && HasMac(s, b.VmMac()); }, &state,
      60s))
      << state.DebugString();
  EXPECT_TRUE(Eventually([&] { return a.PingFromVm(b.VmIp()); }, 60s, 200ms)) << "hostA's VM to hostB's";
  EXPECT_TRUE(Eventually([&] { return b.PingFromVm(a.VmIp()); }, 30s, 200ms)) << "and back";
  EXPECT_GT(Count(b.AgentLog(), kResync), resyncs) << "no full sync on the new session";
}

// The controller deletes each host's port, the switch and its remote state
// in one transaction: the port loses its VNI, the modules leave the network
// and the hosts' state objects are flushed, with no error on the way.
TEST_F(L2RoadTest, ADeletedSwitchLeavesTheModulesAndItsStateIsFlushed) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  for (RoadHost& h : hosts_) {
    v::LogSwitchPortConfigMsg port;
    *port.mutable_id() = h.PortId();
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = kSwitch;
    v::LogSwitchFibMsg fib;
    *fib.mutable_id() = kSwitch;
    ASSERT_TRUE(Write(h, {&port, &fib, &ls}, true));
  }
  for (RoadHost& h : hosts_) {
    EXPECT_TRUE(Eventually(
        [&] {
          v::LogSwitchStateMsg s;
          return !ReadState(h, &s);
        },
        90s, 200ms))
        << h.name << " still has state";
  }
  EXPECT_FALSE(hosts_[0].PingFromVm(hosts_[1].VmIp())) << "no path is left";
  for (RoadHost& h : hosts_) {
    const std::string log = h.AgentLog();
    const size_t from = log.find("Delete desired states when LS");
    ASSERT_NE(from, std::string::npos) << h.name << " never deleted the switch";
    EXPECT_EQ(log.find("level=\"error\"", from), std::string::npos) << h.name << ":\n" << Tail(log.substr(from));
  }
}

// A port spoof guard the controller sets on hostA's port, bound to its VM's
// MAC and IP: what the VM sends from another IP no longer reaches hostB's
// VM, what it sends from the bound pair still does. (A forged MAC is no
// test of the guard: the switch's forged-source filter drops it first.)
// Each round sends the forged frame before the bound one, so once
// the bound one is read the forged one, had it passed, was read before it.
TEST_F(L2RoadTest, APortSpoofGuardDropsForgedSourcesAndPassesTheBoundOne) {
  const std::string python = ozn::testing::FindPython3With("scapy.all");
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];

  ProcessOptions ro;
  ro.merge_stderr = true;
  const std::string listen = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9999))
print('listening', flush=True)
while True:
    data, _ = s.recvfrom(2048)
    print(data.decode(), flush=True)
)";
  Subprocess receiver(b.vm->Exec({python, "-c", listen, b.VmIp()}), ro);
  ASSERT_TRUE(receiver.WaitForOutput("listening", 30s)) << receiver.out();

  const std::string send = R"(
import sys
from scapy.all import Ether, IP, UDP, Raw, sendp
mac, ip, forged_ip, dst_mac, dst_ip, tag = sys.argv[1:]
def frame(src_ip, what):
    return Ether(src=mac, dst=dst_mac) / IP(src=src_ip, dst=dst_ip) / UDP(sport=4000, dport=9999) / Raw(what + tag)
sendp([frame(forged_ip, 'forged-'), frame(ip, 'bound-')], iface='eth0', verbose=False)
)";
  // One round: false when its bound frame did not arrive, else whether its
  // forged one did.
  int round = 0;
  auto Round = [&](bool* forgedPassed) {
    const std::string tag = std::to_string(++round);
    const ozn::testing::ProcessResult r = RunProcess(
        a.vm->Exec({python, "-c", send, a.VmMac(), a.VmIp(), "192.168.50.77", b.VmMac(), b.VmIp(), tag}));
    EXPECT_TRUE(r.ok()) << r.Describe();
    if (!receiver.WaitForOutput("bound-" + tag + "\n", 5s)) return false;
    *forgedPassed = receiver.out().find("forged-" + tag + "\n") != std::string::npos;
    return true;
  };

  bool forgedPassed = false;
  ASSERT_TRUE(Round(&forgedPassed)) << receiver.out();
  EXPECT_TRUE(forgedPassed) << "without a guard any source passes: " << receiver.out();

  v::LogSwitchPortConfigMsg guarded = *Port(a);
  auto* sg = guarded.mutable_switch_security()->mutable_config_spoof_guard();
  sg->set_port_enable(true);
  auto* white = sg->add_port_white_list();
  white->mutable_mac_address()->set_mac(Mac(a.VmMac()));
  white->mutable_ip_address()->set_ipv4(Ipv4(a.VmIp()));
  ASSERT_TRUE(Write(a, {&guarded}));
  // The guard reaches the module a little after the write is answered.
  EXPECT_TRUE(Eventually([&] { return Round(&forgedPassed) && !forgedPassed; }, 60s, 200ms))
      << "the forged source still passes:\n" << receiver.out() << "\n" << Tail(a.AgentLog());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Round(&forgedPassed)) << "the bound source is dropped: " << receiver.out();
    EXPECT_FALSE(forgedPassed) << receiver.out();
  }
  EXPECT_TRUE(a.PingFromVm(b.VmIp())) << "the bound VM still reaches hostB's";
}

}  // namespace

namespace {

using namespace l2road;

// No controller session in either store: the overlay's links to the
// controller stay down, no ARP proxy answers and no replication list
// serves the switch. With global replication on and each host's VTEP
// published as the global routing domain's, the hosts run
// controller-disconnected: a VM's ARP request is replicated to the other
// host, whose VM answers, and the VMs reach each other.
class L2RoadWithoutSessionTest : public L2RoadTest {
 protected:
  L2RoadWithoutSessionTest() : L2RoadTest(false, false) {}
};

TEST_F(L2RoadWithoutSessionTest, TheVmsResolveEachOtherThroughGlobalReplication) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  ResolvedByArp();
  Iperf(hosts_[1], hosts_[0], "hostA's VM to hostB's");
}

// IP discovery as a user sets it on the ports: switch security snoops the
// VMs' ARP. The overlay takes a port's snooped bindings when the port
// joins its network, when its MAC changes and when ARP proxy comes on, so
// the VMs' addresses reach the hosts' runtime state once the controller
// session comes (and with it ARP proxy), not while the hosts run without.
TEST_F(L2RoadWithoutSessionTest, SnoopedAddressesReachTheStoreWithTheControllerSession) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  for (RoadHost& h : hosts_) {
    v::LogSwitchPortConfigMsg port = *Port(h);
    auto* discovery = port.mutable_ip_discovery();
    discovery->set_arp_snooping_enabled(true);
    discovery->set_dhcp_snooping_enabled(false);
    ASSERT_TRUE(Write(h, {&port}));
  }
  // The switch security property arrives a little after the write; each
  // round of pings after it asks by ARP again.
  auto pingsByArp = [&] {
    bool ok = true;
    for (RoadHost& h : hosts_) {
      RunProcess(h.vm->Exec({"ip", "neigh", "flush", "dev", "eth0"}));
      ok = h.PingFromVm(road_.Other(h).VmIp()) && ok;
    }
    return ok;
  };
  v::LogSwitchStateMsg state;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Eventually(pingsByArp, 30s, 200ms));
  ASSERT_TRUE(ReadState(hosts_[0], &state));
  EXPECT_FALSE(HasIp(state, hosts_[0].VmIp(), hosts_[0].VmMac())) << "no ARP proxy, no report: " << state.DebugString();
  for (RoadHost& h : hosts_) {
    std::string why;
    ASSERT_TRUE(road_.Session(h, &why)) << why;
  }
  for (RoadHost& h : hosts_)
    EXPECT_TRUE(StateWhere(
        h, [&](const v::LogSwitchStateMsg& s) { return HasIp(s, h.VmIp(), h.VmMac()); }, &state, 60s))
        << h.name << ": " << state.DebugString();
}

}  // namespace
