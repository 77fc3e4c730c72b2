// The L3 table: deltas and full synchronisations as sequences of updates
// with the changes the observers see, then the typed getters over one
// fixture of routers, ports, FIBs and the one-of-a-kind objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/l3_table.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;

// The left half is fixed at 7, so ids differ in the right half alone. The expected log texts spell
// this out: Uuid(9) prints as 00000000-0000-0007-0000-000000000009, and Uuid(12) ends in 0c
// because the text is hexadecimal.
UuidMsg Uuid(uint64_t n) {
  UuidMsg id;
  id.set_left(7);
  id.set_right(n);
  return id;
}
// The serialized bytes, not the number, are the object id of a row, so wherever order by id
// matters it is these bytes that get compared.
std::string Id(uint64_t n) { return Uuid(n).SerializeAsString(); }
VelkDBUpdateMsg Row(uint32_t type, uint64_t id, uint32_t op, uint32_t property, const std::string& value) {
  return VelkDBUpdateMsg(type, Id(id), op, property, value);
}
// With no gnr the field stays unset, which the table can tell from a zero. The name serves to make
// two values differ under one id, as with "a" and "b" for router 3 in Getters.
std::string Router(uint64_t id, std::optional<uint32_t> gnr, const std::string& name = "") {
  v::LogRouterConfigMsg m;
  *m.mutable_id() = Uuid(id);
  if (gnr) m.set_gnr_id(*gnr);
  if (!name.empty()) m.set_name(name);
  return m.SerializeAsString();
}
// Passing std::nullopt leaves the router reference unset, for the port that belongs to no router.
std::string RouterPort(uint64_t id, std::optional<uint64_t> router) {
  v::LogRouterPortConfigMsg m;
  *m.mutable_id() = Uuid(id);
  if (router) *m.mutable_log_router_id() = Uuid(*router);
  return m.SerializeAsString();
}
// A hop has no id of its own: a remove row carries the hop's whole value. Building it again from
// the same address gives the same bytes, so a remove row can match the earlier append.
std::string NextHop(uint32_t ip) {
  v::FibNextHopMsg m;
  m.mutable_ip()->set_ipv4(ip);
  return m.SerializeAsString();
}

constexpr uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE, A = OPERATION_APPEND, R = OPERATION_REMOVE;

// Keeps a copy of each notification. An empty `calls` means the observer was not called, while one
// call with an empty list means it was told that nothing changed; the steps below rely on that
// difference.
class Recorder : public SCL3TableObserver {
 public:
  struct Call {
    UpdateList changes;
    bool fullSync;
  };
  void OnDesiredStateUpdate(const UpdateList& c, bool f) override { calls.push_back({c, f}); }
  std::vector<Call> calls;
};

// Turns the table's entries back into update rows so they compare directly with expected ones. The
// operation is set to U for all of them, including hops that arrived by append. The order of
// GetAllEntries is kept, so comparing the result checks order as well as content.
std::vector<VelkDBUpdateMsg> Rows(const StateCacheL3Table& table) {
  StateCacheL3Table::EntryList all;
  table.GetAllEntries(all);
  std::vector<VelkDBUpdateMsg> rows;
  for (const auto& e : all) rows.emplace_back(e.objectType, e.objectId, U, e.propertyType, e.value);
  return rows;
}

