// The daemon health monitor against real daemons: a DaemonHealth server
// (ozn_test_health_daemon) as the node proxy and a store-server, each stopped
// and started again; the session state the converter sends to the
// port-control channel follows them.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/config/health/daemon_health_monitor.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using ozn::testing::Eventually;

// The session states the converter sends, each with the tick it came in.
class Channel : public IConfigApp {
 public:
  void SendToDataplane(uint8_t* msg) override {
    const size_t len = KcpGet16(msg + 2);
    std::lock_guard<std::mutex> lock(mutex_);
    if (len > 80 && KcpGet16(msg + 5) == KCP_UPDATE_GNS_PROP && KcpGet16(msg + 76) == 1) {
      states_.emplace_back(reinterpret_cast<const char*>(msg + 80), ticks_ ? ticks_() : 0);
    }
    std::free(msg);
  }
  std::vector<std::pair<std::string, uint64_t>> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.empty() ? std::string() : states_.back().first;
  }
  void CountTicks(std::function<uint64_t()> ticks) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks_ = std::move(ticks);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, uint64_t>> states_;
  std::function<uint64_t()> ticks_;
};

bool Logged(ozn::testing::LogCapture& log, const std::string& line) {
  return log.Text().find(line) != std::string::npos;
}

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

class HealthMonitorTest : public ::testing::Test {
 protected:
  HealthMonitorTest()
      : dir_("cfgagent-health"),
        storeEndpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        proxyEndpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(1, 2),
        provider_(NoSignals()),
        cache_(new StateCache) {
    provider_.RunAsync(2);
    converter_.reset(new MarrowPropConvertor(cache_.get(), &channel_, nullptr, nullptr));
    converter_->Start(boost::property_tree::ptree());
  }
  ~HealthMonitorTest() override {
    if (monitor_) monitor_->ResetStub();
    monitor_.reset();
    if (store_) store_->Stop();
    if (queue_) queue_->Close();
    store_.reset();
    converter_->Stop();
    provider_.StopAndWait();
  }

  void StartStore() {
    storeServer_ =
        std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{storeEndpoint_});
    ASSERT_TRUE(storeServer_->WaitReady()) << storeServer_->process().err();
  }
  void StopStore() {
    storeServer_->process().Kill(SIGKILL);
    ASSERT_TRUE(storeServer_->process().Wait(10s));
  }
  void StartProxy() {
    proxy_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
        OZN_TEST_HEALTH_DAEMON, "--log-file", dir_.file("proxy.log"), proxyEndpoint_});
    ASSERT_TRUE(proxy_->started()) << proxy_->error();
    ASSERT_TRUE(proxy_->WaitForOutput("daemon: ready", 30s)) << proxy_->out() << proxy_->err();
  }
  void StopProxy() {
    proxy_->Kill(SIGKILL);
    ASSERT_TRUE(proxy_->Wait(10s));
  }
  // The agent's store client, and the controller session up in the store's
  // rows, so that the session state is the daemons' alone.
  void StartMonitor(const DaemonHealthMonitor::Timing& timing) {
    queue_ = std::make_shared<DispatchQueue>();
    store_.reset(new VelkdbClient(queue_, &provider_, storeEndpoint_));
    store_->Start();
    v::VurSessionMsg session;
    session.mutable_vur_id()->set_left(1);
    session.mutable_vur_id()->set_right(50);
    session.set_master(true);
    session.set_state(v::VurSessionMsg::CONNECTED);
    v::MonitorUpdateMsg update;
    update.set_object_type(v::VUR_SESSION);
    update.set_value(session.SerializeAsString());
    v::VurSessionOpMsg op;
    op.mutable_self()->set_op(v::OpMsg::SET);
    update.set_op_msg(op.SerializeAsString());
    UpdateList rows;
    Decoder::StepsFor(v::VUR_SESSION)->front().decode(update, rows);
    converter_->HandleVurSessionUpdate(rows, false);
    monitor_.reset(new DaemonHealthMonitor(converter_.get(), store_.get(), &provider_, proxyEndpoint_, timing));
    DaemonHealthMonitor* monitor = monitor_.get();
    channel_.CountTicks([monitor] { return monitor->Ticks(); });
    monitor_->Start();
  }
  // The state the channel hears next, and how many ticks after `since` it came.
  bool Hears(const std::string& state, uint64_t since, uint64_t* ticks) {
    const size_t before = channel_.states().size();
    if (!Eventually([&] { return channel_.states().size() > before || channel_.last() == state; }, 60s)) return false;
    auto states = channel_.states();
    if (states.back().first != state) return false;
    *ticks = states.back().second - since;
    return true;
  }

  ozn::testing::TempDir dir_;
  const std::string storeEndpoint_;
  const std::string proxyEndpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  boost::intrusive_ptr<StateCache> cache_;
  Channel channel_;
  boost::intrusive_ptr<MarrowPropConvertor> converter_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> storeServer_;
  std::unique_ptr<ozn::testing::Subprocess> proxy_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<DaemonHealthMonitor> monitor_;
};

