// Monitors over real connections: initial state, one batch per committed
// transaction in parent-before-child order, old values, selections and
// their change marks, attribute predicates, monitors opened while writes
// run, reconfiguration and the ends of monitors.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "store/server/statements.h"
#include "store/service/tests/read_test_support.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using test::Body;
using test::kNote;
using test::kRule;
using test::kSection;

// Runs monitors against a real server and compares what their streams deliver with expected text.
// Helpers build statements and requests from short text; the fixture opens a monitor as a Watch,
// commits writes on the server, waits for messages by their position in the stream and renders
// each update as one line. Because messages are counted from the start of a stream, most tests
// first wait for the initial state and only then write. Checks on the server's own list of
// monitors go through its thread.
constexpr char kRuleOp[] = "talvor.ozn.readtest.RuleOpMsg";

// Selects and where operations are written as text of the type's op message, while where values
// are text of the object type itself. A null select asks for the whole object, and an empty list
// of wheres for all objects of the type.
msg::MonitorStatementMsg Statement(const std::string& type, const char* select = nullptr,
                                   std::vector<std::pair<std::string, std::string>> wheres = {},
                                   bool old_values = false) {
  msg::MonitorStatementMsg statement;
  test::ReadSchema().SetObjectType(type, statement.mutable_object());
  const std::string wrapper = Schema::GetOpMsgTypeName(type);
  if (select) statement.mutable_object()->mutable_select()->set_op_msg(Body(wrapper, select));
  for (const auto& [op, value] : wheres) {
    msg::WhereMsg* where = statement.mutable_object()->add_where();
    where->set_op_msg(Body(wrapper, op));
    where->set_value(Body(type, value));
  }
  // Set only when asked for, so the other statements go out with the field absent rather than
  // false.
  if (old_values) statement.set_include_old_values(true);
  return statement;
}

// One where clause whose operation bytes go as they are.
msg::MonitorStatementMsg RawWhere(const std::string& type, const std::string& op) {
  // Statement turns its operations from text into bytes, so it cannot carry bytes that fail to
  // parse. This one skips that step and lets them reach the server.
  msg::MonitorStatementMsg statement = Statement(type);
  msg::WhereMsg* where = statement.mutable_object()->add_where();
  where->set_op_msg(op);
  where->set_value("");
  return statement;
}

// An empty id and a missing vdb leave their fields unset. A monitor opened without a vdb ends up
// in VDb 1, as the mismatch message in the reconfiguration test shows.
msg::MonitorRequestMsg Request(const std::string& id, std::vector<msg::MonitorStatementMsg> statements,
                               std::optional<uint32_t> vdb = {}) {
  msg::MonitorRequestMsg request;
  if (!id.empty()) request.set_monitor_request_id(id);
  for (auto& s : statements) *request.add_statement() = std::move(s);
  if (vdb) request.set_vdb_id(*vdb);
  return request;
}

// Cuts after the last dot: "talvor.ozn.readtest.RuleMsg" gives "RuleMsg". Without a dot, npos + 1
// wraps to 0 and the whole name is kept.
std::string Short(const std::string& type) { return type.substr(type.rfind('.') + 1); }

// "<Type> <op text> => <value text> [old <old text>]" per update.
std::string Describe(const msg::MonitorUpdateMsg& update) {
  const std::string type = test::ReadSchema().GetObjectType(update);
  std::string out = Short(type);
  // Absent parts are left out, so an update that carries nothing but its type is described by the
  // short name alone, and an unexpected old body shows up as a mismatch.
  if (update.has_op_msg()) out += " {" + test::Text(Schema::GetOpMsgTypeName(type), update.op_msg()) + "}";
  if (update.has_value()) out += " => " + test::Text(type, update.value());
  if (update.has_old_object_body()) out += " old " + test::Text(type, update.old_object_body());
  return out;
}

class MonitorTest : public ::testing::Test {
 protected:
  // One open monitor with the messages it has received. The call is given the address of stream,
  // so a Watch must stay where it is until the call has ended; tests hold it by unique_ptr or as a
  // local.
  struct Watch {
    // The call must end before its observer goes.
    ~Watch() {
      // The handle is null if no call was started, and a stream that has already ended needs no
      // cancel. Otherwise Wait blocks until the end has arrived, after which stream can go.
      if (handle && !stream.ended()) {
        handle->Cancel();
        stream.Wait();
      }
    }
    test::Collector<msg::MonitorResponseMsg> stream;
    boost::intrusive_ptr<rpc::CallHandle<msg::MonitorRequestMsg>> handle;
  };

  // Returns without waiting for the server. A refusal is therefore not seen here but as the final
  // status of the stream, and a caller that needs the initial state before it writes has to wait
  // for the first message.
  std::unique_ptr<Watch> Open(const msg::MonitorRequestMsg& request, const std::string& client = "admin") {
    auto watch = std::make_unique<Watch>();
    watch->handle = client_.stub().Monitor(client_.Context(client), request, &watch->stream);
    return watch;
  }

