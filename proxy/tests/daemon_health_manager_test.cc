// The bare-metal node's agent health as the command socket shows it, from
// real peers: a store-server echoed through the proxy's store client, the
// test health daemon as the operations agent and a threat detector.
#include "proxy/daemon_health_manager.h"

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/velkdb_session.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::OznProxy::test {
namespace {

using ::ozn::testing::Eventually;
using ::ozn::testing::Subprocess;
using namespace std::chrono_literals;

using Agents = std::vector<std::pair<std::string, std::string>>;

class DaemonHealthManagerTest : public ::testing::Test {
 protected:
  // Starts the store and the operations agent and waits until both are ready, but leaves the
  // manager unstarted, so that a test can look at the report before Start and choose when to
  // create the detector.
  void SetUp() override {
    ASSERT_TRUE(store_->WaitReady()) << store_->process().err();
    provider_.RunAsync(2);
    session_ = std::make_shared<VelkdbClient>(provider_, net::Endpoint(storeEndpoint_));
    opsAgent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{OZN_TEST_HEALTH_DAEMON, "--endpoint-id", "nodeopsd", opsEndpoint_});
    ASSERT_TRUE(opsAgent_->WaitForOutput("daemon: ready", 20s)) << opsAgent_->err();
  }

  void TearDown() override {
    // The provider's threads end first, so nothing calls into the manager or the session while
    // they are released.
    provider_.StopAndWait();
    manager_.reset();
    session_.reset();
  }

  // Fills a fresh report each time, so agents or threats from an earlier poll cannot linger in the
  // result.
  CliAgentReport Report() {
    CliAgentReport report;
    manager_->FillAgentReport(report);
    return report;
  }

  // Compares the whole list including its order, so an extra, missing or doubled agent fails too.
  // The 30 s leave room for a DOWN, which can take up to 20 s.
  bool Shows(const Agents& agents) {
    return Eventually([&] { return Report().agents == agents; }, 30s, 200ms);
  }

  ::ozn::testing::TempDir dir_{"proxy-health-manager"};
  // Chosen once and kept for the whole test, so a process that is started again comes back where
  // the session or the monitor looks for it.
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const std::string opsEndpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const std::string detectorEndpoint_ = "unix://" + dir_.file("threat-detector.sock");
  std::unique_ptr<velkdb::test::ServerProcess> store_ =
      std::make_unique<velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{storeEndpoint_});
  std::unique_ptr<Subprocess> opsAgent_;
  // Declared before session_ and manager_ and therefore destroyed after them.
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<VelkdbClient> session_;
  std::shared_ptr<DaemonHealthManager> manager_ =
      std::make_shared<DaemonHealthManager>(std::make_shared<ConfigManager>(1235));
};

TEST_F(DaemonHealthManagerTest, ShowsEachAgentAndTheThreatStateWhileTheStoreIsUp) {
  // Before the start only the store shows, down.
  EXPECT_EQ(Report().agents, (Agents{{"ozn-velkdb", "DOWN"}}));
  EXPECT_FALSE(Report().hasThreatState);

  FakeDetector detector(detectorEndpoint_);
  manager_->Start(provider_, nullptr, session_, opsEndpoint_, detectorEndpoint_);
  // The list expected next holds nodeopsd once. Had this call added a monitor, the comparison in
  // Shows would fail.
  manager_->AddMonitor(OPS_AGENT, opsEndpoint_, "nodeopsd");  // a second one is refused
  ASSERT_TRUE(Shows({{"ozn-velkdb", "UP"}, {"nodeopsd", "UP"}, {"ozn-agent-daemon", "UP"}}));
  // Waited for separately, as the agents can all be UP before the detector's first threat has
  // reached the report.
  ASSERT_TRUE(Eventually([&] { return Report().threats.size() == 1; }, 10s));
  CliAgentReport report = Report();
  // FakeDetector gives this answer until SetAnswer replaces it: caution, with one VM that lacks
  // its VIF.
  EXPECT_EQ(report.tnState, "TN_STATE_CAUTION");
  EXPECT_EQ(report.threats[0].entity, "THREAT_ENTITY_VM");
  EXPECT_EQ(report.threats[0].type, "THREAT_NO_VIF_ATTACHMENT");

  // Without the store the threat state is unknown, whatever the detector says.
  store_->process().Kill(SIGKILL);
  ASSERT_TRUE(store_->process().Wait(10s));
  ASSERT_TRUE(Shows({{"ozn-velkdb", "DOWN"}, {"nodeopsd", "UP"}, {"ozn-agent-daemon", "UP"}}));
  report = Report();
  EXPECT_EQ(report.tnState, "TN_STATE_UNKNOWN");
  EXPECT_TRUE(report.threats.empty());

  opsAgent_->Kill(SIGKILL);
  ASSERT_TRUE(Shows({{"ozn-velkdb", "DOWN"}, {"nodeopsd", "DOWN"}, {"ozn-agent-daemon", "UP"}}));
}

