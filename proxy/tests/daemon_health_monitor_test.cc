// The health monitor against a real daemon (the test daemon serving
// DaemonHealth under an endpoint id), stopped and started again.
#include "proxy/daemon_health_monitor.h"

#include <csignal>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy::test {
namespace {

using ::ozn::testing::Eventually;
using ::ozn::testing::Subprocess;
using namespace std::chrono_literals;

class HealthMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_.RunAsync(2); }
  void TearDown() override {
    // Ends the provider's threads before the monitor is released, so no tick runs during its
    // destruction.
    provider_.StopAndWait();
    monitor_.reset();
  }

  // Returns once the daemon has reported ready. It uses EXPECT because an ASSERT cannot be used in
  // a function that returns a value.
  std::unique_ptr<Subprocess> Daemon() {
    auto daemon = std::make_unique<Subprocess>(
        std::vector<std::string>{OZN_TEST_HEALTH_DAEMON, "--endpoint-id", "nodeopsd", endpoint_});
    EXPECT_TRUE(daemon->WaitForOutput("daemon: ready", 20s)) << daemon->out() << daemon->err();
    return daemon;
  }

  void Start() {
    monitor_ = std::make_shared<DaemonHealthMonitor>(endpoint_, OPS_AGENT, "nodeopsd", provider_);
    monitor_->Start();
  }

  bool BecomesUp(std::chrono::seconds within) {
    return Eventually([&] { return monitor_->status() == AGENT_UP; }, within, 50ms);
  }
  bool BecomesDown(std::chrono::seconds within) {
    return Eventually([&] { return monitor_->status() == AGENT_DOWN; }, within, 50ms);
  }

  // One port for the whole test, so the restarted daemon is reached by the monitor created before.
  const std::string endpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<DaemonHealthMonitor> monitor_;
};

TEST_F(HealthMonitorTest, FollowsTheDaemonDownAndUpAgain) {
  auto daemon = Daemon();
  Start();
  EXPECT_EQ(monitor_->status(), AGENT_DOWN) << "down until the first tick";
  ASSERT_TRUE(BecomesUp(8s)) << "up at the first tick";

  daemon->Kill(SIGKILL);
  // Without waiting for the exit, the old process could still hold the port when the next one
  // starts.
  ASSERT_TRUE(daemon->Wait(10s));
  ASSERT_TRUE(BecomesDown(8s)) << "no stub at the next tick";

  daemon = Daemon();
  // Allows more time than the first start, since the connection has to be made again before a tick
  // can find the daemon.
  EXPECT_TRUE(BecomesUp(20s)) << "the keeper reconnects and the stub comes back";
}

TEST_F(HealthMonitorTest, ADaemonThatNeverRunsStaysDown) {
  Start();
  // Success means the full 7 s pass with the status never seen as AGENT_UP.
  EXPECT_FALSE(BecomesUp(7s));
}

TEST(AgentNames, DisplayNames) {
  EXPECT_STREQ(AgentTypeToString(OPS_AGENT), "nodeopsd");
  EXPECT_STREQ(AgentTypeToString(CFG_STORE), "ozn-velkdb");
  // 0 stands for a value outside the known ones. Each function then returns a fixed text, and the
  // two texts differ, so they are checked literally.
  EXPECT_STREQ(AgentTypeToString(0), "invalid");
  EXPECT_STREQ(AgentStatusToString(AGENT_UP), "UP");
  EXPECT_STREQ(AgentStatusToString(0), "INVILID");
}

}  // namespace
}  // namespace ozn::OznProxy::test