  // Waits for `count` messages after the first `from`; each transaction's
  // updates described in order.
  std::vector<std::string> Updates(Watch& watch, size_t from, size_t count) {
    // WaitFor counts from the start of the stream, not from now: Updates(watch, 1, 1) waits for
    // two messages in all and skips the first.
    auto messages = watch.stream.WaitFor(from + count);
    std::vector<std::string> out;
    // Runs to the messages that came, not to from + count. If too few arrive the result is short
    // and the caller's comparison fails, with no read past the end.
    for (size_t i = from; i < messages.size(); ++i) {
      for (const auto& update : messages[i].object()) out.push_back(Describe(update));
    }
    return out;
  }

  // For checks that nothing was sent, where there is no message to wait for. It orders work on the
  // server only and does not show that a client has received anything, so expected messages still
  // need WaitFor.
  void Settle() {
    // The monitor handler and the notifications all run on the server's
    // thread: an empty job there orders after them.
    server_.Run([] {});
  }

  // Declared before the client, which needs its endpoint. Members go in reverse order, so the
  // client is also gone before the server.
  test::ReadServer server_;
  test::ReadClient client_{server_.endpoint()};
};

// A rule names its section and a note its rule, so the order is section, rule, note for puts and
// the reverse for removals. Both commits list their items in another order, so the delivered order
// cannot simply be that of the request.
TEST_F(MonitorTest, OneTransactionReachesTheMonitorParentsFirstRemovalsLast) {
  auto watch = Open(Request("m1", {Statement(kSection), Statement(kRule), Statement(kNote)}));
  // Initial state: one type-only update per type, one message.
  auto initial = watch->stream.WaitFor(1);
  ASSERT_EQ(initial.size(), 1u);
  // The store is still empty, yet each of the three statements gets its own update, which tells
  // the client that its state is complete.
  EXPECT_EQ(initial[0].object_size(), 3);
  EXPECT_TRUE(initial[0].transaction().transaction_end());
  const uint64_t first_txn = initial[0].transaction().transaction_id();

  // Children written first; the monitor hears parents first.
  ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kNote, "id: 'n1' rule: 'r1'"),
                                       test::PutItem(kRule, "name: 'r1' section: 's1'"),
                                       test::PutItem(kSection, "name: 's1'")})
                  .ok());
  EXPECT_EQ(Updates(*watch, 1, 1),
            (std::vector<std::string>{"SectionMsg {self { op: SET }} => name: \"s1\"",
                                      "RuleMsg {self { op: SET }} => name: \"r1\" section: \"s1\"",
                                      "NoteMsg {self { op: SET }} => id: \"n1\" rule: \"r1\""}));
  // Removals children first, after the updates of the same transaction.
  ASSERT_TRUE(server_.Commit("admin", {test::DeleteItem(kSection, "name: 's1'"),
                                       test::PutItem(kRule, "name: 'r2'"),
                                       test::DeleteItem(kNote, "id: 'n1'"),
                                       test::DeleteItem(kRule, "name: 'r1'")})
                  .ok());
  // The section was deleted first in the request but is heard of last, and the put of r2 comes
  // before all three removals.
  EXPECT_EQ(Updates(*watch, 2, 1),
            (std::vector<std::string>{"RuleMsg {self { op: SET }} => name: \"r2\"",
                                      "NoteMsg {self { op: CLEAR }} => id: \"n1\"",
                                      "RuleMsg {self { op: CLEAR }} => name: \"r1\"",
                                      "SectionMsg {self { op: CLEAR }} => name: \"s1\""}));
  auto messages = watch->stream.messages();
  // One message for the initial state and one for each commit: neither transaction was split or
  // merged with the other.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_GT(messages[1].transaction().transaction_id(), first_txn);
  EXPECT_GT(messages[2].transaction().transaction_id(), messages[1].transaction().transaction_id());
  for (const auto& m : messages) EXPECT_TRUE(m.transaction().transaction_end());
}

