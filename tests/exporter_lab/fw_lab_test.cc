// The firewall vertical on the two-host road: hostA's hxkhost with the
// switch, port-control and firewall modules, realizerd's firewall app with a
// section of rules from vm1 to vm2 (iperf3 and HTTP accepted, one port
// dropped), hoststat-agent pulled over the bus by the managers, and the flow
// records sent to the mock brokers as the store's profile names them. What
// the managers pull is checked against the firewall device's own rule
// counters; the brokers' records are read back with kcat and decoded with
// python3-protobuf. Root, rabbitmq-server, python3-pika, iperf3, curl and
// kcat, else skipped with a notice.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "exporter/firewall/kafka/tests/mock_broker_peer.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "fwchannel/flow_ioctl.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "tests/dfw_road/dfw_rules.h"
#include "tests/exporter_lab/road_lab.h"

namespace {

using namespace ozn::exporter::lab;
using ozn::exporter::DFWRuleCounters;
using ozn::exporter::DFWRuleStatsMap;

constexpr const char* kDfwApp = "DFWRuleStats";
constexpr const char* kL2App = "AggSvc-L2-Switching";
constexpr const char* kPortStatusType = "com.talvor.ozn.management.aggservice.l2.HostLogicalPortStatusMsg";
constexpr uint32_t kIperfPort = 5201, kHttpPort = 8080, kBlockedPort = 5202;
// vm1's own ports of iperf3's data connection and of curl's request, so the
// aggregated flows' source ports are known; one more each time a run's flow
// was exported before it could be listed.
constexpr uint32_t kIperfClientPort = 45201, kHttpClientPort = 48080;
constexpr int kListingTries = 3;
// The start grouping with the source port added: one record per connection.
constexpr const char* kFiveTupleMasks = "si,di,p,sp,dp,d,r,sid";
constexpr uint32_t kIperfRule = 1001, kHttpRule = 1002, kBlockRule = 1004;
const v::UuidMsg kIperfRuleId = Id(3010), kHttpRuleId = Id(3011), kBlockRuleId = Id(3012), kProfile = Id(3020);
constexpr int kBlockedTries = 3;
// One pass a second: the rule counters every sixth pass, the flow export
// each minute's passes.
constexpr const char* kPassSeconds = "1";
constexpr auto kPublished = 60s;
const char* const kFirstPoll = "RuleStats: First poll rule stats saved for filter: vm1.eth0.talvor-sfw";

// A rule's counters as a 2.3 pull names them: "<rule>/p", "/b", "/s".
std::string Key(uint32_t rule, const char* counter) { return std::to_string(rule) + "/" + counter; }

class ExporterFwLab : public ExporterRoadLab {
 protected:
  ExporterFwLab() : ExporterRoadLab("xf", {kDfwApp, kL2App}, 2, 3) {
    road_.Firewall();
    exporterEnv_ = {{"OZN_EXPORTER_FW_PASS_SECONDS", kPassSeconds}};
  }

  void SetUp() override {
    for (const char* program : {"iperf3", "curl", "kcat", "/usr/bin/python3"})
      if (!ozn::testing::Have(program)) GTEST_SKIP() << program << " not found";
    if (ozn::testing::FindPython3WithProtobuf().empty()) GTEST_SKIP() << "needs python3-protobuf";
    ExporterRoadLab::SetUp();
  }

  // The switch and both filters up, the rules in force and the profile
  // that sends the flow records to the brokers in hostA's store.
  void RoadReady() override {
    RoadUp();
    if (HasFatalFailure()) return;
    for (RoadHost& h : hosts_) ASSERT_TRUE(Vm1FilterConfigured(h)) << h.name << ": no filter of vm1 configured";
    const v::RuleSectionMsg section = Section();
    const v::ContainerMsg holdsVm1 = Container(a().VmIp());
    const v::RuleMsg iperf = TcpRule(kIperfRuleId, kIperfRule, kIperfPort, b().VmIp(), v::RA_PASS);
    const v::RuleMsg http = TcpRule(kHttpRuleId, kHttpRule, kHttpPort, b().VmIp(), v::RA_PASS);
    const v::RuleMsg block = TcpRule(kBlockRuleId, kBlockRule, kBlockedPort, b().VmIp(), v::RA_DROP);
    std::string why;
    ASSERT_TRUE(ApplyRules(road_, {&section, &holdsVm1, &iperf, &http, &block}, false, 1, &why)) << why;
    ASSERT_FALSE(brokers_.bootstrap().empty()) << "the mock brokers did not start";
    const v::ProfileMsg profile = FlowProfile();
    ASSERT_TRUE(Write(a(), {&profile}));
  }

