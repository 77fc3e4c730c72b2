// The firewall vertical on its real peers: the firewall module in the
// host's stand-in with a VM's vNIC filtered, rules made by the rule library,
// the filter table on the device channel, the IPFIX configuration fed as
// the store monitor delivers it, a UDP collector on loopback, the
// rule-statistics pull into the aggregation service's stores and the
// commands over the exporter's command socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/aggsvc/stores/target_stats_store.h"
#include "exporter/core/common_cli_server.h"
#include "exporter/firewall/cli_server.h"
#include "exporter/firewall/tests/cli_client.h"
#include "exporter/firewall/dfw_vertical.h"
#include "exporter/firewall/fw_flow_parts.h"
#include "flowexport/pace_manager.h"
#include "fwflows/pace_flow_aggregator.h"
#include "exporter/firewall/fw_threads.h"
#include "exporter/firewall/fw_wiring.h"
#include "exporter/firewall/ipfix/config/tests/test_objects.h"
#include "exporter/firewall/ipfix/tests/ipfix_test_support.h"
#include "fwfilters/filter_table.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ipfix_config/config_manager.h"
#include "lumo_flow.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "platform/hxktest/host_fixture.h"
#include "exporter/firewall/filters/tests/module_rules.h"

namespace ozn::exporter::firewall {
namespace {

using namespace fw::testobj;
using fw::UuidKeyText;

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kVif = "fwjoin-vif-1";
constexpr uint32_t kDropRule = 20, kAcceptRule = 10;
constexpr int kPassesPerRulePoll = 6;

using testing::UdpRule;

using clitest::Answer;

// The reply's list under `member`, its members sorted.
std::string ListOf(const std::string& reply, const char* member) {
  json* value = json_from_string(reply.c_str());
  if (value == nullptr || value->type != JSON_OBJECT) return "unparsable: " + reply;
  const json* list = static_cast<const json*>(shash_find_data(json_object(value), member));
  std::string out = "missing " + std::string(member);
  if (list != nullptr) {
    char* text = json_to_string(list, JSSF_SORT);
    out = text;
    std::free(text);
  }
  json_destroy(value);
  return out;
}

class FirewallRoadTest : public hxk::testing::HostFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ozn::testing::TempDir("fwjoin-road");
    socket_ = dir_->file("common-exporter-cli");
    ASSERT_TRUE(clitest::ServeCommands(socket_)) << "the command socket did not come up";
  }

  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    ConnectVm();
    lib_.reset(LumoFirewall::CLumoFWLibHandle::GetInstance());
    lib_->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    strcpy(libPort_.identifier, kFilterName);
    strcpy(libPort_.agent, kFilterAgent);
    marrow_port_set(&libPort_, MARROW_PORT_FILTER, 0);

    hostRoot_ = std::make_unique<fw::testing::HostRoot>(dir_->file("host-" + std::to_string(++runs_)));
    manager_ = std::make_unique<fw::CLumoIpfixConfigManager>(fw::IpfixParts::Defaults(hostRoot_->Firewall()));
    controller_ = std::make_unique<fw::CLumoIpfixController>(*manager_);
    table_ = std::make_unique<CLumoFilterTable>(std::make_unique<CLumoFlowIoctlQEV>());
    aggregator_ = std::make_unique<DFWSystemAggregator>(*table_);
    FilterTableLinks links;
    LinkIpfix(links, *controller_);
    table_->SetLinks(std::move(links));

