// The L2 app over a real kernel link to a test peer of the overlay channel:
// the mapping session (replay held back and written in one full-sync
// write, sessions of another id, out-of-sync restarts, instances), the
// readiness rule, hostile module messages, routing domains and their lists,
// and the VTEP pairs of a desired batch.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/l2_app.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "channel_fixtures.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnl2_wire.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using ozn::testing::Eventually;
using testing::Gnl2Peer;
using Bytes = std::vector<uint8_t>;
using Lock = std::lock_guard<std::recursive_mutex>;

using testing::Hex;
// Looks a captured module message up by its fixture name and returns its bytes. A misspelt name
// fails the test at once but still returns, with an empty vector, because the non-fatal failure
// macro is the kind that may be used in a function returning a value.
Bytes Module(const std::string& name) {
  for (const auto& f : gnl2fixtures::kModuleMessages)
    if (name == f.name) return Hex(f.hex);
  ADD_FAILURE() << "no fixture " << name;
  return {};
}

// Fixes the left half at 0x1111, so ids differ only in the right half. Id(0xa) therefore appears
// on the wire as 0000000000001111 followed by 000000000000000a, which is what kRdA further down
// spells out.
v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x1111);
  id.set_right(n);
  return id;
}

// Runtime writes of the L2 table as its observers see them.
class RuntimeWrites : public SCL2TableObserver {
 public:
  // Desired-state changes are ignored on purpose: the tests put those rows in themselves, and
  // recording them would spoil the counts that they take of runtime writes.
  void ProcessL2DesiredStateUpdate(const UpdateList&, bool) override {}
  // Each callback becomes one entry, even when it brings several rows. That lets a test tell one
  // batched write from a series of small ones, and the flag kept beside the rows shows whether the
  // write was a full sync.
  void ProcessL2RuntimeStateUpdate(const UpdateList& changes, bool fullSync) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back({changes, fullSync});
  }
  // Returns a copy made under the lock, so a caller can index it while later writes are still
  // being added. Two calls may see different lengths, so a test takes one copy when it needs a
  // consistent view.
  std::vector<std::pair<UpdateList, bool>> writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  // The second half of each pair is the fullSync flag that came with the rows.
  std::vector<std::pair<UpdateList, bool>> writes_;
};

// Fixture that joins a real L2App to a fake module peer over a named link, with a state cache in
// between. Tests put desired rows into the cache or messages into the peer, then look at what
// arrives on the other side. A test sets the peer's replay or turns off its automatic answers
// before StartApp, since the app opens its session as it starts. The tables and the app's maps are
// used under the global mutex, the peer's received list under the peer's own lock.
class L2AppTest : public ::testing::Test {
 protected:
  L2AppTest() : dir_("cfgagent-l2"), workers_(2, 6) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    // The old level is kept because the setting is global to the process. Several tests look for
    // text in the log, so it is raised to trace for the fixture's life and put back in the
    // destructor.
    savedLevel_ = cfgAgentLogLevel;
    cfgAgentLogLevel = LEVEL_TRACE;
    // The link name must equal the hxklink.path that StartApp configures, or the app and the peer
    // would not meet.
    peer_ = std::make_unique<Gnl2Peer>("gnl2_hxklink");
    cache_.reset(new StateCache);
    dispatcher_.reset(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>()));
    // Registered before any app exists, so the very first runtime write is recorded too. The table
    // is handed the address of a member, which is why the destructor has to take it out again.
    cache_->GetL2Table()->RegisterRuntimeStateObserver(&writes_);
  }
  ~L2AppTest() override {
    // The app is stopped first, while the cache, the peer and the observer are all still there.
    // The pointer is empty if a test ended before it called StartApp.
    if (app_) app_->Stop();
    cache_->GetL2Table()->UnregisterRuntimeStateObserver(&writes_);
    cfgAgentLogLevel = savedLevel_;
  }

  // The store's first full sync: logical switch 1 on VNI 5001.
  void ConfigureSwitch() {
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = Id(1);
    ls.set_vni(5001);
    const std::string id = Id(1).SerializeAsString();
    // Two rows make up a switch: an object row with INVALID_PROPERTY and no value, then the LS_VNI
    // property whose value is a serialized config message. Both carry the same serialized id as
    // their key.
    UpdateList rows{VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, ""),
                    VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_VNI, ls.SerializeAsString())};
    // Table updates are made with the global mutex held, here and in the other helpers that change
    // a table.
    Lock lock(GetGlobalMutex());
    // The true marks this batch as a full sync. The app writes its runtime rows only after the
    // store's first full sync, so a test that expects writes calls this, before or after StartApp.
    cache_->GetConfigTable()->UpdateDesiredState(rows, true);
  }
  // Only creates and starts the app. It does not wait for the session, so a caller follows it with
  // StateIs or a wait on the peer.
  void StartApp() {
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "gnl2_hxklink");
    app_.reset(new L2App(cfg, cache_.get(), dispatcher_.get()));
    app_->Start();
  }
  // Polls for up to 30 seconds. The values seen in these tests are 1 once the session is opened
  // and not yet acknowledged, 2 after the ack, and 3 after the full sync end.
  bool StateIs(int32_t s) {
    return Eventually([&] { return app_->SessionState() == s; }, 30s);
  }
  // The count doubles as the index of the next message to arrive, which is how tests use it as a
  // starting point. The lock is released on return, so messages may come in right after.
  size_t Received() {
    auto lock = peer_->Lock();
    return peer_->received().size();
  }
  // What the app sends while `act` runs: a state query after it marks the end.
  std::vector<Bytes> SentBy(const std::function<void()>& act) {
    // What earlier steps (or the replay's end) still have on the way arrives
    // before a first mark, so that none of it is taken for this step's.
    const size_t marks = [&] {
      // The lock lives only inside this lambda. Holding it across the WaitFor below would keep it
      // from the side that has to record the new message.
      auto lock = peer_->Lock();
      return peer_->Count(VXLAN_MSG_STATE_QUERY);
    }();
    app_->SendStateQuery();
    // Waits for one state query more than before. Messages on the link keep their order, so once
    // this query is in, what the app had sent earlier is in as well.
    if (!peer_->WaitFor([&](const Gnl2Peer& p) { return p.Count(VXLAN_MSG_STATE_QUERY) > marks; })) {
      ADD_FAILURE() << "no fence before the step";
      return {};
    }
    // Index of the first message that can belong to the step, just past the opening query.
    const size_t before = Received();
    act();
    app_->SendStateQuery();
    std::vector<Bytes> out;
    // The step's output is complete when the newest message is a state query that lies beyond the
    // starting index. This holds for what the app sends before act returns, so a step that
    // triggers work on another thread has to wait for its effect inside act.
    if (!peer_->WaitFor([&](const Gnl2Peer& p) {
          return p.received().size() > before && Gnl2Peer::Get16(p.received().back().data()) == VXLAN_MSG_STATE_QUERY;
        })) {
      ADD_FAILURE() << "no fence";
      return out;
    }
    auto lock = peer_->Lock();
    // Drops the closing query. With before at 3 and a step that sends two messages, the peer ends
    // with six, and indexes 3 and 4 are returned while index 5, the query, is left out.
    out.assign(peer_->received().begin() + static_cast<long>(before), peer_->received().end() - 1);
    return out;
  }
  // Looks in the runtime state of switch 1 only, and compares serialized bytes, so the expected
  // message must have exactly the same fields set as the stored one.
  bool Has(uint32_t property, const std::string& value) {
    Lock lock(GetGlobalMutex());
    std::list<std::string> values;
    cache_->GetL2Table()->QueryRuntimeProperties(Id(1).SerializeAsString(), static_cast<int32_t>(property), values);
    for (const auto& x : values)
      if (x == value) return true;
    return false;
  }

  ozn::testing::TempDir dir_;
  testing::ScopedWorkers workers_;
  int savedLevel_ = 0;
  std::unique_ptr<Gnl2Peer> peer_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  // Declared after cache_ and so destroyed before it. The destructor's unregistering is what keeps
  // the table from holding a pointer to a dead observer.
  RuntimeWrites writes_;
  // Last member, so it is released first, ahead of the dispatcher, the cache and the peer it works
  // with.
  boost::intrusive_ptr<L2App> app_;
};

// The decoded form of the "vm mac learned" fixture: MAC 02:00:00:00:aa:01 behind VTEP 192.0.2.1.
// Tests compare its serialized form with cached rows, so a change here has to go together with the
// fixture and the hex strings that use the same addresses.
v::LogSwitchMacEntryMsg LearnedMac() {
  v::LogSwitchMacEntryMsg m;
  m.mutable_mac()->set_mac(0x02000000aa01);
  m.mutable_vtep_ip()->set_ipv4(0xc0000201);
  m.mutable_vtep_mac()->set_mac(0x020000000001);
  return m;
}
v::LogSwitchIpEntryMsg LearnedIp() {
  v::LogSwitchIpEntryMsg m;
  m.mutable_ip()->set_ipv4(0x0a000001);
  m.mutable_mac()->set_mac(0x02000000aa01);
  return m;
}

