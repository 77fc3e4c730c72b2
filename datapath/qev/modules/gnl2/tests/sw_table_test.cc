// The logical switch table on its own: the table's code linked with small
// stand-ins for the rest of the module (heap, log, flow cache, controller
// queries), so that learning, translation, aging and the limits can be
// driven entry by entry.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gnl2_int.h"
#include "hxk/lock.h"
#include "hxk/rcu.h"
#include "hxk/util.h"
#include "platform/hxktest/host_fixture.h"

// ---- the rest of the module, as the table sees it ----
namespace fake {
std::vector<std::string> log;
std::vector<uint32_t> invalidations;
std::vector<std::string> queries;
bool outOfSync = false;
HXK_ReturnStatus queryResult = HXK_OK;
uint8_t gatewayMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
GNL2_Port* port = nullptr;
hxk_RCUDomain rcu = nullptr;
}  // namespace fake

hxk_HeapID gnl2HeapID = nullptr;
hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
uint32_t gnl2StatsLevel = 1;
GNL2_CPCfgParams gnl2CPCfgParams = {4086, 1000, 100, 20, 720000000u, 600000000u, 600000000u};

void* __GNL2_Alloc(hxk_HeapID, uint32_t size, const void*) { return std::calloc(1, size); }
void* __GNL2_Align(hxk_HeapID, uint32_t size, const void*) {
  void* p = std::aligned_alloc(64, (size + 63) / 64 * 64);
  if (p) std::memset(p, 0, size);
  return p;
}
void __GNL2_Free(hxk_HeapID, void* block) { std::free(block); }
int GNL2_LogLevel(hxk_LogHandle) { return 5; }
void GNL2_LogLine(hxk_LogHandle, int, bool, bool, HXK_ReturnStatus, const char*, int, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fake::log.emplace_back(msg);
}
HXK_ReturnStatus GNL2_CreateRWLock(const char* name, hxk_LockRank rank, GNL2_Lock* out) {
  hxk_SpinlockCreateProps p{};
  hxk_NameInitialize(&p.name, name);
  p.type = HXK_SPINLOCK_RW;
  p.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  p.rank = rank;
  hxk_Spinlock l = nullptr;
  HXK_ReturnStatus st = hxk_SpinlockCreate(&p, &l);
  *out = reinterpret_cast<GNL2_Lock>(l);
  return st;
}
void GNL2_DestroyLock(GNL2_Lock* lock) {
  if (*lock != OZN_INVALID_LOCK) hxk_SpinlockDestroy(GNL2_L(*lock));
  *lock = OZN_INVALID_LOCK;
}
HXK_ReturnStatus FC_InvalidateFlows(hxk_uint32 reason, hxk_uint64) {
  fake::invalidations.push_back(reason);
  return HXK_OK;
}
hxk_RCUDomain OZN_RCUGetDomainHandle(void) { return fake::rcu; }
HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt*, hxk_uint64, hxk_uint64*) { return HXK_NOT_FOUND; }
bool GNL2_isInVg(GNL2_Network*, uint32_t) { return false; }
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network*, GNL2_BridgeEntry*, uint32_t*, uint8_t*, GNL2_VTEPXlate*) {
  return HXK_NOT_FOUND;
}
bool GNL2_GetDefaultGWMAC(uint8_t* mac) {
  std::memcpy(mac, fake::gatewayMac, 6);
  return (mac[0] & 1) == 0;
}
uint8_t GNL2_CPIsOutOfSync() { return fake::outOfSync; }
GNL2_Port* GNL2_GetPortFromNetworkByPortID(GNL2_Network*, uint32_t) { return fake::port; }
void GNL2_UnrefPort(GNL2_Port*) {}
int GNL2_CPPortQueryFreqControl(GNL2_Port*) { return 1; }
HXK_ReturnStatus GNL2_CPQueryVMMAC(GNL2_Network*, const uint8_t* mac) {
  char s[32];
  std::snprintf(s, sizeof s, GNL2_MACFMT, GNL2_MACARG(mac));
  fake::queries.emplace_back(s);
  return fake::queryResult;
}
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByIP(GNL2_Instance*, uint32_t) { return nullptr; }
bool GNL2_IsCDOActivated(GNL2_Instance*) { return false; }