    FirewallParts parts;
    parts.collector = AggregatorCollector(*aggregator_);
    parts.queries = IpfixQueries(*manager_);
    parts.afterIpfixStats = [this] {
      manager_->DumpProfiles();
      aggregator_->Dump();
    };
    SetFirewallParts(parts);
  }

  void TearDown() override {
    SetFirewallParts({});
    aggregator_.reset();
    table_.reset();
    controller_.reset();
    manager_.reset();
    lib_.reset();
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }

  void ConnectVm() {
    port_ = testing::ConnectFilteredVm(host(), kVmUuid, kVif);
    ASSERT_NE(port_, HXK_PORT_INVALID);
  }

  void DropAndAcceptRules() {
    const std::vector<FWRule_> rules = {UdpRule(kDropRule, 1, 9, LumoFirewall::FW_ACTION_DROP),
                                        UdpRule(kAcceptRule, 2, 5201, LumoFirewall::FW_ACTION_ACCEPT)};
    ASSERT_EQ(FW_CreateRuleSet(lib_.get(), &libPort_, nullptr, LumoFirewall::RuleSetName("fwjoin"), FWRuleSetID_t{},
                               unsigned(rules.size()), const_cast<FWRule_*>(rules.data())),
              FW_STATUS_OK);
    ASSERT_EQ(FW_SetRootRuleSet(lib_.get(), &libPort_, nullptr, LumoFirewall::RuleSetName("fwjoin"),
                                LumoFirewall::RuleSetName("fwjoin_L2")),
              FW_STATUS_OK);
  }

  // The store's objects for the VM's VIF: its switch and port, a container
  // holding the port, a collector configuration and a profile applied to
  // the container, as the store monitor delivers them, then the barrier.
  void StoreObjects(uint16_t collectorPort) {
    manager_->monitorCallback(SetUpdate(v::LOG_SWITCH_CONFIG, Switch(1)));
    manager_->monitorCallback(SetUpdate(v::LOG_SWITCH_PORT_CONFIG, Port(1, 1, kVif)));
    manager_->monitorCallback(SetUpdate(v::CONTAINER, Container(1)));
    manager_->monitorCallback(SetUpdate(v::ENTITY_GROUP_RELATION, Relation(1, {Id(1, kContainer)})));
    manager_->monitorCallback(SetUpdate(v::IPFIX_COLLECTOR_CONFIG, Collectors(1, 0x7f000001, {collectorPort})));
    v::IpfixDfwConfigMsg profile = Profile(1, 5);
    *profile.mutable_applied_to()->add_container() = Id(1, kContainer);
    *profile.mutable_collector_config() = Id(1, kCollector);
    profile.set_observation_domain_id(7);
    manager_->monitorCallback(SetUpdate(v::IPFIX_DFW_CONFIG, profile));
    manager_->monitorBarrierCallback();
  }

  void FromVm(uint16_t dport, uint16_t sport = 40000) { testing::UdpFromVm(host(), port_, dport, sport); }
  void MoveFlows() { testing::MoveModuleFlows(host()); }
  // A dropped and an accepted flow, polled, moved to the filters' tables and
  // polled again, so the second poll reads their records.
  void DroppedAndAcceptedFlowsPolled() {
    DropAndAcceptRules();
    FromVm(9);
    FromVm(5201);
    Poll(1);
    MoveFlows();
    Poll(2);
  }

  // The export manager started with its makers on the fixture's table and
  // aggregator, and the table's flow records handed to it.
  void JoinExportManager(CDFWPaceManager& pace) {
    pace.SetNodeUuidTool(dir_->file("no-such-tool"));
    SetPaceMakers(pace, *table_, *aggregator_);
    ASSERT_TRUE(pace.Start());
    FilterTableLinks links = table_->links();
    LinkFlowAnalytics(links, pace);
    table_->SetLinks(std::move(links));
  }

  // The poll thread's loop, through the process's parts, for `passes` passes.
  // It runs without the export cycle: a cycle sets the new filters' copy
  // mode through the library's process-wide handle, which keeps the module
  // in use past the test.
  static void Poll(int passes) {
    int left = passes;
    const FirewallParts parts = GetFirewallParts();
    RunPollLoop(*parts.collector, nullptr, [&left](std::chrono::seconds) { return --left <= 0; });
  }

  static Answer Ask(const std::vector<std::string>& words) { return clitest::Ask(socket_, words); }

  static std::string Listed(const std::vector<std::string>& words, const char* member) {
    const Answer answer = Ask(words);
    EXPECT_TRUE(answer.ok) << words[0] << ": " << answer.text;
    return ListOf(answer.text, member);
  }

  static ozn::testing::TempDir* dir_;
  static std::string socket_;
  static int runs_;
  hxk_PortID port_ = HXK_PORT_INVALID;
  std::unique_ptr<LumoFirewall::CLumoFWLibHandle> lib_;
  marrow_port_ libPort_{};
  std::unique_ptr<fw::testing::HostRoot> hostRoot_;
  std::unique_ptr<fw::CLumoIpfixConfigManager> manager_;
  std::unique_ptr<fw::CLumoIpfixController> controller_;
  std::unique_ptr<CLumoFilterTable> table_;
  std::unique_ptr<DFWSystemAggregator> aggregator_;
};

ozn::testing::TempDir* FirewallRoadTest::dir_ = nullptr;
std::string FirewallRoadTest::socket_;
int FirewallRoadTest::runs_ = 0;

