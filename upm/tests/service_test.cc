// The profile service over a real store client and the in-process store
// peer: what it asks of the store, full synchronisations and deltas, and
// its life cycle.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "store/client/tests/client_test_support.h"
#include "upm/tests/upm_test_support.h"
#include "upm/upm_service.h"

namespace ozn::upm::testing {
namespace {

using velkdb::testing::ClientTest;
using velkdb::testing::Eventually;
using velkdb::testing::FakeStore;

// Keeps, for each observer call, the number of updates and the full synchronisation flag.
// Observers run on the store client's thread while the test thread polls, so both methods take the
// mutex and Calls() returns a copy.
struct Seen {
  void Add(const std::vector<ProfileUpdate>& updates, bool full_sync) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(updates.size(), full_sync);
  }
  std::vector<std::pair<size_t, bool>> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::pair<size_t, bool>> calls;
};

class UPMServiceTest : public ClientTest {};

// Takes one service through registration, first synchronisation, delta, reconnection, Stop and
// destruction. The test holds the client, which outlives the service, so the last steps can show
// that callbacks left in the client reach nobody.
TEST_F(UPMServiceTest, AsksForWhatItsObserversNeedAndSynchronisesOnEveryConnection) {
  auto client = MakeClient();
  auto service = std::make_unique<UPMService>(client);
  Seen seen;
  auto observer = [&seen](const std::vector<ProfileUpdate>& u, bool full) { seen.Add(u, full); };
  // An empty type list is refused before anything is recorded. The next call then fixes the vdb at
  // 1, which is why the transport node observer for vdb 2 is refused below.
  EXPECT_FALSE(service->AddProfileMonitor(observer, ENTITY_LSP, {}, 1));
  ASSERT_TRUE(service->AddProfileMonitor(observer, ENTITY_LSP, {pb::IPFIX_SWITCH}, 1));
  ASSERT_TRUE(service->AddProfileMonitor(observer, ENTITY_VM, {pb::IPFIX_SWITCH}, 1));
  EXPECT_FALSE(service->AddProfileMonitor(observer, ENTITY_TN, {pb::LATENCY_CONFIG}, 2));
  ASSERT_TRUE(service->Start());
  EXPECT_FALSE(service->Start());
  client->Start();

  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return !s.monitors.empty(); }));
  auto monitor = MonitorAt(0);
  std::vector<int> types;
  for (const auto& statement : monitor.request.statement()) {
    types.push_back(statement.object().object_type());
    EXPECT_TRUE(statement.include_old_values());
  }
  // The client keeps statements by type; the service asked for exactly these.
  std::sort(types.begin(), types.end());
  // The port observer brings the port table and the entity relation, the VM observer the VM
  // relation; profiles and containers are asked for in any case. No transport node statement
  // appears, since that registration was refused.
  EXPECT_EQ(types, (std::vector<int>{pb::LOG_SWITCH_PORT_CONFIG, pb::CONTAINER, pb::PROFILE, pb::ENTITY_GROUP_RELATION,
                                     pb::VM_GROUP_RELATION}));

  // First transaction end: a full synchronisation; the next a delta.
  pb::MonitorResponseMsg first;
  *first.add_object() = Port(1);
  *first.add_object() = ProfileSet(Profile(100, pb::IPFIX_SWITCH, 1, {{}, {1}}));
  first.mutable_transaction()->set_transaction_end(true);
  ASSERT_TRUE(store_.Push(0, first));
  ASSERT_TRUE(Eventually([&] { return seen.Calls().size() == 2; }));
  // Port 1 gained the profile, so the port observer gets one update. The VM observer has none but
  // still hears of the full synchronisation, as (0, true).
  EXPECT_EQ(seen.Calls(), (std::vector<std::pair<size_t, bool>>{{1, true}, {0, true}}));
  ProfileMsg effective;
  EXPECT_TRUE(service->QueryEffectiveProfile(ENTITY_LSP, Id(1), pb::IPFIX_SWITCH, &effective));

  pb::MonitorResponseMsg second;
  *second.add_object() = Port(2);
  second.mutable_transaction()->set_transaction_end(true);
  ASSERT_TRUE(store_.Push(0, second));
  ASSERT_TRUE(store_.Push(0, first));
  // Port 2 has no profile: the delta concerns nobody; the repeat of the
  // first transaction changes nothing either (not a wait: no call may
  // follow).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.Calls().size(), 2u);

  // After the store comes back the graph is rebuilt from a full synchronisation.
  store_.Stop();
  store_.Start();
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 2; }));
  // Losing the channel makes the service forget that it has synchronised, so the first transaction
  // end on the second monitor stream counts as full again.
  ASSERT_TRUE(store_.Push(1, second));
  ASSERT_TRUE(Eventually([&] { return seen.Calls().size() == 4; }));
  EXPECT_EQ(seen.Calls()[2].second, true);
  // The new synchronisation held only port 2, so port 1 and its profile are gone from the graph.
  EXPECT_FALSE(service->QueryEffectiveProfile(ENTITY_LSP, Id(1), pb::IPFIX_SWITCH, &effective));

  service->Stop();
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) {
    return !s.configure_calls.empty() && s.configure_calls.back().delete_statement_size() == 5;
  }));
  // After Stop, and once the service is gone, updates reach nobody.
  ASSERT_TRUE(store_.Push(1, first));
  service.reset();
  ASSERT_TRUE(store_.Push(1, first));
  // Not a wait: no call may follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.Calls().size(), 4u);
}

