// The router app's dispatch of one store batch, kind by kind to the
// handlers in their order, and the first notification's full
// synchronisation, seen through handlers that note their calls.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/l3_app_sync_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;
using Calls = std::vector<std::string>;

// The store's writes queued so far, serialized.
std::vector<std::string> Writes(VelkdbClient& store) {
  // Drains the queue, so a second call returns just what was queued after the first. Each list
  // taken from the queue is owned here and freed once its requests are serialized.
  std::vector<std::string> out;
  auto& q = *store.GetWriteQueue();
  while (q.size() > 0) {
    std::unique_ptr<ModifyRequestList> list(q.Get());
    for (const auto& request : *list) out.push_back(request.SerializeAsString());
  }
  return out;
}

// Protobuf embeds a nested message as one contiguous run of bytes, so the acknowledgement is
// rebuilt and searched for inside the serialized request. It matches only if the vertical id and
// barrier number stand there together as built here.
bool IsBarrierAck(const std::string& write, uint64_t version) {
  v3::ProcessedBarrierMsg ack;
  ack.set_vertical_id(v3::VERTICAL_ID_L3);
  ack.set_barrier_num(version);
  return write.find(ack.SerializeAsString()) != std::string::npos;
}

class L3AppDispatchTest : public ::testing::Test {
 protected:
  L3AppDispatchTest() : workers_(1, 2) {
    cache_.reset(new StateCache);
    store_.reset(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
    // Not started: the table does not notify it, the tests call it.
    app_.reset(new L3App(boost::property_tree::ptree(), cache_.get(), store_.get()));
    auto handlers = std::make_unique<RecordingHandlers>();
    // The raw pointer is taken before ownership moves to the app. It stays usable only while the
    // app keeps these handlers.
    handlers_ = handlers.get();
    app_->SetHandlers(std::move(handlers));
  }
  // Clearing first makes the result the calls of this batch alone. The rows go straight to the app
  // and are not written to the table, so a test that needs stored objects calls Store first.
  Calls Dispatch(const UpdateList& rows) {
    handlers_->Clear();
    app_->ProcessL3TableUpdate(rows);
    return handlers_->Calls();
  }
  // Changes the table without any dispatch, because the app was never started and so is not
  // notified.
  void Store(const UpdateList& rows) { cache_->GetL3Table()->UpdateDesiredState(rows, false); }

  // Declared first, so the workers are set up before the cache, the store and the app, and are
  // torn down after them.
  ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<L3App> app_;
  RecordingHandlers* handlers_ = nullptr;
};

std::string Bytes(const google::protobuf::Message& m) { return m.SerializeAsString(); }

v3::IpPrefixMsg Prefix() {
  v3::IpPrefixMsg p;
  p.set_ipv4(0x0a000000);
  p.set_prefix_length(8);
  return p;
}

v3::FibNextHopMsg NextHop(uint32_t address) {
  v3::FibNextHopMsg nh;
  nh.mutable_ip()->set_ipv4(address);
  return nh;
}

// An object with nothing but its id is enough for kinds whose handler notes ids alone.
template <class Msg>
Msg WithId(uint64_t n) {
  Msg m;
  *m.mutable_id() = Uuid(n);
  return m;
}

TEST_F(L3AppDispatchTest, EveryKindReachesItsHandler) {
  constexpr uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE, A = OPERATION_APPEND, R = OPERATION_REMOVE;
  // An empty entry will do, since the handlers note how many entries a table has and not what they
  // hold.
  const v3::ArpEntryMsg entry;
  // In the fib case, four rows of key 7 become one fib with two next hops, noted as 7:2. Keys 8
  // and 10 have no router id and stay for the next-hop step, one on the add side and one on the
  // remove side, hence 8/10. Operations 7 and 9 are unknown, so their rows yield no object.
  struct Case {
    const char* what;
    UpdateList rows;
    // Expected calls in exact order. A kind that ends up with nothing to hand over must not
    // appear, because the recording handlers pass over empty lists and maps for most kinds.
    Calls calls;
  } cases[] = {
      {"routers: update and append add, delete and remove delete",
       {Row(LOG_ROUTER_CONFIG, 1, U, Router(1, 11)), Row(LOG_ROUTER_CONFIG, 2, D, Router(2, 12)),
        Row(LOG_ROUTER_CONFIG, 3, A, Router(3, 13)), Row(LOG_ROUTER_CONFIG, 4, R, Router(4, 14))},
       {"NdraOfRouter(1)", "NdraOfRouter(3)", "Routers-(2,4)", "Routers+(1,3)"}},
      {"router ports",
       {Row(LOG_ROUTER_PORT_CONFIG, 5, D, Port(5, 1)), Row(LOG_ROUTER_PORT_CONFIG, 6, U, Port(6, 1))},
       {"Ports-(5)", "Ports+(6)"}},
      {"fib rows gather by key; a fib without router id is a next-hop change",
       {PropertyRow(FIB, 7, U, L3_FIB_ROUTER_ID, Bytes(Uuid(1))), PropertyRow(FIB, 7, U, L3_FIB_IP_PREFIX, Bytes(Prefix())),
        PropertyRow(FIB, 7, A, L3_FIB_NEXT_HOP, Bytes(NextHop(1))), PropertyRow(FIB, 7, A, L3_FIB_NEXT_HOP, Bytes(NextHop(2))),
        PropertyRow(FIB, 8, A, L3_FIB_NEXT_HOP, Bytes(NextHop(3))), PropertyRow(FIB, 9, D, L3_FIB_ROUTER_ID, Bytes(Uuid(1))),
        PropertyRow(FIB, 10, R, L3_FIB_NEXT_HOP, Bytes(NextHop(4)))},
       {"Fibs-(9:0)", "Fibs+(7:2)", "FibNextHops(8/10)"}},
      {"an unknown fib property makes no entry and leaves one as it was",
       {PropertyRow(FIB, 11, U, 999, ""), PropertyRow(FIB, 7, U, L3_FIB_ROUTER_ID, Bytes(Uuid(1))),
        PropertyRow(FIB, 7, U, 999, Bytes(Uuid(2))), PropertyRow(FIB, 12, 7, L3_FIB_ROUTER_ID, Bytes(Uuid(1)))},
       {"Fibs+(7:0)"}},
      {"ARP table rows gather by key; one without router port is an entry change",
       {PropertyRow(ARP_TABLE_CONFIG, 13, U, L3_ARP_ROUTER_PORT_ID, Bytes(Uuid(6))),
        PropertyRow(ARP_TABLE_CONFIG, 13, A, L3_ARP_ENTRY, Bytes(entry)),
        PropertyRow(ARP_TABLE_CONFIG, 14, R, L3_ARP_ENTRY, Bytes(entry)),
        PropertyRow(ARP_TABLE_CONFIG, 15, D, L3_ARP_ROUTER_PORT_ID, Bytes(Uuid(5))),
        PropertyRow(ARP_TABLE_CONFIG, 16, U, 999, ""), PropertyRow(ARP_TABLE_CONFIG, 17, 9, L3_ARP_ENTRY, "")},
       {"ArpTables-(15:0)", "ArpTables+(13:1)", "ArpEntries(/14)"}},
      {"prefix lists",
       {Row(PREFIX_LIST, 18, U, WithId<v3::PrefixListMsg>(18)), Row(PREFIX_LIST, 19, D, WithId<v3::PrefixListMsg>(19))},
       {"PrefixLists-(19)", "PrefixLists+(18)"}},
      {"multicast: added on the add side, removed on any other",
       {Row(MULTICAST_CONFIG, 20, U, WithId<v3::MulticastConfigMsg>(20)),
        Row(MULTICAST_CONFIG, 21, D, WithId<v3::MulticastConfigMsg>(21)),
        Row(MULTICAST_CONFIG, 22, R, WithId<v3::MulticastConfigMsg>(22))},
       {"Multicast(20+21-22-)"}},
      {"DAD states: the added alone when both come",
       {Row(LOG_ROUTER_PORT_FIB_DAD_STATE, 23, D, WithId<v3::LogRouterPortFibDadStateMsg>(23)),
        Row(LOG_ROUTER_PORT_FIB_DAD_STATE, 24, U, WithId<v3::LogRouterPortFibDadStateMsg>(24)),
        Row(LOG_ROUTER_PORT_FIB_DAD_STATE, 25, A, WithId<v3::LogRouterPortFibDadStateMsg>(25))},
       {"DadStates+(24)"}},
      {"DAD states deleted",
       {Row(LOG_ROUTER_PORT_FIB_DAD_STATE, 23, D, WithId<v3::LogRouterPortFibDadStateMsg>(23))},
       {"DadStates-(23)"}},
      {"profiles nobody uses, a global row without configuration, other types",
       {Row(NDRA_PROFILE_CONFIG, 26, U, v3::NdraProfileConfigMsg()),
        Row(DAD_PROFILE_CONFIG, 27, U, v3::DadProfileConfigMsg()), VelkDBUpdateMsg(GLOBAL_CONFIG, Key(28), U, 0, ""),
        Row(LOG_SWITCH_CONFIG, 29, U, v3::LogRouterConfigMsg())},
       {}},
  };
  // Nothing is stored in the table here, so the cases do not depend on each other and each result
  // comes from its own rows.
  for (const Case& c : cases) EXPECT_EQ(Dispatch(c.rows), c.calls) << c.what;

  // Everything in one batch: deletions from the leaves up, additions from
  // the root down, then next hops, ARP entries, multicast and DAD.
  UpdateList all;
  // Keys that occur in several cases now meet in one batch. Fib 7 gets its router id twice but
  // keeps its two next hops, and the deleted DAD state 23 gives way to the added 24.
  for (const Case& c : cases) all.insert(all.end(), c.rows.begin(), c.rows.end());
  // The NdraOfRouter calls come before even the deletions. The order around the routers is
  // mirrored: ports and fibs go before their routers are deleted and come after their routers are
  // added.
  EXPECT_EQ(Dispatch(all), (Calls{"NdraOfRouter(1)", "NdraOfRouter(3)", "ArpTables-(15:0)", "Fibs-(9:0)", "Ports-(5)",
                                  "PrefixLists-(19)", "Routers-(2,4)", "Routers+(1,3)", "PrefixLists+(18)", "Ports+(6)",
                                  "Fibs+(7:2)", "ArpTables+(13:1)", "FibNextHops(8/10)", "ArpEntries(/14)",
                                  "Multicast(20+21-22-)", "DadStates+(24)"}));
}

TEST_F(L3AppDispatchTest, BadFibAndArpRowsAreLoggedAndDropped) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  // Each row has a single defect, either an unknown operation with a known property or the
  // reverse, so each of the four checks is reached by exactly one row.
  Dispatch({PropertyRow(FIB, 1, 7, L3_FIB_ROUTER_ID, ""), PropertyRow(FIB, 1, OPERATION_UPDATE, 999, ""),
            PropertyRow(ARP_TABLE_CONFIG, 2, 8, L3_ARP_ENTRY, ""),
            PropertyRow(ARP_TABLE_CONFIG, 2, OPERATION_APPEND, 998, "")});
  const std::string text = log.Stop();
  for (const char* line : {"fib unknown operation 7", "fib unknown property type 999",
                           "arp table config unknown operation 8", "arp table config unknown property type 998"})
    EXPECT_EQ(ozn::testing::CountOf(text, line), 1u) << line << "\n" << text;
  // Four in total means one error for each row and no further one from a later step.
  EXPECT_EQ(ozn::testing::CountOf(text, "errorCode=\"LCP00905\""), 4u) << text;
  // A dropped row must not leave an empty fib or ARP table behind, since that would reach the
  // next-hop or entry handler.
  EXPECT_TRUE(handlers_->Calls().empty());
}