TEST_F(MonitorTest, BatchesOfAboutAMegabyteShareTheTransaction) {
  // Two such values make 1.2 MB, past the mark of about a megabyte, while one alone stays below
  // it.
  const std::string blob(600000, 'x');
  std::vector<msg::ModifyMsg> puts;
  for (int i = 0; i < 3; ++i) puts.push_back(test::PutItem(kRule, "name: 'b" + std::to_string(i) + "' secret: '" + blob + "'"));
  ASSERT_TRUE(server_.Commit("admin", puts).ok());
  auto watch = Open(Request("m1", {Statement(kRule)}));
  auto initial = watch->stream.WaitFor(2);
  ASSERT_EQ(initial.size(), 2u);
  // The batch closes once it has passed the mark: 600 kB leaves it open, the second object takes
  // it to 1.2 MB, and the third goes alone into the next message.
  EXPECT_EQ(initial[0].object_size(), 2);
  // Only the last message of a transaction carries the end mark. A client has to gather messages
  // of the same transaction id until it sees it.
  EXPECT_FALSE(initial[0].transaction().transaction_end());
  EXPECT_EQ(initial[1].object_size(), 1);
  EXPECT_TRUE(initial[1].transaction().transaction_end());
  EXPECT_EQ(initial[0].transaction().transaction_id(), initial[1].transaction().transaction_id());

  // Turns each stored body back into text, appends a priority and serializes it again, so the
  // second commit changes all three objects and keeps their large values.
  for (auto& put : puts) put.mutable_put()->mutable_object()->set_object_body(
      Body(kRule, test::Text(kRule, put.put().object().object_body()) + " priority: 1"));
  ASSERT_TRUE(server_.Commit("admin", puts).ok());
  auto all = watch->stream.WaitFor(4);
  ASSERT_EQ(all.size(), 4u);
  // Changes are cut like the initial state: messages 3 and 4 of the stream hold two objects and
  // one, under one transaction id.
  EXPECT_EQ(all[2].object_size(), 2);
  EXPECT_FALSE(all[2].transaction().transaction_end());
  EXPECT_EQ(all[3].object_size(), 1);
  EXPECT_TRUE(all[3].transaction().transaction_end());
  EXPECT_EQ(all[2].transaction().transaction_id(), all[3].transaction().transaction_id());

  // No initial object at all: no message.
  auto empty = Open(Request("m2", {}));
  // A monitor without statements has no state to send, so there is nothing to wait for. It must
  // still stay open.
  Settle();
  EXPECT_TRUE(empty->stream.messages().empty());
  EXPECT_FALSE(empty->stream.ended());
}

