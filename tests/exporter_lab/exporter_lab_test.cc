// hoststat-agent with its test vertical behind a real busagentd, a TLS
// broker and the store, all started here; agg_manager.py plays the managers
// and sends the four pulls. The vertical's counters come from a file the
// test writes before each pull, so every answer is checked against known
// values. Skipped with a notice without rabbitmq-server or python3-pika.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "common/testing/hex.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_lab.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace {

using namespace std::chrono_literals;
namespace agg = talvor::ozn::agg_service::messaging;
namespace messaging = talvor::ozn::messaging;

constexpr const char* kApp = "AggSvc-Test";
constexpr const char* kTargetType = "test_target";
constexpr const char* kStatusType = "com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg";
constexpr const char* kSummationType = "com.talvor.ozn.management.agg.messaging.PullSummationStatsRequestMsg";
constexpr const char* kOverwriteType = "com.talvor.ozn.management.agg.messaging.PullOverwriteStatsRequestMsg";
constexpr const char* kOnDemandType = "com.talvor.ozn.management.agg.messaging.OnDemandStatsRequestMsg";
constexpr const char* kClientDataType = "com.talvor.ozn.management.agg.messaging.ClientDataRequestMsg";
constexpr const char* kSummationAnswer = "com.talvor.ozn.management.agg.messaging.SummationStatsResponseMsg";
constexpr const char* kOverwriteAnswer = "com.talvor.ozn.management.agg.messaging.OverwriteStatsResponseMsg";
constexpr const char* kOnDemandAnswer = "com.talvor.ozn.management.agg.messaging.OnDemandStatsResponseMsg";
// How long a refused pull is given to stay unanswered.
constexpr const char* kRefusedWait = "3";
constexpr const char* kAnsweredWait = "20";

// "target/counter" -> value.
using Counters = std::map<std::string, int64_t>;

struct Answer {
  std::string type;
  std::string correlationId;
  std::map<std::string, std::string> headers;
  std::string body;
};

Counters Flatten(const agg::StatsResponseMsg& stats) {
  Counters out;
  for (const auto& byType : stats.target_type_stats()) {
    for (const auto& target : byType.target_stats()) {
      for (const auto& counter : target.stats()) {
        const int64_t value = counter.has_counter_value() ? counter.counter_value() : int64_t(counter.value());
        out[target.target_id().sid() + "/" + counter.counter()] = value;
      }
    }
  }
  return out;
}

std::string Describe(const Counters& counters) {
  std::string out;
  for (const auto& [key, value] : counters) out += key + "=" + std::to_string(value) + " ";
  return out;
}

