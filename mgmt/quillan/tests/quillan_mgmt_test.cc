// The fast-path library: its own checks, and commands on the module's
// device in a running hxkhost.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hxk/status.h"
#include "platform/hxktest/host_suite.h"
#include "quillanmgmt/quillan_mgmt.h"

namespace {

// HostConfig names the quillan module, whose device the second test talks to; the first test
// points the library away from it.
class QuillanMgmtTest : public hxk::test::HostSuite<QuillanMgmtTest> {
 public:
  static constexpr char kHostName[] = "quillan-mgmt";
  static std::string HostConfig() {
    return "modulePath: [" HXK_MODULE_DIR "]\n"
           "portsets:\n  - {name: vs0, gnsId: gns-0, alias: dvs-a}\n"
           "modules: [oznt-core, oznt-traceflow, oznt-fc, quillan]\n";
  }
};

// Refused before the device is opened: with no device at all the answer is
// still the check's, not ENOENT.
TEST_F(QuillanMgmtTest, ChecksComeBeforeTheDevice) {
  // Moves the library's root to a path that is not there, so a call that gets past its checks
  // fails at open. The last row shows this with ENOENT.
  setenv("HXK_ROOT", host_->file("nowhere").c_str(), 1);
  std::vector<uint8_t> buf(4096);
  // One byte under the 128 that the port statistics ask for.
  uint32_t len = uint32_t(buf.size()), shortLen = 127;
  // Serves two rows: as 64 lcores and as eight uplinks. Its entries are all valid zeros, so only
  // the counts can cause the refusal.
  const uint32_t tooMany[64] = {};
  const uint32_t lcore64[1] = {64};
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  uint32_t six[6];
  struct Row {
    const char* what;
    int got, want;
  } rows[] = {
      {"port 128", Quillan_Get_Port_Stats(0, 128, buf.data(), &len), EINVAL},
      {"buffer of 127", Quillan_Get_Port_Stats(0, 1, buf.data(), &shortLen), EINVAL},
      {"switch 16", Quillan_Get_Port_List(16, buf.data(), &len), EINVAL},
      {"VLAN 4095", Quillan_MAC_Entry_Ops(0, 1, mac, 4095, true), EINVAL},
      {"64 lcores", Quillan_Get_Flow_Stats(0, tooMany, 64, 0, buf.data(), &len), EINVAL},
      {"lcore 64", Quillan_Get_Flow_Stats(0, lcore64, 1, 0, buf.data(), &len), EINVAL},
      {"flow table start", Quillan_Dump_Flow_Table(0, 1, 0xffffffffu, buf.data(), &len, 0), EINVAL},
      {"queue 32", Quillan_Get_Uplink_Queue_Stats(0, 1, 32, false, buf.data(), &len), EINVAL},
      {"eight tx uplinks", Quillan_Set_Port_Tx_Uplink(0, 1, 0, 8, tooMany), EINVAL},
      {"no LB data output", Quillan_GetCurrentLBData(nullptr, 0, nullptr), -EINVAL},
      {"no LB weights", Quillan_GetLBWeights(nullptr), int(HXK_BAD_PARAM)},
      {"no burst name", Quillan_GetSwitchBurstSize(nullptr, six), -EINVAL},
      {"the device is missing", Quillan_Get_Flow_Timeout(six), ENOENT},
  };
  // The calls already ran while the table was being built; this loop only compares.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(QuillanMgmtTest, ATooSmallBufferLearnsTheLengthNeeded) {
  std::vector<uint8_t> buf(1);
  // The switch list sets no minimum length, so a one-byte buffer passes the library's check and
  // EFBIG comes from the command.
  uint32_t len = 1;
  ASSERT_EQ(Quillan_Get_Switch_List(buf.data(), &len), EFBIG);
  ASSERT_GE(len, 8u);
  // `len` now holds the length asked for and goes unchanged into the second call.
  buf.resize(len);
  EXPECT_EQ(Quillan_Get_Switch_List(buf.data(), &len), 0);

  uint32_t before = 0;
  ASSERT_EQ(Quillan_Get_Flow_Timeout(&before), 0);
  // Adding 7 guarantees a value different from the old one, even if the unsigned sum wraps.
  ASSERT_EQ(Quillan_Set_Flow_Timeout(before + 7), 0);
  uint32_t after = 0;
  ASSERT_EQ(Quillan_Get_Flow_Timeout(&after), 0);
  EXPECT_EQ(after, before + 7);
  // Puts the old timeout back, as the change was made on the running host.
  EXPECT_EQ(Quillan_Set_Flow_Timeout(before), 0);
}

}  // namespace
