/*
 * Exercises multicast routing domains with the receiver lists replaced by a marker and a counter
 * inside each entry. A receiver update or delete goes through the registered callbacks, a later
 * 250 ms tick turns the result into an outer group join or leave recorded in g.underlay, and every
 * 120th tick also runs the ageing pass. The clock is manual, so the tests count ticks exactly and
 * check the state on both sides of one. Destroying a domain needs a tick and then a barrier,
 * because a timer reference and a deferred free stand between the call and the release.
 */
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <tuple>
#include <vector>

#include "datapath/qev/modules/core/tests/core_fixture.h"
#include "hxk/port_host.h"

namespace ozn::core::testing {
namespace {

using namespace std::chrono_literals;

// Receiver sets as the router and overlay modules might keep them: the list
// head is any non-null marker, the count the number of receivers.
struct Recorder {
  // Plain function pointers carry no context, so the callbacks find their settings and leave their
  // results in this global. SetUp replaces it before each test.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> underlay;  // port, outer, join
  uint32_t routerPort = 0;
  bool ageEmpties = false;
  HXK_ReturnStatus updateStatus = HXK_OK;
} g;

// Local receivers live in first and firstCount, remote ones in second and secondCount. The Local
// template argument of the callbacks below picks the pair.
void** Head(OZNL2_VTEPInfo* s, bool local) { return local ? &s->first : &s->second; }
uint32_t* Count(OZNL2_VTEPInfo* s, bool local) { return local ? &s->firstCount : &s->secondCount; }

// The head is overwritten with the newest receiver and the count goes up by one. Receivers are not
// compared, so adding the same one twice counts twice.
template <bool Local>
HXK_ReturnStatus OnUpdate(OZNL2_VTEPInfo* s, uint32_t, void* data) {
  // A forced failure returns before the entry is touched, so a newly made entry is still empty
  // when the module sees the refusal.
  if (g.updateStatus != HXK_OK) return g.updateStatus;
  *Head(s, Local) = data;
  ++*Count(s, Local);
  return HXK_OK;
}
// Removes one receiver, or every receiver when the pointer is null. The pointer is not matched
// against anything: with a count of 2, any non-null pointer leaves 1 and the head stays set.
template <bool Local>
HXK_ReturnStatus OnDelete(OZNL2_VTEPInfo* s, uint32_t, void* receiver) {
  if (*Head(s, Local) == nullptr) return HXK_NOT_FOUND;
  // The null test comes first, so removing everything skips the decrement. The head is cleared
  // together with the count, because a null head is what marks the entry as empty.
  if (receiver == nullptr || --*Count(s, Local) == 0) {
    *Head(s, Local) = nullptr;
    *Count(s, Local) = 0;
  }
  return HXK_OK;
}
// Ageing keeps the receivers unless a test sets ageEmpties, so an ageing pass by default removes
// just those entries that are already empty.
template <bool Local>
void OnAge(OZNL2_VTEPInfo* s, uint32_t group, uint32_t) {
  if (g.ageEmpties) OnDelete<Local>(s, group, nullptr);
}
// The output is an untyped pointer, so callers must pass the address of a uint32_t, as the remote
// lookup test does with n.
template <bool Local>
HXK_ReturnStatus OnGet(OZNL2_VTEPInfo* s, uint32_t, void* out) {
  *static_cast<uint32_t*>(out) = *Count(s, Local);
  return HXK_OK;
}

// Gives each test a portset with a router port and freshly registered callbacks.
class McastTest : public CoreTest {
 protected:
  // Timers fire only when a test advances the clock. With a running clock, checks such as "joins
  // wait for the tick" would depend on timing.
  void Configure(hxk::HostConfig& c) override { c.manualClock = true; }
  void SetUp() override {
    CoreTest::SetUp();
    // The reset must come before the port is connected, since it would wipe routerPort.
    g = Recorder{};
    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset("vs0");
    g.routerPort = sw.ConnectPort(ps_, {"gnr0", false, nullptr});
    // The first four callbacks serve local receivers and the next four remote ones. The last two
    // record underlay calls and supply the router port. The lambdas capture nothing, which lets
    // them convert to plain function pointers.
    OZN_MRoutingDomainRcvrCallbacks cb{OnUpdate<true>,  OnDelete<true>,  OnAge<true>,  OnGet<true>,
                                       OnUpdate<false>, OnDelete<false>, OnAge<false>, OnGet<false>,
                                       [](uint32_t port, uint32_t outer, uint32_t join) {
                                         g.underlay.emplace_back(port, outer, join);
                                       },
                                       [](OZN_MRoutingDomain*, void*, uint32_t* port) { *port = g.routerPort; }};
    OZN_MRoutingDomainRegisterLocalRcvrCallbacks(&cb);
    OZN_MRoutingDomainRegisterRemoteRcvrCallbacks(&cb);
  }
  void TearDown() override {
    hxk::net::Switch::Get().DestroyPortset(ps_);
    CoreTest::TearDown();
  }
  // The id fills the first UUID byte and 0xab the last, so id 3 is logged as
  // 03000000-0000-0000-0000-0000000000ab. A zero base and mask give the domain no outer range.
  static OZN_MRoutingDomainCreateRecord Record(uint8_t id, uint32_t base = 0, uint32_t mask = 0) {
    OZN_MRoutingDomainCreateRecord r{};
    r.uuid[0] = id;
    r.uuid[15] = 0xab;
    r.outerBase = base;
    r.outerMask = mask;
    r.igmpQueryInterval = 125;
    r.igmpRobustnessVar = 2;
    r.igmpQueryRespInterval = 10;
    return r;
  }
  // Destroys, lets the next tick drop the timer's reference, waits for the free.
  void Destroy(uint8_t id) {
    auto r = Record(id);
    // A failed ASSERT_EQ returns from this helper alone: the tick and the barrier are skipped, but
    // the calling test goes on.
    ASSERT_EQ(OZN_DestroyMRoutingDomain(r.uuid), HXK_OK);
    host().advance(250ms);
    OZN_RCUDomainBarrier();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) host().advance(250ms);
  }
  hxk_Portset* ps_ = nullptr;
};

// inet_addr returns network byte order, which is what the module takes. Groups built from integers
// further down go through htonl for the same reason.
const uint32_t kGroup = inet_addr("225.1.2.3");
const uint32_t kBase = inet_addr("239.7.0.0");
const uint32_t kMask = inet_addr("255.255.0.0");
// Their addresses serve as distinct non-null receiver markers; the values are not read.
int r1, r2;

TEST_F(McastTest, LocalReceiversJoinAndLeaveTheOuterGroupOnTheTick) {
  auto rec = Record(1, kBase, kMask);
  OZN_MRoutingDomain* d = nullptr;
  ASSERT_EQ(OZN_CreateMRoutingDomain(&rec, &d), HXK_OK);
  const uint32_t outer = OZN_GetMRoutingDomainOuterMcastGroup(d, kGroup);
  EXPECT_TRUE(OZN_IsOuterMcastGroupInMRoutingDomainRange(d, outer));
  // Neighbouring inner groups must map to different outer groups, or leaving one would also cut
  // off the other.
  EXPECT_NE(outer, OZN_GetMRoutingDomainOuterMcastGroup(d, inet_addr("225.1.2.4")));

  ASSERT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r1), HXK_OK);
  ASSERT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r2), HXK_OK);
  EXPECT_EQ(OZN_MRoutingDomainGetGNRPort(d), g.routerPort);
  // Two receivers were added but the group is queued once, so the tick issues a single join.
  EXPECT_EQ(LogCount("225.1.2.3 added to defer list "), 1u);
  EXPECT_TRUE(g.underlay.empty()) << "joins wait for the tick";
  host().advance(250ms);
  using U = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
  EXPECT_EQ(g.underlay, (U{{g.routerPort, outer, 1}}));

  // One receiver left: still joined; the last one gone: leave on the next tick.
  ASSERT_EQ(OZN_MRoutingDomainDeleteLocalRcvrs(d, kGroup, &r1), HXK_OK);
  host().advance(250ms);
  // The count went from 2 to 1 and the head is still set, so this tick adds no record to the
  // earlier join.
  EXPECT_EQ(g.underlay.size(), 1u);
  ASSERT_EQ(OZN_MRoutingDomainDeleteLocalRcvrs(d, kGroup, &r2), HXK_OK);
  EXPECT_NE(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr) << "stays until the tick";
  host().advance(250ms);
  EXPECT_EQ(g.underlay, (U{{g.routerPort, outer, 1}, {g.routerPort, outer, 0}}));
  EXPECT_EQ(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr);
  EXPECT_EQ(OZN_MRoutingDomainDeleteLocalRcvrs(d, kGroup, nullptr), HXK_OK) << "no entry is not a failure";

  // Added and deleted within one tick: no underlay call; the ageing pass
  // (every 120 ticks) leaves and frees the empty entry.
  g.underlay.clear();
  ASSERT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r1), HXK_OK);
  ASSERT_EQ(OZN_MRoutingDomainDeleteLocalRcvrs(d, kGroup, nullptr), HXK_OK);
  EXPECT_EQ(LogCount("225.1.2.3 removed from defer list "), 1u);
  host().advance(250ms);
  EXPECT_TRUE(g.underlay.empty());
  EXPECT_NE(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr);
  // Four advances came before this one. 115 more make 119, with the empty entry still present, and
  // the single advance after the check is the 120th, which runs the ageing pass.
  Ticks(120 - 5);  // the domain has ticked 5 times so far
  EXPECT_NE(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr);
  host().advance(250ms);
  EXPECT_EQ(g.underlay, (U{{g.routerPort, outer, 0}}));
  EXPECT_EQ(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr);

  // Underlay refresh covers joined local entries only.
  ASSERT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r1), HXK_OK);
  ASSERT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, inet_addr("225.9.9.9"), &r1), HXK_OK);
  g.underlay.clear();
  OZN_MRoutingDomainUpdateUnderlayGroupsAllDomains(1);
  EXPECT_TRUE(g.underlay.empty()) << "its join is still pending";
  // This tick performs the pending join. Clearing the record afterwards leaves the next comparison
  // with the refresh call alone.
  host().advance(250ms);
  g.underlay.clear();
  OZN_MRoutingDomainUpdateUnderlayGroupsAllDomains(0x100);  // low byte 0: leave
  EXPECT_EQ(g.underlay, (U{{g.routerPort, outer, 0}}));
  Destroy(1);
  EXPECT_EQ(g.underlay.back(), (std::tuple<uint32_t, uint32_t, uint32_t>{g.routerPort, outer, 0}))
      << "teardown leaves the group";
}