TEST_F(L2AppTest, TheReplayIsHeldBackAndWrittenInOneFullSyncWrite) {
  // The switch is configured before the app starts, so the only thing that can hold the rows back
  // is the replay itself.
  ConfigureSwitch();
  // The module's replay uses the id of the open it answers.
  peer_->SetReplay({Module("instance join"), Module("vni join report"), Module("vm mac learned"),
                    Module("vm ip learned")});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  // The replay answers the open, so the session can end before the peer has
  // read the configuration sent after the open.
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.received().size() >= 2; }));
  {
    auto lock = peer_->Lock();
    EXPECT_EQ(peer_->lastOpenId(), L2App::SessionId());
    ASSERT_GE(peer_->received().size(), 2u);
    const Bytes& open = peer_->received()[0];
    // Message type 13 of length 13, holding item 1 of length 9, which is the 13 bytes without the
    // 4-byte message head; 01 is the open. The last four bytes are the session id and were checked
    // through lastOpenId above.
    EXPECT_EQ(Bytes(open.begin(), open.begin() + 9), Hex("000d 000d 0001 0009 01"));
    EXPECT_EQ(peer_->received()[1].size(), 40u) << "the initial configuration follows the open";
  }
  // One write, marked as a full sync, with the join first.
  ASSERT_TRUE(Eventually([&] { return !writes_.writes().empty(); }));
  const auto writes = writes_.writes();
  // Four replayed messages must not give four writes. A count above one here means rows escaped
  // before the full sync end.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].second);
  const std::string ls = Id(1).SerializeAsString();
  // (Each report of a switch whose join is not in the cache yet brings its
  // own join row; the cache tells one.)
  const UpdateList expected{
      VelkDBUpdateMsg(LOG_SWITCH_STATE, ls, OPERATION_UPDATE, INVALID_PROPERTY, ""),
      VelkDBUpdateMsg(LOG_SWITCH_STATE, ls, OPERATION_UPDATE, L2_VM_MAC, LearnedMac().SerializeAsString()),
      VelkDBUpdateMsg(LOG_SWITCH_STATE, ls, OPERATION_UPDATE, L2_VM_IP, LearnedIp().SerializeAsString())};
  // Compares the whole list, so the order counts: the object row must come before the properties
  // that hang on it.
  EXPECT_EQ(writes[0].first, expected);
  EXPECT_TRUE(Has(L2_VM_MAC, LearnedMac().SerializeAsString()));
  {
    Lock lock(GetGlobalMutex());
    EXPECT_EQ(app_->Instances(), (std::set<uint32_t>{7}));
    // The map goes from the VNI to a pair of the instance that joined it and the id of the
    // configured switch.
    EXPECT_EQ(app_->JoinedVnis().at(5001), std::make_pair(7u, ls));
  }
  // One instance: its global replication mode is sent at the end of the replay.
  EXPECT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(VXLAN_MSG_GLOBAL_REPLICATION) == 1; }));

  // After the replay a report is written at once, not as a full sync.
  ASSERT_TRUE(peer_->Send(Hex("0005 001c 0002 0018 00000007 00001389 0001 0a000001 02000000aa01")));
  ASSERT_TRUE(Eventually([&] { return writes_.writes().size() == 2; }));
  EXPECT_FALSE(writes_.writes()[1].second);
  EXPECT_FALSE(Has(L2_VM_IP, LearnedIp().SerializeAsString()));
}

// Walks one session through its states by hand. The steps share the session and each starts from
// the state the one before it left, so their order cannot be changed freely.
TEST_F(L2AppTest, SessionControlTable) {
  // With automatic answers off the peer neither acknowledges nor replays, so the session stays in
  // state 1 until a step sends the ack itself.
  peer_->SetAuto(false);
  StartApp();
  // The peer has seen an open once the last id is not zero. Only then is the app's session id
  // read, to be used for matching and for deliberately wrong messages.
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.lastOpenId() != 0; }));
  ASSERT_TRUE(StateIs(1));
  const uint32_t id = L2App::SessionId();
  struct Step {
    const char* name;
    Bytes msg;
    const char* line;
    int32_t state;
  };
  // Before the ack nothing moves the state: neither a foreign id, nor an early full sync end, nor
  // a close. After it, an end with id + 1 leaves the state at 2 and only the end with the
  // session's own id reaches 3.
  const Step steps[] = {
      {"ack of another session", Gnl2Peer::Session(2, id - 1), "LCP00408", 1},
      {"full sync end before the ack", Gnl2Peer::Session(3, id), "full sync end message from dataplane", 1},
      {"unsupported item", Hex("000d 000d 0002 0009 02 00000000"), "unsupported session control data type 2", 1},
      {"close", Gnl2Peer::Session(4, id), "Session Close", 1},
      {"ack", Gnl2Peer::Session(2, id), "open ack message from dataplane", 2},
      {"full sync end of another session", Gnl2Peer::Session(3, id + 1), "LCP00408", 2},
      {"full sync end", Gnl2Peer::Session(3, id), "full sync end message from dataplane", 3},
  };
  for (const Step& s : steps) {
    // Capturing begins before the message is sent, so a fast reply from the app's thread cannot be
    // logged unseen. It is stopped before the assertions, which may leave the function.
    ozn::testing::LogCapture log;
    const bool sent = peer_->Send(s.msg);
    const bool seen = log.WaitFor(s.line);
    const std::string text = log.Stop();
    ASSERT_TRUE(sent) << s.name;
    EXPECT_TRUE(seen) << s.name << "\n" << text;
    EXPECT_EQ(app_->SessionState(), s.state) << s.name;
  }
  EXPECT_EQ(L2App::SessionId(), id) << "no session control opens a session";
}

TEST_F(L2AppTest, OutOfSyncReportsOpenANewSessionWhoseReplayReplacesTheInstances) {
  // The second message is an instance change, type 15 and 9 bytes long, in which instance 8 joins.
  // Together with the fixture's instance 7 the first session ends with two instances.
  peer_->SetReplay({Module("instance join"), Gnl2Peer::Bytes(Hex("000f 0009 00000008 01"))});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  const uint32_t first = L2App::SessionId();
  {
    ozn::testing::LogCapture log;
    // An in-sync report must be seen and change nothing. It is the counterpart of the out-of-sync
    // report below and shows that the report's content, not its arrival, starts a new session.
    const bool sent = peer_->Send(Module("state report in sync"));
    const bool seen = log.WaitFor("Control plane OutOfSync:False");
    log.Stop();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(seen);
    EXPECT_EQ(L2App::SessionId(), first);
  }
  // Two instances: the global replication is refused.
  EXPECT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(VXLAN_MSG_GLOBAL_REPLICATION) == 0; }));
  // The next session replays instance 8 alone. Since a replay states the module's whole set,
  // instance 7 has to go although no message says that it left.
  peer_->SetReplay({Gnl2Peer::Bytes(Hex("000f 0009 00000008 01"))});
  ozn::testing::LogCapture log;
  const bool sent = peer_->Send(Module("state report out of sync"));
  // The new session takes the next number, so the open that answers this report is told from the
  // first one by first + 1.
  const bool reopened = peer_->WaitFor([&](const Gnl2Peer& p) { return p.lastOpenId() == first + 1; });
  const bool removed = log.WaitFor("Remove old instance 7");
  log.Stop();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(removed);
  // The first session had also reached 3, so this check has meaning only after the new open and
  // the removal have been waited for.
  ASSERT_TRUE(StateIs(3));
  Lock lock(GetGlobalMutex());
  EXPECT_EQ(app_->Instances(), (std::set<uint32_t>{8}));
}

TEST_F(L2AppTest, BeforeTheAckOnlySessionMessagesAreActedOn) {
  ConfigureSwitch();
  peer_->SetAuto(false);
  StartApp();
  ASSERT_TRUE(StateIs(1));
  // Both start messages are waited for, so the session is known to be open, and still not
  // acknowledged, when the cases begin.
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.received().size() == 2; })) << "open and configuration";
  struct Case {
    const char* name;
    Bytes msg;
    const char* line;
  };
  // The same three messages are accepted as part of a replay in other tests. Here the missing ack
  // is the only difference, so the log line names the readiness rule as the reason for the drop.
  const Case cases[] = {
      {"vni join", Module("vni join report"), "not ready to receive internal vxlan VNI change message"},
      {"instance", Module("instance join"), "not ready to receive internal vxlan instance change message"},
      {"update (dumped first)", Module("vm ip learned"), "not ready to receive internal vxlan update message"},
  };
  for (const Case& c : cases) {
    ozn::testing::LogCapture log;
    const bool sent = peer_->Send(c.msg);
    const bool seen = log.WaitFor(c.line);
    const std::string text = log.Stop();
    ASSERT_TRUE(sent && seen) << c.name << "\n" << text;
    // Compares two truths: whether the log holds a message dump, and whether the case's name
    // begins with "update". Only the update message is dumped before readiness is tested, so
    // renaming that case would break the check.
    EXPECT_EQ(text.find("VXLAN Message") != std::string::npos, std::string(c.name).find("update") == 0) << c.name;
  }
  Lock lock(GetGlobalMutex());
  // A log line alone would not prove the drop, so the maps and the runtime writes are checked too.
  EXPECT_TRUE(app_->JoinedVnis().empty());
  EXPECT_TRUE(app_->Instances().empty());
  EXPECT_TRUE(writes_.writes().empty());
}

