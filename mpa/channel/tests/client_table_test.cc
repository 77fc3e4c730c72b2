// The health client against a fake node proxy when its peers misbehave:
// no agent on the bus port, a hub whose stub cannot be made, the
// information service restarting, the master moving while reports are
// being sent. What the client answers a send must match what reaches the
// hubs: a report told as sent is never lost.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/channel/health/health_client.h"
#include "mpa/channel/mpa_client_private.h"
#include "mpa/channel/tests/fake_hub.h"
#include "mpa/channel/tests/fake_node_proxy.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using namespace channel_testing;
using testing::Eventually;
using Clock = std::chrono::steady_clock;
using ShaClient = MpaClientPrivate<talvor::ozn::sha::ShaMpService::Stub>;

constexpr uint64_t kHost = 0x99;

// The health client started on its own thread against HealthPeers.
class HealthRig : public HealthPeers {
 public:
  explicit HealthRig(const std::vector<uint64_t>& served, int level = OZN_INFO) : HealthPeers(served, level) {
    runner_ = std::thread([this] { EXPECT_TRUE(sha::startClient(settings)); });
    EXPECT_TRUE(Eventually([] { return handler() && handler()->client(); }));
    client_ = std::dynamic_pointer_cast<ShaClient>(handler()->client());
    EXPECT_TRUE(client_);
    EXPECT_TRUE(Eventually([this] { return info.subscribed() > 0 && client_->isConnectedToTnProxy(); }));
  }
  ~HealthRig() {
    destroyOZNShaClient();
    runner_.join();
    TnProxyClientCommon::uninit();
  }

  static std::shared_ptr<sha::CommunicationHandler> handler() { return sha::CommunicationHandler::GetInstance(); }
  // Publishes `hubs` and waits for the handshake with the master.
  void Route(const std::vector<std::pair<uint64_t, bool>>& hubs, uint64_t master) {
    info.Publish(Hubs(hubs, kHost));
    ASSERT_TRUE(Eventually([&] { return client_->getMasterVozUuid() == HubText(master) && client_->AppInitDone(); },
                           20s));
  }
  // One report through the handler: 0 when the client took it.
  int32_t Send() {
    return handler()->SendMsg(nullptr, "ShaReportMsg", reinterpret_cast<const uint8_t*>(report_.data()),
                              static_cast<int>(report_.size()));
  }
  size_t Received() { return hub.reports().size(); }

  std::shared_ptr<ShaClient> client_;

 private:
  std::thread runner_;
  const std::string report_ = [] {
    talvor::ozn::sha::ShaReportMsg report;
    *report.mutable_oid() = Uuid(3, 4);
    return report.SerializeAsString();
  }();
};

// Before the node proxy lists a hub the client is on the bus, where no
// agent listens here: a report is refused, not claimed; once a hub is
// listed the same client sends through it.
TEST(ClientTable, AgentAbsentRefusesUntilAHubIsListed) {
  if (const int fd = testing::DialLoopbackTcp(9002); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "something listens on the agent's port 9002";
  }
  HealthRig rig({1});
  EXPECT_LT(rig.client_->cookie(), 0);
  EXPECT_NE(rig.Send(), 0);
  EXPECT_FALSE(rig.client_->isOznRpcEnabled());
  rig.Route({{1, true}}, 1);
  EXPECT_EQ(rig.Send(), 0);
  ASSERT_TRUE(Eventually([&] { return rig.Received() == 1; }));
}

// The stub of a listed hub nobody serves is asked for again after 1, 2,
// 4, 5 and 5 seconds; a report meanwhile is refused.
TEST(ClientTable, StubCreationBacksOffToFiveSeconds) {
  testing::LogCapture capture(OZN_DEBUG);
  HealthRig rig({}, OZN_DEBUG);
  rig.info.Publish(Hubs({{1, true}}, kHost));
  const std::string attempt = "MpaClientPrivate GetStub (" + HubText(1) + ")";
  std::vector<Clock::time_point> at;
  const auto deadline = Clock::now() + 25s;
  while (at.size() < 6 && Clock::now() < deadline) {
    if (testing::CountOf(capture.Text(), attempt) > at.size()) at.push_back(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(rig.Send(), 0) << "no stub for the master";
  capture.Stop();
  ASSERT_EQ(at.size(), 6u);
  const double expected[] = {1, 2, 4, 5, 5};
  for (size_t i = 0; i < 5; ++i) {
    const double gap = std::chrono::duration<double>(at[i + 1] - at[i]).count();
    SCOPED_TRACE(i);
    EXPECT_GT(gap, expected[i] - 0.1);
    EXPECT_LT(gap, expected[i] + 0.6);
  }
}

// The information service going away leaves the forwarding side alone;
// once it is back the client subscribes again and follows its new list.
TEST(ClientTable, InformationServiceRestartKeepsReportsFlowing) {
  HealthRig rig({1, 2});
  rig.Route({{1, true}, {2, false}}, 1);
  const int subscribed = rig.info.subscribed();
  rig.infoPeer.Stop();
  rig.info.Forget();
  EXPECT_EQ(rig.Send(), 0);
  ASSERT_TRUE(Eventually([&] { return rig.Received() == 1; }));

  rig.infoPeer.Start({&rig.info});
  ASSERT_TRUE(Eventually([&] { return rig.info.subscribed() > subscribed; }, 20s));
  rig.Route({{1, false}, {2, true}}, 2);
  EXPECT_EQ(rig.Send(), 0);
  ASSERT_TRUE(Eventually([&] { return rig.Received() == 2; }));
}

// Reports sent without a pause while the master moves back and forth:
// every one the client took arrives.
TEST(ClientTable, MasterChangeMidSendLosesNoTakenReport) {
  HealthRig rig({1, 2});
  rig.Route({{1, true}, {2, false}}, 1);
  std::atomic<bool> done{false};
  std::atomic<size_t> taken{0};
  std::thread sender([&] {
    while (!done) {
      if (rig.Send() == 0) ++taken;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int round = 0; round < 4; ++round) {
    const bool first = round % 2 == 1;
    rig.Route({{1, first}, {2, !first}}, first ? 1 : 2);
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  sender.join();
  EXPECT_GT(taken.load(), 0u);
  ASSERT_TRUE(Eventually([&] { return rig.Received() >= taken; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.Received(), taken.load());
}

}  // namespace
}  // namespace ozn
