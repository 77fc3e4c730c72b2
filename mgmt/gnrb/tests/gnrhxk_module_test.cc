// The library against the router module in a running hxkhost: this process
// is the tool, the host program the kernel. Every call opens the module's
// device, issues its command and closes it again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gnrbmgmt/gnrhxk.h"
#include "hxk/status.h"
#include "mgmt/gnrb/tests/router_host_suite.h"

namespace gnrbtest {
namespace {

class GnrhxkModuleTest : public RouterHostSuite<GnrhxkModuleTest> {
 public:
  static constexpr char kHostName[] = "gnrhxk-module";
};

// What this process' errno is for a status of the module.
int ErrnoOf(HXK_ReturnStatus st) { return hxk_StatusToErrno(st); }

TEST_F(GnrhxkModuleTest, InstancesAreCreatedListedTunedAndDeleted) {
  GnrhxkList* list = nullptr;
  ASSERT_EQ(GNRHXK_GetInstances(&list), 0) << errno;
  ASSERT_EQ(+list->count, 1);
  const auto* listed = static_cast<const GnrhxkInstance*>(list->entries);
  EXPECT_STREQ(listed[0].name, "blue");
  EXPECT_EQ(+listed[0].routerId, 7u);
  GNRHXK_ReleaseInstances(list);

  // dpLogLevel is the eleventh byte of the configuration block at 95.
  ASSERT_EQ(GNRHXK_SetGnrInstanceTunables("blue", "dpLogLevel", 3), 0) << errno;
  GnrhxkInstance* inst = nullptr;
  ASSERT_EQ(GNRHXK_GetInstance("blue", &inst), 0) << errno;
  EXPECT_EQ(+inst->attrs95[10], 3);
  EXPECT_EQ(+inst->mode, 2u);
  GNRHXK_ReleaseInstance(inst);

  EXPECT_EQ(GNRHXK_SetGnrInstanceTunables("blue", "noSuchTunable", 1), -1);
  inst = reinterpret_cast<GnrhxkInstance*>(1);
  EXPECT_EQ(GNRHXK_GetInstance("green", &inst), -1);
  EXPECT_EQ(errno, ErrnoOf(HXK_NOT_FOUND));
  EXPECT_EQ(inst, nullptr);
}

TEST_F(GnrhxkModuleTest, StatisticsAndSyncStateOfAnInstance) {
  GnrhxkStats* stats = nullptr;
  ASSERT_EQ(GNRHXK_GetGnrInstanceCPStats("blue", &stats), 0) << errno;
  EXPECT_EQ(+stats->kind, 0u);
  GNRHXK_ReleaseStats(stats);
  EXPECT_EQ(GNRHXK_ResetGnrInstanceCPStats("blue"), 0);
  GnrhxkCPSyncState* sync = nullptr;
  ASSERT_EQ(GNRHXK_GetGnrInstanceCPSyncState("blue", &sync), 0) << errno;
  free(sync);
  EXPECT_EQ(GNRHXK_GetGnrInstanceCPStats("green", &stats), -1);
  EXPECT_EQ(stats, nullptr);
}

TEST_F(GnrhxkModuleTest, LevelsRoundTrip) {
  uint32_t before = 0, after = 0;
  ASSERT_EQ(GNRHXK_GetLogLevel(&before), 0) << errno;
  ASSERT_EQ(GNRHXK_SetLogLevel(before + 1), 0) << errno;
  ASSERT_EQ(GNRHXK_GetLogLevel(&after), 0);
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(GNRHXK_SetLogLevel(before), 0);
  ASSERT_EQ(GNRHXK_SetExtendedLogLevel(1), 0);
  ASSERT_EQ(GNRHXK_GetExtendedLogLevel(&after), 0);
  EXPECT_EQ(after, 1u);
  EXPECT_EQ(GNRHXK_SetExtendedLogLevel(0), 0);
  EXPECT_EQ(GNRHXK_GetStatsLevel(&after), 0);
}

// A blackhole route through the device of the other process, its list and
// its resolution; a rejected route explains itself in the failure buffer.
TEST_F(GnrhxkModuleTest, RoutesAreSetListedResolvedAndExplained) {
  char failure[GNRHXK_FAILURE_TEXT_LEN];
  const uint32_t dest = inet_addr("50.0.0.0"), mask = inet_addr("255.0.0.0");
  ASSERT_EQ(GNRHXK_SetRoute(dest, mask, 0, "Null", "blue", 0, failure), 0) << failure;
  GnrhxkList* routes = nullptr;
  ASSERT_EQ(GNRHXK_GetRoutes("blue", &routes), 0) << errno;
  ASSERT_EQ(+routes->count, 1);
  const auto* r = static_cast<const GnrhxkRoute*>(routes->entries);
  EXPECT_EQ(+r->dest, dest);
  EXPECT_EQ(+r->numNextHops, 1);
  EXPECT_STREQ(r->nextHop[0].lif, "Null");
  GNRHXK_ReleaseRoutes(routes);
  GnrhxkRoute* resolved = nullptr;
  ASSERT_EQ(GNRHXK_GetResolveRoute("blue", inet_addr("50.1.2.3"), inet_addr("255.255.255.255"), 0, &resolved), 0);
  EXPECT_EQ(+resolved->dest, dest);
  GNRHXK_ReleaseRoute(resolved);
  EXPECT_EQ(GNRHXK_DelRoute(dest, mask, 0, "Null", "blue", failure), 0) << failure;

  EXPECT_EQ(GNRHXK_SetRoute(dest, mask, 0, "Null", "green", 0, failure), -1);
  EXPECT_NE(errno, 0);
  EXPECT_GT(strlen(failure), 0u);
  EXPECT_LT(strlen(failure), GNRHXK_FAILURE_TEXT_LEN);

  void* v6 = nullptr;
  uint32_t count = 9;
  ASSERT_EQ(GNRHXK_GetRoutesv6("blue", &v6, &count), 0) << errno;
  EXPECT_EQ(count, 0u);
  free(v6);
}

TEST_F(GnrhxkModuleTest, PolicyTablesAreAddedCountedAndRemoved) {
  char failure[GNRHXK_FAILURE_TEXT_LEN];
  ASSERT_EQ(GNRHXK_SetPolicyTable(12, "pt-12", failure), 0) << failure;
  EXPECT_EQ(GNRHXK_SetPolicyTable(12, "pt-12", failure), -1);
  EXPECT_EQ(errno, ErrnoOf(HXK_EXISTS));
  EXPECT_STREQ(failure, "Policy table exist");
  GnrhxkList* tables = nullptr;
  ASSERT_EQ(GNRHXK_GetPolicyTable(&tables), 0) << errno;
  ASSERT_GE(+tables->count, 1);
  const auto* t = static_cast<const GnrhxkPolicyTable*>(tables->entries);
  bool seen = false;
  for (int32_t i = 0; i < tables->count; ++i) seen |= t[i].id == 12 && std::string(t[i].name) == "pt-12";
  EXPECT_TRUE(seen);
  GNRHXK_ReleaseAllPolicyTable(tables);
  uint32_t count = 9;
  ASSERT_EQ(GNRHXK_GetPolicyCount(12, &count), 0) << errno;
  EXPECT_EQ(count, 0u);
  GnrhxkList* policies = nullptr;
  ASSERT_EQ(GNRHXK_GetPolicy(12, &policies), 0) << errno;
  EXPECT_EQ(+policies->count, 0);
  GNRHXK_ReleaseAllPolicy(policies);
  EXPECT_EQ(GNRHXK_DelPolicyTable(12, failure), 0) << failure;
  EXPECT_EQ(GNRHXK_DelPolicyTable(12, failure), -1);
  EXPECT_STREQ(failure, "Policy table not exist");
}

// The module's PMAC list is its text, in the caller's buffer as it comes.
TEST_F(GnrhxkModuleTest, PmacsAreAddedListedAndRemoved) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x09};
  std::vector<char> text(GNRHXK_PMAC_LIST_LEN);
  ASSERT_EQ(GNRHXK_AddPmac(0x1234, mac), 0) << errno;
  ASSERT_EQ(GNRHXK_GetPmac(text.data()), 0) << errno;
  EXPECT_NE(std::string(text.data()).find("02:00:00:00:00:09"), std::string::npos) << text.data();
  ASSERT_EQ(GNRHXK_DelPmac(mac), 0) << errno;
  ASSERT_EQ(GNRHXK_GetPmac(text.data()), 0);
  EXPECT_EQ(std::string(text.data()).find("02:00:00:00:00:09"), std::string::npos) << text.data();
  std::vector<uint8_t> connections(GNRHXK_CONNECTIONS_LEN, 0xee);
  ASSERT_EQ(GNRHXK_GetConnections(connections.data()), 0) << errno;
  EXPECT_EQ(connections[0], 0) << "no connection plumbed";
}