// What a hostile or confused module may send: each is dropped with
// LCP00407, nothing of it is applied and nothing goes back.
TEST_F(L2AppTest, HostileModuleMessagesAreDroppedUnacknowledged) {
  ConfigureSwitch();
  // The replay brings just the join, which gives exactly one write. The valid report at the end of
  // the test must then be the second.
  peer_->SetReplay({Module("vni join report")});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  ASSERT_TRUE(Eventually([&] { return writes_.writes().size() == 1; }));
  struct Case {
    const char* name;
    const char* hex;
    const char* line;
  };
  // Each case breaks one rule. An item claims 0xf0, or 240, bytes in a message of 28; a list has
  // one entry but 9 removals. Some logged lengths leave out the 4-byte message head: a VNI change
  // of 12 bytes is reported as 8, while a short session control is reported with its full 12. The
  // later cases are types the module should not send, some of them the agent's own outgoing ones.
  const Case cases[] = {
      {"item length below 4", "0005 0010 0002 0002 00000007 00001389", "element length below its head"},
      {"item past the message", "0005 001c 0002 00f0 00000007 00001389 0000 0a000001 02000000aa01",
       "element past the message"},
      {"removals overrun the entries", "0005 001c 0002 0018 00000007 00001389 0009 0a000001 02000000aa01",
       "removals past the item's entries"},
      {"VTEP item shorter than its head", "0005 000e 0005 000a 00000007 0000", "update item shorter than its head"},
      {"rd vtep removals overrun",
       "0005 0032 0009 002e 00000000000000000000000000000000 00000007 01 00ff c0000201 00000005 c0000200 020000000001 00",
       "removals past the item's entries"},
      {"vni change cut short", "0003 000c 00000007 00001389", "invalid VNI Membership Change message length 8"},
      {"instance change cut short", "000f 0008 00000007", "invalid instance change message length 4"},
      {"state report without payload", "000c 0008 0001 0004", "unsupported state report data length 0"},
      {"state report of another item", "000c 0009 0002 0005 01", "unsupported state report data type 2"},
      {"session control cut short", "000d 000c 0001 0008 02 010203", "invalid session control message length 12"},
      {"no item in a session control", "000d 0004", "invalid session control message length 4"},
      {"unsupported update item", "0005 000a 0006 0006 0000", "unsupported update data type 6"},
      {"type 0", "0000 0004", "unknown vxlan msg 0"},
      {"type 8", "0008 0004", "unknown vxlan msg 8"},
      {"the agent's state query", "000b 0008 0001 0004", "unknown vxlan msg 11"},
      {"the agent's rd membership", "000e 0004", "unknown vxlan msg 14"},
      {"the agent's global replication", "0010 0009 00000007 01", "unknown vxlan msg 16"},
      {"the agent's controller ip", "03e9 0004", "unknown vxlan msg 1001"},
      {"init", "0001 0004", "internal vxlan message(type:1) need handler"},
      {"configure", "0002 0004", "internal vxlan message(type:2) need handler"},
      {"link change", "0004 0009 00000007 00", "internal vxlan message(type:4) need handler"},
  };
  // Fenced, so that what the session's start still has on the way is not
  // taken for an answer.
  const std::vector<Bytes> answers = SentBy([&] {
    for (const Case& c : cases) {
      // A fresh capture for each message ties the expected line to that message, since several
      // cases share the same text.
      ozn::testing::LogCapture log;
      const bool sent = peer_->Send(Hex(c.hex));
      const bool seen = log.WaitFor(c.line);
      const std::string text = log.Stop();
      // A fatal assertion inside a lambda leaves only the lambda, so SentBy would carry on. The
      // HasFatalFailure check after it is what ends the test.
      ASSERT_TRUE(sent && seen) << c.name << "\n" << text;
      EXPECT_NE(text.find("LCP00407"), std::string::npos) << c.name;
    }
    // A valid report afterwards is applied: the link and the session stand.
    ASSERT_TRUE(peer_->Send(Module("vm ip learned")));
    // Waiting here, before SentBy sends its closing query, makes sure the last message has been
    // dealt with, so that any answer to it would fall within the collected range.
    ASSERT_TRUE(Eventually([&] { return writes_.writes().size() == 2; }));
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(answers.empty()) << "nothing is acknowledged, yet " << answers.size() << " messages came back";
  // Looks at the last row only, because a join row may stand ahead of the IP row in the same
  // write.
  EXPECT_EQ(writes_.writes()[1].first.back(),
            VelkDBUpdateMsg(LOG_SWITCH_STATE, Id(1).SerializeAsString(), OPERATION_UPDATE, L2_VM_IP,
                            LearnedIp().SerializeAsString()));
  Lock lock(GetGlobalMutex());
  // The count is still the one join of the replay: the cut-short VNI change, which names the same
  // VNI, neither removed it nor added another.
  EXPECT_EQ(app_->JoinedVnis().size(), 1u);
  EXPECT_EQ(app_->SessionState(), 3);
}

// ConfigureSwitch is left out, so VNI 5001 has no switch id to write under. The last part of this
// path, where the configuration arrives, is covered by
// AConfigurationArrivingLateReleasesTheQueuedRows.
TEST_F(L2AppTest, ReportsOfAnUnknownSwitchWaitForItsLogicalSwitch) {
  peer_->SetReplay({Module("vni join report"), Module("vm ip learned")});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  // Held to the end of the test because q below is a reference into the app's own map, not a copy.
  Lock lock(GetGlobalMutex());
  // The store has not sent its first full sync: nothing is written and the
  // rows (one join row first) stay queued without an object id.
  EXPECT_TRUE(app_->GlobalRDSyncPending());
  ASSERT_EQ(app_->QueuedVniMsgs().count(5001), 1u);
  const UpdateList& q = app_->QueuedVniMsgs().at(5001);
  ASSERT_EQ(q.size(), 2u);
  // The empty object id is a placeholder that is filled in once a configuration gives VNI 5001 a
  // switch. Until then the queue is keyed by VNI alone.
  EXPECT_EQ(q.front(), VelkDBUpdateMsg(LOG_SWITCH_STATE, "", OPERATION_UPDATE, INVALID_PROPERTY, ""));
  EXPECT_EQ(q.back().propertyType, static_cast<uint32_t>(L2_VM_IP));
  EXPECT_TRUE(writes_.writes().empty());
}

TEST_F(L2AppTest, RoutingDomainListsSplitPastOneMessage) {
  peer_->SetAuto(false);
  StartApp();
  ASSERT_TRUE(StateIs(1));
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.received().size() == 2; })) << "open and configuration";
  const size_t before = Received();
  // Five more than one message may hold, so the split gives one full message and a second with
  // five ids.
  const size_t many = VXLAN_RD_LIST_MAX_IDS + 5;
  for (size_t i = 0; i < many; ++i) {
    L2App::RoutingDomainInfo rd;
    rd.id = Id(1000 + i);
    // All domains share switch id 7. The list is sent per switch id, so sharing it is what makes
    // them compete for room in one message.
    rd.switchId = 7;
    app_->SetRoutingDomain(rd.id.SerializeAsString(), rd);
  }
  L2App::RoutingDomainInfo unknown;
  unknown.id = Id(5);
  app_->SetRoutingDomain(unknown.id.SerializeAsString(), unknown);  // switch not known: not listed
  app_->SendRoutingDomainLists();
  // Exactly two messages: had the domain without a switch id been listed, it would have shown up
  // as a further list or as an extra id in the count below.
  ASSERT_TRUE(peer_->WaitFor([&](const Gnl2Peer& p) { return p.received().size() == before + 2; }));
  auto lock = peer_->Lock();
  size_t ids = 0;
  for (size_t i = before; i < before + 2; ++i) {
    const Bytes& m = peer_->received()[i];
    EXPECT_EQ(gnl2wire::ValidateMessage(m.data(), static_cast<uint32_t>(m.size())), nullptr);
    ASSERT_EQ(VxlanGet16(m.data() + 4), VXLAN_UPDATE_RD_LIST);
    EXPECT_EQ(VxlanGet32(m.data() + 8), 7u);
    // Takes the 9 bytes ahead of the ids off the item's length and divides by the 16 bytes of an
    // id. The second message has an item length of 89, and (89 - 9) / 16 gives 5.
    ids += (VxlanGet16(m.data() + 6) - 9u) / 16;
  }
  EXPECT_EQ(ids, many);
  // The first message is filled to the limit before a second is begun: 4 bytes of message head, 9
  // of item head, then the largest number of ids.
  EXPECT_EQ(peer_->received()[before].size(), 13 + 16 * VXLAN_RD_LIST_MAX_IDS);
}

