// The firewall commands over the exporter's real command socket: replies
// parsed back and compared member by member (sorted), refused arguments
// answered with errors, state left alone by refused commands.
#include "exporter/firewall/cli_server.h"
#include "exporter/firewall/tests/cli_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "exporter/core/alarm_manager.h"
#include "exporter/core/common_cli_server.h"
#include "exporter/firewall/cli_args.h"
#include "exporter/firewall/fw_parts.h"
#include "exporter/firewall/fw_threads.h"
#include "fwkafka/kafka_client.h"

namespace ozn::exporter::firewall {
namespace {

// Hands out whatever the test put in its fields. The absolute flag picks totals over published, so
// different contents in the two maps show which one a command asked for.
struct FakeCollector : FilterCollector {
  bool ConfigFlow() override { return true; }
  bool CollectFlows() override { return true; }
  bool UpdateKifStats() override { return true; }
  bool GetRuleStats(DFWRuleStatsMap& out, bool absolute) override {
    out = absolute ? totals : published;
    return true;
  }
  void GetFilterNames(std::vector<std::string>& out) override { out = filters; }
  void GetVifIds(std::vector<std::string>& out) override { out = vifs; }
  DFWRuleStatsMap published, totals;
  std::vector<std::string> filters, vifs;
};

// Keeps its state in plain fields. Mask, SetMask and Settings work on the same settings object, so
// a test can set a value before a command and read the effect after it.
struct FakeAggregator : FlowAggregatorView {
  AggregatorSettings Settings() override { return settings; }
  // Id 7 alone has a name; the empty text for other ids is what the configuration reply turns into
  // UNKNOWN.
  std::string AppName(uint32_t id) override { return id == 7 ? "HTTP" : ""; }
  uint32_t Mask() override { return settings.mask; }
  void SetMask(uint32_t mask) override { settings.mask = mask; }
  void SetL7AttributeExport(uint8_t v) override { settings.l7AttributeExport = v; }
  void SetL7CopyMode(uint8_t v) override { settings.l7CopyMode = v; }
  bool SetDump(bool now, bool asJson, const std::string& path) override {
    // Opening the file for real makes a path in an absent directory fail, since ofstream creates
    // no directories. The fields change after a successful open, so a failed call leaves the
    // earlier dump setting in place.
    std::ofstream file(path, std::ios::trunc);
    if (!file) return false;
    dumpPath = path;
    dumpNow = now;
    return true;
  }
  void ClearDump() override { dumpPath.clear(); }
  std::vector<FlowToJson> CopyFlows(FlowKind kind) override { return kind == FlowKind::kActive ? active : aggregated; }

  AggregatorSettings settings;
  std::vector<FlowToJson> aggregated, active;
  std::string dumpPath;
  bool dumpNow = false;
};

struct FakeKif : KifStatsView {
  bool SetDump(bool, bool, const std::string& path) override { return !path.empty(); }
  bool ClearDump() override { return true; }
};

// Records each call as one text, for example "on:broker:9093", so that a single vector comparison
// checks the number, order and arguments of the calls.
struct FakeProfile : PaceProfileView {
  bool SetDefaultConfig(bool enable, const std::string& broker) override {
    calls.push_back((enable ? "on:" : "off:") + broker);
    return true;
  }
  std::vector<std::string> calls;
};

// Ties the fakes together behind the interface the commands use. The accessors return the same
// shared objects the test reaches through the fields, and kafka stays null until SetUp fills it.
struct FakeAnalytics : FlowAnalytics {
  bool BeginPoll() override { return true; }
  bool EndPoll() override { return true; }
  bool Stop() override {
    ++stops;
    return true;
  }
  std::shared_ptr<FlowAggregatorView> Aggregator() override { return aggregator; }
  std::shared_ptr<KifStatsView> KifStats() override { return kif; }
  std::shared_ptr<PaceProfileView> Profile() override { return profile; }
  std::shared_ptr<CDFWKafkaClient> Kafka() override { return kafka; }