// The steps share one table, and each starts from what the previous one left, so they cannot be
// reordered or dropped singly. For example, "value update" needs router 1 to hold gnr 11 already,
// and the last full sync needs the barrier row added just before it.
TEST(L3TableTest, DeltasAndFullSyncs) {
  const std::string lr1 = Router(1, 11), lr1b = Router(1, 12), hop1 = NextHop(1), hop2 = NextHop(2);
  struct Step {
    const char* name;
    UpdateList rows;
    bool fullSync;
    // An empty list is not the same as none: a full sync that alters nothing still notifies.
    // Removals are reported with the value that was held, so a delete sent with "" comes back
    // carrying lr1b. A hop missing from a full sync is reported as D, one removed by a delta as R.
    std::optional<UpdateList> changes;  // none: no observer called
    std::vector<VelkDBUpdateMsg> table;  // after the step, in id order, ops shown as U
    // Text that must occur in this step's own log; null skips the check.
    const char* logged;
  } steps[] = {
      {"delta add",
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1), Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop2)},
       false,
       UpdateList{Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1), Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop1),
                  Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop2)},
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1), Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop2)},
       "value append"},
      {"same value again changes nothing",
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1)},
       false,
       std::nullopt,
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1), Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop2)},
       "value not change"},
      {"delete of an unknown router, append of a known hop, remove of an unknown one, a bad operation",
       {Row(LOG_ROUTER_CONFIG, 9, D, 0, ""), Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, R, L3_FIB_NEXT_HOP, NextHop(3)), Row(FIB, 2, 7, L3_FIB_NEXT_HOP, hop1)},
       false,
       std::nullopt,
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1), Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop2)},
       "errorCode=\"LCP00922\"] Object 00000000-0000-0007-0000-000000000009 property 0, delete non-existing entry"},
      {"value update",
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b)},
       false,
       UpdateList{Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b)},
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b), Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop2)},
       "value update"},
      {"full sync naming all unchanged",
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b), Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop2)},
       true,
       UpdateList{},
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b), Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop1),
        Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop2)},
       nullptr},
      {"full sync without one hop, with rows it refuses",
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b), Row(LOG_ROUTER_CONFIG, 1, D, 0, ""),
        Row(FIB, 2, R, L3_FIB_NEXT_HOP, hop1), Row(FIB, 2, A, L3_FIB_NEXT_HOP, hop1)},
       true,
       UpdateList{Row(FIB, 2, D, L3_FIB_NEXT_HOP, hop2)},
       {Row(LOG_ROUTER_CONFIG, 1, U, 0, lr1b), Row(FIB, 2, U, L3_FIB_NEXT_HOP, hop1)},
       "invalid op type 4 for full sync"},
      {"delta delete and remove",
       {Row(LOG_ROUTER_CONFIG, 1, D, 0, ""), Row(FIB, 2, R, L3_FIB_NEXT_HOP, hop1)},
       false,
       UpdateList{Row(LOG_ROUTER_CONFIG, 1, D, 0, lr1b), Row(FIB, 2, R, L3_FIB_NEXT_HOP, hop1)},
       {},
       "value remove"},
      {"delta add after a full sync", {Row(BARRIER, 3, U, 0, "b")}, false, UpdateList{Row(BARRIER, 3, U, 0, "b")},
       {Row(BARRIER, 3, U, 0, "b")}, nullptr},
      {"empty full sync removes all", {}, true, UpdateList{Row(BARRIER, 3, D, 0, "b")}, {}, nullptr},
  };
  // The capture takes the test's output too: what each step did is kept
  // and checked once it has ended.
  struct Seen {
    std::vector<Recorder::Call> calls;
    std::vector<VelkDBUpdateMsg> table;
    std::string log;
  };
  // One element per step, in the same order, so index i here pairs with steps[i] in the checks.
  std::vector<Seen> seen;
  boost::intrusive_ptr<StateCacheL3Table> table(new StateCacheL3Table);
  Recorder recorder;
  ASSERT_TRUE(table->RegisterDesiredStateObserver(&recorder));
  // The level is a process-wide setting. No assertion that could return early stands between the
  // change and the restore, so later tests do not inherit the debug level.
  const int savedLevel = cfgAgentLogLevel;
  cfgAgentLogLevel = LEVEL_DEBUG;
  ozn::testing::LogCapture log(LEVEL_DEBUG);
  for (auto& s : steps) {
    recorder.calls.clear();
    // Marks where this step's log begins. Without the cut, "value append" from the first step
    // could satisfy a check on a later one.
    const size_t logStart = log.Text().size();
    table->UpdateDesiredState(s.rows, s.fullSync);
    seen.push_back({recorder.calls, Rows(*table), log.Text().substr(logStart)});
  }
  // Ends the capture before the first check on the steps, so that failure messages reach the
  // test's real output.
  const std::string text = log.Stop();
  cfgAgentLogLevel = savedLevel;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.name);
    if (s.changes) {
      // All changes of one update must arrive in a single call. This has to be an ASSERT, since
      // the next lines index calls[0].
      ASSERT_EQ(seen[i].calls.size(), 1u);
      EXPECT_EQ(seen[i].calls[0].changes, *s.changes);
      EXPECT_EQ(seen[i].calls[0].fullSync, s.fullSync);
    } else {
      EXPECT_TRUE(seen[i].calls.empty());
    }
    EXPECT_EQ(seen[i].table, s.table);
    if (s.logged) {
      EXPECT_NE(seen[i].log.find(s.logged), std::string::npos) << seen[i].log;
    }
  }
  // Three steps are full syncs. The two that carry rows count, even the one that changed nothing,
  // which gives 2.
  EXPECT_EQ(table->fullsyncVersion(), 2u) << "the empty full sync does not move the version";
  // Searched in the whole run's text, as the dump is not tied to a particular step.
  EXPECT_NE(text.find("Dump L3 remote StateCache"), std::string::npos);

  // An observer can be registered once at a time, and null is refused. Unregistering succeeds for
  // the registered observer and fails when repeated.
  EXPECT_FALSE(table->RegisterDesiredStateObserver(&recorder));
  EXPECT_FALSE(table->RegisterDesiredStateObserver(nullptr));
  EXPECT_TRUE(table->UnregisterDesiredStateObserver(&recorder));
  EXPECT_FALSE(table->UnregisterDesiredStateObserver(&recorder));
  EXPECT_FALSE(table->UnregisterDesiredStateObserver(nullptr));
}

