// The module's replay at a new session, from the overlay channel through the
// L2 app, the runtime L2 table and the runtime-state writer into a real
// store-server, as a bare monitor sees it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "agents/config/runtime/logger.h"
#include "agents/config/tests/l2_store_road.h"

namespace CfgAgent {
namespace {

using namespace testing::l2road;

constexpr size_t kEntries = 1000;
constexpr size_t kPerMessage = 200;

// Transactions that touched one switch's runtime state, and the MACs it held
// after each.
struct TxnWatch {
  std::mutex mutex;
  std::condition_variable cv;
  v::UuidMsg id;
  bool touched = false;
  std::vector<std::set<uint64_t>> txns;
  std::set<uint64_t> macs;

  void See(const v::MonitorUpdateMsg& u) {
    v::LogSwitchStateMsg s;
    if (!s.ParseFromString(u.value()) || s.id().right() != id.right()) return;
    std::lock_guard<std::mutex> lock(mutex);
    touched = true;
    macs.clear();
    for (const auto& e : s.mac()) macs.insert(e.mac().mac());
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!touched) return;
    touched = false;
    txns.push_back(macs);
    cv.notify_all();
  }
};

std::set<uint64_t> Range(uint64_t first, size_t n) {
  std::set<uint64_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(first + i);
  return out;
}

// Each replay reaches the store as one transaction holding exactly the
// replayed entries: a later replay sweeps what the module no longer has.
// The agent up with the switch's VNI joined, and `watch` past the monitor's
// first sight of the switch, written at that join.
void StartWatched(Road& road, TxnWatch& watch) {
  cfgAgentLogLevel = LEVEL_ERROR;
  ASSERT_TRUE(road.ok()) << "store-server did not start";
  ASSERT_TRUE(road.Populate());
  ASSERT_TRUE(road.StartAgent());
  watch.id = Id(1, 1);
  road.Monitor(v::LOG_SWITCH_STATE, [&](const v::MonitorUpdateMsg& u) { watch.See(u); }, [&] { watch.End(); });
  std::unique_lock<std::mutex> lock(watch.mutex);
  ASSERT_TRUE(watch.cv.wait_for(lock, 120s, [&] { return !watch.txns.empty(); }));
}

TEST(L2WriteBackTest, EachReplayIsOneStoreTransaction) {
  Road road;
  TxnWatch watch;
  ASSERT_NO_FATAL_FAILURE(StartWatched(road, watch));

  for (uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t base = 0x020000000000ull + (round << 20);
    std::vector<Bytes> replay{VniJoin()};
    for (size_t i = 0; i < kEntries; i += kPerMessage) replay.push_back(LearnedMacs(base + i, kPerMessage));
    road.peer().SetReplay(std::move(replay));
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      watch.txns.clear();
    }
    road.app().OpenMappingSession();
    std::unique_lock<std::mutex> lock(watch.mutex);
    ASSERT_TRUE(watch.cv.wait_for(lock, 120s, [&] { return !watch.txns.empty() && watch.txns.back().count(base); }))
        << "the replay was not written";
    std::string sizes;
    for (const auto& t : watch.txns) sizes += std::to_string(t.size()) + " ";
    ASSERT_EQ(watch.txns.size(), 1u) << "the replay took several transactions, holding " << sizes;
    EXPECT_EQ(watch.txns.front(), Range(base, kEntries));
  }
}

// The global routing domain's VTEP in a replay lands with the rest of it:
// its state object is keyed by a zero id the store accepts.
TEST(L2WriteBackTest, AReplayWithTheGlobalRoutingDomainVtepIsWritten) {
  Road road;
  TxnWatch watch;
  ASSERT_NO_FATAL_FAILURE(StartWatched(road, watch));
  const uint64_t base = 0x020000100000ull;
  road.peer().SetReplay({VniJoin(), LearnedMacs(base, 3), GlobalRdVtep()});
  road.app().OpenMappingSession();
  {
    std::unique_lock<std::mutex> lock(watch.mutex);
    ASSERT_TRUE(watch.cv.wait_for(lock, 120s, [&] { return !watch.txns.empty() && watch.txns.back().count(base); }))
        << "the replay was not written";
    EXPECT_EQ(watch.txns.back(), Range(base, 3));
  }

  v::ObjectRequestMsg request;
  request.set_object_type(v::ROUTING_DOMAIN_VTEP);
  v::RoutingDomainVtepMsg key;
  key.mutable_id()->set_left(0);
  key.mutable_id()->set_right(0);
  request.set_embedded_id(key.SerializeAsString());
  std::mutex mutex;
  bool answered = false;
  std::string body;
  ASSERT_TRUE(road.controller().Get(
      {request},
      [&](const std::vector<v::TypedObjectMsg>& objects, const ozn::rpc::Status& status) {
        std::lock_guard<std::mutex> lock(mutex);
        if (status.ok() && !objects.empty()) body = objects.front().object_body();
        answered = true;
      },
      0));
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
  }, 60s));
  v::RoutingDomainVtepMsg rd;
  ASSERT_TRUE(rd.ParseFromString(body)) << "no global routing domain state";
  ASSERT_EQ(rd.vtep_size(), 1);
  EXPECT_EQ(rd.vtep(0).vtep_ip().ipv4(), 0xc0000201u);
  EXPECT_EQ(rd.vtep(0).vtep_label().label(), 1u);
}

}  // namespace
}  // namespace CfgAgent
