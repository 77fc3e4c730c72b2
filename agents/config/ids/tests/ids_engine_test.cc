// The IDS engine client and the IDS application against a stand-in engine
// (a Python program on a Unix socket): the requests as sent, replies split
// over many reads, engine errors, the tenants of the store's profiles, and
// their registration again after the engine restarted.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <mutex>
#include <thread>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/ids/ids_engine.h"
#include "agents/config/ids/ids_engine_reply.h"
#include "agents/config/ids/ids_main.h"
#include "agents/config/ids/ids_msg_cache.h"
#include "agents/config/ids/tests/ids_test_support.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent::testing {
namespace {

using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Replies come five bytes at a time.
class IdsEngineTest : public ::testing::Test {
 protected:
  IdsEngineTest() : workers_(1, 4), level_(cfgAgentIdsLogLevel, LEVEL_DEBUG), dir_("ids-engine"),
                    double_(dir_, {"--chunk", "5"}) {}
  void SetUp() override {
    ASSERT_TRUE(double_.Start());
    engine_->initialize(double_.socket());
    ASSERT_TRUE(ozn::testing::Eventually([&] { return engine_->connected(); }, 20s));
  }
  void TearDown() override { engine_->stop(); }

  ScopedWorkers workers_;
  ozn::testing::ScopedLevel level_;
  ozn::testing::TempDir dir_;
  EngineDouble double_;
  boost::intrusive_ptr<IDSEngine> engine_{new IDSEngine(nullptr)};
};

TEST_F(IdsEngineTest, CommandsAreSentAsJsonAndTheirRepliesRead) {
  // A file name that JSON must escape reaches the engine whole.
  const std::string file = dir_.file("we\"ird\\name.yaml");
  ASSERT_TRUE(engine_->createTenant(3, file));
  TenantTable tenants;
  ASSERT_TRUE(engine_->listTenants(tenants));
  EXPECT_EQ(tenants, (TenantTable{{"name", 3}}));  // after the last "\" and before the last "."

  const auto requests = double_.Requests();
  EXPECT_TRUE(Has(requests, "{ \"version\": \"0.1\" }"));
  const std::string escaped = [&] {
    std::string out;
    for (char c : file) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }();
  EXPECT_TRUE(Has(requests, "{\"command\": \"register-tenant\", \"arguments\": {\"id\": 3, \"filename\": \"" +
                                escaped + "\"}}"));
  EXPECT_TRUE(
      Has(requests,
          "{\"arguments\": {\"id\": 3, \"hargs\": 3, \"htype\": \"vlan\"}, \"command\": \"register-tenant-handler\"}"));
  for (const auto& line : requests) EXPECT_NE(line.rfind("BAD ", 0), 0u) << line;
  const auto checked = ozn::testing::RunProcess({"python3", "-m", "json.tool", "--json-lines", double_.log()});
  EXPECT_TRUE(checked.ok()) << checked.Describe();

  uint64_t uptime = 0;
  EXPECT_TRUE(engine_->getUptime(uptime));
  EXPECT_GE(uptime, 7u);
  bool flag = false;
  EXPECT_TRUE(engine_->setAlertLog(true));
  EXPECT_TRUE(engine_->getAlertLog(flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(engine_->WriteIdsEvtSyslog(true));
  EXPECT_TRUE(engine_->GetIdsEvtSyslog(flag));
  EXPECT_TRUE(flag);
  uint32_t level = 0;
  EXPECT_TRUE(engine_->setLogLevel(9));
  EXPECT_TRUE(engine_->getLogLevel(level));
  EXPECT_EQ(level, 9u);
  std::string counters;
  EXPECT_TRUE(engine_->dumpCounters(counters));
  EXPECT_NE(counters.find("\"tenants\": 1"), std::string::npos) << counters;

  EXPECT_TRUE(engine_->deleteTenant(3));
  ozn::testing::LogCapture log;
  EXPECT_FALSE(engine_->deleteTenant(3));  // the engine no longer has it
  // A request the engine could not take is not sent cut short.
  EXPECT_FALSE(engine_->createTenant(4, dir_.file(std::string(600, 'x') + ".yaml")));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("ids: IDSEngine::deleteTenant: Received error from IDS engine"), std::string::npos);
  EXPECT_NE(text.find("longer than the engine takes"), std::string::npos);
}

// A socket path longer than the address holds is refused, not cut to a
// path that may name another socket.
TEST(IdsEngineAddressTest, OverlongSocketPathIsNotCutShort) {
  ScopedWorkers workers(1, 4);
  ozn::testing::ScopedLevel level(cfgAgentIdsLogLevel, LEVEL_ERROR);
  ozn::testing::TempDir dir("ids-path");
  const size_t room = sizeof(sockaddr_un::sun_path) - 1;
  const std::string base = dir.file("");
  ASSERT_LT(base.size() + 5, room);
  // The stand-in listens on a path of exactly the room there is.
  const std::string name = std::string(room - base.size(), 'e');
  EngineDouble engine(dir, {}, name);
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(engine.socket().size(), room);
  boost::intrusive_ptr<IDSEngine> client(new IDSEngine(nullptr));
  ozn::testing::LogCapture log;
  client->initialize(engine.socket() + "-other");
  ASSERT_TRUE(log.WaitFor("Could not connect to IDS engine File name too long"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(client->connected());
  client->stop();
}

TEST(IdsReplyTest, CompleteObjectsAndTenantLists) {
  ozn::testing::ScopedLevel level(cfgAgentIdsLogLevel, LEVEL_ERROR);
  EXPECT_TRUE(ResponseComplete("{\"return\": \"OK\"}"));
  EXPECT_FALSE(ResponseComplete("{\"return\": \"OK\""));
  EXPECT_FALSE(ResponseComplete("[1, 2]"));
  EXPECT_TRUE(ParseResponse("{\"return\": \"OK\", \"message\": 1}"));
  EXPECT_FALSE(ParseResponse("{\"return\": \"NOK\"}"));
  EXPECT_FALSE(ParseResponse("{\"return\": 1}"));
  EXPECT_FALSE(ParseResponse("{\"message\": 1}"));

  TenantTable table;
  EXPECT_TRUE(ParseTenantList(
      "{\"return\": \"OK\", \"message\": [5, {\"filename\": \"/c/a.b.yaml\", \"tenant-id\": 3, \"vlan-id\": 3},"
      " {\"filename\": \"/c/zero.yaml\", \"tenant-id\": 0, \"vlan-id\": 4}, {\"filename\": \"plain\", "
      "\"tenant-id\": 5, \"vlan-id\": 5}]}",
      table));
  EXPECT_EQ(table, (TenantTable{{"a.b", 3}, {"plain", 5}}));
  EXPECT_FALSE(ParseTenantList("{\"return\": \"OK\", \"message\": [{\"filename\": \"a\", \"tenant-id\": 3}]}", table));
  EXPECT_FALSE(ParseTenantList("{\"return\": \"OK\", \"message\": {}}", table));
}

// The application between a dispatcher, a store client that keeps what is
// written, the stand-in engine and a recorded module mode.
class IdsAppTest : public ::testing::Test {
 protected:
  IdsAppTest()
      : workers_(1, 6),
        level_(cfgAgentIdsLogLevel, LEVEL_DEBUG),
        dir_("ids-app"),
        double_(dir_),
        cache_(new StateCache),
        dispatcher_(new MsgDispatcher(std::make_shared<DispatchQueue>())),
        store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        app_(new IDSMain(cache_->GetConfigTable(), dispatcher_.get(), store_.get())) {
    app_->SetModeSwitch([this](bool enable) {
      std::lock_guard<std::mutex> lock(mutex_);
      modes_.push_back(enable);
      return failMode_ ? 19u : 0u;
    });
  }
  ~IdsAppTest() override { app_->stopApp(); }

  void Start() {
    boost::property_tree::ptree cfg;
    cfg.put("default.ids_conf_path", dir_.file("conf"));
    cfg.put("default.ids_rule_path", dir_.file("rules"));
    cfg.put("default.ids_sig_dump_dir", dir_.file("dump"));
    cfg.put("default.ids_command_socket_path", double_.socket());
    app_->startApp(cfg);
  }
  void Dispatch(const UpdateList& rows, bool fullSync = false) {
    dispatcher_->Dispatch(Batch{{{IDS, rows}}, fullSync});
  }
  std::set<std::string> EngineProfiles() {
    std::set<std::string> names;
    app_->getProfiles(true, names);
    return names;
  }
  std::vector<std::string> Barriers() {
    std::vector<std::string> out;
    auto& q = *store_->GetWriteQueue();
    while (q.size() > 0) {
      std::unique_ptr<ModifyRequestList> list(q.Get());
      for (const auto& request : *list) {
        v::ProcessedBarrierMsg m;
        m.ParseFromString(request.modify(0).put().object().object_body());
        out.push_back(std::to_string(m.vertical_id()) + " " + std::to_string(m.barrier_num()));
      }
    }
    return out;
  }
  std::vector<bool> Modes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_;
  }

  ScopedWorkers workers_;
  ozn::testing::ScopedLevel level_;
  ozn::testing::TempDir dir_;
  EngineDouble double_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<IDSMain> app_;
  std::mutex mutex_;
  std::vector<bool> modes_;
  std::atomic<bool> failMode_{false};
};

TEST_F(IdsAppTest, ProfilesBecomeTenantsAgainAfterTheEngineRestarts) {
  ozn::testing::LogCapture log;
  ASSERT_TRUE(double_.Start());
  Start();
  // Connected before any store update: nothing to do yet.
  ASSERT_TRUE(log.WaitFor("Ignoring setIdsConnected since IDSMsgCache is not primed."));

  const std::string sigs = SignatureList({{10, 1, "YWJj"}, {20, 2, "YWI="}});
  Dispatch({HostRow(5, IDS_STATUS_ENABLED), SignaturesRow(Gzip(sigs), "classes\n"), ProfileRow(1, "10:1"),
            ProfileRow(2, "20:2"), BarrierRow(5)},
           true);
  ASSERT_TRUE(log.WaitFor("Updated the processed barrier number to velkdb: 5"));
  const std::set<std::string> both = {ProfileName(1), ProfileName(2)};
  EXPECT_EQ(EngineProfiles(), both);
  EXPECT_EQ(Modes(), std::vector<bool>{true});
  EXPECT_EQ(Barriers(), std::vector<std::string>{"10 5"});
  EXPECT_EQ(ReadText(dir_.file("rules/" + ProfileName(2) + ".rules")), "ab\n");

  // A new engine knows no tenant: the agent registers both again, with
  // the files it wrote, on its own.
  double_.Stop();
  ASSERT_TRUE(log.WaitFor("Detected IDS Engine restart"));
  ASSERT_TRUE(double_.Start());
  ASSERT_TRUE(ozn::testing::Eventually([&] { return EngineProfiles() == both; }, 20s));
  const auto requests = double_.Requests();
  const auto handlers = std::count_if(requests.begin(), requests.end(), [](const std::string& r) {
    return r.find("\"register-tenant-handler\"") != std::string::npos;
  });
  EXPECT_EQ(handlers, 4);

  // A mode that the module refuses fails the pass, but the changed
  // profile still replaces its tenant and the barrier is written.
  failMode_ = true;
  Dispatch({HostRow(5, IDS_STATUS_DISABLED), ProfileRow(1, "20:2"), BarrierRow(6)});
  ASSERT_TRUE(log.WaitFor("ids: IDSApp::processRequest: Failed to process config changes"));
  // Every pass writes the newest barrier, the one after the restart too.
  EXPECT_EQ(Barriers(), (std::vector<std::string>{"10 5", "10 6"}));
  EXPECT_EQ(Modes(), (std::vector<bool>{true, false}));
  EXPECT_EQ(EngineProfiles(), both);
  EXPECT_TRUE(Has(double_.Requests(), "{\"command\": \"unregister-tenant\", \"arguments\": {\"id\": 3}}"));
  EXPECT_EQ(ReadText(dir_.file("rules/" + ProfileName(1) + ".rules")), "ab\n");
  bool status = true;
  uint64_t uptime = 0;
  app_->getStatus(false, status, uptime);
  EXPECT_FALSE(status);
  app_->getStatus(true, status, uptime);
  EXPECT_TRUE(status);
}

TEST_F(IdsAppTest, ChangesWaitForAnAbsentEngineAndItsFailuresResyncTenants) {
  ozn::testing::LogCapture log;
  Start();
  Dispatch({HostRow(5, IDS_STATUS_ENABLED), ProfileRow(1, "10:1"), BarrierRow(8)}, true);
  // Without the engine the pass keeps its flags and writes no barrier.
  ASSERT_TRUE(log.WaitFor("ids: IDSApp::syncTenants: Failed to get list of tenants"));
  EXPECT_TRUE(Barriers().empty());
  EXPECT_TRUE(Modes().empty());

  ASSERT_TRUE(double_.Start());
  ASSERT_TRUE(log.WaitFor("Updated the processed barrier number to velkdb: 8"));
  EXPECT_EQ(EngineProfiles(), std::set<std::string>{ProfileName(1)});
  EXPECT_EQ(Barriers(), std::vector<std::string>{"10 8"});
  EXPECT_EQ(Modes(), std::vector<bool>{true});

  // An engine that refuses to drop a tenant: the pass fails and the next
  // one reads the engine's tenants again.
  double_.Stop();
  EngineDouble refusing(dir_, {"--fail", "unregister-tenant-handler"});
  ASSERT_TRUE(refusing.Start());
  ASSERT_TRUE(log.WaitFor("Updated the processed barrier number to velkdb: 8", 2));
  const size_t lists = ozn::testing::CountOf(log.Text(), "Invoked with request {\"command\": \"list-tenants\"}");
  Dispatch({ProfileRow(1, "10:1,20:2")});
  ASSERT_TRUE(log.WaitFor("ids: IDSApp::updateTenants: Error deleting Tenant 3"));
  ASSERT_TRUE(log.WaitFor("Invoked with request {\"command\": \"list-tenants\"}", lists + 1));
}

}  // namespace
}  // namespace CfgAgent::testing
