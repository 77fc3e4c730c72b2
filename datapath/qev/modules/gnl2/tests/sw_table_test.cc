// The logical switch table and the VXLAN encapsulation and decapsulation on their own: their
// code linked with small stand-ins for the rest of the module (heap, log,
// flow cache, controller queries), so that learning, translation, aging,
// the limits and the outer headers can be driven entry by entry; tshark
// decodes what the encapsulation wrote.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "gnl2_arpnd.h"
#include "gnl2_int.h"
#include "hxk/lock.h"
#include "hxk/rcu.h"
#include "hxk/util.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_vswitch.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

#include "sw_standins.h"

// The rest of the module as ARP and ND suppression sees it when held
// requests are answered: the overlay flags set on frames and the traceflow
// observations are kept.
namespace fake {
std::vector<uint8_t> overlayFlags;
std::vector<std::string> suppressObsv;
std::vector<uint64_t> gnrTxSet;  // router transmit attributes set
}  // namespace fake
hxk_ModuleID vswitchModuleID = HXK_INVALID_MODULE_ID;
HXK_ReturnStatus VSwitch_MACEntryAdd(const VSwitch_MACEntry*) { return HXK_OK; }
// Accepts any attribute but keeps the values of one slot, the router transmit attribute, so other
// attributes set on a frame don't disturb the comparison.
HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt*, hxk_uint64 id, hxk_uint64 value) {
  if (id == OZN_PKT_ATTR_SLOT_BASE + 4) fake::gnrTxSet.push_back(value);
  return HXK_OK;
}
HXK_ReturnStatus GNL2_GetUplinkByPortID(uint32_t, uint32_t*) { return HXK_NOT_FOUND; }
GNL2_Port* GNL2_GetPortFromNcsByPortID(uint32_t id) {
  return fake::port != nullptr && fake::port->portID == id ? fake::port : nullptr;
}
HXK_ReturnStatus GNL2_PktFlagsSet(hxk_Pkt*, uint64_t, uint8_t flags) {
  fake::overlayFlags.push_back(flags);
  return HXK_OK;
}
// Observations are kept as short texts, so a test can compare a whole list at once and see family,
// kind and order in a failure message.
void GNL2TFARPSuppress(const uint8_t*, GNL2_Network*, uint32_t, uint32_t, const uint8_t*, uint32_t kind) {
  fake::suppressObsv.push_back("ARP kind " + std::to_string(kind));
}
void GNL2TFNDSuppress(const uint8_t*, GNL2_Network*, uint32_t, const uint8_t*, const uint8_t*, uint32_t kind) {
  fake::suppressObsv.push_back("ND kind " + std::to_string(kind));
}
void GNL2TFResendObsv(const uint8_t*, GNL2_Network*, uint32_t, bool nd) {
  fake::suppressObsv.push_back(nd ? "ND resent" : "ARP resent");
}

namespace {

using Mac = std::array<uint8_t, 6>;
constexpr Mac kVm1 = {0x00, 0x50, 0x56, 0x00, 0x00, 0x01};
constexpr Mac kVm2 = {0x00, 0x50, 0x56, 0x00, 0x00, 0x02};
constexpr Mac kVtepMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
// Gives network byte order, the form the table and the interface use for addresses.
uint32_t Ip(const char* s) { return inet_addr(s); }

class SwTableTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Calls into the host library are made inside a scope bound to the calling thread. It is
    // opened before the first such call, and reset in TearDown after the last.
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, "sw-test");
    ASSERT_EQ(hxk_RCUDomainCreate(&rp, &fake::rcu), HXK_OK);
    // The network's lock has to exist before the table is set up, as the table's functions are
    // handed the network and not a lock.
    ASSERT_EQ(GNL2_CreateRWLock("net", GNL2_RANK_NETWORK, &net_.lock), HXK_OK);
    net_.instance = &instance_;
    ASSERT_EQ(GNL2_SwInit(&net_), HXK_OK);
    hxknic_.ip = Ip("10.0.0.1");
    hxknic_.netmask = Ip("255.255.255.0");
    fake::log.clear();
    fake::invalidations.clear();
    fake::queries.clear();
    fake::outOfSync = false;
    fake::queryResult = HXK_OK;
    fake::port = &port_;
    std::memset(fake::gatewayMac, 0xff, 6);
    gnl2CPCfgParams.bteAgeingUs = 720000000u;
  }
  void TearDown() override {
    // Reverse order of SetUp: the table goes while its lock and the RCU domain still exist.
    GNL2_SwDestroy(&net_);
    GNL2_DestroyLock(&net_.lock);
    hxk_RCUDomainDestroy(fake::rcu);
    scope_.reset();
    HostFixture::TearDown();
  }

  // Learns as the datapath does, with the receiving interface. The interface's address and mask
  // decide whether the VTEP is in its own subnet. Updates from the controller are made in the
  // tests by calling GNL2_SwLearn with a null interface instead.
  HXK_ReturnStatus Learn(const Mac& m, const char* vtep, const Mac& outer = kVtepMac) {
    return GNL2_SwLearn(&net_, &hxknic_, m.data(), outer.data(), Ip(vtep), false, false, nullptr);
  }
  // A successful translation also marks the entry as used, which the aging tests depend on.
  HXK_ReturnStatus Xlate(const Mac& m, GNL2_VTEPXlate* r) {
    return GNL2_SwLookupTranslate(&net_, &hxknic_, nullptr, m.data(), r);
  }
  // One call is one tick. The ageing time in seconds divided by three is the number of ticks
  // between sweeps: 720 s gives 240, 3 s gives 1.
  void Age(int ticks) {
    for (int i = 0; i < ticks; ++i) GNL2_AgeMappingTable(&net_);
  }
  // The low 24 bits of i go into the last three bytes, so different i below 2^24 give different
  // MACs.
  Mac Nth(uint32_t i) { return {0x00, 0x16, 0x3e, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}; }

  GNL2_Instance instance_{};
  GNL2_Network net_{};
  GNL2_Hxknic hxknic_{};
  GNL2_Port port_{};
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(SwTableTest, LearntDestinationsTranslateToTheirTunnelEndpoint) {
  // Same bucket (3 ^ 2 ^ 1 == 1 ^ 2 ^ 3), told apart by the whole MAC.
  const Mac a = {0, 0, 0, 1, 2, 3}, b = {0, 0, 0, 3, 2, 1};
  const Mac outerB = {0x02, 0, 0, 0, 0, 0x0c};
  ASSERT_EQ(Learn(a, "10.0.0.11"), HXK_OK);
  ASSERT_EQ(Learn(b, "10.0.0.12", outerB), HXK_OK);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u);

  GNL2_VTEPXlate r{};
  ASSERT_EQ(Xlate(a, &r), HXK_OK);
  // Kind 0 is a known destination. The tests below meet the other two: 1 for a unicast MAC that is
  // not resolved, 2 for a broadcast one.
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.11"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, kVtepMac.data(), 6));
  ASSERT_EQ(Xlate(b, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.12"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, outerB.data(), 6));

  // The same VTEP again is a refresh; a new outer MAC behind it moves the flows.
  EXPECT_EQ(Learn(a, "10.0.0.11"), HXK_OK);
  // Learning a second time with nothing changed counts as a refresh and must not disturb cached
  // flows, hence the empty list on the next line.
  EXPECT_EQ(net_.stats.refreshed, 1u);
  EXPECT_TRUE(fake::invalidations.empty());
  EXPECT_EQ(Learn(a, "10.0.0.11", outerB), HXK_OK);
  // Just one invalidation in the list: the two first learns and the plain refresh added none.
  EXPECT_EQ(fake::invalidations, std::vector<uint32_t>{FC_INVAL_OVERLAY_MAC_ON_TUNNEL});
  // Another VTEP replaces the entry in place.
  EXPECT_EQ(Learn(a, "10.0.0.13"), HXK_OK);
  ASSERT_EQ(Xlate(a, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.13"));
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u);

  const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Xlate(bcast, &r), HXK_NOT_FOUND);
  // Broadcast is not looked for in the table, and the kind tells the caller to treat it as such
  // even though the status is the same as for an unknown MAC.
  EXPECT_EQ(r.kind, 2u);
}

TEST_F(SwTableTest, AVTEPInAnotherSubnetIsReachedThroughTheGateway) {
  ASSERT_EQ(Learn(kVm1, "192.168.7.5"), HXK_OK);
  EXPECT_EQ(net_.stats.learnedAcrossSubnets, 1u);
  // A dumped item takes 17 bytes, with the outer MAC at offset 6. The dump is given no capacity, n
  // being output alone, so the buffer must be large enough for whatever the table holds.
  uint8_t items[17 * 4];
  uint32_t n = 0;
  ASSERT_EQ(GNL2_SwDumpBridgeTable(&net_, items, &n), HXK_OK);
  ASSERT_EQ(n, 1u);
  const uint8_t unknown[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(0, std::memcmp(items + 6, unknown, 6)) << "a router's MAC is not the VTEP's";

  GNL2_VTEPXlate r{};
  // The entry is there, but with the outer MAC unknown and no gateway either there is nowhere to
  // send the frame. That is HXK_NOT_READY, apart from HXK_NOT_FOUND.
  EXPECT_EQ(Xlate(kVm1, &r), HXK_NOT_READY) << "no gateway MAC yet";
  EXPECT_EQ(hxknic_.stats.noNextHop, 1u);
  const uint8_t gw[6] = {0x02, 0, 0, 0, 0, 0xfe};
  std::memcpy(fake::gatewayMac, gw, 6);
  ASSERT_EQ(Xlate(kVm1, &r), HXK_OK);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(r.dstIP, Ip("192.168.7.5"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, gw, 6));
}

TEST_F(SwTableTest, AddressesThatAreNotLearnt) {
  const Mac mcast = {0x01, 0x00, 0x5e, 0, 0, 1};
  struct Case {
    const char* what;
    Mac inner, outer;
    const char* vtep;
    HXK_ReturnStatus st;
  } cases[] = {
      {"multicast outer MAC", kVm1, mcast, "10.0.0.11", HXK_BAD_PARAM},
      {"multicast VTEP", kVm1, kVtepMac, "239.1.1.1", HXK_BAD_PARAM},
      {"multicast inner MAC", mcast, kVtepMac, "10.0.0.11", HXK_BAD_PARAM},
  };
  // Refusals are errors to the caller, unlike the router's MAC below, which is passed over with
  // HXK_OK.
  for (const Case& c : cases) EXPECT_EQ(Learn(c.inner, c.vtep, c.outer), c.st) << c.what;

  GNL2_SkipLearnMacs routers{};
  routers.count = 1;
  std::memcpy(routers.macs[0], kVm2.data(), 6);
  // The list lives on this test's stack, so the pointer is cleared again before the instance is
  // used further.
  instance_.skipLearn = &routers;
  EXPECT_EQ(Learn(kVm2, "10.0.0.11"), HXK_OK);
  EXPECT_EQ(net_.stats.routerMacSkip, 1u);
  instance_.skipLearn = nullptr;
  // The control plane without `create` only updates.
  EXPECT_EQ(GNL2_SwLearn(&net_, nullptr, kVm1.data(), kVtepMac.data(), Ip("10.0.0.11"), false, false, nullptr),
            HXK_OK);
  // Covers everything above: neither the refused addresses, nor the skipped router MAC, nor the
  // update without an entry left anything in the table.
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
}

TEST_F(SwTableTest, TheMacLimitAndThePoolBoundTheTable) {
  // 2048 entries is the limit a new table starts with.
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(Learn(Nth(i), "10.0.0.11"), HXK_OK) << i;
  EXPECT_EQ(Learn(Nth(2048), "10.0.0.11"), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(net_.stats.learnFail, 1u);
  // With the limit at 65535 the pool becomes the bound that counts: 64 units with room for 8192
  // entries, 128 in each.
  GNL2_SwSetMacTableLimit(&net_, 0xffff);
  EXPECT_EQ(Learn(Nth(2048), "10.0.0.11"), HXK_OK);
  for (uint32_t i = 2049; i < 8192; ++i) ASSERT_EQ(Learn(Nth(i), "10.0.0.11"), HXK_OK) << i;
  EXPECT_EQ(Learn(Nth(8192), "10.0.0.11"), HXK_LIMIT_EXCEEDED) << "64 pool units at most";
  // Lowering the limit stops new entries but removes none, so a table may hold more than its
  // limit.
  GNL2_SwSetMacTableLimit(&net_, 100);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 8192u) << "entries above a lowered limit stay";
  GNL2_SwResetBridgeTable(&net_);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
  // The pool was used up before the reset, so these 100 can come only from entries given back to
  // it. 100 is also exactly the new limit, so the last one must still be accepted.
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(Learn(Nth(i), "10.0.0.11"), HXK_OK) << "freed entries come back";
}

TEST_F(SwTableTest, AgingFreesIdleEntriesAndRequeriesUsedOnes) {
  gnl2CPCfgParams.bteAgeingUs = 3000000u;  // a sweep every tick
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  ASSERT_EQ(Learn(kVm2, "10.0.0.12"), HXK_OK);
  // Two sweeps take a new entry from fresh to aged once to stale-next. It is the third that
  // decides between dropping it and asking again.
  Age(2);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u);
  GNL2_VTEPXlate r{};
  // The look-up marks kVm2 as used. kVm1 gets none, and that is the one difference between the two
  // entries at the next sweep.
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK);  // used since
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u) << "idle entry gone on the third sweep";
  EXPECT_EQ(fake::queries, std::vector<std::string>{"00:50:56:00:00:02"}) << "the used one is asked for again";
  // The queried entry stays in the table, so it still counts, but it no longer translates.
  EXPECT_EQ(Xlate(kVm2, &r), HXK_NOT_FOUND) << "unresolved until the controller answers";
  // An answer comes without an interface and may not create entries. It works here because the
  // entry waiting for it is still in the table.
  ASSERT_EQ(GNL2_SwLearn(&net_, nullptr, kVm2.data(), kVtepMac.data(), Ip("10.0.0.12"), false, false, nullptr),
            HXK_OK);
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK) << "the answer resolves the queried entry";

  // With the query not sent, a used entry goes too.
  fake::queryResult = HXK_NOT_SUPPORTED;
  // The look-up above marked the entry used, so on the third sweep it is asked for again. The
  // query fails, and an entry no answer can reach is freed.
  Age(3);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
  // kVm1 once and kVm2 twice: once when it was queried, once when it was freed.
  EXPECT_EQ(net_.stats.aged, 3u) << "each stale entry counts, queried or freed";
}

