// The switch security library against the module running in hxkhost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gns/gns_public.h"
#include "live_switch.h"
#include "switchmgmt/switchsec.h"

namespace switchmgmt::testing {
namespace {

class SwitchSecTest : public LiveSwitchTest {
 protected:
  static void SetUpTestSuite() {
    StartHost(kSwitchVs0, ", oznt-swsec");
    // The module filters a port once its switch security is on.
    ASSERT_EQ(MARROWHXK_PortDataSet("gns-0", "zv-1", "com.talvor.vswitch.port.swsec.enabled", "true", 5, 0x10), HXK_OK);
  }
  static std::vector<uint8_t> PortValue(const char* key) {
    void* v = nullptr;
    uint32_t len = 0;
    std::vector<uint8_t> out;
    if (MARROWHXK_PortDataGet("gns-0", "zv-1", key, &v, &len) == HXK_OK)
      out.assign(static_cast<uint8_t*>(v), static_cast<uint8_t*>(v) + len);
    MARROWHXK_DataFree(v);
    return out;
  }
};

// The key is laid out as the module reads it: a port named through its
// switch's alias is found, one of another switch is not.
TEST_F(SwitchSecTest, CommandsReachTheModule) {
  auto param = std::make_unique<SwSecParam>();
  EXPECT_EQ(SwSecExecuteCmd(GET_CONFIG, "dvs-a", "zv-1", param.get()), HXK_OK);
  EXPECT_EQ(param->config.status, 0);
  ASSERT_EQ(SwSecMgmtIntfInit(), HXK_OK);
  SwSecPortId key{};
  std::strcpy(key.marrowId, "gns-0");
  std::strcpy(key.zvPortId, "zv-1");
  EXPECT_EQ(SwSecGetConfig(&key, &param->config), HXK_OK);
  EXPECT_EQ(SwSecListVmi(&key, &param->vmiList), HXK_OK);
  EXPECT_EQ(SwSecDelExpiry(true), HXK_OK);
  EXPECT_EQ(SwSecMgmtIntfCleanup(), HXK_OK);

  // Past the commands: the handle opens and closes, nothing else.
  std::memset(param.get(), 0x5a, sizeof(SwSecStats));
  EXPECT_EQ(SwSecExecuteCmd(static_cast<SwSecCmd>(9), "dvs-a", "zv-1", param.get()), HXK_OK);
  EXPECT_EQ(param->stats.status, 0x5a5a5a5a);
  EXPECT_EQ(SwSecExecuteCmd(GET_CONFIG, "dvs-z", "zv-1", param.get()), HXK_NOT_FOUND);
  // The handle was closed each time: the next opens afresh.
  EXPECT_EQ(SwSecMgmtIntfInit(), HXK_OK);
  EXPECT_EQ(SwSecMgmtIntfCleanup(), HXK_OK);
}

// More ports than one request holds go in batches; none is written past.
TEST_F(SwitchSecTest, ExportStatsInBatchesOfSixteen) {
  std::vector<GNSPortStatistics> entries(17);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memset(&entries[i], 0, sizeof entries[i]);
    // Every other one names a port the module has; the rest are not found.
    std::strcpy(entries[i].zvpId, i % 2 ? "zv-1" : "zv-9");
    std::strcpy(entries[i].marrowId, "gns-0");
    entries[i].status = 0xffff;
  }
  const char* error = nullptr;
  ASSERT_EQ(GetSwSecExportStats(entries.data(), uint32_t(entries.size()), &error), HXK_OK) << (error ? error : "");
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].status, i % 2 ? 0u : uint32_t(HXK_NOT_FOUND)) << i;
}

TEST_F(SwitchSecTest, DiscoveryAndSpoofguardAreWrittenAsPortProperties) {
  ASSERT_EQ(SwSecConfigureDiscovery("dvs-a", "zv-1", true, false, true, true, 9), HXK_OK);
  EXPECT_EQ(PortValue("com.talvor.vswitch.port.swsec.discovery"), (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(SwSecConfigureDiscovery("dvs-a", "zv-1", false, false, false, false, 0), HXK_OK);
  EXPECT_TRUE(PortValue("com.talvor.vswitch.port.swsec.discovery").empty());

  auto param = std::make_unique<SwSecParam>();
  std::memset(param.get(), 0, sizeof *param);
  param->sgList.numEntries = 2;
  SwSecUserVmi& v4 = param->sgList.vmi[0];
  v4.vlanId = 10;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0x10, 0x01};
  std::memcpy(v4.macAddr, mac, 6);
  v4.ip.ipv4Addr = 0x0a000001;
  SwSecUserVmi& v6 = param->sgList.vmi[1];
  v6.v6 = 1;
  v6.ip.ipv6Addr[0] = 0xfe80;
  v6.prefixLen = 64;
  ASSERT_EQ(SwSecConfigurePortSpoofguard("dvs-a", "zv-1", param.get()), HXK_OK);
  const std::vector<uint8_t> got = PortValue("com.talvor.vswitch.port.swsec.security");
  ASSERT_EQ(got.size(), 96u);
  auto word = [&](size_t at) {
    uint32_t w;
    std::memcpy(&w, got.data() + at, 4);
    return w;
  };
  EXPECT_EQ(word(0), 0x40u);
  EXPECT_EQ(word(24), 2u);
  EXPECT_EQ(word(32), 0xdu);
  EXPECT_EQ(word(32 + 12), 0x0a000001u);
  EXPECT_EQ(word(32 + 28), 32u);
  EXPECT_EQ(std::memcmp(got.data() + 32 + 6, mac, 6), 0);
  EXPECT_EQ(word(64), 0xeu);
  EXPECT_EQ(word(64 + 28), 64u);

  param->sgList.numEntries = SWSEC_MAX_SPOOFGUARD_ENTRIES + 1;
  EXPECT_EQ(SwSecConfigurePortSpoofguard("dvs-a", "zv-1", param.get()), HXK_BAD_PARAM);
  EXPECT_EQ(SwSecConfigureDiscovery("dvs-z", "zv-1", true, true, false, false, 0), HXK_NOT_FOUND);
}

}  // namespace
}  // namespace switchmgmt::testing