  // A status pull: the summation pulls' sequence is left to the tests.
  bool Answering() override { return Status(kPortStatusType, {PortText()}, "2", kL2App).has_value(); }
  std::string PortText() { return ozn::exporter::UuidText(a().PortId().left(), a().PortId().right()); }

  v::ProfileMsg FlowProfile() const {
    v::ProfileMsg profile;
    *profile.mutable_id() = kProfile;
    profile.set_profile_type(v::PACE_HOST_CONFIG);
    profile.set_priority(1);
    *profile.mutable_applied_to()->add_transport_node() = hosts_[0].NodeId();
    v::PaceHostConfigMsg* config = profile.mutable_pace_host_config();
    config->set_enable_collection(true);
    config->set_flow_collection_interval(1);
    config->set_max_active_flow_count(100);
    config->set_max_inactive_flow_count(100);
    config->add_bootstrap_server(brokers_.bootstrap());
    auto* flows = config->add_topic();
    flows->set_topic_type(v::KAFKA_TOPIC_FLOW);
    flows->set_topic_name("raw_flow");
    auto* kif = config->add_topic();
    kif->set_topic_type(v::KAFKA_TOPIC_FLOW_METRICS);
    kif->set_topic_name("raw_kifstats");
    auto* lab = config->add_private_ip_prefix();
    lab->set_ipv4(Ipv4("192.168.0.0"));
    lab->set_prefix_length(16);
    return profile;
  }

  // hostA's rule counters summed over its filters, as the firewall device
  // gives them; empty when it cannot be read.
  static DFWRuleStatsMap Device() {
    ozn::exporter::CLumoFlowIoctlQEV channel;
    uint8_t* records = nullptr;
    uint32_t count = 0;
    if (channel.GetFilterList(&records, &count) != 0) return {};
    std::vector<uint8_t> filters(records, records + size_t(count) * ozn::exporter::kFilterRecordSize);
    DFWRuleStatsMap totals;
    for (uint32_t i = 0; i < count; ++i)
      if (channel.GetRuleStats(filters.data() + size_t(i) * ozn::exporter::kFilterRecordSize, &totals) != 0) return {};
    return totals;
  }

  // The exporter's own totals from its command socket ("get/rulestats"):
  // what the next pull reports from.
  DFWRuleStatsMap Published() {
    const char* words[] = {"get/rulestats"};
    std::string reply;
    DFWRuleStatsMap out;
    if (!ozn::exporter::QueryCliSocket(CliSocket(), words, 1, reply)) return out;
    std::istringstream json(reply);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::read_json(json, tree);
      for (const auto& [unused, rule] : tree.get_child("statistics")) {
        DFWRuleCounters& c = out[rule.get<uint32_t>("ruleId")];
        c.packetCount = rule.get<uint64_t>("stats.packetCount");
        c.byteCount = rule.get<uint64_t>("stats.byteCount");
        c.sessionCount = rule.get<uint64_t>("stats.sessionCount");
        c.hitCount = rule.get<uint64_t>("stats.hitCount");
      }
    } catch (const std::exception&) {
      out.clear();  // "not available" before the first counts
    }
    return out;
  }

  // The exporter's answer to a command of its socket; empty when none came.
  std::string Command(const std::vector<const char*>& words) {
    std::string reply;
    if (!ozn::exporter::QueryCliSocket(CliSocket(), words.data(), int(words.size()), reply)) return "";
    return reply;
  }

  // The flow aggregator keyed on the source port too, through the command
  // socket.
  void GroupByFiveTuple() {
    const std::string set = Command({"set/telvanemasks", kFiveTupleMasks});
    ASSERT_NE(set.find("successful"), std::string::npos) << set << "\n" << Logs();
    const std::string masks = Command({"get/telvanemasks"});
    EXPECT_NE(masks.find(R"("sp")"), std::string::npos) << masks;
  }

