// The agent status report of a bare-metal node, sent to a fake master
// controller (a real TLS peer of our RPC framework) once the handshake
// named it, and the pacing rules of the report stub and the report calls.
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/daemon_health_manager.h"
#include "proxy/handshake_client.h"
#include "proxy/proxy_log.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/vur_connection.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::OznProxy::test {
namespace {

namespace dm = talvor::ozn::daemon;
using ::ozn::testing::CountOf;
using ::ozn::testing::Eventually;
using ::ozn::testing::LogCapture;
using ::ozn::testing::WriteFile;
using namespace std::chrono_literals;

// Both halves differ, so that a swap or a lost half shows.
constexpr const char* kReportingNode = "01234567-89ab-cdef-fedc-ba9876543210";

class AgentStatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.RunAsync(2);
    WriteFile(dir_.file("proxy.xml"), ProxyConfig(HostKeys(info_, host_)));
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    config_->RegisterProvider(&provider_);
    WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vurA_.cert_pem}}, kReportingNode));
    ASSERT_TRUE(config_->LoadControllerInfo(""));
    ASSERT_TRUE(config_->BuildClientSecurityContexts());
  }

  void TearDown() override {
    if (connection_) connection_->Stop();
    provider_.StopAndWait();
    manager_.reset();
    handshake_.reset();
    connection_.reset();
  }

  // The manager on the handshake with the controller, as nodeproxyd starts
  // them; nothing answers on the agents' endpoints.
  void StartWithHandshake() {
    connection_ = std::make_shared<VurConnection>(provider_.rpc(), config_);
    connection_->Start();
    handshake_ = std::make_shared<VersionMastershipHandshakeClient>(
        provider_.rpc(), provider_.timers(), connection_, config_, kReportingNode, kReportingNode, nullptr);
    StartAlone(handshake_);
    handshake_->RegisterConnectionCallbacks();
    handshake_->Restart();
  }

  void StartAlone(std::shared_ptr<VersionMastershipHandshakeClient> handshake = nullptr) {
    manager_->Start(provider_, std::move(handshake), nullptr, opsEndpoint_, "unix://" + dir_.file("none.sock"));
  }

  std::string At() { return "ssl://127.0.0.1:" + std::to_string(port_); }

  ::ozn::testing::TempDir dir_{"proxy-agent-report"};
  const std::string info_ = dir_.file("controller-info.xml");
  const std::string opsEndpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const uint16_t port_ = ::ozn::testing::FreeTcpPort();
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert vurA_ = certs_.Make("vur-a", nullptr, -60, 3600);
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<ConfigManager> config_ = std::make_shared<ConfigManager>(port_);
  std::shared_ptr<VurConnection> connection_;
  std::shared_ptr<VersionMastershipHandshakeClient> handshake_;
  std::shared_ptr<DaemonHealthManager> manager_ = std::make_shared<DaemonHealthManager>(config_);
};