  std::shared_ptr<FakeAggregator> aggregator = std::make_shared<FakeAggregator>();
  std::shared_ptr<FakeKif> kif = std::make_shared<FakeKif>();
  std::shared_ptr<FakeProfile> profile = std::make_shared<FakeProfile>();
  std::shared_ptr<CDFWKafkaClient> kafka;
  // Atomic because the test thread polls it while Stop may run on another thread.
  std::atomic<int> stops{0};
};

// The text with its members sorted, for comparing replies.
std::string Canonical(const std::string& text) {
  json* value = json_from_string(text.c_str());
  if (value == nullptr) return "unparsable: " + text;
  // Sorting touches the members of objects; the order of array elements stays and still counts in
  // a comparison. The returned text is allocated for the caller, so it is copied and then freed.
  char* sorted = json_to_string(value, JSSF_SORT);
  std::string out = sorted;
  std::free(sorted);
  json_destroy(value);
  return out;
}

using clitest::Answer;

// One command socket serves the whole suite, while each test gets new fakes from SetUp. Ask blocks
// until the reply is in, so a test can change the fakes between two commands.
class FirewallCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("fwframe-cli");
    socket_ = dir_->file("common-exporter-cli");
    // ServeCommands tries up to 300 times with 50 ms between tries, so a server that does not come
    // up fails the suite after roughly 15 s instead of hanging it.
    ASSERT_TRUE(clitest::ServeCommands(socket_)) << "the command socket did not come up";
  }

  void SetUp() override {
    collector_ = std::make_shared<FakeCollector>();
    analytics_ = std::make_shared<FakeAnalytics>();
    // The Kafka client is the real class, not a fake. Its directories are placed under the
    // temporary one to keep the tests away from the host's own files.
    KafkaClientSettings settings;
    settings.rulesetDir = dir_->file("rules");
    settings.certificateDir = dir_->file("certs");
    analytics_->kafka = std::make_shared<CDFWKafkaClient>(settings);
    FirewallParts parts;
    parts.collector = collector_;
    parts.analytics = analytics_;
    SetFirewallParts(parts);
  }
  // The server outlives the single test, so the parts are replaced by empty ones and no later
  // command can reach this test's fakes.
  void TearDown() override { SetFirewallParts({}); }

  static Answer Ask(const std::vector<std::string>& words) { return clitest::Ask(socket_, words); }

  // Asks and compares the reply with the expected object.
  static void Expect(const std::vector<std::string>& words, const std::string& expected) {
    const Answer answer = Ask(words);
    // A failed ASSERT leaves this helper and not the test that called it, which goes on with its
    // next command.
    ASSERT_TRUE(answer.ok) << answer.text;
    // The transport ends every reply with a line break; the object has none.
    EXPECT_EQ(answer.text.find('\n'), answer.text.size() - 1) << "compact: " << answer.text;
    EXPECT_EQ(Canonical(answer.text), Canonical(expected)) << words[0];
  }

  // Static because SetUpTestSuite has no fixture object to store them in, and every test needs the
  // same socket path.
  static testing::TempDir* dir_;
  static std::string socket_;
  std::shared_ptr<FakeCollector> collector_;
  std::shared_ptr<FakeAnalytics> analytics_;
};

testing::TempDir* FirewallCli::dir_ = nullptr;
std::string FirewallCli::socket_;

