// The controller sessions and the desired-state flush, read back from a
// real store-server.
#include "proxy/velkdb_session.h"

#include <map>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/tests/proxy_test_support.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace ozn::OznProxy::test {
namespace {

namespace msg = talvor::ozn::velkdb;
using ::ozn::testing::Eventually;
using ::ozn::testing::WriteFile;
using velkdb::test::ServerProcess;
using velkdb::test::StoreClient;


// Drives the session writer against a store-server process and reads the result back over a second
// connection, the reader. SessionTest calls the writer directly with hand-made controller entries;
// ConfigSessionTest puts a ConfigManager in front, so that loading a controller file or reporting
// a state leads to the writes. Sessions are looked up by the right-hand word of the controller's
// UUID, which is 0xa for kA. Store contents are polled for after a write, and a test waits for one
// state before it causes the next.
msg::UuidMsg UuidOf(const char* text) {
  UUID uuid;
  uuid.from_string(text);
  uint64_t words[2];
  uuid.integers(words);
  msg::UuidMsg out;
  out.set_left(words[0]);
  out.set_right(words[1]);
  return out;
}

// The endpoint is built from the server address, or from the name when the server is empty, so an
// entry needs one of the two.
VurConfig Entry(const char* uuid, const std::string& server, const std::string& fqdn,
                const std::string& connected = "") {
  VurConfig entry;
  entry.uuid.from_string(uuid);
  entry.server = server;
  entry.fqdn = fqdn;
  entry.endpoint = net::Endpoint("ssl://" + (server.empty() ? fqdn : server) + ":1235");
  entry.connectedAddress = connected;
  entry.sslEnabled = true;
  return entry;
}

// Members are built in the order they stand: the directory and the store address come before the
// server process that takes both.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady()) << server_.process().err();
    // The reader connects only after the server is ready, and the session under test is created
    // last, on a provider that already runs.
    reader_ = std::make_unique<StoreClient>(store_, "central-controller");
    ASSERT_TRUE(reader_->connected());
    provider_.RunAsync(2);
    session_ = std::make_shared<VelkdbClient>(provider_, net::Endpoint(store_));
  }
  void TearDown() override {
    // Lets go of the fixture's session before the provider it was built on stops.
    session_.reset();
    provider_.StopAndWait();
  }

  // The objects of `type` now in the store.
  std::vector<msg::TypedObjectMsg> Objects(msg::ObjectType type) {
    msg::GetRequestMsg request;
    request.add_object()->set_object_type(type);
    std::vector<msg::GetResponseMsg> answer;
    std::vector<msg::TypedObjectMsg> objects;
    // A failed call gives the same empty list as a store without such objects.
    if (!reader_->Call(&msg::VelkDb::Stub::Get, request, &answer).ok()) return objects;
    for (const auto& response : answer) {
      for (const auto& object : response.object()) {
        // Entries without a body carry no object and would falsify the counts the tests compare.
        if (object.has_object_body()) objects.push_back(object);
      }
    }
    return objects;
  }

  std::map<uint64_t, msg::VurSessionMsg> Sessions() { return StoredSessions(*reader_); }

  // Waits until the sessions satisfy `ready`.
  bool SessionsBecome(const std::function<bool(const std::map<uint64_t, msg::VurSessionMsg>&)>& ready) {
    // Reads the store anew on each poll, since a write may land after the call that asked for it
    // has returned.
    return Eventually([&] { return ready(Sessions()); });
  }

  ::ozn::testing::TempDir dir_{"proxy-session"};
  const std::string store_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  ServerProcess server_{dir_.file("db"), {store_}};
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<VelkdbClient> session_;
  std::unique_ptr<StoreClient> reader_;
};

