// One logical switch port down the whole road: a controller writes it to a
// store-server, the agent's store side and configuration app (in this
// process) turn it into port-control messages on "kcp_hxklink", the
// port-control module in a real hxkhost sets the properties in the switch's
// property store (read back through the host's admin socket), and the
// module's VIF report comes back as the agent's runtime rows. Both the store
// and the host are restarted under the agent.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/config_app.h"
#include "agents/config/tests/config_app_stack.h"
#include "agents/config/tests/store_host_road.h"
#include "common/testing/wait.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using namespace testing::road;
using ozn::testing::Eventually;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const char* kVniProp = "com.talvor.net.vxlan.id";
constexpr const char* kBlockProp = "com.talvor.common.port.block";

// A delete names the key fields only.
v::LogSwitchPortConfigMsg PortKey() {
  v::LogSwitchPortConfigMsg key;
  *key.mutable_id() = Id(2);
  return key;
}

std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

class ConfigRoadTest : public StoreHostRoad {
 protected:
  ConfigRoadTest()
      : StoreHostRoad("config-road", "oznt-core, oznt-traceflow, oznt-fc, oznt-swsec, oznt-kcp, tmod_propwatch") {}
  ~ConfigRoadTest() override {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (dispatcher_) dispatcher_->Stop();
    agent_.reset();
  }

  // Unblocked: the block cleared (a full sync clears what it does not name)
  // or set to "false".
  bool Unblocked() {
    return Eventually(
        [&] {
          const std::string a = Ask(std::string("property get ") + kPort + " " + kBlockProp);
          return a == Hex(std::string("false", 6)) || a.rfind("error HXK_NOT_FOUND", 0) == 0;
        },
        60s);
  }
  bool PropertyGone(const char* key) {
    return Eventually(
        [&] { return Ask(std::string("property get ") + kPort + " " + key).rfind("error HXK_NOT_FOUND", 0) == 0; },
        60s);
  }

  void StartAgent() {
    CfgAgent::testing::ConfigAppStack stack;
    stack.Start();
    cache_ = stack.cache;
    queue_ = stack.queue;
    dispatcher_ = stack.dispatcher;
    app_ = stack.app;
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
  }
  bool InSession() {
    return Eventually([&] { return app_->SessionState() == 3; }, 60s);
  }
  // The module's report of the VIF, as the agent keeps it.
  bool VifReported() {
    return Eventually(
        [&] {
          Lock lock(GetGlobalMutex());
          MarrowPropConvertor::PortList ports;
          app_->GetLocalLogicalPortSet(ports);
          auto p = ports.find(UuidMsgToString(Id(2)));
          std::string macs;
          cache_->GetConfigTable()->QueryRuntimeProperty("vif-1", VIF_MAC, macs);
          v::VifStateMsg state;
          return p != ports.end() && p->second.vifId == "vif-1" && state.ParseFromString(macs) &&
                 state.vif_mac_size() == 1 && state.vif_mac(0).mac() == 0x020000002001ull;
        },
        60s);
  }

  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<ConfigApp> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
};

TEST_F(ConfigRoadTest, WriteChangeAndDeleteReachTheSwitch) {
  StartStore();
  StartHost();
  const auto node = Node();
  const auto ls = Switch(5001);
  const auto port = Port();
  Write({&node, &ls, &port});
  StartAgent();
  ASSERT_TRUE(InSession()) << host_->err();
  ASSERT_TRUE(VifReported()) << host_->err();
  EXPECT_TRUE(PropertyIs(kVniProp, Hex(Be32(5001)))) << host_->err();
  EXPECT_TRUE(Unblocked());

  // A change: a new segment id, then the port goes admin down.
  const auto ls2 = Switch(5002);
  Write({&ls2});
  EXPECT_TRUE(PropertyIs(kVniProp, Hex(Be32(5002))));
  const auto down = Port(false);
  Write({&down});
  EXPECT_TRUE(PropertyIs(kBlockProp, Hex(std::string("true", 5))));

  // The port is deleted: its configuration leaves the switch.
  const auto key = PortKey();
  Write({&key}, true);
  EXPECT_TRUE(PropertyGone(kVniProp)) << host_->err();
}