namespace {

using Mac = std::array<uint8_t, 6>;
constexpr Mac kVm1 = {0x00, 0x50, 0x56, 0x00, 0x00, 0x01};
constexpr Mac kVm2 = {0x00, 0x50, 0x56, 0x00, 0x00, 0x02};
constexpr Mac kVtepMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
uint32_t Ip(const char* s) { return inet_addr(s); }

class SwTableTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, "sw-test");
    ASSERT_EQ(hxk_RCUDomainCreate(&rp, &fake::rcu), HXK_OK);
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
    GNL2_SwDestroy(&net_);
    GNL2_DestroyLock(&net_.lock);
    hxk_RCUDomainDestroy(fake::rcu);
    scope_.reset();
    HostFixture::TearDown();
  }

  HXK_ReturnStatus Learn(const Mac& m, const char* vtep, const Mac& outer = kVtepMac) {
    return GNL2_SwLearn(&net_, &hxknic_, m.data(), outer.data(), Ip(vtep), false, false, nullptr);
  }
  HXK_ReturnStatus Xlate(const Mac& m, GNL2_VTEPXlate* r) {
    return GNL2_SwLookupTranslate(&net_, &hxknic_, nullptr, m.data(), r);
  }
  void Age(int ticks) {
    for (int i = 0; i < ticks; ++i) GNL2_AgeMappingTable(&net_);
  }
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
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.11"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, kVtepMac.data(), 6));
  ASSERT_EQ(Xlate(b, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.12"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, outerB.data(), 6));

  // The same VTEP again is a refresh; a new outer MAC behind it moves the flows.
  EXPECT_EQ(Learn(a, "10.0.0.11"), HXK_OK);
  EXPECT_EQ(net_.stats.refreshed, 1u);
  EXPECT_TRUE(fake::invalidations.empty());
  EXPECT_EQ(Learn(a, "10.0.0.11", outerB), HXK_OK);
  EXPECT_EQ(fake::invalidations, std::vector<uint32_t>{FC_INVAL_OVERLAY_MAC_ON_TUNNEL});
  // Another VTEP replaces the entry in place.
  EXPECT_EQ(Learn(a, "10.0.0.13"), HXK_OK);
  ASSERT_EQ(Xlate(a, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.13"));
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u);

  const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Xlate(bcast, &r), HXK_NOT_FOUND);
  EXPECT_EQ(r.kind, 2u);
}

TEST_F(SwTableTest, AVTEPInAnotherSubnetIsReachedThroughTheGateway) {
  ASSERT_EQ(Learn(kVm1, "192.168.7.5"), HXK_OK);
  EXPECT_EQ(net_.stats.learnedAcrossSubnets, 1u);
  uint8_t items[17 * 4];
  uint32_t n = 0;
  ASSERT_EQ(GNL2_SwDumpBridgeTable(&net_, items, &n), HXK_OK);
  ASSERT_EQ(n, 1u);
  const uint8_t unknown[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(0, std::memcmp(items + 6, unknown, 6)) << "a router's MAC is not the VTEP's";

  GNL2_VTEPXlate r{};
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
  for (const Case& c : cases) EXPECT_EQ(Learn(c.inner, c.vtep, c.outer), c.st) << c.what;

  GNL2_SkipLearnMacs routers{};
  routers.count = 1;
  std::memcpy(routers.macs[0], kVm2.data(), 6);
  instance_.skipLearn = &routers;
  EXPECT_EQ(Learn(kVm2, "10.0.0.11"), HXK_OK);
  EXPECT_EQ(net_.stats.routerMacSkip, 1u);
  instance_.skipLearn = nullptr;
  // The control plane without `create` only updates.
  EXPECT_EQ(GNL2_SwLearn(&net_, nullptr, kVm1.data(), kVtepMac.data(), Ip("10.0.0.11"), false, false, nullptr),
            HXK_OK);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
}

TEST_F(SwTableTest, TheMacLimitAndThePoolBoundTheTable) {
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(Learn(Nth(i), "10.0.0.11"), HXK_OK) << i;
  EXPECT_EQ(Learn(Nth(2048), "10.0.0.11"), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(net_.stats.learnFail, 1u);
  GNL2_SwSetMacTableLimit(&net_, 0xffff);
  EXPECT_EQ(Learn(Nth(2048), "10.0.0.11"), HXK_OK);
  for (uint32_t i = 2049; i < 8192; ++i) ASSERT_EQ(Learn(Nth(i), "10.0.0.11"), HXK_OK) << i;
  EXPECT_EQ(Learn(Nth(8192), "10.0.0.11"), HXK_LIMIT_EXCEEDED) << "64 pool units at most";
  GNL2_SwSetMacTableLimit(&net_, 100);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 8192u) << "entries above a lowered limit stay";
  GNL2_SwResetBridgeTable(&net_);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(Learn(Nth(i), "10.0.0.11"), HXK_OK) << "freed entries come back";
}

TEST_F(SwTableTest, AgingFreesIdleEntriesAndRequeriesUsedOnes) {
  gnl2CPCfgParams.bteAgeingUs = 3000000u;  // a sweep every tick
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  ASSERT_EQ(Learn(kVm2, "10.0.0.12"), HXK_OK);
  Age(2);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u);
  GNL2_VTEPXlate r{};
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK);  // used since
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u) << "idle entry gone on the third sweep";
  EXPECT_EQ(fake::queries, std::vector<std::string>{"00:50:56:00:00:02"}) << "the used one is asked for again";
  EXPECT_EQ(Xlate(kVm2, &r), HXK_NOT_FOUND) << "unresolved until the controller answers";
  ASSERT_EQ(GNL2_SwLearn(&net_, nullptr, kVm2.data(), kVtepMac.data(), Ip("10.0.0.12"), false, false, nullptr),
            HXK_OK);
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK) << "the answer resolves the queried entry";

  // With the query not sent, a used entry goes too.
  fake::queryResult = HXK_NOT_SUPPORTED;
  Age(3);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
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
  net_.sw->agingTick = 0;
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  Age(719);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
}

