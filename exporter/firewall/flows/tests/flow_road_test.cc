// The whole flow road: connections the firewall module's engine makes are
// listed as its flow records, taken by the aggregator on each poll of the
// export manager (a manual clock), exported at the cycle's end through the
// broker client to the mock brokers, and read back with kcat and
// python3-protobuf. The filter's interface statistics go the same way.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "engine_flows.h"
#include "exporter/firewall/kafka/tests/mock_broker_peer.h"
#include "flowexport/pace_manager.h"
#include "fwflows/pace_flow_aggregator.h"
#include "fwkafka/kafka_record_sink.h"
#include "lumo2pf/lumo2pf_flowrec.h"

namespace lumo::testing {
namespace {

namespace fs = std::filesystem;
namespace fw = ozn::exporter::firewall;
using talvor::ozn::velkdb::PaceHostConfigMsg;

// The module keeps its own copy of the record (it may not reach the rule
// library's headers): the two agree field by field.
#define SAME_AT(module, shared) (offsetof(LumoFlowRecord, module) == offsetof(FWFlowRecord_, shared))
// Equal size and equal offsets let bytes written as one type be read as the other, which the test
// below relies on when it takes startTime out of the engine's listing.
static_assert(sizeof(LumoFlowRecord) == sizeof(FWFlowRecord_));
static_assert(SAME_AT(len, length) && SAME_AT(nattrs, attrCount) && SAME_AT(id, flowId) && SAME_AT(vnic, vnicIndex) &&
              SAME_AT(start, startTime) && SAME_AT(end, endTime) && SAME_AT(type, recType) && SAME_AT(proto, protocol) &&
              SAME_AT(af, family) && SAME_AT(ethertype, ethertype) && SAME_AT(src_mac, srcMac) &&
              SAME_AT(dst_mac, dstMac) && SAME_AT(packets, inPackets) && SAME_AT(bytes, inBytes) &&
              SAME_AT(rule_bits, ruleBits) && SAME_AT(rule_id, ruleId) && SAME_AT(direction, direction) &&
              SAME_AT(action_flag, action) && SAME_AT(conn_flags, flags));
// Inside the union some names differ for the same place: gw on the module's side starts where alg
// does on the shared side. The checks compare where fields start, not how wide they are.
static_assert(SAME_AT(u.v4.src, u.v4.src) && SAME_AT(u.v4.dst, u.v4.dst) && SAME_AT(u.v4.xlate, u.v4.xlate) &&
              SAME_AT(u.v4.p.gw, u.v4.alg) && SAME_AT(u.v4.p.sport, u.v4.p.srcPort) &&
              SAME_AT(u.v4.p.dport, u.v4.p.dstPort) && SAME_AT(u.v4.p.xport, u.v4.p.xlatePort) &&
              SAME_AT(u.v4.p.tcp.window, u.v4.p.window) && SAME_AT(u.v4.p.tcp.summary, u.v4.p.termination) &&
              SAME_AT(u.v4.p.tcp.rtt_us, u.v4.p.latency) && SAME_AT(u.v4.p.tcp.retrans, u.v4.p.retransmitted));
static_assert(SAME_AT(u.v6.dst, u.v6.dst) && SAME_AT(u.v6.xlate, u.v6.xlate) && SAME_AT(u.v6.p.gw, u.v6.alg) &&
              SAME_AT(u.v6.p.sport, u.v6.p.srcPort) && SAME_AT(u.v6.p.tcp.summary, u.v6.p.termination) &&
              SAME_AT(u.v6.p.tcp.rtt_us, u.v6.p.latency) && SAME_AT(u.v6.p.tcp.retrans, u.v6.p.retransmitted));
#undef SAME_AT

// The stub ozncli prints this value, the manager must report it after Start, and it comes back in
// the first line read from the flow topic.
constexpr const char* kNodeUuid = "6f2c1a8e-4b7d-4e19-9c3a-2d5e8f0b1a47";
constexpr const char* kVmUuid = "42 17 c6 b0 57 a3 2a 3c-9a 63 5f 1d 5a 0b 1c 2e";

// A host root with the firewall refresh and the node-UUID tool; $HXK_ROOT
// points at it while the object lives.
class HostRoot {
 public:
  // The two tools are shell stubs: qevcli does nothing and succeeds, ozncli echoes the node UUID.
  // Both need the execute bit to be run as programs.
  HostRoot() : root_("fwwire-road") {
    root_.Write("bin/qevcli", "#!/bin/sh\nexit 0\n");
    root_.Write("bin/ozncli", std::string("#!/bin/sh\necho ") + kNodeUuid + "\n");
    ::chmod(root_.file("bin/qevcli").c_str(), 0755);
    ::chmod(root_.file("bin/ozncli").c_str(), 0755);
    fs::create_directories(root_ / "firewall");
    fs::create_directories(root_ / "ozn");
    // Keeps the earlier value for the destructor. An empty value is treated like an unset one, so
    // the variable is then removed.
    if (const char* old = std::getenv("HXK_ROOT")) saved_ = old;
    ::setenv("HXK_ROOT", root_.path().c_str(), 1);
  }
  // The variable is restored before root_ is destroyed, since members go after the destructor's
  // body, so it does not point at a directory already gone.
  ~HostRoot() {
    if (saved_.empty()) {
      ::unsetenv("HXK_ROOT");
    } else {
      ::setenv("HXK_ROOT", saved_.c_str(), 1);
    }
  }
  // hostId asks the manager at the time of the call, so the settings can be made before Start has
  // found the UUID. The manager is held by reference and must outlive every use of hostId.
  fw::KafkaClientSettings Settings(CDFWPaceManager& manager) const {
    fw::KafkaClientSettings s;
    s.rulesetDir = root_.file("firewall");
    s.certificateDir = root_.file("ozn") + "/";
    s.hostCertificate = root_.file("ozn/host-cert.pem");
    s.hostKey = root_.file("ozn/host-privkey.pem");
    s.hostId = [&manager] { return manager.NodeUuid(); };
    return s;
  }
  std::string Tool(const char* name) const { return root_.file(std::string("bin/") + name); }

