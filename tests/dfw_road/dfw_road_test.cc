// The road of one firewall rule: the controller writes a section with rule
// R (TCP 5201 from a container holding vm1's address to vm2, reject) into
// both hosts' stores; realizerd's firewall app installs it on every vNIC
// filter and writes the processed barrier back; traffic between the VMs
// over VXLAN shows what the filters do, the underlay what leaves hostA.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/python.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/ruleset_api.h"
#include "tests/dfw_road/dfw_rules.h"
#include "tests/l2_road/l2_road.h"

namespace l2road {
namespace {

constexpr uint32_t kIperfPort = 5201, kSshPort = 22, kOtherPort = 5202;
constexpr uint32_t kInvalidRule = 1000;
const v::UuidMsg kRuleR = Id(3002), kNegated = Id(3003), kReject5202 = Id(3004);

class DfwRoadTest : public L2RoadTest {
 protected:
  DfwRoadTest() : L2RoadTest(false, true, "dfw") { road_.Firewall(); }

  void SetUp() override {
    for (const char* program : {"iperf3", "/usr/bin/python3"})
      if (!ozn::testing::Have(program)) GTEST_SKIP() << program << " not found";
    L2RoadTest::SetUp();
  }

  // The switch up, then each host's firewall filter of its VM known to the
  // firewall app and configured.
  void FirewallUp() {
    RoadUp();
    if (HasFatalFailure()) return;
    for (RoadHost& h : hosts_)
      ASSERT_TRUE(Vm1FilterConfigured(h)) << h.name << ": the firewall app configured no filter of vm1";
  }

  RoadHost& A() { return hosts_[0]; }
  RoadHost& B() { return hosts_[1]; }

  // The objects with a new barrier after them, into both stores; true once
  // each host's firewall wrote that barrier back as processed (*took: the
  // slower host's time from the write).
  bool Apply(std::vector<const google::protobuf::Message*> objects, bool erase,
             std::chrono::milliseconds* took = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    if (!ApplyRules(road_, objects, erase, ++barrierNumber_, &why)) {
      ADD_FAILURE() << why;
      return false;
    }
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return true;
  }

  void Listen() {
    ozn::testing::ProcessOptions po;
    po.merge_stderr = true;
    listener_ = std::make_unique<Subprocess>(
        B().vm->Exec({python_, "-c", kListener, B().VmIp(), std::to_string(kSshPort), std::to_string(kIperfPort),
                      std::to_string(kOtherPort)}),
        po);
    ASSERT_TRUE(listener_->WaitForOutput("listening", 30s)) << listener_->out();
  }
  // A connection from vm1 to vm2's `port`: "open 12", "refused 3", ...
  std::string Connect(uint32_t port) {
    return RunProcess(A().vm->Exec({"timeout", "20", python_, "-c", kProbe, B().VmIp(), std::to_string(port)})).out;
  }
  static bool Is(const std::string& probe, const char* result) { return probe.rfind(result, 0) == 0; }
  static long Millis(const std::string& probe) {
    const size_t space = probe.find(' ');
    return space == std::string::npos ? -1 : std::stol(probe.substr(space + 1));
  }

  // The layer-3 root rule set of the host's vm1 filter as the rule library
  // reads it back from the host's firewall device, in the configuration
  // language ("" when it cannot be read).
  static std::string FilterRules(const RoadHost& h) {
    ::setenv("HXK_ROOT", h.root.c_str(), 1);
    std::unique_ptr<LumoFirewall::CLumoFWLibHandle> handle(LumoFirewall::CLumoFWLibHandle::GetInstance());
    handle->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    ::unsetenv("HXK_ROOT");
    marrow_port_ port{};
    std::snprintf(port.identifier, sizeof port.identifier, "vm1.eth0.talvor-sfw");
    std::snprintf(port.agent, sizeof port.agent, "talvor-sfw");
    marrow_port_set(&port, MARROW_PORT_FILTER, 0);
    fwlibhandle_* lib = handle.get();
    FWRuleSetID_t layer3{}, layer2{};
    uint32_t word = 0, count = 0, returned = 0;
    if (FW_GetRootRuleSet(lib, &port, nullptr, &layer3, &layer2, &word) != FW_STATUS_OK ||
        FW_GetRuleCountOfRuleSet(lib, &port, nullptr, layer3, 0, &count) != FW_STATUS_OK || count == 0)
      return "";
    std::vector<FWRule_> rules(count);
    if (FW_GetRuleOfRuleSet(lib, &port, nullptr, layer3, 0, count, 0, nullptr, rules.data(), &returned) !=
        FW_STATUS_OK)
      return "";
    std::vector<char> text(64 * 1024);
    if (FW_GetRuleString(rules.data(), returned, text.data(), uint32_t(text.size()), 0) != FW_STATUS_OK) return "";
    return text.data();
  }