class ExporterLab : public OznMpa::testing::AmqpLab {
 protected:
  void SetUp() override {
    AmqpLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    manager_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
        python_, OZN_AGG_MANAGER, std::to_string(broker_.port()), broker_.user(), broker_.password(), kApp});
    ASSERT_TRUE(manager_->WaitForOutput("READY", 30s)) << manager_->err();
    store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(
        dir_.file("db"), std::vector<std::string>{storeEndpoint_});
    ASSERT_TRUE(store_->WaitReady());
    agentDir_.Write("etc/ozn_issue", "version: 3.0.0.0.0.1234\n");
    WriteCounters({});
  }

  void WriteCounters(const Counters& counters) {
    std::string text;
    for (const auto& [key, value] : counters) {
      const size_t slash = key.find('/');
      text += key.substr(0, slash) + " " + key.substr(slash + 1) + " " + std::to_string(value) + "\n";
    }
    dir_.Write("counters", text);
  }

  // One command to the manager and its reply.
  std::string Command(const std::string& line, std::chrono::milliseconds wait = 90s) {
    const std::string n = std::to_string(++commands_);
    EXPECT_TRUE(manager_->Write(line + "\n"));
    const std::string start = "#" + n + " ";
    const std::string end = " #" + n + ".";
    if (!manager_->WaitForOutput(end, wait)) {
      ADD_FAILURE() << "no reply to " << line.substr(0, 40) << ": " << manager_->err();
      return "";
    }
    const std::string& out = manager_->out();
    const size_t from = out.find(start) + start.size();
    return out.substr(from, out.find(end, from) - from);
  }

  // busagentd through the managers' discovery; `minor` is the managers'
  // minor version.
  void StartAgent(unsigned minor) {
    const std::string config = OznMpa::testing::WriteAgentConfig(agentDir_, OznMpa::testing::LabAgentConfig(broker_));
    ozn::testing::ProcessOptions options;
    options.env = {{"OZN_MPA_ROOT", agentDir_.path().string()}};
    agent_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{OZN_BUSAGENTD, "-c", config, "-p", std::to_string(agentPort_)}, options);
    ASSERT_TRUE(agent_->started()) << agent_->error();
    ASSERT_EQ(Command("discover " + ozn::testing::ToHex(DiscoveryAnswer(minor).SerializeAsString())), "DISCOVERED");
  }
  void StopAgent() {
    agent_->Kill(SIGTERM);
    EXPECT_TRUE(agent_->Wait(30s));
    agent_.reset();
  }

  // The lab's answer with the managers' queue for the exporter's vertical.
  messaging::DiscoveryResponseMsg DiscoveryAnswer(unsigned minor) const {
    messaging::DiscoveryResponseMsg r = OznMpa::testing::LabDiscoveryAnswer(broker_);
    r.mutable_configuration()->mutable_product_version()->set_minor(minor);
    messaging::ManagementVerticalQueueMapMsg* vertical = r.add_management_vertical_queue_map();
    vertical->set_vertical(kApp);
    vertical->add_queues(std::string("mgr.") + kApp);
    return r;
  }

  void StartExporter() {
    ozn::testing::ProcessOptions options;
    options.env = {{"OZN_EXPORTER_STORE_ENDPOINT", storeEndpoint_},
                   {"OZN_EXPORTER_AGENT_PORT", std::to_string(agentPort_)},
                   {"OZN_EXPORTER_CONFIG_ROOT", dir_.path().string() + "/"},
                   {"OZN_EXPORTER_TEST_COUNTERS", dir_.file("counters")},
                   {"OZN_EXPORTER_CLI_SOCKET", dir_.file("cli/common-exporter-cli")}};
    exporter_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{OZN_HOSTSTAT_AGENT}, options);
    ASSERT_TRUE(exporter_->started()) << exporter_->error();
  }

  // The manager answers the exporter's registration; the first status pull
  // answered shows the acknowledgement reached it.
  void Registered() {
    ASSERT_EQ(Command("register"), "REGISTERED") << Logs();
    for (int attempt = 0; attempt < 15; ++attempt) {
      if (Pull(kClientDataType, StatusRequest({"port-a"}), "2")) return;
    }
    FAIL() << "the exporter never answered after its registration";
  }

  // What the daemons wrote, for failure messages.
  std::string Logs() const {
    auto tail = [](const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); };
    return "\nbusagentd: " + (agent_ ? tail(agent_->out() + agent_->err()) : "") +
           "\nhoststat-agent: " + (exporter_ ? tail(exporter_->out() + exporter_->err()) : "");
  }

  std::optional<Answer> Pull(const char* type, const std::string& body, const char* wait = kAnsweredWait) {
    ++pulls_;
    const std::string reply =
        Command(std::string("pull ") + type + " " + (body.empty() ? "-" : ozn::testing::ToHex(body)) + " " + wait);
    if (reply.rfind("ANSWER ", 0) != 0) return std::nullopt;
    std::istringstream json(reply.substr(7));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    Answer answer{tree.get<std::string>("type", ""), tree.get<std::string>("correlation_id", ""), {},
                  ozn::testing::FromHex(tree.get<std::string>("body_hex"))};
    for (const auto& [key, value] : tree.get_child("headers")) answer.headers[key] = value.data();
    return answer;
  }

  static std::string StatusRequest(const std::vector<std::string>& ids) {
    agg::ClientDataRequestMsg request;
    auto* entry = request.add_data_request();
    entry->set_target_type(kStatusType);
    for (const auto& id : ids) entry->add_target_id(id);
    return request.SerializeAsString();
  }
  static std::string SummationRequest(uint64_t seq, uint64_t ack) {
    agg::PullSummationStatsRequestMsg request;
    request.set_seq_num(seq);
    request.set_last_ack(ack);
    return request.SerializeAsString();
  }

  // The answer's type travels in "__TypeId__"; the exporter's
  // "amqp_correlationId" reaches the managers as the pull's correlation id.
  void ExpectAnswerOf(const Answer& answer, const char* type) const {
    auto header = [&](const char* name) {
      auto found = answer.headers.find(name);
      return found == answer.headers.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(header("__TypeId__"), type);
    EXPECT_EQ(answer.correlationId, "pull-" + std::to_string(pulls_));
  }

  ozn::testing::TempDir dir_{"ozn-exporter-lab"};
  ozn::testing::TempDir agentDir_{"ozn-exporter-lab-agent"};
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  const uint16_t agentPort_ = ozn::testing::FreeTcpPort();
  std::unique_ptr<ozn::testing::Subprocess> manager_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  std::unique_ptr<ozn::testing::Subprocess> agent_;
  std::unique_ptr<ozn::testing::Subprocess> exporter_;
  int commands_ = 0;
  // The manager numbers its pulls' correlation ids the same way.
  int pulls_ = 0;
};

