// Interface settings set through the conversion layer and read back, both
// through the commands and in the engine's interface record.
#include <gtest/gtest.h>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_settings.h"

namespace lumo::testing {
namespace {

// Sends settings commands, then looks for the result in the interface record from kif() or, where
// there is a read command, in the body that comes back. Byte and Debug pack the two small bodies
// used most. A body serves both ways, so what was in it before a read shows which bytes the
// command writes. Several refusals are followed by checks that the earlier setting still stands.
class SettingsTest : public ConversionFixture {
 protected:
  // The value is in the first of four bytes. For a read command, v is what the caller had in that
  // byte and out receives what the command made of it.
  Reply Byte(uint32_t cmd, uint8_t v, uint8_t* out = nullptr) {
    std::vector<uint8_t> b(4);
    b[0] = v;
    Reply r = Cmd(cmd, b);
    if (out) *out = b[0];
    return r;
  }
  Reply Debug(uint32_t cmd, uint32_t component, uint8_t level) {
    // The component is split into its low 16 bits and bits 16 to 23: 0x10004 becomes 4 and 1,
    // which must not pass for component 4.
    LumoDebugBody b{uint16_t(component), uint8_t(component >> 16), level};
    return Cmd(cmd, b);
  }
};

TEST_F(SettingsTest, SingleFlagsSetAndReadBack) {
  struct Case {
    uint32_t set_cmd;
    uint32_t bits;
    uint32_t get_cmd;  // 0: no read command of its own
  } cases[] = {
      {58, PF_KIF_FLAG_TCP_STRICT, 59},
      {44, PF_KIF_FLAG_GLOBAL_TABLES | PF_KIF_FLAG_EXPORT_SELECTIVE, 45},
      {86, PF_KIF_FLAG_DPI_COPY_ENABLE, 0},
      {49, PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_cmd);
    uint32_t before = kif()->flags;
    // 0xff turns the setting on and 0xfe turns it off, which shows that only bit 0 is looked at.
    ASSERT_EQ(Byte(c.set_cmd, 0xff).rc, HXK_OK);
    EXPECT_EQ(kif()->flags, before | c.bits);
    uint8_t got = 0;
    if (c.get_cmd) {
      // Only bit 0 answers; the other bits of the byte are the caller's.
      ASSERT_EQ(Byte(c.get_cmd, 0xf0, &got).rc, HXK_OK);
      // Command 59 replaces the whole byte, giving 0x01 from 0xf0, while 45 changes bit 0 alone
      // and gives 0xf1.
      EXPECT_EQ(got, c.get_cmd == 59 ? 0x01 : 0xf1);
    }
    ASSERT_EQ(Byte(c.set_cmd, 0xfe).rc, HXK_OK);
    EXPECT_EQ(kif()->flags, before);
    if (c.get_cmd) {
      ASSERT_EQ(Byte(c.get_cmd, 0xff, &got).rc, HXK_OK);
      EXPECT_EQ(got & 1, 0);
    }
  }
}

TEST_F(SettingsTest, IdsModeAndFailPolicy) {
  uint8_t got = 0;
  ASSERT_EQ(Byte(93, 1).rc, HXK_OK);
  EXPECT_EQ(kif()->ids_mode & 1, 1);
  ASSERT_EQ(Byte(94, 0x80, &got).rc, HXK_OK);
  EXPECT_EQ(got, 0x81);

  Reply r = Byte(31, 2);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdKernelUnsupported);
  ASSERT_EQ(Byte(31, 0).rc, HXK_OK);
  // Value 0 is the one that sets the pass flag, and command 35 answers 0 for it, writing over the
  // whole byte.
  EXPECT_TRUE(kif()->flags & PF_KIF_FLAG_L7_FAIL_ACTION_PASS);
  ASSERT_EQ(Byte(35, 0xff, &got).rc, HXK_OK);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(Byte(31, 1).rc, HXK_OK);
  ASSERT_EQ(Byte(35, 0xff, &got).rc, HXK_OK);
  EXPECT_EQ(got, 1);
}

TEST_F(SettingsTest, FlagListAndChangeByName) {
  LumoKifFlagsBody list;
  memset(&list, 0xee, sizeof list);
  kif()->flags = PF_KIF_FLAG_TCP_STRICT | PF_KIF_FLAG_L2_RULES_PRESENT;
  ASSERT_EQ(Cmd(39, list).rc, HXK_OK);
  EXPECT_EQ(list.flags, kif()->flags);
  for (uint32_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    // Seventeen flags have names. The entries after them must come back empty; the 0xee fill would
    // show if they were skipped.
    if (i < 17) {
      EXPECT_STREQ(list.names[i], pf_kif_flag_names[i]);
      EXPECT_EQ(list.on[i], (kif()->flags >> i) & 1);
    } else {
      EXPECT_EQ(list.names[i][0], 0);
      EXPECT_EQ(list.on[i], 0);
    }
  }

  // Each row starts from the flags the one before left: the first gives 0x141, clearing the strict
  // flag takes away bit 0 for 0x140, and both refusals leave that as it is.
  struct Case {
    const char* name;
    uint8_t on;
    uint32_t rc, status;
    uint32_t flags_after;
  } cases[] = {
      {"PF_KIF_FLAG_ADDRSET_STATS_ENABLE", 1, HXK_OK, kCmdOk, 0x141},
      {"PF_KIF_FLAG_TCP_STRICT", 0, HXK_OK, kCmdOk, 0x140},
      {"PF_KIF_FLAG_NO_SUCH_FLAG", 1, HXK_FAILURE, kCmdInvalidArgument, 0x140},
      // Selective export without shared sets: the engine refuses it.
      {"PF_KIF_FLAG_EXPORT_SELECTIVE", 1, HXK_FAILURE, kCmdInvalidArgument, 0x140},
  };
  for (const Case& c : cases) {
    LumoKifFlagsBody b{};
    strcpy(b.names[0], c.name);
    b.on[0] = c.on;
    Reply r = Cmd(40, b);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(kif()->flags, c.flags_after) << c.name;
  }
}

TEST_F(SettingsTest, TimeoutsSelectedByIndex) {
  LumoTimeoutBody set{};
  set.selected[15] = 1;  // the purge interval: 0 would divide by zero
  set.value[15] = 0;
  set.selected[3] = 1;
  set.value[3] = 77;
  ASSERT_EQ(Cmd(41, set).rc, HXK_OK);
  EXPECT_EQ(kif()->default_rule.timeout[15], 1u);
  EXPECT_EQ(kif()->default_rule.timeout[3], 77u);

  uint32_t before = kif()->default_rule.timeout[2];
  LumoTimeoutBody bad{};
  bad.selected[1] = 1;
  bad.value[1] = 55;
  bad.selected[2] = 1;
  // Negative when taken as signed, and refused. It sits between two good values, so the checks
  // below can tell which entries were applied before the failure.
  bad.value[2] = uint32_t(-5);
  bad.selected[4] = 1;
  bad.value[4] = 66;
  Reply r = Cmd(41, bad);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdBadState);
  // What came before the failure stays changed, nothing after it.
  EXPECT_EQ(kif()->default_rule.timeout[1], 55u);
  EXPECT_EQ(kif()->default_rule.timeout[2], before);
  EXPECT_NE(kif()->default_rule.timeout[4], 66u);

