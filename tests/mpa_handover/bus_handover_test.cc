// The hand-over seen from the bus, all real processes in one namespace:
// rabbitmq-server with pika as the managers, busagentd, nodeproxyd waiting
// for its hub file, the fake hub, and an outside health agent (a C program
// loading the health client library) streaming numbered reports. The
// managers' update with appliance proxies makes the agent write the hub
// file and stop; the proxy discovers, the client follows port 9004 and the
// rest of the stream reaches the hub as unified messages. Every report is
// counted: the bus carries an unbroken run, the hub the unbroken rest up
// to the last sent, none twice; only those sent while the agent had gone
// and the client had no hub yet are dropped, as the C call has no result. Root and rabbitmq-server, else skipped.
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "common/testing/amqp_broker.h"
#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/netns.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/manager_config_update.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/channel/health/health_client.h"
#include "proxy/tests/fake_hub.h"
#include "proxy/tests/proxy_test_support.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::Subprocess;
using ozn::testing::Eventually;
namespace proxytest = ozn::OznProxy::test;

constexpr const char* kHubUuid = "00000000-0000-0000-0000-0000000000b1";
constexpr const char* kReportInterval = "20";  // ms
constexpr uint64_t kBusRun = 25;
constexpr const char* kHealthApp = "ShaVerticalCheck";

// The numbers of the reports a consumer printed, in arrival order.
std::vector<uint64_t> BusReports(const std::string& out) {
  std::vector<uint64_t> numbers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("REPORT ", 0) != 0) continue;
    talvor::ozn::sha::ShaReportMsg report;
    if (report.ParseFromString(ozn::testing::FromHex(line.substr(7)))) numbers.push_back(report.oid().right());
  }
  return numbers;
}

// The bytes of report `number` as the consumer prints them.
std::string ReportHex(uint64_t number) {
  talvor::ozn::sha::ShaReportMsg report;
  report.mutable_oid()->set_right(number);
  return ozn::testing::ToHex(report.SerializeAsString());
}

// True when `numbers` runs from its first to its last by one.
bool Unbroken(const std::vector<uint64_t>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) return false;
  }
  return !numbers.empty();
}

