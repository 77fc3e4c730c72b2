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
#include <string>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/tests/amqp_lab.h"
#include "store/service/tests/store_test_support.h"
#include "tests/exporter_lab/manager_peer.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::exporter::lab;
namespace agg = talvor::ozn::agg_service::messaging;

constexpr const char* kApp = "AggSvc-Test";
constexpr const char* kTargetType = "test_target";
constexpr const char* kStatusType = "com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg";
// How long a refused pull is given to stay unanswered.
constexpr const char* kRefusedWait = "3";
constexpr const char* kAnsweredWait = "20";

class ExporterLab : public OznMpa::testing::AmqpLab {
 protected:
  void SetUp() override {
    AmqpLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    managers_ = std::make_unique<ManagerPeer>(broker_, python_, std::vector<std::string>{kApp});
    std::string why;
    ASSERT_TRUE(managers_->Start(&why)) << why;
    store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(
        dir_.file("db"), std::vector<std::string>{storeEndpoint_});
    ASSERT_TRUE(store_->WaitReady());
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

  std::string Command(const std::string& line) { return managers_->Command(line); }

  // busagentd through the managers' discovery; `minor` is the managers'
  // minor version.
  void StartAgent(unsigned minor) {
    std::string why;
    ASSERT_TRUE(managers_->StartAgent(agentPort_, 3, minor, &why)) << why;
  }
  void StopAgent() {
    std::string why;
    EXPECT_TRUE(managers_->StopAgent(&why)) << why;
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
      if (Pull(kClientDataType, StatusRequest(kStatusType, {"port-a"}), "2")) return;
    }
    FAIL() << "the exporter never answered after its registration";
  }

  // What the daemons wrote, for failure messages.
  std::string Logs() const {
    auto tail = [](const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); };
    return managers_->Logs() + "\nhoststat-agent: " + (exporter_ ? tail(exporter_->out() + exporter_->err()) : "");
  }

  std::optional<Answer> Pull(const char* type, const std::string& body, const char* wait = kAnsweredWait) {
    return managers_->Pull(type, body, wait);
  }

  // The answer's type travels in "__TypeId__"; the exporter's
  // "amqp_correlationId" reaches the managers as the pull's correlation id.
  void ExpectAnswerOf(const Answer& answer, const char* type) const {
    EXPECT_EQ(answer.Header("__TypeId__"), type);
    EXPECT_EQ(answer.correlationId, managers_->LastCorrelation());
  }

  ozn::testing::TempDir dir_{"ozn-exporter-lab"};
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  const uint16_t agentPort_ = ozn::testing::FreeTcpPort();
  std::unique_ptr<ManagerPeer> managers_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  std::unique_ptr<ozn::testing::Subprocess> exporter_;
};

TEST_F(ExporterLab, FourPullsAnsweredAndSummationJudgedAcrossAgentRestarts) {
  const Counters start = {{"port-a/rx", 100}, {"port-a/tx", 10}, {"port-b/rx", 7}};
  WriteCounters(start);
  StartAgent(0);
  StartExporter();
  Registered();

  {
    SCOPED_TRACE("status by target type and ids: the unknown id is left out");
    auto answer = Pull(kClientDataType, StatusRequest(kStatusType, {"port-a", "port-z"}));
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