namespace sha = talvor::ozn::sha;

// Builds a detector answer from a state and pairs of entity and type. The pairs keep their order,
// which the table's comparison relies on, and an empty list gives a state without threats.
sha::TnThreatStateMsg ThreatState(sha::TnThreatStateMsg::TnState state,
                                  const std::vector<std::pair<sha::TnThreatMsg::TnThreatEntityType,
                                                              sha::TnThreatMsg::TnThreatType>>& threats) {
  sha::TnThreatStateMsg msg;
  msg.set_state(state);
  for (const auto& [entity, type] : threats) {
    sha::TnThreatMsg* threat = msg.add_threat();
    threat->set_entity_type(entity);
    threat->set_threat_type(type);
  }
  return msg;
}

// One row of the health table: what changes on the node, then what the
// report says once the manager has followed it (a DOWN takes up to 20 s:
// the 15 s window and a tick).
struct HealthRow {
  const char* what;
  // Runs once per row, on the node as the earlier rows left it.
  std::function<void()> change;
  Agents agents;
  std::string tnState;
  Agents threats;  // entity, type
};

// Puts a report on one line for the failure message, for example "ozn-velkdb=UP nodeopsd=DOWN
// ozn-agent-daemon=UP state=TN_STATE_NORMAL", followed by entity/type for each threat.
std::string Describe(const CliAgentReport& report) {
  std::string text;
  for (const auto& [name, status] : report.agents) text += name + "=" + status + " ";
  text += "state=" + report.tnState;
  for (const CliThreat& threat : report.threats) text += " " + threat.entity + "/" + threat.type;
  return text;
}