// Start with no observers succeeds without touching the client, yet it leaves the CREATED state,
// so a later registration is refused.
TEST_F(UPMServiceTest, StartingWithoutObserversAsksNothing) {
  auto client = Connected();
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; }));
  UPMService service(client);
  ozn::testing::LogCapture capture(OZN_WARNING);
  EXPECT_TRUE(service.Start());
  EXPECT_FALSE(service.AddProfileMonitor([](const std::vector<ProfileUpdate>&, bool) {}, ENTITY_LSP,
                                         {pb::IPFIX_SWITCH}, 1));
  std::string log = capture.Stop();
  EXPECT_NE(log.find("UPMService::Start: 0 observers registered"), std::string::npos);
  EXPECT_NE(log.find("(Should be called before Start)"), std::string::npos);
  EXPECT_TRUE(store_.Read<bool>([](const FakeStore& s) { return s.configure_calls.empty(); }));

  UPMService orphan{std::shared_ptr<velkdb::VelkDbClientInterface>()};
  // The orphan needs an observer: without one, Start would return true before it looked for a
  // client. Registering does not need a client.
  ASSERT_TRUE(orphan.AddProfileMonitor([](const std::vector<ProfileUpdate>&, bool) {}, ENTITY_LSP,
                                       {pb::IPFIX_SWITCH}, 1));
  EXPECT_FALSE(orphan.Start());
}

TEST_F(UPMServiceTest, AServiceWithItsOwnClientConnectsByItself) {
  UPMService service("upm-test", provider_, store_.endpoint());
  Seen seen;
  ASSERT_TRUE(service.AddProfileMonitor([&](const std::vector<ProfileUpdate>& u, bool f) { seen.Add(u, f); },
                                        ENTITY_TN, {pb::LATENCY_CONFIG}, 1));
  // The service's own client begins to connect inside Start, so there is no separate
  // client->Start() as in the first test.
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; }));
  EXPECT_EQ(MonitorAt(0).client_id, "upm-test");
  pb::MonitorResponseMsg message;
  *message.add_object() = TransportNode(5);
  message.mutable_transaction()->set_transaction_end(true);
  ASSERT_TRUE(store_.Push(0, message));
  ASSERT_TRUE(Eventually([&] { return seen.Calls().size() == 1; }));
  // Node 5 has no profile, so only the flag is checked: the first synchronisation is announced
  // whether or not it brings updates.
  EXPECT_TRUE(seen.Calls()[0].second);
}

}  // namespace
}  // namespace ozn::upm::testing
