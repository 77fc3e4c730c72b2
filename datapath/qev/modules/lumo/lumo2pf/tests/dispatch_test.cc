// The table decides what reaches a handler: numbers, body lengths and the
// statuses written for what it refuses.
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"

namespace lumo::testing {
namespace {

class ConversionDispatchTest : public EngineFixture {
 protected:
  struct Reply {
    uint32_t rc;
    uint32_t status;
  };
  Reply Run(uint32_t command, uint32_t len) {
    std::vector<uint8_t> body(len + 1);
    Reply r{0, 0xffffffff};
    r.rc = LUMOToPFIoctl(glue_, command, body.data(), len, &r.status);
    return r;
  }
};

TEST_F(ConversionDispatchTest, RowsAreTheirCommandsWithNamesAndMinimums) {
  for (uint32_t n = 0; n < kLumoConversionCommands; ++n) {
    EXPECT_EQ(g_lumo2pf_ops[n].id, n);
    EXPECT_NE(g_lumo2pf_ops[n].name, nullptr);
  }
  EXPECT_STREQ(g_lumo2pf_ops[3].name, "CreateRuleSet");
  EXPECT_EQ(g_lumo2pf_ops[27].minLength, 147468u);
  EXPECT_EQ(g_lumo2pf_ops[76].minLength, g_lumo2pf_ops[13].minLength);
}

TEST_F(ConversionDispatchTest, RefusalsTable) {
  struct Case {
    uint32_t command, len;
    uint32_t rc, status;
    const char* log;
  } cases[] = {
      {0, 64, HXK_FAILURE, kCmdBadMessage, "LUMOToPFIoctl: invalid command 0"},
      {95, 64, HXK_FAILURE, kCmdBadMessage, "LUMOToPFIoctl: invalid command 95"},
      {0xffffffff, 64, HXK_FAILURE, kCmdBadMessage, "invalid command 4294967295"},
      {3, 175, HXK_FAILURE, kCmdBufferTooSmall,
       "LUMOToPFIoctl: cmd 3 (CreateRuleSet) expects 176 bytes but only gets 175 bytes."},
      {5, 64, HXK_FAILURE, kCmdNotSupported, nullptr},
      {61, 4, HXK_FAILURE, kCmdNotSupported, nullptr},
      // Refused without a status: the previous status is cleared, not kept.
      {50, 8, HXK_FAILURE, kCmdOk, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Reply r = Run(c.command, c.len);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.status, c.status);
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), 1u);
    }
  }
}

TEST_F(ConversionDispatchTest, ArrayCheckCatchesOverflowAndShortBodies) {
  struct Case {
    uint32_t len, header, elem, count;
    uint32_t rc, status;
  } cases[] = {
      {1u << 31, 8, 952, 0x20000000, HXK_FAILURE, kCmdIntegerTooLarge},
      {1u << 31, 0xffffff00, 16, 0x10, HXK_FAILURE, kCmdIntegerTooLarge},
      {8 + 3 * 72 - 1, 8, 72, 3, HXK_FAILURE, kCmdBufferTooSmall},
      {8 + 3 * 72, 8, 72, 3, HXK_OK, kCmdOk},
      {8, 8, 72, 0, HXK_OK, kCmdOk},
  };
  for (const Case& c : cases) {
    uint32_t status = kCmdOk;
    EXPECT_EQ(LUMOCheckObjArraySize(c.len, c.header, c.elem, c.count, &status), c.rc) << c.count;
    EXPECT_EQ(status, c.status) << c.count;
  }
}

}  // namespace
}  // namespace lumo::testing