// The controllers' entries of switch 1: 10.0.0.1 behind 02:00:00:00:aa:01
// (VTEP 192.0.2.1), 10.0.0.2 whose MAC has no row, 02:00:00:00:aa:03 behind
// VTEP group 9, and fd00::1 behind aa:01.
TEST_F(L2AppTest, QueriesAreAnsweredFromTheDesiredCache) {
  ConfigureSwitch();
  const std::string ls = Id(1).SerializeAsString();
  // Builds a desired IP row. When v6 is given the IPv4 argument is ignored, so the IPv6 row below
  // passes 0 for it.
  auto ipRow = [&](uint32_t ip, uint64_t mac, const std::string& v6 = "") {
    v::LogSwitchIpEntryMsg m;
    if (v6.empty()) {
      m.mutable_ip()->set_ipv4(ip);
    } else {
      m.mutable_ip()->set_ipv6(v6);
    }
    m.mutable_mac()->set_mac(mac);
    return VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, L2_VM_IP, m.SerializeAsString());
  };
  v::LogSwitchMacEntryMsg direct = LearnedMac(), grouped;
  // This MAC sits behind a group label and has no VTEP address, which gives the answer a different
  // shape from that of the direct entry.
  grouped.mutable_mac()->set_mac(0x02000000aa03);
  grouped.set_group_label(9);
  const Bytes v6 = Hex("fd000000000000000000000000000001");
  {
    Lock lock(GetGlobalMutex());
    cache_->GetL2Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, INVALID_PROPERTY, ""), ipRow(0x0a000001, 0x02000000aa01),
         ipRow(0x0a000002, 0x02000000aa02), ipRow(0, 0x02000000aa01, std::string(v6.begin(), v6.end())),
         VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, L2_VM_MAC, direct.SerializeAsString()),
         VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, L2_VM_MAC, grouped.SerializeAsString())},
        true);
  }
  // The session is never acknowledged here. Queries are answered all the same, unlike the reports
  // in BeforeTheAckOnlySessionMessagesAreActedOn, and with no replay under way the message counts
  // stay predictable.
  peer_->SetAuto(false);
  StartApp();
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.received().size() == 2; }));
  struct Case {
    const char* name;
    const char* query;
    const char* answer;  // "" when nothing is sent
  };
  const Case cases[] = {
      {"ARP: found, MAC row missing, unknown",
       "0006 001c 0006 0018 00000007 00001389 0a000001 0a000002 0a000003",
       "0005 004c 0006 0048 00000007 00001389"
       " 0a000001 c0000201 02000000aa01 020000000001"
       " 0a000002 ffffffff ffffffffffff ffffffffffff"
       " 0a000003 ffffffff ffffffffffff ffffffffffff"},
      {"ARP on a VNI without a switch: echoed, all ones", "0006 0014 0006 0010 00000007 00000063 0a000001",
       "0005 0024 0006 0020 00000007 00000063 0a000001 ffffffff ffffffffffff ffffffffffff"},
      {"ND: found", "0006 0020 0007 001c 00000007 00001389 fd000000000000000000000000000001",
       "0005 0030 0007 002c 00000007 00001389 fd000000000000000000000000000001 c0000201 02000000aa01 020000000001"},
      {"MAC: the second unknown, the third behind a group",
       "0006 0022 0004 001e 00000007 00001389 02000000aa01 02000000aa02 02000000aa03",
       "0005 003a 0004 0036 00000007 00001389 0000"
       " 02000000aa01 020000000001 c0000201 00000000"
       " 02000000aa03 ffffffffffff 00000000 00000009"},
      {"MAC: none known, nothing sent", "0006 0016 0004 0012 00000007 00001389 02000000aa02", ""},
  };
  for (const Case& c : cases) {
    const size_t before = Received();
    ASSERT_TRUE(peer_->Send(Hex(c.query))) << c.name;
    if (*c.answer == 0) {
      // Nothing goes back: a known-good ARP query after it is answered first.
      ASSERT_TRUE(peer_->Send(Hex("0006 0014 0006 0010 00000007 00000063 0a000001")));
      // One message after two queries. As the queries are handled in order, an answer to the first
      // would have come ahead of this one or raised the count.
      ASSERT_TRUE(peer_->WaitFor([&](const Gnl2Peer& p) { return p.received().size() == before + 1; }));
      auto lock = peer_->Lock();
      // The item type tells whose answer it is: ARP belongs to the second query, so the MAC query
      // got none.
      EXPECT_EQ(VxlanGet16(peer_->received().back().data() + 4), VXLAN_UPDATE_ARP) << c.name;
      continue;
    }
    ASSERT_TRUE(peer_->WaitFor([&](const Gnl2Peer& p) { return p.received().size() == before + 1; })) << c.name;
    auto lock = peer_->Lock();
    const Bytes& got = peer_->received().back();
    EXPECT_EQ(got, Hex(c.answer)) << c.name;
    EXPECT_EQ(gnl2wire::ValidateMessage(got.data(), static_cast<uint32_t>(got.size())), nullptr) << c.name;
  }

  // An answer past one message's 16-bit length is split; each part is whole.
  const size_t many = 3300;
  std::vector<uint8_t> query(16 + 4 * many);
  VxlanPut16(query.data(), VXLAN_MSG_QUERY);
  VxlanPut16(query.data() + 2, static_cast<uint16_t>(query.size()));
  VxlanPut16(query.data() + 4, VXLAN_QUERY_ARP);
  // The item's length leaves out the 4-byte message head. The instance field at offset 8 is not
  // written and stays zero from the vector's initialisation.
  VxlanPut16(query.data() + 6, static_cast<uint16_t>(query.size() - 4));
  VxlanPut32(query.data() + 12, 5001);
  for (size_t i = 0; i < many; ++i) VxlanPut32(query.data() + 16 + 4 * i, 0x0a000000 + static_cast<uint32_t>(i));
  const size_t before = Received();
  // Handed straight to the app's packet handler instead of through the peer, while the answer
  // still travels over the link and is read from there.
  app_->DataplanePktHandler(query.data(), static_cast<int>(query.size()));
  ASSERT_TRUE(peer_->WaitFor([&](const Gnl2Peer& p) { return p.received().size() == before + 2; }));
  auto lock = peer_->Lock();
  size_t entries = 0;
  for (size_t i = before; i < before + 2; ++i) {
    const Bytes& m = peer_->received()[i];
    EXPECT_EQ(gnl2wire::ValidateMessage(m.data(), static_cast<uint32_t>(m.size())), nullptr);
    // 12 bytes come before the entries within the item: its own head, the instance and the VNI.
    // Each entry takes 20 bytes.
    entries += (VxlanGet16(m.data() + 6) - 12u) / 20;
  }
  EXPECT_EQ(entries, many);
  // The first part holds 3275 entries, 16 + 20 * 3275 = 65516 bytes. One more would make 65536,
  // just past 65535, so the second part begins with address number 3275, read at offset 16.
  EXPECT_EQ(VxlanGet32(peer_->received()[before + 1].data() + 16), 0x0a000000u + 3275) << "in query order";
}