TEST_F(SwTableTest, AgingTimesUnderThreeSecondsStillSweep) {
  // Under 3 s the period in ticks would be 0; each tick sweeps instead.
  gnl2CPCfgParams.bteAgeingUs = 1000000u;
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  Age(3);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
  // The default (720 s) sweeps every 240 ticks: gone at the third, tick 720.
  gnl2CPCfgParams.bteAgeingUs = 720000000u;
  // Starts counting from zero, so that the sweeps fall on ticks 240, 480 and 720. Ticks left over
  // from the part above would move the third one forward and the check at 719 could fail.
  net_.sw->agingTick = 0;
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  Age(719);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
}

TEST_F(SwTableTest, UnknownDestinationsAreQueriedOnceAndFlooded) {
  GNL2_VTEPXlate r{};
  // The order of the cases matters. The first two leave the table empty for the next, while the
  // last leaves a placeholder that the checks after the loop need. Were it earlier, the following
  // case would find a pending query and send none.
  struct Case {
    const char* what;
    bool outOfSync;
    HXK_ReturnStatus queryResult;
    size_t queries, entries, invalidations;
  } cases[] = {
      {"query not sent: placeholder let go", false, HXK_NOT_SUPPORTED, 1, 0, 1},
      {"out of sync: no query", true, HXK_OK, 0, 0, 0},
      {"query sent: placeholder kept", false, HXK_OK, 1, 1, 0},
  };
  for (const Case& c : cases) {
    fake::queries.clear();
    fake::invalidations.clear();
    fake::outOfSync = c.outOfSync;
    fake::queryResult = c.queryResult;
    EXPECT_EQ(Xlate(kVm1, &r), HXK_NOT_FOUND) << c.what;
    // Kind 1 tells the caller that the destination is unknown and the frame is to be flooded,
    // whether or not a query went out.
    EXPECT_EQ(r.kind, 1u) << c.what;
    EXPECT_EQ(fake::queries.size(), c.queries) << c.what;
    EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), c.entries) << c.what;
    // Letting the placeholder go invalidates flows; keeping it, or never making one, does not.
    EXPECT_EQ(fake::invalidations.size(), c.invalidations) << c.what;
  }
  fake::queries.clear();
  EXPECT_EQ(Xlate(kVm1, &r), HXK_NOT_FOUND);
  EXPECT_TRUE(fake::queries.empty()) << "a pending query is not repeated";
  fake::port = nullptr;
  // A different MAC is used here because kVm1 already has a pending placeholder and would not be
  // asked for in any case.
  EXPECT_EQ(Xlate(kVm2, &r), HXK_NOT_FOUND);
  EXPECT_TRUE(fake::queries.empty()) << "no overlay port behind the frame, no query";
}