// Thousands of rows under many ids, appended and removed out of order:
// every remove must find its own row, and the table must still list rows
// by id and, under one id, as they came.
TEST(L3TableTest, ManyRowsAppendedAndRemoved) {
  constexpr uint64_t kFibs = 64;
  constexpr uint32_t kHops = 80;
  boost::intrusive_ptr<StateCacheL3Table> table(new StateCacheL3Table);
  // Hops of each fib arrive interleaved with other fibs' and in a
  // scrambled order of addresses.
  UpdateList added;
  // Fibs are numbered from 1, so slot 0 stays empty.
  std::vector<std::vector<uint32_t>> order(kFibs + 1);
  for (uint32_t h = 0; h < kHops; ++h) {
    for (uint64_t f = 1; f <= kFibs; ++f) {
      // For fib 1 this gives 1, 38, 75 and so on up to 1000 at h = 27, then wraps to 28 at h = 28.
      // As 1009 is prime and h stays below 80, no address repeats within a fib; a repeat would be
      // refused as a known hop and upset the expected lists.
      const uint32_t ip = (h * 37 + static_cast<uint32_t>(f)) % 1009;
      added.push_back(Row(FIB, f, A, L3_FIB_NEXT_HOP, NextHop(ip)));
      order[f].push_back(ip);
    }
  }
  table->UpdateDesiredState(added, false);
  UpdateList removed;
  for (uint64_t f = 1; f <= kFibs; ++f) {
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < order[f].size(); ++i) {
      // The removed positions shift with the fib: fib 1 loses positions 2, 5, 8, fib 2 loses 1, 4,
      // 7, and fib 3 loses 0, 3, 6. First, middle and last rows of an id are thus all hit
      // somewhere.
      if ((i + f) % 3 == 0) {
        removed.push_back(Row(FIB, f, R, L3_FIB_NEXT_HOP, NextHop(order[f][i])));
      } else {
        kept.push_back(order[f][i]);
      }
    }
    // From here on `order` holds the survivors, still in order of arrival.
    order[f] = kept;
  }
  // Removes now run from the last fib to the first and from late hops to early ones, so a lookup
  // that just took the first row under an id would fail.
  std::reverse(removed.begin(), removed.end());
  Recorder recorder;
  // Registered after the appends, so the single call expected below is the one for the removes.
  ASSERT_TRUE(table->RegisterDesiredStateObserver(&recorder));
  // A row removed twice in one update is refused the second time.
  UpdateList twice = removed;
  twice.insert(twice.end(), removed.begin(), std::next(removed.begin(), 3));
  table->UpdateDesiredState(twice, false);
  ASSERT_EQ(recorder.calls.size(), 1u);
  // Changes are reported in the order the rows were sent, without the three repeats at the end.
  EXPECT_EQ(recorder.calls[0].changes, removed);

  std::vector<uint64_t> ids;
  for (uint64_t f = 1; f <= kFibs; ++f) ids.push_back(f);
  // Sorts by serialized id, the order in which the table lists its objects.
  std::sort(ids.begin(), ids.end(), [](uint64_t a, uint64_t b) { return Id(a) < Id(b); });
  std::vector<VelkDBUpdateMsg> want;
  for (uint64_t f : ids) {
    for (uint32_t ip : order[f]) want.push_back(Row(FIB, f, U, L3_FIB_NEXT_HOP, NextHop(ip)));
  }
  EXPECT_EQ(Rows(*table), want);
  // The typed getters are called with the global mutex held.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  std::list<v::FibNextHopMsg> hops;
  table->GetFibNextHops(Uuid(kFibs), hops);
  std::vector<uint32_t> got;
  for (const auto& hop : hops) got.push_back(hop.ip().ipv4());
  EXPECT_EQ(got, order[kFibs]);
}