class BusHandoverLab : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = ozn::testing::FindPython3With("pika");
    if (python_.empty() || !ozn::testing::AmqpBroker::Available()) {
      GTEST_SKIP() << "needs rabbitmq-server and python3-pika";
    }
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("mpab", &why);
    if (!ns_) GTEST_SKIP() << "needs network namespaces: " << why;
    bool started = false;
    ASSERT_TRUE(ns_->RunInside([&] { started = broker_.Start(); }, &why)) << why;
    ASSERT_TRUE(started) << broker_.error();
    hub_.Serve(&health_);
    hub_.Describe(*update_.add_applproxy_info(), true);
    update_.set_heartbeat_interval(30000);
    update_.set_configuration_hash("hash-1");
    update_.mutable_product_version()->set_major(3);
    update_.add_manager_accounts(broker_.user());
    managers_.Set(update_);
    ASSERT_TRUE(ns_->RunInside([&] { hub_.Start(); }, &why)) << why;
  }

  void TearDown() override {
    if (harness_ && harness_->running()) {
      harness_->Write("quit\n");
      EXPECT_TRUE(harness_->WaitForOutput("STOPPED", 30s)) << harness_->err();
    }
    if (proxy_) {
      proxy_->Kill(SIGTERM);
      EXPECT_TRUE(proxy_->Wait(30s));
    }
    hub_.Stop();
    std::string why;
    if (ns_) ns_->RunInside([&] { broker_.Stop(); }, &why);
  }

  std::vector<std::string> Peer(std::vector<std::string> args, const char* script = OZN_PIKA_PEER) {
    std::vector<std::string> argv = {python_, script, std::to_string(broker_.port()), broker_.user(),
                                     broker_.password()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_->Exec(argv);
  }
  void RunPeer(std::vector<std::string> args) { ozn::testing::OutputOrFail(Peer(std::move(args))); }

  // The agent of a transport node with the lab broker as its only broker,
  // its system files under the lab's root.
  void StartAgent() {
    root_.Write("etc/ozn_issue", "version: 3.0.0.0.0.1\nnode-type: ozn-qev\n");
    std::filesystem::create_directories(root_ / "etc/talvor/ozn");
    std::filesystem::create_directories(root_ / "etc/talvor/ozn-mpa");
    const std::string config = OznMpa::testing::WriteAgentConfig(root_, OznMpa::testing::LabAgentConfig(broker_));
    for (const char* exchange : {OznMpa::kDiscoveryResponseExchange, "mp_exchange"}) RunPeer({"exchange", exchange});
    Subprocess discovery(Peer({"consume", "mgr.discovery", OznMpa::kDiscoveryRequestExchange,
                               OznMpa::kDiscoveryRequestKey}));
    ASSERT_TRUE(discovery.WaitForOutput("READY", 30s)) << discovery.err();
    ozn::testing::ProcessOptions options;
    options.env = {{"OZN_MPA_ROOT", root_.path().string()}};
    options.merge_stderr = true;
    agent_ = std::make_unique<Subprocess>(ns_->Exec({OZN_BUSAGENTD, "-c", config}), options);
    ASSERT_TRUE(agent_->started()) << agent_->error();
    ASSERT_TRUE(discovery.WaitForOutput("MESSAGE", 30s)) << discovery.err();
    const std::string& out = discovery.out();
    std::istringstream json(out.substr(out.find("MESSAGE ") + 8));
    boost::property_tree::ptree request;
    boost::property_tree::read_json(json, request);
    // The health client's registration goes to its vertical's queue.
    talvor::ozn::messaging::DiscoveryResponseMsg answer = OznMpa::testing::LabDiscoveryAnswer(broker_);
    auto* vertical = answer.add_management_vertical_queue_map();
    vertical->set_vertical(kHealthApp);
    vertical->add_queues(std::string("mgr.") + kHealthApp);
    RunPeer({"send", OznMpa::kDiscoveryResponseExchange, request.get<std::string>("reply_to"), "-",
             OznMpa::kDiscoveryResponseTypeId, ozn::testing::ToHex(answer.SerializeAsString())});
  }

  // The outside health agent; its /etc holds the library's configuration.
  void StartHarness() {
    const std::string etc = dir_.file("harness-etc");
    std::filesystem::create_directories(etc + "/up/talvor/ozn");
    ozn::testing::WriteFile(etc + "/up/talvor/ozn/kelnop.xml", "<config><log><level>4</level></log></config>");
    std::filesystem::create_directories(etc + "/work");
    harness_ = std::make_unique<Subprocess>(ns_->Exec(
        {"unshare", "--mount", "sh", "-c",
         "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1\"/up,workdir=\"$1\"/work /etc && exec \"$2\" \"$3\"",
         "sh", etc, OZN_HEALTH_HARNESS, OZN_HEALTH_CLIENT_LIBRARY}));
    ASSERT_TRUE(harness_->WaitForOutput("READY", 30s)) << harness_->err();
  }

// Proxy, managers' consumer, agent and health agent up, the stream on.
  void StartRoad() {
    proxy_ = proxytest::StartGatewayProxy(*ns_, dir_, host_, root_.file("etc/talvor/ozn/appliance-info.xml"),
                                          OZN_NODEPROXYD);
    ASSERT_TRUE(proxy_->started()) << proxy_->error();
    ASSERT_TRUE(proxy_->WaitForOutput("MPA: Check for VOZ config in the config file.", 30s)) << proxy_->out();
    consumer_ = std::make_unique<Subprocess>(
        Peer({"client_exchange", ozn::sha::CommunicationHandler::kRoutingKey}, OZN_REPORT_CONSUMER));
    ASSERT_TRUE(consumer_->WaitForOutput("READY", 30s)) << consumer_->err();
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(StartHarness());
    harness_->Write(std::string("stream ") + kReportInterval + "\n");
  }
  bool BusCarries(std::chrono::seconds wait) { return consumer_->WaitForOutput("REPORT", wait); }

  std::string python_;
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::AmqpBroker broker_;
  ozn::testing::TempDir dir_{"mpa-bus-handover"};
  ozn::testing::TempDir root_{"mpa-bus-root"};
  ozn::net::testing::CertFactory certs_{dir_};
  ozn::net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  ozn::net::testing::TestCert hub_cert_ = certs_.Make("hub", nullptr, -60, 3600);
  talvor::ozn::messaging::ConfigurationMsg update_;
  proxytest::Managers managers_;
  proxytest::HealthReports health_;
  proxytest::FakeHub hub_{kHubUuid, hub_cert_, host_, managers_};
  std::unique_ptr<Subprocess> agent_;
  std::unique_ptr<Subprocess> proxy_;
  std::unique_ptr<Subprocess> harness_;
  std::unique_ptr<Subprocess> consumer_;
};