TEST_F(ExporterLab, FourPullsAnsweredAndSummationJudgedAcrossAgentRestarts) {
  const Counters start = {{"port-a/rx", 100}, {"port-a/tx", 10}, {"port-b/rx", 7}};
  WriteCounters(start);
  StartAgent(0);
  StartExporter();
  Registered();

  {
    SCOPED_TRACE("status by target type and ids: the unknown id is left out");
    auto answer = Pull(kClientDataType, StatusRequest({"port-a", "port-z"}));
    ASSERT_TRUE(answer);
    ExpectAnswerOf(*answer, kStatusType);
    talvor::ozn::agg_service::simple::HostLogicalPortStatusMsg status;
    ASSERT_TRUE(status.ParseFromString(answer->body));
    ASSERT_EQ(status.port_status_size(), 1);
    EXPECT_EQ(status.port_status(0).logical_port_id(), "port-a");
  }
  {
    SCOPED_TRACE("overwrite: every counter as it stands");
    auto answer = Pull(kOverwriteType, agg::PullOverwriteStatsRequestMsg().SerializeAsString());
    ASSERT_TRUE(answer);
    ExpectAnswerOf(*answer, kOverwriteAnswer);
    agg::OverwriteStatsResponseMsg response;
    ASSERT_TRUE(response.ParseFromString(answer->body));
    EXPECT_EQ(Flatten(response.stats()), start) << Describe(Flatten(response.stats()));
  }
  {
    SCOPED_TRACE("on demand: only the named target");
    agg::OnDemandStatsRequestMsg request;
    auto* target = request.add_target_request();
    target->set_target_type(kTargetType);
    target->mutable_target_id()->set_sid("port-b");
    auto answer = Pull(kOnDemandType, request.SerializeAsString());
    ASSERT_TRUE(answer);
    ExpectAnswerOf(*answer, kOnDemandAnswer);
    agg::OnDemandStatsResponseMsg response;
    ASSERT_TRUE(response.ParseFromString(answer->body));
    EXPECT_EQ(Flatten(response.stats()), (Counters{{"port-b/rx", 7}})) << Describe(Flatten(response.stats()));
  }

  // The managers' summation sequence. `restart` restarts busagentd before
  // the pull, with the managers' minor version given; an empty `expect`
  // means the pull is refused and gets no answer. A counter that did not
  // grow is left out of a delta.
  struct Row {
    const char* name;
    uint64_t seq;
    uint64_t ack;
    Counters counters;
    std::optional<Counters> expect;
    int restart = -1;
  };
  const Row rows[] = {
      {"first pull: absolute values", 1, 0, start, start},
      {"acknowledged: the growth since", 2, 1, {{"port-a/rx", 130}, {"port-a/tx", 10}, {"port-b/rx", 7}},
       Counters{{"port-a/rx", 30}}},
      {"missed: the last answer resent", 3, 1, {{"port-a/rx", 150}, {"port-a/tx", 15}, {"port-b/rx", 7}},
       Counters{{"port-a/rx", 30}}},
      {"acknowledged after the resend", 4, 3, {{"port-a/rx", 150}, {"port-a/tx", 15}, {"port-b/rx", 7}},
       Counters{{"port-a/rx", 20}, {"port-a/tx", 5}}},
      {"old sequence", 2, 1, {{"port-a/rx", 160}, {"port-a/tx", 15}, {"port-b/rx", 7}}, std::nullopt},
      {"old ack", 5, 2, {{"port-a/rx", 160}, {"port-a/tx", 15}, {"port-b/rx", 7}}, std::nullopt},
      {"seq 0", 0, 0, {{"port-a/rx", 160}, {"port-a/tx", 15}, {"port-b/rx", 7}}, std::nullopt},
      {"refusals lost nothing", 5, 4, {{"port-a/rx", 170}, {"port-a/tx", 15}, {"port-b/rx", 7}},
       Counters{{"port-a/rx", 20}}},
      {"busagentd restarted, same version: the sequence goes on", 6, 5,
       {{"port-a/rx", 175}, {"port-a/tx", 15}, {"port-b/rx", 9}},
       Counters{{"port-a/rx", 5}, {"port-b/rx", 2}}, 0},
      {"version change: all reset, absolute values", 7, 6,
       {{"port-a/rx", 180}, {"port-a/tx", 16}, {"port-b/rx", 9}},
       Counters{{"port-a/rx", 180}, {"port-a/tx", 16}, {"port-b/rx", 9}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.restart >= 0) {
      StopAgent();
      StartAgent(unsigned(row.restart));
      // The client finds the new agent and registers again.
      Registered();
    }
    WriteCounters(row.counters);
    auto answer = Pull(kSummationType, SummationRequest(row.seq, row.ack), row.expect ? kAnsweredWait : kRefusedWait);
    if (!row.expect) {
      EXPECT_FALSE(answer) << "a refused pull is not answered";
      continue;
    }
    ASSERT_TRUE(answer);
    ExpectAnswerOf(*answer, kSummationAnswer);
    agg::SummationStatsResponseMsg response;
    ASSERT_TRUE(response.ParseFromString(answer->body));
    EXPECT_EQ(response.seq_num(), row.seq);
    EXPECT_EQ(Flatten(response.stats()), *row.expect) << Describe(Flatten(response.stats()));
  }

  exporter_->Kill(SIGTERM);
  EXPECT_TRUE(exporter_->Wait(30s));
  EXPECT_EQ(exporter_->exit_code(), 0) << exporter_->err();
}

}  // namespace