  // Whether the exporter's aggregated flows ("get/telvaneflows") hold vm1's
  // TCP connection from `clientPort` to vm2's `port`.
  bool Holds(const std::string& listing, uint32_t clientPort, uint32_t port) {
    std::istringstream json(listing);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::read_json(json, tree);
      for (const auto& [unused, flow] : tree.get_child("telvaneFlows")) {
        if (flow.get<std::string>("src_ip", "") == a().VmIp() && flow.get<uint32_t>("src_port", 0) == clientPort &&
            flow.get<std::string>("dest_ip", "") == b().VmIp() && flow.get<uint32_t>("dest_port", 0) == port &&
            flow.get<int>("protocol", 0) == 1)
          return true;
      }
    } catch (const std::exception&) {
      // "none" while the table is empty
    }
    return false;
  }

  // `traffic` from vm1's port `clientPort` + try until its connection is
  // among the aggregated flows. The table empties at each export (every
  // sixth pass), and a flow read on an export's pass leaves with it unseen:
  // then the traffic runs again from the next port.
  void ExpectListed(const std::function<void(uint32_t clientPort)>& traffic, uint32_t clientPort, uint32_t port) {
    std::string listing;
    bool listed = false;
    for (int i = 0; i < kListingTries && !listed; ++i) {
      ASSERT_NO_FATAL_FAILURE(traffic(clientPort + i));
      listed = Eventually(
          [&] {
            listing = Command({"get/telvaneflows", "aggregated", "0"});
            for (int j = 0; j <= i; ++j)
              if (Holds(listing, clientPort + j, port)) return true;
            return false;
          },
          15s, 250ms);
    }
    EXPECT_TRUE(listed) << "no flow " << a().VmIp() << ":" << clientPort << " -> " << b().VmIp() << ":" << port
                        << " in " << listing;
  }

  // Until the exporter's totals of `rules` are the device's growth since
  // `base`; the growth.
  DFWRuleStatsMap PublishedGrowth(const DFWRuleStatsMap& base, const std::vector<uint32_t>& rules) {
    DFWRuleStatsMap want, got;
    const auto at = [](const DFWRuleStatsMap& m, uint32_t rule) {
      const auto found = m.find(rule);
      return found == m.end() ? DFWRuleCounters{} : found->second;
    };
    const bool same = Eventually(
        [&] {
          const DFWRuleStatsMap now = Device();
          got = Published();
          want.clear();
          bool all = true;
          for (uint32_t rule : rules) all &= at(got, rule) == (want[rule] = at(now, rule) - at(base, rule));
          return all;
        },
        kPublished, 200ms);
    EXPECT_TRUE(same) << "the exporter's totals never matched the device's growth:\n"
                      << Text(want) << "exporter:\n"
                      << Text(got);
    return want;
  }

  static std::string Text(const DFWRuleStatsMap& stats) {
    std::string out;
    for (const auto& [rule, c] : stats)
      out += std::to_string(rule) + ": p=" + std::to_string(c.packetCount) + " b=" + std::to_string(c.byteCount) +
             " s=" + std::to_string(c.sessionCount) + "\n";
    return out;
  }

  // The pull carries the rules' growth as the device counted it.
  static void ExpectRules(const Counters& got, const DFWRuleStatsMap& growth) {
    for (const auto& [rule, c] : growth) {
      EXPECT_EQ(Of(got, Key(rule, "p")), int64_t(c.packetCount)) << rule << ": " << Describe(got);
      EXPECT_EQ(Of(got, Key(rule, "b")), int64_t(c.byteCount)) << rule << ": " << Describe(got);
      EXPECT_EQ(Of(got, Key(rule, "s")), int64_t(c.sessionCount)) << rule << ": " << Describe(got);
    }
  }

  void FirstRulePoll(size_t before = 0) {
    ASSERT_TRUE(Eventually([&] { return Count(ExporterLog(), kFirstPoll) > before; }, kPublished, 100ms))
        << "the exporter never polled vm1's filter's rules\n"
        << Logs();
  }

  // vm1 tries vm2's blocked port; each try times out.
  void TryBlocked(int tries) {
    for (int i = 0; i < tries; ++i) {
      const std::string probe = RunProcess(a().vm->Exec({"timeout", "20", "/usr/bin/python3", "-c", kProbe,
                                                         b().VmIp(), std::to_string(kBlockedPort), "1"}))
                                    .out;
      EXPECT_EQ(probe.rfind("timeout", 0), 0u) << "the blocked port answered: " << probe;
    }
  }

  void Listen() {
    ProcessOptions po;
    po.merge_stderr = true;
    listener_ = std::make_unique<Subprocess>(
        b().vm->Exec({"/usr/bin/python3", "-c", kListener, b().VmIp(), std::to_string(kBlockedPort)}), po);
    ASSERT_TRUE(listener_->WaitForOutput("listening", 30s)) << listener_->out();
  }

  void Http(uint32_t clientPort) {
    ProcessOptions po;
    po.merge_stderr = true;
    Subprocess server(b().vm->Exec({"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(kHttpPort),
                                    "--bind", b().VmIp(), "--directory", b().dir}),
                      po);
    ASSERT_TRUE(server.WaitForOutput("Serving HTTP", 30s)) << server.out();
    const auto r = RunProcess(a().vm->Exec({"curl", "-sS", "-m", "20", "--local-port", std::to_string(clientPort),
                                            "-o", "/dev/null", "-w", "%{http_code}",
                                            "http://" + b().VmIp() + ":" + std::to_string(kHttpPort) + "/"}));
    EXPECT_TRUE(r.ok() && r.out == "200") << r.Describe() << "\n" << server.out();
  }

  void IperfFromVm1(uint32_t clientPort) {
    ProcessOptions po;
    po.merge_stderr = true;
    Subprocess s(b().vm->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", b().VmIp()}), po);
    ASSERT_TRUE(s.WaitForOutput("Server listening", 30s)) << s.out();
    const auto r = RunProcess(
        a().vm->Exec({"timeout", "60", "iperf3", "-c", b().VmIp(), "-t", "2", "--connect-timeout", "10000", "--cport",
                      std::to_string(clientPort)}));
    EXPECT_TRUE(r.ok()) << r.Describe() << "\n" << s.out();
    EXPECT_TRUE(s.Wait(30s)) << "the iperf3 server saw no end of the run";
  }

  // hostA's hxkhost stopped and started again with the devices' users,
  // realizerd and the exporter, stopped before it and started after it:
  // the module does not unload under an open device.
  void RestartHostA() {
    const size_t configured = Count(a().AgentLog(), std::string("Applied rule config to filter ") + kVm1Filter);
    StopExporter();
    EXPECT_EQ(exporter_->exit_code(), 0);
    StopAgent(a());
    a().Stop();
    std::string why;
    ASSERT_TRUE(StartHost(a(), &why)) << why;
    ASSERT_TRUE(StartAgent(a(), &why)) << why;
    ASSERT_TRUE(Vm1FilterConfigured(a(), configured)) << "vm1's new filter was not configured";
    ASSERT_TRUE(Eventually([&] { return a().PingFromVm(b().VmIp()); }, 60s, 200ms)) << "vm1 never came back";
    ASSERT_NO_FATAL_FAILURE(StartExporter());
    ASSERT_NO_FATAL_FAILURE(Registered());
  }

  ozn::exporter::firewall::MockBrokers brokers_{"raw_flow", "raw_kifstats"};
  std::unique_ptr<Subprocess> listener_;
};

