// The bare-metal node's agent health as the command socket shows it, from
// real peers: a store-server echoed through the proxy's store client, the
// test health daemon as the operations agent and a threat detector.
#include "proxy/daemon_health_manager.h"

#include <csignal>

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
  void SetUp() override {
    ASSERT_TRUE(store_->WaitReady()) << store_->process().err();
    provider_.RunAsync(2);
    session_ = std::make_shared<VelkdbClient>(provider_, net::Endpoint(storeEndpoint_));
    opsAgent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{OZN_TEST_HEALTH_DAEMON, "--endpoint-id", "nodeopsd", opsEndpoint_});
    ASSERT_TRUE(opsAgent_->WaitForOutput("daemon: ready", 20s)) << opsAgent_->err();
  }

  void TearDown() override {
    provider_.StopAndWait();
    manager_.reset();
    session_.reset();
  }

  CliAgentReport Report() {
    CliAgentReport report;
    manager_->FillAgentReport(report);
    return report;
  }

  bool Shows(const Agents& agents) {
    return Eventually([&] { return Report().agents == agents; }, 30s, 200ms);
  }

  ::ozn::testing::TempDir dir_{"proxy-health-manager"};
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const std::string opsEndpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const std::string detectorEndpoint_ = "unix://" + dir_.file("threat-detector.sock");
  std::unique_ptr<velkdb::test::ServerProcess> store_ =
      std::make_unique<velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{storeEndpoint_});
  std::unique_ptr<Subprocess> opsAgent_;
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
  manager_->AddMonitor(OPS_AGENT, opsEndpoint_, "nodeopsd");  // a second one is refused
  ASSERT_TRUE(Shows({{"ozn-velkdb", "UP"}, {"nodeopsd", "UP"}, {"ozn-agent-daemon", "UP"}}));
  ASSERT_TRUE(Eventually([&] { return Report().threats.size() == 1; }, 10s));
  CliAgentReport report = Report();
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

}  // namespace
}  // namespace ozn::OznProxy::test
