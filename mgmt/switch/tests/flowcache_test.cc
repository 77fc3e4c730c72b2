// The flow cache library against the module running in hxkhost.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "common/testing/temp_dir.h"
#include "gns/gns_public.h"
#include "live_switch.h"
#include "switchmgmt/flowcache.h"

namespace switchmgmt::testing {
namespace {

class FlowCacheTest : public LiveSwitchTest {
 protected:
  static void SetUpTestSuite() { StartHost(kSwitchVs0); }
};

TEST_F(FlowCacheTest, TheDevicesReadsAndCommands) {
  FC_CacheStats* stats = FC_GetFlowCacheStats();
  EXPECT_NE(stats, nullptr);
  free(stats);
  FC_HashStatsIOC* hash = FC_GetFlowCacheHashStats();
  ASSERT_NE(hash, nullptr);
  EXPECT_LE(hash->entries, 1024);
  free(hash);
  FC_IOCInvalEntries* inval = FC_GetInvalTableEntries();
  ASSERT_NE(inval, nullptr);
  free(inval);
  FC_IOCFlows* flows = FC_GetFlows(0, 0, 0, 0, "02:00:00:00:10:01", 0, 0, 0, 0, "not a mac", 0);
  ASSERT_NE(flows, nullptr);
  EXPECT_LE(flows->numEntries, uint32_t(FC_MAX_CACHE_FLOWS_IOC));
  free(flows);
  FC_RemoveFlows(0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0);
  FC_InvalidateFCFlowEntry(1, FC_INVAL_HASH_KEY_TYPE_PORTID);
  EXPECT_EQ(FC_InvalidateFlowsIoctl(), HXK_OK);

  const uint32_t before = FC_IOCGetConfigOption(FC_IOC_EXPR_TIME);
  FC_IOCSetConfigOption(FC_IOC_EXPR_TIME, before + 5);
  EXPECT_EQ(FC_IOCGetConfigOption(FC_IOC_EXPR_TIME), before + 5);
  FC_IOCSetConfigOption(FC_IOC_EXPR_TIME, before);
}

// The portset's switch and the port's direction are written to the store,
// taken by the module and answered by its device.
TEST_F(FlowCacheTest, PortAndPortsetProperties) {
  const char* kEnabled = "com.talvor.net.portset.fc.enabled";
  const char* kMcast = "com.talvor.net.portset.fc.mcast.enabled";
  EXPECT_STREQ(FC_GetPortsetStatus("dvs-a"), "Flowcache Disabled on MARROW");
  FC_SetHostProp("dvs-a", kEnabled, 1);
  EXPECT_STREQ(FC_GetPortsetStatus("dvs-a"), "FlowCache Enabled on MARROW");
  FC_SetPortProp("dvs-a", "zv-1", FC_PORT_DISABLE);
  EXPECT_STREQ(FC_GetFlowCacheEnabled("dvs-a", "zv-1"), "FlowCache disabled");
  FC_SetPortProp("dvs-a", "zv-1", FC_PORT_ENABLE_DIR_INGRESS);
  EXPECT_STREQ(FC_GetFlowCacheEnabled("dvs-a", "zv-1"), "FlowCache Enabled Ingress");
  FC_SetPortProp("dvs-a", "zv-1", FC_PORT_ENABLE_DIR_ALL);
  EXPECT_STREQ(FC_GetFlowCacheEnabled("dvs-a", "zv-1"), "FlowCache Enabled");
  void* value = nullptr;
  ASSERT_EQ(FC_MARROWHXKPortDataGet("dvs-a", "zv-1", &value), HXK_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(value), uint32_t(FC_PORT_ENABLE_DIR_ALL));
  MARROWHXK_DataFree(value);
  const uint32_t off = FC_PORT_DISABLE;
  EXPECT_EQ(FC_MARROWHXKPortDataSet("dvs-a", "zv-1", &off), HXK_OK);
  EXPECT_EQ(FC_MARROWHXKPortDataSet("dvs-a", "zv-1", &off), HXK_NOT_FOUND) << "nothing left to clear";

  FC_SetHostProp("dvs-a", kMcast, 1);
  EXPECT_STREQ(FC_GetPortsetMcastStatus("dvs-a"), "Multicast FlowCache Enabled on MARROW");
  FC_SetHostProp("dvs-a", kMcast, 0);
  EXPECT_STREQ(FC_GetPortsetMcastStatus("dvs-a"), "Multicast Flowcache Disabled on MARROW");
  EXPECT_EQ(FC_MARROWHXKHostDataSet("dvs-a", kMcast, 0), HXK_OK) << "absent counts as cleared";
  FC_SetHostProp("dvs-a", kEnabled, 0);

  struct Row {
    const char* got;
    const char* want;
  } rows[] = {{FC_GetFlowCacheEnabled(nullptr, "zv-1"), "Invalid marrow name"},
              {FC_GetFlowCacheEnabled("dvs-a", nullptr), "Invalid port"},
              {FC_GetFlowCacheEnabled("dvs-z", "zv-1"), "Switch not found"},
              {FC_GetFlowCacheEnabled("dvs-a", "zv-9"), "Failed"},
              {FC_GetPortsetStatus("dvs-z"), "Invalid marrow"},
              {FC_GetPortsetMcastStatus(nullptr), "Invalid marrow"}};
  for (const Row& r : rows) EXPECT_STREQ(r.got, r.want);
}

TEST_F(FlowCacheTest, WithoutTheDeviceNothingIsHandedOut) {
  ozn::testing::TempDir empty("flowcache-none");
  setenv("HXK_ROOT", empty.path().c_str(), 1);
  EXPECT_EQ(FC_GetFlowCacheStats(), nullptr);
  EXPECT_EQ(FC_GetFlowCacheHashStats(), nullptr);
  EXPECT_EQ(FC_GetInvalTableEntries(), nullptr);
  EXPECT_EQ(FC_GetFlows(0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(FC_IOCGetConfigOption(FC_IOC_EXPR_TIME), 0u);
  EXPECT_EQ(FC_InvalidateFlowsIoctl(), HXK_NOT_FOUND);
}

}  // namespace
}  // namespace switchmgmt::testing