TEST_F(McastTest, RemoteReceiversAgeAndLookups) {
  auto rec = Record(2);  // no outer range: every outer group is 0
  OZN_MRoutingDomain* d = nullptr;
  ASSERT_EQ(OZN_CreateMRoutingDomain(&rec, &d), HXK_OK);
  EXPECT_EQ(OZN_GetMRoutingDomainOuterMcastGroup(d, kGroup), 0u);
  ASSERT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, kGroup, &r1), HXK_OK);
  ASSERT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, kGroup, &r2), HXK_OK);
  ASSERT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r1), HXK_OK);

  // The entries are read through their pointers below, so the read lock is held from the lookup to
  // the last field read.
  OZN_MRoutingDomainRcvrReadLock(d);
  OZNL2_VTEPInfo* remote = OZN_MRoutingDomainFindRemoteRcvrs(d, kGroup);
  OZNL2_VTEPInfo* local = OZN_MRoutingDomainFindLocalRcvrs(d, kGroup);
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_NE(remote, local) << "local and remote are separate entries";
  EXPECT_EQ(remote->kind, OZNL2_VTEP_KIND_MCAST_REMOTE);
  EXPECT_EQ(remote->secondCount, 2u);
  EXPECT_EQ(OZN_MRoutingDomainFindRemoteRcvrs(d, inet_addr("225.1.2.4")), nullptr);
  OZN_MRoutingDomainRcvrReadUnlock(d);
  uint32_t n = 0;
  EXPECT_EQ(OZN_MRoutingDomainGetRemoteRcvrs(d, kGroup, &n), HXK_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(OZN_MRoutingDomainGetRemoteRcvrs(d, inet_addr("225.1.2.4"), &n), HXK_NOT_FOUND);

  // A record is three 32-bit words, 12 bytes, so 49152 bytes hold 4096 of them. Two entries give
  // the 24 bytes expected in written.
  std::vector<uint8_t> buf(49152);
  OZN_MRoutingDomainGroupList ctx{0, 77, buf.data(), 49152, 0, d};
  ASSERT_EQ(OZN_MRoutingDomainGetAllMcastGroups(d, &ctx), HXK_OK);
  ASSERT_EQ(ctx.written, 24u);
  uint32_t recs[6];
  // Each record holds the group, its outer group and a local or remote flag. The flags are checked
  // by their sum, so the order of the two records does not matter.
  std::memcpy(recs, buf.data(), sizeof recs);
  EXPECT_EQ(recs[0], kGroup);
  EXPECT_EQ(recs[1], 0u);
  EXPECT_EQ(recs[0 + 3], kGroup);
  EXPECT_EQ(recs[2] + recs[5], 1u) << "one local, one remote";

  // One remote endpoint left, then the ageing pass empties and frees it.
  ASSERT_EQ(OZN_MRoutingDomainDeleteRemoteRcvrs(d, kGroup, &r1), HXK_OK);
  EXPECT_NE(OZN_MRoutingDomainFindRemoteRcvrs(d, kGroup), nullptr);
  // No tick has passed in this test yet, so these are ticks 1 to 119. The flag is set just before
  // the 120th, and clearing the record drops the local entry's earlier join to group 0.
  Ticks(119);
  g.ageEmpties = true;
  g.underlay.clear();
  host().advance(250ms);
  EXPECT_EQ(OZN_MRoutingDomainFindRemoteRcvrs(d, kGroup), nullptr);
  EXPECT_EQ(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr);
  using U = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
  EXPECT_EQ(g.underlay, (U{{g.routerPort, 0, 0}})) << "the aged local entry leaves outer group 0";

  // A retiring iteration frees a remote entry its function emptied.
  ASSERT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, kGroup, &r1), HXK_OK);
  int seen = 0;
  // The function clears the head but leaves secondCount at 1, so the entry has to count as empty
  // by its head alone.
  OZN_MRoutingDomainIterateRemoteRcvrsAllDomains(
      [](OZNL2_VTEPInfo* s, uint32_t, void* data) {
        ++*static_cast<int*>(data);
        s->second = nullptr;
      },
      &seen, 1);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(OZN_MRoutingDomainFindRemoteRcvrs(d, kGroup), nullptr);
  Destroy(2);
}