// The remote state of two joined switches (1 on VNI 5001, 2 on 5002) as the
// controllers change it: what reaches the module after each batch.
TEST_F(L2AppTest, RemoteStateAndVtepGroupsFollowTheirReferences) {
  ConfigureSwitch();
  {
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = Id(2);
    ls.set_vni(5002);
    const std::string id = Id(2).SerializeAsString();
    Lock lock(GetGlobalMutex());
    // Comes as an ordinary change, since ConfigureSwitch has already delivered the full sync with
    // switch 1.
    cache_->GetConfigTable()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_VNI, ls.SerializeAsString())},
        false);
  }
  // The second message is a VNI change of 13 bytes by which instance 7 joins 0x138a, that is 5002.
  // Both switches are thus joined on the same instance.
  peer_->SetReplay({Module("vni join report"), Gnl2Peer::Bytes(Hex("0003 000d 00000007 0000138a 01"))});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  auto member = [](uint32_t n) {
    v::LogSwitchVtepEntryMsg m;
    m.mutable_vtep_ip()->set_ipv4(0xc0000200 + n);
    m.mutable_vtep_label()->set_label(n);
    m.mutable_vtep_mac()->set_mac(0x020000000000 + n);
    m.set_ha_state(v::LogSwitchVtepEntryMsg::ACTIVE);
    return m;
  };
  // Members are numbered from 1. A delete row carries no value, so the app has to know the group
  // from its key alone.
  auto group = [&](uint32_t id, uint32_t members, uint32_t op = OPERATION_UPDATE) {
    v::VtepGroupMsg g;
    g.set_id(id);
    for (uint32_t i = 1; i <= members; ++i) *g.add_vtep() = member(i);
    return VelkDBUpdateMsg(VTEP_GROUP, std::to_string(id), op, L2_VTEP_GROUP,
                           op == OPERATION_DELETE ? std::string() : g.SerializeAsString());
  };
  auto ref = [&](uint64_t ls, uint32_t label, uint32_t op) {
    v::VtepLabelMsg l;
    l.set_label(label);
    return VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(ls).SerializeAsString(), op, L2_VTEP_GROUP_LABEL, l.SerializeAsString());
  };
  // A single VTEP built from member 3 without its HA state. Only the binding type varies, and it
  // decides whether the row is sent.
  auto vtep = [&](int binding) {
    v::LogSwitchVtepEntryMsg m = member(3);
    m.clear_ha_state();
    m.set_tn_binding_type(static_cast<v::TransportBindingType>(binding));
    return VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(1).SerializeAsString(), OPERATION_UPDATE, L2_VTEP, m.SerializeAsString());
  };
  const uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE;
  // A group of 9 with two members, as the module receives it.
  const std::string group9 =
      "0005 0118 000c 0114 00000007 0000 0001 00000009 00 00 00 02"
      " 00000001 c0000201 020000000001 02 01 00000002 c0000202 020000000002 02 01" +
      std::string(14 * 32, '0');
  struct Step {
    const char* name;
    UpdateList rows;
    std::vector<std::string> sent;
  };
  // The steps build on each other. For group 9 the references go 1, 2, 1, 0: the group's content
  // is sent ahead of the first reference, its delete follows the last release, and the changes
  // between send only the reference item. The controller IP is zero in the announcements, as no
  // controller session has been given. "16 members" and "" are not hex but marks that the loop
  // below treats specially.
  const Step steps[] = {
      {"the switches' objects announce them; a group nobody references sends nothing",
       {VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(1).SerializeAsString(), U, INVALID_PROPERTY, ""),
        VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(2).SerializeAsString(), U, INVALID_PROPERTY, ""), group(9, 2)},
       {"0003 000d 00000007 00001389 01", "0004 000f 00000007 01 00001389 01 01", "03e9 0010 00000007 00001389 00000000",
        "0003 000d 00000007 0000138a 01", "0004 000f 00000007 01 0000138a 01 01",
        "03e9 0010 00000007 0000138a 00000000"}},
      {"first reference: the group, then the reference",
       {ref(1, 9, U)},
       {group9, "0005 0016 000e 0012 00000007 00001389 0000 00000009"}},
      {"second switch: the reference only", {ref(2, 9, U)}, {"0005 0016 000e 0012 00000007 0000138a 0000 00000009"}},
      {"first release: the release only", {ref(1, 9, D)}, {"0005 0016 000e 0012 00000007 00001389 0001 00000009"}},
      {"last release: the release, then the group's delete",
       {ref(2, 9, D)},
       {"0005 0016 000e 0012 00000007 0000138a 0001 00000009", "0005 0014 000c 0010 00000007 0001 0000 00000009"}},
      {"a release at count 0: ignored", {ref(2, 9, D)}, {}},
      {"a group of 17 members is not sent; its reference is", {group(10, 17), ref(1, 10, U)},
       {"0005 0016 000e 0012 00000007 00001389 0000 0000000a"}},
      {"a group of 16 fills the item", {group(11, 16), ref(1, 11, U)}, {"16 members", ""}},
      {"the store deletes a referenced group (a row without value): its delete item", {group(11, 0, D)},
       {"0005 0014 000c 0010 00000007 0001 0000 0000000b"}},
      {"a VTEP without encapsulation is not sent", {vtep(v::TRANSPORT_BINDING_VLAN)}, {}},
      {"a VTEP of VXLAN", {vtep(v::TRANSPORT_BINDING_VXLAN_STANDARD)},
       {"0005 0025 0005 0021 00000007 00001389 0000 c0000203 00000003 00000000 020000000003 00"}},
      {"a switch not joined: nothing",
       {VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(3).SerializeAsString(), U, L2_VM_MAC, LearnedMac().SerializeAsString())},
       {}},
  };
  for (const Step& s : steps) {
    const std::vector<Bytes> got = SentBy([&] {
      // The mutex is taken inside act and released when it returns, so it is not held while SentBy
      // waits for the closing query.
      Lock lock(GetGlobalMutex());
      cache_->GetL2Table()->UpdateDesiredState(s.rows, false);
    });
    // Fatal, because the loop below indexes s.sent by the position in got.
    ASSERT_EQ(got.size(), s.sent.size()) << s.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(gnl2wire::ValidateMessage(got[i].data(), static_cast<uint32_t>(got[i].size())), nullptr) << s.name;
      // This step checks only the size and the count of the group instead of spelling out all its
      // bytes. Its second message, marked with an empty string, is still validated for form.
      if (s.sent[i] == "16 members") {
        // 24 bytes come before the members and 16 slots of 16 bytes follow, which makes 280. The
        // group of two has the same size, since its 14 unused slots are sent as zeros.
        EXPECT_EQ(got[i].size(), 280u) << s.name;
        // Byte 23 of the message holds the number of members: 4 bytes of message head, then offset
        // 19 within the item.
        EXPECT_EQ(got[i][4 + 12 + 7], 16) << s.name;
      } else if (!s.sent[i].empty()) {
        EXPECT_EQ(got[i], Hex(s.sent[i])) << s.name << " #" << i;
      }
    }
  }
  // One batch whose switches interleave, one of them without configuration,
  // and a VTEP removed and added back: each row goes with its own switch's
  // VNI, the unknown switch's not at all, the VTEP as one add.
  {
    auto mac = [&](uint64_t ls) {
      return VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(ls).SerializeAsString(), U, L2_VM_MAC, LearnedMac().SerializeAsString());
    };
    // A copy of the VTEP row with only the operation changed, so that the delete and the add
    // describe the same VTEP and form a pair.
    VelkDBUpdateMsg removed = vtep(v::TRANSPORT_BINDING_VXLAN_STANDARD);
    removed.operation = D;
    // Switch 3 stands between 1 and 2 and has no configuration. If the app carried the last VNI
    // over to it, an extra item for 5001 would appear in the result.
    const UpdateList rows{mac(1), mac(3), mac(2), removed, vtep(v::TRANSPORT_BINDING_VXLAN_STANDARD), mac(1)};
    const std::vector<Bytes> got = SentBy([&] {
      Lock lock(GetGlobalMutex());
      // Calls the app directly, so the rows reach it in just this order, including the delete
      // followed by its add.
      app_->UpdateL2DesiredState(rows);
    });
    std::vector<std::pair<uint16_t, uint32_t>> items;
    // Offset 4 is the item's type. Offset 12 is the VNI, after the message head, the item head and
    // the instance, 4 bytes each.
    for (const Bytes& m : got) items.emplace_back(Gnl2Peer::Get16(m.data() + 4), Gnl2Peer::Get32(m.data() + 12));
    EXPECT_EQ(items, (std::vector<std::pair<uint16_t, uint32_t>>{{VXLAN_UPDATE_VM_MAC, 5001},
                                                                 {VXLAN_UPDATE_VM_MAC, 5002},
                                                                 {VXLAN_UPDATE_VTEP, 5001},
                                                                 {VXLAN_UPDATE_VM_MAC, 5001}}));
    ASSERT_EQ(got.size(), 4u);
    // Offset 16 is the number of removals. Zero means the entry is an addition, so the delete in
    // the batch was cancelled against the add.
    EXPECT_EQ(Gnl2Peer::Get16(got[2].data() + 16), 0) << "the VTEP is added";
  }
  Lock lock(GetGlobalMutex());
  // Group 9 is still in the store, so its entry stays with a reference count of 0 and instance 7.
  // Group 11 was deleted by the store, and its entry is gone even though switch 1 had still
  // referenced it.
  EXPECT_EQ(app_->VtepGroups().at("9"), std::make_pair(0u, 7u));
  EXPECT_EQ(app_->VtepGroups().count("11"), 0u);
}

// A VNI the module joins later gets its switch's whole remote state at once.
TEST_F(L2AppTest, AJoinBringsTheSwitchsWholeRemoteState) {
  ConfigureSwitch();
  {
    // The remote state is complete before the app starts, so no later table change can account for
    // the messages. Only the join can bring them out.
    Lock lock(GetGlobalMutex());
    const std::string ls = Id(1).SerializeAsString();
    cache_->GetL2Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, L2_VM_MAC, LearnedMac().SerializeAsString()),
         VelkDBUpdateMsg(LOG_SWITCH_FIB, ls, OPERATION_UPDATE, L2_VM_IP, LearnedIp().SerializeAsString())},
        true);
  }
  StartApp();
  // No replay was set, so the session is finished with no VNI joined, and the report sent below is
  // an ordinary message after the full sync.
  ASSERT_TRUE(StateIs(3));
  const size_t before = Received();
  ASSERT_TRUE(peer_->Send(Module("vni join report")));
  // The announcement (VNI join, link change, controller IP), then the items.
  ASSERT_TRUE(peer_->WaitFor([&](const Gnl2Peer& p) { return p.received().size() >= before + 5; }));
  auto lock = peer_->Lock();
  std::vector<uint16_t> types, items;
  for (size_t i = before; i < before + 5; ++i) {
    const Bytes& m = peer_->received()[i];
    types.push_back(VxlanGet16(m.data()));
    // Only update messages carry one of the remote-state items, so the three announcements are
    // left out of this list.
    if (types.back() == VXLAN_MSG_UPDATE) items.push_back(VxlanGet16(m.data() + 4));
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{VXLAN_MSG_VNI_MEMBERSHIP, VXLAN_MSG_LINK_CHANGE, VXLAN_MSG_CONTROLLER_IP,
                                          VXLAN_MSG_UPDATE, VXLAN_MSG_UPDATE}));
  // Sorted because the test does not fix the order of the MAC and IP items between themselves.
  // Their place after the announcement is checked above.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<uint16_t>{VXLAN_UPDATE_VM_IP, VXLAN_UPDATE_VM_MAC}));
}