TEST_F(ExporterFwLab, PullsCarryTheTrafficsGrowthAResentAnswerAndTheBrokersTheFlows) {
  ASSERT_NO_FATAL_FAILURE(FirstRulePoll());
  ASSERT_NO_FATAL_FAILURE(GroupByFiveTuple());
  ASSERT_NO_FATAL_FAILURE(Listen());
  const DFWRuleStatsMap base = Device();
  ASSERT_FALSE(base.empty()) << "the device gave no rule counters";
  const std::string port = PortText();
  auto l2First = Summation(1, 0, kL2App);
  ASSERT_TRUE(l2First) << Logs();
  auto first = Summation(1, 0);
  ASSERT_TRUE(first) << Logs();

  ExpectListed([&](uint32_t clientPort) { IperfFromVm1(clientPort); }, kIperfClientPort, kIperfPort);
  ExpectListed([&](uint32_t clientPort) { Http(clientPort); }, kHttpClientPort, kHttpPort);
  TryBlocked(kBlockedTries);
  const DFWRuleStatsMap growth = PublishedGrowth(base, {kIperfRule, kHttpRule, kBlockRule});
  EXPECT_GT(growth.at(kIperfRule).packetCount, 1000u) << Text(growth);
  EXPECT_GE(growth.at(kHttpRule).sessionCount, 1u) << Text(growth);
  EXPECT_GE(growth.at(kBlockRule).packetCount, uint64_t(kBlockedTries)) << "each try's SYN counted as dropped";
  {
    SCOPED_TRACE("acknowledged: the growth since the first answer, as the device counted it");
    auto got = Summation(2, 1);
    ASSERT_TRUE(got) << Logs();
    ExpectRules(*got, growth);
    auto l2 = Summation(2, 1, kL2App);
    ASSERT_TRUE(l2) << Logs();
    EXPECT_GT(Of(*l2, port + "/rx_packets_total"), int64_t(growth.at(kIperfRule).packetCount) / 2) << Describe(*l2);
  }
  {
    SCOPED_TRACE("the answer to 2 missed: the same ack again has it resent");
    auto again = Summation(3, 1);
    ASSERT_TRUE(again) << Logs();
    ExpectRules(*again, growth);
  }
  {
    SCOPED_TRACE("the brokers' flow records: iperf3's and curl's connections, vm1 to vm2");
    // Grouped by the 5-tuple, a connection per record, but a closed flow's
    // message carries no source port: iperf3's control and data connections
    // are two records of source port 0. TCP as the flow message numbers it
    // is 1.
    const auto tuple = [&](uint32_t port) {
      return "tuple " + a().VmIp() + " 0 " + b().VmIp() + " " + std::to_string(port) + " 1";
    };
    std::vector<std::string> tuples;
    EXPECT_TRUE(Eventually(
        [&] {
          tuples = ozn::exporter::firewall::ReadTopic(brokers_.bootstrap(), "raw_flow", "FlowRecordPaceMsg", true);
          const auto count = [&](uint32_t port) { return std::count(tuples.begin(), tuples.end(), tuple(port)); };
          return count(kIperfPort) >= 2 && count(kHttpPort) >= 1;
        },
        90s, 1s))
        << "iperf3's connections not among the flow records:\n"
        << ::testing::PrintToString(tuples) << "\n"
        << Logs();
  }
}

