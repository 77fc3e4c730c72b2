// Monitors of the store client against the in-process store peer: merged
// statements, dispatch by type, transaction ends per notified module, and
// how the client answers the ends of its monitor calls.
#include <atomic>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "store/client/tests/client_test_support.h"

namespace ozn::velkdb::testing {
namespace {

using namespace std::chrono_literals;
using rpc::Status;

// What the modules of a test saw, in order: "A:PROFILE", "A:end", ...
class Journal {
 public:
  // Callbacks may add entries on another thread while the test polls entries(), so both sides take
  // the mutex.
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  VelkDbClientInterface::UpdateCallback Update(const std::string& module) {
    return [this, module](const MonitorUpdateMsg& u) { Add(module + ":" + pb::ObjectType_Name(u.object_type())); };
  }
  VelkDbClientInterface::TransactionEndCallback End(const std::string& module) {
    return [this, module] { Add(module + ":end"); };
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Covers the tables behind a shared monitor: which statements the store hears of, which modules
// get an update and which of them get the transaction end. The results below depend on the calls
// before them, so their order matters.
TEST_F(ClientTest, ModulesShareStatementsAndHearOnlyTheirTransactions) {
  auto client = Connected();
  Journal journal;
  ASSERT_TRUE(client->RegisterMonitorCallback(1, journal.Update("A"), journal.End("A"), 1));
  ASSERT_TRUE(client->RegisterMonitorCallback(2, journal.Update("B"), journal.End("B"), 1));
  // Refused because module 2 already has a callback on VDb 1; the next one because VDb 4 has no
  // session.
  EXPECT_FALSE(client->RegisterMonitorCallback(2, journal.Update("B"), journal.End("B"), 1));
  EXPECT_FALSE(client->RegisterMonitorCallback(3, journal.Update("C"), journal.End("C"), 4));

  ASSERT_TRUE(client->ConfigureMonitor({Statement(pb::PROFILE), Statement(pb::CONTAINER)}, {}, 1, 1));
  // PROFILE is already stored with the same bytes, so module 2 joins it and the store hears
  // nothing: hence one configure call with two added statements.
  ASSERT_TRUE(client->ConfigureMonitor({Statement(pb::PROFILE)}, {}, 2, 1));
  {
    ozn::testing::LogCapture log(OZN_ERROR);
    // The second argument gives PROFILE different bytes, and a type holds one statement per VDb,
    // so this is refused before anything is sent.
    EXPECT_FALSE(client->ConfigureMonitor({Statement(pb::PROFILE, false)}, {}, 2, 1));
    EXPECT_NE(log.Stop().find("An existing monitor for the object type: PROFILE with different MonitorStatementMsg "
                              "already exists"),
              std::string::npos);
  }
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.configure_calls.size() == 1; }));
  auto configured = store_.Read<pb::ConfigureMonitorRequestMsg>([](const FakeStore& s) { return s.configure_calls[0]; });
  EXPECT_EQ(configured.add_statement_size(), 2);
  EXPECT_EQ(configured.monitor_request_id(), client->MonitorId(1));

  // A PROFILE and a CONTAINER, then a transaction of CONTAINERs only.
  ASSERT_TRUE(store_.Push(0, Updates({pb::PROFILE}, false)));
  // Both modules heard the PROFILE of this transaction, so both hear its end, though only A
  // monitors CONTAINER.
  ASSERT_TRUE(store_.Push(0, Updates({pb::CONTAINER}, true)));
  // No module monitors LOG_SWITCH_PORT_CONFIG, so it adds no entry. The count is 2 for the
  // PROFILE, 3 for the first CONTAINER message and 2 for this one, 7 in all.
  ASSERT_TRUE(store_.Push(0, Updates({pb::CONTAINER, pb::LOG_SWITCH_PORT_CONFIG}, true)));
  ASSERT_TRUE(Eventually([&] { return journal.entries().size() == 7; }));
  std::vector<std::string> seen = journal.entries();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), (std::vector<std::string>{"A:PROFILE", "B:PROFILE"}));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{"A:CONTAINER", "A:end", "B:end", "A:CONTAINER", "A:end"}));

  // Removing one of two modules of a statement sends nothing; the last sends the delete.
  ASSERT_TRUE(client->ConfigureMonitor({}, {Statement(pb::PROFILE)}, 2, 1));
  // Module 2 has left the statement by now, while module 1 still keeps it stored.
  EXPECT_FALSE(client->ConfigureMonitor({}, {Statement(pb::PROFILE)}, 2, 1));
  ASSERT_TRUE(client->ConfigureMonitor({}, {Statement(pb::PROFILE)}, 1, 1));
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.configure_calls.size() == 2; }));
  auto removed = store_.Read<pb::ConfigureMonitorRequestMsg>([](const FakeStore& s) { return s.configure_calls[1]; });
  EXPECT_EQ(removed.delete_statement_size(), 1);
  EXPECT_EQ(removed.add_statement_size(), 0);
}