// The module's status passes through untranslated, for areas it has not
// built too.
TEST_F(GnrhxkModuleTest, TheModulesStatusIsTheErrno) {
  ASSERT_EQ(GNRHXK_BridgeClusterSet("cl-1", 1), 0) << errno;
  errno = 0;
  EXPECT_EQ(GNRHXK_BridgeClusterSet("cl-1", 1), -1);
  EXPECT_EQ(errno, ErrnoOf(HXK_EADDRINUSE));
  EXPECT_EQ(GNRHXK_BridgeClusterSet("cl-1", 0), 0) << errno;
  std::vector<uint8_t> locale(GNRHXK_LOCALE_ID_LEN);
  errno = 0;
  EXPECT_EQ(GNRHXK_GetLocaleId(locale.data()), -1);
  EXPECT_EQ(errno, ErrnoOf(HXK_NOT_SUPPORTED));
  GnrIoctlData unknown{};
  EXPECT_EQ(GNRHXKIoctl(145, &unknown), -1);
  EXPECT_EQ(errno, ErrnoOf(HXK_INVALID_IOCTL));
}

// The endpoint reports reach the module at their record sizes: an unknown
// bridge LIF is not found, and with no bridge there are no endpoints.
TEST_F(GnrhxkModuleTest, EndpointReportsReachTheModule) {
  std::vector<uint8_t> status(GNRHXK_BE_STATUS_LEN);
  errno = 0;
  EXPECT_EQ(GNRHXK_GetBeStatus("no-such-lif", status.data()), -1);
  EXPECT_EQ(errno, ErrnoOf(HXK_NOT_FOUND));
  GnrhxkList* endpoints = nullptr;
  ASSERT_EQ(GNRHXK_GetBridgeEndpoints("", &endpoints), 0) << errno;
  EXPECT_EQ(+endpoints->count, 0);
  GNRHXK_ReleaseBridgeEndpoints(endpoints);
}

// No state between calls: threads list and read while others add and
// remove instances.
TEST_F(GnrhxkModuleTest, CallsFromManyThreadsShareNothing) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string name = "t" + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        GnrhxkList* list = nullptr;
        GnrhxkInstance* inst = nullptr;
        if (GNRHXK_SetGnrInstance(name.c_str(), 100 + t, nullptr, 2) != 0) ++failures;
        if (GNRHXK_GetInstance(name.c_str(), &inst) != 0 || inst->routerId != uint32_t(100 + t)) ++failures;
        if (GNRHXK_GetInstances(&list) != 0 || list->count < 2) ++failures;
        if (GNRHXK_DelGnrInstance(name.c_str()) != 0) ++failures;
        GNRHXK_ReleaseInstance(inst);
        GNRHXK_ReleaseInstances(list);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace gnrbtest
