// Emptying rule sets through the dispatcher, judged by the frames the
// filter drops before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_filter_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf_ruleset.h"
#include "lumo2pf/lumo2pf_trans.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo::testing {
namespace {

class RuleSetCommandTest : public HostFilterFixture {
 protected:
  bool Drops() {
    Ip ip{.src = "10.0.0.1", .dst = "10.0.1.1"};
    return Send(TcpFrame(ip, Tcp{}), PF_IN, 1).disposition == PF_DISP_DROP;
  }
  uint32_t Run(uint32_t command, const std::string& id, uint32_t* status) {
    std::vector<uint8_t> body(g_lumo2pf_ops[command].minLength, 0);
    // The id goes in without its NUL; the zeroed body supplies it for shorter ids, and the min
    // keeps the copy within the command's minimum length.
    memcpy(body.data(), id.data(), std::min(id.size(), body.size()));
    return LUMOToPFIoctl(glue_, command, body.data(), uint32_t(body.size()), status);
  }
  // The root jumps to the layer-3 rule set, which drops 10.0.0.1; added
  // under the current pool ticket as every client of the transactions does.
  void LoadDropInL3() {
    LumoTransaction l3{}, root{};
    ASSERT_EQ(LUMOBeginTransaction(kif(), kL3Anchor, &l3), HXK_OK);
    ASSERT_EQ(Add(l3, kL3Anchor, "", MakeRule({.action = PF_DROP, .src = "10.0.0.1/32"})), 0);
    ASSERT_EQ(LUMOBeginTransaction(kif(), "", &root), HXK_OK);
    pf_rule jump{};
    jump.action = PF_PASS;
    jump.rtable_id = -1;
    jump.rule_id = 0xffff;
    ASSERT_EQ(Add(root, "", kL3Anchor, jump), 0);
    // The layer-3 rules are committed before the root, so the jump does not become active ahead of
    // the rules it leads to.
    ASSERT_EQ(LUMOCommitTransaction(kif(), kL3Anchor, &l3), HXK_OK);
    ASSERT_EQ(LUMOCommitTransaction(kif(), "", &root), HXK_OK);
  }
  // The rule goes into anchor, and call names the rule set it jumps to, empty for a plain rule.
  // The ticket must come from the transaction open on that same anchor.
  int Add(const LumoTransaction& t, const char* anchor, const char* call, const pf_rule& rule) {
    pfioc_rule pr{};
    pr.ticket = t.ticket[kLumoListFilter];
    pr.pool_ticket = t.poolTicket;
    hxk_Strlcpy(pr.anchor, anchor, sizeof pr.anchor);
    hxk_Strlcpy(pr.anchor_call, call, sizeof pr.anchor_call);
    pr.rule = rule;
    return pfioctl_buf(kif(), DIOCADDRULE, &pr, sizeof pr, 2);
  }
};

TEST_F(RuleSetCommandTest, EmptyingTable) {
  struct Case {
    uint32_t command;
    std::string id;
    uint32_t rc, status;
    bool drops;
  } cases[] = {
      {6, kL3Anchor, HXK_OK, kCmdOk, false},
      {7, kL3Anchor, HXK_OK, kCmdOk, false},
      // The root's jump goes, so the layer-3 rules are no longer reached.
      {36, "", HXK_OK, kCmdOk, false},
      {6, kL2Anchor, HXK_OK, kCmdOk, true},
      {7, std::string(64, 'x'), HXK_FAILURE, kCmdBadMessage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LoadDropInL3();
    // A failed ASSERT in LoadDropInL3 leaves only that helper, so this check also stops the test
    // when the load did not take.
    ASSERT_TRUE(Drops());
    ASSERT_EQ(host_.rulesConfigured, 1);
    uint32_t status = 0xffff;
    EXPECT_EQ(Run(c.command, c.id, &status), c.rc);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Drops(), c.drops);
  }
  EXPECT_EQ(LogCount("LUMOConversionDestroyRuleSet: ruleset id " + std::string(64, 'x') + " is too long"), 1u);
}

TEST_F(RuleSetCommandTest, EmptyRootTellsTheHostFilter) {
  LoadDropInL3();
  EXPECT_EQ(host_.rulesConfigured, 1);
  uint32_t status = 0;
  EXPECT_EQ(Run(36, "", &status), HXK_OK);
  EXPECT_EQ(host_.rulesConfigured, 0);
}

}  // namespace
}  // namespace lumo::testing