  LumoTimeoutBody get{};
  get.selected[3] = get.selected[15] = 1;
  get.value[0] = 1234;
  ASSERT_EQ(Cmd(42, get).rc, HXK_OK);
  EXPECT_EQ(get.value[3], 77u);
  EXPECT_EQ(get.value[15], 1u);
  EXPECT_EQ(get.value[0], 1234u);  // not selected, not touched
}

TEST_F(SettingsTest, FloodLimitsAndExportVersion) {
  int32_t cfg[9] = {100, 200, 0, 400, 0, 0, 0, 0, 0};
  ASSERT_EQ(Cmd(79, cfg).rc, HXK_OK);
  EXPECT_EQ(kif()->flood_limit[PF_FLOOD_UDP], 100u);
  EXPECT_EQ(kif()->flood_limit[PF_FLOOD_ICMP], 200u);
  EXPECT_EQ(kif()->flood_limit[PF_FLOOD_OTHER], 400u);
  // A limit of -1 means keep the present one, so the 100 set above is still there.
  int32_t keep[9] = {-1, -1, -1, -1, 0, 0, 0, 0, 0};
  ASSERT_EQ(Cmd(79, keep).rc, HXK_OK);
  EXPECT_EQ(kif()->flood_limit[PF_FLOOD_UDP], 100u);

  uint32_t v = 1000;
  ASSERT_EQ(Cmd(54, v).rc, HXK_OK);
  v = 7;
  Reply r = Cmd(54, v);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdBadState);
  // Cleared first, so the 1000 can only come from the read; the refused 7 did not replace it.
  v = 0;
  ASSERT_EQ(Cmd(55, v).rc, HXK_OK);
  EXPECT_EQ(v, 1000u);
}

