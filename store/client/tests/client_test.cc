// The store client against an in-process store peer over real RPC
// connections: connection and reconnection, writes and their resends,
// version constraints, reads and VDb calls.
#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "store/client/library_log_level.h"
#include "store/client/tests/client_test_support.h"

namespace ozn::velkdb::testing {
namespace {

using namespace std::chrono_literals;
using rpc::Status;

// Follows one client through connect, loss and reconnect. The status list must grow as false,
// true, false, true, and each step waits for the entry that proves the previous one has happened.
TEST_F(ClientTest, ChannelStatusFollowsTheStoreStreamAndMonitorsComeBack) {
  auto client = MakeClient();
  std::mutex mutex;
  std::vector<bool> statuses;
  // Later statuses may arrive on a provider thread, so the vector is only touched under the mutex,
  // and seen() hands out a copy.
  client->AddChannelStatusCallback([&](bool up) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(up);
  });
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  };
  // Registering reports the current state at once, before Start().
  EXPECT_EQ(seen(), std::vector<bool>{false});
  // Without a connection a call is refused by its return value, not queued as writes are.
  EXPECT_FALSE(client->Echo("x", [](const std::string&, const Status&) {}));
  ASSERT_TRUE(client->ConfigureMonitor({Statement(pb::PROFILE)}, {}, 7, 1));
  client->Start();
  // Start() returns only once connected, so the state can be checked without waiting.
  EXPECT_EQ(client->state(), VelkDbClient::CONNECTED);
  EXPECT_EQ(seen(), (std::vector<bool>{false, true}));
  {
    // The capture covers just the second start, which must leave the connection alone and only log
    // a warning.
    ozn::testing::LogCapture log(OZN_WARNING);
    client->StartAsync();
    EXPECT_NE(log.Stop().find("VelkDbClient is already trying to connect (state: CONNECTED)"), std::string::npos);
  }

  // The statement configured before the connection is part of the monitor.
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; }));
  const std::string id = MonitorAt(0).request.monitor_request_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(MonitorAt(0).client_id, "test-agent");
  ASSERT_EQ(MonitorAt(0).request.statement_size(), 1);
  EXPECT_EQ(MonitorAt(0).request.statement(0).object().object_type(), pb::PROFILE);

  std::promise<std::string> echoed;
  // A failed echo puts its status text into the promise, so the comparison below fails with the
  // reason instead of hanging.
  ASSERT_TRUE(client->Echo("ping", [&](const std::string& text, const Status& status) {
    echoed.set_value(status.ok() ? text : status.ToString());
  }));
  EXPECT_EQ(echoed.get_future().get(), "ping");

  // The store goes away: false; writes meanwhile queue; then it comes back.
  store_.Stop();
  // The write below must be made while the client knows it is disconnected; otherwise it would not
  // test the queue.
  ASSERT_TRUE(Eventually([&] { return seen().size() == 3; }));
  std::promise<void> written;
  client->Modify({PutRequest(pb::PROFILE, "while-down")}, [&] { written.set_value(); });
  store_.Start();
  ASSERT_EQ(written.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen(), (std::vector<bool>{false, true, false, true}));
  // The fake store keeps its records across Stop() and Start(), so the renewed monitor is the
  // second entry, not the first.
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 2; }));
  auto again = MonitorAt(1);
  // The client identifies itself by the same monitor id after reconnecting and sends its
  // statements again without being asked.
  EXPECT_EQ(again.request.monitor_request_id(), id);
  EXPECT_EQ(again.request.statement_size(), 1);
  EXPECT_TRUE(client->IsPendingModificationReqEmpty());
}