TEST_F(SwTableTest, DeleteUpdateCopyAndRestore) {
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  ASSERT_EQ(Learn(kVm2, "10.0.0.12"), HXK_OK);
  const Mac other = {0x02, 0, 0, 0, 0, 0x99};
  // A deletion must name the VTEP's address and its MAC as the entry has them. Here first the
  // address is wrong, then the MAC, and neither request may remove anything.
  EXPECT_NE(GNL2_SwDelBTEEntry(&net_, kVm1.data(), kVtepMac.data(), Ip("10.0.0.12")), HXK_OK);
  EXPECT_NE(GNL2_SwDelBTEEntry(&net_, kVm1.data(), other.data(), Ip("10.0.0.11")), HXK_OK);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u) << "a request that differs leaves the entry";
  EXPECT_EQ(GNL2_SwDelBTEEntry(&net_, kVm1.data(), kVtepMac.data(), Ip("10.0.0.11")), HXK_OK);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  EXPECT_EQ(fake::invalidations, std::vector<uint32_t>{FC_INVAL_OVERLAY_LOOKUP});

  GNL2_SwUpdateVTEP(&net_, Ip("10.0.0.12"), Ip("10.0.0.14"), other.data(), false);
  GNL2_VTEPXlate r{};
  // Besides checking the move, this look-up marks kVm2 as used, which makes it the one entry that
  // the copy below picks up.
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.14"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, other.data(), 6));

  // Only resolved entries in use are carried across an upgrade.
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  uint8_t records[16 * 4];
  // A record is 16 bytes: inner MAC, outer MAC, VTEP address. The number passed is a count of
  // records, not of bytes.
  ASSERT_EQ(GNL2_SwCopyBridgeEntries(&net_, records, 4), 1u);
  EXPECT_EQ(0, std::memcmp(records, kVm2.data(), 6));
  EXPECT_EQ(0, std::memcmp(records + 6, other.data(), 6));
  uint32_t ip = Ip("10.0.0.14");
  EXPECT_EQ(0, std::memcmp(records + 12, &ip, 4));
  // With no room the result is 0 and not the number that would have been needed.
  EXPECT_EQ(GNL2_SwCopyBridgeEntries(&net_, records, 0), 0u);

  GNL2_SwResetBridgeTable(&net_);
  ASSERT_EQ(GNL2_SwRestoreBridgeEntries(&net_, records, 1), HXK_OK);
  ASSERT_EQ(GNL2_SwRestoreBridgeEntries(&net_, records, 1), HXK_OK) << "an existing MAC is skipped";
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.14"));
  // Restored and never used again: gone on the second sweep.
  gnl2CPCfgParams.bteAgeingUs = 3000000u;
  GNL2_SwResetBridgeTable(&net_);
  ASSERT_EQ(GNL2_SwRestoreBridgeEntries(&net_, records, 1), HXK_OK);
  // A learnt entry lasts until the third sweep. A restored one starts a step older, so one that is
  // not used after the upgrade goes sooner.
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
}

// Pauses a reader spends outside the lock after each look-up.
constexpr int kReaderGap = 8;