// Configuration rows of a joined switch (VNI 5001 on instance 7), the global
// replication mode and the controller session: what reaches the module.
TEST_F(L2AppTest, SwitchConfigurationGlobalModeAndControllerSession) {
  ConfigureSwitch();
  // The instance message is needed for the global mode, which goes to a single instance, and the
  // VNI message for the settings that are sent per switch.
  peer_->SetReplay({Module("instance join"), Module("vni join report")});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  // The end of the replay sends the one instance's replication mode.
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(VXLAN_MSG_GLOBAL_REPLICATION) == 1; }));
  const std::string ls = Id(1).SerializeAsString();
  // Like global and session below, this returns a closure instead of acting. The step table is
  // built first, and each closure runs later inside SentBy, so the values are captured by copy.
  auto macLimit = [&](uint32_t limit) {
    v::LogSwitchConfigMsg m;
    m.set_mac_limit(limit);
    return [this, ls, m] {
      app_->ProcessConfigDesiredStateUpdate(
          {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, ls, OPERATION_UPDATE, LS_MAC_MANAGEMENT, m.SerializeAsString())}, false);
    };
  };
  auto global = [&](int mode, uint32_t op = OPERATION_UPDATE) {  // -1: no L2 part
    // With mode -1 the message has no L2 part at all, which the app takes as off. 0 and 1 set the
    // field explicitly.
    v::GlobalConfigMsg g;
    if (mode >= 0) g.mutable_l2_global_config()->set_global_replication_mode_enabled(mode == 1);
    return [this, g, op] { app_->UpdateDesiredState({VelkDBUpdateMsg(GLOBAL_CONFIG, "g", op, INVALID_PROPERTY, g.SerializeAsString())}, false); };
  };
  auto session = [&](uint64_t id, bool master, int state, uint32_t op = OPERATION_UPDATE) {
    v::VurSessionMsg s;
    *s.mutable_vur_id() = Id(id);
    s.set_master(master);
    s.set_state(static_cast<v::VurSessionMsg::SessionState>(state));
    s.mutable_ip()->set_ipv4(0x0a000009);
    const std::string key = Id(id).SerializeAsString();
    return [this, s, op, key] {
      app_->UpdateDesiredState({VelkDBUpdateMsg(VUR_SESSION, key, op, INVALID_PROPERTY, s.SerializeAsString())}, false);
    };
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> sent;
  };
  // MAC limits are passed on from 2048 to 8192 inclusive, and the values just outside send
  // nothing. The global mode is sent only when it changes, so the later steps depend on the
  // earlier ones. In the link change, the byte after the instance is 00 when the master connects
  // and 01 when it is deleted; the controller IP message accompanies both.
  const Step steps[] = {
      {"MAC limit 2047: nothing", macLimit(2047), {}},
      {"MAC limit 2048", macLimit(2048), {"0002 0014 0105 0010 00000007 00001389 00000800"}},
      {"MAC limit 8192", macLimit(8192), {"0002 0014 0105 0010 00000007 00001389 00002000"}},
      {"MAC limit 8193: nothing", macLimit(8193), {}},
      {"global replication on", global(1), {"0010 0009 00000007 01"}},
      {"the same again: nothing", global(1), {}},
      {"no L2 part: off once", global(-1), {"0010 0009 00000007 00"}},
      {"deleted while off: nothing", global(0, OPERATION_DELETE), {}},
      {"a non-master session: nothing", session(50, false, 1), {}},
      {"the master session connected",
       session(51, true, 1),
       {"0004 000f 00000007 00 00001389 01 01", "03e9 0010 00000007 00001389 0a000009"}},
      {"another session's delete: nothing", session(50, false, 1, OPERATION_DELETE), {}},
      {"the master's delete: down",
       session(51, true, 1, OPERATION_DELETE),
       {"0004 000f 00000007 01 00001389 01 01", "03e9 0010 00000007 00001389 0a000009"}},
  };
  for (const Step& s : steps) {
    const std::vector<Bytes> got = SentBy(s.act);
    ASSERT_EQ(got.size(), s.sent.size()) << s.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], Hex(s.sent[i])) << s.name << " #" << i;
      EXPECT_EQ(gnl2wire::ValidateMessage(got[i].data(), static_cast<uint32_t>(got[i].size())), nullptr) << s.name;
    }
  }
}

// A switch configured after the module reported on it: its queued rows get
// its id and are written.
TEST_F(L2AppTest, AConfigurationArrivingLateReleasesTheQueuedRows) {
  peer_->SetReplay({Module("vni join report"), Module("vm ip learned")});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  ConfigureSwitch();  // the config table tells the app
  // The write may come from another thread, so it is waited for rather than read straight after
  // the configuration.
  ASSERT_TRUE(Eventually([&] { return !writes_.writes().empty(); }));
  EXPECT_TRUE(writes_.writes()[0].second) << "the first write after the full sync waited is a full sync";
  EXPECT_TRUE(Has(L2_VM_IP, LearnedIp().SerializeAsString()));
  Lock lock(GetGlobalMutex());
  // The queue entry is removed, not just emptied, so a later report on this VNI is no longer held
  // back for want of a switch.
  EXPECT_TRUE(app_->QueuedVniMsgs().empty());
  // The join had been recorded without a switch id. The configuration fills it in, so later rows
  // can be written directly.
  EXPECT_EQ(app_->JoinedVnis().at(5001).second, Id(1).SerializeAsString());
}

// ---- routing domains ----------------------------------------------------------------

// Encapsulation 2: store VTEPs without a binding type go as GENEVE.
constexpr const char* kVtepG = "c0000201 00000005 c0000200 020000000001 02";
// Same layout as the entry above, with different address, label and MAC, so a test can tell which
// of the two VTEPs was sent: G is used for the global domain, X for a host's own or a domain's.
constexpr const char* kVtepX = "c0000202 00000006 c0000200 020000000002 02";
constexpr const char* kRdA = "0000000000001111 000000000000000a";
constexpr const char* kRdB = "0000000000001111 000000000000000b";
// The zero id has two uses in these messages: in a VNI's configuration it clears the mapping to a
// domain, and in a VTEP item it stands for the global domain.
constexpr const char* kRdZero = "00000000000000000000000000000000";

// Turns the wire text of an entry into the value stored in the cache, using the agent's own
// conversion. Rows put in and bytes expected thus come from the same string.
std::string VtepValue(const char* entry) {
  v::LogSwitchVtepEntryMsg m;
  VtepEntryToVtepEntryMsg(Hex(entry).data(), &m);
  return m.SerializeAsString();
}
// A configuration message of 32 bytes: 4 of message head, 4 of item head, instance 7, VNI 5001 and
// the 16-byte domain id. Passing kRdZero gives the message that unmaps the VNI.
std::string RdConfig(const char* rd) { return std::string("0002 0020 0103 001c 00000007 00001389 ") + rd; }
// 26 bytes: the 4-byte head, the switch id, one byte that is 01 for a join and 00 for a leave, the
// domain id and a closing zero byte.
std::string RdMembership(const char* rd, bool join, const char* switchId = "00000007") {
  return std::string("000e 001a ") + switchId + (join ? " 01 " : " 00 ") + rd + " 00";
}
// 50 bytes with exactly one 19-byte entry. The number of removals ahead of it is 1 when the entry
// is taken away and 0 when it is added, and the byte after the switch id marks the global domain.
std::string RdVtepUpdate(const char* rd, const char* switchId, bool global, bool removed, const char* entry) {
  return std::string("0005 0032 0009 002e ") + rd + " " + switchId + (global ? " 01" : " 00") +
         (removed ? " 0001 " : " 0000 ") + entry;
}
// A switch's LS_ROUTING_DOMAIN_ID row of routing domain Id(n) (0: the zero id).
VelkDBUpdateMsg RdRow(uint32_t op, uint64_t n) {
  v::LogSwitchConfigMsg ls;
  // For 0 the field is left unset instead of being filled with zeros, so the app has to treat a
  // missing id as no domain.
  if (n != 0) *ls.mutable_routing_domain_id() = Id(n);
  return VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1).SerializeAsString(), op, LS_ROUTING_DOMAIN_ID,
                         ls.SerializeAsString());
}

// One step of a routing-domain test: act runs inside SentBy, sent lists the expected messages as
// hex in order, and line is a text the log must contain, or null when the log does not matter.
struct SentStep {
  const char* name;
  std::function<void()> act;
  std::vector<std::string> sent;
  const char* line = nullptr;
};