// With nothing listening, each failed attempt doubles the pause: 100, 200, then 400 ms.
TEST_F(ClientTest, AStoreThatIsDownIsRetriedWithGrowingDelays) {
  store_.Stop();
  ozn::testing::LogCapture log(OZN_WARNING);
  auto client = MakeClient();
  client->StartAsync();
  EXPECT_TRUE(log.WaitFor("retrying in 400 ms"));
  // The fixture and the test each hold a reference; both must go to end the client before the log
  // is closed and read.
  client_.reset();
  client.reset();
  const std::string text = log.Stop();
  size_t at = 0;
  for (const char* delay : {"100 ms", "200 ms", "400 ms"}) {
    const std::string line = "VelkDbClient: failed to get stub to " + store_.endpoint() + ", retrying in " + delay;
    // Each search starts where the previous line was found, so the delays must appear in this
    // order, not merely somewhere in the log.
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
}

// Three writes made before Start() must reach the store as one call with three request messages,
// and their callbacks must run in the order of the Modify calls.
TEST_F(ClientTest, WritesQueuedWhileDisconnectedGoAsOneCallInCallOrder) {
  auto client = MakeClient();
  std::mutex mutex;
  std::vector<int> done;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the callback runs after the loop has moved on.
    client->Modify({PutRequest(pb::PROFILE, "p" + std::to_string(i))}, [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back(i);
    });
  }
  client->Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return done.size() == 3;
  }));
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  auto calls = store_.Read<std::vector<std::vector<pb::ModifyRequestMsg>>>(
      [](const FakeStore& s) { return s.modify_calls; });
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[0][i].modify(0).put().object().object_body(), "p" + std::to_string(i));
  }
  // The gauge of pending requests must be back at zero once the queued writes are accepted.
  auto gauge = metrics::Metric<metrics::UnitCounterT<unsigned long>>(provider_.metrics(),
                                                                      VelkDbClient::kPendingRequestGauge);
  EXPECT_EQ(gauge->current_data().as<metrics::aggregation::value_last>().last, 0u);
}

// The store sees three calls: "a" alone fails, "a" and "b" together fail, and the same pair is
// then accepted. A failed batch thus stays ahead of later writes, and no callback runs before the
// store has accepted its write.
TEST_F(ClientTest, FailedBatchesAreResentAtOnceTogetherWithLaterWrites) {
  // The first call is held until the second write is queued behind it.
  std::promise<void> arrived, release;
  std::atomic<int> done{0};
  std::vector<int> done_at_answer;  // written under the store's lock only
  int answers = 0;
  // The fake store runs this function with its mutex held. While the first answer waits for
  // release, any Read() or WaitFor() on the store would block too, which is why the test waits on
  // a promise of its own.
  store_.SetModifyAnswer([&](const std::vector<pb::ModifyRequestMsg>&) {
    done_at_answer.push_back(done);
    if (++answers == 1) {
      arrived.set_value();
      release.get_future().wait();
    }
    // Answers 1 and 2 fail with UNAVAILABLE, which the client retries; from the third on they
    // succeed.
    return answers <= 2 ? Status(Status::UNAVAILABLE, "busy") : Status(Status::SUCCESS);
  });
  auto client = Connected();
  // The resend lines are the client's DEBUG records.
  struct ClientLevel {
    // The level is global to the process. Restoring it in a destructor also covers an early return
    // from a failed ASSERT.
    int32_t saved = library_log_level;
    ClientLevel() { library_log_level = OZN_DEBUG; }
    ~ClientLevel() { library_log_level = saved; }
  } client_level;
  ozn::testing::LogCapture log(OZN_DEBUG);
  client->Modify({PutRequest(pb::PROFILE, "a")}, [&] { ++done; });
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
  // The first call is still unanswered, so this write has to queue behind it.
  client->Modify({PutRequest(pb::PROFILE, "b")}, [&] { ++done; });
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  const std::string text = log.Stop();
  auto calls = store_.Read<std::vector<std::vector<pb::ModifyRequestMsg>>>(
      [](const FakeStore& s) { return s.modify_calls; });
  // One failed call, then both writes twice: failed, then accepted.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 1u);
  for (size_t i : {1u, 2u}) {
    ASSERT_EQ(calls[i].size(), 2u);
    EXPECT_EQ(calls[i][0].modify(0).put().object().object_body(), "a");
    EXPECT_EQ(calls[i][1].modify(0).put().object().object_body(), "b");
  }
  // Zero callbacks had run at each of the three answers, the accepting one included, since that is
  // noted before the answer is sent. Reading through the store takes the lock under which the
  // vector was written.
  EXPECT_EQ(store_.Read<std::vector<int>>([&](const FakeStore&) { return done_at_answer; }),
            (std::vector<int>{0, 0, 0}));
  // No delayed resend may be logged: a refused batch goes out again at once while the connection
  // holds.
  EXPECT_EQ(text.find("Resending pending modifications in"), std::string::npos) << text;
  EXPECT_NE(text.find("Server returned an error status"), std::string::npos) << text;
  EXPECT_TRUE(client->IsPendingModificationReqEmpty());
}