TEST_F(AgentStatusReportTest, TheMasterGetsAReportFiveSecondsAfterEachAnswerUntilItGoesAway) {
  auto controller = std::make_unique<FakeController>(kA, kA, At(), vurA_, host_);
  StartWithHandshake();
  FakeStatusMonitor& monitor = controller->monitor();
  ASSERT_TRUE(Eventually([&] { return monitor.reports().size() >= 2; }, 40s, 100ms));
  auto reports = monitor.reports();
  EXPECT_GE(reports[1].at - reports[0].at, 4500ms);
  EXPECT_EQ(manager_->state(), DaemonHealthManager::CONNECTED);

  const dm::AgentStatusReportMsg& report = reports[0].report;
  EXPECT_EQ(report.transport_node().left(), 0x0123456789abcdefULL);
  EXPECT_EQ(report.transport_node().right(), 0xfedcba9876543210ULL);
  // Store, operations agent, agent daemon; none of them answers here.
  ASSERT_EQ(report.agent_status_size(), 3);
  const dm::AgentStatus::AgentType order[] = {dm::AgentStatus::OZN_VELKDB, dm::AgentStatus::OZN_OPSAGENT,
                                              dm::AgentStatus::OZN_AGENT_DAEMON};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(report.agent_status(i).type(), order[i]);
    EXPECT_EQ(report.agent_status(i).status(), dm::AgentStatus::DOWN);
  }
  // Without the store the threat state is unknown.
  EXPECT_EQ(report.threat_state().state(), dm::TnThreatStateMsg::TN_STATE_UNKNOWN);
  EXPECT_EQ(report.threat_state().threat_size(), 0);

  // A refused report is followed by the next one all the same.
  LogCapture log;
  monitor.refuse_ = true;
  const size_t seen = monitor.reports().size();
  ASSERT_TRUE(Eventually([&] { return monitor.reports().size() >= seen + 2; }, 20s, 100ms));
  EXPECT_TRUE(log.WaitFor("DaemonHealthManager::ReportResponseCB: status"));

  // The controller gone, the handshake resets and the stub is dropped.
  controller.reset();
  EXPECT_TRUE(Eventually([&] { return manager_->state() == DaemonHealthManager::IDLE; }, 20s, 100ms));
}

TEST_F(AgentStatusReportTest, AFailedStubIsAskedForAgainAfterADoublingDelay) {
  // The master serves no status monitor: every stub request fails. From
  // the first failure the requests come at 0, 0.1, 0.3, 0.7, 1.5, 3.1, 6.3
  // and 11.3 s.
  LogCapture log(OZN_DEBUG);
  ::ozn::testing::ScopedLevel level(log_level, OZN_DEBUG);
  FakeController controller(kA, kA, At(), vurA_, host_, false, false);
  StartWithHandshake();
  const std::string failed = "DaemonHealthManager: failed to get stub";
  ASSERT_TRUE(log.WaitFor(failed, 1, 40s));
  const auto first = std::chrono::steady_clock::now();
  const std::pair<std::chrono::milliseconds, size_t> checkpoints[] = {{2400ms, 5}, {5000ms, 6}, {10000ms, 7}};
  for (const auto& [after, count] : checkpoints) {
    std::this_thread::sleep_until(first + after);
    EXPECT_EQ(CountOf(log.Text(), failed), count) << "after " << after.count() << " ms";
  }
  EXPECT_EQ(manager_->state(), DaemonHealthManager::CONNECTING);

  // The same master again while connecting asks nothing more; a reset ends
  // the retries, whose next turn is ignored.
  const std::string create = "DaemonHealthManager::Create Stub";
  const size_t created = CountOf(log.Text(), create);
  manager_->ProcessMasterShipUpdate(kA);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountOf(log.Text(), create), created);
  manager_->ResetStub();
  EXPECT_TRUE(log.WaitFor("DaemonHealthManager: not connecting, ignore", 1, 5s));
  EXPECT_EQ(CountOf(log.Text(), create), created);
  EXPECT_EQ(manager_->state(), DaemonHealthManager::IDLE);
}

TEST_F(AgentStatusReportTest, OnlyABrokenConnectionEndsTheReports) {
  StartAlone();
  struct Row {
    int32_t code;
    bool next;
  };
  const Row rows[] = {{rpc::Status::SUCCESS, true}, {rpc::Status::NOT_FOUND, true},
                      {rpc::Status::COMMUNICATION_ERROR, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(rpc::Status::CodeStr(row.code));
    LogCapture log(OZN_DEBUG);
    ::ozn::testing::ScopedLevel level(log_level, OZN_DEBUG);
    manager_->ReportResponseCB(dm::AgentStatusResponseMsg(), rpc::Status(row.code));
    // Without a stub the next report only says so.
    EXPECT_EQ(log.WaitFor("DaemonHealthManager: no valide stub", 1, 7s), row.next);
  }
}

}  // namespace
}  // namespace ozn::OznProxy::test