TEST_F(McastTest, Refusals) {
  auto rec = Record(3);
  OZN_MRoutingDomain* d = nullptr;
  ASSERT_EQ(OZN_CreateMRoutingDomain(&rec, &d), HXK_OK);
  // Creating a domain under a known UUID reports HXK_EXISTS but still hands back the existing
  // domain and takes over the new IGMP values.
  auto again = rec;
  again.igmpQueryInterval = 60;
  again.outerBase = kBase;
  OZN_MRoutingDomain* same = nullptr;
  EXPECT_EQ(OZN_CreateMRoutingDomain(&again, &same), HXK_EXISTS);
  EXPECT_EQ(same, d);
  EXPECT_EQ(OZN_GetMRoutingDomainIgmpQueryInterval(d), 60);
  // Starting from 1 shows that the zero base was really written by the call.
  uint32_t base = 1, mask = 1;
  OZN_MRoutingDomainGetOuterMcastGrpCfg(d, &base, &mask);
  EXPECT_EQ(base, 0u) << "only the IGMP values change";
  EXPECT_EQ(LogCount("IGMP params updated QueryIntvl 60, RobustnessVar 2, QueryRespIntvl 10"), 1u);

  // The 4097th group; a group list with one byte too little room.
  for (uint32_t i = 0; i < 4096; ++i)
    ASSERT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, htonl(0xe1000000u + i), &r1), HXK_OK) << i;
  EXPECT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, htonl(0xe1001000u), &r1), HXK_NO_MEMORY);
  EXPECT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, htonl(0xe1000000u), &r2), HXK_OK) << "existing groups still update";
  // One byte less than 4096 records of 12 bytes. The refusal must leave written at 0, with no
  // partial list.
  std::vector<uint8_t> buf(49151);
  OZN_MRoutingDomainGroupList ctx{0, 0, buf.data(), 49151, 0, d};
  EXPECT_EQ(OZN_MRoutingDomainGetAllMcastGroups(d, &ctx), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(ctx.status, static_cast<uint32_t>(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(ctx.written, 0u);
  EXPECT_EQ(LogCount("dataOut length [49151] too small"), 1u);
  OZN_MRoutingDomainDeleteAllRcvrs(d);
  EXPECT_EQ(OZN_MRoutingDomainFindRemoteRcvrs(d, htonl(0xe1000000u)), nullptr);

  // A refused new entry is not kept.
  g.updateStatus = HXK_BAD_PARAM;
  // The callback's HXK_BAD_PARAM reaches the caller as HXK_NO_MEMORY. A full table returns the
  // same status, so the groups had to be deleted first and the log line confirms which path was
  // taken.
  EXPECT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r1), HXK_NO_MEMORY);
  EXPECT_EQ(OZN_MRoutingDomainFindLocalRcvrs(d, kGroup), nullptr);
  EXPECT_EQ(LogCount("Local mcast receiver Entry: "), 1u);
  g.updateStatus = HXK_OK;

  // The 17th domain.
  for (uint8_t i = 4; i < 19; ++i) {
    auto r = Record(i);
    OZN_MRoutingDomain* x;
    ASSERT_EQ(OZN_CreateMRoutingDomain(&r, &x), HXK_OK) << int(i);
  }
  // Domain 3 and the fifteen domains 4 to 18 make 16, so this one is over the limit.
  auto r19 = Record(19);
  OZN_MRoutingDomain* x = nullptr;
  EXPECT_EQ(OZN_CreateMRoutingDomain(&r19, &x), HXK_NO_RESOURCES);
  EXPECT_EQ(LogCount("Mcast Routing Domains already reaches the max number: 16"), 1u);
  EXPECT_EQ(OZN_GetMRoutingDomainByID(r19.uuid), nullptr);

  // Lookups hold the domain past its destroy; the last reference frees it.
  OZN_MRoutingDomain* held = OZN_GetMRoutingDomainByID(rec.uuid);
  ASSERT_EQ(held, d);
  Destroy(3);
  // The pointer may still be passed here because held owns a reference, although the domain can no
  // longer be found.
  EXPECT_EQ(OZN_GetMRoutingDomainHandleRefCounted(held), nullptr) << "no longer listed";
  EXPECT_EQ(OZN_IsMRoutingDomainEnabled(held), 0);
  EXPECT_EQ(LogCount("Destroy Multicast Routing Domain"), 0u);
  // Dropping the last reference only queues the free. The barrier waits for it, so the log line
  // can be checked afterwards.
  OZN_UnrefMRoutingDomain(held);
  OZN_RCUDomainBarrier();
  EXPECT_EQ(LogCount("Destroy Multicast Routing Domain"), 1u);
  EXPECT_EQ(OZN_DestroyMRoutingDomain(rec.uuid), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Mcast Routing Domain[03000000-0000-0000-0000-0000000000ab] not found"), 1u);
  for (uint8_t i = 4; i < 19; ++i) Destroy(i);
}

TEST_F(McastTest, ShortLogFormAndUnloadLeavesNothing) {
  auto rec = Record(5, kBase, kMask);
  OZN_MRoutingDomain* d = nullptr;
  ASSERT_EQ(OZN_CreateMRoutingDomain(&rec, &d), HXK_OK);
  auto lines = Lines("Mcast Routing Domain[05000000-0000-0000-0000-0000000000ab] created");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("OZN_CreateMRoutingDomain:"), 0u) << lines[0];
  EXPECT_NE(lines[0].find(":[ozn@32473 comp=\"ozn-qev\" subcomp=\"core\"]Mcast"), std::string::npos) << lines[0];
  // One local entry with its join still pending and one remote entry are left in place, so the
  // destroy has to free both before the leak checks.
  ASSERT_EQ(OZN_MRoutingDomainUpdateLocalRcvrs(d, kGroup, &r1), HXK_OK);
  ASSERT_EQ(OZN_MRoutingDomainUpdateRemoteRcvrs(d, kGroup, &r1), HXK_OK);
  Destroy(5);
  ASSERT_EQ(host().unload("oznt-core"), HXK_OK);
  EXPECT_TRUE(host().liveHeaps().empty());
  EXPECT_TRUE(host().leaks().empty());
}

}  // namespace
}  // namespace ozn::core::testing