// Stands in for the process's end while it lives.
class ExitRecorder {
 public:
  // The hook only notes the status and returns, so the test outlives the point where the process
  // would have ended.
  ExitRecorder() {
    VelkDbClient::SetProcessExit([this](int status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    });
  }
  // The hook holds a pointer to this object and must not outlive it.
  ~ExitRecorder() { VelkDbClient::SetProcessExit(nullptr); }
  // Once the process was to end.
  std::vector<int> statuses() {
    auto read = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return statuses_;
    };
    // The result of the wait is not used: after a time-out the list is still empty, and the
    // caller's comparison reports that.
    Eventually([&] { return !read().empty(); });
    return read();
  }

 private:
  std::mutex mutex_;
  std::vector<int> statuses_;
};

// These four codes mean that sending the same batch again cannot help. For each one the client
// must ask for exit status 1 and do nothing more with the batch. Every round uses a new client.
TEST_F(ClientTest, ABatchRefusedForGoodEndsTheProcessWithStatusOne) {
  for (int32_t code :
       {Status::INVALID_ARGUMENT, Status::NOT_FOUND, Status::PERMISSION_DENIED, Status::UNAUTHENTICATED}) {
    SCOPED_TRACE(code);
    // The store's record grows over all rounds, so only the difference belongs to this one.
    const size_t calls_before = ModifyCalls();
    store_.SetModifyAnswer([code](const std::vector<pb::ModifyRequestMsg>&) { return Status(code, "no"); });
    auto client = Connected();
    ExitRecorder exits;
    std::atomic<bool> done{false};
    ozn::testing::LogCapture log(OZN_ERROR);
    client->ModifyWithStatus({PutRequest(pb::PROFILE, "bad")}, [&](const Status&) { done = true; });
    EXPECT_EQ(exits.statuses(), std::vector<int>{1});
    std::string text = log.Stop();
    EXPECT_NE(text.find("errorCode=\"VELKDBC000\"] Server reported error due to invalid client request, "
                        "unrecoverable on client!"),
              std::string::npos)
        << text;
    // Neither resent nor reported: the process was to be gone.
    EXPECT_EQ(ModifyCalls() - calls_before, 1u);
    EXPECT_FALSE(done);
    // The refused batch stays in the queue, since it was neither accepted nor dropped.
    EXPECT_FALSE(client->IsPendingModificationReqEmpty());
    client_.reset();
  }
}