TEST_F(SwTableTest, UnknownDestinationsAreQueriedOnceAndFlooded) {
  GNL2_VTEPXlate r{};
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
    EXPECT_EQ(r.kind, 1u) << c.what;
    EXPECT_EQ(fake::queries.size(), c.queries) << c.what;
    EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), c.entries) << c.what;
    EXPECT_EQ(fake::invalidations.size(), c.invalidations) << c.what;
  }
  fake::queries.clear();
  EXPECT_EQ(Xlate(kVm1, &r), HXK_NOT_FOUND);
  EXPECT_TRUE(fake::queries.empty()) << "a pending query is not repeated";
  fake::port = nullptr;
  EXPECT_EQ(Xlate(kVm2, &r), HXK_NOT_FOUND);
  EXPECT_TRUE(fake::queries.empty()) << "no overlay port behind the frame, no query";
}

TEST_F(SwTableTest, DeleteUpdateCopyAndRestore) {
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  ASSERT_EQ(Learn(kVm2, "10.0.0.12"), HXK_OK);
  const Mac other = {0x02, 0, 0, 0, 0, 0x99};
  EXPECT_NE(GNL2_SwDelBTEEntry(&net_, kVm1.data(), kVtepMac.data(), Ip("10.0.0.12")), HXK_OK);
  EXPECT_NE(GNL2_SwDelBTEEntry(&net_, kVm1.data(), other.data(), Ip("10.0.0.11")), HXK_OK);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 2u) << "a request that differs leaves the entry";
  EXPECT_EQ(GNL2_SwDelBTEEntry(&net_, kVm1.data(), kVtepMac.data(), Ip("10.0.0.11")), HXK_OK);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  EXPECT_EQ(fake::invalidations, std::vector<uint32_t>{FC_INVAL_OVERLAY_LOOKUP});

  GNL2_SwUpdateVTEP(&net_, Ip("10.0.0.12"), Ip("10.0.0.14"), other.data(), false);
  GNL2_VTEPXlate r{};
  ASSERT_EQ(Xlate(kVm2, &r), HXK_OK);
  EXPECT_EQ(r.dstIP, Ip("10.0.0.14"));
  EXPECT_EQ(0, std::memcmp(r.outerDstMac, other.data(), 6));

  // Only resolved entries in use are carried across an upgrade.
  ASSERT_EQ(Learn(kVm1, "10.0.0.11"), HXK_OK);
  uint8_t records[16 * 4];
  ASSERT_EQ(GNL2_SwCopyBridgeEntries(&net_, records, 4), 1u);
  EXPECT_EQ(0, std::memcmp(records, kVm2.data(), 6));
  EXPECT_EQ(0, std::memcmp(records + 6, other.data(), 6));
  uint32_t ip = Ip("10.0.0.14");
  EXPECT_EQ(0, std::memcmp(records + 12, &ip, 4));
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
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 1u);
  Age(1);
  EXPECT_EQ(GNL2_SwGetBridgeEntryCount(&net_), 0u);
}

}  // namespace