// Three monitors watch the same rule: whole objects with old values, whole objects without, and
// two selected fields with old values. Each step is one commit that builds on the object the step
// before left behind.
TEST_F(MonitorTest, OldValuesAndSelectedFieldsWithTheirMarks) {
  ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'r1' priority: 1 level: LOW tags: 'x' tags: 'z'")}).ok());
  auto whole = Open(Request("whole", {Statement(kRule, nullptr, {}, true)}));
  auto plain = Open(Request("plain", {Statement(kRule)}));
  // Hears of a change only if it touches priority or tags. Its bodies hold the key and what
  // changed: inserting y between x and z gives INSERT at index 1 with y alone, and the old body
  // shows the former priority but no tag.
  auto fields = Open(Request("fields", {Statement(kRule, "priority { op: SELECT } tags { op: SELECT }", {}, true)}));
  // Takes in the initial state of each monitor, so that the counts below can start at one message.
  for (auto* w : {whole.get(), plain.get(), fields.get()}) ASSERT_EQ(w->stream.WaitFor(1).size(), 1u);

  struct Step {
    const char* name;
    std::vector<msg::ModifyMsg> items;
    // What each monitor must hear; an empty list means no message at all. In the substitution step
    // the tags go from x, z, w to x, w, v. Removing z and appending v would take two edits, and so
    // does replacing z by w and w by v; the replacements are what is expected.
    std::vector<std::string> whole, plain, fields;
  } steps[] = {
      {"a field the select does not name",
       {test::PutItem(kRule, "name: 'r1' priority: 1 level: HIGH tags: 'x' tags: 'z'")},
       {"RuleMsg {self { op: SET }} => name: \"r1\" priority: 1 level: HIGH tags: \"x\" tags: \"z\" old name: \"r1\" "
        "priority: 1 level: LOW tags: \"x\" tags: \"z\""},
       {"RuleMsg {self { op: SET }} => name: \"r1\" priority: 1 level: HIGH tags: \"x\" tags: \"z\""},
       {}},
      {"insert into the middle",
       {test::PutItem(kRule, "name: 'r1' priority: 2 level: HIGH tags: 'x' tags: 'y' tags: 'z'")},
       {"*"},
       {"*"},
       {"RuleMsg {priority { op: SET } tags { op: INSERT index: 1 }} => name: \"r1\" priority: 2 tags: \"y\" old name: "
        "\"r1\" priority: 1"}},
      {"append", {test::PutItem(kRule, "name: 'r1' priority: 2 level: HIGH tags: 'x' tags: 'y' tags: 'z' tags: 'w'")},
       {"*"}, {"*"}, {"RuleMsg {tags { op: APPEND }} => name: \"r1\" tags: \"w\" old name: \"r1\""}},
      {"remove", {test::PutItem(kRule, "name: 'r1' priority: 2 level: HIGH tags: 'x' tags: 'z' tags: 'w'")}, {"*"}, {"*"},
       {"RuleMsg {tags { op: REMOVE index: 1 }} => name: \"r1\" tags: \"y\" old name: \"r1\""}},
      {"substitutions win at equal cost",
       {test::PutItem(kRule, "name: 'r1' priority: 2 level: HIGH tags: 'x' tags: 'w' tags: 'v'")}, {"*"}, {"*"},
       {"RuleMsg {tags { op: UPDATE index: 1 } tags { op: UPDATE index: 2 }} => name: \"r1\" tags: \"w\" tags: \"v\" "
        "old name: \"r1\" tags: \"z\" tags: \"w\""}},
      {"a cleared field", {test::PutItem(kRule, "name: 'r1' level: HIGH tags: 'x' tags: 'w' tags: 'v'")}, {"*"}, {"*"},
       {"RuleMsg {priority { op: CLEAR }} => name: \"r1\" old name: \"r1\" priority: 2"}},
      {"removal", {test::DeleteItem(kRule, "name: 'r1'")},
       {"RuleMsg {self { op: CLEAR }} => name: \"r1\" old name: \"r1\" level: HIGH tags: \"x\" tags: \"w\" tags: \"v\""},
       {"RuleMsg {self { op: CLEAR }} => name: \"r1\""},
       {"RuleMsg {tags { op: CLEAR }} => name: \"r1\" old name: \"r1\" tags: \"x\" tags: \"w\" tags: \"v\""}},
      {"creation carries no old body", {test::PutItem(kRule, "name: 'r1' priority: 4")},
       {"RuleMsg {self { op: SET }} => name: \"r1\" priority: 4"},
       {"RuleMsg {self { op: SET }} => name: \"r1\" priority: 4"},
       {"RuleMsg {priority { op: SET }} => name: \"r1\" priority: 4"}},
  };
  // Messages seen so far on each monitor. They are counted apart because the first step reaches
  // two of the monitors but not the third.
  size_t seen[3] = {1, 1, 1};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(server_.Commit("admin", step.items).ok());
    Settle();
    // Same order as the expected lists on the next line; both are indexed by i.
    Watch* watches[] = {whole.get(), plain.get(), fields.get()};
    const std::vector<std::string>* expected[] = {&step.whole, &step.plain, &step.fields};
    for (int i = 0; i < 3; ++i) {
      const size_t more = expected[i]->empty() ? 0 : 1;
      auto got = Updates(*watches[i], seen[i], more);
      // "*": one update, its content not checked here.
      if (*expected[i] != std::vector<std::string>{"*"}) {
        EXPECT_EQ(got, *expected[i]) << "monitor " << i;
      }
      seen[i] += more;
      // Catches a message too many, which matters most for a step that a monitor must not hear of.
      // Without it such a message would be taken for the next step's.
      EXPECT_EQ(watches[i]->stream.messages().size(), seen[i]) << "monitor " << i;
    }
  }
}