TEST_F(SessionTest, OneSessionPerControllerAndOneMaster) {
  // The three entries cover the sources of a session's address: a numeric server, a name alone,
  // and a name with the address of a live connection.
  const std::vector<VurConfig> entries = {Entry(kA, "10.0.0.1", ""), Entry(kB, "", "vur-b.example"),
                                          Entry(kC, "", "vur-c.example", "10.1.1.3")};
  struct Case {
    const char* name;
    const char* named;
    msg::VurSessionMsg::SessionState state;
  } cases[] = {
      {"master connected", kA, msg::VurSessionMsg::CONNECTED},
      {"named controller down keeps the master mark", kB, msg::VurSessionMsg::DISCONNECTED},
      {"unknown controller", "00000000-0000-0000-0000-000000000000", msg::VurSessionMsg::CONNECTED},
  };
  ::ozn::testing::LogCapture log;
  // The cases run on one session object and one store, so each write must also undo the master
  // mark and the state left by the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const msg::UuidMsg named = UuidOf(c.named);
    session_->WriteVurSession(named, c.state, entries);
    ASSERT_TRUE(SessionsBecome([&](const auto& sessions) {
      if (sessions.size() != 3) return false;
      for (const auto& [low, s] : sessions) {
        // The key is the low word of the UUID. In the last case no entry matches the named
        // controller, so no session may be master and all three must be DISCONNECTED, although the
        // call says CONNECTED.
        const bool isNamed = low == named.right();
        if (s.master() != isNamed) return false;
        // The reported state belongs to the named controller alone; the others read DISCONNECTED
        // whatever was passed.
        if (s.state() != (isNamed ? c.state : msg::VurSessionMsg::DISCONNECTED)) return false;
      }
      return true;
    }));
  }
  auto sessions = Sessions();
  EXPECT_EQ(sessions[0xa].ip().ipv4(), 0x0a000001u);
  EXPECT_EQ(sessions[0xa].server_port(), 1235u);
  EXPECT_EQ(sessions[0xb].ip().ipv4(), 0u) << "a name that is no address";
  EXPECT_EQ(sessions[0xb].fqdn(), "vur-b.example");
  EXPECT_EQ(sessions[0xc].ip().ipv4(), 0x0a010103u) << "the live connection's address";
  EXPECT_NE(log.Text().find("errorCode=\"PRX0301\""), std::string::npos);

  // The entries decide which sessions exist: with an empty list the stored ones go, even though
  // the call names a connected controller.
  session_->WriteVurSession(UuidOf(kA), msg::VurSessionMsg::CONNECTED, {});
  EXPECT_TRUE(SessionsBecome([](const auto& sessions) { return sessions.empty(); }));
}

TEST_F(SessionTest, MarkDisconnectedKeepsTheMaster) {
  session_->WriteVurSession(UuidOf(kA), msg::VurSessionMsg::CONNECTED,
                            {Entry(kA, "10.0.0.1", ""), Entry(kB, "10.0.0.2", "")});
  // Both sessions must be in the store before the marking, or the test could not tell a changed
  // session from one written later.
  ASSERT_TRUE(SessionsBecome([](const auto& s) { return s.size() == 2; }));
  session_->MarkVurSessionsDisconnected();
  ASSERT_TRUE(SessionsBecome([](const auto& sessions) {
    // Only the state changes. The master mark stays on kA, so a reader still sees which controller
    // was master last.
    return sessions.size() == 2 && sessions.at(0xa).state() == msg::VurSessionMsg::DISCONNECTED &&
           sessions.at(0xa).master();
  }));
}

// The configuration drives the writer as the command socket and the
// handshake will: address updates, maintenance mode and the flush.
class ConfigSessionTest : public SessionTest {
 protected:
  // The base set-up must come first, as it creates the session that is wired to the configuration
  // here.
  void SetUp() override {
    SessionTest::SetUp();
    WriteFile(dir_.file("proxy.xml"),
              ProxyConfig("<configFile>" + info_ + "</configFile><allowPlainControllers>true</allowPlainControllers>"));
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    // A weak pointer, so that the entry source held by the session does not keep the configuration
    // alive.
    std::weak_ptr<ConfigManager> weak = config_;
    session_->SetEntrySource([weak] { return weak.lock()->VurConfigs(); });
    config_->SetVelkdbClient(session_);
  }

  // The reload is told no path; the file is found through the configFile element that SetUp wrote
  // into proxy.xml. The result is false for a document that cannot be used.
  bool Load(const std::string& document) {
    WriteFile(info_, document);
    return config_->LoadControllerInfo("");
  }

  // Stores one object the flush must remove, the logical switch, and one it must leave, the host's
  // configuration.
  void PutSwitchAndHost() {
    msg::LogSwitchConfigMsg logSwitch;
    *logSwitch.mutable_id() = UuidOf(kA);
    logSwitch.set_vni(5001);
    msg::HostConfigMsg host;
    *host.mutable_id() = UuidOf(kNode);
    ASSERT_TRUE(reader_->Put(velkdb::test::PutOf({&logSwitch, &host})).ok());
  }