TEST_F(FirewallCli, RuleStatisticsAndFilters) {
  // The four numbers are packets, bytes, sessions and hits. Rule 1 is left out of the reply in
  // spite of its counts, and rule 5 because its counts are all zero, which leaves 1005.
  collector_->published = {{1, {9, 9, 9, 9}}, {5, {0, 0, 0, 0}}, {1005, {10, 2000, 3, 7}}};
  collector_->totals = {{1, {9, 9, 9, 9}}, {5, {0, 0, 0, 0}}};
  collector_->vifs = {"vif-a", "vif-b"};
  const std::string rule = R"({"ruleId":1005,"stats":{"packetCount":10,"byteCount":2000,"sessionCount":3,"hitCount":7}})";
  testing::LogCapture capture(OZN_INFO);
  Expect({"get/rulestats"}, R"({"statistics":[)" + rule + "]}");
  // An argument other than "total" does not refuse the command: the published numbers come back as
  // without it, and the word appears in the log checked below.
  Expect({"get/rulestats", "foo"}, R"({"statistics":[)" + rule + "]}");
  // Only the default rule and idle rules: nothing to show.
  Expect({"get/rulestats", "total"}, R"({"statistics":["not available"]})");
  Expect({"get/filters"}, R"({"filters":["none"],"vifs":["vif-a","vif-b"]})");
  const std::string text = capture.Stop();
  EXPECT_NE(text.find("CliServer: getting stats for: foo"), std::string::npos) << text;
  // The first two requests showed one rule each; the "total" request showed none and so does not
  // add to this count.
  EXPECT_EQ(testing::CountOf(text, "CliServer: Processed stats for 1 rules"), 2u) << text;
}

TEST_F(FirewallCli, LogLevels) {
  testing::ScopedLoggerLevel keep(OZN_INFO);
  // Level names are case sensitive, and a refused one is answered with an ordinary reply that says
  // failed while the level stays as it was.
  Expect({"set/loglevel", "DEBUG"}, R"({"Set log level":"failed"})");
  EXPECT_EQ(Logger::logLevel.load(), OZN_INFO);
  Expect({"set/loglevel", "verbose"}, R"({"Set log level":"successful"})");
  EXPECT_EQ(Logger::logLevel.load(), OZN_DEBUG);
  Expect({"get/loglevel"}, R"({"Logging level":"verbose"})");
  // Writes a level past the named ones directly, which the command could not do; the reply then
  // carries an empty name and not an error.
  Logger::logLevel = 7;
  Expect({"get/loglevel"}, R"({"Logging level":""})");
  Logger::logLevel = OZN_INFO;
}