TEST_F(L3AppDispatchTest, TheGlobalConfigurationIsReadFromTheTable) {
  // Both rows have empty values, so whatever is sent must have been read from the table.
  const VelkDBUpdateMsg added(GLOBAL_CONFIG, Key(1), OPERATION_UPDATE, 0, "");
  const VelkDBUpdateMsg deleted(GLOBAL_CONFIG, Key(1), OPERATION_DELETE, 0, "");
  // Nothing in the table: nothing to send, whatever the rows say.
  EXPECT_EQ(Dispatch({deleted}), Calls{});
  v3::GlobalConfigMsg bare = WithId<v3::GlobalConfigMsg>(1);
  Store({Row(GLOBAL_CONFIG, 1, OPERATION_UPDATE, bare)});
  EXPECT_EQ(Dispatch({added}), Calls{}) << "neither forwarding mode nor switching configuration";
  v3::GlobalConfigMsg config = bare;
  // The value is the enum's zero. What counts is that the field is now present, which separates
  // this configuration from the bare one.
  config.set_l3_forwarding_mode(v3::L3ForwardingMode());
  Store({Row(GLOBAL_CONFIG, 1, OPERATION_UPDATE, config)});
  EXPECT_EQ(Dispatch({added}), Calls{"Global(add)"});
  // The table still holds the configuration at this point, which is why a delete row has something
  // to pass on.
  EXPECT_EQ(Dispatch({deleted}), Calls{"Global(delete)"});
  // It runs before every other kind.
  EXPECT_EQ(Dispatch({Row(LOG_ROUTER_CONFIG, 2, OPERATION_DELETE, Router(2, 12)), added}),
            (Calls{"Global(add)", "Routers-(2)"}));
}

