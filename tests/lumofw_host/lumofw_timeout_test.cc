// The rule library's timeouts, flood configuration and fail policy against
// a vNIC filter of the firewall module in the test's process.
#include <gtest/gtest.h>

#include "lumofw/timeout_cmds.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

using LumoTimeoutLibTest = VnicFilterTest;

TEST_F(LumoTimeoutLibTest, FailPolicySetAndReadBack) {
  fwlibhandle_* h = handle_.get();
  // Starts at a value neither pass expects, so a read that leaves it untouched fails the
  // comparison.
  FWFailPolicy_t policy = FWFailPolicy_t(9);
  // Setting both policies in turn means one pass has to change the filter's policy, whichever it
  // started with.
  for (FWFailPolicy_t want : {FW_FAIL_CLOSE, FW_FAIL_OPEN}) {
    ASSERT_EQ(FW_SetFailPolicy(h, &port_, nullptr, want), FW_STATUS_OK);
    ASSERT_EQ(FW_GetFailPolicy(h, &port_, nullptr, &policy), FW_STATUS_OK);
    EXPECT_EQ(policy, want);
  }
}

TEST_F(LumoTimeoutLibTest, TimeoutsSetAndReadBack) {
  fwlibhandle_* h = handle_.get();
  CLumoFWCmdSetTimeout set(&port_, "dfw.tcp.established", 10);
  set.setTimeout(TimeoutName2ID("dfw.udp.single"), 45);
  FWInstTimeout_ t = set.record();
  ASSERT_EQ(FW_SetTimeout(h, &port_, nullptr, &t), FW_STATUS_OK);
  FWInstTimeout_ read{};
  // The caller marks the slots it wants before the read: 2 for dfw.tcp.established, set to 10, and
  // 7 for dfw.udp.single, set to 45.
  read.valid[2] = read.valid[7] = 1;
  ASSERT_EQ(FW_GetTimeout(h, &port_, nullptr, &read), FW_STATUS_OK);
  EXPECT_EQ(read.value[2], 10u);
  EXPECT_EQ(read.value[7], 45u);
  // A slot not asked for stays unmarked.
  EXPECT_EQ(read.valid[0], 0);
}

// Checks only that the call is accepted; nothing is read back.
TEST_F(LumoTimeoutLibTest, FloodConfigurationIsTaken) {
  FWFloodCfg_t cfg{100, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(FW_SetFloodCfg(handle_.get(), &port_, nullptr, &cfg), FW_STATUS_OK);
}

}  // namespace
}  // namespace lumo::testing