TEST_F(SwTableTest, ReadersNeverSeeHalfAChangedNextHop) {
  // The addresses differ in the five bytes after the first, so a mix of old and new matches
  // neither.
  const Mac m1 = {0x02, 0x11, 0x11, 0x11, 0x11, 0x11}, m2 = {0x02, 0x22, 0x22, 0x22, 0x22, 0x22};
  ASSERT_EQ(Learn(kVm1, "10.0.0.11", m1), HXK_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The table's lock prefers readers: two that take it back to back leave
  // the writer almost no moment free, so each leaves a short gap.
  auto reader = [&] {
    // A scope belongs to one thread, so each reader opens its own and does not rely on the
    // fixture's.
    hxk::Host::Scope s(host());
    GNL2_VTEPXlate r{};
    while (!stop.load()) {
      const HXK_ReturnStatus st = Xlate(kVm1, &r);
      for (int i = 0; i < kReaderGap; ++i) __builtin_ia32_pause();
      // Only a successful translation has an outer MAC to compare.
      if (st != HXK_OK) continue;
      if (std::memcmp(r.outerDstMac, m1.data(), 6) != 0 && std::memcmp(r.outerDstMac, m2.data(), 6) != 0) ++torn;
    }
  };
  std::thread a(reader), b(reader);
  // The VTEP stays the same and just its outer MAC flips, starting with m2, so each call really
  // rewrites the entry in place while the readers look at it.
  for (int i = 0; i < 20000; ++i) EXPECT_EQ(Learn(kVm1, "10.0.0.11", i % 2 ? m1 : m2), HXK_OK);
  // The readers run until told to stop, so this has to come before the joins.
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- VXLAN encapsulation ----

using Bytes = std::vector<uint8_t>;
const hxk::testing::Ip4Header kInner{{0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
constexpr Mac kInnerDst = {0x02, 0, 0, 0, 0, 0x02};
constexpr Mac kLocalMac = {0x02, 0, 0, 0, 0, 0x0a};

// Adds what an outer header needs: MTU, VNI and the local address and MAC. One inner destination
// is already known behind 172.16.0.2.
class VxlanEncapTest : public SwTableTest {
 protected:
  void SetUp() override {
    SwTableTest::SetUp();
    instance_.mtu = 1500;
    net_.networkID = 5001;
    hxknic_.ip = Ip("172.16.0.1");
    hxknic_.netmask = Ip("255.255.255.0");
    std::memcpy(hxknic_.mac, kLocalMac.data(), 6);
    ASSERT_EQ(Learn(kInnerDst, "172.16.0.2"), HXK_OK);
  }
  void TearDown() override {
    // One test raises this level, and it is shared by the whole program.
    gnl2StatsLevel = 1;
    SwTableTest::TearDown();
  }
  // Encapsulates `frame`; the outer frame's bytes, or empty with *st set.
  Bytes Encap(const Bytes& frame, HXK_ReturnStatus* st, uint32_t headroom = HXK_PKT_DEFAULT_HEADROOM) {
    hxk_Pkt* p = hxk::net::PacketFromBytes(frame, 0, headroom);
    hxk_Pkt* out = nullptr;
    *st = GNL2_EncapPktVTEP(&net_, &hxknic_, nullptr, p, &out, GNL2_ENCAP_VXLAN, &cache_, &alt_);
    Bytes got;
    // There are two ways to succeed: HXK_EALREADY means the packet itself was changed and comes
    // back as out, HXK_OK means out is a new packet.
    if (*st == HXK_OK || *st == HXK_EALREADY) {
      got = hxk::net::PacketBytes(out);
      // A copy is released here on its own. In the other case out is p, which is released below,
      // and releasing it twice would be an error.
      if (out != p) hxk_PktRelease(out);
    }
    hxk_PktRelease(p);
    return got;
  }
  // The caches live as long as the fixture, so a later packet to the same inner MAC can reuse what
  // an earlier one looked up.
  GNL2_VTEPXlate cache_{}, alt_{};
};

TEST_F(VxlanEncapTest, OuterHeadersAsTsharkReadsThem) {
  Bytes tcp = hxk::testing::TcpFrame(kInner, 40000, 80, 1000, 0x18, Bytes(100, 0x5a));
  tcp[15] = 0xb8;  // inner TOS, copied to the outer header
  // The changed TOS makes the inner checksum wrong, so it is computed anew: checksum field to
  // zero, the ten 16-bit words of the header at bytes 14 to 33 added up, carries folded in, result
  // inverted. tshark checks the inner header as well.
  tcp[24] = tcp[25] = 0;
  uint32_t sum = 0;
  for (int i = 14; i < 34; i += 2) sum += uint32_t(tcp[i]) << 8 | tcp[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  tcp[24] = uint8_t(~sum >> 8);
  tcp[25] = uint8_t(~sum);
  HXK_ReturnStatus st;
  Bytes a = Encap(tcp, &st);
  ASSERT_EQ(st, HXK_EALREADY) << "headroom enough: encapsulated in place";
  // 50 bytes in front: Ethernet 14, IPv4 20, UDP 8, VXLAN 8.
  ASSERT_EQ(a.size(), tcp.size() + 50);
  EXPECT_EQ(Bytes(a.begin() + 50, a.end()), tcp) << "inner frame untouched";
  // Fixed bytes of the outer headers; the source port and the checksum are
  // checked by tshark and below.
  const Bytes want = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x08, 0x00,  // Ethernet
      0x45, 0xb8, 0x00, uint8_t(tcp.size() + 36), 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,       // IPv4
      a[24], a[25], 172, 16, 0, 1, 172, 16, 0, 2,                                           //
      a[34], a[35], 0x12, 0xb5, 0x00, uint8_t(tcp.size() + 16), 0x00, 0x00,                 // UDP
      0x08, 0x00, 0x00, 0x00, 0x00, 0x13, 0x89, 0x00};                                      // VXLAN 5001
  // The IPv4 length counts from its own header, inner frame + 36, and the UDP length is inner
  // frame + 16. The expected bytes set just the low byte of each, so the inner frame must stay
  // below 220 bytes. VNI 5001 is 00 13 89.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 50), want);
  // CRC-32C from 0xffff3fff over addresses, protocol, 0 and the TCP ports,
  // inverted, top two bits set (worked out apart from our code).
  EXPECT_EQ(Bytes(a.begin() + 34, a.begin() + 36), (Bytes{0xe6, 0xf6})) << "entropy source port";

  // Same connection, same port; another connection hashes apart; an ARP frame
  // uses the Ethernet key and TOS 0.
  Bytes b = Encap(hxk::testing::TcpFrame(kInner, 40000, 80, 5000, 0x10, Bytes(10, 1)), &st);
  ASSERT_EQ(st, HXK_EALREADY);
  // The port comes from addresses, protocol and TCP ports, so other flags and payload must not
  // change it. Packets of one connection then stay on one path through the network.
  EXPECT_EQ(Bytes(b.begin() + 34, b.begin() + 36), Bytes(a.begin() + 34, a.begin() + 36));
  Bytes c = Encap(hxk::testing::TcpFrame(kInner, 40001, 80, 5000, 0x10, Bytes(10, 1)), &st);
  ASSERT_EQ(st, HXK_EALREADY);
  EXPECT_NE(Bytes(c.begin() + 34, c.begin() + 36), Bytes(a.begin() + 34, a.begin() + 36));
  // Just an Ethernet header with the ARP type and zeros up to 60 bytes, with no IP header to take
  // a TOS or ports from.
  Bytes arp = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x06};
  arp.resize(60, 0);
  Bytes d = Encap(arp, &st);
  ASSERT_EQ(st, HXK_EALREADY);
  EXPECT_EQ(d[15], 0);
  // The two top bits are set, so source ports start at 49152.
  EXPECT_GE(d[34], 0xc0);

  // tshark reads the same frames as an independent check of the layout, with IPv4 checksums
  // verified. They go through a file in a directory that lasts as long as this object.
  ozn::testing::TempDir dir("gnl2-encap");
  std::string pcap = (dir.path() / "vxlan.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {a, d}));
  std::string out = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e", "vxlan.vni",
       "-e", "ip.src", "-e", "ip.dst", "-e", "ip.ttl", "-e", "ip.flags.df", "-e", "ip.checksum.status", "-e",
       "udp.dstport", "-e", "udp.checksum", "-e", "tcp.dstport", "-e", "arp.opcode"});
  // Two IPv4 headers in the TCP packet: outer then inner; ARP opcode 0 (the
  // frame is zeros past its EtherType).
  EXPECT_EQ(out,
            "5001;172.16.0.1,10.0.0.1;172.16.0.2,10.0.0.2;64,64;1,1;1,1;4789;0x0000;80;\n"
            "5001;172.16.0.1;172.16.0.2;64;1;1;4789;0x0000;;0\n");
}

TEST_F(VxlanEncapTest, RefusedFramesAndSourceAddresses) {
  HXK_ReturnStatus st;
  // Takes the length of the whole frame: 42 bytes are headers, Ethernet 14, IPv4 20 and UDP 8, so
  // a length below 42 would wrap.
  auto udp = [](size_t frameLen) { return hxk::testing::UdpFrame(kInner, 1, 2, Bytes(frameLen - 42, 0)); };
  Encap(udp(1464), &st);
  // The MTU of 1500 does not count the outer Ethernet header, so the longest outer frame is 1514
  // bytes.
  EXPECT_EQ(st, HXK_EALREADY) << "1464 + 50 = MTU + 14";
  Encap(udp(1465), &st);
  EXPECT_EQ(st, HXK_MESSAGE_TOO_LONG);
  EXPECT_EQ(instance_.stats.encapDrops, 1u);

  // With a zero mask any two addresses are in the same subnet, so changing the local address below
  // does not put the VTEP behind a gateway that isn't there.
  hxknic_.netmask = 0;
  struct Case {
    const char* ip;
    HXK_ReturnStatus st;
  } cases[] = {{"169.254.1.1", HXK_NOT_READY}, {"255.1.2.3", HXK_NOT_READY}, {"0.0.0.0", HXK_NOT_READY},
               {"169.253.1.1", HXK_EALREADY}};
  for (const Case& c : cases) {
    hxknic_.ip = Ip(c.ip);
    Encap(udp(100), &st);
    EXPECT_EQ(st, c.st) << c.ip;
  }
  EXPECT_EQ(hxknic_.stats.noUsableAddr, 3u);

  // No table entry and no multicast destination: dropped, the cache cleared.
  hxk::testing::Ip4Header other = kInner;
  other.dst = {0x02, 0, 0, 0, 0, 0x77};
  Encap(hxk::testing::UdpFrame(other, 1, 2, Bytes(20, 0)), &st);
  EXPECT_EQ(st, HXK_NOT_FOUND);
  // A zero key marks the cache as empty. If the old key stayed, a later packet could be sent by a
  // look-up that belongs to another destination.
  EXPECT_EQ(cache_.vniKey, 0u);
}

TEST_F(VxlanEncapTest, CopiesWithoutHeadroomAndCachesTheLookup) {
  // Raised from the usual 1 for the counters read at the end. TearDown puts it back.
  gnl2StatsLevel = 2;
  Bytes frame = hxk::testing::UdpFrame(kInner, 1, 2, Bytes(30, 7));
  HXK_ReturnStatus st;
  // No headroom, so the 50 outer bytes have no place in the packet itself.
  Bytes a = Encap(frame, &st, 0);
  ASSERT_EQ(st, HXK_OK) << "a copy with headroom";
  EXPECT_EQ(instance_.stats.encapCopies, 1u);
  Bytes b = Encap(frame, &st);
  ASSERT_EQ(st, HXK_EALREADY);
  // Copied or in place, the bytes on the wire are the same, the source port included, since both
  // packets belong to one flow.
  EXPECT_EQ(a, b);
  EXPECT_EQ(net_.stats.xlateHits, 1u) << "the second packet to the same MAC hits the cache";
  EXPECT_EQ(net_.stats.ucastSent, 1u);
}

// ---- VXLAN decapsulation ----

class VxlanDecapTest : public VxlanEncapTest {
 protected:
  // A tunnel packet as a remote VTEP (172.16.0.2, MAC kVtepMac) sends it to
  // us, carrying `inner`.
  Bytes FromRemote(const Bytes& inner) {
    std::swap(hxknic_.ip, remoteIP_);
    std::swap(hxknic_.mac, remoteMac_);
    GNL2_VTEPXlate c{};
    // VNI and inner destination MAC are the cache's key. With both matching, the look-up is taken
    // from here and the table, which may not know this destination, is not asked.
    c.vniKey = net_.networkID;
    std::memcpy(c.macKey, inner.data(), 6);
    std::memcpy(c.outerDstMac, kLocalMac.data(), 6);
    c.dstIP = Ip("172.16.0.1");
    // After this c holds the fixture's cache, and the same swap further down returns it, so
    // building a packet leaves no trace in cache_.
    std::swap(cache_, c);
    HXK_ReturnStatus st;
    Bytes out = Encap(inner, &st);
    std::swap(cache_, c);
    std::swap(hxknic_.ip, remoteIP_);
    std::swap(hxknic_.mac, remoteMac_);
    EXPECT_EQ(st, HXK_EALREADY);
    return out;
  }
  // The last argument goes to the packet's construction and limits how much of the frame is
  // contiguous, which is how a test forces the copying path.
  HXK_ReturnStatus Decap(const Bytes& frame, Bytes* inner, uint32_t mapped = 0) {
    hxk_Pkt* p = hxk::net::PacketFromBytes(frame, mapped);
    hxk_Pkt* out = nullptr;
    HXK_ReturnStatus st = GNL2_DecapPktVTEP(&net_, &hxknic_, p, &out, GNL2_ENCAP_VXLAN, &learn_);
    // The same convention as for encapsulation: HXK_EALREADY for the packet itself, HXK_OK for a
    // new one that is released separately.
    if (st == HXK_OK || st == HXK_EALREADY) {
      *inner = hxk::net::PacketBytes(out);
      if (out != p) hxk_PktRelease(out);
    }
    hxk_PktRelease(p);
    return st;
  }
  uint32_t remoteIP_ = Ip("172.16.0.2");
  uint8_t remoteMac_[6] = {0x02, 0, 0, 0, 0, 0x0b};
  GNL2_LearnCache learn_{};
};

TEST_F(VxlanDecapTest, InnerFrameComesOutAndItsSourceIsLearnt) {
  hxk::testing::Ip4Header back{kInnerDst, {0x02, 0, 0, 0, 0, 0x01}, -1, {10, 0, 0, 2}, {10, 0, 0, 1}};
  const Mac remoteVm = {0x02, 0, 0, 0, 0, 0x33};
  // The MAC the header started with was already learnt in SetUp, so a new one is needed to show
  // that the decapsulation did the learning.
  back.src = remoteVm;
  Bytes inner = hxk::testing::TcpFrame(back, 80, 40000, 1, 0x12, Bytes(64, 3));
  Bytes got;
  ASSERT_EQ(Decap(FromRemote(inner), &got), HXK_EALREADY);
  EXPECT_EQ(got, inner);
  GNL2_VTEPXlate r{};
  ASSERT_EQ(Xlate(remoteVm, &r), HXK_OK) << "the inner source lives behind the outer source";
  EXPECT_EQ(r.dstIP, Ip("172.16.0.2"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, kVtepMac.data(), 6));
  // A short inner frame is padded; a packet not all contiguous is copied.
  Bytes arp = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x33, 0x08, 0x06, 0, 1};
  // 16 + 50 bytes arrive and 40 of them are contiguous, so part of the outer headers lies beyond
  // the mapped part. The copy is also padded to 60 bytes, the shortest Ethernet frame without its
  // checksum.
  ASSERT_EQ(Decap(FromRemote(arp), &got, 40), HXK_OK);
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), arp);
}