// Components run from 0 to 21, so 22 is the first one refused. Level 0x36 is cut to its low four
// bits, 6, and command 32's level 3 ends up in debug as 3 + 4 = 7.
TEST_F(SettingsTest, DebugLevels) {
  struct Case {
    uint32_t cmd, component;
    uint8_t level;
    uint32_t rc, status;
  } cases[] = {
      {33, 22, 3, HXK_FAILURE, kCmdKernelUnsupported},
      {33, 0x10004, 3, HXK_FAILURE, kCmdKernelUnsupported},  // bits 16-23 count
      {33, 4, 0x36, HXK_OK, kCmdOk},                         // level in the low four bits
      {32, 2, 3, HXK_FAILURE, kCmdKernelUnsupported},
      {32, 1, 9, HXK_FAILURE, kCmdInvalidArgument},          // the engine takes 0 to 5
      {32, 1, 3, HXK_OK, kCmdOk},
  };
  for (const Case& c : cases) {
    Reply r = Debug(c.cmd, c.component, c.level);
    EXPECT_EQ(r.rc, c.rc) << c.cmd << "/" << c.component;
    EXPECT_EQ(r.status, c.status) << c.cmd << "/" << c.component;
  }
  EXPECT_EQ(kif()->debug_levels[4], 6);
  EXPECT_EQ(kif()->debug, 3u + 4u);

  // Component 255 stands for all of them: the 22 levels read back below are all 7.
  ASSERT_EQ(Debug(33, 255, 7).rc, HXK_OK);
  LumoDebugStatusBody st{};
  st.count = 22;
  ASSERT_EQ(Cmd(34, st).rc, HXK_OK);
  for (uint8_t l : st.levels) EXPECT_EQ(l, 7);
  st.count = 21;
  Reply r = Cmd(34, st);
  EXPECT_EQ(r.status, kCmdBadState);
  EXPECT_EQ(LogCount("mismatch on debug component number: expected 22, set 21"), 1u);
}

TEST_F(SettingsTest, DnsProfileAndFastPathFlag) {
  LumoDnsProfileBody dns{0, 1, 60, 1};
  Reply r = Cmd(84, dns);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdInvalidArgument);
  EXPECT_EQ(LogCount("LUMOConversionSetDnsConfigProfile: no support for ips"), 1u);

  // With the second word 1 the command writes its answer into the first, which goes from 0 to 1;
  // with 0 only success is checked.
  for (uint32_t get : {0u, 1u}) {
    uint32_t fp[2] = {0, get};
    ASSERT_EQ(Cmd(69, fp).rc, HXK_OK);
    if (get) {
      EXPECT_EQ(fp[0], 1u);
    }
  }
}

// With the conversion layer's traces on, the settings commands write their
// lines with the values they handled.
TEST_F(SettingsTest, TracesOfTheSettings) {
  // The levels must be raised before the commands run, or the lines counted at the end would be
  // missing.
  memset(kif()->debug_levels, 7, sizeof kif()->debug_levels);
  LumoTimeoutBody tm{};
  tm.selected[2] = 1;
  tm.value[2] = 99;
  ASSERT_EQ(Cmd(41, tm).rc, HXK_OK);
  // The same body serves both commands: index 2 is still selected, and the read puts 99 back in
  // it.
  ASSERT_EQ(Cmd(42, tm).rc, HXK_OK);
  uint32_t v = 1100;
  ASSERT_EQ(Cmd(54, v).rc, HXK_OK);
  ASSERT_EQ(Byte(86, 1).rc, HXK_OK);
  ASSERT_EQ(Byte(59, 0).rc, HXK_OK);
  ASSERT_EQ(Debug(33, 13, 7).rc, HXK_OK);
  LumoKifFlagsBody flags{};
  ASSERT_EQ(Cmd(39, flags).rc, HXK_OK);
  uint32_t fp[2] = {0, 1};
  ASSERT_EQ(Cmd(69, fp).rc, HXK_OK);
  std::vector<uint8_t> mac(8, 0xab);
  ASSERT_EQ(Cmd(26, mac).rc, HXK_OK);
  for (const char* line : {"LUMOConversionSetTimeout: set timeout[dfw.tcp.established] = 99",
                           "LUMOConversionGetTimeout: got timeout[dfw.tcp.established] = 99",
                           "LUMOConversionSetValtryExportVer: set valtry exportver = 1100",
                           "LUMOConversionConfigL7CopyMode: successfully enable l7 copy mode rc = 0",
                           "tcp strict flag is off",
                           "LUMOConversionDebugComponent:  for component 13 with debug level 7",
                           "LUMOConversionGetKifFlags: kif flags are 0x",
                           "LUMOConversionKifFastPathFlag: Enable 0 config 1",
                           "LUMOConversionDeleteSpoofGuardClassic:   spoofguard mac: ab:ab:ab:ab:ab:ab"}) {
    EXPECT_EQ(LogCount(line), 1u) << line;
  }
}

}  // namespace
}  // namespace lumo::testing
