// The controller sessions: written into a store-server by the node proxy's
// own writer, followed by the vertical through the exporter's store client
// and answered over the vertical's client; and the table's rules on updates
// and channel reports, fed straight in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "exporter/verticals/tnode/tests/pull_road.h"
#include "exporter/verticals/tnode/transport_node_status_reporter.h"
#include "proxy/config_manager.h"
#include "proxy/velkdb_session.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace ozn::exporter {
namespace {

namespace store = talvor::ozn::velkdb;
using ozn::OznProxy::VurConfig;
using pulls::PullRoad;

constexpr const char* kA = "00000000-0000-0000-0000-00000000000a";
constexpr const char* kB = "00000000-0000-0000-0000-00000000000b";

// The store's message carries the id as two 64-bit halves, filled in the order integers() delivers
// them.
store::UuidMsg UuidOf(const char* text) {
  UUID uuid;
  uuid.from_string(text);
  uint64_t words[2];
  uuid.integers(words);
  store::UuidMsg out;
  out.set_left(words[0]);
  out.set_right(words[1]);
  return out;
}

VurConfig Controller(const char* uuid, const std::string& address) {
  VurConfig entry;
  entry.uuid.from_string(uuid);
  entry.server = address;
  entry.endpoint = net::Endpoint("ssl://" + address + ":1235");
  entry.sslEnabled = true;
  return entry;
}

// Hands the store client back through `holder` because the caller decides whether to run it.
// Nothing is started here: SessionsTest starts the provider and the client itself, SessionTable
// leaves them idle.
std::shared_ptr<TransportNodeStatusReporter> Reporter(const std::string& storeEndpoint,
                                                      std::shared_ptr<VelkDbClientExporter>* holder) {
  *holder = std::make_shared<VelkDbClientExporter>(storeEndpoint);
  return std::make_shared<TransportNodeStatusReporter>(*holder, std::make_shared<PnicBondReporter>(),
                                                       std::make_shared<TunnelReporter>());
}

// What a control-connection answer says, in one line.
std::string Read(const tns::ControlConnStatusesMsg& m) {
  std::string out = std::to_string(int(m.status_summary().rolled_up_status())) + " up " +
                    std::to_string(m.status_summary().num_up()) + " down " +
                    std::to_string(m.status_summary().num_down()) + ":";
  for (const auto& c : m.controllers()) {
    // Any status other than UP prints as "/down".
    out += " " + std::to_string(c.controller_ip().ipv4()) + (c.status() == tns::ControlConnStatusMsg::UP ? "/up" : "/down");
  }
  return out;
}

// Two separate clients meet at one store server: writer_ puts sessions in as the node proxy does,
// and holder_ feeds them to the reporter. A test writes through the first and reads what arrives
// through road_.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be ready before either client is set up. The reporter is built before its
    // store client starts, so it exists when the first updates come in.
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
    writerProvider_.RunAsync(1);
    writer_ = std::make_shared<OznProxy::VelkdbClient>(writerProvider_, net::Endpoint(endpoint_));
    reporter_ = Reporter(endpoint_, &holder_);
    holder_->provider().RunAsync(1);
    holder_->client()->Start();
    road_ = std::make_unique<PullRoad>(reporter_);
  }
  void TearDown() override {
    // The road closes its client while the providers still run, and the writer is released before
    // its own provider is stopped. The reporter and its store client go later, with the fixture
    // object.
    road_.reset();
    writer_.reset();
    writerProvider_.StopAndWait();
    holder_->provider().StopAndWait();
  }

  // True once the control-connection answer reads `want`.
  bool Answers(const std::string& want) {
    // A write reaches the reporter through the server at some later time, so the pull is repeated
    // until the wanted text appears or the wait runs out. The last answer read is kept for the
    // failure message.
    std::string last;
    const bool ok = ::ozn::testing::Eventually([&] {
      tns::ControlConnStatusesMsg m;
      if (!road_->PullOne("ControlConnStatusesMsg", &m)) return false;
      last = Read(m);
      return last == want;
    });
    EXPECT_TRUE(ok) << "last answer: " << last << "\nwanted: " << want;
    return ok;
  }

  ::ozn::testing::TempDir dir_{"tnode-sessions"};
  // Fixed for the life of the test, so that a restarted server listens where both clients already
  // look for it. Members are initialised in declaration order, and the server below needs this and
  // the directory above.
  const std::string endpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  std::unique_ptr<velkdb::test::ServerProcess> server_ =
      std::make_unique<velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
  AsioOznProvider writerProvider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<OznProxy::VelkdbClient> writer_;
  std::shared_ptr<VelkDbClientExporter> holder_;
  std::shared_ptr<TransportNodeStatusReporter> reporter_;
  std::unique_ptr<PullRoad> road_;
};