TEST_F(BusHandoverLab, ReportsMoveFromTheBusToTheHubNoneLost) {
  ASSERT_NO_FATAL_FAILURE(StartRoad());
  // A run of reports over the bus before the managers move the host.
  ASSERT_TRUE(BusCarries(60s)) << "no report over the bus";
  const std::vector<uint64_t> first = BusReports(consumer_->out());
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(consumer_->WaitForOutput("REPORT " + ReportHex(first.front() + kBusRun), 30s)) << consumer_->out();

  // The managers move the host to their appliance proxies.
  RunPeer({"send", "mp_exchange", OznMpa::kConfigurationUpdateTopic, broker_.user(),
           "com.talvor.ozn.messaging.ConfigurationMsg", ozn::testing::ToHex(update_.SerializeAsString()),
           OznMpa::kConfigurationUpdateType});
  ASSERT_TRUE(agent_->Wait(60s)) << "the agent did not stop after the hand-over";
  EXPECT_EQ(agent_->exit_code(), 0) << agent_->out();
  EXPECT_TRUE(std::filesystem::exists(root_ / "etc/talvor/ozn-mpa/.decom_state"));
  ASSERT_TRUE(proxy_->WaitForOutput("MPA connection fully established", 60s)) << proxy_->out();
  ASSERT_TRUE(Eventually([&] { return health_.reports().size() >= 20; }, 60s)) << "the stream did not reach the hub";

  harness_->Write("halt\n");
  ASSERT_TRUE(harness_->WaitForOutput("SENT ", 10s));
  const std::string& said = harness_->out();
  const uint64_t last = std::stoull(said.substr(said.find("SENT ") + 5));
  ASSERT_TRUE(Eventually([&] { return !health_.reports().empty() && health_.reports().back() == last; }, 30s));
  std::this_thread::sleep_for(300ms);
  consumer_->Kill(SIGTERM);
  consumer_->Wait(10s);

  // Before the switch the bus, after it the hub, each an unbroken run, the
  // hub's to the last sent, none twice, none both ways.
  const std::vector<uint64_t> bus = BusReports(consumer_->out());
  const std::vector<uint64_t> hub = health_.reports();
  ASSERT_FALSE(bus.empty());
  ASSERT_FALSE(hub.empty());
  EXPECT_TRUE(Unbroken(bus)) << ::testing::PrintToString(bus);
  EXPECT_GT(bus.size(), kBusRun);
  EXPECT_TRUE(Unbroken(hub)) << ::testing::PrintToString(hub);
  EXPECT_LT(bus.back(), hub.front()) << "a report went both ways";
  EXPECT_EQ(hub.back(), last);
  std::cout << "reports: " << bus.front() << ".." << bus.back() << " over the bus, " << hub.front() << ".."
            << hub.back() << " to the hub\n";
  EXPECT_EQ(health_.callers()[0], proxytest::kNode);
}

}  // namespace