 private:
  ozn::testing::TempDir root_;
  std::string saved_;
};

class FlowRoadTest : public EngineFlowsTest {
 protected:
  // An interval of one minute makes a single round of kPollsPerMinute polls enough for one export.
  // Each topic type gets its own name, which the test later reads back separately.
  static PaceHostConfigMsg Config(const std::string& bootstrap) {
    PaceHostConfigMsg config = PrivateRangesConfig();
    config.set_flow_collection_interval(1);
    config.add_bootstrap_server(bootstrap);
    auto* flows = config.add_topic();
    flows->set_topic_type(talvor::ozn::velkdb::KAFKA_TOPIC_FLOW);
    flows->set_topic_name("raw_flow");
    auto* kif = config.add_topic();
    kif->set_topic_type(talvor::ozn::velkdb::KAFKA_TOPIC_FLOW_METRICS);
    kif->set_topic_name("raw_kifstats");
    return config;
  }
};

TEST_F(FlowRoadTest, EngineFlowsAndInterfaceStatisticsReachTheBrokers) {
  ozn::testing::LogCapture capture(ozn::OZN_DEBUG);
  HostRoot host;
  fw::MockBrokers brokers("raw_flow", "raw_kifstats");
  ASSERT_FALSE(brokers.bootstrap().empty());

  // The aggregator's now hook captures this variable by reference, so assigning to it in the poll
  // loop moves the aggregator's time.
  uint64_t clock = 0;
  CDFWUPMService profiles;
  CDFWPaceManager manager;
  std::shared_ptr<fw::CDFWKafkaClient> client = std::make_shared<fw::CDFWKafkaClient>(host.Settings(manager));
  std::shared_ptr<fwflows::PaceFlowAggregator> aggregator;
  CDFWPaceManager::Makers makers;
  // Besides returning the aggregator, the maker stores it in the outer variable, because the test
  // adds records to it directly. The sink is looked up through the manager at each call, so it
  // need not exist when the links are built.
  makers.aggregator = [&] {
    fwflows::PaceAggregatorLinks links;
    links.sink = [&manager] { return manager.KafkaClient(); };
    links.exportIntervalChanged = [&manager](uint16_t minutes) { manager.SetExportInterval(minutes); };
    links.now = [&clock] { return clock; };
    aggregator = std::make_shared<fwflows::PaceFlowAggregator>(links);
    return aggregator;
  };
  makers.sink = [&] { return std::make_shared<fw::KafkaRecordSink>(client); };
  // Makers and tool path are set before Start, as the UUID and the aggregator the makers supply
  // are used right after it.
  manager.SetMakers(makers);
  manager.SetNodeUuidTool(host.Tool("ozncli"));
  ASSERT_TRUE(manager.Start(&profiles));
  ASSERT_EQ(manager.NodeUuid(), kNodeUuid);
  // The broker address reaches the client only through this profile, and the next check confirms
  // that applying it has enabled the client.
  ASSERT_TRUE(manager.ConfigProfile()->Apply(Config(brokers.bootstrap())));
  ASSERT_TRUE(client->Enabled());

  ASSERT_EQ(Load({RuleDesc{.id = 1001, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1},
                  RuleDesc{.id = 1002, .action = PF_PASS, .af = PF_AF_INET6, .keep_state = 1}}),
            0);
  // Three connections cover TCP and UDP, both address families and both directions. All addresses
  // are private, so they arrive unmasked and the full tuples can be compared at the end.
  Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.9"}, Tcp{.sport = 40001, .dport = 5201}), PF_OUT);
  Send(UdpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.7"}, 10000, 53, {1, 2, 3}), PF_OUT);
  Send(UdpFrame(Ip{.v6 = true, .src = "fd00::5", .dst = "fd00::1"}, 5000, 5001, {}), PF_IN);

  // One minute of 10 s polls: the last one runs the export cycle.
  const fwflows::FilterFlowSource filter{kVmUuid, 0, "vif-road", "a1b2c3d4-0001-0002-0003-00000000beef"};
  const KifFilter kifFilter{kVmUuid, 0, "vif-road"};
  uint32_t count = 0;
  for (uint64_t poll = 1; poll <= CDFWPaceManager::kPollsPerMinute; ++poll) {
    std::vector<uint8_t> records = Listing(&count);
    ASSERT_EQ(count, 3u);
    // The listing is walked in steps of the bare struct size, which holds only while no record
    // carries attributes.
    uint32_t latest = 0;
    for (uint32_t i = 0; i < count; ++i) {
      latest = std::max(latest, reinterpret_cast<const fwflows::KernelFlowRecord*>(records.data() +
                                                                                  i * fwflows::kKernelFlowRecordSize)
                                    ->startTime);
    }
    // The connections have lived an hour: long-lived ones, taken by the cycle.
    clock = latest + 3600 + 10 * poll;
    // Records and statistics are added between begin and end on every poll, so those of the last
    // poll are in place when the end call exports.
    ASSERT_TRUE(manager.BeginExportCycle());
    // Only the last poll of the minute opens an export cycle; the earlier ones just collect.
    EXPECT_EQ(manager.CycleActive(), poll == CDFWPaceManager::kPollsPerMinute);
    aggregator->aggregator().AddRecords(records.data(), records.size(), count, filter);
    const std::vector<uint8_t> stat = KifStat();
    manager.KifStats()->AddKifStats(&kifFilter, stat.data(), stat.size());
    ASSERT_TRUE(manager.EndExportCycle());
  }
  // Delivery is asynchronous, so the test waits for it. Two messages are expected: one holding all
  // three flows and one with the interface statistics.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return client->MessagesDelivered() == 2; }, fw::kBrokerWait))
      << capture.Text();
  // The export takes the flows out of both tables, though the connections themselves are still
  // open in the engine.
  aggregator->aggregator().WithExportState([](fwflows::FlowExportState& s) {
    EXPECT_TRUE(s.activeFlows.empty());
    EXPECT_TRUE(s.aggregatedFlows.empty());
    return 0;
  });

  std::vector<std::string> flows = fw::ReadTopic(brokers.bootstrap(), "raw_flow", "FlowRecordPaceMsg", true);
  ASSERT_FALSE(flows.empty());
  EXPECT_EQ(flows.front(), std::string("message ") + kNodeUuid + " 3");
  // The first line describes the message and stays in front. The tuples have no promised order, so
  // they are sorted as text, which puts source port 10000 before 40001 and the fd00 line last.
  std::sort(flows.begin() + 1, flows.end());
  EXPECT_EQ(std::vector<std::string>(flows.begin() + 1, flows.end()),
            (std::vector<std::string>{"tuple 10.0.0.1 10000 10.0.0.7 53 2", "tuple 10.0.0.1 40001 10.0.0.9 5201 1",
                                      "tuple fd00::5 5000 fd00::1 5001 2"}));

  // Statistics were added on each poll, yet one message leaves per cycle. Its session count
  // matches the three connections sent above.
  const auto stats = fw::ReadTopic(brokers.bootstrap(), "raw_kifstats", "KifStatsMsg");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].rfind(std::string("vm_uuid: \""), 0), 0u) << stats[0];
  EXPECT_NE(stats[0].find("sessions: 3"), std::string::npos) << stats[0];
  // The manager stops first because its sink sends through the client; both stop while the brokers
  // and the host root still exist.
  manager.Stop();
  client->Stop();
}

}  // namespace
}  // namespace lumo::testing