// The counters of one rule as the summation pull stored them (vector form).
std::vector<int64_t> PulledRule(ProtoStoreFactoryImpl& factory, const std::string& rule) {
  for (const auto& [key, targets] : *factory.CurStatsMapNew()) {
    if (targets == nullptr) continue;
    const auto found = targets->find(rule);
    if (found == targets->end()) continue;
    if (auto store = std::dynamic_pointer_cast<TargetStatsMap>(found->second)) return *store->statsVector;
  }
  return {};
}

// Traffic the rules pass and drop, then the poll passes up to the next rule
// poll: the summation pull of the rule-statistics vertical stores what the
// traffic made since the first rule poll, and the same counters answer over
// the command socket.
TEST_F(FirewallRoadTest, PollPassesReachTheSummationPullAndTheCommands) {
  DropAndAcceptRules();
  FromVm(9);
  Poll(kPassesPerRulePoll);
  FromVm(9, 40001);
  FromVm(9, 40002);
  FromVm(5201);
  MoveFlows();
  Poll(kPassesPerRulePoll);

  DFWVerticalImpl vertical(kRuleStatsVertical);
  vertical.mpMajorVersion = 2;
  vertical.mpMinorVersion = 4;
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  vertical.GetPollStatistics(POLL_STAT_SUMMATION, factory);
  const std::vector<int64_t> dropped = PulledRule(*factory, std::to_string(kDropRule));
  ASSERT_EQ(dropped.size(), 4u) << "packets, bytes, hits, sessions";
  EXPECT_EQ(dropped[0], 2) << "the two drops after the first rule poll";
  EXPECT_EQ(dropped[1], 2 * 31) << "IPv4, UDP and three bytes each";
  EXPECT_EQ(dropped[2], 2);
  const std::vector<int64_t> accepted = PulledRule(*factory, std::to_string(kAcceptRule));
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_GE(accepted[0], 1);

  const std::string stats = Listed({"get/rulestats"}, "statistics");
  EXPECT_NE(stats.find(R"("byteCount":62,"hitCount":2,"packetCount":2)"), std::string::npos) << stats;
  const std::string totals = Listed({"get/rulestats", "total"}, "statistics");
  EXPECT_NE(totals.find(R"("byteCount":93,"hitCount":3,"packetCount":3)"), std::string::npos)
      << "with what came before the first rule poll: " << totals;
  EXPECT_EQ(Listed({"get/filters"}, "filters"), std::string("[\"") + kFilterName + "\"]");
}

// The store's IPFIX objects behind the commands, and the flows of the poll
// reaching the collector they name.
TEST_F(FirewallRoadTest, IpfixConfigurationAnswersOverTheCommandSocket) {
  ozn::testing::UdpReceiver collector;
  StoreObjects(collector.port());
  DroppedAndAcceptedFlowsPolled();
  const std::string datagram = collector.Receive(20000);
  ASSERT_GE(datagram.size(), 16u) << "an IPFIX message at the collector";
  EXPECT_EQ(uint8_t(datagram[0]) << 8 | uint8_t(datagram[1]), 10) << "IPFIX version";

  const std::string profile = UuidKeyText(Key(1, kProfile));
  const std::string container = UuidKeyText(Key(1, kContainer));
  const std::string port = UuidKeyText(Key(1, kPort));
  const std::string lswitch = UuidKeyText(Key(1, kSwitch));
  const std::string profiles = Listed({"get/profiles"}, "ipfix config profile");
  EXPECT_EQ(Listed({"get/profiles", profile}, "ipfix config profile"), profiles);
  for (const std::string& part :
       {"\"uuid\":\"" + profile + "\"", std::string("\"observation domain id\":7"), std::string("\"priority\":5"),
        "\"collector uuid\":\"" + UuidKeyText(Key(1, kCollector)) + "\"",
        "\"appliedto\":{\"container uuid #0\":\"" + container + "\"}"}) {
    EXPECT_NE(profiles.find(part), std::string::npos) << part << " in " << profiles;
  }
  EXPECT_EQ(Listed({"get/profiles", UuidKeyText(Key(2, kProfile))}, "ipfix config profile"), "[\"none\"]");
  EXPECT_EQ(Listed({"get/profiles", "not-a-uuid"}, "ipfix config profile"), "[\"none\"]");

  EXPECT_EQ(Listed({"get/container", container}, "containers"),
            "[{\"uuid\":\"" + container + "\",\"vifs\":[\"" + kVif + "\"]}]");
  EXPECT_EQ(Listed({"get/container"}, "containers"), "[{\"uuid\":\"" + container + "\",\"vifs\":[\"" + kVif + "\"]}]");
  EXPECT_EQ(Listed({"get/container", UuidKeyText(Key(9, kContainer))}, "containers"), "[\"none\"]");
  EXPECT_EQ(Listed({"get/groups"}, "relations"), "[{\"containers\":[\"" + container + "\"],\"lsp_uuid\":\"" + port + "\"}]");
  EXPECT_EQ(Listed({"get/lss"}, "lsInfo"), "[{\"ls_uuid\":\"" + lswitch + "\"}]");
  EXPECT_EQ(Listed({"get/lsps"}, "lspInfo"),
            "[{\"ls_uuid\":\"" + lswitch + "\",\"lsp_uuid\":\"" + port + "\",\"vif_uuid\":\"" + kVif + "\"}]");
  EXPECT_EQ(Listed({"get/vifmap"}, "vif mapping"),
            std::string("[{\"ipfix profile\":{\"active export timeout\":1,\"observation domain id\":7,\"priority\":5,") +
                "\"uuid\":\"" + profile + "\"},\"vif uuid\":\"" + kVif + "\"}]");

  ozn::testing::LogCapture capture(OZN_INFO);
  const std::string collectors = Listed({"get/ipfixstats"}, "collector config");
  EXPECT_NE(collectors.find("\"port\":" + std::to_string(collector.port())), std::string::npos) << collectors;
  EXPECT_NE(collectors.find("\"ip address\":\"127.0.0.1\""), std::string::npos) << collectors;
  EXPECT_EQ(collectors.find("\"total bytes sent\":0"), std::string::npos) << "the poll sent: " << collectors;
  EXPECT_NE(collectors.find("\"send error counts\":0"), std::string::npos) << collectors;
  EXPECT_TRUE(capture.WaitFor(kFilterName)) << "the dumps after the reply";
}