// Objects of one transaction share their selects' work: each still gets
// its own body and marks, by type and by monitor.
TEST_F(MonitorTest, ManyObjectsOfOneTransactionEachGetTheirOwnSelection) {
  // These monitors cover two types each, so a selection mixed up between types, objects or
  // monitors would show in the text.
  auto whole = Open(Request("whole", {Statement(kRule, nullptr, {}, true), Statement(kSection, nullptr, {}, true)}));
  auto plain = Open(Request("plain", {Statement(kRule), Statement(kSection)}));
  auto fields = Open(Request("fields", {Statement(kRule, "priority { op: SELECT } tags { op: SELECT }", {}, true),
                                        Statement(kSection)}));
  for (auto* w : {whole.get(), plain.get(), fields.get()}) ASSERT_EQ(w->stream.WaitFor(1).size(), 1u);
  struct Step {
    const char* name;
    std::vector<msg::ModifyMsg> items;
    // Marks follow the single object: in the first step r1 has only a priority, r2 only tags and
    // r3 both, and each gets just those marks. The section has no select in any monitor, so it is
    // marked on self throughout.
    std::vector<std::string> whole, plain, fields;
  } steps[] = {
      {"creations",
       {test::PutItem(kRule, "name: 'r1' priority: 1 level: LOW"), test::PutItem(kRule, "name: 'r2' tags: 'q'"),
        test::PutItem(kRule, "name: 'r3' priority: 3 tags: 't'"), test::PutItem(kSection, "name: 's1'")},
       {"SectionMsg {self { op: SET }} => name: \"s1\"",
        "RuleMsg {self { op: SET }} => name: \"r1\" priority: 1 level: LOW",
        "RuleMsg {self { op: SET }} => name: \"r2\" tags: \"q\"",
        "RuleMsg {self { op: SET }} => name: \"r3\" priority: 3 tags: \"t\""},
       {"SectionMsg {self { op: SET }} => name: \"s1\"",
        "RuleMsg {self { op: SET }} => name: \"r1\" priority: 1 level: LOW",
        "RuleMsg {self { op: SET }} => name: \"r2\" tags: \"q\"",
        "RuleMsg {self { op: SET }} => name: \"r3\" priority: 3 tags: \"t\""},
       {"SectionMsg {self { op: SET }} => name: \"s1\"", "RuleMsg {priority { op: SET }} => name: \"r1\" priority: 1",
        "RuleMsg {tags { op: SET }} => name: \"r2\" tags: \"q\"",
        "RuleMsg {priority { op: SET } tags { op: SET }} => name: \"r3\" priority: 3 tags: \"t\""}},
      {"changes",
       {test::PutItem(kRule, "name: 'r1' priority: 2 level: LOW"), test::PutItem(kRule, "name: 'r2' tags: 'q' tags: 'p'")},
       {"RuleMsg {self { op: SET }} => name: \"r1\" priority: 2 level: LOW old name: \"r1\" priority: 1 level: LOW",
        "RuleMsg {self { op: SET }} => name: \"r2\" tags: \"q\" tags: \"p\" old name: \"r2\" tags: \"q\""},
       {"RuleMsg {self { op: SET }} => name: \"r1\" priority: 2 level: LOW",
        "RuleMsg {self { op: SET }} => name: \"r2\" tags: \"q\" tags: \"p\""},
       {"RuleMsg {priority { op: SET }} => name: \"r1\" priority: 2 old name: \"r1\" priority: 1",
        "RuleMsg {tags { op: APPEND }} => name: \"r2\" tags: \"p\" old name: \"r2\""}},
      {"removals",
       {test::DeleteItem(kSection, "name: 's1'"), test::DeleteItem(kRule, "name: 'r1'"),
        test::DeleteItem(kRule, "name: 'r2'")},
       {"RuleMsg {self { op: CLEAR }} => name: \"r1\" old name: \"r1\" priority: 2 level: LOW",
        "RuleMsg {self { op: CLEAR }} => name: \"r2\" old name: \"r2\" tags: \"q\" tags: \"p\"",
        "SectionMsg {self { op: CLEAR }} => name: \"s1\" old name: \"s1\""},
       {"RuleMsg {self { op: CLEAR }} => name: \"r1\"", "RuleMsg {self { op: CLEAR }} => name: \"r2\"",
        "SectionMsg {self { op: CLEAR }} => name: \"s1\""},
       {"RuleMsg {priority { op: CLEAR }} => name: \"r1\" old name: \"r1\" priority: 2",
        "RuleMsg {tags { op: CLEAR }} => name: \"r2\" old name: \"r2\" tags: \"q\" tags: \"p\"",
        "SectionMsg {self { op: CLEAR }} => name: \"s1\""}},
  };
  // One counter serves all three monitors, because every step here sends exactly one message to
  // each of them.
  size_t seen = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(server_.Commit("admin", step.items).ok());
    EXPECT_EQ(Updates(*whole, seen, 1), step.whole);
    EXPECT_EQ(Updates(*plain, seen, 1), step.plain);
    EXPECT_EQ(Updates(*fields, seen, 1), step.fields);
    ++seen;
  }
}

// A monitor on priority 5 must also hear when an object stops matching, or its client would keep a
// stale copy. The update is a plain SET with the new body, not a removal.
TEST_F(MonitorTest, AttributeMonitorHearsOfObjectsLeavingItsValue) {
  ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'r1' priority: 5"),
                                       test::PutItem(kRule, "name: 'r2' priority: 6")}).ok());
  auto watch = Open(Request("m1", {Statement(kRule, nullptr, {{"priority { op: EQUALS }", "priority: 5"}})}));
  auto initial = watch->stream.WaitFor(1);
  ASSERT_EQ(initial.size(), 1u);
  // r2 has priority 6 and is left out of the initial state.
  ASSERT_EQ(initial[0].object_size(), 1);
  EXPECT_EQ(Describe(initial[0].object(0)), "RuleMsg {self { op: SET }} => name: \"r1\" priority: 5");
  ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'r1' priority: 7"),
                                       test::PutItem(kRule, "name: 'r2' priority: 8")}).ok());
  // r1 went from 5 to 7 and is reported. r2 went from 6 to 8 in the same transaction without ever
  // having had 5, so it must be missing here.
  EXPECT_EQ(Updates(*watch, 1, 1), std::vector<std::string>{"RuleMsg {self { op: SET }} => name: \"r1\" priority: 7"});
  // The statements as they stand come back from a configuration.
  msg::ConfigureMonitorRequestMsg configure;
  // With nothing to add, update or delete, the request changes nothing and the answer lists the
  // statements in force.
  configure.set_monitor_request_id("m1");
  test::Collector<msg::ConfigureMonitorResponseMsg> answer;
  client_.stub().ConfigureMonitor(client_.Context("admin"), configure, &answer);
  ASSERT_TRUE(answer.Wait().ok());
  const auto answers = answer.messages();
  ASSERT_EQ(answers.size(), 1u);
  const auto& statements = answers[0].statement();
  ASSERT_EQ(statements.size(), 1);
  ASSERT_EQ(statements[0].object().where_size(), 1);
  // Compares the operation after decoding it to text, which shows that the where clause survived
  // as it was sent.
  EXPECT_EQ(test::Text(kRuleOp, statements[0].object().where(0).op_msg()), "priority { op: EQUALS }");
}