TEST_F(VxlanDecapTest, HostileOuterHeadersAreDroppedAndCounted) {
  Bytes inner = hxk::testing::UdpFrame(kInner, 1, 2, Bytes(40, 9));
  const Bytes good = FromRemote(inner);
  // Each case spoils one thing in a good packet of 132 bytes. 48 bytes cannot hold the 50 of outer
  // headers, and 61 leave 11 for an inner Ethernet header of 14. Byte 39 is the low half of the
  // UDP length, byte 22 the outer TTL, which the checksum covers, and byte 42 the VXLAN flags.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    HXK_ReturnStatus st;
  } cases[] = {
      {"short", [](Bytes& b) { b.resize(48); }, GNL2_STATUS_BAD_OUTER},
      {"headers without an inner frame", [](Bytes& b) { b.resize(61); }, GNL2_STATUS_BAD_OUTER},
      {"IPv4 length past the frame", [](Bytes& b) { b.pop_back(); }, GNL2_STATUS_BAD_OUTER},
      {"UDP length disagrees", [](Bytes& b) { ++b[39]; }, GNL2_STATUS_BAD_OUTER},
      {"IPv4 checksum", [](Bytes& b) { b[22] = 1; }, GNL2_STATUS_BAD_OUTER},
      {"no VNI flag", [](Bytes& b) { b[42] = 0x00; }, HXK_VERSION_MISMATCH_MAJOR},
      {"top flag bits set", [](Bytes& b) { b[42] = 0x88; }, HXK_VERSION_MISMATCH_MAJOR},
  };
  uint64_t drops = 0;
  for (const Case& c : cases) {
    Bytes b = good;
    c.spoil(b);
    Bytes got;
    EXPECT_EQ(Decap(b, &got), c.st) << c.what;
    // Each bad packet counts exactly once, whichever check turns it away.
    EXPECT_EQ(net_.stats.decapDrops, ++drops) << c.what;
  }
  // The one entry is the one from SetUp.
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u) << "nothing learnt from a dropped packet";
  Bytes b = good;
  // 0x0f has the VNI flag 0x08 and the three bits below it, with the upper four clear. The 0x88
  // above fails on an upper bit, though its VNI flag is set.
  b[42] = 0x0f;  // the low three flag bits are not looked at
  Bytes got;
  EXPECT_EQ(Decap(b, &got), HXK_EALREADY);
}

// ---- ARP and ND tables ----
class ArpNdTableTest : public SwTableTest {
 protected:
  void SetUp() override {
    SwTableTest::SetUp();
    fake::ipQueries.clear();
    fake::ipQueryResult = HXK_OK;
    net_.cp.flags = GNL2_CP_ARP_PROXY;
    // Requests remember this id, and the tests look for it in waiters and in observed drops.
    port_.portID = 7;
    port_.network = &net_;
    gnl2CPCfgParams.arpAgeingUs = 3000000u;  // a sweep every tick
    gnl2CPCfgParams.ndAgeingUs = 3000000u;   // every second tick
  }
  void TearDown() override {
    SwTableTest::TearDown();
    // Destroying the switch drops what it still held.
    EXPECT_EQ(gnl2ARPRequestCount.load(), 0u);
    EXPECT_EQ(gnl2NDRequestCount.load(), 0u);
  }
  // Asks as a VM would: who has target, tell requester. HXK_OK means answered from the table with
  // the MAC in out. HXK_WOULD_BLOCK means the request is now held.
  HXK_ReturnStatus Arp(const char* target, const char* requester, const Mac& m, Mac* out = nullptr,
                       bool traced = false) {
    Mac got{};
    HXK_ReturnStatus st = GNL2_SwLookupARP(nullptr, &port_, Ip(target), Ip(requester), m.data(), got.data(), traced);
    if (out) *out = got;
    return st;
  }
  // Learning hands over the requests that were waiting, as a linked list the caller then owns. The
  // list is kept in held_, so the pointers returned here stay good until ClearHeld.
  std::vector<GNL2_ArpWaiter*> LearnArp(const char* ip, const Mac& m, uint32_t mode, HXK_ReturnStatus want = HXK_OK) {
    GNL2_ArpWaiter* list = nullptr;
    EXPECT_EQ(GNL2_SwLearnARP(&net_, Ip(ip), m.data(), mode, &list), want);
    std::vector<GNL2_ArpWaiter*> v;
    for (GNL2_ArpWaiter* w = list; w; w = w->next) v.push_back(w);
    held_.push_back(list);
    return v;
  }
  static std::array<uint8_t, 16> Ip6(const char* s) {
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1);
    return a;
  }
  std::vector<GNL2_ARPDumpItem> DumpArp() {
    // As with the other dumps no capacity is passed, so there must be room for a full table.
    std::vector<GNL2_ARPDumpItem> items(GNL2_ARPND_MAX_ENTRIES);
    uint32_t n = 0;
    EXPECT_EQ(GNL2_SwDumpARPTable(&net_, items.data(), &n), HXK_OK);
    items.resize(n);
    return items;
  }
  void ClearHeld() {
    // The flag tells the kind of list: false for ARP here, true where the tests free ND lists.
    for (GNL2_ArpWaiter* l : held_) GNL2_FreeWaiters(l, false);
    held_.clear();
  }
  // Runs after TearDown, which is fine because requests handed over are no longer counted or owned
  // by the switch.
  ~ArpNdTableTest() override { ClearHeld(); }
  std::vector<GNL2_ArpWaiter*> held_;
};

TEST_F(ArpNdTableTest, ArpRequestsAreHeldUntilTheControllerAnswers) {
  net_.cp.flags = 0;
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), HXK_NOT_SUPPORTED);
  net_.cp.flags = GNL2_CP_ARP_PROXY;
  fake::outOfSync = true;
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), 0xbad0039u);
  fake::outOfSync = false;
  // Neither refusal, with the proxy off or the controller out of sync, may send a query.
  EXPECT_TRUE(fake::ipQueries.empty());

  // First request asks; the same requester again is refreshed, not held twice.
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), HXK_WOULD_BLOCK);
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm2), HXK_EALREADY);
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.3", kVm1), HXK_WOULD_BLOCK);
  // Two requesters wait for the same address, but one query serves both.
  EXPECT_EQ(fake::ipQueries, std::vector<std::string>{"10.1.0.5"});
  EXPECT_EQ(gnl2ARPRequestCount.load(), 2u);

  // A snooped refresh does not resolve an outstanding query.
  EXPECT_TRUE(LearnArp("10.1.0.5", kVtepMac, GNL2_LEARN_REFRESH).empty());
  EXPECT_EQ(gnl2ARPRequestCount.load(), 2u);
  // An answer nobody asked for does not create an entry.
  EXPECT_EQ(LearnArp("10.9.9.9", kVtepMac, GNL2_LEARN_ANSWER, HXK_NOT_FOUND).size(), 0u);

  auto waiters = LearnArp("10.1.0.5", kVtepMac, GNL2_LEARN_ANSWER);
  // Both requests come back from the one answer, in the order they arrived.
  ASSERT_EQ(waiters.size(), 2u);
  EXPECT_EQ(waiters[0]->ip[3], 2);
  EXPECT_EQ(0, std::memcmp(waiters[0]->mac, kVm2.data(), 6));  // refreshed MAC
  EXPECT_EQ(waiters[1]->ip[3], 3);
  EXPECT_EQ(waiters[0]->portID, 7u);
  // The count drops when the list is handed over, not when the caller frees it.
  EXPECT_EQ(gnl2ARPRequestCount.load(), 0u);
  Mac got{};
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.9", kVm1, &got), HXK_OK);
  EXPECT_EQ(got, kVtepMac);

  // "Unknown" answers stay negative; the MAC is kept.
  EXPECT_EQ(Arp("10.1.0.6", "10.1.0.2", kVm1), HXK_WOULD_BLOCK);
  // Mode 1 is the controller saying it has no binding. The waiting request is handed over just as
  // with a real answer, so the caller can send it on.
  EXPECT_EQ(LearnArp("10.1.0.6", kVm2, 1).size(), 1u);
  EXPECT_EQ(Arp("10.1.0.6", "10.1.0.2", kVm1), HXK_NOT_FOUND);
  auto dump = DumpArp();
  ASSERT_EQ(dump.size(), 2u);
  for (auto& d : dump) {
    if (d.ip == Ip("10.1.0.6")) {
      EXPECT_EQ(d.flags & (GNL2_ARP_RESOLVED | GNL2_ARP_NEGATIVE), GNL2_ARP_RESOLVED | GNL2_ARP_NEGATIVE);
    }
  }

  // A query that cannot be sent leaves nothing behind and says why.
  fake::ipQueryResult = HXK_NOT_SUPPORTED;
  EXPECT_EQ(Arp("10.1.0.7", "10.1.0.2", kVm1), HXK_NOT_SUPPORTED);
  EXPECT_EQ(DumpArp().size(), 2u);
}