// The rows form one sequence and cannot be reordered or run alone. The two-threat answer set in
// the third row, for instance, is what the later rows expect to see again after the detector or
// the store has come back.
TEST_F(DaemonHealthManagerTest, FollowsEachRowOfTheHealthTable) {
  FakeDetector detector(detectorEndpoint_);
  manager_->Start(provider_, nullptr, session_, opsEndpoint_, detectorEndpoint_);
  auto startOpsAgent = [this] {
    // The new process is started before the old Subprocess object is released, so the old one must
    // already be dead or the port would still be taken. The row before sees to that.
    opsAgent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{OZN_TEST_HEALTH_DAEMON, "--endpoint-id", "nodeopsd", opsEndpoint_});
    ASSERT_TRUE(opsAgent_->WaitForOutput("daemon: ready", 20s)) << opsAgent_->err();
  };
  auto stop = [](Subprocess& process) {
    process.Kill(SIGKILL);
    // Waits for the exit, so the port is free for a restart. A failed ASSERT leaves only this
    // lambda, which is why the loop wraps each change in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(process.Wait(10s));
  };
  using E = sha::TnThreatMsg;
  const Agents allUp{{"ozn-velkdb", "UP"}, {"nodeopsd", "UP"}, {"ozn-agent-daemon", "UP"}};
  const Agents twoThreats{{"THREAT_ENTITY_INTERFACE", "THREAT_OVSDB_DISCONNETED"},
                          {"THREAT_ENTITY_MODULE", "THREAT_NO_VIF_ATTACHMENT"}};
  const HealthRow rows[] = {
      {"all up, the detector sees a VM without its VIF", [] {}, allUp, "TN_STATE_CAUTION",
       {{"THREAT_ENTITY_VM", "THREAT_NO_VIF_ATTACHMENT"}}},
      {"the detector finds nothing",
       [&] { detector.SetAnswer(ThreatState(sha::TnThreatStateMsg::TN_STATE_NORMAL, {})); }, allUp,
       "TN_STATE_NORMAL", {}},
      {"the detector reports two threats",
       [&] {
         // This answer stays in force to the end of the table. Refusing and answering again does
         // not alter it.
         detector.SetAnswer(ThreatState(sha::TnThreatStateMsg::TN_STATE_ERROR,
                                        {{E::THREAT_ENTITY_INTERFACE, E::THREAT_OVSDB_DISCONNETED},
                                         {E::THREAT_ENTITY_MODULE, E::THREAT_NO_VIF_ATTACHMENT}}));
       },
       allUp, "TN_STATE_ERROR", twoThreats},
      {"the operations agent on its port stopped", [&] { stop(*opsAgent_); },
       {{"ozn-velkdb", "UP"}, {"nodeopsd", "DOWN"}, {"ozn-agent-daemon", "UP"}}, "TN_STATE_ERROR", twoThreats},
      {"the operations agent restarted on the same port", startOpsAgent, allUp, "TN_STATE_ERROR", twoThreats},
      // The detector's last answer no longer counts once its agent is down.
      {"the detector refuses", [&] { detector.refuse_ = true; },
       {{"ozn-velkdb", "UP"}, {"nodeopsd", "UP"}, {"ozn-agent-daemon", "DOWN"}}, "TN_STATE_UNKNOWN", {}},
      {"the detector answers again", [&] { detector.refuse_ = false; }, allUp, "TN_STATE_ERROR", twoThreats},
      // Without the store nothing the detector says is reported.
      {"the store killed", [&] { stop(store_->process()); },
       {{"ozn-velkdb", "DOWN"}, {"nodeopsd", "UP"}, {"ozn-agent-daemon", "UP"}}, "TN_STATE_UNKNOWN", {}},
      {"the store restarted on its database",
       [&] {
         // The same database directory and endpoint are used, so the existing session can find the
         // store again without a new Start.
         store_ = std::make_unique<velkdb::test::ServerProcess>(dir_.file("db"),
                                                                std::vector<std::string>{storeEndpoint_});
         ASSERT_TRUE(store_->WaitReady()) << store_->process().err();
       },
       allUp, "TN_STATE_ERROR", twoThreats},
  };
  for (const HealthRow& row : rows) {
    SCOPED_TRACE(row.what);
    // A change that failed ends the whole test, since each later row builds on it.
    ASSERT_NO_FATAL_FAILURE(row.change());
    CliAgentReport report;
    const bool followed = Eventually(
        [&] {
          // Kept outside the predicate so that the message below can describe the last report
          // polled. All conditions are checked on this one report, never on a mix of two polls.
          report = Report();
          Agents threats;
          for (const CliThreat& threat : report.threats) threats.emplace_back(threat.entity, threat.type);
          return report.agents == row.agents && report.hasThreatState && report.tnState == row.tnState &&
                 threats == row.threats;
        },
        40s, 200ms);
    // An EXPECT, so one row that was not followed still lets the remaining rows run.
    EXPECT_TRUE(followed) << Describe(report);
  }
}

}  // namespace
}  // namespace ozn::OznProxy::test