// Covers the seam between the initial state and the live changes: a write that falls between them
// must be neither lost nor sent twice.
TEST_F(MonitorTest, AMonitorOpenedWhileWritesRunSeesEveryTransactionOnceAfterItsState) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // Goes on until told to stop, but makes at least 200 writes: if stop comes after 60, it still
    // adds 140. The cap of 2000 ends the thread in any case.
    for (int i = 0; !stop || i < 200; ++i) {
      if (i >= 2000) break;
      ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'w" + std::to_string(i) + "'")}).ok());
      // Raised only after the commit has succeeded, so it never counts an object that is not in
      // the store.
      written = i + 1;
    }
  });
  while (written < 50) std::this_thread::yield();
  auto watch = Open(Request("m1", {Statement(kRule)}));
  stop = true;
  writer.join();
  Settle();
  // Every object written reaches the watcher once the stream has caught up.
  auto objects = [&] {
    // Counts objects rather than messages, since how many arrive with the initial state and how
    // many one by one differs from run to run.
    size_t n = 0;
    for (const auto& m : watch->stream.messages()) n += static_cast<size_t>(m.object_size());
    return n;
  };
  // Waits for at least the number written. A surplus passes here and is caught by the comparison
  // of totals at the end.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return objects() >= static_cast<size_t>(written.load()); }));
  auto messages = watch->stream.messages();
  ASSERT_FALSE(messages.empty());
  // The initial state may span several messages, which then share this id; any other id belongs to
  // a later change.
  const uint64_t state_txn = messages[0].transaction().transaction_id();
  std::set<std::string> names;
  size_t total = 0;
  uint64_t last = 0;
  for (const auto& m : messages) {
    const uint64_t txn = m.transaction().transaction_id();
    if (txn != state_txn) {
      // Strictly greater: each later transaction writes one small object and so fits into one
      // message, and a repeated id would mean a second delivery.
      EXPECT_GT(txn, last);
      EXPECT_GT(txn, state_txn);
    }
    last = txn;
    for (const auto& u : m.object()) {
      // Each write used a name of its own, so the text of the object identifies the write.
      names.insert(test::Text(kRule, u.value()));
      ++total;
    }
  }
  // Too few names means a lost write. The next check compares all deliveries with the distinct
  // names and so finds a repeated one.
  EXPECT_EQ(names.size(), static_cast<size_t>(written.load()));
  EXPECT_EQ(total, names.size()) << "an object reached the monitor twice";
}