  const std::string info_ = dir_.file("controller-info.xml");
  std::shared_ptr<ConfigManager> config_ = std::make_shared<ConfigManager>(1235);
};

TEST_F(ConfigSessionTest, AddressChangePatchesTheSessions) {
  ASSERT_TRUE(Load(ControllerInfo({{kA, "10.0.0.1", "vur-a", false, ""}})));
  config_->UpdateVurSessionState(UuidOf(kA), msg::VurSessionMsg::CONNECTED);
  ASSERT_TRUE(SessionsBecome([](const auto& s) { return s.size() == 1 && s.at(0xa).ip().ipv4() == 0x0a000001u; }));
  // No new state is reported after this load, so the CONNECTED expected below must have survived
  // the patch of address and name.
  ASSERT_TRUE(Load(ControllerInfo({{kA, "10.0.0.7", "vur-a2", false, ""}})));
  EXPECT_TRUE(SessionsBecome([](const auto& s) {
    return s.size() == 1 && s.at(0xa).ip().ipv4() == 0x0a000007u && s.at(0xa).fqdn() == "vur-a2" &&
           s.at(0xa).state() == msg::VurSessionMsg::CONNECTED;
  }));
}

TEST_F(ConfigSessionTest, MaintenanceModeSkipsSessionWritesAndMarksThemDown) {
  ASSERT_TRUE(Load(ControllerInfo({{kA, "10.0.0.1", "", false, ""}})));
  config_->UpdateVurSessionState(UuidOf(kA), msg::VurSessionMsg::CONNECTED);
  ASSERT_TRUE(SessionsBecome([](const auto& s) { return s.size() == 1; }));
  // Turning the mode on is enough to mark the stored session down; no state is reported in
  // between.
  ASSERT_TRUE(config_->SetMaintenanceMode(true));
  ASSERT_TRUE(SessionsBecome([](const auto& s) {
    return s.size() == 1 && s.at(0xa).state() == msg::VurSessionMsg::DISCONNECTED;
  }));
  ::ozn::testing::LogCapture log;
  // The log is read right after the call without a wait, so the refusal has to be logged before
  // the call returns.
  config_->UpdateVurSessionState(UuidOf(kA), msg::VurSessionMsg::CONNECTED);
  EXPECT_NE(log.Text().find("mmode enabled; not updating VUR session state"), std::string::npos);
}

TEST_F(ConfigSessionTest, DesiredStateFlushedOnlyWhenAWholeFileDropsTheNode) {
  // The objects go in first, so that an early flush by one of the loads below would show as a
  // missing switch.
  PutSwitchAndHost();
  ASSERT_TRUE(Load(ControllerInfo({{kA, "10.0.0.1", "", false, ""}}, kNode)));
  config_->UpdateVurSessionState(UuidOf(kA), msg::VurSessionMsg::CONNECTED);
  ASSERT_TRUE(SessionsBecome([](const auto& s) { return s.size() == 1; }));

  // Neither a document cut short nor another document is a file without the node.
  EXPECT_FALSE(Load("<config><connectionList>"));
  EXPECT_FALSE(Load("<settings/>"));
  // A failed load must leave the node's UUID as it was; losing it here would make the next load
  // look like a node that has just been added.
  EXPECT_EQ(config_->tnUuid(), kNode);
  // A whole file that still names the node is the counter-check: the switch is still there
  // afterwards.
  ASSERT_TRUE(Load(ControllerInfo({{kA, "10.0.0.1", "", false, ""}}, kNode)));
  EXPECT_EQ(Objects(msg::LOG_SWITCH_CONFIG).size(), 1u);

  // The same controller without the node argument: this is the one change that triggers the flush,
  // which is then waited for.
  ASSERT_TRUE(Load(ControllerInfo({{kA, "10.0.0.1", "", false, ""}})));
  EXPECT_TRUE(Eventually([&] { return Objects(msg::LOG_SWITCH_CONFIG).empty(); }));
  EXPECT_EQ(Objects(msg::HOST_CONFIG).size(), 1u) << "the host's own objects stay";
  EXPECT_EQ(Sessions().size(), 1u) << "the sessions stay";
  // Pins the size of the flush list, so adding or removing a type means changing this number too.
  EXPECT_EQ(DesiredStateTypes().size(), 72u);
}

}  // namespace
}  // namespace ozn::OznProxy::test