// Attach and detach of switch 1 (VNI 5001, joined on instance 7, whose local
// routing-domain VTEP the module reported in its replay).
TEST_F(L2AppTest, RoutingDomainsFollowTheSwitchConfiguration) {
  ConfigureSwitch();
  // The VTEP comes under the zero id, before any domain is known. The app has to keep it for
  // instance 7 and use it when a domain is attached later.
  peer_->SetReplay({Module("instance join"), Module("vni join report"),
                    Hex(RdVtepUpdate(kRdZero, "00000007", false, false, kVtepX))});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(VXLAN_MSG_GLOBAL_REPLICATION) == 1; }));
  const std::string a = Id(0xa).SerializeAsString(), b = Id(0xb).SerializeAsString();
  auto row = [this](uint32_t op, uint64_t n) {
    return [this, op, n] { app_->ProcessConfigDesiredStateUpdate({RdRow(op, n)}, false); };
  };
  // Reads the runtime rows filed under a domain's id, so it shows what the app wrote on the host's
  // behalf, not what the controllers asked for.
  auto localVtep = [this](const std::string& rd) {
    Lock lock(GetGlobalMutex());
    std::list<std::string> values;
    cache_->GetL2Table()->QueryRuntimeProperties(rd, L2_VTEP, values);
    return values;
  };
  const std::string leaveA = RdMembership(kRdA, false), leaveB = RdMembership(kRdB, false),
                    clear = RdConfig(kRdZero);
  // The steps run on one mapping that goes from nothing to A, to A anew, to B and back to nothing.
  // Leaving takes two messages in a fixed order, the leave and then the zero configuration, and
  // both come before the new domain is configured. A delete for a domain the switch is not on must
  // not disturb anything.
  const SentStep steps[] = {
      {"attach to A: A takes the switch id, the VNI gets A", row(OPERATION_UPDATE, 0xa), {RdConfig(kRdA)},
       "Add a new routingDomain ID"},
      {"A again: removed, recreated, configured anew",
       row(OPERATION_UPDATE, 0xa),
       {leaveA, clear, RdConfig(kRdA)},
       "Delete the routingDomain ID"},
      {"moved to B: A's detach before B's attach", row(OPERATION_UPDATE, 0xb), {leaveA, clear, RdConfig(kRdB)}},
      {"zero: detached from B and unmapped", row(OPERATION_UPDATE, 0), {leaveB, clear}, "Detach LS"},
      {"zero while unmapped: nothing", row(OPERATION_UPDATE, 0), {}, "skip adding"},
      {"delete naming an unknown domain: nothing", row(OPERATION_DELETE, 0xc), {}},
      {"delete with the zero id: nothing", row(OPERATION_DELETE, 0), {}, "skip deleting"},
  };
  for (const SentStep& s : steps) {
    // The capture spans the whole step, and the text is searched only after the closing query has
    // arrived, when the step's messages have been sent.
    ozn::testing::LogCapture log;
    const std::vector<Bytes> got = SentBy(s.act);
    const std::string text = log.Stop();
    ASSERT_EQ(got.size(), s.sent.size()) << s.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], Hex(s.sent[i])) << s.name << " #" << i;
      EXPECT_EQ(gnl2wire::ValidateMessage(got[i].data(), static_cast<uint32_t>(got[i].size())), nullptr) << s.name;
    }
    if (s.line) {
      EXPECT_NE(text.find(s.line), std::string::npos) << s.name;
    }
    // Checked right after the first step, since the following ones take A away again. The match is
    // on the beginning of the name, so that name must keep its wording.
    if (std::string(s.name).rfind("attach to A", 0) == 0) {
      // The host's VTEP of the domain, as the module reported it.
      EXPECT_EQ(localVtep(a), std::list<std::string>{VtepValue(kVtepX)});
      Lock lock(GetGlobalMutex());
      EXPECT_EQ(app_->RoutingDomains().at(a).switchId, 7u);
    }
  }
  EXPECT_TRUE(localVtep(a).empty()) << "a removed domain's runtime rows leave the cache";
  EXPECT_TRUE(localVtep(b).empty());
  {
    Lock lock(GetGlobalMutex());
    // Both directions must be empty: the domains themselves and the map from switches to their
    // domains.
    EXPECT_TRUE(app_->RoutingDomains().empty());
    EXPECT_TRUE(app_->LsRoutingDomains().empty());
  }
  // Through the config table: attached, and the switch's announcement
  // carries its domain as the fourth message.
  const std::vector<Bytes> attached = SentBy([&] {
    Lock lock(GetGlobalMutex());
    // The same row as in the steps, now through the table, which shows that the app observes
    // configuration changes and needs no direct call.
    cache_->GetConfigTable()->UpdateDesiredState({RdRow(OPERATION_UPDATE, 0xa)}, false);
  });
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0], Hex(RdConfig(kRdA)));
  const std::vector<Bytes> announced = SentBy([&] {
    Lock lock(GetGlobalMutex());
    cache_->GetL2Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(1).SerializeAsString(), OPERATION_UPDATE, INVALID_PROPERTY, "")}, false);
  });
  ASSERT_EQ(announced.size(), 4u);
  EXPECT_EQ(VxlanGet16(announced[0].data()), VXLAN_MSG_VNI_MEMBERSHIP);
  // The domain is sent again although it has not changed, because an announcement repeats all that
  // the module needs to know about the switch.
  EXPECT_EQ(announced[3], Hex(RdConfig(kRdA)));
}