TEST_F(ArpNdTableTest, QueriesTimeOutAfterASecond) {
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), HXK_WOULD_BLOCK);
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.3", kVm1), HXK_WOULD_BLOCK);
  // Moves the host's clock just past the limit without waiting. No tick passes, so what follows is
  // due to the query's age and not to a sweep.
  host().advance(std::chrono::milliseconds(1001));
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), HXK_TIMEOUT);  // and its own request goes
  EXPECT_EQ(gnl2ARPRequestCount.load(), 1u);
  // A requester that was not waiting gets the same result and is not added, so the count stays at
  // 1.
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.4", kVm1), HXK_TIMEOUT);
  // Aging lets the rest go, once.
  Age(1);
  EXPECT_EQ(gnl2ARPRequestCount.load(), 0u);
  size_t released = 0;
  // Adds 1 for each line that begins with this text.
  for (auto& l : fake::log) released += l.find("Release ARP requests[10.1.0.5] after CP query timeout") == 0;
  EXPECT_EQ(released, 1u);
}

TEST_F(ArpNdTableTest, TheTablesAndTheHeldRequestsAreBounded) {
  // 256 held requests for the whole module; the 257th is refused.
  for (uint32_t i = 0; i < GNL2_ARPND_MAX_REQUESTS; ++i) {
    // Each request needs its own target: the third number goes up after 200 addresses, so the
    // last, i = 255, is 10.2.1.56.
    std::string t = "10.2." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    ASSERT_EQ(Arp(t.c_str(), "10.1.0.2", kVm1), HXK_WOULD_BLOCK) << t;
  }
  EXPECT_EQ(Arp("10.3.0.1", "10.1.0.2", kVm1), HXK_LIMIT_EXCEEDED);
  // The refused request must not have changed the count.
  EXPECT_EQ(gnl2ARPRequestCount.load(), GNL2_ARPND_MAX_REQUESTS);
  // ND requests count on their own.
  auto t6 = Ip6("fd00::5"), r6 = Ip6("fd00::2");
  Mac got{};
  EXPECT_EQ(GNL2_SwLookupND(nullptr, &port_, t6.data(), r6.data(), kVm1.data(), got.data(), false), HXK_WOULD_BLOCK);
  // The port going drops what it held.
  GNL2_SwDestroyPort(&port_);
  EXPECT_EQ(gnl2ARPRequestCount.load(), 0u);
  EXPECT_EQ(gnl2NDRequestCount.load(), 0u);
  // The port's requests are gone but the entries they were waiting on are not, so the table is
  // emptied before it is filled to its limit.
  GNL2_SwResetARPTable(&net_);
  EXPECT_TRUE(DumpArp().empty());

  // 1024 entries per table.
  std::vector<GNL2_ARPRecord> recs(GNL2_ARPND_MAX_ENTRIES);
  for (uint32_t i = 0; i < recs.size(); ++i) {
    recs[i] = GNL2_ARPRecord{};
    recs[i].ip = htonl(0x0a040000u + i);
    recs[i].flags = GNL2_ARP_RESOLVED;
  }
  EXPECT_EQ(GNL2_SwRestoreARPEntries(&net_, recs.data(), uint32_t(recs.size())), HXK_OK);
  EXPECT_EQ(GNL2_SwRestoreARPEntries(&net_, recs.data(), 1), HXK_LIMIT_EXCEEDED);
  // Holding a request needs an entry for its target, so a full table refuses the request although
  // no other is held.
  EXPECT_EQ(Arp("10.5.0.1", "10.1.0.2", kVm1), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(DumpArp().size(), GNL2_ARPND_MAX_ENTRIES);
}

TEST_F(ArpNdTableTest, NdEntriesCopyRestoreDeleteAndAge) {
  auto a = Ip6("fd00::10"), b = Ip6("fd00::11"), zero = Ip6("::");
  EXPECT_EQ(GNL2AddNDEntryManually(&net_, a.data(), kVm1.data()), HXK_OK);
  Mac got{};
  auto r6 = Ip6("fd00::2");
  EXPECT_EQ(GNL2_SwLookupND(nullptr, &port_, a.data(), r6.data(), kVm2.data(), got.data(), false), HXK_OK);
  EXPECT_EQ(got, kVm1);
  GNL2_ArpWaiter* w = nullptr;
  // The unspecified address is accepted without an error, but there is nobody to hand over for it.
  EXPECT_EQ(GNL2_SwLearnND(&net_, zero.data(), kVm2.data(), GNL2_LEARN_ANSWER, &w), HXK_OK);
  EXPECT_EQ(w, nullptr);

  // Held, answered by a refresh-free answer, then copied and restored.
  EXPECT_EQ(GNL2_SwLookupND(nullptr, &port_, b.data(), r6.data(), kVm2.data(), got.data(), false), HXK_WOULD_BLOCK);
  EXPECT_EQ(fake::ipQueries, std::vector<std::string>{"fd00::11"});
  EXPECT_EQ(GNL2_SwLearnND(&net_, b.data(), kVtepMac.data(), GNL2_LEARN_ANSWER, &w), HXK_OK);
  ASSERT_NE(w, nullptr);
  // A waiter carries the requester's address, not the target's.
  EXPECT_EQ(0, std::memcmp(w->ip, r6.data(), 16));
  GNL2_FreeWaiters(w, true);

  GNL2_NDRecord recs[2];
  // Room for one of two: the copy stops at the limit, returns what it wrote and logs that the
  // buffer was short.
  EXPECT_EQ(GNL2_SwCopyNDEntries(&net_, recs, 1), 1u);
  EXPECT_EQ(fake::log.back(), "The remaining buffer is too small. Totally 1 ND entries copied");
  ASSERT_EQ(GNL2_SwCopyNDEntries(&net_, recs, 2), 2u);
  GNL2_SwResetNDTable(&net_);
  EXPECT_EQ(GNL2_SwRestoreNDEntries(&net_, recs, 2), HXK_OK);
  // Restoring the same records again adds them again, giving the four entries counted below.
  EXPECT_EQ(GNL2_SwRestoreNDEntries(&net_, recs, 2), HXK_OK);  // no duplicate check
  std::vector<GNL2_NDDumpItem> items(GNL2_ARPND_MAX_ENTRIES);
  uint32_t n = 0;
  EXPECT_EQ(GNL2_SwDumpNDTable(&net_, items.data(), &n), HXK_OK);
  EXPECT_EQ(n, 4u);

  // Delete wants the MAC too; it removes one copy per match.
  EXPECT_EQ(GNL2_SwDelNDEntry(&net_, a.data(), kVm2.data()), HXK_NOT_FOUND);
  EXPECT_EQ(GNL2_SwDelNDEntry(&net_, a.data(), kVm1.data()), HXK_OK);
  EXPECT_EQ(GNL2_SwDumpNDTable(&net_, items.data(), &n), HXK_OK);
  // From 4 to 2: the one call that matched took both copies of fd00::10, and the one with the
  // wrong MAC took none.
  EXPECT_EQ(n, 2u);

  // Aging: fresh -> aged once -> stale; a used stale entry is asked again,
  // an idle one goes. ND sweeps every second tick here.
  GNL2_SwResetNDTable(&net_);
  EXPECT_EQ(GNL2AddNDEntryManually(&net_, a.data(), kVm1.data()), HXK_OK);
  EXPECT_EQ(GNL2AddNDEntryManually(&net_, b.data(), kVm1.data()), HXK_OK);
  fake::ipQueries.clear();
  // The first ticks of this test, so the sweeps fall on the second and fourth.
  Age(4);  // two sweeps: fresh -> aged once -> nothing
  // Marks a as used between the second and third sweep. b gets no look-up, so the two part ways at
  // the next one.
  EXPECT_EQ(GNL2_SwLookupND(nullptr, &port_, a.data(), r6.data(), kVm2.data(), got.data(), false), HXK_OK);
  Age(2);  // stale: a was used, b was not
  EXPECT_EQ(fake::ipQueries, std::vector<std::string>{"fd00::10"});
  EXPECT_EQ(GNL2_SwDumpNDTable(&net_, items.data(), &n), HXK_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(items[0].flags, GNL2_ARP_FRESH);  // unresolved again, waiting for the answer
  // Aging stops while the proxy is off.
  net_.cp.flags = 0;
  // Ten ND sweeps' worth of ticks, far more than an entry survives with the proxy on.
  Age(20);
  EXPECT_EQ(GNL2_SwDumpNDTable(&net_, items.data(), &n), HXK_OK);
  EXPECT_EQ(n, 1u);

  // ARP aging times under 3 s still sweep, every tick.
  net_.cp.flags = GNL2_CP_ARP_PROXY;
  gnl2CPCfgParams.arpAgeingUs = 1000000u;
  GNL2_ARPRecord rec{};
  rec.ip = Ip("10.6.0.1");
  rec.flags = GNL2_ARP_RESOLVED | GNL2_ARP_FRESH;
  EXPECT_EQ(GNL2_SwRestoreARPEntries(&net_, &rec, 1), HXK_OK);
  Age(3);  // fresh, aged once, stale and idle
  EXPECT_TRUE(DumpArp().empty());
}

// A traced request keeps a copy of its round identifier. Each way it can
// end unanswered is observed, with its reason, while a round is open; the
// copy leaves with the request however it ends.
TEST_F(ArpNdTableTest, TracedHeldRequestsAreObservedWhenTheyEndUnanswered) {
  // A recognisable pattern, a0 to af, so that a copy can be told from zeroed memory.
  for (uint8_t i = 0; i < 16; ++i) fake::tfMeta[i] = uint8_t(0xa0 + i);
  fake::tfDrops.clear();
  // An entry without an answer holds this all-ones MAC, and a deletion has to name the MAC the
  // entry has.
  const Mac unresolved = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // end is what finishes the held request. instance is the one the observation must carry, which
  // is null when the whole switch goes.
  struct Case {
    const char* what;
    std::function<void()> end;
    uint32_t reason;
    GNL2_Instance* instance;
  } cases[] = {
      {"asked again after the query timed out",
       [&] {
         host().advance(std::chrono::milliseconds(1001));
         EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), HXK_TIMEOUT);
       },
       GNL2_ARPDROP_TIMEOUT, &instance_},
      {"aged after the query timed out",
       [&] {
         host().advance(std::chrono::milliseconds(1001));
         Age(1);
       },
       GNL2_ARPDROP_TIMEOUT, &instance_},
      {"aged out unanswered", [&] { Age(3); }, GNL2_ARPDROP_EXPIRED, &instance_},
      {"entry deleted", [&] { EXPECT_EQ(GNL2_SwDelARPEntry(&net_, Ip("10.1.0.5"), unresolved.data()), HXK_OK); },
       GNL2_ARPDROP_DELETED, &instance_},
      {"port gone", [&] { GNL2_SwDestroyPort(&port_); }, GNL2_ARPDROP_PORT_GONE, &instance_},
      {"table reset", [&] { GNL2_SwResetARPTable(&net_); }, GNL2_ARPDROP_RESET, &instance_},
      {"switch destroyed",
       [&] {
         // The switch is set up again at once, as the cases after it and TearDown need one.
         GNL2_SwDestroy(&net_);
         ASSERT_EQ(GNL2_SwInit(&net_), HXK_OK);
       },
       GNL2_ARPDROP_SWITCH_GONE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::tfActive = true;
    ASSERT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1, nullptr, true), HXK_WOULD_BLOCK);
    c.end();
    EXPECT_EQ(gnl2ARPRequestCount.load(), 0u);
    ASSERT_EQ(fake::tfDrops.size(), 1u);
    EXPECT_EQ(fake::tfDrops[0].reason, c.reason);
    EXPECT_EQ(fake::tfDrops[0].portID, 7u);
    EXPECT_EQ(fake::tfDrops[0].instance, c.instance);
    EXPECT_EQ(0, std::memcmp(fake::tfDrops[0].meta, fake::tfMeta, 16));
    // The round is closed before the clean-up, so the reset cannot add an observation. The reset
    // is needed because several endings leave the entry itself in the table.
    fake::tfActive = false;
    GNL2_SwResetARPTable(&net_);
    fake::tfDrops.clear();
  }

  // Untraced, without a round open, or without a round identifier to copy:
  // nothing is observed.
  fake::tfActive = true;
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1), HXK_WOULD_BLOCK);
  // The round is open and the request traced, but there is no identifier to copy. The request must
  // still be held, only untraced, with the failure in the log.
  fake::tfMetaMissing = true;
  EXPECT_EQ(Arp("10.1.0.5", "10.1.0.3", kVm1, nullptr, true), HXK_WOULD_BLOCK);
  fake::tfMetaMissing = false;
  EXPECT_EQ(fake::log.back(), "Failed to obtain traceflow metadata");
  // Ends both requests while the round is open, so an empty list means that they carried no copy.
  GNL2_SwResetARPTable(&net_);
  EXPECT_TRUE(fake::tfDrops.empty());
  ASSERT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1, nullptr, true), HXK_WOULD_BLOCK);
  // Here the request does have a copy, and it is the closed round that keeps its end from being
  // observed.
  fake::tfActive = false;
  GNL2_SwResetARPTable(&net_);
  EXPECT_TRUE(fake::tfDrops.empty());

  // Answered, the request is handed over with its copy, ND as ARP.
  fake::tfActive = true;
  ASSERT_EQ(Arp("10.1.0.5", "10.1.0.2", kVm1, nullptr, true), HXK_WOULD_BLOCK);
  auto t6 = Ip6("fd00::5"), r6 = Ip6("fd00::2");
  Mac got{};
  ASSERT_EQ(GNL2_SwLookupND(nullptr, &port_, t6.data(), r6.data(), kVm1.data(), got.data(), true), HXK_WOULD_BLOCK);
  auto waiters = LearnArp("10.1.0.5", kVtepMac, GNL2_LEARN_ANSWER);
  ASSERT_EQ(waiters.size(), 1u);
  // The copy goes with the request to whoever answers it and is released with the list.
  ASSERT_NE(waiters[0]->tfMeta, nullptr);
  EXPECT_EQ(0, std::memcmp(waiters[0]->tfMeta, fake::tfMeta, 16));
  GNL2_ArpWaiter* nd = nullptr;
  ASSERT_EQ(GNL2_SwLearnND(&net_, t6.data(), kVtepMac.data(), GNL2_LEARN_ANSWER, &nd), HXK_OK);
  ASSERT_NE(nd, nullptr);
  ASSERT_NE(nd->tfMeta, nullptr);
  EXPECT_EQ(0, std::memcmp(nd->tfMeta, fake::tfMeta, 16));
  GNL2_FreeWaiters(nd, true);
  // Being answered is not a drop, and neither is freeing the list afterwards, though the round is
  // still open.
  EXPECT_TRUE(fake::tfDrops.empty());
  fake::tfActive = false;
}