TEST_F(MonitorTest, IdsStatementErrorsReconfigurationAndEnds) {
  // The refusals below are intended, so log messages under the fatal level are held back.
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  auto first = Open(Request("m1", {Statement(kRule)}));
  // m1 has to be running before the cases start, or the first of them would find its id free.
  ASSERT_EQ(first->stream.WaitFor(1).size(), 1u);
  struct Case {
    const char* name;
    msg::MonitorRequestMsg request;
    const char* client;
    int code;
    std::string text;
  } cases[] = {
      {"id in use", Request("m1", {}), "admin", rpc::Status::INVALID_ARGUMENT,
       "The operation failed because the monitor with monitor_id 'm1' already exists"},
      {"two statements of one type", Request("m2", {Statement(kRule), Statement(kRule)}), "admin",
       rpc::Status::INVALID_ARGUMENT, "Multiple monitor statement for object type talvor.ozn.readtest.RuleMsg provided"},
      {"two attributes in one where", Request("m2", {Statement(kRule, nullptr, {{"priority { op: EQUALS } level { op: EQUALS }", ""}})}),
       "admin", rpc::Status::INVALID_ARGUMENT,
       "Multiple attributes set in the where clause for object type talvor.ozn.readtest.RuleMsg"},
      {"select with another operation", Request("m2", {Statement(kRule, "priority { op: EQUALS }")}), "admin",
       rpc::Status::INVALID_ARGUMENT, "Invalid SelectMsg in monitor statement for object type talvor.ozn.readtest.RuleMsg"},
      {"where operation that does not parse", Request("m2", {RawWhere(kRule, "\xff\xff")}), "admin",
       rpc::Status::INVALID_ARGUMENT, "Invalid op_msg while decoding WhereMsg"},
      {"no read right", Request("m2", {Statement(kSection)}), "reader", rpc::Status::PERMISSION_DENIED,
       "reader does not have read permission for talvor.ozn.readtest.SectionMsg"},
      {"VDb not in use", Request("m2", {}, 4u), "admin", rpc::Status::FAILED_PRECONDITION, "no mapping for vdb_id found"},
      {"no client id", Request("m2", {}), "", rpc::Status::UNAUTHENTICATED,
       "Unable to authenticate client. Missing client id."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases use the id m2 again. That works only because a refused request leaves no monitor
    // behind; otherwise the next case would fail with the message for an id in use.
    auto refused = Open(c.request, c.client);
    rpc::Status status = refused->stream.Wait();
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.text);
  }

  // Reconfiguration: a type deleted and added again in one request; an
  // update of a type the same request deletes is refused.
  auto configure = [&](msg::ConfigureMonitorRequestMsg request) {
    // The request is taken by value, so the id is set on a copy and the caller's message can be
    // extended and sent again.
    request.set_monitor_request_id("m1");
    test::Collector<msg::ConfigureMonitorResponseMsg> answer;
    client_.stub().ConfigureMonitor(client_.Context("admin"), request, &answer);
    return answer.Wait();
  };
  msg::ConfigureMonitorRequestMsg add_again;
  *add_again.add_add_statement() = Statement(kRule);
  // m1 already watches rules, so an add on its own is refused.
  EXPECT_EQ(configure(add_again).message,
            "An existing monitor statement for object type talvor.ozn.readtest.RuleMsg already exist for monitor_id m1");
  *add_again.add_delete_statement() = Statement(kRule);
  // Accepted although the add was put into the request first: the deletion takes effect before the
  // addition.
  EXPECT_TRUE(configure(add_again).ok());
  msg::ConfigureMonitorRequestMsg update_deleted = add_again;
  auto* update = update_deleted.add_update_statement();
  test::ReadSchema().SetObjectType(kRule, update);
  // The copy still deletes and adds the rule statement. The update is refused even so, which shows
  // that it is looked up after the deletion and does not see the statement added by the same
  // request.
  EXPECT_EQ(configure(update_deleted).message,
            "Monitor statement for object type talvor.ozn.readtest.RuleMsg not found for monitor_id m1");
  msg::ConfigureMonitorRequestMsg other_vdb;
  other_vdb.set_vdb_id(3);
  // m1 was opened without a vdb and is stored under VDb 1, so naming 3 is a mismatch.
  EXPECT_EQ(configure(other_vdb).message, "vdb_id (3) does not match stored vdb_id (1) for monitor m1");

  // A monitor whose call ended frees its id and its subscriptions.
  first->handle->Cancel();
  first->stream.Wait();
  // The server learns of the end when the cancel reaches it.
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    bool gone = false;
    // The list of monitors is read in a job on the server's thread, where the handlers that change
    // it run.
    server_.Run([&] { gone = !server_.store().monitors().HasMonitor("m1"); });
    return gone;
  }));
  auto again = Open(Request("m1", {Statement(kRule)}));
  // The same id is accepted again and brings a fresh initial state.
  EXPECT_EQ(again->stream.WaitFor(1).size(), 1u);
  EXPECT_FALSE(again->stream.ended());
}

// Two monitors on the same type in different VDbs show that only the one in the deleted VDb ends.
TEST_F(MonitorTest, ADeletedVDbEndsItsMonitorsWithAborted) {
  const VDbId two = server_.CreateVDb("two");
  // The rule is put into "two" alone, so its removal is news for that monitor only.
  ASSERT_TRUE(server_.Put(kRule, "name: 'r1'", {two}).ok());
  auto in_two = Open(Request("two", {Statement(kRule)}, two));
  auto in_main = Open(Request("main", {Statement(kRule)}));
  // Both monitors must have their initial state before the deletion, so that the removal is the
  // second message on the first stream.
  ASSERT_EQ(in_two->stream.WaitFor(1).size(), 1u);
  ASSERT_EQ(in_main->stream.WaitFor(1).size(), 1u);
  msg::DeleteVDbRequestMsg request;
  request.set_vdb_name("two");
  test::Collector<msg::DeleteVDbResponseMsg> deleted;
  client_.stub().DeleteVDb(client_.Context("admin"), request, &deleted);
  ASSERT_TRUE(deleted.Wait().ok());
  // The removal first, then the end.
  EXPECT_EQ(Updates(*in_two, 1, 1), std::vector<std::string>{"RuleMsg {self { op: CLEAR }} => name: \"r1\""});
  EXPECT_EQ(in_two->stream.Wait().code, rpc::Status::ABORTED);
  bool gone = false;
  // Asked just once, with no polling: when the client has seen ABORTED, the server must already
  // have dropped the monitor.
  server_.Run([&] { gone = !server_.store().monitors().HasMonitor("two"); });
  EXPECT_TRUE(gone);
  Settle();
  // After the server's thread has run dry, the monitor in the main VDb must still be open.
  EXPECT_FALSE(in_main->stream.ended());
}