// UpdateMonitor works out all edits before it stores one. The client is not started yet, so the
// edits touch the stored statements alone and the first monitor request shows what they hold.
TEST_F(ClientTest, AFailedWhereUpdateChangesNoStoredStatement) {
  auto client = MakeClient();
  ASSERT_TRUE(client->ConfigureMonitor({Statement(pb::PROFILE), Statement(pb::CONTAINER)}, {}, 1, 1));
  pb::WhereMsg where;
  where.set_value("x");
  pb::MonitorStatementUpdateMsg add, missing;
  add.set_object_type(pb::PROFILE);
  *add.add_add_where() = where;
  missing.set_object_type(pb::CONTAINER);
  *missing.add_delete_where() = where;
  // The edit of PROFILE would pass, but CONTAINER has no such where clause to delete, so the pair
  // fails. The next two calls show that PROFILE was left alone: adding the clause works once and
  // is then a duplicate.
  EXPECT_FALSE(client->UpdateMonitor({add, missing}, 1));
  EXPECT_TRUE(client->UpdateMonitor({add}, 1));
  EXPECT_FALSE(client->UpdateMonitor({add}, 1));
  client->Start();
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; }));
  // The monitor holds the one accepted where clause, on PROFILE only.
  std::map<int, int> wheres;
  const FakeStore::Monitor monitor = MonitorAt(0);
  for (const auto& statement : monitor.request.statement()) {
    wheres[statement.object().object_type()] = statement.object().where_size();
  }
  EXPECT_EQ(wheres, (std::map<int, int>{{pb::CONTAINER, 0}, {pb::PROFILE, 1}}));
}

TEST_F(ClientTest, EndsOfMonitorCallsAreAnsweredByTheirCode) {
  auto client = Connected();
  ASSERT_TRUE(client->AddMonitorSession(3));
  EXPECT_FALSE(client->AddMonitorSession(3));
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 2; }));
  // The two calls may reach the store in either order, so they are told apart by VDb.
  std::map<uint32_t, size_t> by_vdb;
  for (size_t i = 0; i < 2; ++i) by_vdb[MonitorAt(i).request.vdb_id()] = i;
  ASSERT_EQ(by_vdb.size(), 2u);
  const size_t main = by_vdb[1], three = by_vdb[3];
  const std::string first_id = MonitorAt(main).request.monitor_request_id();

  // Id in use: a new id, after a back-off, not at once.
  auto in_use = [](const std::string& id) {
    return Status(Status::INVALID_ARGUMENT,
                  "The operation failed because the monitor with monitor_id '" + id + "' already exists");
  };
  auto ended = std::chrono::steady_clock::now();
  // The text ends in "' already exists", which is what makes the client take a new id and try
  // again.
  ASSERT_TRUE(store_.EndMonitor(main, in_use(first_id)));
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 90ms);
  EXPECT_NE(MonitorAt(2).request.monitor_request_id(), first_id);
  EXPECT_EQ(MonitorAt(2).request.monitor_request_id(), client->MonitorId(1));
  ASSERT_TRUE(store_.EndMonitor(2, in_use(client->MonitorId(1))));
  ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 4; }));
  // Longer than the first wait: the session keeps its back-off when it gets a new id.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 190ms);
  // A refused statement would be refused again: no new monitor, no new id.
  const std::string kept = client->MonitorId(1);
  ASSERT_TRUE(store_.EndMonitor(3, Status(Status::INVALID_ARGUMENT, "Invalid op_msg while decoding WhereMsg")));
  // Only a fifth monitor could end this wait early, so a pass takes the full 400 ms.
  EXPECT_FALSE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() > 4; }, 400ms));
  EXPECT_EQ(client->MonitorId(1), kept);

  // VDb deleted: the session and its registrations go.
  Journal journal;
  ASSERT_TRUE(client->RegisterMonitorCallback(1, journal.Update("A"), journal.End("A"), 3));
  ASSERT_TRUE(store_.EndMonitor(three, Status(Status::ABORTED, "vdb deleted")));
  ASSERT_TRUE(Eventually([&] { return client->MonitorId(3).empty(); }));
  EXPECT_FALSE(client->RegisterMonitorCallback(2, journal.Update("B"), journal.End("B"), 3));

  // Removing a session ends its call, so the store closes its monitor.
  ASSERT_TRUE(client->AddMonitorSession(4));
  // Four calls came before, two at first and two set up again, so the monitor of VDb 4 has index
  // 4.
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 5; }));
  EXPECT_FALSE(MonitorAt(4).ended);
  ASSERT_TRUE(client->RemoveMonitorSession(4));
  EXPECT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors[4].ended.has_value(); }));
  EXPECT_FALSE(client->RemoveMonitorSession(4));
}

TEST_F(ClientTest, AnInternalMonitorEndReportsADownUpPair) {
  auto client = Connected();
  std::atomic<int> downs{0}, ups{0};
  // Registering reports the current state at once, which is the first of the two ups counted
  // below.
  client->AddChannelStatusCallback([&](bool up) { ++(up ? ups : downs); });
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; }));
  ASSERT_TRUE(store_.EndMonitor(0, Status(Status::INTERNAL, "failed")));
  // The pair is reported before the new set-up is scheduled, so both counters are final once the
  // second monitor shows.
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 2; }));
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 2);
  EXPECT_NE(MonitorAt(1).request.monitor_request_id(), MonitorAt(0).request.monitor_request_id());
}

}  // namespace
}  // namespace ozn::velkdb::testing