// Held requests once their address is learnt, for a port of a real switch:
// answers are written to the port, requests sent on enter the switch as the
// port's own.
class HeldRequestTest : public ArpNdTableTest {
 protected:
  // What the switch received from the port. It is taken out of the packet on arrival, because the
  // packet is released right after.
  struct SentOn {
    hxk_PortID src;
    uint32_t headroom;
    uint32_t vni;
    Bytes frame;
  };
  void SetUp() override {
    ArpNdTableTest::SetUp();
    // Input to the portset ends here instead of being forwarded. The handler owns the packets in
    // the list, so it pops and releases each one.
    ps_ = hxk::net::Switch::Get().CreatePortset("ps0", [this](hxk_PortID src, hxk_PktList* list) {
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        sentOn_.push_back({src, hxk_PktGetHeadroomLen(p), hxk_PktVNIGet(p), hxk::net::PacketBytes(p)});
        hxk_PktRelease(p);
      }
    });
    mem_ = std::make_shared<hxk::net::MemPort>();
    // Replaces the fixed id 7 with the one the switch gave out. Answers written to this id arrive
    // in mem_.
    port_.portID = hxk::net::Switch::Get().ConnectPort(ps_, {"vm1.eth0", false, mem_});
    hxknic_.portID = 99;
    port_.hxknic = &hxknic_;
    net_.networkID = 5001;
  }
  void TearDown() override {
    // The port leaves before its portset is destroyed, and both before the table's own teardown.
    hxk::net::Switch::Get().DisconnectPort(port_.portID);
    hxk::net::Switch::Get().DestroyPortset(ps_);
    fake::tfActive = false;
    ArpNdTableTest::TearDown();
  }
  hxk_Portset* ps_ = nullptr;
  std::shared_ptr<hxk::net::MemPort> mem_;
  std::vector<SentOn> sentOn_;
};

