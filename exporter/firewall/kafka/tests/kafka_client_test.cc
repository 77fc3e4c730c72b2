// The client against the mock brokers in a process of their own; what the
// topics hold is read back with kcat and decoded with python3-protobuf. The
// host firewall's refresh command is a script in a host root of the test's.
#include "fwkafka/kafka_client.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mock_broker_peer.h"
#include "exporter/core/alarm_manager.h"
#include "talvor/ozn/pace/pace_flows.pb.h"
#include "talvor/ozn/pace/pace_kifstats.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace ozn::exporter::firewall {
namespace {

namespace fs = std::filesystem;
namespace v = talvor::ozn::velkdb;
using talvor::ozn::pace::FlowRecordMsg;
using talvor::ozn::pace::KifStatsMsg;
using testing::CountOf;
using testing::Eventually;

constexpr auto kWait = std::chrono::seconds(30);

// An empty broker list leaves the message without bootstrap servers. An empty topic name still
// adds its topic entry, which is how a test takes the statistics topic away from a running client.
v::PaceHostConfigMsg Config(const std::vector<std::string>& brokers, const std::string& flowTopic,
                            const std::string& kifTopic) {
  v::PaceHostConfigMsg config;
  config.set_enable_collection(true);
  for (const auto& b : brokers) config.add_bootstrap_server(b);
  auto* flows = config.add_topic();
  flows->set_topic_type(v::KAFKA_TOPIC_FLOW);
  flows->set_topic_name(flowTopic);
  auto* guest = config.add_topic();  // not a slot of the client's
  guest->set_topic_type(v::KAFKA_TOPIC_GUEST);
  guest->set_topic_name("fw-guest");
  auto* kif = config.add_topic();
  kif->set_topic_type(v::KAFKA_TOPIC_FLOW_METRICS);
  kif->set_topic_name(kifTopic);
  return config;
}

// Source port and vm id both follow the index, so a record that is lost or out of order shows in
// the read-back: Flows(2) holds ports 40000 and 40001 for vm-0 and vm-1.
std::shared_ptr<FlowRecords> Flows(uint32_t count) {
  auto flows = std::make_shared<FlowRecords>();
  for (uint32_t i = 0; i < count; ++i) {
    auto r = std::make_shared<FlowRecordMsg>();
    r->set_source_port(40000 + i);
    r->set_dest_port(5201);
    r->set_vm_uuid("vm-" + std::to_string(i));
    flows->push_back(r);
  }
  return flows;
}

// One message per name, in the given order; the session count of 3 is what the read-back lines
// expect.
std::shared_ptr<KifStatsList> KifStats(const std::vector<std::string>& vms) {
  auto stats = std::make_shared<KifStatsList>();
  for (const auto& vm : vms) {
    auto s = std::make_shared<KifStatsMsg>();
    s->set_vm_uuid(vm);
    s->set_sessions(3);
    stats->push_back(s);
  }
  return stats;
}

// A host root whose refresh command records its calls and fails while
// etc/refresh.fail exists; the client's directories beside it.
class KafkaClientTest : public ::testing::Test {
 protected:
  KafkaClientTest() : root_("fwkafka") {
    // The call is recorded before refresh.fail is looked at, so a refresh that fails still adds
    // its line to etc/calls.
    root_.Write("bin/qevcli",
                "#!/bin/sh\nroot=$(dirname \"$0\")/..\necho \"$*\" >> \"$root/etc/calls\"\n"
                "[ -f \"$root/etc/refresh.fail\" ] && exit 1\nexit 0\n");
    ::chmod(root_.file("bin/qevcli").c_str(), 0755);
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "firewall");
    fs::create_directories(root_ / "ozn");
    const char* saved = std::getenv("HXK_ROOT");
    // Copied here because the setenv that follows may invalidate the pointer getenv returned.
    if (saved != nullptr) saved_ = saved;
    ::setenv("HXK_ROOT", root_.path().c_str(), 1);
    settings_.rulesetDir = root_.file("firewall");
    // Given with a trailing slash, while the trust store in BrokerCertificate has none; both are
    // expected to give a certificate path with one slash before the file name.
    settings_.certificateDir = root_.file("ozn") + "/";
    settings_.hostCertificate = root_.file("ozn/host-cert.pem");
    settings_.hostKey = root_.file("ozn/host-privkey.pem");
    // The id that the flow messages must carry when they are read back.
    settings_.hostId = [] { return std::string("host-7"); };
  }
  ~KafkaClientTest() override {
    // A variable that was not set before is removed again rather than left empty.
    if (saved_) {
      ::setenv("HXK_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("HXK_ROOT");
    }
  }
  std::string Calls() const { return testing::ReadFileIfAny(root_ / "etc/calls"); }
  std::string RulesetPath() const { return root_.file("firewall/oznTelvaneRuleset.xml"); }
  std::string CertificatePath() const { return root_.file("ozn/kafka-broker-cert-dfwexporter.pem"); }

  testing::TempDir root_;
  std::optional<std::string> saved_;
  // A test changes these before it builds its client, as the debug contexts are below.
  KafkaClientSettings settings_;
};

// Takes one client through three configurations: brokers with both topics, the same brokers
// without a statistics topic, and no brokers. The log capture and the refresh calls add up over
// the whole test, so later counts include the earlier steps.
TEST_F(KafkaClientTest, FlowsAndStatisticsReachTheBrokers) {
  testing::LogCapture capture(OZN_DEBUG);
  MockBrokers brokers;
  // The bootstrap text stays empty when the broker process prints no line in time; nothing after
  // this could work then.
  ASSERT_FALSE(brokers.bootstrap().empty());
  CDFWKafkaClient client(settings_);
  ASSERT_TRUE(client.Configure(Config({brokers.bootstrap()}, "fw-flows", "fw-kif")));
  EXPECT_TRUE(client.Enabled());
  EXPECT_EQ(client.GetTopic(kFlowTopic).name, "fw-flows");
  EXPECT_EQ(client.GetTopic(kKifStatsTopic).name, "fw-kif");
  // Slots 0 and 1 are the ones in use. A slot beyond them reads as an empty topic, and making a
  // topic there is refused.
  EXPECT_EQ(client.GetTopic(2).name, "");
  EXPECT_FALSE(client.CreateTopic(2, "fw-other"));

  // The broker port is open in the host firewall; the plain connection is
  // said in the log, and the library's debug stays off.
  const uint32_t port = *BrokerPort(brokers.bootstrap());
  // The expected port comes from the bootstrap text, because the brokers print their address only
  // once they run.
  EXPECT_EQ(client.BrokerPortNumber(), port);
  EXPECT_EQ(testing::ReadFileIfAny(RulesetPath()), BrokerRuleset(port));
  EXPECT_EQ(Calls(), "network firewall refresh\n");
  EXPECT_TRUE(client.RulesetInstalled());
  EXPECT_NE(capture.Text().find("are not encrypted"), std::string::npos);
  const auto config = client.EffectiveConfig();
  EXPECT_EQ(config.at("metadata.broker.list"), brokers.bootstrap());
  // A missing key and an empty value both mean that no debug context is set.
  EXPECT_TRUE(config.count("debug") == 0 || config.at("debug").empty());

  client.EnqueueFlows(Flows(25));
  client.EnqueueKifStats(KifStats({"vm-a", "vm-b"}));
  // The flows were queued first, so once both statistics are sent the flow counters are expected
  // to be final and are read without a wait of their own.
  ASSERT_TRUE(Eventually([&] { return client.GetTopic(kKifStatsTopic).itemsSent == 2; }, kWait));
  EXPECT_EQ(client.GetTopic(kFlowTopic).itemsSent, 25u);
  // 25 records at ten a message make messages of 10, 10 and 5. The two statistics travel one a
  // message, which gives 3 + 2 = 5 in total.
  EXPECT_EQ(client.GetTopic(kFlowTopic).messagesSent, 3u);
  EXPECT_EQ(client.MessagesSent(), 5u);
  // Sent and delivered are counted apart, and delivery needs the brokers' answer. The topics are
  // read back only after this wait, or messages could still be under way.
  ASSERT_TRUE(Eventually([&] { return client.MessagesDelivered() == 5; }, kWait));

  // Ten records a message, in order, with the host's id.
  std::vector<std::string> expected;
  // A message line comes before its records, at i = 0, 10 and 20; the last one announces the 5
  // records that remain.
  for (uint32_t i = 0; i < 25; ++i) {
    if (i % 10 == 0) expected.push_back(i < 20 ? "message host-7 10" : "message host-7 5");
    expected.push_back("record " + std::to_string(40000 + i) + " 5201 vm-" + std::to_string(i));
  }
  EXPECT_EQ(ReadTopic(brokers.bootstrap(), "fw-flows", "FlowRecordPaceMsg"), expected);
  const auto stats = ReadTopic(brokers.bootstrap(), "fw-kif", "KifStatsMsg");
  // Stops the test here if the count is wrong, since the next lines index the vector.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0], "vm_uuid: \"vm-a\" sessions: 3");
  EXPECT_EQ(stats[1], "vm_uuid: \"vm-b\" sessions: 3");

  // The same brokers keep the producer; the topics are made again.
  ASSERT_TRUE(client.Configure(Config({brokers.bootstrap()}, "fw-flows", "")));
  // The log so far includes the first configuration, so a count of one shows that the line belongs
  // to this second call alone.
  EXPECT_EQ(CountOf(capture.Text(), "ozntelvane:No change in broker info."), 1u);
  // The item counter goes with the topic and starts over when the topic is made again; the
  // delivered count below stays at 5 with the producer that was kept.
  EXPECT_EQ(client.GetTopic(kFlowTopic).itemsSent, 0u);
  EXPECT_EQ(client.GetTopic(kKifStatsTopic).name, "");
  EXPECT_EQ(client.MessagesDelivered(), 5u);
  // The empty name left slot 1 without a topic, so this list has nowhere to go and must be
  // reported in the log.
  client.EnqueueKifStats(KifStats({"vm-c"}));
  EXPECT_TRUE(capture.WaitFor("ozntelvane:Topic object (type 1) does not exist. Data (size="));

  // No brokers: export stops and the port is closed again.
  ASSERT_TRUE(client.Configure(Config({}, "fw-flows", "fw-kif")));
  EXPECT_NE(capture.Text().find("ozntelvane:Empty new broker. Export stopped."), std::string::npos);
  EXPECT_FALSE(client.HasProducer());
  EXPECT_EQ(client.GetTopic(kFlowTopic).name, "");
  EXPECT_FALSE(fs::exists(RulesetPath()));
  EXPECT_FALSE(client.RulesetInstalled());
  // One refresh was recorded after the first configuration, and the two later ones add just one
  // more: unchanged brokers do not reload the host firewall.
  EXPECT_EQ(Calls(), "network firewall refresh\nnetwork firewall refresh\n");
}

// A refresh that fails does not fail the configuration: Configure returns true and the producer
// exists, while the ruleset counts as not installed. No broker has to listen on these ports, since
// the library connects in the background.
TEST_F(KafkaClientTest, FailedRefreshLeavesThePortClosed) {
  testing::LogCapture capture(OZN_DEBUG);
  // The script tests only that the file exists; its content does not matter.
  testing::WriteFile(root_ / "etc/refresh.fail", "");
  settings_.debugContexts = "broker";
  CDFWKafkaClient client(settings_);
  ASSERT_TRUE(client.Configure(Config({"127.0.0.1:9092"}, "fw-flows", "fw-kif")));
  EXPECT_TRUE(client.HasProducer());
  EXPECT_FALSE(client.RulesetInstalled());
  EXPECT_NE(capture.Text().find("Error while enabling firewall rules for telvane broker ports: 9092"),
            std::string::npos);
  EXPECT_EQ(client.EffectiveConfig().at("debug"), "broker");

  // The next broker change tries again.
  fs::remove(root_ / "etc/refresh.fail");
  // The first broker, and with it the port 9092, stays the same. The longer list alone counts as a
  // change and brings the new attempt.
  const auto changed = Config({"127.0.0.1:9092", "127.0.0.1:9093"}, "fw-flows", "fw-kif");
  // Goes through the free function, which takes the client and the configuration by pointer,
  // instead of calling the method directly.
  ASSERT_TRUE(ConfigureKafkaClient(&client, &changed));
  EXPECT_TRUE(client.RulesetInstalled());
  // The first line is the failed call and the second the one that worked, so the failure itself
  // did not set off another refresh.
  EXPECT_EQ(Calls(), "network firewall refresh\nnetwork firewall refresh\n");
  // Stopping must undo what the last configuration installed: the flag and the ruleset file both
  // go.
  client.Stop();
  EXPECT_FALSE(client.RulesetInstalled());
  EXPECT_FALSE(fs::exists(RulesetPath()));
}

// A configuration with a certificate gets a TLS producer or none at all.
TEST_F(KafkaClientTest, BrokerCertificate) {
  testing::LogCapture capture(OZN_DEBUG);
  CDFWKafkaClient client(settings_);
  auto config = Config({"127.0.0.1:9092"}, "fw-flows", "fw-kif");

  // No host certificate: the library refuses the producer.
  config.set_broker_certificate("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  // The host certificate and key named in the settings do not exist yet; they are made further
  // down in this test.
  EXPECT_FALSE(client.Configure(config));
  EXPECT_FALSE(client.HasProducer());
  // A refused producer must not leave topics behind, though the configuration named them.
  EXPECT_EQ(client.GetTopic(kFlowTopic).name, "");
  EXPECT_NE(capture.Text().find("ozntelvane:Failed to create kafka producer, error: "), std::string::npos);

  // A directory that is not there.
  config.set_trust_store(root_.file("missing"));
  // The trust store replaces the certificate directory of the settings. The file cannot be written
  // there, and the client must then go without a producer rather than fall back to a plain
  // connection.
  EXPECT_FALSE(client.Configure(config));
  EXPECT_FALSE(client.HasProducer());
  EXPECT_NE(capture.Text().find("ozntelvane:Unable to open file for certificate: " + root_.file("missing") +
                                "/kafka-broker-cert-dfwexporter.pem"),
            std::string::npos);

  // A real certificate and key for the host; the brokers' is the same one.
  ASSERT_TRUE(testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=fwkafka", "-keyout", settings_.hostKey, "-out", settings_.hostCertificate})
                  .ok());
  const std::string certificate = testing::ReadFile(settings_.hostCertificate);
  // Without a trust store the certificate goes to the directory of the settings again, which is
  // where CertificatePath() looks.
  config.clear_trust_store();
  // The self-signed certificate plays both parts: the host presents it, and its written copy is
  // the authority that the brokers are checked against.
  config.set_broker_certificate(certificate);
  ASSERT_TRUE(client.Configure(config));
  EXPECT_TRUE(client.HasProducer());
  EXPECT_EQ(testing::ReadFile(CertificatePath()), certificate);
  const auto effective = client.EffectiveConfig();
  EXPECT_EQ(effective.at("ssl.ca.location"), CertificatePath());
  EXPECT_EQ(effective.at("ssl.key.location"), settings_.hostKey);
  // Looks for a part of the value, and prints the whole of it on failure.
  EXPECT_NE(effective.at("security.protocol").find("ssl"), std::string::npos) << effective.at("security.protocol");
  client.Stop();
  // The written certificate belongs to the running export, so Stop takes it away and logs the
  // result of the removal.
  EXPECT_FALSE(fs::exists(CertificatePath()));
  EXPECT_NE(capture.Text().find("ozntelvane:Attempt to remove broker certificate: " + CertificatePath() + ", rc(0)."),
            std::string::npos);
}

// Follows the disconnected alarm through a timeout that raises it, a refused message that leaves
// it as it is, and a delivery that clears it.
TEST_F(KafkaClientTest, DeliveryReportsRaiseAndClearTheAlarm) {
  testing::LogCapture capture(OZN_DEBUG);
  // The feature is looked up right after the client is built and before any configuration, so the
  // manager has to exist first.
  AlarmManager::CreateInstance();
  MockBrokers brokers;
  ASSERT_FALSE(brokers.bootstrap().empty());
  CDFWKafkaClient client(settings_);
  auto feature = AlarmManager::GetInstance()->GetFeature(kTelvaneFeatureId);
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(feature->Instances().count(kDisconnectedAlarm), 1u);
  // The callback takes an array and its length; here it gets one element that disables the event
  // type.
  EventTypeCfgSampleChg disable{kDisconnectedEventType, true, 5};
  EXPECT_EQ(CDFWKafkaClient::telvaneCfgCb(&disable, 1), 0);
  EXPECT_TRUE(feature->EventTypes().at(kDisconnectedEventType).isDisabled);
  // Puts the event type back to enabled before the alarm itself is tested.
  EventTypeCfgSampleChg enable{kDisconnectedEventType, false, 0};
  CDFWKafkaClient::telvaneCfgCb(&enable, 1);

  const std::string raised = "Alarm: UpdateStatus(7, tn_flow_exporter_disconnected, , raise=1)";
  const std::string cleared = "Alarm: UpdateStatus(7, tn_flow_exporter_disconnected, , raise=0)";
  // Reported by hand: no producer has been configured yet, so no real message can time out here.
  client.ReportDelivery(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, 100, 0);
  EXPECT_EQ(CountOf(capture.Text(), "ozntelvane:Kafka message delivery failed, error: Local: Message timed out"), 1u);
  EXPECT_EQ(CountOf(capture.Text(), raised), 1u);

  // A refused message is only logged; the next delivered one clears.
  ASSERT_TRUE(client.Configure(Config({brokers.bootstrap()}, "fw-flows", "fw-kif")));
  // The next produce request, and just that one, fails with code 10, which the library words as a
  // message that is too large.
  ASSERT_TRUE(brokers.Command("produce-errors 1 10"));
  client.EnqueueFlows(Flows(1));
  // The second flow must wait for this line. Queued earlier, it could share the request that
  // fails, and no delivery would follow.
  ASSERT_TRUE(capture.WaitFor("ozntelvane:Kafka message delivery failed, error: Broker: Message size too large"));
  // Still the one raise from the timeout: the refused message added none.
  EXPECT_EQ(CountOf(capture.Text(), raised), 1u);
  EXPECT_EQ(client.MessagesDelivered(), 0u);
  client.EnqueueFlows(Flows(1));
  ASSERT_TRUE(Eventually([&] { return client.MessagesDelivered() == 1; }, kWait));
  // Waited for separately, because the delivered count may be visible before the alarm line is
  // written.
  EXPECT_TRUE(capture.WaitFor(cleared));
  EXPECT_EQ(CountOf(capture.Text(), "TelvaneAlarm: set alarm kafka"), 1u);
}

}  // namespace
}  // namespace ozn::exporter::firewall