TEST_F(SessionsTest, MasterSessionsAnsweredAndRebuiltAfterTheStoreComesBack) {
  const std::vector<VurConfig> controllers = {Controller(kA, "10.0.0.1"), Controller(kB, "10.0.0.2")};
  const std::string a = std::to_string(0x0a000001u);
  const std::string b = std::to_string(0x0a000002u);

  // Only the master is listed; the other controller is disconnected.
  writer_->WriteVurSession(UuidOf(kB), store::VurSessionMsg::DISCONNECTED, controllers);
  // Each write names one controller as the session's own and passes the full list. That controller
  // becomes the master, here kB, and the roll-up follows its state alone.
  ASSERT_TRUE(Answers("3 up 0 down 1: " + b + "/down"));
  writer_->WriteVurSession(UuidOf(kA), store::VurSessionMsg::CONNECTED, controllers);
  ASSERT_TRUE(Answers("1 up 1 down 0: " + a + "/up"));
  // The table holds both controllers even though the answer lists just the master.
  EXPECT_EQ(reporter_->GetVurSessions().size(), 2u);

  // Without the store the connection reads down; the list stays.
  server_.reset();
  // The summary and the list disagree on purpose: the counts speak of the lost store connection,
  // while the entry still shows the last state known for the controller.
  ASSERT_TRUE(Answers("3 up 0 down 1: " + a + "/up"));
  // Uses the same database path and endpoint as before. The test writes nothing after the restart,
  // so the answer can recover only through the clients reconnecting.
  server_ = std::make_unique<velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
  ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
  ASSERT_TRUE(Answers("1 up 1 down 0: " + a + "/up"));

  // No controller at all: down with nothing counted.
  writer_->WriteVurSession(UuidOf(kA), store::VurSessionMsg::CONNECTED, {});
  // An empty controller list removes the sessions written earlier. The down count is 0 here but 1
  // when the store is away, which tells the two apart.
  ASSERT_TRUE(Answers("3 up 0 down 0:"));
  EXPECT_TRUE(reporter_->GetVurSessions().empty());
}

// `right` serves both as the low half of the id and as the IPv4 address, so session 1 appears as
// "1/up". Without a value the update still has its operation but names no session.
store::MonitorUpdateMsg Update(uint64_t right, bool master, store::VurSessionMsg::SessionState state,
                               store::OpMsg::Operation op, bool withValue = true) {
  store::VurSessionMsg session;
  session.mutable_vur_id()->set_right(right);
  session.mutable_ip()->set_ipv4(uint32_t(right));
  session.set_master(master);
  session.set_state(state);
  store::VurSessionOpMsg ops;
  ops.mutable_self()->set_op(op);
  store::MonitorUpdateMsg update;
  update.set_object_type(store::VUR_SESSION);
  if (withValue) update.set_value(session.SerializeAsString());
  update.set_op_msg(ops.SerializeAsString());
  return update;
}