TEST(L3TableTest, Getters) {
  boost::intrusive_ptr<StateCacheL3Table> table(new StateCacheL3Table);
  v::IpPrefixMsg prefix;
  prefix.set_ipv4(0x0a000000);
  prefix.set_prefix_length(8);
  v::PrefixListMsg noIndex, indexed;
  *noIndex.mutable_id() = Uuid(40);
  *indexed.mutable_id() = Uuid(41);
  // List 40 is left without an index for the refusal further down.
  indexed.set_index(5);
  // The config is looked up by the router in its value, Uuid(1), and not by its row id, 50. The
  // enabled field is left unset on purpose.
  v::MulticastConfigMsg mc;
  *mc.mutable_lr_uuid() = Uuid(1);
  // Built here but added near the end, after the query that must find no global configuration.
  v::GlobalConfigMsg global;
  *global.mutable_id() = Uuid(60);
  table->UpdateDesiredState(
      {
          Row(LOG_ROUTER_CONFIG, 1, U, 0, Router(1, 11)),
          Row(LOG_ROUTER_CONFIG, 2, U, 0, Router(2, std::nullopt)),
          // Appended twice under one id: two elements, whatever the property.
          Row(LOG_ROUTER_CONFIG, 3, A, 0, Router(3, 13, "a")),
          Row(LOG_ROUTER_CONFIG, 3, A, 0, Router(3, 13, "b")),
          Row(LOG_ROUTER_PORT_CONFIG, 10, U, 0, RouterPort(10, 1)),
          Row(LOG_ROUTER_PORT_CONFIG, 11, U, 0, RouterPort(11, 2)),
          Row(LOG_ROUTER_PORT_CONFIG, 12, U, 0, RouterPort(12, std::nullopt)),
          Row(FIB, 20, U, L3_FIB_ROUTER_ID, Uuid(1).SerializeAsString()),
          Row(FIB, 20, U, L3_FIB_IP_PREFIX, prefix.SerializeAsString()),
          Row(FIB, 20, A, L3_FIB_NEXT_HOP, NextHop(1)),
          Row(FIB, 20, A, L3_FIB_NEXT_HOP, NextHop(2)),
          Row(FIB, 21, U, L3_FIB_ROUTER_ID, Uuid(2).SerializeAsString()),
          Row(FIB, 22, U, L3_FIB_ROUTER_ID, Uuid(1).SerializeAsString()),
          Row(PREFIX_LIST, 40, U, 0, noIndex.SerializeAsString()),
          Row(PREFIX_LIST, 41, U, 0, indexed.SerializeAsString()),
          Row(MULTICAST_CONFIG, 50, U, 0, mc.SerializeAsString()),
      },
      false);
  // Held to the end of the test, across the later UpdateDesiredState. The mutex is recursive, so
  // taking it again on this thread does not block.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());

  v::LogRouterConfigMsg lr;
  EXPECT_TRUE(table->GetLogicalRouter(Uuid(1), lr));
  EXPECT_EQ(lr.gnr_id(), 11u);
  EXPECT_FALSE(table->GetLogicalRouter(Uuid(99), lr));
  std::list<v::LogRouterConfigMsg> routers;
  table->GetAllLogicalRouters(routers);
  // Three ids but four entries, because router 3 was appended twice.
  EXPECT_EQ(routers.size(), 4u);

  uint32_t gnr = 0;
  // Resolved in two steps: port 10 names router 1, whose gnr id is 11.
  EXPECT_TRUE(table->GetRouterOfRouterPort(Uuid(10), gnr));
  EXPECT_EQ(gnr, 11u);
  UuidMsg found;
  EXPECT_TRUE(table->FindLogicalRouterById(13, found));
  EXPECT_EQ(found.right(), 3u);
  EXPECT_FALSE(table->FindLogicalRouterById(99, found));

  std::list<UuidMsg> fibs;
  // Fib 21 belongs to router 2 and is left out. Fib 22 has no prefix or hops, yet its router row
  // is enough to list it.
  table->GetFibsOfRouter(Uuid(1), fibs);
  ASSERT_EQ(fibs.size(), 2u);
  EXPECT_EQ(fibs.front().right(), 20u);
  EXPECT_EQ(fibs.back().right(), 22u);
  std::list<v::FibNextHopMsg> hops;
  table->GetFibNextHops(Uuid(20), hops);
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops.front().ip().ipv4(), 1u);
  EXPECT_EQ(hops.back().ip().ipv4(), 2u);
  v::IpPrefixMsg gotPrefix;
  EXPECT_TRUE(table->GetFibIpPrefix(Uuid(20), gotPrefix));
  EXPECT_EQ(gotPrefix.prefix_length(), 8u);
  std::list<v::LogRouterPortConfigMsg> ports;
  table->GetRouterPortsOfRouter(Uuid(1), ports);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports.front().id().right(), 10u);

  uint32_t index = 0;
  EXPECT_TRUE(table->GetPrefixListIndex(Uuid(41), index));
  EXPECT_EQ(index, 5u);

  StateCacheL3Table::MulticastConfig multicast;
  // Set to true beforehand, so the check shows that the getter writes false and does not merely
  // leave the field alone.
  multicast.enabled = true;
  EXPECT_TRUE(table->GetMulticastConfig(Uuid(1), multicast));
  EXPECT_FALSE(multicast.enabled) << "no enabled field reads as off";
  EXPECT_FALSE(table->GetMulticastConfig(Uuid(2), multicast));

  // Refusals: each logged with its code.
  struct Refusal {
    const char* name;
    // The calls write into the variables used above, whose contents no longer matter; what counts
    // is the false answer and the log.
    std::function<bool()> call;
    const char* logged;
  } refusals[] = {
      {"duplicate router", [&] { return table->GetLogicalRouter(Uuid(3), lr); },
       "errorCode=\"LCP00919\"] Found multiple entries for LR 00000000-0000-0007-0000-000000000003"},
      {"router without gnr id", [&] { return table->GetRouterOfRouterPort(Uuid(11), gnr); },
       "errorCode=\"LCP00920\"] No gnr ID set in protobuf msg for LR 00000000-0000-0007-0000-000000000002"},
      {"port without router", [&] { return table->GetRouterOfRouterPort(Uuid(12), gnr); },
       "errorCode=\"LCP00920\"] No LR UUID set in protobuf msg for LRP 00000000-0000-0007-0000-00000000000c"},
      {"prefix list without index", [&] { return table->GetPrefixListIndex(Uuid(40), index); },
       "No prefix list index set in protobuf msg for prefix list"},
      {"no global configuration", [&] { return table->GetGlobalConfig(global); }, "Query Global config"},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // A new capture for each refusal keeps one refusal's message from satisfying another's check.
    ozn::testing::LogCapture log(LEVEL_INFO);
    const bool answered = r.call();
    const std::string text = log.Stop();
    EXPECT_FALSE(answered);
    EXPECT_NE(text.find(r.logged), std::string::npos) << text;
  }

  table->UpdateDesiredState({Row(GLOBAL_CONFIG, 60, U, 0, global.SerializeAsString())}, false);
  v::GlobalConfigMsg gotGlobal;
  EXPECT_TRUE(table->GetGlobalConfig(gotGlobal));
  EXPECT_EQ(gotGlobal.id().right(), 60u);

  // GetCacheSize adds to the number it is given, hence the start at 100 on both sides. Each row
  // counts as its id bytes plus its value bytes plus 12, so a row with a 10-byte id and a 20-byte
  // value would add 42.
  uint32_t bytes = 100, want = 100;
  for (const auto& r : Rows(*table)) want += static_cast<uint32_t>(r.objectId.size() + r.propertyValue.size() + 12);
  table->GetCacheSize(bytes);
  EXPECT_EQ(bytes, want);
}