// The constraint is a minimum, compared number by number: 10.0 satisfies 9.0, although as text
// "10.0" sorts before "9.0", and it fails 11.0. Operations on a type that fails are taken out of a
// write before it is sent.
TEST_F(ClientTest, VersionConstraintsCompareDottedNumbersAndFilterWrites) {
  store_.SetSchemaVersion("10.0");
  auto client = MakeClient(true);
  std::vector<ObjectType> mismatched;
  ASSERT_TRUE(client->SetVersionConstraint(pb::PROFILE, "9.0", nullptr));
  ASSERT_TRUE(client->SetVersionConstraint(pb::CONTAINER, "11.0",
                                           [&](const ObjectType& type) { mismatched.push_back(type); }));
  // A type takes only one constraint; the second is refused and 11.0 stays in force.
  EXPECT_FALSE(client->SetVersionConstraint(pb::CONTAINER, "1.0", nullptr));
  client->Start();
  ASSERT_TRUE(Eventually([&] { return client->server_schema_version() == "10.0"; }));
  EXPECT_TRUE(client->CheckVersionConstraint(pb::PROFILE));
  // A type without a constraint passes.
  EXPECT_TRUE(client->CheckVersionConstraint(pb::LOG_SWITCH_PORT_CONFIG));

  // A batch whose every operation is filtered out is dropped unsent and
  // never reported as accepted, whichever callback form it came with.
  std::atomic<int> filtered_done{0};
  client->Modify({PutRequest(pb::CONTAINER, "c")}, [&] { ++filtered_done; });
  client->ModifyWithStatus({PutRequest(pb::CONTAINER, "c")}, [&](const Status&) { ++filtered_done; });
  // Filtering happens inside the Modify call, so the queue is already empty here.
  EXPECT_TRUE(client->IsPendingModificationReqEmpty());
  auto gauge = metrics::Metric<metrics::UnitCounterT<unsigned long>>(provider_.metrics(),
                                                                      VelkDbClient::kPendingRequestGauge);
  EXPECT_EQ(gauge->current_data().as<metrics::aggregation::value_last>().last, 0u);
  std::promise<void> mixed;
  // One request with an operation that is filtered and one that is kept: the request must go out
  // with the second alone, and its callback must still run.
  pb::ModifyRequestMsg request = PutRequest(pb::CONTAINER, "c");
  *request.add_modify() = PutRequest(pb::PROFILE, "p").modify(0);
  client->Modify({request}, [&] { mixed.set_value(); });
  EXPECT_EQ(mixed.get_future().wait_for(20s), std::future_status::ready);
  auto calls = store_.Read<std::vector<std::vector<pb::ModifyRequestMsg>>>(
      [](const FakeStore& s) { return s.modify_calls; });
  // Only the mixed write arrived; the two dropped ones left no empty call behind.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  ASSERT_EQ(calls[0][0].modify_size(), 1);
  EXPECT_EQ(calls[0][0].modify(0).put().object().object_type(), pb::PROFILE);
  // The callback runs for each filtered operation at least: one from each dropped write and one
  // from the mixed request.
  EXPECT_GE(mismatched.size(), 3u);
  EXPECT_EQ(filtered_done, 0);
}

// With no version set, the fake store leaves the version call open. The client must give up
// waiting, take the version as "0" and finish connecting, after which a constraint of 1.0 fails.
TEST_F(ClientTest, AnUnansweredSchemaVersionTimesOutToZero) {
  store_.SetSchemaVersion(std::nullopt);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->SetVersionConstraint(pb::PROFILE, "1.0", nullptr));
  auto start = std::chrono::steady_clock::now();
  client->Start();
  // The connection is finished by the time-out: the default monitor starts.
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; }));
  // The lower bound shows that the client did wait for an answer before it went on.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(client->server_schema_version(), "0");
  EXPECT_FALSE(client->CheckVersionConstraint(pb::PROFILE));
}

// Covers the calls that return data: answers spread over several messages are joined in order, an
// error reaches the callback as its status, and a call made before the connection is refused.
TEST_F(ClientTest, ReadsCollectEveryAnswerAndReportTheStatus) {
  auto client = MakeClient();
  EXPECT_FALSE(client->Get({}, [](const std::vector<TypedObjectMsg>&, const Status&) {}, 0));
  client->Start();

  pb::GetResponseMsg one, two;
  one.add_object()->set_object_body("a");
  two.add_object()->set_object_body("b");
  two.add_object()->set_object_body("c");
  // One object in the first message and two in the second must arrive as a single list, "abc",
  // with a single status.
  store_.SetGetAnswer({one, two}, Status(Status::SUCCESS));
  std::promise<std::pair<std::string, Status>> got;
  pb::ObjectRequestMsg request;
  request.set_object_type(pb::PROFILE);
  // The last argument is the VDb id; 0 leaves the field out of the request, as checked below.
  ASSERT_TRUE(client->Get({request, request}, [&](const std::vector<TypedObjectMsg>& objects, const Status& status) {
    std::string bodies;
    for (const auto& o : objects) bodies += o.object_body();
    got.set_value({bodies, status});
  }, 0));
  auto [bodies, status] = got.get_future().get();
  EXPECT_EQ(bodies, "abc");
  EXPECT_TRUE(status.ok());
  auto get = store_.Read<pb::GetRequestMsg>([](const FakeStore& s) { return s.get_calls.at(0); });
  EXPECT_EQ(get.object_size(), 2);
  EXPECT_FALSE(get.has_vdb_id());

  // The fake store sends either an id or an error. With an error status the 9 never leaves it, and
  // the callback gets 0.
  store_.SetCreateVDbAnswer(9, Status(Status::ALREADY_EXISTS, "taken"));
  std::promise<std::pair<uint32_t, Status>> created;
  ASSERT_TRUE(client->CreateVDb("v", [&](uint32_t id, const Status& s) { created.set_value({id, s}); }));
  auto [id, create_status] = created.get_future().get();
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(create_status.code, Status::ALREADY_EXISTS);

  std::promise<size_t> listed;
  ASSERT_TRUE(client->GetVDbId("", [&](const std::vector<VDbMsg>& vdbs, const Status&) { listed.set_value(vdbs.size()); }));
  // The fake store returns one entry for each name it is asked for, so a request without names
  // yields an empty list.
  EXPECT_EQ(listed.get_future().get(), 0u);
  EXPECT_EQ(store_.Read<int>([](const FakeStore& s) { return s.get_vdb_id_calls.at(0).vdb_name_size(); }), 0);
}