  std::string python_ = "/usr/bin/python3";
  uint64_t barrierNumber_ = 0;
  std::unique_ptr<Subprocess> listener_;
};

TEST_F(DfwRoadTest, RuleFromTheStoresRejectsAtTheSourceFilterUntilItsMatchGoes) {
  if (!ozn::testing::Have("tshark")) GTEST_SKIP() << "tshark not found";
  FirewallUp();
  if (HasFatalFailure()) return;
  Iperf(B(), A(), "before the rule");
  ASSERT_NO_FATAL_FAILURE(Listen());

  const v::RuleSectionMsg section = Section();
  const v::ContainerMsg holdsVm1 = Container(A().VmIp());
  const v::RuleMsg r = Reject(kRuleR, 1001, kIperfPort, B().VmIp());
  std::chrono::milliseconds took{};
  ASSERT_TRUE(Apply({&section, &holdsVm1, &r}, false, &took));
  EXPECT_LE(took.count(), 1000) << "the barrier came back late";

  // What leaves hostA while vm1 tries 5201, then 22.
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess capture(road_.underlay().ns().Exec({"tshark", "-n", "-l", "-i", "ul1", "-a", "duration:10", "-Y",
                                                 "tcp.flags.syn == 1 && tcp.flags.ack == 0", "-T", "fields", "-e",
                                                 "tcp.dstport"}),
                     po);
  // Live once dumpcap says so, a moment after "Capturing on": a loaded
  // machine missed the whole exchange in between.
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 30s)) << capture.out();
  const std::string rejected = Connect(kIperfPort);
  EXPECT_TRUE(Is(rejected, "refused")) << rejected;
  EXPECT_LT(Millis(rejected), 1000) << rejected;
  const std::string ssh = Connect(kSshPort);
  EXPECT_TRUE(Is(ssh, "open")) << ssh;
  EXPECT_TRUE(A().PingFromVm(B().VmIp()));
  ASSERT_TRUE(capture.Wait(30s)) << capture.out();
  EXPECT_NE(capture.out().find("\n22\n"), std::string::npos) << "the capture saw no SYN at all:\n" << capture.out();
  EXPECT_EQ(capture.out().find("\n5201\n"), std::string::npos) << capture.out();

  // vm1 leaves the container: R no longer matches its connections.
  const v::ContainerMsg without = Container("192.168.50.77");
  ASSERT_TRUE(Apply({&without}, false));
  const std::string passed = Connect(kIperfPort);
  EXPECT_TRUE(Is(passed, "open")) << passed;

  // R back in force, then deleted.
  ASSERT_TRUE(Apply({&holdsVm1}, false));
  EXPECT_TRUE(Is(Connect(kIperfPort), "refused"));
  v::RuleMsg rKey;
  *rKey.mutable_uuid() = kRuleR;
  ASSERT_TRUE(Apply({&rKey}, true));
  const std::string after = Connect(kIperfPort);
  EXPECT_TRUE(Is(after, "open")) << after;
  listener_->Kill(SIGTERM);
  ASSERT_TRUE(listener_->Wait(10s));
  Iperf(B(), A(), "after the rule");
}