// The message class follows from the object type and, for some types, the property: FIB gives
// different classes for its router id and next hop, while BARRIER gives its class even for
// property 7. An ARP entry is known under ARP_TABLE_CONFIG but not under FIB.
TEST(L3TableTest, StoreMessages) {
  struct Case {
    uint32_t type, property;
    const char* message;  // null: no class
  } cases[] = {
      {LOG_ROUTER_CONFIG, 0, "talvor.ozn.velkdb.LogRouterConfigMsg"},
      {FIB, L3_FIB_ROUTER_ID, "talvor.ozn.velkdb.UuidMsg"},
      {FIB, L3_FIB_NEXT_HOP, "talvor.ozn.velkdb.FibNextHopMsg"},
      {FIB, L3_ARP_ENTRY, nullptr},
      {ARP_TABLE_CONFIG, L3_ARP_ENTRY, "talvor.ozn.velkdb.ArpEntryMsg"},
      {BARRIER, 7, "talvor.ozn.velkdb.BarrierMsg"},
      {MULTICAST_CONFIG, 0, "talvor.ozn.velkdb.MulticastConfigMsg"},
      {LOG_SWITCH_CONFIG, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "none");
    // The bytes are the same for each case, so differences in the result come from type and
    // property alone.
    auto msg = StateCacheL3Table::CreateStoreMsg("\x0a\x02\x08\x01", c.type, c.property);
    if (c.message == nullptr) {
      EXPECT_EQ(msg, nullptr);
    } else {
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->GetTypeName(), c.message);
    }
  }
}

}  // namespace
}  // namespace CfgAgent