// DeleteVDb removes the VDb from writes that are still queued, while a call already sent stays as
// it was. The first answer is held back so that one write is in flight and two are queued when the
// purge runs.
TEST_F(ClientTest, DeletingAVDbPurgesItFromUnsentWritesOnly) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  store_.SetModifyAnswer([&](const std::vector<pb::ModifyRequestMsg>&) {
    // Only the first call waits. It does so with the store's mutex held, so the test polls its own
    // atomic counter rather than the store.
    if (calls++ == 0) released.wait();
    return Status(Status::SUCCESS);
  });
  auto client = Connected();
  std::atomic<int> done{0};
  // In flight: sent as it was.
  client->Modify({PutRequest(pb::PROFILE, "in-flight", {5})}, [&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  // Four operations that the purge of VDb 5 treats differently: the put to 5 and 7 keeps 7, the
  // delete loses its only VDb and goes, the flush names no VDb and stays, and the copy goes with
  // its source.
  pb::ModifyRequestMsg queued = PutRequest(pb::PROFILE, "queued", {5, 7});
  auto* del = queued.add_modify()->mutable_delete_();
  del->mutable_object()->set_object_type(pb::PROFILE);
  del->add_vdb_id(5);
  queued.add_modify()->mutable_flush()->set_object_type(pb::PROFILE);
  auto* copy = queued.add_modify()->mutable_copy();
  copy->set_src_vdb_id(5);
  copy->add_dst_vdb_id(7);
  client->Modify({queued}, [&] { ++done; });
  // Nothing is left of this write after the purge, so it is dropped whole and its callback never
  // runs; hence done stops at 2, not 3.
  client->Modify({PutRequest(pb::PROFILE, "gone", {5})}, [&] { ++done; });
  std::promise<void> deleted;
  // Must come before the release, or the queued writes could be sent before they are purged.
  ASSERT_TRUE(client->DeleteVDb("five", [&](const Status&) { deleted.set_value(); }, 5));
  // The purge happened in the call; the store answers once released.
  release.set_value();
  deleted.get_future().wait();
  ASSERT_TRUE(Eventually([&] { return done == 2 && client->IsPendingModificationReqEmpty(); }));
  auto sent = store_.Read<std::vector<std::vector<pb::ModifyRequestMsg>>>(
      [](const FakeStore& s) { return s.modify_calls; });
  // The held call and one merged call with what the purge left over.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0].modify(0).put().vdb_id_size(), 1);
  ASSERT_EQ(sent[1].size(), 1u);
  const auto& kept = sent[1][0];
  ASSERT_EQ(kept.modify_size(), 2);
  EXPECT_EQ(std::vector<uint32_t>(kept.modify(0).put().vdb_id().begin(), kept.modify(0).put().vdb_id().end()),
            std::vector<uint32_t>{7});
  EXPECT_TRUE(kept.modify(1).has_flush());
}

}  // namespace
}  // namespace ozn::velkdb::testing