TEST_F(DfwRoadTest, RuleWithANegatedExtendedSourceIsReportedAndTheOthersStay) {
  FirewallUp();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Listen());
  const v::RuleSectionMsg section = Section();
  const v::ContainerMsg holdsVm1 = Container(A().VmIp());
  const v::RuleMsg other = Reject(kReject5202, 1003, kOtherPort, B().VmIp());
  ASSERT_TRUE(Apply({&section, &holdsVm1, &other}, false));
  const std::string before = Connect(kOtherPort);
  EXPECT_TRUE(Is(before, "refused")) << before;

  // The firewall cannot enforce a negated extended source: the rule is
  // reported, the rules in force before stay, the barrier still comes back.
  v::RuleMsg negated = Reject(kNegated, 1002, kIperfPort, B().VmIp());
  negated.mutable_extended_source()->set_negate(true);
  *negated.mutable_extended_source()->add_container() = kContainer;
  ASSERT_TRUE(Apply({&negated}, false));
  for (RoadHost& h : hosts_) {
    v::RuntimeStatusMsg key, status;
    key.set_component_id(v::COMPONENT_ID_DFW_CFGAGENT);
    ASSERT_TRUE(Eventually([&] { return ReadObject(h, v::RUNTIME_STATUS, key, &status) &&
                                        status.realization_error_size() > 0 &&
                                        uint32_t(status.realization_error(0).error_id()) == kInvalidRule; },
                           10s, 50ms))
        << h.name << ": " << status.DebugString();
    ASSERT_EQ(status.realization_error_size(), 1) << h.name << ": " << status.DebugString();
    const auto& error = status.realization_error(0);
    ASSERT_EQ(error.affected_entity_size(), 1) << h.name << ": " << status.DebugString();
    EXPECT_EQ(error.affected_entity(0).right(), kNegated.right()) << h.name;
  }
  const std::string skipped = Connect(kIperfPort), kept = Connect(kOtherPort);
  EXPECT_TRUE(Is(skipped, "open")) << skipped;
  EXPECT_TRUE(Is(kept, "refused")) << kept;
}

// hostB's hxkhost restarts, its agent after it (the agent holds the
// firewall's device open, which keeps the module loaded while it runs): the
// firewall's tables and filters went with the host, and vm2's new filter
// must hold the rule applied to vm2's port before vm2 answers anything.
TEST_F(DfwRoadTest, ARestartedHostFiltersItsVmBeforeTheVmTakesTraffic) {
  FirewallUp();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Listen());
  const v::RuleSectionMsg section = Section();
  const v::ContainerMsg holdsVm1 = Container(A().VmIp());
  v::RuleMsg atVm2 = Reject(kReject5202, 1003, kOtherPort, B().VmIp());
  *atVm2.mutable_applied_to()->add_logical_switch_port() = B().PortId();
  ASSERT_TRUE(Apply({&section, &holdsVm1, &atVm2}, false));
  const std::string before = Connect(kOtherPort);
  ASSERT_TRUE(Is(before, "refused")) << "hostB's filter does not hold the rule: " << before;

  StopAgent(B());
  B().Stop();
  std::string why;
  ASSERT_TRUE(StartHost(B(), &why)) << why;
  ASSERT_TRUE(StartAgent(B(), &why)) << why;
  ASSERT_TRUE(Eventually([&] { return A().PingFromVm(B().VmIp()); }, 60s, 50ms)) << "vm2 never came back";
  const std::string first = Connect(kOtherPort), ssh = Connect(kSshPort);
  EXPECT_TRUE(Is(first, "refused")) << "vm2 took traffic before its filter held the rule: " << first;
  EXPECT_TRUE(Is(ssh, "open")) << ssh;
}

// realizerd restarts on hostA: its first store batch is a full
// synchronisation, and what it installs again on vm1's filter reads back
// through the rule library exactly as before.
TEST_F(DfwRoadTest, ARestartedAgentSynchronisesAndTheFiltersRulesReadBackUnchanged) {
  FirewallUp();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Listen());
  const v::RuleSectionMsg section = Section();
  const v::ContainerMsg holdsVm1 = Container(A().VmIp());
  const v::RuleMsg r = Reject(kRuleR, 1001, kIperfPort, B().VmIp());
  ASSERT_TRUE(Apply({&section, &holdsVm1, &r}, false));
  const std::string before = FilterRules(A());
  ASSERT_NE(before.find("port 5201"), std::string::npos) << before;

  const char* const kFullSync = "dfw: DfwMsgCache: Start to update, fullSync: true";
  const char* const kApplied = "Applied rule config to filter vm1.eth0.talvor-sfw";
  const size_t syncs = Count(A().AgentLog(), kFullSync);
  StopAgent(A());
  const size_t applied = Count(A().AgentLog(), kApplied);
  std::string why;
  ASSERT_TRUE(StartAgent(A(), &why)) << why;
  ASSERT_TRUE(Eventually([&] { return Count(A().AgentLog(), kFullSync) > syncs; }, 60s, 100ms))
      << "no full synchronisation";
  ASSERT_TRUE(Eventually([&] { return Count(A().AgentLog(), kApplied) > applied; }, 60s, 100ms))
      << "vm1's filter was not configured again";
  EXPECT_EQ(FilterRules(A()), before);
  const std::string rejected = Connect(kIperfPort);
  EXPECT_TRUE(Is(rejected, "refused")) << rejected;
}

}  // namespace
}  // namespace l2road
