// The two-host road's test fixture: the road (road.h) made per test, its
// failures reported as the test's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "agents/config/statecache/types.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "tests/l2_road/road.h"

namespace l2road {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

// Gives each test its own road and turns the road's bool-and-reason results into gtest outcomes.
// SetUp makes the road or skips, the test body drives it through the wrappers here, and TearDown
// prints the hosts' logs after a failure and then stops the road. The wrappers share road_ and
// reach its hosts through hosts_. Those that return bool leave it to the test whether to go on,
// while the void ones that assert need ASSERT_NO_FATAL_FAILURE around them, because a fatal
// failure returns only from the wrapper itself.
class L2RoadTest : public ::testing::Test {
 protected:
  // `secondVm`: hostA gets a second VM; `session`: the stores hold the
  // controller's session (road.h); `tag` names the road's namespaces.
  explicit L2RoadTest(bool secondVm = false, bool session = true, std::string tag = "l2")
      : road_(std::move(tag), secondVm, session) {}

  void SetUp() override {
    std::string why;
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "the road needs root and taps";
    bool made = false;
    // The made flag splits the two outcomes of a failed Make: set, the test fails; still false,
    // the test is skipped with the reason.
    if (!road_.Make(&made, &why)) {
      if (made) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  void TearDown() override {
    // The dump comes before Stop, while the hosts can still be asked. A host without a namespace
    // is passed over.
    if (HasFailure()) {
      for (RoadHost& h : hosts_) {
        if (!h.ns) continue;
        std::cerr << "==== " << h.name << " dump: " << h.Ask("dump") << "\n==== hxkhost\n"
                  << h.Log() << "\n==== realizerd\n"
                  << Tail(h.AgentLog()) << "\n";
      }
    }
    std::string why;
    // gtest runs TearDown after a skipped SetUp too, so Stop is also called on a road that was
    // never made.
    EXPECT_TRUE(road_.Stop(&why)) << why;
  }

  bool StartHost(RoadHost& h, std::string* why) { return road_.StartHost(h, why); }
  bool StartAgent(RoadHost& h, std::string* why) { return road_.StartAgent(h, why); }
  void StopAgent(RoadHost& h) {
    std::string why;
    if (!road_.StopAgent(h, &why)) ADD_FAILURE() << why;
  }
  // A refused write is recorded as a non-fatal failure and also returned, so a test that cannot go
  // on without it wraps the call in ASSERT_TRUE.
  bool Write(RoadHost& h, const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    std::string why;
    const bool ok = road_.Write(h, objects, erase, &why);
    EXPECT_TRUE(ok) << why;
    return ok;
  }
  bool ReadState(RoadHost& h, v::LogSwitchStateMsg* state) { return road_.ReadState(h, state); }
  bool ReadObject(RoadHost& h, v::ObjectType type, const google::protobuf::Message& key,
                  google::protobuf::Message* object) {
    return road_.ReadObject(h, type, key, object);
  }
  bool StateWhere(RoadHost& h, const std::function<bool(const v::LogSwitchStateMsg&)>& ready,
                  v::LogSwitchStateMsg* state, std::chrono::milliseconds timeout = 90s) {
    return road_.StateWhere(h, ready, state, timeout);
  }
  void Configure() {
    std::string why;
    ASSERT_TRUE(road_.Configure(&why)) << why;
  }
  static bool VtepReady(const RoadHost& h) { return Road::VtepReady(h); }
  const v::LogSwitchPortConfigMsg* Port(const RoadHost& h) { return road_.Port(h); }
  bool Publish(const v::LogSwitchStateMsg& learned, RoadHost& from) {
    std::string why;
    const bool ok = road_.Publish(learned, from, &why);
    EXPECT_TRUE(ok) << why;
    return ok;
  }
  // What the VM at `at` resolved `ip` to ("" when it has no entry): the
  // line of `ip neigh`, its state included.
  static std::string NeighbourEntry(const RoadHost& at, const std::string& ip) {
    return RunProcess(at.vm->Exec({"ip", "neigh", "show", ip, "dev", "eth0"})).out;
  }
  // Each VM holds the other's MAC, learned by ARP (no permanent entry).
  void ResolvedByArp() {
    for (RoadHost& h : hosts_) {
      const std::string entry = NeighbourEntry(h, road_.Other(h).VmIp());
      // An empty entry fails here, so the PERMANENT check below cannot pass unnoticed for a
      // neighbour that was never resolved.
      EXPECT_NE(entry.find("lladdr " + road_.Other(h).VmMac()), std::string::npos) << h.name << ": " << entry;
      EXPECT_EQ(entry.find("PERMANENT"), std::string::npos) << h.name << ": " << entry;
    }
  }
  void RoadUp() {
    std::string why;
    ASSERT_TRUE(road_.Up(&why)) << why;
  }

  void Iperf(RoadHost& server, RoadHost& client, const char* what) {
    ProcessOptions po;
    po.merge_stderr = true;
    // With -1 the server exits after one client, which the Wait at the end relies on; --forceflush
    // gets the "Server listening" line through the pipe at once, so the client starts only when
    // the port is open.
    Subprocess s(server.vm->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", server.VmIp()}), po);
    ASSERT_TRUE(s.WaitForOutput("Server listening", 30s)) << what << ": " << s.out();
    // A two-second run, with 10000 ms to connect; timeout ends the client after 60 s if it hangs.
    ozn::testing::ProcessResult r = RunProcess(
        client.vm->Exec({"timeout", "60", "iperf3", "-c", server.VmIp(), "-t", "2", "--connect-timeout", "10000"}));
    EXPECT_TRUE(r.ok()) << what << ": " << r.Describe() << "\n" << s.out();
    EXPECT_TRUE(s.Wait(30s)) << what << ": the server saw no end of the run";
  }

  Road road_;
  // Declared after road_, because members are initialized in declaration order and this one binds
  // to a member of it.
  std::vector<RoadHost>& hosts_ = road_.hosts;
};

}  // namespace l2road