TEST_F(HealthMonitorTest, SessionStateFollowsTheProxyAndTheStoreGoingAndComing) {
  StartStore();
  StartProxy();
  DaemonHealthMonitor::Timing timing;
  timing.firstTick = 200ms;
  timing.period = 1000ms;
  StartMonitor(timing);
  ASSERT_TRUE(Eventually([&] { return channel_.last() == "up"; }, 60s)) << "both daemons answer";
  EXPECT_EQ(channel_.states().front().first, "down") << "the converter starts down";
  EXPECT_TRUE(monitor_->StoreConnected());
  EXPECT_TRUE(monitor_->ProxyConnected());

  // Losses are seen within two echo periods; comings back when the
  // reconnection is done, whatever its back-off.
  uint64_t ticks = 0;
  uint64_t since = monitor_->Ticks();
  StopProxy();
  ASSERT_TRUE(Hears("down", since, &ticks));
  EXPECT_LE(ticks, 2u);
  EXPECT_FALSE(monitor_->ProxyConnected());
  EXPECT_TRUE(monitor_->StoreConnected());
  StartProxy();
  ASSERT_TRUE(Hears("up", 0, &ticks));

  since = monitor_->Ticks();
  StopStore();
  ASSERT_TRUE(Hears("down", since, &ticks));
  EXPECT_LE(ticks, 2u);
  EXPECT_FALSE(monitor_->StoreConnected());
  EXPECT_TRUE(monitor_->ProxyConnected());
  StartStore();
  ASSERT_TRUE(Hears("up", 0, &ticks));

  // One message per change, nothing in between.
  std::vector<std::string> heard;
  for (const auto& s : channel_.states()) heard.push_back(s.first);
  EXPECT_EQ(heard, (std::vector<std::string>{"down", "up", "down", "up", "down", "up"}));

  // After the reset nothing more reaches the converter.
  monitor_->ResetStub();
  const uint64_t last = monitor_->Ticks();
  StopProxy();
  ASSERT_TRUE(Eventually([&] { return !monitor_->HasStub(); }, 30s));
  std::this_thread::sleep_for(2500ms);  // two periods in which a tick would have run
  EXPECT_EQ(monitor_->Ticks(), last);
  EXPECT_EQ(channel_.states().size(), heard.size());
}

// The store serves DaemonHealth too: the proxy's echo must still go to the
// proxy, so a proxy that hangs is declared gone while the store answers.
TEST_F(HealthMonitorTest, AbsentOrHangingProxyIsDownWhileTheStoreAnswers) {
  ozn::testing::LogCapture log;
  StartStore();
  DaemonHealthMonitor::Timing timing;
  timing.firstTick = 200ms;
  timing.period = 500ms;
  timing.timeout = 4000ms;
  StartMonitor(timing);
  ASSERT_TRUE(Eventually([&] { return monitor_->StoreConnected() && monitor_->Ticks() >= 4; }, 60s));
  EXPECT_FALSE(monitor_->ProxyConnected()) << "no proxy, no stub";
  EXPECT_FALSE(monitor_->HasStub());
  EXPECT_EQ(channel_.last(), "down");
  EXPECT_TRUE(Eventually([&] { return Logged(log, "DaemonHealthMonitor: ping nodeproxyd failed"); }));

  StartProxy();
  ASSERT_TRUE(Eventually([&] { return channel_.last() == "up"; }, 60s));
  // Its answers keep it up past the time-out.
  const uint64_t upAt = monitor_->Ticks();
  ASSERT_TRUE(Eventually([&] { return monitor_->Ticks() >= upAt + 10; }, 60s));
  ASSERT_EQ(channel_.last(), "up");
  EXPECT_EQ(channel_.states().size(), 2u);
  // Stopped, not gone: its connection stays open and the echo unanswered.
  proxy_->Kill(SIGSTOP);
  const bool down = Eventually([&] { return channel_.last() == "down"; }, 60s);
  proxy_->Kill(SIGCONT);
  ASSERT_TRUE(down);
  EXPECT_TRUE(monitor_->StoreConnected());
  EXPECT_TRUE(Eventually([&] { return Logged(log, "DaemonHealthMonitor: nodeproxyd echo timeout (4 sec)"); }));
  // Once the outstanding echo is answered, a later tick brings it back.
  EXPECT_TRUE(Eventually([&] { return channel_.last() == "up"; }, 60s));
}

}  // namespace
}  // namespace CfgAgent