// Flow analytics joined in: the poll's flow records reach the real flow
// aggregator the export manager made, collection enabled as the profile
// service would enable it.
TEST_F(FirewallRoadTest, FlowsOfThePollReachTheFlowAggregator) {
  CDFWPaceManager pace;
  ASSERT_NO_FATAL_FAILURE(JoinExportManager(pace));
  const std::shared_ptr<FlowAnalytics> analytics = PaceFlowAnalytics(pace);
  auto flows = std::dynamic_pointer_cast<fwflows::PaceFlowAggregator>(pace.FlowAggregator());
  ASSERT_NE(flows, nullptr);
  talvor::ozn::velkdb::PaceHostConfigMsg config;
  config.set_enable_collection(true);
  config.set_flow_collection_interval(10);
  ASSERT_EQ(flows->Configure(config), 0);
  EXPECT_NE(analytics->Kafka(), nullptr) << "the broker client the manager made";

  DroppedAndAcceptedFlowsPolled();
  const size_t held = flows->aggregator().WithExportState(
      [](fwflows::FlowExportState& state) { return state.activeFlows.size() + state.aggregatedFlows.size(); });
  EXPECT_GE(held, 1u) << "the VM's flows in the aggregator's tables";
  EXPECT_TRUE(analytics->Stop());
  EXPECT_EQ(pace.FlowAggregator(), nullptr) << "released at stop";
}