TEST_F(L3AppDispatchTest, TheLastBarrierIsAcknowledgedAfterTheBatch) {
  // Two barrier updates surround a router row and a barrier delete closes the batch. The delete
  // row carries no version and must not replace 7 as the one to acknowledge.
  Dispatch({BarrierRow(5), Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11)), BarrierRow(7),
            Row(BARRIER, 900, OPERATION_DELETE, v3::BarrierMsg())});
  // Reading the writes also empties the queue, so the later check sees just what the second batch
  // wrote.
  const std::vector<std::string> writes = Writes(*store_);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(IsBarrierAck(writes[0], 7));
  // A batch without a barrier must not acknowledge the previous one again.
  Dispatch({Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11))});
  EXPECT_TRUE(Writes(*store_).empty());
}

// The first notification synchronises everything the table holds and
// dispatches none of its own rows; the next ones are dispatched.
TEST_F(L3AppDispatchTest, TheFirstNotificationIsAFullSynchronisation) {
  v3::GlobalConfigMsg global = WithId<v3::GlobalConfigMsg>(40);
  // Here the switching configuration alone is present, without a forwarding mode; either of them
  // is enough for the configuration to be sent.
  global.mutable_switching_config();
  // Router 2 has no router number, so it can be listed among the routers but its ports and fibs
  // cannot be synchronised.
  Store({Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11)),
         Row(LOG_ROUTER_CONFIG, 2, OPERATION_UPDATE, Router(2, std::nullopt)),
         Row(LOG_ROUTER_CONFIG, 3, OPERATION_UPDATE, Router(3, 13)), Row(GLOBAL_CONFIG, 40, OPERATION_UPDATE, global),
         BarrierRow(42)});
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  // Router 4 is in the notification but not in the table. Its absence from the calls proves that
  // the rows themselves were not dispatched.
  const UpdateList rows{Row(LOG_ROUTER_CONFIG, 4, OPERATION_UPDATE, Router(4, 14))};
  ASSERT_FALSE(app_->KernelSynced());
  app_->OnDesiredStateUpdate(rows, false);
  EXPECT_TRUE(app_->KernelSynced());
  // Routers and prefix lists go first, then ports followed by fibs, one router at a time, and the
  // global configuration last. Router 2 shows up in the first call only.
  EXPECT_EQ(handlers_->Calls(), (Calls{"FullSyncRouters(1,2,3)", "FullSyncPrefixLists", "FullSyncPorts(1/11)",
                                       "FullSyncFib(1/11)", "FullSyncPorts(3/13)", "FullSyncFib(3/13)",
                                       "Global(add)"}));
  const std::string text = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(text, "full sync gnr ID is not found for LR " + UuidMsgToString(Uuid(2))), 1u)
      << text;
  const std::vector<std::string> writes = Writes(*store_);
  // The barrier found in the table is acknowledged as part of the synchronisation, once and with
  // its own version, 42.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(IsBarrierAck(writes[0], 42));

  // The very same rows are given again, so the changed result comes from the synchronised state
  // alone.
  handlers_->Clear();
  app_->OnDesiredStateUpdate(rows, false);
  EXPECT_EQ(handlers_->Calls(), (Calls{"NdraOfRouter(4)", "Routers+(4)"}));
}

}  // namespace
}  // namespace CfgAgent