TEST_F(FirewallCli, AggregationMasks) {
  struct Case {
    const char* argument;
    const char* result;
    uint32_t mask;  // afterwards
  };
  analytics_->aggregator->settings.mask = 0x80000100;
  // The cases run in order on one aggregator, so each failure must keep the mask left by the case
  // before it. "si,sp" gives 0x80001100 and the two refused lists leave that alone. "sid" then
  // replaces the mask instead of adding to it, which gives 0x80020000 without the si and sp bits.
  const Case cases[] = {
      {"si,sp", "successful", 0x80001100},
      {"si,,sp", "failed", 0x80001100},
      {"si,rt", "failed", 0x80001100},
      {"sid", "successful", 0x80020000},
      {"default", "successful", kDefaultMask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    Expect({"set/telvanemasks", c.argument},
           std::string(R"({"telvane aggregation mask config":")") + c.result + "\"}");
    EXPECT_EQ(analytics_->aggregator->settings.mask, c.mask);
  }
  // Reads back the mask set by the last case. Its seven bits below bit 31, 0x2EB00, come back as
  // seven names, and bit 31 itself has none.
  Expect({"get/telvanemasks"}, R"({"telvaneMasks":["si","di","p","dp","d","r","sid"]})");
}

TEST_F(FirewallCli, ConfigurationAndItsSettings) {
  // A reference into the fake, so assignments made after the first reply show up in the next one.
  AggregatorSettings& s = analytics_->aggregator->settings;
  s.enabled = true;
  s.maxAggregatedFlows = 50000;
  s.exportInterval = 5;
  s.mask = 0x80000300;
  Expect({"get/telvanecfg"},
         R"({"telvaneCfg":[{"telvaneBroker":"","telvaneCert":"","telvaneStore":"","telvaneEnabledFlag":true,)"
         R"("collectActiveFlag":false,"maxAggregatedFlows":50000,"maxActiveFlows":0,"exportInterval":5,)"
         R"("longLivedInterval":0,"l7AttributeExport":0,"l7CopyMode":0,"aggregationBitMask":["si","di"],)"
         R"("v4Cidr":["None"],"v4Ip":["None"],"v6Cidr":["None"],"v6Ip":["None"],"appIdPortMap":["None"]}]})");
  s.v4Ip = {"10.0.0.1"};
  // Protocol keys 2 and 3 are shown as tcp and udp, while 9 has no name and is shown as its
  // number. The fake names application 7 HTTP and returns an empty text for 8, hence UNKNOWN.
  s.appIdPortMap = {{7, {{2, {80, 8080}}, {9, {1}}}}, {8, {{3, {53}}}}};
  const Answer answer = Ask({"get/telvanecfg"});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_NE(answer.text.find(R"("v4Ip":["10.0.0.1"])"), std::string::npos) << answer.text;
  EXPECT_NE(Canonical(answer.text).find(R"("appIdPortMap":[{"HTTP":{"9":[1],"tcp":[80,8080]}},{"UNKNOWN":{"udp":[53]}}])"),
            std::string::npos)
      << answer.text;

  struct Case {
    std::vector<std::string> words;
    const char* result;
  };
  // "l7" needs a value it knows: leaving it out and passing "yes" both fail. "default" takes a
  // broker and "clear" works without one.
  const Case cases[] = {
      {{"set/telvanecfg", "l7"}, "failed"},
      {{"set/telvanecfg", "l7", "yes"}, "failed"},
      {{"set/telvanecfg", "l7", "on"}, "successful"},
      {{"set/telvanecfg", "copy", "on"}, "successful"},
      {{"set/telvanecfg", "bogus"}, "failed"},
      {{"set/telvanecfg", "default", "broker:9093"}, "successful"},
      {{"set/telvanecfg", "clear"}, "successful"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    Expect(c.words, std::string(R"({"telvane configuration":")") + c.result + "\"}");
  }
  EXPECT_EQ(s.l7AttributeExport, 1);
  EXPECT_EQ(s.l7CopyMode, 1);
  // Exactly two calls reached the profile, so neither the refused words nor the l7 and copy
  // switches touch it. Nothing follows "off:" because "clear" passes an empty broker.
  EXPECT_EQ(analytics_->profile->calls, (std::vector<std::string>{"on:broker:9093", "off:"}));
}

TEST_F(FirewallCli, DumpSettings) {
  const std::string path = dir_->file("flows.json");
  struct Case {
    std::vector<std::string> words;
    const char* result;
  };
  // The first three cases each break one thing: the format, the time word, and a path whose
  // directory is absent. A wrong format fails even with "clear", which would not need one.
  const Case cases[] = {
      {{"set/telvanedump", "clear", "xml", path}, "failed"},
      {{"set/telvanedump", "later", "json", path}, "failed"},
      {{"set/telvanedump", "now", "json", dir_->file("absent/dir/flows.json")}, "failed"},
      {{"set/telvanedump", "export", "pb", path}, "successful"},
      {{"set/telvanedump", "clear", "json", path}, "successful"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words[2]);
    Expect(c.words, std::string(R"({"Set telvane dump flows":")") + c.result + "\"}");
  }
  // "export" had stored the path, so an empty one here shows that "clear" reached the aggregator.
  EXPECT_TRUE(analytics_->aggregator->dumpPath.empty());
  // Three arguments or none at all.
  EXPECT_FALSE(Ask({"set/telvanedump", "now", "json"}).ok);
}

// Builds a converter that writes one "id" member. The id is captured by value because the
// converter is called long after this function has returned.
FlowToJson Flow(int id) {
  return [id](json* object) {
    json_object_put(object, "id", json_integer_create(id));
    return true;
  };
}

TEST_F(FirewallCli, Flows) {
  auto& aggregator = *analytics_->aggregator;
  // Entry 1 is a default-constructed converter with nothing to call, which must be skipped.
  for (int i = 0; i < 8; ++i) aggregator.aggregated.push_back(i == 1 ? FlowToJson() : Flow(i));
  // A converter that returns false has its object left out of the reply.
  aggregator.aggregated.push_back([](json*) { return false; });
  aggregator.active = {Flow(100), Flow(101)};
  // The count limits the entries looked at, not the ones shown: of entries 0 to 4, number 1 is
  // empty, so four come back and 5 is not fetched to fill the gap.
  Expect({"get/telvaneflows", "aggregated", "5"}, R"({"telvaneFlows":[{"id":0},{"id":2},{"id":3},{"id":4}]})");
  // A count of 0 means no limit, not an empty reply.
  Expect({"get/telvaneflows", "active", "0"}, R"({"telvaneFlows":[{"id":100},{"id":101}]})");
  // Without arguments the aggregated flows are returned; of the nine entries, the empty one and
  // the one returning false are missing.
  Expect({"get/telvaneflows"},
         R"({"telvaneFlows":[{"id":0},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"id":7}]})");
  testing::LogCapture capture(OZN_INFO);
  Expect({"get/telvaneflows", "bogus"}, R"({"telvaneFlows":["none"]})");
  const std::string text = capture.Stop();
  EXPECT_NE(text.find("CliServer: Unknown get flows option: bogus."), std::string::npos) << text;
  EXPECT_NE(text.find("CliServer: flows size: 0"), std::string::npos) << text;
  aggregator.active.clear();
  Expect({"get/telvaneflows", "active"}, R"({"telvaneFlows":["none"]})");
  // 4294967296 is one above the largest 32-bit value. Bad counts are errors, whereas an unknown
  // kind of flow gets a normal reply with "none".
  for (const char* count : {"-1", "12x", "4294967296", ""}) {
    const Answer answer = Ask({"get/telvaneflows", "active", count});
    EXPECT_FALSE(answer.ok) << count;
    EXPECT_NE(answer.text.find("invalid count"), std::string::npos) << answer.text;
  }
}

TEST_F(FirewallCli, ProducerStatistics) {
  // Nothing has been sent through the client made in SetUp, so its two topic entries come back
  // with empty names and zero counters.
  Expect({"get/telvanestats"},
         R"({"telvaneEnabledFlag":false,"telvaneBroker":"","telvaneStats":[)"
         R"({"topic":"","items_sent":0,"msgs_sent":0,"bytes_sent":0},)"
         R"({"topic":"","items_sent":0,"msgs_sent":0,"bytes_sent":0}]})");
  Expect({"get/telvanestats", "ack"},
         R"({"telvaneEnabledFlag":false,"telvaneBroker":"","telvaneStats":[{"total_sent":0,"total_acked":0}]})");
  // The word has to match exactly: "acked" selects no statistics and yields "none" without an
  // error.
  Expect({"get/telvanestats", "acked"}, R"({"telvaneEnabledFlag":false,"telvaneBroker":"","telvaneStats":["none"]})");
  Expect({"get/telvanekafkacfg"}, R"({"telvaneKafkaCfg":[]})");
}

TEST_F(FirewallCli, WithoutTheFlowAnalyticsObjects) {
  // Takes away what SetUp installed. The replies must keep their usual outer member: queries say
  // "none", "not available" or an empty list, and changes say "failed".
  SetFirewallParts({});
  Expect({"get/telvanecfg"}, R"({"telvaneCfg":["none"]})");
  Expect({"get/telvanemasks"}, R"({"telvaneMasks":["none"]})");
  Expect({"set/telvanemasks", "si"}, R"({"telvane aggregation mask config":"failed"})");
  Expect({"set/telvanecfg", "default"}, R"({"telvane configuration":"failed"})");
  Expect({"set/telvanedump", "now", "json", "/tmp/x"}, R"({"Set telvane dump flows":"failed"})");
  Expect({"get/telvaneflows"}, R"({"telvaneFlows":["none"]})");
  Expect({"get/telvanestats"}, R"({"telvaneEnabledFlag":false,"telvaneBroker":"","telvaneStats":["none"]})");
  Expect({"get/telvanekafkacfg"}, R"({"telvaneKafkaCfg":[]})");
  Expect({"get/rulestats"}, R"({"statistics":["not available"]})");
}

TEST_F(FirewallCli, QueriesOfOtherComponents) {
  Expect({"get/profiles"}, R"({"ipfix config profile":["none"]})");
  // Changes a copy and installs it again, which keeps the collector and analytics from SetUp in
  // place.
  FirewallParts parts = GetFirewallParts();
  std::vector<std::string> seen;
  // Atomic because it is raised on the server's thread and read on this one.
  std::atomic<int> dumps{0};
  parts.queries["get/container"] = [&seen](const std::vector<std::string>& args) {
    seen = args;
    json* list = json_array_create_empty();
    json_array_add(list, json_string_create("c1"));
    return list;
  };
  // An empty list from a query is shown as "none", the same as for a query nobody registered.
  parts.queries["get/lss"] = [](const std::vector<std::string>&) { return json_array_create_empty(); };
  // The counter is a local captured by reference, so the test has to wait for the call before it
  // returns.
  parts.afterIpfixStats = [&dumps] { ++dumps; };
  SetFirewallParts(parts);
  Expect({"get/container", "a-uuid"}, R"({"containers":["c1"]})");
  EXPECT_EQ(seen, std::vector<std::string>{"a-uuid"});
  Expect({"get/lss"}, R"({"lsInfo":["none"]})");
  Expect({"get/ipfixstats"}, R"({"collector config":["none"]})");
  // The dump follows the reply on the server's thread.
  EXPECT_TRUE(testing::Eventually([&] { return dumps == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(dumps, 1);
  EXPECT_FALSE(Ask({"get/lss", "extra"}).ok) << "argument counts are the library's to refuse";
}

TEST_F(FirewallCli, AlarmsAndStop) {
  // The manager belongs to the whole process and may exist already, so it is created here just
  // when it is absent.
  if (AlarmManager::GetInstance() == nullptr) AlarmManager::CreateInstance();
  // Feature 41 has one event type, 3, enabled with a threshold of 80; the map key repeats the id
  // held in the entry.
  FeatureConfig config{41, nullptr, {{3, {3, false, 80}}}};
  auto feature = AlarmManager::GetInstance()->RegisterFeature(config);
  feature->RegisterInstance(3, "dfw-cpu");
  const Answer all = Ask({"get/allalarmcfg"});
  ASSERT_TRUE(all.ok) << all.text;
  // Searches for this feature's object instead of comparing the whole reply, so other features
  // registered in the same process do no harm.
  EXPECT_NE(Canonical(all.text).find(R"({"configMap":[{"eventTypeId":3,"isDisabled":false,"threshold":80}],)"
                                     R"("featureId":41,"instanceCount":1,"instances":[{"eventTypeId":3,)"
                                     R"("instanceId":)" +
                                     std::to_string(AlarmManager::MakeInstanceId(41, 3, 0)) +
                                     R"(,"instanceName":"dfw-cpu","isRaised":false}]})"),
            std::string::npos)
      << all.text;
  // Unregistered feature; a feature whose source is not running.
  Expect({"set/alarm", "42", "3", "dfw-cpu", "85"}, R"({"status":"failed"})");
  Expect({"set/alarm", "41", "3", "dfw-cpu", "85"}, R"({"status":"failed"})");
  // Arguments that do not read as numbers in range are errors naming them invalid, while the
  // well-formed requests above get a reply with status "failed".
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"set/alarm", "x41", "3", "i", "1"}, {"set/alarm", "41", "70000", "i", "1"}, {"set/alarm", "41", "3", "i", "-5"}}) {
    const Answer answer = Ask(words);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("invalid"), std::string::npos) << answer.text;
  }
  // ServeCommands installed a stop action that does nothing, so the command can stop the fake
  // analytics without ending the test process.
  Expect({"set/stop"}, R"({"Stopping all threads and exit":"is processing"})");
  // The threads are stopped after the reply went out.
  EXPECT_TRUE(testing::Eventually([this] { return analytics_->stops.load() == 1; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ozn::exporter::firewall