// The flow-analytics commands over the socket act on the objects the export
// manager made: the grouping set by command regroups the real aggregator,
// its polled flows are listed with the VM's ports, the dump is written from
// them, and after stop the commands find nothing.
TEST_F(FirewallRoadTest, FlowAnalyticsCommandsReachTheManagersObjects) {
  CDFWPaceManager pace;
  ASSERT_NO_FATAL_FAILURE(JoinExportManager(pace));
  FirewallParts parts = GetFirewallParts();
  parts.analytics = PaceFlowAnalytics(pace);
  SetFirewallParts(parts);
  auto flows = std::dynamic_pointer_cast<fwflows::PaceFlowAggregator>(pace.FlowAggregator());
  ASSERT_NE(flows, nullptr);
  talvor::ozn::velkdb::PaceHostConfigMsg config;
  config.set_enable_collection(true);
  config.set_flow_collection_interval(10);
  // Applications by their well-known ports: one the exporter's table names,
  // one it does not.
  for (const auto& [app, type, port] :
       {std::tuple{48u, talvor::ozn::velkdb::PortMapMsg::PROTOCOL_TCP, 22u},
        std::tuple{1976u, talvor::ozn::velkdb::PortMapMsg::PROTOCOL_UDP, 53u}}) {
    auto* entry = config.add_appid_port_map();
    entry->set_app_id_type(app);
    auto* map = entry->add_port_map();
    map->set_type(type);
    map->add_port(port);
  }
  ASSERT_EQ(flows->Configure(config), 0);
  CDFWFlowAggregator& aggregator = flows->aggregator();

  EXPECT_EQ(Listed({"get/telvanemasks"}, "telvaneMasks"), R"(["si","di","p","dp","d","r","sid"])") << "start mask";
  constexpr uint32_t kFiveTuple = fwflows::kAggregationOn | fwflows::kKeySrcIp | fwflows::kKeyDstIp |
                                  fwflows::kKeyProtocol | fwflows::kKeySrcPort | fwflows::kKeyDstPort;
  EXPECT_NE(Ask({"set/telvanemasks", "si,di,p,sp,dp"}).text.find("successful"), std::string::npos);
  EXPECT_EQ(aggregator.GetAggregationMask(), kFiveTuple);
  EXPECT_NE(Ask({"set/telvanemasks", "si,,dp"}).text.find("failed"), std::string::npos);
  EXPECT_EQ(aggregator.GetAggregationMask(), kFiveTuple) << "a refused list changes nothing";
  EXPECT_EQ(Listed({"get/telvanemasks"}, "telvaneMasks"), R"(["si","di","p","sp","dp"])");

  EXPECT_NE(Ask({"set/telvanecfg", "l7", "off"}).text.find("successful"), std::string::npos);
  EXPECT_EQ(aggregator.GetSettings().l7AttributeExport, 0);
  const std::string cfg = Listed({"get/telvanecfg"}, "telvaneCfg");
  for (const char* part : {"\"telvaneEnabledFlag\":true", "\"l7AttributeExport\":0", "\"exportInterval\":10",
                           "\"aggregationBitMask\":[\"si\",\"di\",\"p\",\"sp\",\"dp\"]",
                           "{\"APP_SSH\":{\"tcp\":[22]}}", "{\"UNKNOWN\":{\"udp\":[53]}}"}) {
    EXPECT_NE(cfg.find(part), std::string::npos) << part << " in " << cfg;
  }

  DroppedAndAcceptedFlowsPolled();
  const std::string listed =
      Listed({"get/telvaneflows", "aggregated", "0"}, "telvaneFlows") + Listed({"get/telvaneflows", "active", "0"}, "telvaneFlows");
  for (const char* part : {"\"src_port\":40000,", "\"dest_port\":9,", "\"vif_id\":\"fwjoin-vif-1\""}) {
    EXPECT_NE(listed.find(part), std::string::npos) << part << " in " << listed;
  }

  const std::string dump = dir_->file("telvane-flows.json");
  EXPECT_NE(Ask({"set/telvanedump", "now", "json", dump}).text.find("successful"), std::string::npos);
  std::ifstream file(dump);
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("\"src_port\":40000,"), std::string::npos) << "the aggregated flows at once: " << written;
  EXPECT_NE(Ask({"set/telvanedump", "export", "pb", dump}).text.find("successful"), std::string::npos);
  EXPECT_NE(Ask({"set/telvanedump", "clear", "json", dump}).text.find("successful"), std::string::npos);
  {
    // A configuration applied would set the filters' copy mode (see Poll);
    // a refused broker shows the profile client reached without it.
    ozn::testing::LogCapture capture(OZN_ERROR);
    EXPECT_NE(Ask({"set/telvanecfg", "default", "broker:0"}).text.find("successful"), std::string::npos);
    EXPECT_TRUE(capture.WaitFor("PACE default configuration refused: broker \"broker:0\""));
  }

  EXPECT_TRUE(parts.analytics->Stop());
  EXPECT_EQ(Listed({"get/telvanemasks"}, "telvaneMasks"), R"(["none"])") << "released at stop";
  EXPECT_NE(Ask({"set/telvanecfg", "clear"}).text.find("failed"), std::string::npos);
}

// Nothing configured: every IPFIX list answers "none".
TEST_F(FirewallRoadTest, EmptyConfigurationAnswersNone) {
  for (const auto& [command, member] : std::vector<std::pair<std::string, const char*>>{
           {"get/profiles", "ipfix config profile"}, {"get/container", "containers"}, {"get/groups", "relations"},
           {"get/lss", "lsInfo"}, {"get/lsps", "lspInfo"}, {"get/ipfixstats", "collector config"},
           {"get/vifmap", "vif mapping"}}) {
    EXPECT_EQ(Listed({command}, member), "[\"none\"]") << command;
  }
}

}  // namespace
}  // namespace ozn::exporter::firewall