// hostA's hxkhost restarts, the devices' users with it: the module counts
// its rules from 0 again, and the managers' next pull in their sequence is
// answered with what it counted since, never a wrapped or negative
// difference.
TEST_F(ExporterFwLab, AfterAHostRestartThePullCountsFromZero) {
  ASSERT_NO_FATAL_FAILURE(FirstRulePoll());
  ASSERT_NO_FATAL_FAILURE(Listen());
  const DFWRuleStatsMap base = Device();
  auto first = Summation(1, 0);
  ASSERT_TRUE(first) << Logs();
  TryBlocked(kBlockedTries + 1);
  const DFWRuleStatsMap before = PublishedGrowth(base, {kBlockRule});
  auto got = Summation(2, 1);
  ASSERT_TRUE(got) << Logs();
  ExpectRules(*got, before);

  const size_t polls = Count(ExporterLog(), kFirstPoll);
  ASSERT_NO_FATAL_FAILURE(RestartHostA());
  ASSERT_NO_FATAL_FAILURE(FirstRulePoll(polls));
  const DFWRuleStatsMap restarted = Device();
  ASSERT_FALSE(restarted.empty()) << "the new module gave no rule counters";
  TryBlocked(1);
  const DFWRuleStatsMap after = PublishedGrowth(restarted, {kBlockRule});
  ASSERT_GE(after.at(kBlockRule).packetCount, 1u);
  EXPECT_LT(after.at(kBlockRule).packetCount, before.at(kBlockRule).packetCount) << "the module counted from 0";
  got = Summation(3, 2);
  ASSERT_TRUE(got) << Logs();
  ExpectRules(*got, after);
  for (const auto& [key, value] : *got) {
    EXPECT_GE(value, 0) << key;
    EXPECT_LT(value, int64_t(1) << 40) << key << " wrapped";
  }
}

}  // namespace