// An update that cannot be delivered must not be skipped silently, since the client would go on
// with a state that has a gap. Ending the monitor makes it open a new one and read the full state.
TEST_F(MonitorTest, AStreamThatRefusesAnUpdateEndsTheMonitorSoTheClientStartsOver) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  // A receive window far below one notification: the stream must refuse it.
  test::ReadClient small(server_.endpoint(), 65536);
  // Declared after its client, so it is cancelled and gone before the connection closes.
  Watch watch;
  watch.handle = small.stub().Monitor(small.Context("admin"), Request("m1", {Statement(kRule)}), &watch.stream);
  // The initial update holds no object and fits into the small window, so the monitor is running
  // before the large write.
  ASSERT_EQ(watch.stream.WaitFor(1).size(), 1u);
  const std::string blob(300000, 'x');
  // The commit itself must succeed: 300000 bytes do not fit into a window of 65536, but that is a
  // matter for the monitor, not for the writer.
  ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'big' secret: '" + blob + "'")}).ok());
  // The client learns that its monitor ended, and the server forgot it.
  EXPECT_FALSE(watch.stream.Wait().ok());
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    bool gone = false;
    server_.Run([&] { gone = !server_.store().monitors().HasMonitor("m1"); });
    return gone;
  }));
  // Starting over gives the state with the lost change in it.
  auto again = Open(Request("m1", {Statement(kRule)}));
  // Opened through the fixture's client, which was created without the small window and can take
  // the whole object.
  auto initial = again->stream.WaitFor(1);
  ASSERT_EQ(initial.size(), 1u);
  ASSERT_EQ(initial[0].object_size(), 1);
  // The first 11 characters are exactly name: "big"; the rest is the long secret, which would only
  // flood a failure message.
  EXPECT_EQ(test::Text(kRule, initial[0].object(0).value()).substr(0, 11), "name: \"big\"");
}

// A client that announced no window and stops reading: what waits to be sent
// to it is bounded, whatever window it announced, and past the bound its
// monitor ends as when a window runs out.
TEST_F(MonitorTest, AMonitorWhoseClientStopsReadingEndsPastTheBacklogBound) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  // Set in a job on the server's thread, which also runs the notifications. At 1 MiB, four waiting
  // updates of 300000 bytes are enough to pass the bound.
  server_.Run([&] { server_.store().monitors().set_max_backlog_bytes(size_t{1} << 20); });
  test::ReadClient stalled(server_.endpoint());
  Watch watch;
  watch.handle =
      stalled.stub().Monitor(stalled.Context("admin"), Request("m1", {Statement(kRule)}), &watch.stream);
  // The monitor must be up before the client is paused, as a paused client could not receive its
  // initial state.
  ASSERT_EQ(watch.stream.WaitFor(1).size(), 1u);
  std::promise<void> resume;
  // The client stays paused until the promise is fulfilled. Waiting on its stream before that
  // would block, and so would the destructor of watch.
  stalled.Pause(resume.get_future().share());
  const std::string blob(300000, 'x');
  bool gone = false;
  // More than four writes may be needed, because buffers on the way also take in data before
  // anything piles up in the server. The loop stops as soon as the monitor is gone, or after 200
  // writes, which is 60 MB.
  for (int i = 0; i < 200 && !gone; ++i) {
    ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'r" + std::to_string(i) + "' secret: '" + blob + "'")})
                    .ok());
    server_.Run([&] { gone = !server_.store().monitors().HasMonitor("m1"); });
  }
  // Comes before the check, so the client is released whether or not the monitor ended.
  resume.set_value();
  EXPECT_TRUE(gone) << "60 MB written to a client that reads nothing";
  // Once it reads again it learns why its monitor ended.
  rpc::Status ended = watch.stream.Wait();
  // The reason for the end waited behind the unread data and is the status of the call, not a lost
  // connection.
  EXPECT_EQ(ended.code, rpc::Status::RESOURCE_EXHAUSTED) << ended.ToString();
  EXPECT_NE(ended.message.find("not read"), std::string::npos) << ended.message;
  // The others are still served.
  auto again = Open(Request("m2", {Statement(kRule)}));
  // The fixture's own client gets its initial state, so one stalled reader has not blocked the
  // server for the rest.
  EXPECT_FALSE(again->stream.WaitFor(1).empty());
}

}  // namespace
}  // namespace ozn::velkdb