TEST(SessionTable, UpdatesAndChannelReports) {
  std::shared_ptr<VelkDbClientExporter> holder;
  // A store nobody serves: the vertical is fed by hand.
  auto reporter = Reporter("tcp://127.0.0.1:1", &holder);
  // Fills the message straight from the reporter, with no client or pull in between, so every step
  // can be checked at once without waiting.
  auto summary = [&] {
    auto m = std::make_shared<tns::ControlConnStatusesMsg>();
    reporter->FillControlConnStatuses(m);
    return Read(*m);
  };
  const auto CONNECTED = store::VurSessionMsg::CONNECTED;
  const auto DISCONNECTED = store::VurSessionMsg::DISCONNECTED;
  // The one down is the store connection itself, as no controller is listed.
  EXPECT_EQ(summary(), "3 up 0 down 1:") << "not connected to the store yet";

  reporter->ChannelStatusCallback(true);
  // The steps build on each other and cannot be reordered: each expected size and answer includes
  // what the earlier ones left in the table. Removing session 1, for example, leaves session 2,
  // which is not a master, so nothing is counted.
  struct Step {
    const char* what;
    store::MonitorUpdateMsg update;
    size_t sessions;
    std::string answer;
  } steps[] = {
      {"master connected, other disconnected (first update after the channel came up)",
       Update(1, true, CONNECTED, store::OpMsg::SET), 1, "1 up 1 down 0: 1/up"},
      {"a second session, not master", Update(2, false, DISCONNECTED, store::OpMsg::SET), 2, "1 up 1 down 0: 1/up"},
      {"an update without value changes nothing", Update(2, true, DISCONNECTED, store::OpMsg::SET, false), 2,
       "1 up 1 down 0: 1/up"},
      {"any operation but SET removes", Update(1, true, CONNECTED, store::OpMsg::UPDATE), 1, "3 up 0 down 0:"},
      {"session 2 becomes master, disconnected", Update(2, true, DISCONNECTED, store::OpMsg::SET), 1,
       "3 up 0 down 1: 2/down"},
      {"two masters, one up: degraded", Update(3, true, CONNECTED, store::OpMsg::SET), 2, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    reporter->MonitorCallback(s.update);
    EXPECT_EQ(reporter->GetVurSessions().size(), s.sessions);
    // An empty answer means that the step is not compared here. It marks the last step, whose
    // degraded roll-up is checked by name and count after the loop.
    if (!s.answer.empty()) {
      EXPECT_EQ(summary(), s.answer);
    }
  }
  auto m = std::make_shared<tns::ControlConnStatusesMsg>();
  reporter->FillControlConnStatuses(m);
  EXPECT_EQ(m->status_summary().rolled_up_status(), tns::StatusSummaryMsg::DEGRADED);
  EXPECT_EQ(m->status_summary().num_up(), 1u);
  EXPECT_EQ(m->status_summary().num_down(), 1u);

  // Down, then up: the first update after it starts the table afresh, even
  // one without a value.
  reporter->ChannelStatusCallback(false);
  // Losing the channel clears nothing; the table is emptied only by the first update after the
  // channel is back.
  EXPECT_EQ(reporter->GetVurSessions().size(), 2u);
  reporter->ChannelStatusCallback(true);
  // Without a value nothing is added either, so the two old sessions go and the table is empty.
  reporter->MonitorCallback(Update(9, true, CONNECTED, store::OpMsg::SET, false));
  EXPECT_TRUE(reporter->GetVurSessions().empty());
  reporter->ChannelStatusCallback(false);
  reporter->ChannelStatusCallback(true);
  reporter->MonitorCallback(Update(7, true, CONNECTED, store::OpMsg::SET));
  const VurSessionTable table = reporter->GetVurSessions();
  ASSERT_EQ(table.size(), 1u);
  ControllerId seven{};
  // The id was built with only its right half set, to 7, so the 7 must be in the last of the 16
  // bytes.
  seven[15] = 7;
  ASSERT_EQ(table.count(seven), 1u) << "the id is the 16 bytes, most significant first";
  EXPECT_TRUE(table.at(seven).connected);

  // An update that parses as nothing addresses the all-zero id and removes.
  store::MonitorUpdateMsg junk;
  junk.set_value("\xff\xff");
  // Puts a session under the all-zero id first, so that there is something to remove. Together
  // with session 7 that makes two, and the junk update takes it back to one.
  reporter->MonitorCallback(Update(0, true, CONNECTED, store::OpMsg::SET));
  EXPECT_EQ(reporter->GetVurSessions().size(), 2u);
  reporter->MonitorCallback(junk);
  EXPECT_EQ(reporter->GetVurSessions().size(), 1u);
}

}  // namespace
}  // namespace ozn::exporter