TEST_F(ConfigRoadTest, RestartsOfTheStoreAndTheHostBringFullSyncs) {
  StartStore();
  StartHost();
  const auto node = Node();
  const auto ls = Switch(5001);
  const auto port = Port();
  Write({&node, &ls, &port});
  StartAgent();
  ASSERT_TRUE(InSession()) << host_->err();
  ASSERT_TRUE(VifReported());
  ASSERT_TRUE(PropertyIs(kVniProp, Hex(Be32(5001)))) << host_->err();

  // The host restarts with nothing set: a new session, the module's full
  // sync, and the properties sent again.
  const uint32_t firstSession = ConfigApp::SessionId();
  StopHost();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return app_->SessionState() == 3 && ConfigApp::SessionId() != firstSession; }, 60s))
      << host_->err();
  EXPECT_TRUE(PropertyIs(kVniProp, Hex(Be32(5001)))) << host_->err();

  // The port is deleted while the store is away (another server, on a port
  // of its own, writes the same database); the full sync after the agent
  // reconnects sweeps it.
  StopStore();
  {
    const std::string elsewhere = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
    ozn::velkdb::test::ServerProcess other(dir_.file("db"), {elsewhere});
    ASSERT_TRUE(other.WaitReady(60s)) << other.process().err();
    ozn::AsioOznProvider provider(NoSignals());
    provider.RunAsync(1);
    {
      auto controller = std::make_shared<ozn::velkdb::VelkDbClient>(
          "central-controller", ozn::net::Endpoint(elsewhere), provider, nullptr, true, true, false);
      controller->StartAsync();
      const v::LogSwitchPortConfigMsg key = PortKey();
      const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf({&key}, true);
      std::atomic<bool> done{false};
      controller->Modify({request}, [&] { done = true; });
      ASSERT_TRUE(Eventually([&] { return done.load(); }, 60s));
    }
    provider.StopAndWait();
    other.process().Kill(SIGKILL);
    ASSERT_TRUE(other.process().Wait(30s));
  }
  EXPECT_EQ(Ask(std::string("property get ") + kPort + " " + kVniProp), Hex(Be32(5001)))
      << "nothing reached the agent yet";
  StartStore();
  EXPECT_TRUE(PropertyGone(kVniProp)) << host_->err();
}

// A full sync with the module (the agent's host-reboot sync) sets a secured
// port's security again. What the property store saw of the port's
// switch-security and block keys meanwhile: the security value that caps
// its transmitted broadcasts must stand at every moment, since switch
// security drops a port's features when its enable key is cleared or set
// false and takes the limit only from a security value.
TEST_F(ConfigRoadTest, AFullSyncNeverLeavesThePortWithoutItsBroadcastCap) {
  constexpr uint32_t kTxBroadcastLimit = 20, kTxBroadcastBit = 0x100;
  constexpr const char* kEnabled = "com.talvor.vswitch.port.swsec.enabled";
  constexpr const char* kSecurity = "com.talvor.vswitch.port.swsec.security";
  constexpr const char* kHistory = "test.propwatch.history";
  StartStore();
  StartHost();
  const auto node = Node();
  const auto ls = Switch(5001);
  auto port = Port();
  port.mutable_switch_security()->mutable_config_rate_limit()->set_tx_broadcast(kTxBroadcastLimit);
  Write({&node, &ls, &port});
  StartAgent();
  ASSERT_TRUE(InSession()) << host_->err();
  ASSERT_TRUE(VifReported()) << host_->err();
  // Header only: the features, the four limits (transmitted broadcasts
  // third), no list entries.
  std::string capped(32, '\0');
  capped[1] = static_cast<char>(kTxBroadcastBit >> 8);
  capped[8] = static_cast<char>(kTxBroadcastLimit);
  ASSERT_TRUE(PropertyIs(kSecurity, Hex(capped))) << host_->err();
  ASSERT_TRUE(PropertyIs(kEnabled, Hex(std::string("true", 5))));

  // Whatever the agent sent so far has been applied once the values stand;
  // from here on the history is the full sync's, the one the configuration
  // app asks for after a host reboot.
  ASSERT_EQ(Ask(std::string("property set ") + kPort + " " + kHistory + " 0x00"), "ok");
  {
    Lock lock(GetGlobalMutex());
    app_->converter()->HandleDataplaneFullSync(true);
  }
  auto History = [&] {
    const std::string a = Ask(std::string("property get ") + kPort + " " + kHistory);
    std::string text;
    for (size_t i = 5; i + 1 < a.size(); i += 2) {
      const char c = static_cast<char>(std::stoi(a.substr(i, 2), nullptr, 16));
      if (c == '\0') break;
      text += c;
    }
    return a.rfind("ok 0x", 0) == 0 ? text : "<" + a + ">";
  };
  std::string history;
  ASSERT_TRUE(Eventually(
      [&] {
        history = History();
        return history.find(std::string(" set ") + kSecurity) != std::string::npos;
      },
      60s))
      << "the full sync did not reach the port: " << history;
  // Until the module is done with the sync.
  for (std::string last; last != history; std::this_thread::sleep_for(500ms)) {
    last = history;
    history = History();
  }

  // Walked as switch security applies it.
  bool cap = true;
  std::istringstream lines(history);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string who, what, key, value;
    words >> who >> what >> key >> value;
    if (key == kEnabled && (what == "clear" || value.rfind("66", 0) == 0)) cap = false;  // "f"alse
    if (key == kSecurity && what == "set") cap = value == Hex(capped).substr(5);
    EXPECT_TRUE(cap) << "the port's broadcasts went uncapped at \"" << line << "\" of\n" << history;
    if (!cap) break;
  }
  EXPECT_TRUE(PropertyIs(kSecurity, Hex(capped)));
}

}  // namespace
}  // namespace CfgAgent
