// The device operations against a live switch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "common/testing/temp_dir.h"
#include "live_switch.h"
#include "switchmgmt/vshxk.h"

namespace switchmgmt::testing {
namespace {

class VshxkTest : public LiveSwitchTest {
 protected:
  static void SetUpTestSuite() { StartHost(kSwitchVs0); }
};

TEST_F(VshxkTest, SwitchInformationAndListsComeFromTheModule) {
  VSInfo info;
  ASSERT_EQ(VSHXK_GetVSInfo("vs0", &info), HXK_OK);
  EXPECT_EQ(info.mtu, 9000u);
  EXPECT_STREQ(info.marrowName, "dvs-a");
  EXPECT_STREQ(info.gnsID, "gns-0");

  char id[64];
  ASSERT_EQ(VSHXK_MarrowAliasToSwitchId("dvs-a", id), HXK_OK);
  EXPECT_STREQ(id, "gns-0");

  for (VSListType type : {VSListType(VS_LIST_PS), VSListType(VS_LIST_MARROW_ALIAS)}) {
    SCOPED_TRACE(type);
    VSList* raw = nullptr;
    ASSERT_EQ(VSHXK_GetSwitches(type, &raw), HXK_OK);
    auto list = Own(raw);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(list->listType, int32_t(type));
    EXPECT_STREQ(list->switches, type == VS_LIST_PS ? "vs0" : "dvs-a");
  }

  VSUplinks* rawUplinks = nullptr;
  ASSERT_EQ(VSHXK_GetUplinks("vs0", &rawUplinks), HXK_OK);
  auto uplinks = Own(rawUplinks);
  ASSERT_EQ(uplinks->totalEntries, 1u);
  ASSERT_EQ(uplinks->numEntries, 1u);
  VSUplinkEntry up;
  std::memcpy(&up, uplinks->entries, sizeof up);
  EXPECT_STREQ(up.name, "uplink0");

  char zv[VS_ZVPORT_ID_MAX];
  ASSERT_EQ(VSHXK_GetUplinkZVPortID("uplink0", zv), HXK_OK);
  EXPECT_STREQ(zv, "zv-up");

  // An empty list comes back as its header alone.
  VSMcastFilters* rawFilters = nullptr;
  ASSERT_EQ(VSHXK_GetMcastFilters("vs0", up.portID, VS_MCAST_FILTER_MODE_IGMP, &rawFilters), HXK_OK);
  auto filters = Own(rawFilters);
  EXPECT_EQ(filters->totalEntries, 0u);
}

TEST_F(VshxkTest, RuntimeOptionsSetAreReadBack) {
  VSRuntimeOptions* raw = nullptr;
  const uint16_t ids[] = {VS_RT_OPT_MAX_RARPS_PER_INTERVAL};
  ASSERT_EQ(VSHXK_GetRuntimeOptions(ids, 1, &raw), HXK_OK);
  auto before = Own(raw);
  ASSERT_GE(before->totalLength, 4u + sizeof(VSRuntimeOptionHeader) + 4u);

  struct {
    uint32_t totalLength;
    VSRuntimeOptionHeader h;
    uint32_t value;
  } set{12, {VS_RT_OPT_MAX_RARPS_PER_INTERVAL, sizeof(VSRuntimeOptionHeader) + 4}, 7};
  static_assert(sizeof set == 12);
  ASSERT_EQ(VSHXK_SetRuntimeOptions(reinterpret_cast<VSRuntimeOptions*>(&set)), HXK_OK);
  raw = nullptr;
  ASSERT_EQ(VSHXK_GetRuntimeOptions(ids, 1, &raw), HXK_OK);
  auto after = Own(raw);
  uint32_t value;
  std::memcpy(&value, after->options + sizeof(VSRuntimeOptionHeader), sizeof value);
  EXPECT_EQ(value, 7u);
}

// What names the switch by its alias reaches the module under the portset
// or switch id the snapshot gives for it.
TEST_F(VshxkTest, OperationsByAliasResolveItFirst) {
  const VSMACEntry entry{{0x02, 0, 0, 0, 0x10, 0x99}, VS_MAC_ADDR_TYPE_USER, 0, 0, 0, 0};
  auto portHas = [&](bool want) {
    VSMACTable* raw = nullptr;
    ASSERT_EQ(VSHXK_GetPortMACTable("dvs-a", "zv-1", VS_MAC_ADDR_TYPE_ALL, &raw), HXK_OK);
    auto table = Own(raw);
    bool found = false;
    for (uint32_t i = 0; i < table->numEntries; ++i)
      found |= std::memcmp(table->entries + i * sizeof(VSMACEntry), entry.macAddress, 6) == 0;
    EXPECT_EQ(found, want);
  };
  ASSERT_EQ(VSHXK_SetPortMACTable("dvs-a", "zv-1", &entry), HXK_OK);
  portHas(true);
  EXPECT_EQ(VSHXK_SetPortMACTable("dvs-a", "zv-1", &entry), HXK_EXISTS);
  // The module removes entries only on a switch that learns.
  EXPECT_EQ(VSHXK_ClearPortMACTable("dvs-a", "zv-1", &entry), HXK_NOT_SUPPORTED);

  VSPMACLearningStats learned;
  EXPECT_EQ(VSHXK_GetPortMACLearningStats("zv-1", "dvs-a", &learned), HXK_OK);
  VSMACTable* team = nullptr;
  EXPECT_EQ(VSHXK_GetTeamMACTable("dvs-a", VS_MAC_ADDR_TYPE_ALL, &team), HXK_OK);
  VSHXK_FreeMemory(team);
  // The switch's own session and teaming policies, whole, and a session's
  // statistics by the id listed.
  VSZVMirrorSessionIDs* rawIds = nullptr;
  ASSERT_EQ(VSHXK_GetZVMirrorSessionIDs("dvs-a", &rawIds), HXK_OK);
  auto ids = Own(rawIds);
  ASSERT_EQ(ids->numEntries, ids->totalEntries);
  VSZVMirrorSessionStats stats;
  if (ids->numEntries > 0) {
    EXPECT_EQ(VSHXK_GetZVMirrorSessionStats("dvs-a", reinterpret_cast<const char*>(ids->entries), &stats), HXK_OK);
  }
  char sid[VS_ZVMIRROR_SESSION_ID_LEN] = "no-such-session";
  EXPECT_EQ(VSHXK_GetZVMirrorSessionStats("dvs-a", sid, &stats), HXK_NOT_FOUND);
  VSPromiscSessionActiveDsts* dsts = nullptr;
  ASSERT_EQ(VSHXK_GetPromiscSessionActiveDsts("dvs-a", &dsts), HXK_OK);
  EXPECT_EQ(Own(dsts)->totalEntries, 0u);
  LSTeamTable* rawLs = nullptr;
  ASSERT_EQ(VSHXK_GetLSTeamingPolicyTable("dvs-a", &rawLs), HXK_OK);
  auto ls = Own(rawLs);
  for (uint32_t i = 0; i < ls->numLSTeam; ++i) EXPECT_NE(ls->lsTeamPolicy[i].name[0], 0) << i;

  // An alias the snapshot lacks stops before the device; nothing is handed out.
  VSMACTable* none = reinterpret_cast<VSMACTable*>(&team);
  EXPECT_EQ(VSHXK_GetPortMACTable("dvs-z", "zv-1", VS_MAC_ADDR_TYPE_ALL, &none), HXK_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(VSHXK_SetPortMACTable("dvs-z", "zv-1", &entry), HXK_NOT_FOUND);
  EXPECT_EQ(VSHXK_GetLSTeamingPolicyTable("dvs-z", &rawLs), HXK_NOT_FOUND);
  EXPECT_EQ(rawLs, nullptr);
  EXPECT_EQ(VSHXK_SetPortMACTable("dvs-a", "zv-1", nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(VSHXK_GetPortMACTable("dvs-a", "zv-9", VS_MAC_ADDR_TYPE_ALL, &none), HXK_NOT_FOUND);
}

// Refusals: the library's own argument checks, the module's statuses mapped
// back from the device's errno, and the order of the two.
TEST_F(VshxkTest, RefusalsCarryTheirStatus) {
  VSInfo info;
  uint32_t word;
  uint8_t group[16] = {};
  VSMcastFilters* filters = reinterpret_cast<VSMcastFilters*>(&word);
  VSMcastFilterStats* stats = reinterpret_cast<VSMcastFilterStats*>(&word);
  VSIOCtlData none{};
  struct Case {
    const char* what;
    HXK_ReturnStatus got;
    HXK_ReturnStatus want;
  } cases[] = {
      {"unknown portset", VSHXK_GetVSInfo("nope", &info), HXK_NOT_FOUND},
      {"no output", VSHXK_GetVSInfo("vs0", nullptr), HXK_BAD_PARAM},
      {"no portset", VSHXK_GetUplinks(nullptr, nullptr), HXK_BAD_PARAM},
      // The module refuses the mode at the count already; its HXK_BAD_PARAM
      // has no errno of its own and comes back as a failure.
      {"filters in snooping mode", VSHXK_GetMcastFilters("vs0", 1, VS_MCAST_FILTER_MODE_SNOOPING, &filters),
       HXK_FAILURE},
      {"sources in legacy mode", VSHXK_GetMcastFilterStats("vs0", 1, VS_MCAST_FILTER_MODE_LEGACY, group, &stats),
       HXK_BAD_PARAM},
      {"unknown uplink", VSHXK_GetUplinkLinkState("vs0", "uplink9", &word), HXK_NOT_FOUND},
      {"command the switch lacks", HXKIoctl(VS_DEVICE_PATH, 0x1fff, &none), HXK_NOT_SUPPORTED},
      // The platform's test device refuses unknown numbers as an ioctl error.
      {"unknown command", HXKIoctl("/dev/hxktest", 0x7fff, &none), HXK_INVALID_IOCTL},
      {"command answering not found", HXKIoctl("/dev/hxktest", 4, &none), HXK_NOT_FOUND},
      {"missing device", HXKIoctl("/dev/no-such-device", VS_IOCMD_GET_VSWITCH_INFO, &none), HXK_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Failed list reads leave nothing behind for the caller to free.
  EXPECT_EQ(filters, nullptr);
  EXPECT_EQ(stats, nullptr);
}

// The live-upgrade records reach the rtm device at the length their counts
// give: a count the module cannot hold is refused by the module, not cut.
TEST_F(VshxkTest, LiveUpgradeRecordsReachTheRtmDevice) {
  RTMIOCtlQuery block{};
  EXPECT_EQ(VSHXK_RTMOp(&block, RTM_IOCCMD_BLOCKPORTS), HXK_OK);
  RTMIOCtlQuery tooMany{};
  tooMany.numPortsets = 100000;
  EXPECT_EQ(VSHXK_RTMOp(&tooMany, RTM_IOCCMD_BLOCKPORTS), HXK_FAILURE);
  EXPECT_EQ(VSHXK_RTMPortOp(0, 0, 0), HXK_OK);
  // Dual-load registration needs the module loaded with the build it comes
  // from.
  EXPECT_EQ(VSHXK_RTMOp(&block, RTM_IOCCMD_REG_SAVE_DUALLOAD), HXK_FAILURE);
}

TEST_F(VshxkTest, WithoutTheDeviceNothingIsHandedOut) {
  ozn::testing::TempDir empty("switchmgmt-none");
  setenv("HXK_ROOT", empty.path().c_str(), 1);
  VSList* list = reinterpret_cast<VSList*>(&list);
  EXPECT_EQ(VSHXK_GetSwitches(VS_LIST_PS, &list), HXK_FAILURE);
  EXPECT_EQ(list, nullptr);
  VSUplinks* uplinks = nullptr;
  EXPECT_EQ(VSHXK_GetUplinks("vs0", &uplinks), HXK_NOT_FOUND);
  EXPECT_EQ(uplinks, nullptr);
  VSLAGTable* lags = nullptr;
  EXPECT_EQ(VSHXK_GetLAGTable("vs0", &lags), HXK_NOT_FOUND);
  EXPECT_EQ(lags, nullptr);
}

}  // namespace
}  // namespace switchmgmt::testing
