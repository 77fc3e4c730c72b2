// The threat-state monitor against a detector of our RPC framework on a
// Unix socket, answering, refusing, and stopped.
#include "proxy/threat_state_monitor.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/proxy_log.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy::test {
namespace {

namespace sha = talvor::ozn::sha;
using ::ozn::testing::Eventually;
using namespace std::chrono_literals;

class ThreatStateMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_.RunAsync(2); }
  void TearDown() override {
    provider_.StopAndWait();
    monitor_.reset();
  }

  void Start() {
    monitor_ = std::make_shared<ThreatStateMonitor>(endpoint_, provider_);
    monitor_->Start();
  }

  uint32_t Read(sha::TnThreatStateMsg& state) {
    uint32_t status = AGENT_INVALID;
    monitor_->GetAgentThreatState(status, state);
    return status;
  }

  ::ozn::testing::TempDir dir_{"proxy-threat"};
  const std::string endpoint_ = "unix://" + dir_.file("threat-detector.sock");
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<ThreatStateMonitor> monitor_;
};

TEST_F(ThreatStateMonitorTest, KeepsTheDetectorsAnswerWhileItIsUp) {
  auto detector = std::make_unique<FakeDetector>(endpoint_);
  Start();
  sha::TnThreatStateMsg state;
  EXPECT_EQ(Read(state), AGENT_DOWN) << "down until the first tick";
  EXPECT_EQ(state.state(), sha::TnThreatStateMsg::TN_STATE_UNKNOWN);

  ASSERT_TRUE(Eventually([&] { return detector->asked_ >= 1; }, 10s));
  ASSERT_TRUE(Eventually(
      [&] {
        sha::TnThreatStateMsg read;
        return Read(read) == AGENT_UP && read.threat_size() == 1;
      },
      10s));
  state.Clear();
  Read(state);
  EXPECT_EQ(state.state(), sha::TnThreatStateMsg::TN_STATE_CAUTION);
  EXPECT_EQ(state.threat(0).threat_type(), sha::TnThreatMsg::THREAT_NO_VIF_ATTACHMENT);

  // Refused answers keep the last state but no longer count: DOWN once
  // 15 s passed without a good one, and the state reads unknown.
  ::ozn::testing::LogCapture log;
  detector->refuse_ = true;
  EXPECT_TRUE(log.WaitFor("ThreatStateRequestCB: status", 1, 10s));
  ASSERT_TRUE(Eventually(
      [&] {
        sha::TnThreatStateMsg read;
        return Read(read) == AGENT_DOWN;
      },
      25s, 100ms));
  state.Clear();
  Read(state);
  EXPECT_EQ(state.state(), sha::TnThreatStateMsg::TN_STATE_UNKNOWN);
  EXPECT_EQ(state.threat_size(), 0);

  // Back once it answers again.
  detector->refuse_ = false;
  ASSERT_TRUE(Eventually(
      [&] {
        sha::TnThreatStateMsg read;
        return Read(read) == AGENT_UP;
      },
      15s, 100ms));
}

TEST_F(ThreatStateMonitorTest, WithoutADetectorEveryTickEndsDown) {
  ::ozn::testing::ScopedLevel verbose(log_level, OZN_DEBUG);
  ::ozn::testing::LogCapture log(OZN_DEBUG);
  Start();
  ASSERT_TRUE(log.WaitFor("ThreatStateMonitor: ThreatStateTimerCB", 1, 10s));
  ASSERT_TRUE(log.WaitFor("ThreatStateMonitor: Agent DOWN", 1, 5s));
  const std::string text = log.Text();
  // Within 15 s of the start the tick first counts it up, then finds no stub.
  EXPECT_LT(text.find("ThreatStateMonitor: Agent UP"), text.find("ThreatStateMonitor: Agent DOWN"));
  sha::TnThreatStateMsg state;
  EXPECT_EQ(Read(state), AGENT_DOWN);

  // A detector that comes later is found by the kept connection.
  auto detector = std::make_unique<FakeDetector>(endpoint_);
  ASSERT_TRUE(Eventually(
      [&] {
        sha::TnThreatStateMsg read;
        return Read(read) == AGENT_UP;
      },
      20s, 100ms));
}

}  // namespace
}  // namespace ozn::OznProxy::test