// By update and kind: ARP answers unless the controller has no binding
// (kind 1), when it sends the requests on; the datapath's ND update answers
// whatever the kind; the control plane's sends on with kind 1 and otherwise
// only lets the requests go. Traced requests in an open round are observed
// instead of answered and sent on traced.
TEST_F(HeldRequestTest, AnsweredSentOnOrLetGoByUpdateAndKind) {
  enum Update { kArp, kNdFromDatapath, kNdFromControlPlane };
  enum Outcome { kAnswered, kSentOn, kLetGo };
  struct Row {
    const char* what;
    Update update;
    uint32_t kind;
    bool traced;
    Outcome outcome;
  } rows[] = {
      {"ARP, a binding", kArp, 0, false, kAnswered},
      {"ARP, none", kArp, 1, false, kSentOn},
      {"ARP, none, traced", kArp, 1, true, kSentOn},
      {"ARP, a binding, traced", kArp, 0, true, kAnswered},
      {"ND from the datapath, kind 0", kNdFromDatapath, 0, false, kAnswered},
      {"ND from the datapath, kind 1", kNdFromDatapath, 1, false, kAnswered},
      {"ND from the datapath, kind 1, traced", kNdFromDatapath, 1, true, kAnswered},
      {"ND from the control plane, none", kNdFromControlPlane, 1, false, kSentOn},
      {"ND from the control plane, none, traced", kNdFromControlPlane, 1, true, kSentOn},
      {"ND from the control plane, kind 0", kNdFromControlPlane, 0, false, kLetGo},
      {"ND from the control plane, kind 0, traced", kNdFromControlPlane, 0, true, kLetGo},
      {"ND from the control plane, kind 3", kNdFromControlPlane, 3, false, kLetGo},
  };
  // Each row gets its own target, from 11 upwards. An address answered in one row stays resolved
  // in the table, and asking for it again would not be held.
  uint8_t last = 10;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const bool nd = r.update != kArp;
    const std::string target = (nd ? "fd00::" : "10.1.0.") + std::to_string(++last);
    const auto t6 = nd ? Ip6(target.c_str()) : std::array<uint8_t, 16>{}, r6 = Ip6("fd00::2");
    Mac got{};
    fake::tfActive = r.traced;
    // The request carries a router transmit attribute, which what answers
    // or sends it on carries again.
    hxk_Pkt* req = hxk::net::PacketFromBytes(Bytes(60, 0));
    // Set just while the request is being held. It is zero again by the time the answer arrives,
    // so the value found then can come only from what the request kept.
    fake::gnrTx = 0x7e57;
    const HXK_ReturnStatus held =
        nd ? GNL2_SwLookupND(req, &port_, t6.data(), r6.data(), kVm1.data(), got.data(), r.traced)
           : GNL2_SwLookupARP(req, &port_, Ip(target.c_str()), Ip("10.1.0.2"), kVm1.data(), got.data(), r.traced);
    fake::gnrTx = 0;
    // The packet is gone before the answer comes: a held request must have copied what it needs.
    hxk_PktRelease(req);
    ASSERT_EQ(held, HXK_WOULD_BLOCK);
    instance_.suppress = {};
    fake::gnrTxSet.clear();
    fake::overlayFlags.clear();
    fake::suppressObsv.clear();
    sentOn_.clear();
    HXK_ReturnStatus st = HXK_FAILURE;
    switch (r.update) {
      case kArp: st = GNL2_CPUpdateARPEntry(&net_, Ip(target.c_str()), kVtepMac.data(), r.kind); break;
      case kNdFromDatapath: st = GNL2_DPUpdateNDEntry(&net_, t6.data(), kVtepMac.data(), r.kind); break;
      case kNdFromControlPlane: st = GNL2_CPUpdateNDEntry(&net_, t6.data(), kVtepMac.data(), r.kind); break;
    }
    EXPECT_EQ(st, HXK_OK);
    // Requests sent on enter the switch by a deferred path, so nothing reaches sentOn_ until this
    // has run.
    hxk::net::Switch::Get().DrainDeferredInput();
    std::vector<Bytes> answers = mem_->Take();
    // Every held request is let go, whatever became of it.
    EXPECT_EQ(gnl2ARPRequestCount.load() + gnl2NDRequestCount.load(), 0u);
    const GNL2_SuppressStats& c = instance_.suppress;
    const std::string family = nd ? "ND" : "ARP";
    // A frame leaves when the request is sent on, traced or not, or answered untraced. A traced
    // answer is just observed, so no attribute is set.
    const bool sent = r.outcome == kSentOn || (r.outcome == kAnswered && !r.traced);
    EXPECT_EQ(fake::gnrTxSet, sent ? std::vector<uint64_t>{0x7e57} : std::vector<uint64_t>{});

    switch (r.outcome) {
      case kAnswered:
        EXPECT_TRUE(sentOn_.empty());
        if (r.traced) {
          EXPECT_TRUE(answers.empty());
          // Kind 3 is reported here whatever kind the update had; the rows that get here have 0
          // and 1.
          EXPECT_EQ(fake::suppressObsv, std::vector<std::string>{family + " kind 3"});
          break;
        }
        EXPECT_TRUE(fake::suppressObsv.empty());
        EXPECT_EQ(answers.size(), 1u);
        if (answers.size() != 1) continue;  // the other rows still run
        // The answer goes to the requester and comes from the MAC just learnt, as if the target
        // itself had replied.
        EXPECT_EQ(Bytes(answers[0].begin(), answers[0].begin() + 6), Bytes(kVm1.begin(), kVm1.end()));
        EXPECT_EQ(Bytes(answers[0].begin() + 6, answers[0].begin() + 12), Bytes(kVtepMac.begin(), kVtepMac.end()));
        if (nd) {
          // Ethernet 14, IPv6 40 and an advertisement of 32 with its link-layer address option.
          // The ICMPv6 type is therefore at byte 54 and the flags at 58, where 0x60 is solicited
          // and override.
          EXPECT_EQ(answers[0].size(), 86u);
          EXPECT_EQ(answers[0][54], 136);  // an advertisement
          EXPECT_EQ(answers[0][58], 0x60);
        } else {
          EXPECT_EQ(answers[0].size(), 60u);
          // Low byte of the ARP opcode, which is 6 bytes into the ARP body after the 14 of
          // Ethernet.
          EXPECT_EQ(answers[0][21], 2);  // a reply
        }
        EXPECT_EQ(fake::overlayFlags, std::vector<uint8_t>{0x02});  // remote
        EXPECT_EQ(nd ? c.nsAnswered : c.arpAnswered, 1u);
        break;
      case kSentOn: {
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(fake::suppressObsv,
                  r.traced ? std::vector<std::string>{family + " resent"} : std::vector<std::string>{});
        EXPECT_EQ(sentOn_.size(), 1u);
        if (sentOn_.size() != 1) continue;
        const SentOn& s = sentOn_[0];
        // Sent on as if the port had sent it, not the tunnel interface.
        EXPECT_EQ(s.src, port_.portID);
        EXPECT_EQ(s.vni, 5001u);
        // Allocated 50 bytes longer, those 50 in front of the frame.
        EXPECT_EQ(s.headroom, HXK_PKT_DEFAULT_HEADROOM + 50);
        EXPECT_EQ(Bytes(s.frame.begin() + 6, s.frame.begin() + 12), Bytes(kVm1.begin(), kVm1.end()));
        if (nd) {
          // The round identifier adds 16 bytes at the end of a traced solicitation.
          EXPECT_EQ(s.frame.size(), r.traced ? 102u : 86u);
          EXPECT_EQ(s.frame[54], 135);  // a solicitation
        } else {
          // The same size traced or not: ARP ends at byte 42, so the 16 bytes of the identifier
          // fit in the padding from 44 to 60.
          EXPECT_EQ(s.frame.size(), 60u);
          EXPECT_EQ(s.frame[0], 0xff);
          EXPECT_EQ(s.frame[21], 1);  // a request
        }
        if (r.traced) {
          EXPECT_EQ(Bytes(s.frame.end() - 16, s.frame.end()), Bytes(fake::tfMeta, fake::tfMeta + 16));
        }
        EXPECT_EQ(fake::overlayFlags, std::vector<uint8_t>{0x10});
        EXPECT_EQ(nd ? c.nsResent : c.arpResent, 1u);
        break;
      }
      case kLetGo:
        EXPECT_TRUE(answers.empty());
        EXPECT_TRUE(sentOn_.empty());
        EXPECT_TRUE(fake::suppressObsv.empty());
        // The requests were dropped without being counted as answered or resent, though the count
        // of held ones went to zero.
        EXPECT_EQ(c.nsAnswered + c.nsResent, 0u);
        break;
    }
  }
}

}  // namespace