// The controllers' routing-domain rows: skipped while the domain has no
// switch id, sent by the full-sync end with all ones, joined and synced when
// a switch of the domain joins; the global domain only to a single instance.
TEST_F(L2AppTest, RoutingDomainRemoteStateReachesTheModule) {
  const std::string a = Id(0xa).SerializeAsString(), global = UuidMsg().SerializeAsString();
  const std::string g = VtepValue(kVtepG), x = VtepValue(kVtepX);
  {
    Lock lock(GetGlobalMutex());
    cache_->GetL2Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, global, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, global, OPERATION_UPDATE, L2_VTEP, g)},
        true);
  }
  // The VNI join is left out of the replay on purpose. Domain A gets its switch id from a joined
  // switch, so the first steps can look at A without one.
  peer_->SetReplay({Module("instance join")});
  StartApp();
  ASSERT_TRUE(StateIs(3));
  const std::string globalG = RdVtepUpdate(kRdZero, "00000007", true, false, kVtepG);
  // Searches all received messages instead of one position, since the start of the session sends
  // others around it.
  ASSERT_TRUE(peer_->WaitFor([&](const Gnl2Peer& p) {
    for (const Bytes& m : p.received())
      if (m == Hex(globalG)) return true;
    return false;
  })) << "the full-sync end sends the global domain's VTEPs to the one instance";
  auto l2 = [this](UpdateList rows) {
    return [this, rows] {
      Lock lock(GetGlobalMutex());
      cache_->GetL2Table()->UpdateDesiredState(rows, false);
    };
  };
  // Keeps just the membership, domain VTEP and domain configuration messages. Steps such as a new
  // session or a join also send opens and announcements, which other tests check.
  auto rdOnly = [](const std::vector<Bytes>& sent) {
    std::vector<Bytes> out;
    for (const Bytes& m : sent) {
      const uint16_t t = VxlanGet16(m.data());
      if (t == VXLAN_MSG_RD_MEMBERSHIP || (t == VXLAN_MSG_UPDATE && VxlanGet16(m.data() + 4) == VXLAN_UPDATE_RD_VTEP) ||
          (t == VXLAN_MSG_CONFIG && VxlanGet16(m.data() + 4) == 0x0103))
        out.push_back(m);
    }
    return out;
  };
  // Starts a new session through an out-of-sync report. The old id is read first, because state 3
  // alone would already be true of the session that is being replaced.
  auto reopen = [this] {
    uint32_t old;
    {
      auto lock = peer_->Lock();
      old = peer_->lastOpenId();
    }
    ASSERT_TRUE(peer_->Send(Module("state report out of sync")));
    ASSERT_TRUE(Eventually(
        [&] {
          auto lock = peer_->Lock();
          return peer_->lastOpenId() != old && app_->SessionState() == 3;
        },
        30s));
  };
  // Waits until the app has given A switch id 7. Without this wait the closing query of SentBy
  // could be sent before the join has been handled, and the step would seem to send nothing.
  auto joined = [this, a] {
    ASSERT_TRUE(peer_->Send(Module("vni join report")));
    ASSERT_TRUE(Eventually([&] {
      Lock lock(GetGlobalMutex());
      auto it = app_->RoutingDomains().find(a);
      return it != app_->RoutingDomains().end() && it->second.switchId == 7;
    }));
  };
  // The store's first full sync for the configuration, with the VNI and the domain in one batch.
  // Switch 1 is then mapped to A, but its VNI has not been joined yet.
  auto configure = [this] {
    v::LogSwitchConfigMsg ls;
    ls.set_vni(5001);
    const std::string id = Id(1).SerializeAsString();
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_VNI, ls.SerializeAsString()),
         RdRow(OPERATION_UPDATE, 0xa)},
        true);
  };
  const uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE;
  // A's switch id decides what happens. Without one, changes are skipped, and the session's end
  // sends the VTEP with ffffffff in its place; once the VNI joins, the join and the VTEP follow
  // with 7. A leaving domain loses its VTEP before the leave, and a returning one is joined before
  // its VTEP. The last step makes a second instance, after which a global VTEP is sent to neither.
  const SentStep steps[] = {
      {"switch 1 on A before its VNI joined: nothing", configure, {}},
      {"A's rows while A has no switch id: skipped",
       l2({VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, a, U, INVALID_PROPERTY, ""),
           VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, a, U, L2_VTEP, x)}),
       {},
       "could not find switchID for RoutingDomain"},
      {"A without switch id is not found",
       [this] {
         uint32_t switchId = 0;
         EXPECT_FALSE(app_->LookupUuidNumber(Id(0xa), switchId));
       },
       {}},
      {"a new session's end: A's VTEP with all ones, the global one to 7",
       reopen,
       {RdVtepUpdate(kRdA, "ffffffff", false, false, kVtepX), globalG},
       "could not find switchID for RoutingDomain"},
      {"the VNI joins: A takes 7, joined, synced",
       joined,
       {RdMembership(kRdA, true), RdVtepUpdate(kRdA, "00000007", false, false, kVtepX)}},
      {"other components see A with its switch id",
       [this, a] {
         uint32_t switchId = 0;
         EXPECT_TRUE(app_->LookupUuidNumber(Id(0xa), switchId));
         EXPECT_EQ(switchId, 7u);
         EXPECT_FALSE(app_->LookupUuidNumber(Id(0xb), switchId));
         std::map<std::string, std::list<std::string>> domains;
         app_->GetRoutingDomains(domains);
         EXPECT_EQ(domains, (std::map<std::string, std::list<std::string>>{{a, {Id(1).SerializeAsString()}}}));
       },
       {}},
      {"A's VTEP removed and A left: the item before the leave",
       l2({VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, a, D, L2_VTEP, x),
           VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, a, D, INVALID_PROPERTY, "")}),
       {RdVtepUpdate(kRdA, "00000007", false, true, kVtepX), RdMembership(kRdA, false)}},
      {"A back: the join before its VTEP, the VNI configured at once",
       l2({VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, a, U, INVALID_PROPERTY, ""),
           VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, a, U, L2_VTEP, x)}),
       {RdConfig(kRdA), RdMembership(kRdA, true), RdVtepUpdate(kRdA, "00000007", false, false, kVtepX)}},
      {"a global VTEP removed: global flag, instance 7",
       l2({VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, global, D, L2_VTEP, g)}),
       {RdVtepUpdate(kRdZero, "00000007", true, true, kVtepG)}},
      {"a second instance: the global domain goes nowhere",
       [this, global, g] {
         ASSERT_TRUE(peer_->Send(Hex("000f 0009 00000008 01")));
         // The inner lock is taken afresh for each poll and released between polls, so the thread
         // that adds the instance can get the mutex. The update below takes it again only after
         // the wait.
         ASSERT_TRUE(Eventually([&] {
           Lock lock(GetGlobalMutex());
           return app_->Instances().size() == 2;
         }));
         Lock lock(GetGlobalMutex());
         cache_->GetL2Table()->UpdateDesiredState(
             {VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, global, OPERATION_UPDATE, L2_VTEP, g)}, false);
       },
       {},
       "Instance set: Instance: 7, 8"},
  };
  for (const SentStep& s : steps) {
    ozn::testing::LogCapture log;
    // Filtered before counting, so the expected lists hold only what concerns routing domains.
    const std::vector<Bytes> got = rdOnly(SentBy(s.act));
    const std::string text = log.Stop();
    ASSERT_EQ(got.size(), s.sent.size()) << s.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], Hex(s.sent[i])) << s.name << " #" << i;
      EXPECT_EQ(gnl2wire::ValidateMessage(got[i].data(), static_cast<uint32_t>(got[i].size())), nullptr) << s.name;
    }
    if (s.line) {
      EXPECT_NE(text.find(s.line), std::string::npos) << s.name;
    }
  }
}

// The delete is converted first and the update second, and they must come back in that order,
// which shows that records are appended to the list.
TEST(L2AppQueries, IpEntryToUpdateRecord) {
  v::LogSwitchIpEntryMsg ip;
  ip.mutable_ip()->set_ipv4(0x0a000001);
  ip.mutable_mac()->set_mac(0x02000000aa01);
  std::list<uint8_t*> items;
  L2App::IpEntryToUpdateRecord(ip.SerializeAsString(), 5001, 7, OPERATION_DELETE, items);
  L2App::IpEntryToUpdateRecord(ip.SerializeAsString(), 5001, 7, OPERATION_UPDATE, items);
  ASSERT_EQ(items.size(), 2u);
  // A record is an item without the message head, 24 bytes long. The two records differ only in
  // the number of removals, 0001 for the delete and 0000 for the update.
  EXPECT_EQ(Bytes(items.front(), items.front() + 24), Hex("0002 0018 00000007 00001389 0001 0a000001 02000000aa01"));
  EXPECT_EQ(Bytes(items.back(), items.back() + 24), Hex("0002 0018 00000007 00001389 0000 0a000001 02000000aa01"));
  // The records belong to the caller and are released with free, not delete.
  for (uint8_t* i : items) std::free(i);
}

// Tests the cancelling of opposite VTEP rows on its own. The app is never started and gets no
// dispatcher, since the method works only on the list it is given.
TEST(L2AppVtepPairs, CancelVtepUpdatePairs) {
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<L2App> app(new L2App(boost::property_tree::ptree(), cache.get(), nullptr));
  auto vtep = [](uint32_t ip, uint32_t segment) {
    v::LogSwitchVtepEntryMsg m;
    m.mutable_vtep_ip()->set_ipv4(ip);
    m.mutable_segment_id()->set_ipv4(segment);
    return m.SerializeAsString();
  };
  const std::string ls = Id(1).SerializeAsString();
  auto row = [&](uint32_t op, const std::string& value, uint32_t type = LOG_SWITCH_FIB, uint32_t prop = L2_VTEP) {
    return VelkDBUpdateMsg(type, ls, op, prop, value);
  };
  // a and a2 share the address but not the segment, while b has another address. Together they
  // show that a VTEP is identified by both values.
  const std::string a = vtep(1, 10), a2 = vtep(1, 20), b = vtep(2, 10);
  const uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE;
  struct Case {
    const char* name;
    UpdateList in, out;
    const char* line;
  };
  // An add wins over a delete of the same VTEP in either order, but only delete followed by add is
  // the expected order and stays unlogged. In the last case, D U D U, the first two rows become
  // one add and are then forgotten; the next two do the same, so two adds remain and they are not
  // reported as a double add.
  const Case cases[] = {
      {"delete then add: the add", {row(D, a), row(U, a)}, {row(U, a)}, nullptr},
      {"add then delete: the add, logged", {row(U, a), row(D, a)}, {row(U, a)}, "Invalid VTEP updates order found"},
      {"add twice: both, logged", {row(U, a), row(U, a)}, {row(U, a), row(U, a)}, "Invalid VTEP updates found"},
      {"same address, other segment: both", {row(D, a), row(U, a2)}, {row(D, a), row(U, a2)}, nullptr},
      {"other VTEPs pass", {row(D, a), row(U, b)}, {row(D, a), row(U, b)}, nullptr},
      {"routing-domain VTEPs too",
       {row(D, a, ROUTING_DOMAIN_FIB), row(U, a, ROUTING_DOMAIN_FIB)},
       {row(U, a, ROUTING_DOMAIN_FIB)},
       nullptr},
      {"state rows never", {row(D, a, LOG_SWITCH_STATE), row(U, a, LOG_SWITCH_STATE)},
       {row(D, a, LOG_SWITCH_STATE), row(U, a, LOG_SWITCH_STATE)}, nullptr},
      {"other properties never", {row(D, a, LOG_SWITCH_FIB, L2_VM_MAC), row(U, a, LOG_SWITCH_FIB, L2_VM_MAC)},
       {row(D, a, LOG_SWITCH_FIB, L2_VM_MAC), row(U, a, LOG_SWITCH_FIB, L2_VM_MAC)}, nullptr},
      {"a third row is seen afresh", {row(D, a), row(U, a), row(D, a), row(U, a)}, {row(U, a), row(U, a)},
       nullptr},
  };
  for (const Case& c : cases) {
    // The method changes the list in place, so it works on a copy and the table's input stays as
    // written.
    UpdateList rows = c.in;
    ozn::testing::LogCapture log;
    app->CancelVtepUpdatePairs(rows);
    const std::string text = log.Stop();
    EXPECT_EQ(rows, c.out) << c.name;
    if (c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.name;
      EXPECT_NE(text.find("LCP00407"), std::string::npos) << c.name;
    } else {
      // Both warnings begin with these words, so one search shows that neither was logged.
      EXPECT_EQ(text.find("Invalid VTEP"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace CfgAgent
